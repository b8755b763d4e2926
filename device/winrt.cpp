/*
 * Implements the WinRT back-end's device object and its three opens. openWinRT opens the driver
 * file, builds a CWinRTDriver and registers it, and undoes both steps if registration fails.
 * GetBusType, QueryHwIntNum and MapMemoryRegions each re-read the driver's configuration block and
 * take 32-bit words from fixed offsets in it. Memory regions are mapped and unmapped one section
 * at a time through device control requests. The unmapped_regions bitmask, shared by
 * MapMemoryRegions, UnmapRegionList and UnmapMemoryRegions, lets a release that stopped partway be
 * repeated without unmapping any region twice.
 */
#include "winrt.h"

#include <cstring>

#include "driverport.h"
#include "text.h"

namespace qav {

namespace {

// UnmapRegionList treats this error on an unmap as a region that is already gone, not as a
// refusal.
constexpr DWORD kErrorGenFailure = 31;   // the device is not functioning

// Reads the 32-bit word at a byte offset in host byte order; memcpy avoids any alignment demand on
// the byte array. The offset plus 4 must stay within kWinRTConfigSize, e.g. section 5's length at
// 104 + 20 = 124.
uint32_t configWord(const uint8_t *config, int offset) {
  uint32_t value = 0;
  memcpy(&value, config + offset, sizeof value);
  return value;
}

// Opens the driver file, makes the object and lists it. Whatever fails after
// the file was opened closes it again and destroys the object, so that a
// failed open leaves nothing behind. `fail(allocation, last_error)` reports
// the open's own failures.
template <typename Fail>
int openWinRT(const char *path, const char *device_name, const char *unique_id, CDriver **device,
              char *err, Fail &&fail) {
  HANDLE handle = port::openDevicePath(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (handle == INVALID_HANDLE_VALUE) return fail(false, static_cast<long>(GetLastError()));
  CWinRTDriver *created = new CWinRTDriver(device_name, unique_id, handle);
  if (!created) {
    const long last_error = static_cast<long>(GetLastError());
    port::closeDevice(handle);
    return fail(true, last_error);
  }
  created->int_list_installed = 0;
  // A refused registration returns 0 without calling fail, so err holds only what addOpenDevice
  // set; *device is cleared so the caller never receives the deleted object.
  if (!addOpenDevice(created, err)) {
    port::closeDevice(handle);
    delete created;
    *device = nullptr;
    return 0;
  }
  *device = created;
  // *device is written only on success or after a refused registration, never when fail is called.
  return 1;
}

}  // namespace

// unmapped_regions starts at 0, so no region of a first mapping counts as given back.
CWinRTDriver::CWinRTDriver(const char *name, const char *id, HANDLE handle)
    : CDriver(name, id, handle, nullptr), int_list_installed(0), unmapped_regions(0) {}

int CWinRTDriver::IsWinRT() { return 1; }

// The handle is given to CloseHandle once: a close that fails means the
// value was no longer ours (closed elsewhere in the process), so it is never
// used or closed again.
int CWinRTDriver::CloseDriver(char *err) {
  // Set before the close is tried, so even a failed close leaves the handle marked as finished.
  driver_handle_closed = 1;
  if (!port::closeDevice(driver_handle))
    return setErrorText(err, "failed to close driver handle (last error = %ld)",
                        static_cast<long>(GetLastError()));
  return 1;
}

// The block is zeroed first, so any bytes the driver does not fill read as 0; the returned byte
// count is not checked.
int CWinRTDriver::ReadConfiguration(uint8_t config[kWinRTConfigSize], char *err) {
  DWORD returned = 0;
  memset(config, 0, kWinRTConfigSize);
  if (!port::controlRequest(driver_handle, kWinRTIoctlGetConfiguration, nullptr, 0, config,
                            kWinRTConfigSize, &returned, nullptr))
    return setErrorText(err, "failed to obtain configuration for winrt device '%s' (last error = %ld)",
                        device_name, static_cast<long>(GetLastError()));
  return 1;
}

int CWinRTDriver::GetBusType(long *bus_type_out, char *err) {
  uint8_t config[kWinRTConfigSize];
  if (!ReadConfiguration(config, err)) return 0;
  *bus_type_out = static_cast<long>(configWord(config, kWinRTConfigBusType));
  return 1;
}

// Interrupts count as supported only on an ISA bus with a nonzero interrupt, but the number is
// reported in every case: a PCI board with interrupt 11 gives supported 0 and hw_int_num 11.
int CWinRTDriver::QueryHwIntNum(long *supported, long *hw_int_num, char *err) {
  uint8_t config[kWinRTConfigSize];
  if (!ReadConfiguration(config, err)) return 0;
  const uint32_t interrupt = configWord(config, kWinRTConfigInterrupt);
  *supported = configWord(config, kWinRTConfigBusType) == QAV_BUS_ISA && interrupt != 0 ? 1 : 0;
  *hw_int_num = static_cast<long>(interrupt);
  return 1;
}

// Hardware interrupts are reported for every bus but PCMCIA, using the cached bus type rather than
// a fresh configuration read.
int CWinRTDriver::GetCapability(long cap_type, long *cap_value, char *err) {
  switch (cap_type) {
    case QAV_CAP_HW_INTS: {
      long bus = 0;
      if (!GetCachedBusType(&bus, err)) return 0;
      *cap_value = bus == static_cast<long>(QAV_BUS_PCMCIA) ? 0 : 1;
      return 1;
    }
    case QAV_CAP_CONTIG_DMA:
    case QAV_CAP_HW_INTS_MULTI_PROC:
    case QAV_CAP_READ_WRITE_REQ:
      *cap_value = 0;
      return 1;
    case QAV_CAP_QUERY_HW_INT_NUM: {
      long number = 0;
      // The cap value is the supported flag from QueryHwIntNum; the interrupt number itself is
      // discarded.
      return QueryHwIntNum(cap_value, &number, err);
    }
    default:
      return setErrorText(err, "invalid cap_type flag '%ld'", cap_type);
  }
}

// One processing item travels both ways: the command and offset go in, and the driver returns the
// read value in the same item's value field. A width of 1 or 2 picks the byte or 16-bit read, and
// any other width, including 0 or 3, picks the 32-bit read.
int CWinRTDriver::ReadConfigSpace(long offset, long num_bytes, uint32_t *value, char *err) {
  WinRTListItem item;
  item.command = num_bytes == 1 ? kWinRTReadPciConfigB : num_bytes == 2 ? kWinRTReadPciConfigW
                                                                         : kWinRTReadPciConfigL;
  item.port = static_cast<uint32_t>(offset);
  item.value = 0;
  DWORD returned = 0;
  if (!port::controlRequest(driver_handle, kWinRTIoctlProcessBuffer, &item, sizeof item, &item,
                            sizeof item, &returned, nullptr))
    return setErrorText(err, "failed to read config space for winrt device '%s' (last error = %ld)",
                        device_name, static_cast<long>(GetLastError()));
  *value = item.value;
  return 1;
}

int CWinRTDriver::UnmapRegionList(const DevMem *mem, uint32_t count, bool carry_on, DWORD *first_error) {
  int all_gone = 1;
  for (uint32_t i = 0; i < count; ++i) {
    // One bit per region; count never exceeds kMaxRegions, which the header limits to 32, so the
    // shift stays in range.
    const uint32_t bit = 1u << i;
    if (unmapped_regions & bit) continue;
    uint32_t user_addr = mem->user_addr[i];
    DWORD returned = 0;
    if (!port::controlRequest(driver_handle, kWinRTIoctlUnmapMemory, &user_addr, sizeof user_addr, nullptr, 0,
                              &returned, nullptr)) {
      const DWORD error = GetLastError();
      if (error != kErrorGenFailure) {
        // Only the first refusal's error is kept: if region 1 fails with 5 and region 3 with 6
        // under carry_on, first_error is 5, bits 0 and 2 are set and the result is 0.
        if (all_gone) *first_error = error;
        all_gone = 0;
        if (!carry_on) return 0;
        continue;
      }
    }
    // Reached both after a successful unmap and after error 31, so either way the region is never
    // unmapped again.
    unmapped_regions |= bit;
  }
  return all_gone;
}

int CWinRTDriver::MapMemoryRegions(DevMem *mem, uint64_t phy[kMaxRegions], uint64_t krn[kMaxRegions],
                                   uint32_t max_region_size, char *err) {
  uint8_t config[kWinRTConfigSize];
  if (!ReadConfiguration(config, err)) return 0;
  const uint32_t sections = configWord(config, kWinRTConfigSectionCount);
  mem->num_regions = 0;
  // The bits now describe this new mapping, so stale bits from an earlier release cannot hide its
  // regions.
  unmapped_regions = 0;
  // The block has room for six sections; a larger count cannot be believed,
  // and reading on would take addresses from past the block's end. The text
  // names the limit the count broke: the regions a mapping can hold, else
  // the sections the block can describe.
  if (sections > kWinRTConfigSections) {
    const long max = sections > static_cast<uint32_t>(kMaxRegions) ? kMaxRegions : kWinRTConfigSections;
    return setErrorText(err, "device '%s' supports too many memory regions (actual = %ld, max = %ld)",
                        device_name, static_cast<long>(sections), max);
  }
  for (uint32_t i = 0; i < sections; ++i) {
    // Section i's address and length sit in parallel word tables, e.g. section 2 at offsets 88 and
    // 112.
    const uint32_t address = configWord(config, kWinRTConfigSectionAddress + 4 * static_cast<int>(i));
    const uint32_t length = configWord(config, kWinRTConfigSectionLength + 4 * static_cast<int>(i));
    // phy is filled even when the map then fails; krn is always 0, as this back-end yields no
    // kernel address.
    phy[i] = address;
    krn[i] = 0;
    WinRTMapRequest request;
    request.physical_address = address;
    // Clipped to max_region_size: a 0x10000-byte section with a limit of 0x4000 maps 0x4000 bytes.
    request.length = length < max_region_size ? length : max_region_size;
    uint32_t user_addr = 0;
    DWORD returned = 0;
    if (!port::controlRequest(driver_handle, kWinRTIoctlMapMemory, &request, sizeof request, &user_addr,
                              sizeof user_addr, &returned, nullptr)) {
      const long last_error = static_cast<long>(GetLastError());
      char failure[kErrorTextSize];
      formatText(failure, sizeof failure,
                 "failed to map device '%s' memory region (section = %ld, address = 0x%p, length = %ld, "
                 "last error = %ld)",
                 device_name, static_cast<long>(i),
                 reinterpret_cast<void *>(static_cast<uintptr_t>(address)),
                 static_cast<long>(request.length), last_error);
      // Nothing is recorded for a failed mapping, so what was mapped before
      // the failure is given back here, every region that can be;
      // num_regions keeps showing how far the mapping got.
      DWORD unmap_error = 0;
      // Gives back regions 0 to i - 1, the ones mapped before this failure, going on past any
      // refusal.
      if (!UnmapRegionList(mem, i, true, &unmap_error)) {
        // What the driver kept is recorded as a release to finish, so that
        // the next unmap, or map, gives it back.
        dev_mem = *mem;
        mem_release_pending = 1;
        return setErrorText(err,
                            "failed to unmap memory associated with device '%s' (pending error: %s, "
                            "unmap error: %ld)",
                            device_name, failure, static_cast<long>(unmap_error));
      }
      // All earlier regions were given back, so only the map failure is reported.
      return setErrorText(err, "%s", failure);
    }
    // The low 12 bits of the physical address are ORed in: a returned 0x00560000 for address
    // 0xD0001234 is stored as 0x00560234.
    mem->user_addr[i] = user_addr | (address & 0xFFFu);
    mem->size[i] = request.length;
    // num_regions moves on only after a successful map, so on failure it equals the i passed to
    // the unmap above.
    mem->num_regions = i + 1;
  }
  return 1;
}

int CWinRTDriver::UnmapMemoryRegions(char *err) {
  DWORD error = 0;
  // The count is clamped to kMaxRegions to match the bitmask; the walk stops at the first refusal,
  // and since the bits persist a later call retries only what is left.
  if (!UnmapRegionList(&dev_mem, dev_mem.num_regions < kMaxRegions ? dev_mem.num_regions : kMaxRegions, false,
                       &error))
    return setErrorText(err, "failed to unmap memory associated with device '%s' (last error = %ld)",
                        device_name, static_cast<long>(error));
  return 1;
}

int OpenWinRTDeviceByPath(const char *path, long logical_id, CDriver **device, char *err) {
  char name[kDeviceNameSize];
  char id[kUniqueIdSize];
  // The device name embeds the path and the unique id embeds logical_id; both are built before the
  // open is tried.
  formatText(name, sizeof name, "winrt_wdm_4.00@path=%s", path);
  formatText(id, sizeof id, "qav_winrt_wdm_dev%ld", logical_id);
  return openWinRT(path, name, id, device, err, [&](bool allocation, long last_error) {
    return setErrorText(err,
                        allocation ? "memory allocation failed while opening WinRT WDM device driver '%s' "
                                     "(last error = %ld)"
                                   : "failed to open WinRT WDM device driver '%s' (last error = %ld)",
                        path, last_error);
  });
}

namespace {

// The two opens by WinRT device number differ only in their texts.
struct NumberedOpen {
  // Each field is a format text: attempt and the two failures take the WinRT device id, the
  // failures also take the last error, and opened takes the device name, the id and the handle.
  const char *attempt;
  const char *path;
  const char *device_name;
  const char *unique_id;
  const char *open_failed;
  const char *allocation_failed;
  const char *opened;
};

const NumberedOpen kNamedWdmOpen = {
    "attempting to open named WinRT WDM driver for WinRT device id '%ld'",
    "\\\\.\\ArvendaleDev%ld",
    "winrt_wdm_4.00@service=ArvendaleDev&winrt_dev_id=%ld",
    "qav_winrt_wdm_wrtdev%ld",
    "failed to open named WDM WinRT device driver for WinRT device id '%ld' (last error = %ld)",
    "memory allocation failed while opening named WDM WinRT device driver for WinRT device id '%ld' (last "
    "error = %ld)",
    "successfully opened WDM WinRT driver '%s' for WinRT device id '%ld' (winrt handle = 0x%p)",
};

const NumberedOpen kLegacyOpen = {
    "attempting to open legacy non-WDM WinRT driver for WinRT device id '%ld'",
    "\\\\.\\WRTdev%ld",
    "winrt_nonwdm_4.00@winrt_dev_id=%ld",
    "qav_winrt_nonwdm_wrtdev%ld",
    "failed to open non-WDM WinRT device driver for WinRT device id '%ld' (last error = %ld)",
    "memory allocation failed while opening non-WDM WinRT device driver for WinRT device id '%ld' (last error "
    "= %ld)",
    "successfully opened legacy non-WDM WinRT driver '%s' for WinRT device id '%ld' (winrt handle = 0x%p)",
};

// Builds path, device name and unique id from the same id and logs the attempt first. On success
// it logs the opened object's name and handle and returns 1 through logAndReturn. A failed open
// returns 0 with only the failure text set in err.
int openNumbered(const NumberedOpen &texts, long winrt_dev_id, CDriver **device, char *err) {
  writeLogLine(texts.attempt, winrt_dev_id);
  char path[kDeviceNameSize];
  char name[kDeviceNameSize];
  char id[kUniqueIdSize];
  formatText(path, sizeof path, texts.path, winrt_dev_id);
  formatText(name, sizeof name, texts.device_name, winrt_dev_id);
  formatText(id, sizeof id, texts.unique_id, winrt_dev_id);
  if (!openWinRT(path, name, id, device, err, [&](bool allocation, long last_error) {
        return setErrorText(err, allocation ? texts.allocation_failed : texts.open_failed, winrt_dev_id,
                            last_error);
      }))
    return 0;
  return logAndReturn(1, texts.opened, (*device)->device_name, winrt_dev_id, (*device)->driver_handle);
}

}  // namespace

// Opens the named WDM driver for a WinRT device number.
int OpenWinRTNamedWdmDevice(long winrt_dev_id, CDriver **device, char *err) {
  return openNumbered(kNamedWdmOpen, winrt_dev_id, device, err);
}

// Opens the non-WDM driver for a WinRT device number.
int OpenWinRTNonWdmDevice(long winrt_dev_id, CDriver **device, char *err) {
  return openNumbered(kLegacyOpen, winrt_dev_id, device, err);
}

}  // namespace qav
