// The WinDriver back-end: PCI boards served by the WinDriver kernel driver,
// in its 32-bit and 64-bit kernel record layouts (`CWinDriver32`,
// `CWinDriver64`). The two classes share one implementation parameterised by
// the layout; each sends only its own records and request codes.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "catalogue.h"
#include "device.h"
#include "instances.h"
#include "qav_install.h"

namespace qav {

// Device control codes: device type 0x9538, METHOD_NEITHER, FILE_ANY_ACCESS,
// as the 32-bit layout numbers them; the 64-bit layout adds 0x400 to each
// function number, which raises the code by 0x1000.
constexpr DWORD kWdIoctlPciScanCards = 0x9538268F;
constexpr DWORD kWdIoctlPciGetCardInfo = 0x9538243F;
constexpr DWORD kWdIoctlCardRegister = 0x9538270B;
constexpr DWORD kWdIoctlCardUnregister = 0x953824AF;
constexpr DWORD kWdIoctlPciConfigRead = 0x9538246B;
constexpr DWORD kWdIoctlDmaLock = 0x953826FB;
constexpr DWORD kWdIoctlDmaUnlock = 0x9538240B;
constexpr DWORD kWdIoctlDmaPreTransfer = 0x9538267F;
constexpr DWORD kWdIoctlDmaPostTransfer = 0x95382683;
constexpr DWORD kWdIoctlKernelPluginOpen = 0x9538246F;
constexpr DWORD kWdIoctlKernelPluginClose = 0x95382473;
constexpr DWORD kWdIoctlKernelPluginCall = 0x95382477;
constexpr DWORD kWdIoctlIntEnable = 0x953826DB;
constexpr DWORD kWdIoctlIntDisable = 0x953826EF;
constexpr DWORD kWdLayout64CodeOffset = 0x1000;

// The status word every request is sent with; a request the driver never
// completes keeps it. An invalid handle gives kWdStatusInvalidHandle.
constexpr uint32_t kWdStatusNotCompleted = 0x20000000;
constexpr uint32_t kWdStatusInvalidHandle = 0xFFFFFFFF;
constexpr uint32_t kWdStatusNoCardsFound = 0x2000000F;

constexpr int kWdCardItems = 20;
constexpr int kWdScanCards = 100;
constexpr int kWdDmaPages = 256;
constexpr int kWdPathSize = 128;
constexpr int kWdKernelPluginNameSize = 64;
constexpr uint32_t kWdItemInterrupt = 1;
constexpr uint32_t kWdItemMemory = 2;
constexpr uint32_t kWdItemIo = 3;
constexpr uint32_t kWdDmaOptions = 9;

struct WinDriverPciLocation {
  uint32_t bus;
  uint32_t dev;
  uint32_t func;
};
static_assert(sizeof(WinDriverPciLocation) == 12, "WinDriverPciLocation layout");

struct WinDriverScanRequest {
  uint32_t ven_id;
  uint32_t dev_id;
  uint32_t card_count;                            // out
  uint8_t ids[kWdScanCards][8];                   // not read
  WinDriverPciLocation locations[kWdScanCards];   // out
  uint32_t options;
};
static_assert(sizeof(WinDriverScanRequest) == 2016 && offsetof(WinDriverScanRequest, card_count) == 8 &&
                  offsetof(WinDriverScanRequest, locations) == 812 &&
                  offsetof(WinDriverScanRequest, options) == 2012,
              "WinDriverScanRequest layout");

struct WinDriverConfigRequest {
  WinDriverPciLocation location;
  uint32_t value_address;   // 32-bit address of the caller's u32
  uint32_t offset;
  uint32_t byte_count;
  uint32_t read;            // 1
  uint32_t result;          // not read
};
static_assert(sizeof(WinDriverConfigRequest) == 32 && offsetof(WinDriverConfigRequest, value_address) == 12 &&
                  offsetof(WinDriverConfigRequest, read) == 24,
              "WinDriverConfigRequest layout");

struct WinDriverDmaPage {
  uint64_t physical;
  uint32_t length;
  uint32_t reserved;
};
static_assert(sizeof(WinDriverDmaPage) == 16, "DMA page entry layout");

struct WinDriverLayout32 {
  struct CardItem {
    uint32_t type;
    uint32_t flags;
    uint32_t reserved1[2];
    uint32_t physical;
    uint32_t length;
    uint32_t kernel;      // memory: kernel address; interrupt: kernel interrupt handle
    uint32_t user;
    uint32_t reserved2[2];
  };
  struct Card {
    uint32_t item_count;
    CardItem items[kWdCardItems];
  };
  struct CardInfoRequest {
    WinDriverPciLocation location;
    Card card;
  };
  struct DmaHeader {
    uint32_t dma_handle;
    uint32_t user;
    uint32_t kernel;
    uint32_t size;
    uint32_t options;
    uint32_t page_count;
    uint32_t card_handle;
    uint32_t reserved;
  };
  static constexpr DWORD kCodeOffset = 0;
  static constexpr const char *kDriverType = "windriver_32";
};

struct WinDriverLayout64 {
  struct CardItem {
    uint32_t type;
    uint32_t flags;
    uint32_t reserved1[2];
    uint32_t physical;
    uint32_t length;
    uint64_t kernel;      // interrupt items: the handle is the low half
    uint32_t user;
    uint32_t reserved2[3];
  };
  struct Card {
    uint32_t item_count;
    uint32_t reserved;
    CardItem items[kWdCardItems];
  };
  struct CardInfoRequest {
    WinDriverPciLocation location;
    uint32_t reserved;
    Card card;
  };
  struct DmaHeader {
    uint32_t dma_handle;
    uint32_t user;
    uint64_t kernel;
    uint32_t size;
    uint32_t options;
    uint32_t page_count;
    uint32_t card_handle;
  };
  static constexpr DWORD kCodeOffset = kWdLayout64CodeOffset;
  static constexpr const char *kDriverType = "windriver_64";
};

template <class L>
struct WinDriverCardRegisterRequest {
  typename L::Card card;
  uint32_t check_lock_only;   // always 0
  uint32_t card_handle;       // out; 0: the resources were not locked
  // The trailing area is 136 bytes: that is what makes the record 948 and
  // 1112 bytes long, the lengths the driver takes.
  uint8_t zeros[136];
};

static_assert(sizeof(WinDriverLayout32::CardItem) == 40 && offsetof(WinDriverLayout32::CardItem, physical) == 16 &&
                  offsetof(WinDriverLayout32::CardItem, kernel) == 24 &&
                  offsetof(WinDriverLayout32::CardItem, user) == 28,
              "32-bit card item layout");
static_assert(sizeof(WinDriverLayout64::CardItem) == 48 && offsetof(WinDriverLayout64::CardItem, physical) == 16 &&
                  offsetof(WinDriverLayout64::CardItem, kernel) == 24 &&
                  offsetof(WinDriverLayout64::CardItem, user) == 32,
              "64-bit card item layout");
static_assert(sizeof(WinDriverLayout32::Card) == 804 && sizeof(WinDriverLayout64::Card) == 968 &&
                  offsetof(WinDriverLayout64::Card, items) == 8,
              "card layouts");
static_assert(sizeof(WinDriverLayout32::CardInfoRequest) == 816 &&
                  sizeof(WinDriverLayout64::CardInfoRequest) == 984 &&
                  offsetof(WinDriverLayout64::CardInfoRequest, card) == 16,
              "card information request layouts");
static_assert(sizeof(WinDriverCardRegisterRequest<WinDriverLayout32>) == 948 &&
                  offsetof(WinDriverCardRegisterRequest<WinDriverLayout32>, card_handle) == 808 &&
                  sizeof(WinDriverCardRegisterRequest<WinDriverLayout64>) == 1112 &&
                  offsetof(WinDriverCardRegisterRequest<WinDriverLayout64>, card_handle) == 972,
              "card registration request layouts");
static_assert(sizeof(WinDriverLayout32::DmaHeader) == 32 && offsetof(WinDriverLayout32::DmaHeader, size) == 12 &&
                  offsetof(WinDriverLayout32::DmaHeader, options) == 16 &&
                  offsetof(WinDriverLayout32::DmaHeader, page_count) == 20 &&
                  offsetof(WinDriverLayout32::DmaHeader, card_handle) == 24,
              "32-bit DMA header layout");
static_assert(sizeof(WinDriverLayout64::DmaHeader) == 32 && offsetof(WinDriverLayout64::DmaHeader, size) == 16 &&
                  offsetof(WinDriverLayout64::DmaHeader, options) == 20 &&
                  offsetof(WinDriverLayout64::DmaHeader, page_count) == 24 &&
                  offsetof(WinDriverLayout64::DmaHeader, card_handle) == 28,
              "64-bit DMA header layout");

// The WinDriver record of one contiguous DMA buffer; the device's DMA-buffer
// list keeps it for the buffer's lifetime and every DMA request carries it
// whole.
struct DmaBufferContext {
  union {
    WinDriverLayout32::DmaHeader h32;
    WinDriverLayout64::DmaHeader h64;
  };
  WinDriverDmaPage pages[kWdDmaPages];
};
static_assert(sizeof(DmaBufferContext) == 4128 && offsetof(DmaBufferContext, pages) == 32,
              "DmaBufferContext layout");

inline WinDriverLayout32::DmaHeader &dmaHeader(DmaBufferContext *c, const WinDriverLayout32 *) { return c->h32; }
inline WinDriverLayout64::DmaHeader &dmaHeader(DmaBufferContext *c, const WinDriverLayout64 *) { return c->h64; }

// Kernel plug-in records, the same in both layouts.
struct KernelPluginRecord {
  uint32_t handle;           // out of the open, in for the close
  uint32_t name_address;     // kp_name
  uint32_t zero;
  uint32_t open_data_address;
};
static_assert(sizeof(KernelPluginRecord) == 16, "KernelPluginRecord layout");

struct KernelPluginOpenData {
  uint32_t version;          // 1
  char unique_id[kUniqueIdSize];
};
static_assert(sizeof(KernelPluginOpenData) == 68, "KernelPluginOpenData layout");

// Kernel plug-in commands and the records they carry.
constexpr uint32_t kWdkpGetVersion = 0;
constexpr uint32_t kWdkpAddIntListener = 2;
constexpr uint32_t kWdkpRemIntListener = 3;
constexpr uint32_t kWdkpIsIntHooked = 4;
constexpr uint32_t kWdkpSupportedVersion = 2;

struct KernelPluginCall {
  uint32_t handle;
  uint32_t command;
  uint32_t data_address;
  uint32_t result;   // out; 1 means success
};
static_assert(sizeof(KernelPluginCall) == 16, "KernelPluginCall layout");

struct KernelPluginVersionData {
  uint32_t version;   // 1
  uint32_t plugin;    // out
};
static_assert(sizeof(KernelPluginVersionData) == 8, "KernelPluginVersionData layout");

struct IsIntHookedData {
  uint32_t version;   // 1
  char unique_id[kUniqueIdSize];
  uint32_t hooked;    // out
  uint8_t installed[QAV_INT_CONTROL_SIZE];   // out, in the plug-in's structure version
};
static_assert(sizeof(IsIntHookedData) == 9456 && offsetof(IsIntHookedData, hooked) == 68 &&
                  offsetof(IsIntHookedData, installed) == 72,
              "IsIntHookedData layout");

struct AddIntListenerData {
  uint32_t version;   // 1
  char details[512];  // out
  uint32_t four;      // 4
  char unique_id[kUniqueIdSize];
  uint64_t master_unhook_event;
  uint32_t listeners_added;   // out; must be 1
  uint32_t status_count;
  uint64_t status_events[kMaxStatusRegs];
};
static_assert(sizeof(AddIntListenerData) == 856 && offsetof(AddIntListenerData, four) == 516 &&
                  offsetof(AddIntListenerData, unique_id) == 520 &&
                  offsetof(AddIntListenerData, master_unhook_event) == 584 &&
                  offsetof(AddIntListenerData, listeners_added) == 592 &&
                  offsetof(AddIntListenerData, status_events) == 600,
              "AddIntListenerData layout");

struct RemIntListenerData {
  uint32_t version;   // 1
  char unique_id[kUniqueIdSize];
};
static_assert(sizeof(RemIntListenerData) == 68, "RemIntListenerData layout");

struct KernelPluginVersions {
  uint32_t plugin;
  uint32_t int_control;
  uint32_t add_int_listener;
  uint32_t rem_int_listener;
  uint32_t is_int_hooked;
};

struct WinDriverInterruptRequest {
  uint32_t kernel_int_handle;
  uint32_t zeros1[3];
  uint32_t plugin_handle;
  uint32_t zero2;
  uint32_t int_control_address;
  uint32_t not_read1;
  uint32_t enabled;           // out
  uint32_t not_read2[5];
};
static_assert(sizeof(WinDriverInterruptRequest) == 56 && offsetof(WinDriverInterruptRequest, plugin_handle) == 16 &&
                  offsetof(WinDriverInterruptRequest, int_control_address) == 24 &&
                  offsetof(WinDriverInterruptRequest, enabled) == 32,
              "WinDriverInterruptRequest layout");

// The per-device state of a WinDriver object, owned through `params`.
template <class L>
struct WinDriverParams {
  CDriver *owner;
  uint32_t ven_id;
  uint32_t dev_id;
  HANDLE wd_handle;
  char kp_name[kWdKernelPluginNameSize];
  uint32_t bus_type;
  WinDriverPciLocation location;
  typename L::CardInfoRequest card_info;
  uint32_t resources_registered;
  WinDriverCardRegisterRequest<L> card_register;
  // Kernel plug-in and interrupt state.
  uint32_t kp_open;
  KernelPluginRecord kp_record;
  uint32_t kp_versions_valid;
  KernelPluginVersions kp_versions;
  uint32_t handler_exists;
  uint32_t int_enabled;
  WinDriverInterruptRequest int_request;
  uint32_t listeners_added;
  // The plug-in may use the open data until it is closed, and the
  // structure copy while its handler is enabled, so both live here.
  KernelPluginOpenData kp_open_data;
  uint8_t kp_int_ctl[QAV_INT_CONTROL_SIZE];
};

// Sends one request: the status word is preset, the request carries an
// OVERLAPPED of its own (the handle is opened for overlapped use) and is
// waited for before the status is read. The thread's last error afterwards
// is the request's.
uint32_t WinDrvRequest(DWORD code, HANDLE wd_handle, void *record, uint32_t length);

// Opens "\\.\<driver_name>" (cut to 127 characters) for overlapped use.
int WinDrvOpenKernelDriver(const char *driver_name, HANDLE *wd_handle, char *err);

template <class L>
class CWinDriverT : public CDriver {
 public:
  using Params = WinDriverParams<L>;

