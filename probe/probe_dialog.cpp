/*
 * Runs the whole probe while the dialog is set up. The library is initialised, the system version
 * is read, shared libraries are restored if asked, and the report header and four sections are
 * written. UpdateData then pushes the collected texts into the controls. A failure before the
 * header closes the report and ends the dialog with IDCANCEL, so the report then holds only that
 * error. Once shown, the dialog handles its About menu entry, draws its icon while minimised and
 * undoes edits to its two text boxes.
 */
#include "probe_dialog.h"

#include "about_dialog.h"
#include "qav_install.h"
#include "report_text.h"
#include "resource.h"

// The labels start with generic texts, and a section replaces its label with a count only when
// every row succeeded. No report file is open yet: the first WriteReport creates it.
ProbeDialog::ProbeDialog(BOOL restoreSharedLibs, fw::Wnd *parent)
    : fw::Dialog(IDD_PROBE_DIALOG, parent),
      m_issuesLabel("Installation issues:"),
      m_filesLabel("Detected files:"),
      m_keysLabel("Detected registry keys:"),
      m_hIcon(fw::GetApp()->LoadIcon(IDI_PROBE)),
      m_restoreSharedLibs(restoreSharedLibs),
      m_reportFile(nullptr) {}

// CloseReport does nothing when no file is open, so closing again after OnInitDialog has closed
// the report is harmless.
ProbeDialog::~ProbeDialog() { CloseReport(); }

void ProbeDialog::DoDataExchange(fw::DataExchange &dx) {
  fw::DDX_Control(dx, IDC_ISSUES_EDIT, m_issuesEdit);
  fw::DDX_Control(dx, IDC_PRODUCTS_EDIT, m_productsEdit);
  fw::DDX_Control(dx, IDC_KEYS_LIST, m_keysList);
  fw::DDX_Control(dx, IDC_FILES_LIST, m_filesList);
  // The text bindings copy the member strings into the controls when UpdateData(false) runs at the
  // end of OnInitDialog.
  fw::DDX_Text(dx, IDC_PRODUCTS_EDIT, m_productsText);
  fw::DDX_Text(dx, IDC_ISSUES_EDIT, m_issuesText);
  fw::DDX_Text(dx, IDC_ISSUES_LABEL, m_issuesLabel);
  fw::DDX_Text(dx, IDC_FILES_LABEL, m_filesLabel);
  fw::DDX_Text(dx, IDC_KEYS_LABEL, m_keysLabel);
}

BOOL ProbeDialog::OnInitDialog() {
  fw::Dialog::OnInitDialog();

  HMENU systemMenu = GetSystemMenu();
  if (systemMenu) {
    fw::Menu menu(systemMenu);
    menu.AppendMenu(MF_SEPARATOR);
    // The entry's id keeps its low four bits clear, because WM_SYSCOMMAND handling masks those
    // bits off before comparing.
    menu.AppendMenu(MF_STRING, IDM_ABOUTBOX, "&About...");
  }
  // The same icon serves as both the large and the small icon.
  SetIcon(m_hIcon, true);
  SetIcon(m_hIcon, false);

  // On failure the error and the library's own details become the report's only content.
  if (!QAV_DLL_InitLibrary(probe::kProbeVersion)) {
    ReportError(1, "Failed to initialize installation library.");
    // The report holds the failure alone; it is complete before the box goes.
    CloseReport();
    EndDialog(IDCANCEL);
    return FALSE;
  }

  // Only the second word is used later, as the 64-bit test of the restoration; the Windows name
  // goes into the report header.
  unsigned int osVersion[2] = {0, 0};
  char windows[64] = "";
  if (!QAV_DLL_GetSystemVersionEx(osVersion, windows, sizeof windows)) {
    ReportError(1, "Failed to determine current operating system version.");
    CloseReport();
    EndDialog(IDCANCEL);
    return FALSE;
  }

  // Before anything is probed or written: a failure has been reported and
  // the report holds its line alone.
  if (m_restoreSharedLibs && !RestoreSharedLibraries(osVersion[0], osVersion[1])) {
    CloseReport();
    EndDialog(IDCANCEL);
    return FALSE;
  }

  char libraryVersion[32] = "";
  QAV_DLL_GetVersion(libraryVersion, sizeof libraryVersion);
  SYSTEMTIME now;
  GetLocalTime(&now);
  char time[16];
  char date[16];
  snprintf(time, sizeof time, "%02d:%02d:%02d", now.wHour, now.wMinute, now.wSecond);
  // The year is cut to its last two digits, and the month comes before the day.
  snprintf(date, sizeof date, "%02d/%02d/%02d", now.wMonth, now.wDay, now.wYear % 100);
  WriteReportHeader(libraryVersion, time, date, windows);

  // This order fixes the report's section order. Each section writes its own head and handles its
  // own failure, so one failed section does not stop the next.
  ShowInstalledProducts();
  ShowInstallationIssues();
  ShowDetectedFiles();
  ShowDetectedRegistryKeys();

  // The report is complete and closed before the controls are filled.
  CloseReport();
  UpdateData(false);
  return TRUE;
}

