// Windows, controls, menus, painting and modal dialogs of the dialog
// framework: thin owners of plain Win32 handles.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include "fwstring.h"

namespace fw {

class Wnd {
 public:
  Wnd() = default;
  virtual ~Wnd() = default;
  Wnd(const Wnd &) = delete;
  Wnd &operator=(const Wnd &) = delete;

  HWND m_hWnd = nullptr;

  HWND GetSafeHwnd() const { return m_hWnd; }
  void Attach(HWND hwnd) { m_hWnd = hwnd; }
  HWND Detach();

  bool SetWindowText(const char *text);
  String GetWindowText() const;
  LRESULT SendMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) const;
  HICON SetIcon(HICON icon, bool big);
  bool IsIconic() const;
  void GetClientRect(RECT *rect) const;
  HWND GetDlgItem(int id) const;
  // The window's system menu, or null when it has none.
  HMENU GetSystemMenu() const;
  // Centres the window on its owner, or on the screen's work area without one.
  void CenterWindow();
};

class Edit : public Wnd {};

// A report-view list control.
class ListCtrl : public Wnd {
 public:
  // Both return the new index, or -1 on failure.
  int InsertColumn(int column, const char *heading, int format, int width);
  int InsertItem(int item, const char *text);
  bool SetItemText(int item, int sub_item, const char *text);
  int GetItemCount() const;
};

class Menu {
 public:
  explicit Menu(HMENU menu) : m_hMenu(menu) {}
  HMENU m_hMenu;
  bool AppendMenu(UINT flags, UINT_PTR id = 0, const char *text = nullptr);
};

// Paint context of one WM_PAINT: BeginPaint on construction, EndPaint on
// destruction.
class PaintDC {
 public:
  explicit PaintDC(Wnd &wnd);
  ~PaintDC();
  PaintDC(const PaintDC &) = delete;
  PaintDC &operator=(const PaintDC &) = delete;
  HDC m_hDC;
  bool DrawIcon(int x, int y, HICON icon);

 private:
  HWND hwnd_;
  PAINTSTRUCT ps_;
};

// Direction and target of one data exchange between a dialog's members and
// its controls.
struct DataExchange {
  bool m_bSaveAndValidate;  // true: controls to members
  HWND m_hDlg;
};

// Binds a control of the dialog to a member window.
void DDX_Control(DataExchange &dx, int id, Wnd &control);
// Moves a control's text to or from a member text.
void DDX_Text(DataExchange &dx, int id, String &value);

// A modal dialog made from a dialog template resource.
class Dialog : public Wnd {
 public:
  // parent null: the application's main window, if it has one, owns the box.
  explicit Dialog(UINT template_id, Wnd *parent = nullptr);

  // Runs the dialog; returns the value given to EndDialog, or -1 when the
  // dialog could not be created.
  INT_PTR DoModal();
  void EndDialog(int result);
  // save true: controls to members; false: members to controls.
  bool UpdateData(bool save = true);

 protected:
  virtual void DoDataExchange(DataExchange &) {}
  // The base moves the members into the controls. TRUE: let the system set
  // the focus.
  virtual BOOL OnInitDialog();
  // Enter: reads the data back and ends with IDOK.
  virtual void OnOK();
  // Esc and the close button: ends with IDCANCEL.
  virtual void OnCancel();
  // The message map of a derived dialog: answers true when it handled the
  // message and sets `result` to what the dialog procedure returns. Messages
  // it leaves go to the default handling.
  virtual bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam, INT_PTR &result);

 private:
  bool TemplateWantsCentring() const;
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  UINT template_id_;
  Wnd *parent_;
};

}  // namespace fw
