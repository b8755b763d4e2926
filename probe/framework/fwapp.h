// The application object of the dialog framework and its message boxes.
#pragma once

#include <windows.h>

#include "fwwindow.h"

namespace fw {

// Standard help command.
constexpr UINT ID_HELP = 0xE146;

class WinApp {
 public:
  // One global object per program; its name is the caption of every
  // message box the program shows.
  explicit WinApp(const char *app_name);
  virtual ~WinApp();
  WinApp(const WinApp &) = delete;
  WinApp &operator=(const WinApp &) = delete;

  const char *m_pszAppName;
  HINSTANCE m_hInstance = nullptr;
  // The command line without the program name.
  const char *m_lpCmdLine = "";
  Wnd *m_pMainWnd = nullptr;

  // Makes the common controls (list views) available to dialog templates;
  // the 3-D look of static controls is the system's own.
  void Enable3dControlsStatic();
  HICON LoadIcon(UINT id) const;

  // Returns false to end the program at once (a dialog program has no
  // message loop of its own).
  virtual BOOL InitInstance() = 0;

  // Commands no window handled; the application's message map.
  virtual bool OnCommand(UINT id);
  // Help command: the program ships no help file, so there is nothing to open.
  void OnHelp();
};

WinApp *GetApp();

// Runs the application object: called by the program entry.
int RunApplication(HINSTANCE instance, const char *command_line);

// The only way the program shows a message box: caption is the application
// name. Returns what MessageBoxA returns.
int MessageBox(const char *text, UINT type);

// Lets tests see message boxes instead of Windows showing them: the hook gets
// caption, type and text and returns what MessageBoxA would.
using MessageBoxHook = int (*)(const char *caption, UINT type, const char *text);
void SetMessageBoxHook(MessageBoxHook hook);

}  // namespace fw