bool ProbeDialog::OnMessage(UINT message, WPARAM wparam, LPARAM, INT_PTR &result) {
  switch (message) {
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of the command value, so they are masked before comparing;
      // every other system command gets default handling.
      if ((wparam & 0xFFF0) != IDM_ABOUTBOX) return false;  // default handling
      OnSysCommand(static_cast<UINT>(wparam));
      result = TRUE;
      return true;
    case WM_PAINT:
      // Only the minimised window is drawn here; otherwise the dialog paints as usual.
      if (!IsIconic()) return false;
      OnPaint();
      result = TRUE;
      return true;
    case WM_QUERYDRAGICON:
      result = reinterpret_cast<INT_PTR>(OnQueryDragIcon());
      return true;
    case WM_COMMAND:
      // Only change notifications from the two text boxes are taken; EN_UPDATE arrives before the
      // changed text is shown.
      if (HIWORD(wparam) != EN_UPDATE) return false;
      if (LOWORD(wparam) == IDC_PRODUCTS_EDIT) {
        OnUpdateProductsEdit();
      } else if (LOWORD(wparam) == IDC_ISSUES_EDIT) {
        OnUpdateIssuesEdit();
      } else {
        return false;
      }
      result = TRUE;
      return true;
    default:
      return false;
  }
}

void ProbeDialog::OnSysCommand(UINT id) {
  if ((id & 0xFFF0) == IDM_ABOUTBOX) {
    AboutDialog about;
    about.DoModal();
  }
}

void ProbeDialog::OnPaint() {
  fw::PaintDC dc(*this);
  SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.m_hDC), 0);
  int iconWidth = GetSystemMetrics(SM_CXICON);
  int iconHeight = GetSystemMetrics(SM_CYICON);
  RECT rect;
  GetClientRect(&rect);
  // Centres the icon, rounding up: a client area 41 wide with a 32-wide icon gives x = (41 - 32 +
  // 1) / 2 = 5.
  int x = (rect.right - rect.left - iconWidth + 1) / 2;
  int y = (rect.bottom - rect.top - iconHeight + 1) / 2;
  dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR ProbeDialog::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

// The text boxes are editable so that their text can be selected and copied;
// any change is undone at once.
void ProbeDialog::OnUpdateProductsEdit() {
  // Comparing first ends the loop: SetWindowText raises EN_UPDATE again, and with equal text that
  // second notification changes nothing.
  if (m_productsEdit.GetWindowText() != m_productsText) m_productsEdit.SetWindowText(m_productsText);
}

void ProbeDialog::OnUpdateIssuesEdit() {
  if (m_issuesEdit.GetWindowText() != m_issuesText) m_issuesEdit.SetWindowText(m_issuesText);
}
