// Second process on the simulated machine, for interrupt tests.
//
//   irq_helper raise <board> <status physical hex> <count>
//     Raises the board's interrupt <count> times, setting bit 0 of the 32-bit
//     status register each time. Exit code: the number of events signalled.
//   irq_helper hook <winrt device number> <status offset hex> <event: hooked> <event: let go>
//     Opens the board's legacy driver, maps it, hooks one status register at
//     that offset of region 0, tells the test, waits to be told to let go,
//     unhooks and closes. Exit code 100 + 10 * preexisted + persists, 1 when
//     a call failed (its text printed; after a refused hook, "preexisted=<n>"),
//     2 for bad usage.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "onestatusreg.h"
#include "qav_install.h"
#include "simmachine.h"
#include "winrt.h"
#include "winrt_interrupts.h"

namespace {

int raise(int board, uint32_t physical, int count) {
  int signalled_total = 0;
  for (int i = 0; i < count; ++i) {
    int signalled = 0;
    if (qavsim::raiseInterrupt(board, physical, 4, 0x1, &signalled) == qavsim::IsrOutcome::kClaimed && signalled > 0)
      signalled_total += signalled;
  }
  return signalled_total;
}

int hook(long winrt_dev_id, uint32_t offset, const char *hooked_name, const char *let_go_name) {
  HANDLE hooked = OpenEventA(EVENT_MODIFY_STATE, FALSE, hooked_name);
  HANDLE let_go = OpenEventA(SYNCHRONIZE, FALSE, let_go_name);
  if (!hooked || !let_go) return 2;
  char err[QAV_ERROR_TEXT_SIZE] = "";
  qav::CDriver *device = nullptr;
  DevMem mem;
  long preexisted = -1;
  long persists = -1;
  if (!QAV_DLL_InitLibrary("4.10") || !qav::OpenWinRTNonWdmDevice(winrt_dev_id, &device, err) ||
      !LL_MapMemoryRegions(reinterpret_cast<DeviceHandle>(device), 1, 0, &mem, &preexisted, err)) {
    printf("%s\n", err);
    return 1;
  }
  QAV_INT_CONTROL ctl;
  memset(&ctl, 0, sizeof ctl);
  ctl.struct_ver = 1;
  useOneStatusRegister(&ctl, mem, offset);
  if (!LL_HookInterrupt(reinterpret_cast<DeviceHandle>(device), &ctl, &preexisted, err)) {
    printf("%s\npreexisted=%ld\n", err, preexisted);
    return 1;
  }
  SetEvent(hooked);
  WaitForSingleObject(let_go, 60000);
  long mapping_persists = -1;
  if (!LL_UnhookInterrupt(reinterpret_cast<DeviceHandle>(device), &persists, err) ||
      !LL_UnmapMemoryRegions(reinterpret_cast<DeviceHandle>(device), &mapping_persists, err) ||
      !LL_CloseDevice(reinterpret_cast<DeviceHandle>(device), err)) {
    printf("%s\n", err);
    return 1;
  }
  return static_cast<int>(100 + 10 * preexisted + persists);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::string(argv[1]) == "raise")
    return raise(atoi(argv[2]), static_cast<uint32_t>(strtoul(argv[3], nullptr, 16)), atoi(argv[4]));
  if (argc == 6 && std::string(argv[1]) == "hook")
    return hook(atol(argv[2]), static_cast<uint32_t>(strtoul(argv[3], nullptr, 16)), argv[4], argv[5]);
  return 2;
}
