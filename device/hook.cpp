// Interrupt hook, wait and unhook: the device-independent half of interrupt
// handling. The back-end installs whatever signals the per-register events;
// this side creates the events, marks which registers this process's threads
// wait on, wakes them all with an abort before the handler goes, and keeps a
// cross-process marker telling whether some process has a handler installed.
#include <cstdarg>
#include <cstring>

#include "device.h"
#include "intctl.h"
#include "namedobj.h"
#include "text.h"

namespace qav {

namespace {

constexpr int kHandlerMarkerNameSize = 128;
constexpr int kUnhookPolls = 500;
constexpr DWORD kUnhookPollMs = 10;

// The flag is read by waits under interruptLock while the hook writes it
// without that lock: everything the hook set up must be visible before it.
void publishHooked(volatile uint32_t *flag, uint32_t value) {
  MemoryBarrier();
  *flag = value;
  MemoryBarrier();
}

}  // namespace

int CDriver::HookDeviceInterrupt(const void *int_ctl_ptr, long *preexisted, char *err) {
  *preexisted = 0;
  if (!mem_mapped)
    return setErrorText(err, "device memory region(s) must be mapped before hooking the device interrupt");
  // A handler the driver still holds, even one left to the driver handle's
  // close, would get a second one installed over it.
  if (int_hooked || hook_left_to_driver)
    return setErrorText(err, "the device interrupt has already been hooked by the calling process");
  long supported = 0;
  if (!GetCapability(QAV_CAP_HW_INTS, &supported, err))
    return setErrorText(err, "failed to determine if hardware ints are supported (details: %s)", lastErrorText());
  if (!supported) return setErrorText(err, "hardware interrupt support is not currently available");

  // The caller's structure is never written: the library works on its own copy.
  QAV_INT_CONTROL local;
  if (!mapIntControlToLatest(int_ctl_ptr, &local, err))
    return setErrorText(err,
                        "failed to map the supplied interrupt control structure - verify that the structure "
                        "has already been initialized with LL_InitInterruptControlStruct (details: %s)",
                        lastErrorText());
  if (!ValidateIntControl(&local, err))
    return setErrorText(err, "failed to validate supplied interrupt control structure contents (details: %s)",
                        lastErrorText());
  int_ctl = local;
  long multi_process = 0;
  if (!GetCapability(QAV_CAP_HW_INTS_MULTI_PROC, &multi_process, err))
    return setErrorText(err, "failed to determine if multi-process hardware ints are supported (details: %s)",
                        lastErrorText());

  long ignored = 0;
  char marker[kHandlerMarkerNameSize];
  formatText(marker, sizeof marker, "qav_int_handler_exists_%s", unique_id);
  int existed = 0;
  HANDLE handle = nullptr;
  if (!openGlobalNamedObject(kGsoMutex, 0, 0, marker, &existed, nullptr, &handle, err))
    return ReleaseInterruptHook(&ignored, err, "failed to create/open interrupt handler existence mutex (details: %s)",
                                lastErrorText());
  int_handler_mutex = handle;
  *preexisted = existed ? 1 : 0;
  if (existed && !multi_process)
    return ReleaseInterruptHook(&ignored, err,
                                "another process has already hooked the device interrupt and the associated "
                                "driver only supports single-process hardware interrupts");

  uint32_t max_ver = 0;
  long handler_exists = 0;
  QAV_INT_CONTROL installed;
  memset(&installed, 0, sizeof installed);
  if (!PrepareInterrupt(&max_ver, &handler_exists, &installed, err))
    return ReleaseInterruptHook(&ignored, err, "device interrupt preparation failed (details: %s)", lastErrorText());
  if (int_ctl.struct_ver > max_ver)
    return ReleaseInterruptHook(&ignored, err,
                                "the supplied interrupt control structure version is not supported by the "
                                "underlying driver (supplied version: %lu, max version supported by the driver: "
                                "%lu)",
                                static_cast<unsigned long>(int_ctl.struct_ver), static_cast<unsigned long>(max_ver));
  // The marker may outlive a handler (a process that died holding it): only
  // a handler the back-end reports has a structure to compare with.
  if (existed && handler_exists && !CompareIntControl(&installed, &int_ctl, err))
    return ReleaseInterruptHook(&ignored, err,
                                "an int handler with conflicting int control parameters is currently installed "
                                "for the device (details: %s)",
                                lastErrorText());

  unhook_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!unhook_event)
    return ReleaseInterruptHook(&ignored, err,
                                "failed to create current process interrupt unhook notification event (last "
                                "error: %lu)",
                                GetLastError());
  master_unhook_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!master_unhook_event)
    return ReleaseInterruptHook(&ignored, err,
                                "failed to create master process interrupt unhook notification event (last "
                                "error: %lu)",
                                GetLastError());
  for (uint32_t i = 0; i < int_ctl.num_status_reg; ++i) {
    status_events[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!status_events[i])
      return ReleaseInterruptHook(&ignored, err,
                                  "failed to create interrupt notification event for status register index %lu "
                                  "(last error: %lu)",
                                  static_cast<unsigned long>(i), GetLastError());
  }
  if (!HookInterrupt(&int_ctl, master_unhook_event, status_events, err))
    return ReleaseInterruptHook(&ignored, err, "device interrupt hook operation failed (details: %s)",
                                lastErrorText());
  publishHooked(&int_hooked, 1);
  return 1;
}

