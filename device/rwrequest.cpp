/*
 * Wraps the driver's read/write request calls with argument and version checks, and keeps the
 * per-device count of calls in flight. BeginPendingCall and EndPendingCall change pending_calls
 * only under the interrupt lock; WaitForPendingCalls, on the close path, sets close_waiting and
 * drops both locks while it polls that count.
 */
#include "rwrequest.h"

#include "frame.h"
#include "text.h"

namespace qav {

int CDriver::RunInitReadWriteRequest(long direction, long request_arg, long byte_offset, long length,
                                     void *data_ptr, long rwr_ver, ReadWriteRequest *rwr_ptr, char *err) {
  // Only 0 and 1 pass; after the version check, QAV_RWR_VER equals rwr_ver.
  if (direction != 0 && direction != 1) return setErrorText(err, "invalid direction '%ld'", direction);
  if (rwr_ver != QAV_RWR_VER)
    return setErrorText(err, "read/write request structure version '%ld' is invalid or not supported", rwr_ver);
  return InitReadWriteRequestStruct(direction, request_arg, byte_offset, length, data_ptr, QAV_RWR_VER, rwr_ptr, err);
}

int CDriver::RunExecuteReadWriteRequest(long rwr_ver, ReadWriteRequest *rwr_ptr, long rwr_count, char *err) {
  if (rwr_ver != QAV_RWR_VER)
    return setErrorText(err, "read/write request structure version '%ld' is invalid or not supported", rwr_ver);
  return ExecuteReadWriteRequest(QAV_RWR_VER, rwr_ptr, rwr_count, err);
}

int BeginPendingCall(const void *device, CRITICAL_SECTION *interrupt_lock, char *err) {
  EnterCriticalSection(interrupt_lock);
  // Check and increment share one lock hold, so a close taking that lock sees either no call or a
  // counted one; only an open device is counted.
  const int open = checkDeviceOpen(device, err);
  if (open) ++static_cast<CDriver *>(const_cast<void *>(device))->pending_calls;
  LeaveCriticalSection(interrupt_lock);
  return open;
}

void EndPendingCall(CDriver *device, CRITICAL_SECTION *interrupt_lock) {
  EnterCriticalSection(interrupt_lock);
  --device->pending_calls;
  LeaveCriticalSection(interrupt_lock);
}

int WaitForPendingCalls(CDriver *device, CRITICAL_SECTION *interrupt_lock, HANDLE library_lock, char *err,
                        int *library_lock_held) {
  *library_lock_held = 1;
  device->close_waiting = 1;
  LeaveCriticalSection(interrupt_lock);
  const char *failure = nullptr;
  long error = 0;
  // If releasing fails, no polling happens and the library lock stays held, so *library_lock_held
  // stays 1.
  if (!setLibraryLock(library_lock, 0)) {
    error = static_cast<long>(GetLastError());
    failure = "failed to release installation library lock (last error = %ld)";
  } else {
    // The load is atomic because callers change pending_calls under the interrupt lock, which this
    // thread has left; the loop ends early at zero.
    for (int poll = 0; poll < kPendingPolls && __atomic_load_n(&device->pending_calls, __ATOMIC_ACQUIRE) != 0; ++poll)
      Sleep(kPendingPollMs);
    if (!setLibraryLock(library_lock, 1)) {
      error = static_cast<long>(GetLastError());
      failure = "failed to acquire installation library lock (last error = %ld)";
      *library_lock_held = 0;
    }
  }
  // Every way out holds the interrupt lock again.
  EnterCriticalSection(interrupt_lock);
  device->close_waiting = 0;
  if (failure) return setErrorText(err, failure, error);
  return 1;
}

}  // namespace qav