  int CloseDriver(char *err) override;
  int GetCapability(long cap_type, long *cap_value, char *err) override;
  int GetBusType(long *bus_type, char *err) override;
  int MapMemoryRegions(DevMem *dev_mem, uint64_t rgn_phy_addr[kMaxRegions],
                       uint64_t rgn_krn_addr[kMaxRegions], uint32_t max_region_size,
                       char *err) override;
  int UnmapMemoryRegions(char *err) override;
  int ReadConfigSpace(long offset, long num_bytes, uint32_t *value, char *err) override;
  int MapContiguousDmaBuffer(long min_size, long allow_phys_64, void **user_addr, uint64_t *phys_addr,
                             long *actual_size, DmaBufferContext **context, char *err) override;
  int UnmapContiguousDmaBuffer(DmaBufferContext *context, char *err) override;
  int DmaTransferBegin(DmaBufferContext *context, char *err) override;
  int DmaTransferEnd(DmaBufferContext *context, char *err) override;
  int PrepareInterrupt(uint32_t *max_int_ctl_ver, long *handler_exists, QAV_INT_CONTROL *installed,
                       char *err) override;
  int HookInterrupt(const QAV_INT_CONTROL *int_ctl, HANDLE master_unhook_event,
                    const HANDLE status_events[kMaxStatusRegs], char *err) override;
  int UnhookInterrupt(const QAV_INT_CONTROL *int_ctl, char *err) override;

