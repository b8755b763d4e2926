/*
 * Creates the one application object; its startup reads the restore option, runs the probe dialog
 * modally and then ends the program.
 */
#include "probe_app.h"

#include "probe_dialog.h"
#include "report_text.h"

ProbeApp::ProbeApp() : fw::WinApp(probe::kAppName) {}

BOOL ProbeApp::InitInstance() {
  Enable3dControlsStatic();
  BOOL restoreSharedLibs = probe::HasRestoreOption(m_lpCmdLine) ? TRUE : FALSE;
  ProbeDialog dialog(restoreSharedLibs);
  m_pMainWnd = &dialog;
  dialog.DoModal();
  m_pMainWnd = nullptr;
  // The program ends when its dialog has closed.
  return FALSE;
}

ProbeApp theApp;
