// Entry point of qav_install.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  // Loading never fails: problems surface through the exports.
  return TRUE;
}