  // The open path's entry points for boards of this layout.
  static int WinDrvScanInstances(const DeviceTypeInfo *type, const char *driver_name, DeviceInstanceList *list,
                                 char *err);
  static int WinDrvOpenByLocation(const DeviceInstance *instance, const ProductRecord *record, CDriver **device,
                                  char *err);
  static int WinDrvInitInstance(HANDLE wd_handle, const DeviceInstance *instance, const ProductRecord *record,
                                CDriver **device, char *err);

  Params *wd() { return static_cast<Params *>(params); }
  static DWORD code(DWORD layout32_code) { return layout32_code + L::kCodeOffset; }

 protected:
  CWinDriverT(const char *device_name, const char *unique_id, HANDLE handle, Params *params)
      : CDriver(device_name, unique_id, handle, params) {}

 private:
  int SendDmaRequest(DWORD layout32_code, DmaBufferContext *context, const char *failure, char *err);
  // One kernel plug-in message: *status and *result as the driver left them.
  int CallPlugin(uint32_t command, void *data, uint32_t *status, uint32_t *result, char *err);
};

class CWinDriver32 final : public CWinDriverT<WinDriverLayout32> {
 public:
  CWinDriver32(const char *device_name, const char *unique_id, HANDLE handle, Params *params)
      : CWinDriverT(device_name, unique_id, handle, params) {}
};

class CWinDriver64 final : public CWinDriverT<WinDriverLayout64> {
 public:
  CWinDriver64(const char *device_name, const char *unique_id, HANDLE handle, Params *params)
      : CWinDriverT(device_name, unique_id, handle, params) {}
};

extern template class CWinDriverT<WinDriverLayout32>;
extern template class CWinDriverT<WinDriverLayout64>;

}  // namespace qav