// Undoes a hook step by step, whatever part of it was made. A failing step
// ends the release with its own message, quoting the failure being unwound.
// What the driver has not let go of stays recorded and the device stays
// hooked, so that the next unhook carries on from the refused step: every
// step skips what an earlier attempt already released. A handle is cleared
// before it is closed, whatever the close answers: a value given to
// CloseHandle may already name another object of the process.
int CDriver::ReleaseInterruptHook(long *persists, char *err, const char *pending_fmt, ...) {
  char pending[kErrorTextSize];
  va_list args;
  va_start(args, pending_fmt);
  formatPendingText(pending, sizeof pending, pending_fmt, args);
  va_end(args);
  if (!hook_release_pending) hook_persists = 0;
  hook_release_pending = 1;
  publishHooked(&int_hooked, 0);
  const int released = ReleaseHookSteps(pending, err);
  *persists = hook_persists;
  if (!released) {
    // Waits stay refused until the release is finished.
    publishHooked(&int_hooked, 1);
    return 0;
  }
  hook_release_pending = 0;
  hook_persists = 0;
  if (pending_fmt) return setErrorText(err, "%s", pending);
  return 1;
}

namespace {

// Clears the handle first: whatever the close answers, the value is gone.
BOOL closeAndClear(HANDLE *handle) {
  const HANDLE closing = *handle;
  *handle = nullptr;
  return CloseHandle(closing);
}

}  // namespace

// The existence marker goes only once the back-end has let go of the
// handler: until then other processes see a handler installed, as there is.
int CDriver::ReleaseHookSteps(const char *pending, char *err) {
  if (!UnhookInterrupt(&int_ctl, err))
    return setErrorText(err, "failed to unhook device interrupt (pending error: %s, unhook error: %s)", pending,
                        lastErrorText());
  if (int_handler_mutex) {
    const HANDLE marker = int_handler_mutex;
    int_handler_mutex = nullptr;
    int still_there = 0;
    if (!closeGlobalNamedObject(marker, 1, &still_there, err))
      return setErrorText(err, "failed to close interrupt handler existence mutex (pending error: %s, close error: %s)",
                          pending, lastErrorText());
    hook_persists = still_there ? 1 : 0;
  }
  if (unhook_event && !closeAndClear(&unhook_event))
    return setErrorText(err,
                        "failed to close current process interrupt unhook notification event (pending error: "
                        "%s, close error: %lu)",
                        pending, GetLastError());
  if (master_unhook_event && !closeAndClear(&master_unhook_event))
    return setErrorText(err,
                        "failed to close master process interrupt unhook notification event (pending error: "
                        "%s, close error: %lu)",
                        pending, GetLastError());
  for (int i = 0; i < kMaxStatusRegs; ++i) {
    if (status_events[i] && !closeAndClear(&status_events[i]))
      return setErrorText(err,
                          "failed to close interrupt notification event for status register index %lu (pending "
                          "error: %s, close error: %lu)",
                          static_cast<unsigned long>(i), pending, GetLastError());
  }
  return 1;
}

