// The interrupt exports: hook and unhook run the device export frame; the
// wait runs beside the locking exports and holds interruptLock only for its
// checks and the marking of its wait flags, never while it waits.
#include <windows.h>

#include "device.h"
#include "exportframe.h"
#include "frame.h"
#include "qav_install.h"
#include "text.h"

namespace qav {

namespace {

const char kHookInterrupt[] = "LL_HookInterrupt";
const char kWaitForInterrupt[] = "LL_WaitForInterrupt";
const char kUnhookInterrupt[] = "LL_UnhookInterrupt";

// Marks (1) or clears (0) this wait's flags: one per register below 32, or,
// for a wait that names none, the counts of the registers above 31 it names,
// which the unhook's poll sees as well.
void markWaiting(CDriver *device, volatile LONG *flags, uint64_t wait_on_regs, LONG value) {
  if ((wait_on_regs & 0xFFFFFFFFull) == 0) {
    for (int i = 0; i < kMaxStatusRegs; ++i) {
      if (!(wait_on_regs & (uint64_t{1} << (32 + i)))) continue;
      if (value)
        InterlockedIncrement(&device->registerless_waits[i]);
      else
        InterlockedDecrement(&device->registerless_waits[i]);
    }
    return;
  }
  for (int i = 0; i < kMaxStatusRegs; ++i)
    if (wait_on_regs & (uint64_t{1} << i)) InterlockedExchange(&flags[i], value);
}

}  // namespace

}  // namespace qav

using namespace qav;

extern "C" {

QAV_API int QAV_CALL LL_HookInterrupt(DeviceHandle handle, QAV_INT_CONTROL *int_ctl_ptr, long *preexisted,
                                      char *err) {
  return runDeviceExport(
      kHookInterrupt, Lock::LibraryOnly, handle, err, {int_ctl_ptr, preexisted, err},
      [&] { traceEntry(kHookInterrupt, "handle=0x%p,int_ctl_ptr=0x%p", handle, int_ctl_ptr); },
      [&](CDriver *device) { return device->HookDeviceInterrupt(int_ctl_ptr, preexisted, err); },
      [&](int result) { traceExit(kHookInterrupt, result, err, "preexisted=%ld", *preexisted); });
}

QAV_API int QAV_CALL LL_WaitForInterrupt(DeviceHandle handle, unsigned long long wait_on_regs, long *aborted,
                                         unsigned long long *int_regs, unsigned int reserved, char *err) {
  (void)reserved;   // the wait has no time-out
  if (!checkExportCall(kWaitForInterrupt, true, err, {aborted, int_regs, err})) return 0;
  EnterCriticalSection(&interruptLock);
  CDriver *device = reinterpret_cast<CDriver *>(handle);
  volatile LONG *flags = nullptr;
  if (!checkDeviceOpen(handle, err) || !device->PrepareInterruptWait(wait_on_regs, &flags, err)) {
    LeaveCriticalSection(&interruptLock);
    return 0;
  }
  markWaiting(device, flags, wait_on_regs, 1);
  LeaveCriticalSection(&interruptLock);
  uint64_t regs = 0;
  const int result = device->WaitForInterruptEvents(wait_on_regs, aborted, &regs, err);
  if (result) *int_regs = regs;
  // Without the lock: the unhook holds it while it polls for these flags.
  markWaiting(device, flags, wait_on_regs, 0);
  return result;
}

QAV_API int QAV_CALL LL_UnhookInterrupt(DeviceHandle handle, long *persists, char *err) {
  return runDeviceExport(
      kUnhookInterrupt, Lock::WithInterruptLock, handle, err, {persists, err},
      [&] { traceEntry(kUnhookInterrupt, "handle=0x%p", handle); },
      [&](CDriver *device) { return device->UnhookDeviceInterrupt(persists, err); },
      [&](int result) { traceExit(kUnhookInterrupt, result, err, "persists=%ld", *persists); });
}

}  // extern "C"
