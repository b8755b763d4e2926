/*
 * Wraps Win32 handles in thin classes that forward to the API, and runs modal dialogs. DoModal
 * hands the Dialog object to DialogBoxParamA, and DialogProc stores it in the window's DWLP_USER
 * slot on WM_INITDIALOG. From then on each message goes first to OnMessage; after that, OK, Cancel
 * and other commands go to OnOK, OnCancel and the application's OnCommand. UpdateData builds a
 * DataExchange for the chosen direction and calls the derived DoDataExchange, which moves data
 * with DDX_Control and DDX_Text.
 */
#include "fwwindow.h"

#include <vector>

#include "fwapp.h"

namespace fw {

HWND Wnd::Detach() {
  HWND hwnd = m_hWnd;
  // The handle is only forgotten, not destroyed; the window stays alive.
  m_hWnd = nullptr;
  return hwnd;
}

bool Wnd::SetWindowText(const char *text) { return ::SetWindowTextA(m_hWnd, text) != 0; }

String Wnd::GetWindowText() const {
  int length = ::GetWindowTextLengthA(m_hWnd);
  // A length of 0 covers both an empty text and a failed call.
  if (length <= 0) return String();
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  int got = ::GetWindowTextA(m_hWnd, buffer.data(), length + 1);
  // The copy uses the count actually read, which may be less than the measured length.
  return String(buffer.data(), static_cast<size_t>(got > 0 ? got : 0));
}

LRESULT Wnd::SendMessage(UINT message, WPARAM wparam, LPARAM lparam) const {
  return ::SendMessageA(m_hWnd, message, wparam, lparam);
}

HICON Wnd::SetIcon(HICON icon, bool big) {
  return reinterpret_cast<HICON>(
      SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

bool Wnd::IsIconic() const { return ::IsIconic(m_hWnd) != 0; }

void Wnd::GetClientRect(RECT *rect) const { ::GetClientRect(m_hWnd, rect); }

HWND Wnd::GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }

HMENU Wnd::GetSystemMenu() const { return ::GetSystemMenu(m_hWnd, FALSE); }

void Wnd::CenterWindow() {
  RECT area;
  HWND owner = ::GetWindow(m_hWnd, GW_OWNER);
  // A hidden or minimised owner gives no useful rectangle, so the work area is used instead.
  if (owner && ::IsWindowVisible(owner) && !::IsIconic(owner)) {
    ::GetWindowRect(owner, &area);
  } else {
    ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
  }
  RECT own;
  ::GetWindowRect(m_hWnd, &own);
  int width = own.right - own.left;
  int height = own.bottom - own.top;
  // For example, a 1920-wide area starting at 0 and a 400-wide window give x = 0 + (1920 - 400) /
  // 2 = 760.
  int x = area.left + (area.right - area.left - width) / 2;
  int y = area.top + (area.bottom - area.top - height) / 2;
  ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

int ListCtrl::InsertColumn(int column, const char *heading, int format, int width) {
  LVCOLUMNA col = {};
  // LVCF_SUBITEM ties the new column to sub-item index column, the index SetItemText later uses.
  col.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
  col.fmt = format;
  col.cx = width;
  col.pszText = const_cast<char *>(heading);
  col.iSubItem = column;
  return static_cast<int>(SendMessage(LVM_INSERTCOLUMNA, static_cast<WPARAM>(column),
                                      reinterpret_cast<LPARAM>(&col)));
}

int ListCtrl::InsertItem(int item, const char *text) {
  LVITEMA it = {};
  it.mask = LVIF_TEXT;
  it.iItem = item;
  it.pszText = const_cast<char *>(text);
  return static_cast<int>(SendMessage(LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it)));
}

bool ListCtrl::SetItemText(int item, int sub_item, const char *text) {
  LVITEMA it = {};
  // LVM_SETITEMTEXTA takes the row from wparam and reads only iSubItem and pszText from the
  // structure.
  it.iSubItem = sub_item;
  it.pszText = const_cast<char *>(text);
  return SendMessage(LVM_SETITEMTEXTA, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&it)) != 0;
}

int ListCtrl::GetItemCount() const { return static_cast<int>(SendMessage(LVM_GETITEMCOUNT)); }

bool Menu::AppendMenu(UINT flags, UINT_PTR id, const char *text) {
  return ::AppendMenuA(m_hMenu, flags, id, text) != 0;
}

// m_hDC is valid only between this BeginPaint and the destructor's EndPaint, so a PaintDC lives
// for one WM_PAINT.
PaintDC::PaintDC(Wnd &wnd) : hwnd_(wnd.m_hWnd) { m_hDC = ::BeginPaint(hwnd_, &ps_); }

PaintDC::~PaintDC() { ::EndPaint(hwnd_, &ps_); }

bool PaintDC::DrawIcon(int x, int y, HICON icon) { return ::DrawIcon(m_hDC, x, y, icon) != 0; }

void DDX_Control(DataExchange &dx, int id, Wnd &control) {
  // A control already bound is left alone, so repeated exchanges keep the first binding.
  if (!control.m_hWnd) control.Attach(::GetDlgItem(dx.m_hDlg, id));
}

void DDX_Text(DataExchange &dx, int id, String &value) {
  HWND item = ::GetDlgItem(dx.m_hDlg, id);
  if (!item) return;
  if (dx.m_bSaveAndValidate) {
    // A temporary Wnd lends its GetWindowText and is detached again before it goes out of scope.
    Wnd w;
    w.Attach(item);
    value = w.GetWindowText();
    w.Detach();
  } else {
    ::SetWindowTextA(item, value);
  }
}

Dialog::Dialog(UINT template_id, Wnd *parent) : template_id_(template_id), parent_(parent) {}

INT_PTR Dialog::DoModal() {
  HWND owner = nullptr;
  if (parent_) {
    owner = parent_->m_hWnd;
  } else if (GetApp() && GetApp()->m_pMainWnd && GetApp()->m_pMainWnd != this) {
    owner = GetApp()->m_pMainWnd->m_hWnd;
  }
  HINSTANCE instance = GetApp() ? GetApp()->m_hInstance : ::GetModuleHandleA(nullptr);
  INT_PTR result = ::DialogBoxParamA(instance, MAKEINTRESOURCEA(template_id_), owner, DialogProc,
                                     reinterpret_cast<LPARAM>(this));
  // DialogBoxParamA returns only after the dialog window is gone, so the stale handle is cleared.
  m_hWnd = nullptr;
  return result;
}

void Dialog::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

bool Dialog::UpdateData(bool save) {
  DataExchange dx = {save, m_hWnd};
  DoDataExchange(dx);
  return true;
}

BOOL Dialog::OnInitDialog() {
  UpdateData(false);
  return TRUE;
}

void Dialog::OnOK() {
  if (UpdateData(true)) EndDialog(IDOK);
}

void Dialog::OnCancel() { EndDialog(IDCANCEL); }

bool Dialog::OnMessage(UINT, WPARAM, LPARAM, INT_PTR &) { return false; }

// True when the dialog's template places it at 0,0 without asking the system
// to centre it: such a dialog is centred by the framework.
bool Dialog::TemplateWantsCentring() const {
  HINSTANCE instance = GetApp() ? GetApp()->m_hInstance : ::GetModuleHandleA(nullptr);
  // Resource type 5 is RT_DIALOG; a template that cannot be found, loaded or locked is not
  // centred.
  HRSRC found = ::FindResourceA(instance, MAKEINTRESOURCEA(template_id_), MAKEINTRESOURCEA(5));
  HGLOBAL loaded = found ? ::LoadResource(instance, found) : nullptr;
  const WORD *t = loaded ? static_cast<const WORD *>(::LockResource(loaded)) : nullptr;
  if (!t) return false;
  DWORD style;
  short x, y;
  // An extended template has 0xFFFF as its second word, and its style follows the help id and
  // extended style at words 6 and 7, with x and y at words 9 and 10; a plain template starts with
  // the style, with x and y at words 5 and 6.
  if (t[1] == 0xFFFF) {  // extended template
    style = t[6] | (static_cast<DWORD>(t[7]) << 16);
    x = static_cast<short>(t[9]);
    y = static_cast<short>(t[10]);
  } else {
    style = t[0] | (static_cast<DWORD>(t[1]) << 16);
    x = static_cast<short>(t[5]);
    y = static_cast<short>(t[6]);
  }
  return x == 0 && y == 0 && !(style & DS_CENTER);
}

INT_PTR CALLBACK Dialog::DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Dialog *self;
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<Dialog *>(lparam);
    ::SetWindowLongPtrA(hwnd, DWLP_USER, lparam);
    self->m_hWnd = hwnd;
    // Centring runs before OnInitDialog, so a derived OnInitDialog that places the window itself
    // has the last word.
    if (self->TemplateWantsCentring()) self->CenterWindow();
    return self->OnInitDialog();
  }
  self = reinterpret_cast<Dialog *>(::GetWindowLongPtrA(hwnd, DWLP_USER));
  // Messages sent before WM_INITDIALOG find no pointer yet and get the default handling.
  if (!self) return FALSE;
  INT_PTR result = 0;
  // OnMessage sees every message first and can take over OK, Cancel and commands.
  if (self->OnMessage(message, wparam, lparam, result)) return result;
  if (message == WM_COMMAND && lparam == 0) {
    switch (LOWORD(wparam)) {
      case IDOK:
        self->OnOK();
        return TRUE;
      case IDCANCEL:
        self->OnCancel();
        return TRUE;
      default:
        // Commands no dialog handler took go to the application, which answers ID_HELP.
        if (GetApp() && GetApp()->OnCommand(LOWORD(wparam))) return TRUE;
        break;
    }
  }
  // FALSE leaves the message to the system's default dialog handling.
  return FALSE;
}

}  // namespace fw