// A release that has begun never keeps the device from being unmapped or
// closed: once it began no wait can be live. It is tried once more, while
// the device memory is still there for the back-end's register writes; a
// driver that still refuses keeps its half of the handler until the driver
// handle closes. Until then this process keeps the existence marker (other
// processes must go on seeing the handler installed) and the events (the
// driver may still signal them); the close lets go of them after the handle.
void CDriver::FinishOrLetGoOfHook() {
  if (!hook_release_pending) return;
  long ignored = 0;
  char refused[kErrorTextSize];
  if (ReleaseInterruptHook(&ignored, refused, nullptr)) return;
  writeLogLine("the interrupt handler of device '%s' is left to the closing of the driver handle (details: %s)",
               device_name, refused);
  hook_release_pending = 0;
  hook_persists = 0;
  hook_left_to_driver = 1;
  publishHooked(&int_hooked, 0);
}

// Called once the driver handle has been given to CloseHandle: the driver's
// half of a handler left to it is gone, so this process's half goes too.
void CDriver::ReleaseHookLeftToDriver() {
  if (!hook_left_to_driver) return;
  char ignored[kErrorTextSize];
  if (int_handler_mutex) {
    const HANDLE marker = int_handler_mutex;
    int_handler_mutex = nullptr;
    closeGlobalNamedObject(marker, 0, nullptr, ignored);
  }
  if (unhook_event) closeAndClear(&unhook_event);
  if (master_unhook_event) closeAndClear(&master_unhook_event);
  for (HANDLE &event : status_events)
    if (event) closeAndClear(&event);
  hook_left_to_driver = 0;
}

int CDriver::UnhookDeviceInterrupt(long *persists, char *err) {
  *persists = 0;
  if (!int_hooked) return setErrorText(err, "the device interrupt is not currently hooked by the calling process");
  // An earlier release stopped at a failed step after every wait had ended
  // (and none could begin since): it goes on from there.
  if (hook_release_pending) return ReleaseInterruptHook(persists, err, nullptr);
  publishHooked(&int_hooked, 0);
  if (!unhook_event) return setErrorText(err, "invalid process unhook event handle");
  SetEvent(unhook_event);
  for (int poll = 0; poll < kUnhookPolls; ++poll) {
    if (GetWaitMask() == 0 && GetRegisterlessWaitMask() == 0) break;
    Sleep(kUnhookPollMs);
  }
  const uint64_t mask = GetWaitMask();
  const uint64_t registerless = GetRegisterlessWaitMask();
  if (mask != 0 || registerless != 0) {
    // Nothing has been released yet: the device stays hooked, so that close
    // and unmap keep refusing and the unhook can be asked for again. The
    // abort event stays set, so waits begun meanwhile return at once.
    publishHooked(&int_hooked, 1);
    if (mask == 0)
      return setErrorText(err,
                          "one or more threads within the current process failed to respond to 'abort wait' event "
                          "prior to interrupt unhook (current wait mask: 0x0, waits on status registers above 31 "
                          "only: 0x%I64x)",
                          registerless);
    return setErrorText(err,
                        "one or more threads within the current process failed to respond to 'abort wait' event "
                        "prior to interrupt unhook (current wait mask: 0x%I64x)",
                        mask);
  }
  return ReleaseInterruptHook(persists, err, nullptr);
}

uint64_t CDriver::GetWaitMask() {
  uint64_t mask = 0;
  for (int i = 0; i < kMaxStatusRegs; ++i)
    if (waiting[i]) mask |= uint64_t{1} << i;
  return mask;
}

uint64_t CDriver::GetRegisterlessWaitMask() {
  uint64_t mask = 0;
  for (int i = 0; i < kMaxStatusRegs; ++i)
    if (registerless_waits[i]) mask |= uint64_t{1} << (32 + i);
  return mask;
}

