// Contiguous DMA buffers: the per-device list of 32, the cross-process
// "%s_dma_%s" markers that keep a buffer id unique on a device, and the
// release order when something fails. The back-end locks and unlocks.
#include <cstdarg>
#include <cstdlib>

#include "device.h"
#include "namedobj.h"
#include "text.h"

namespace qav {

namespace {

constexpr int kDmaMarkerNameSize = 260;

}  // namespace

int CDriver::MapDmaBuffer(long min_size, long allow_phys_64, const char *buf_unique_id, void **user_addr,
                          uint64_t *phys_addr, long *actual_size, long *preexisted, char *err) {
  if (allow_phys_64 != 0) return setErrorText(err, "invalid value for allow_phys_64 parameter - must be false");
  if (!buf_unique_id[0]) return setErrorText(err, "invalid value for buf_unique_id parameter - must be non-empty");
  char marker_name[kDmaMarkerNameSize];
  formatText(marker_name, sizeof marker_name, "%s_dma_%s", unique_id, buf_unique_id);
  int existed = 0;
  HANDLE marker = nullptr;
  if (!openGlobalNamedObject(kGsoMutex, 0, 0, marker_name, &existed, nullptr, &marker, err))
    return setErrorText(err, "failed to open global object to check for prior existence of DMA buffer '%s' (details: %s)",
                        buf_unique_id, lastErrorText());
  *preexisted = existed ? 1 : 0;
  if (existed)
    return ReleaseDmaBuffer(marker, nullptr, nullptr, err,
                            "a DMA buffer associated with unique id '%s' already exists - mapping of an existing DMA "
                            "buffer is not currently supported",
                            buf_unique_id);
  DmaBufferContext *context = nullptr;
  if (!MapContiguousDmaBuffer(min_size, 0, user_addr, phys_addr, actual_size, &context, err))
    return ReleaseDmaBuffer(marker, nullptr, nullptr, err, "%s", err);
  if (!AddDmaBuffer(*user_addr, context, marker, err)) return ReleaseDmaBuffer(marker, context, nullptr, err, "%s", err);
  *preexisted = 0;
  return 1;
}

int CDriver::UnmapDmaBuffer(void *user_addr, long *persists, char *err) {
  *persists = 0;
  DmaBufferContext *context = nullptr;
  HANDLE marker = nullptr;
  if (!FindDmaBuffer(user_addr, &context, &marker, err)) return 0;
  return ReleaseDmaBuffer(marker, context, user_addr, err, nullptr);
}

int CDriver::BeginDmaTransfer(void *user_addr, char *err) {
  DmaBufferContext *context = nullptr;
  HANDLE marker = nullptr;
  if (!FindDmaBuffer(user_addr, &context, &marker, err)) return 0;
  return DmaTransferBegin(context, err);
}

int CDriver::EndDmaTransfer(void *user_addr, char *err) {
  DmaBufferContext *context = nullptr;
  HANDLE marker = nullptr;
  if (!FindDmaBuffer(user_addr, &context, &marker, err)) return 0;
  return DmaTransferEnd(context, err);
}

// The buffer is unlocked first: a buffer the driver still holds stays on the
// list with its marker, so that the unmap can be asked for again and nothing
// locked is ever forgotten.
int CDriver::ReleaseDmaBuffer(HANDLE marker, DmaBufferContext *context, void *remove_addr, char *err,
                              const char *pending_fmt, ...) {
  char pending[kErrorTextSize];
  va_list args;
  va_start(args, pending_fmt);
  formatPendingText(pending, sizeof pending, pending_fmt, args);
  va_end(args);
  if (context && !UnmapContiguousDmaBuffer(context, err)) {
    for (int i = 0; i < kMaxDmaBuffers; ++i)
      if (remove_addr && dma_buffers.user_addr[i] == remove_addr) dma_release_pending |= 1u << i;
    setErrorText(err, "failed to unmap DMA buffer (pending error: %s, details: %s)", pending, lastErrorText());
    if (!remove_addr) {
      // A buffer that never got a slot (only listed buffers are released
      // with their address) cannot be unmapped again: nothing would ever
      // find it. The lock stays the driver's until the handle closes; the
      // buffer's own record and marker go now.
      writeLogLine("DMA buffer of device '%s' is left to the closing of the driver handle", device_name);
      free(context);   // contexts come from the C heap
      char ignored[kErrorTextSize];
      if (marker) closeGlobalNamedObject(marker, 0, nullptr, ignored);
    }
    return 0;
  }
  if (remove_addr && !RemoveDmaBuffer(remove_addr, err))
    return setErrorText(err, "failed to remove DMA buffer from buffer list (pending error: %s, details: %s)", pending,
                        lastErrorText());
  if (marker) {
    int ignored = 0;
    if (!closeGlobalNamedObject(marker, 0, &ignored, err))
      return setErrorText(err, "failed to close DMA buffer existence object (pending error: %s, details: %s)", pending,
                          lastErrorText());
  }
  if (pending_fmt) return setErrorText(err, "%s", pending);
  return 1;
}

int CDriver::AddDmaBuffer(void *user_addr, DmaBufferContext *context, HANDLE marker, char *err) {
  for (int i = 0; i < kMaxDmaBuffers; ++i) {
    if (!dma_buffers.user_addr[i]) {
      dma_buffers.user_addr[i] = user_addr;
      dma_buffers.context[i] = context;
      dma_buffers.existence_mutex[i] = marker;
      return 1;
    }
  }
  return setErrorText(err, "too many open DMA buffers (maximum is %ld)", static_cast<long>(kMaxDmaBuffers));
}

int CDriver::FindDmaBuffer(void *user_addr, DmaBufferContext **context, HANDLE *marker, char *err) {
  for (int i = 0; i < kMaxDmaBuffers; ++i) {
    if (user_addr && dma_buffers.user_addr[i] == user_addr) {
      *context = dma_buffers.context[i];
      *marker = dma_buffers.existence_mutex[i];
      return 1;
    }
  }
  return setErrorText(err, "no open DMA buffer is currently associated with user address 0x%p", user_addr);
}

int CDriver::RemoveDmaBuffer(void *user_addr, char *err) {
  for (int i = 0; i < kMaxDmaBuffers; ++i) {
    if (user_addr && dma_buffers.user_addr[i] == user_addr) {
      dma_buffers.user_addr[i] = nullptr;
      dma_buffers.context[i] = nullptr;
      dma_buffers.existence_mutex[i] = nullptr;
      dma_release_pending &= ~(1u << i);
      return 1;
    }
  }
  return setErrorText(err, "the DMA buffer being marked as closed (0x%p) was not found on the list of open DMA buffers",
                      user_addr);
}

// A buffer whose unlock the driver refused is still locked through the
// driver handle, which the close is about to give back: the buffer's own
// marker and context go now, so that nothing of it outlives the device. A
// buffer that was never unmapped stays as the caller left it.
void CDriver::LetGoOfRefusedDmaBuffers() {
  for (int i = 0; i < kMaxDmaBuffers; ++i) {
    if (!(dma_release_pending & (1u << i)) || !dma_buffers.user_addr[i]) continue;
    writeLogLine("DMA buffer 0x%p of device '%s' is left to the closing of the driver handle",
                 dma_buffers.user_addr[i], device_name);
    const HANDLE marker = dma_buffers.existence_mutex[i];
    free(dma_buffers.context[i]);   // contexts come from the C heap
    char ignored[kErrorTextSize];
    RemoveDmaBuffer(dma_buffers.user_addr[i], ignored);
    if (marker) closeGlobalNamedObject(marker, 0, nullptr, ignored);
  }
}

}  // namespace qav
