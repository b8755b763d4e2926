/*
 * Keeps the one application object, which its constructor registers in theApp. The program entry,
 * command dispatch and message boxes all reach it through that pointer. RunApplication fills in
 * the instance and the command line and then calls InitInstance. MessageBox takes its caption from
 * the application name and goes to the test hook when one is set.
 */
#include "fwapp.h"

#include <commctrl.h>

namespace fw {

namespace {

WinApp *theApp = nullptr;
MessageBoxHook messageBoxHook = nullptr;

}  // namespace

WinApp::WinApp(const char *app_name) : m_pszAppName(app_name) { theApp = this; }

WinApp::~WinApp() {
  // The registration is cleared only if no later application object has replaced it.
  if (theApp == this) theApp = nullptr;
}

void WinApp::Enable3dControlsStatic() {
  INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&icc);
}

HICON WinApp::LoadIcon(UINT id) const {
  return ::LoadIconA(m_hInstance ? m_hInstance : ::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id));
}

bool WinApp::OnCommand(UINT id) {
  if (id == ID_HELP) {
    OnHelp();
    return true;
  }
  return false;
}

void WinApp::OnHelp() {}

WinApp *GetApp() { return theApp; }

int RunApplication(HINSTANCE instance, const char *command_line) {
  // Without an application object there is nothing to run, so the exit code is 1.
  if (!theApp) return 1;
  theApp->m_hInstance = instance;
  theApp->m_lpCmdLine = command_line ? command_line : "";
  theApp->InitInstance();
  // A dialog program ends when its dialog has closed: no message loop here.
  return 0;
}

int MessageBox(const char *text, UINT type) {
  const char *caption = theApp ? theApp->m_pszAppName : "";
  // A set hook comes first, so under tests no real box appears.
  if (messageBoxHook) return messageBoxHook(caption, type, text);
  HWND owner = nullptr;
  if (theApp && theApp->m_pMainWnd) owner = theApp->m_pMainWnd->m_hWnd;
  return ::MessageBoxA(owner, text, caption, type);
}

void SetMessageBoxHook(MessageBoxHook hook) { messageBoxHook = hook; }

}  // namespace fw
