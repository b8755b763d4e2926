// Entry point of qav_install.
#include <windows.h>

#include "catalogue.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH || reason == DLL_PROCESS_DETACH) qav::initRuntimeTables(reason);
  // Loading never fails: problems surface through the exports.
  return TRUE;
}
