// Second process on a simulated WinRT board: opens the board's legacy driver,
// maps its memory, tells the test it holds the mapping, waits to be told to
// let go, unmaps and closes. Exit code 100 + 10 * preexisted + persists when
// every call succeeded, 1 when one failed, 2 for bad usage.
//
//   devmap_helper <winrt device number> <event name: mapped> <event name: let go>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "qav_install.h"
#include "winrt.h"

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  HANDLE mapped = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
  HANDLE let_go = OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
  if (!mapped || !let_go) return 2;
  char err[QAV_ERROR_TEXT_SIZE] = "";
  qav::CDriver *device = nullptr;
  DevMem mem;
  long preexisted = -1;
  long persists = -1;
  if (!QAV_DLL_InitLibrary("4.10") || !qav::OpenWinRTNonWdmDevice(atol(argv[1]), &device, err) ||
      !LL_MapMemoryRegions(reinterpret_cast<DeviceHandle>(device), 1, 0, &mem, &preexisted, err)) {
    printf("%s\n", err);
    return 1;
  }
  SetEvent(mapped);
  WaitForSingleObject(let_go, 60000);
  if (!LL_UnmapMemoryRegions(reinterpret_cast<DeviceHandle>(device), &persists, err) ||
      !LL_CloseDevice(reinterpret_cast<DeviceHandle>(device), err)) {
    printf("%s\n", err);
    return 1;
  }
  return static_cast<int>(100 + 10 * preexisted + persists);
}
