// Memory regions: mapping a device's regions into the process, the record of
// the mapping, the cross-process "%s_mem" marker and the release order.
#include <cstdarg>
#include <cstring>

#include "catalogue.h"
#include "device.h"
#include "namedobj.h"
#include "text.h"

namespace qav {

namespace {

// Carrier boards whose windows are larger than a mapping may be.
const int kCarrierDeviceTypes[] = {131, 133, 260, 261};
constexpr uint32_t kCarrierMaxRegionSize = 0x3000000;
constexpr int kMemMarkerNameSize = 64;

bool isCarrier(uint32_t ven_id, uint32_t dev_id) {
  for (int id : kCarrierDeviceTypes) {
    const DeviceTypeInfo *info = findDeviceTypeInfo(id);
    if (info && info->ven_id == ven_id && info->dev_id == dev_id) return true;
  }
  return false;
}

}  // namespace

int CDriver::MapMemory(DevMem *dev_mem_ptr, long *preexisted, char *err) {
  if (mem_mapped) {
    *dev_mem_ptr = dev_mem;
    *preexisted = 1;
    return logAndReturn(1,
                        "memory region(s) for device '%s' are already mapped - returning current "
                        "memory region mapping without re-mapping any region(s)",
                        device_name);
  }
  // Regions of an earlier mapping that are still held are given back before
  // anything is mapped again: the caller never gets an address of a region
  // that is already gone, and nothing of the device is held twice.
  if (mem_release_pending) {
    long ignored = 0;
    if (!ReleaseMemoryMapping(mem_mutex, &ignored, err, nullptr))
      return setErrorText(err, "failed to finish unmapping an earlier mapping while mapping memory (details: %s)",
                          lastErrorText());
  }
  long bus = 0;
  if (!GetCachedBusType(&bus, err))
    return setErrorText(err, "failed to determine device bus type while mapping memory (details: %s)",
                        lastErrorText());
  uint32_t max_region_size = kNoMaxRegionSize;
  if (bus == static_cast<long>(QAV_BUS_PCI)) {
    uint32_t ven_id = 0;
    uint32_t dev_id = 0;
    if (!ReadConfig(0, 2, &ven_id, err) || !ReadConfig(2, 2, &dev_id, err))
      return setErrorText(err, "failed to determine device vendor/device id while mapping memory (details: %s)",
                          lastErrorText());
    if (isCarrier(ven_id, dev_id)) max_region_size = kCarrierMaxRegionSize;
  }
  uint64_t phy[kMaxRegions] = {};
  uint64_t krn[kMaxRegions] = {};
  if (!MapMemoryRegions(dev_mem_ptr, phy, krn, max_region_size, err)) return 0;

  dev_mem = *dev_mem_ptr;
  memcpy(rgn_phy_addr, phy, sizeof rgn_phy_addr);
  memcpy(rgn_krn_addr, krn, sizeof rgn_krn_addr);
  mem_mapped = 1;

  char marker[kMemMarkerNameSize];
  formatText(marker, sizeof marker, "%s_mem", unique_id);
  int existed = 0;
  HANDLE handle = nullptr;
  if (!openGlobalNamedObject(kGsoMutex, 0, 0, marker, &existed, nullptr, &handle, err)) {
    long ignored = 0;
    return ReleaseMemoryMapping(nullptr, &ignored, err,
                                "failed to open global object to check for prior mapping of device "
                                "(details: %s)",
                                lastErrorText());
  }
  mem_mutex = handle;
  *preexisted = existed ? 1 : 0;

  const long count = static_cast<long>(dev_mem.num_regions);
  writeLogLine("mapped %ld memory region(s) for device '%s'%s", count, device_name, count > 0 ? ":" : "");
  for (long i = 0; i < count; ++i)
    writeLogLine("region %ld: user addr = 0x%p, phys addr = 0x%016I64x, size = %ld bytes", i,
                 field32ToPointer(dev_mem.user_addr[i]), rgn_phy_addr[i],
                 static_cast<long>(dev_mem.size[i]));
  return 1;
}

int CDriver::UnmapMemory(long *persists, char *err) {
  if (!mem_mapped && !mem_release_pending) {
    *persists = 0;
    return logAndReturn(1,
                        "attempting to unmap memory region(s) for device '%s', but no memory regions "
                        "are currently mapped - nothing to do",
                        device_name);
  }
  if (int_hooked && !hook_release_pending)
    return setErrorText(err, "unhook the device interrupt before unmapping device memory");
  FinishOrLetGoOfHook();
  return ReleaseMemoryMapping(mem_mutex, persists, err, nullptr);
}

// From its first step on the mapping is no longer handed out, yet it stays
// recorded as a release to finish until the back-end has let go of every
// region, so that a release that failed part-way can be asked for again: the
// marker is forgotten once it is closed, and the back-end skips the regions
// it has already given back.
int CDriver::ReleaseMemoryMapping(HANDLE marker, long *persists, char *err, const char *pending_fmt,
                                  ...) {
  char pending[kErrorTextSize];
  va_list args;
  va_start(args, pending_fmt);
  formatPendingText(pending, sizeof pending, pending_fmt, args);
  va_end(args);
  // A repeat reports what closing the marker found the first time.
  if (!mem_release_pending) mem_persists = 0;
  mem_mapped = 0;
  mem_release_pending = 1;
  *persists = mem_persists;
  if (marker) {
    // Forgotten before the close, whatever it answers: the table has let go
    // of it either way, and the value may soon name another object.
    if (marker == mem_mutex) mem_mutex = nullptr;
    int still_there = 0;
    if (!closeGlobalNamedObject(marker, 1, &still_there, err))
      return setErrorText(err,
                          "failed to close global memory object used to check for persistence of "
                          "mapping for device '%s' (pending error: %s, details: %s)",
                          device_name, pending, lastErrorText());
    mem_persists = still_there ? 1 : 0;
    *persists = mem_persists;
  }
  if (!UnmapMemoryRegions(err))
    return setErrorText(err, "failed to unmap memory regions for device '%s' (pending error: %s, details: %s)",
                        device_name, pending, lastErrorText());
  mem_release_pending = 0;
  if (pending_fmt) return setErrorText(err, "%s", pending);
  return 1;
}

}  // namespace qav
