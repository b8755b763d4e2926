// The WinRT back-end: the device object variant for boards driven by the
// WinRT kernel driver (32-bit Windows), its three opens, and everything the
// library sends to that driver.
#pragma once

#include <windows.h>

#include <cstdint>

#include "device.h"

namespace qav {

// Control codes of the WinRT driver: device type 0x8000, no access
// restriction, buffered transfer except the interrupt buffer (direct input,
// so its list travels in the output buffer).
constexpr DWORD kWinRTIoctlProcessBuffer = 0x80002000;
constexpr DWORD kWinRTIoctlGetConfiguration = 0x80002010;
constexpr DWORD kWinRTIoctlMapMemory = 0x80002018;
constexpr DWORD kWinRTIoctlUnmapMemory = 0x8000201C;
constexpr DWORD kWinRTIoctlSetInterruptBuffer = 0x80002029;

// Processing item commands used alone through kWinRTIoctlProcessBuffer.
constexpr uint32_t kWinRTReadPciConfigB = 0x1001B;
constexpr uint32_t kWinRTReadPciConfigW = 0x1001C;
constexpr uint32_t kWinRTReadPciConfigL = 0x1001D;
constexpr uint32_t kWinRTCmdStopInterrupt = 0x10016;

// The configuration block the driver returns; the library reads only the
// fields named here.
constexpr int kWinRTConfigSize = 176;
constexpr int kWinRTConfigBusType = 8;
constexpr int kWinRTConfigSectionCount = 20;
constexpr int kWinRTConfigInterrupt = 24;
constexpr int kWinRTConfigSectionAddress = 80;
constexpr int kWinRTConfigSectionLength = 104;
constexpr int kWinRTConfigSections = 6;   // addresses and lengths the block has room for

struct WinRTListItem {
  uint32_t command;
  uint32_t port;
  uint32_t value;
};
static_assert(sizeof(WinRTListItem) == 12, "WinRTListItem layout");

struct WinRTMapRequest {
  uint32_t physical_address;
  uint32_t length;
};
static_assert(sizeof(WinRTMapRequest) == 8, "WinRT map request layout");

class CWinRTDriver : public CDriver {
 public:
  CWinRTDriver(const char *device_name, const char *unique_id, HANDLE driver_handle);

  int CloseDriver(char *err) override;
  int GetCapability(long cap_type, long *cap_value, char *err) override;
  int GetBusType(long *bus_type, char *err) override;
  int MapMemoryRegions(DevMem *dev_mem, uint64_t rgn_phy_addr[kMaxRegions],
                       uint64_t rgn_krn_addr[kMaxRegions], uint32_t max_region_size,
                       char *err) override;
  int UnmapMemoryRegions(char *err) override;
  int ReadConfigSpace(long offset, long num_bytes, uint32_t *value, char *err) override;
  int PrepareInterrupt(uint32_t *max_int_ctl_ver, long *handler_exists, QAV_INT_CONTROL *installed,
                       char *err) override;
  int HookInterrupt(const QAV_INT_CONTROL *int_ctl, HANDLE master_unhook_event,
                    const HANDLE status_events[kMaxStatusRegs], char *err) override;
  int UnhookInterrupt(const QAV_INT_CONTROL *int_ctl, char *err) override;
  int IsWinRT() override;
  int QueryHwIntNum(long *supported, long *hw_int_num, char *err) override;

  uint32_t int_list_installed;

 private:
  int ReadConfiguration(uint8_t config[kWinRTConfigSize], char *err);
  // Unmaps those of the first `count` regions of `mem` that are not given
  // back yet, marking each one that goes; a device that is no longer
  // functioning (error 31) has nothing left to unmap, so that region counts
  // as gone. A refused region ends the walk, or with `carry_on` the walk
  // goes on with the next; either way the first refusal's error is left in
  // *first_error and the result is 0.
  int UnmapRegionList(const DevMem *mem, uint32_t count, bool carry_on, DWORD *first_error);

  // Bit i is set once region i of the current mapping is given back, so that
  // a repeated release unmaps only what remains.
  uint32_t unmapped_regions;
};
static_assert(kMaxRegions <= 32, "one bit per region");

// The interrupt processing list: 564 items that the driver runs at every
// interrupt of the device (and, for the events, afterwards).
constexpr int kWinRTInterruptListItems = 564;
static_assert(kWinRTInterruptListItems * sizeof(WinRTListItem) == 6768, "interrupt processing list size");

int BuildWinRTInterruptList(HANDLE driver_handle, const QAV_INT_CONTROL *int_ctl,
                            const HANDLE status_events[kMaxStatusRegs], char *err);
int StopWinRTInterruptList(HANDLE driver_handle, char *err);

int OpenWinRTDeviceByPath(const char *path, long logical_id, CDriver **device, char *err);
int OpenWinRTNamedWdmDevice(long winrt_dev_id, CDriver **device, char *err);
int OpenWinRTNonWdmDevice(long winrt_dev_id, CDriver **device, char *err);

}  // namespace qav
