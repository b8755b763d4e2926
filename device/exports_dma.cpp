// The contiguous DMA buffer exports, on the device export frame.
#include <windows.h>

#include "device.h"
#include "exportframe.h"
#include "qav_install.h"
#include "text.h"

namespace qav {

namespace {

// Each name serves both the checks and the trace lines of its export.
const char kMapContiguousDmaBuffer[] = "LL_MapContiguousDmaBuffer";
const char kUnmapContiguousDmaBuffer[] = "LL_UnmapContiguousDmaBuffer";
const char kDmaTransferBegin[] = "LL_DmaTransferBegin";
const char kDmaTransferEnd[] = "LL_DmaTransferEnd";

// Begin and end differ only in their name and worker.
template <typename Work>
int runTransferExport(const char *name, DeviceHandle handle, void *user_addr, char *err, Work &&work) {
  // Both transfer exports take the library lock only and NULL-test user_addr and err. The caller's
  // worker runs once checkDeviceOpen has passed the handle.
  return runDeviceExport(
      name, Lock::LibraryOnly, handle, err, {user_addr, err},
      [&] { traceEntry(name, "handle=0x%p,user_addr=0x%p", handle, user_addr); },
      [&](CDriver *device) { return work(device); }, [&](int result) { traceExit(name, result, err, ""); });
}

}  // namespace

}  // namespace qav

using namespace qav;

extern "C" {

// buf_unique_id and every output pointer are NULL-tested before the lock is taken. min_size and
// allow_phys_64 go to MapDmaBuffer untested.
QAV_API int QAV_CALL LL_MapContiguousDmaBuffer(DeviceHandle handle, long min_size, long allow_phys_64,
                                               const char *buf_unique_id, void **user_addr,
                                               unsigned long long *phys_addr, long *actual_size, long *preexisted,
                                               char *err) {
  return runDeviceExport(
      kMapContiguousDmaBuffer, Lock::LibraryOnly, handle, err,
      {buf_unique_id, user_addr, phys_addr, actual_size, preexisted, err},
      [&] {
        traceEntry(kMapContiguousDmaBuffer, "handle=0x%p,min_size=%ld,allow_phys_64=%ld,buf_unique_id='%s'", handle,
                   min_size, allow_phys_64, buf_unique_id);
      },
      [&](CDriver *device) {
        // The physical address is gathered in a local and copied out only when the map succeeds,
        // so a failed call leaves *phys_addr as the caller set it.
        uint64_t physical = 0;
        const int result = device->MapDmaBuffer(min_size, allow_phys_64, buf_unique_id, user_addr, &physical,
                                                actual_size, preexisted, err);
        if (result) *phys_addr = physical;
        return result;
      },
      [&](int result) {
        // The physical address is printed as 16 hex digits through MSVC's I64 length prefix,
        // matching the uint64_t it holds.
        traceExit(kMapContiguousDmaBuffer, result, err,
                  "user_addr=0x%p,phys_addr=0x%016I64x,actual_size=%ld,preexisted=%ld", *user_addr, *phys_addr,
                  *actual_size, *preexisted);
      });
}

// Unmapping releases device state, so this worker runs under the interrupt lock as well as the
// library lock.
QAV_API int QAV_CALL LL_UnmapContiguousDmaBuffer(DeviceHandle handle, void *user_addr, long *persists, char *err) {
  return runDeviceExport(
      kUnmapContiguousDmaBuffer, Lock::WithInterruptLock, handle, err, {user_addr, persists, err},
      [&] { traceEntry(kUnmapContiguousDmaBuffer, "handle=0x%p,user_addr=0x%p", handle, user_addr); },
      [&](CDriver *device) { return device->UnmapDmaBuffer(user_addr, persists, err); },
      [&](int result) { traceExit(kUnmapContiguousDmaBuffer, result, err, "persists=%ld", *persists); });
}

// Begin and end share one frame and differ only in the CDriver method their worker calls.
QAV_API int QAV_CALL LL_DmaTransferBegin(DeviceHandle handle, void *user_addr, char *err) {
  return runTransferExport(kDmaTransferBegin, handle, user_addr, err,
                           [&](CDriver *device) { return device->BeginDmaTransfer(user_addr, err); });
}

QAV_API int QAV_CALL LL_DmaTransferEnd(DeviceHandle handle, void *user_addr, char *err) {
  return runTransferExport(kDmaTransferEnd, handle, user_addr, err,
                           [&](CDriver *device) { return device->EndDmaTransfer(user_addr, err); });
}

}  // extern "C"