int CDriver::PrepareInterruptWait(uint64_t wait_on_regs, volatile LONG **waiting_flags, char *err) {
  if (!int_hooked || hook_release_pending) return setErrorText(err, "the device interrupt is not currently hooked by the calling process");
  const uint64_t mask = GetWaitMask();
  if (mask & wait_on_regs)
    return setErrorText(err,
                        "a thread within the current process is already waiting for an interrupt on an interrupt "
                        "status register specified in wait_on_regs (current wait mask: 0x%I64x, wait_on_regs: "
                        "0x%I64x)",
                        mask, wait_on_regs);
  if (wait_on_regs == 0)
    return setErrorText(err, "at least one status register must be specified (wait_on_regs must be non-zero)");
  *waiting_flags = waiting;
  return 1;
}

int CDriver::WaitForInterruptEvents(uint64_t wait_on_regs, long *aborted, uint64_t *int_regs, char *err) {
  HANDLE handles[kMaxStatusRegs + 2];
  int regs[kMaxStatusRegs];
  DWORD count = 0;
  for (int i = 0; i < kMaxStatusRegs; ++i) {
    if (!(wait_on_regs & (uint64_t{1} << i)) || static_cast<uint64_t>(i) >= int_ctl.num_status_reg) continue;
    regs[count] = i;
    handles[count++] = status_events[i];
  }
  const DWORD register_count = count;
  handles[count++] = unhook_event;
  handles[count++] = master_unhook_event;
  const DWORD result = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
  if (result < WAIT_OBJECT_0 + register_count) {
    *aborted = 0;
    *int_regs = uint64_t{1} << regs[result - WAIT_OBJECT_0];
    return 1;
  }
  if (result == WAIT_OBJECT_0 + register_count) {
    *aborted = 1;
    *int_regs = 0;
    return 1;
  }
  if (result == WAIT_OBJECT_0 + register_count + 1)
    return setErrorText(err,
                        "the process which first installed the int handler for the associated device (the device "
                        "\"master\" process) has uninstalled the int handler - the \"master\" process must not "
                        "uninstall the handler until each process that subsequently installed an int handler for "
                        "the device (like the current process, PID 0x%08lX) has uninstalled its handler (common "
                        "solution: restart and leave the first process that installs the device int handler "
                        "running until all subsequent processes that hook the device int have terminated)",
                        GetCurrentProcessId());
  return setErrorText(err, "interrupt event wait operation failed (result = 0x%lx, last error = %ld)", result,
                      static_cast<long>(GetLastError()));
}

// Device memory: each access happens exactly once and in program order, so
// every access goes through a volatile pointer of the register's width.
uint64_t CDriver::ReadRegister(const RegisterDesc *reg) {
  const uintptr_t address = static_cast<uintptr_t>(reg->rgn_usr_addr) + reg->offset_bytes;
  switch (reg->len_bytes) {
    case 1: return *reinterpret_cast<volatile uint8_t *>(address);
    case 2: return *reinterpret_cast<volatile uint16_t *>(address);
    case 4: return *reinterpret_cast<volatile uint32_t *>(address);
    case 8: {
      volatile uint32_t *words = reinterpret_cast<volatile uint32_t *>(address);
      const uint64_t low = words[0];
      const uint64_t high = words[1];
      return low | (high << 32);
    }
    default: return 0;
  }
}

void CDriver::WriteRegister(const RegisterDesc *reg, uint64_t value) {
  const uintptr_t address = static_cast<uintptr_t>(reg->rgn_usr_addr) + reg->offset_bytes;
  switch (reg->len_bytes) {
    case 1: *reinterpret_cast<volatile uint8_t *>(address) = static_cast<uint8_t>(value); break;
    case 2: *reinterpret_cast<volatile uint16_t *>(address) = static_cast<uint16_t>(value); break;
    case 4: *reinterpret_cast<volatile uint32_t *>(address) = static_cast<uint32_t>(value); break;
    case 8: {
      volatile uint32_t *words = reinterpret_cast<volatile uint32_t *>(address);
      words[0] = static_cast<uint32_t>(value);
      words[1] = static_cast<uint32_t>(value >> 32);
      break;
    }
    default: break;
  }
}

}  // namespace qav
