/*
 * Drives PCI boards through a WinDriver kernel driver, with the class template CWinDriverT
 * instantiated once for the 32-bit and once for the 64-bit request layout. Every kernel request
 * passes through WinDrvRequest, which sends an overlapped device control, waits for it to finish
 * and returns the driver's status word. A device is found by WinDrvScanInstances and opened by
 * WinDrvOpenByLocation. WinDrvInitInstance reads the card's resources into a heap Params owned by
 * the new driver object. MapMemoryRegions must register those resources before UnmapMemoryRegions
 * or a DMA buffer can be used, since both rely on the registration record and its card handle.
 */
#include "windriver.h"

#include <cstdlib>
#include <cstring>

#include "driverport.h"
#include "osinfo.h"
#include "text.h"

namespace qav {

namespace {

// WinDrvInitInstance accepts a record only when its version equals this string and its type equals
// the layout's kDriverType.
const char kDriverVersion[] = "10.10";

// An event handle closed on every path.
class ScopedEvent {
 public:
  // The event is manual-reset, starts unsignalled and has no name. If it cannot be created, the
  // handle is null and WinDrvRequest returns without sending the request.
  ScopedEvent() : handle_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~ScopedEvent() {
    if (handle_) CloseHandle(handle_);
  }
  ScopedEvent(const ScopedEvent &) = delete;
  ScopedEvent &operator=(const ScopedEvent &) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// A kernel driver handle of the scan's own, closed on every path.
class ScopedDriverHandle {
 public:
  // INVALID_HANDLE_VALUE marks "nothing to close", which is the value release() leaves behind.
  explicit ScopedDriverHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedDriverHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) port::closeDevice(handle_);
  }
  ScopedDriverHandle(const ScopedDriverHandle &) = delete;
  ScopedDriverHandle &operator=(const ScopedDriverHandle &) = delete;
  HANDLE get() const { return handle_; }
  // Hands the handle to a new owner; this object no longer closes it.
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

// GetLastError is cast to long so it matches the %ld in every error text.
long lastError() { return static_cast<long>(GetLastError()); }

// Every process-wide device path buffer is per layout.
template <class L>
char *devicePathBuffer() {
  // Each layout instantiation gets its own static buffer, so the 32-bit and 64-bit classes never
  // write into each other's path.
  static char path[kWdPathSize];
  return path;
}

// A card never has more than its array's items, whatever count the driver
// reports: nothing is read or written past the array.
template <class Card>
uint32_t itemCount(const Card &card) {
  // A count above kWdCardItems is reduced to kWdCardItems; a smaller count is kept. Every loop
  // over card items uses this bound.
  return card.item_count < static_cast<uint32_t>(kWdCardItems) ? card.item_count : kWdCardItems;
}

// Maps a layout to the class that WinDrvInitInstance creates: CWinDriver32 or CWinDriver64. Only
// these two layouts are specialised, so any other layout does not compile.
template <class L>
struct ObjectOf;
template <>
struct ObjectOf<WinDriverLayout32> {
  using type = CWinDriver32;
};
template <>
struct ObjectOf<WinDriverLayout64> {
  using type = CWinDriver64;
};

}  // namespace

// Returns kWdStatusInvalidHandle without sending anything when the handle is invalid. Returns
// kWdStatusNotCompleted when the event cannot be created. Otherwise it returns the status word the
// driver wrote.
uint32_t WinDrvRequest(DWORD code, HANDLE wd_handle, void *record, uint32_t length) {
  if (wd_handle == INVALID_HANDLE_VALUE) return kWdStatusInvalidHandle;
  uint32_t status = kWdStatusNotCompleted;
  DWORD returned = 0;
  DWORD error = 0;
  {
    ScopedEvent event;
    if (!event.get()) return status;
    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = event.get();
    // The driver may complete the request later and write the status word
    // then: the request is waited for before the status is read.
    if (!port::controlRequest(wd_handle, code, record, length, &status, sizeof status, &returned, &overlapped)) {
      error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        DWORD transferred = 0;
        // The TRUE makes the call block until the request completes. The last error is then read
        // again, so it describes the finished request and not the pending state.
        port::overlappedResult(wd_handle, &overlapped, &transferred, TRUE);
        error = GetLastError();
      }
    } else {
      error = GetLastError();
    }
  }
  // The event is closed at the end of the block above, and closing it could change the last error.
  // Restoring the error here lets the callers' lastError() see the request's own error.
  SetLastError(error);
  return status;
}

int WinDrvOpenKernelDriver(const char *driver_name, HANDLE *wd_handle, char *err) {
  char path[kWdPathSize];
  // The driver name is opened as a device path. For example, "abc" becomes "\\.\abc". The handle
  // is opened for overlapped I/O, which is why WinDrvRequest always passes an OVERLAPPED.
  formatText(path, sizeof path, "\\\\.\\%s", driver_name);
  HANDLE handle = port::openDevicePath(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED);
  if (handle == INVALID_HANDLE_VALUE)
    return setErrorText(err, "failed to open WD driver '%s' (last error = %ld)", driver_name, lastError());
  *wd_handle = handle;
  return 1;
}

// The kernel handle lives only for the scan and is closed on every return. The list records each
// card's bus, device and function, which WinDrvOpenByLocation uses later.
template <class L>
int CWinDriverT<L>::WinDrvScanInstances(const DeviceTypeInfo *type, const char *driver_name,
                                        DeviceInstanceList *list, char *err) {
  HANDLE opened = INVALID_HANDLE_VALUE;
  if (!WinDrvOpenKernelDriver(driver_name, &opened, err)) return 0;
  ScopedDriverHandle handle(opened);
  // The request record is zeroed before every use, so nothing from an earlier scan reaches the
  // driver.
  static WinDriverScanRequest request;   // large; used under the library lock only
  memset(&request, 0, sizeof request);
  request.ven_id = type->ven_id;
  request.dev_id = type->dev_id;
  const uint32_t status = WinDrvRequest(code(kWdIoctlPciScanCards), handle.get(), &request, sizeof request);
  // The last error is taken right after the request, before any other call can change it.
  const long scan_error = lastError();
  uint32_t found = request.card_count;
  // The "no cards" status means an empty list rather than a failure. The card count the driver
  // reported is then ignored.
  if (status == kWdStatusNoCardsFound) {
    found = 0;
  } else if (status != 0) {
    return setErrorText(err,
                        "failed to scan for instances of (vendor id 0x%lx, device id 0x%lx) using WD driver '%s' "
                        "(WD_PciScanCards result = %ld, last error = %ld)",
                        static_cast<unsigned long>(type->ven_id), static_cast<unsigned long>(type->dev_id),
                        driver_name, static_cast<long>(status), scan_error);
  }
  beginInstanceList(list, type->enum_string, type->bus_type);
  for (uint32_t i = 0; i < found; ++i) {
    DeviceInstance *entry = nextInstance(list);
    // nextInstance returns null once the list is full. The scan then fails, and the instances
    // already added stay counted.
    if (!entry)
      return setErrorText(err,
                          "detected too many instances of device (vendor id 0x%lx, device id 0x%lx) using WD driver "
                          "'%s' (detected %ld instances, maximum is %ld)",
                          static_cast<unsigned long>(type->ven_id), static_cast<unsigned long>(type->dev_id),
                          driver_name, static_cast<long>(found), static_cast<long>(kMaxDeviceInstances));
    // The list holds 32 and the record 100 locations: i is below both here.
    const WinDriverPciLocation &location = request.locations[i];
    // The name carries the scan index i, so it follows the order in which the driver reported the
    // cards.
    formatText(entry->name, sizeof entry->name, "windriver@ven_id=0x%lx,dev_id=0x%lx,instance=%ld",
               static_cast<unsigned long>(type->ven_id), static_cast<unsigned long>(type->dev_id),
               static_cast<long>(i));
    entry->bus = static_cast<int32_t>(location.bus);
    entry->dev = static_cast<int32_t>(location.dev);
    entry->func = static_cast<int32_t>(location.func);
    list->count++;
  }
  return 1;
}

// Only PCI records can be opened. The scoped handle closes the kernel handle if initialisation
// fails, and release() passes it to the object only after WinDrvInitInstance succeeds.
template <class L>
int CWinDriverT<L>::WinDrvOpenByLocation(const DeviceInstance *instance, const ProductRecord *record,
                                         CDriver **device, char *err) {
  if (record->bus_type != QAV_BUS_PCI)
    return setErrorText(err,
                        "unable to open WD device driver '%s' by location - bus type not supported (bus type = "
                        "'%ld')",
                        record->driver_name_primary, static_cast<long>(record->bus_type));
  HANDLE opened = INVALID_HANDLE_VALUE;
  if (!WinDrvOpenKernelDriver(record->driver_name_primary, &opened, err)) return 0;
  ScopedDriverHandle handle(opened);
  CDriver *created = nullptr;
  if (!WinDrvInitInstance(handle.get(), instance, record, &created, err)) return 0;
  handle.release();   // the object owns it now and closes it in CloseDriver
  if (!addOpenDevice(created, err)) {
    // The scoped holder no longer owns the handle at this point, so it is closed through the
    // object's params before the object is deleted.
    port::closeDevice(static_cast<CWinDriverT<L> *>(created)->wd()->wd_handle);
    delete created;
    return 0;
  }
  *device = created;
  return 1;
}

// Collects the card's location, ids and resources into a zeroed static Params, then copies that
// into a heap Params owned by a new layout-specific driver object. The handle it is given belongs
// to that object on success.
template <class L>
int CWinDriverT<L>::WinDrvInitInstance(HANDLE wd_handle, const DeviceInstance *instance,
                                       const ProductRecord *record, CDriver **device, char *err) {
  static Params building;   // large; used under the library lock only
  memset(&building, 0, sizeof building);
  building.wd_handle = wd_handle;

  DeviceTypeInfo type;
  if (!getDeviceTypeInfo(record->device_type_id, &type))
    return setErrorText(err, "unable to obtain device info for device type '%s'", record->device_type_name);
  formatText(building.kp_name, sizeof building.kp_name, "%s", record->driver_name_secondary);
  // Only ASCII lowercase letters are changed. For example, "kp_abc" becomes "KP_ABC".
  for (char *c = building.kp_name; *c; ++c)
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  building.bus_type = record->bus_type;
  building.location.bus = static_cast<uint32_t>(instance->bus);
  building.location.dev = static_cast<uint32_t>(instance->dev);
  building.location.func = static_cast<uint32_t>(instance->func);
  building.ven_id = type.ven_id;
  building.dev_id = type.dev_id;

  char unique_id[kUniqueIdSize];
  formatText(unique_id, sizeof unique_id, "qav_%s_dev%ld", record->driver_name_primary,
             static_cast<long>(record->device_number));
  // An id of kUniqueIdSize - 1 characters or more is rejected instead of cut.
  if (strlen(unique_id) >= static_cast<size_t>(kUniqueIdSize - 1))
    return setErrorText(err, "unique id for device '%s' exceeds maximum length", record->driver_name_primary);

  // The location tells the driver which card's resources to return.
  building.card_info.location = building.location;
  const uint32_t status =
      WinDrvRequest(code(kWdIoctlPciGetCardInfo), wd_handle, &building.card_info, sizeof building.card_info);
  if (status != 0)
    return setErrorText(err,
                        "failed to obtain device resource info for WD driver '%s' (status = %ld, last error = %ld)",
                        record->driver_name_primary, static_cast<long>(status), lastError());
  auto &card = building.card_info.card;
  // The count is stored back already reduced, so the stored count never exceeds kWdCardItems.
  card.item_count = itemCount(card);
  for (uint32_t i = 0; i < itemCount(card); ++i) {
    // Only memory and I/O items get their flags cleared; items of other types keep the flags the
    // driver returned.
    if (card.items[i].type == kWdItemMemory || card.items[i].type == kWdItemIo) card.items[i].flags = 0;
  }

  // The whole Params, including the card information, is copied. From here on, each failure frees
  // the copy.
  auto *params = static_cast<Params *>(malloc(sizeof(Params)));
  if (!params)
    return setErrorText(err, "failed to allocate parameter structure for WD driver '%s' (last error = %ld)",
                        record->driver_name_primary, lastError());
  memcpy(params, &building, sizeof building);

  char name[kDeviceNameSize];
  formatText(name, sizeof name, "%s_%s@type=PCI,ven_id=0x%lx,dev_id=0x%lx,bus=%ld,dev=%ld,func=%ld,drv=%s,kp=%s",
             record->driver_type, record->driver_version, static_cast<unsigned long>(type.ven_id),
             static_cast<unsigned long>(type.dev_id), static_cast<long>(instance->bus),
             static_cast<long>(instance->dev), static_cast<long>(instance->func), record->driver_name_primary,
             record->driver_name_secondary);

  // The type and version are checked only after allocation, so a mismatch frees params on its way
  // out.
  if (strcmp(record->driver_type, L::kDriverType) != 0 || strcmp(record->driver_version, kDriverVersion) != 0)
    return freeAndSetErrorText(err, params,
                               "invalid or unknown WinDriver type/version for WD driver '%s' (driver type = '%s', "
                               "driver version = '%s', location = 'WinDrvInitInstance')",
                               record->driver_name_primary, record->driver_type, record->driver_version);

  using Object = typename ObjectOf<L>::type;
  Object *created = new Object(name, unique_id, wd_handle, params);
  if (!created)
    return freeAndSetErrorText(err, params, "memory allocation failed while creating WD driver '%s' (last error = %ld)",
                               record->driver_name_primary, lastError());
  // The back-link lets the params reach the object that holds them.
  params->owner = created;
  *device = created;
  return 1;
}

// The handle is closed once and the close always succeeds: whatever the
// process still has registered, locked or open in the kernel driver goes
// with it, and a failed CloseHandle only means that the value was no longer
// ours, which no repeat could mend.
template <class L>
int CWinDriverT<L>::CloseDriver(char *) {
  // The object is marked closed before the handle is released.
  driver_handle_closed = 1;
  port::closeDevice(wd()->wd_handle);
  return 1;
}

template <class L>
int CWinDriverT<L>::GetBusType(long *bus_type_out, char *) {
  *bus_type_out = static_cast<long>(wd()->bus_type);
  return 1;
}

template <class L>
int CWinDriverT<L>::GetCapability(long cap_type, long *cap_value, char *err) {
  switch (cap_type) {
    case QAV_CAP_HW_INTS:
      *cap_value = (getOsVersionMask().high & QAV_OS_32BIT) ? 1 : 0;
      return 1;
    case QAV_CAP_CONTIG_DMA:
    case QAV_CAP_HW_INTS_MULTI_PROC:
      *cap_value = 1;
      return 1;
    case QAV_CAP_QUERY_HW_INT_NUM:
    case QAV_CAP_READ_WRITE_REQ:
      *cap_value = 0;
      return 1;
    default:
      return setErrorText(err, "invalid cap_type flag '%ld'", cap_type);
  }
}

template <class L>
int CWinDriverT<L>::MapMemoryRegions(DevMem *mem, uint64_t phy[kMaxRegions], uint64_t krn[kMaxRegions],
                                     uint32_t max_region_size, char *err) {
  Params *p = wd();
  auto &info_card = p->card_info.card;
  // The length is cut inside card_info itself, so the limit also holds for every later
  // registration. For example, a memory item of 0x200000 bytes with max_region_size 0x100000 is
  // registered as 0x100000 bytes.
  for (uint32_t i = 0; i < itemCount(info_card); ++i) {
    auto &item = info_card.items[i];
    if (item.type == kWdItemMemory && item.length > max_region_size) item.length = max_region_size;
  }
  // The driver writes into the record it is given; a registration sent
  // again must not carry those bytes back, so the whole record starts zeroed.
  memset(&p->card_register, 0, sizeof p->card_register);
  p->card_register.card = info_card;
  const uint32_t status =
      WinDrvRequest(code(kWdIoctlCardRegister), p->wd_handle, &p->card_register, sizeof p->card_register);
  const long error = lastError();
  if (status != 0)
    return setErrorText(err, "failed to register resources for WD driver '%s' (status = %ld, last error = %ld)",
                        device_name, static_cast<long>(status), error);
  // A status of 0 with a zero card handle also fails, because every later DMA and unregister
  // request needs that handle.
  if (p->card_register.card_handle == 0)
    return setErrorText(err, "failed to lock resources for WD driver '%s' (status = %ld, last error = %ld)",
                        device_name, 0L, error);
  // The flag is set as soon as the registration holds. If there are too many regions below, the
  // registration stays in place and the flag stays set.
  p->resources_registered = 1;
  mem->num_regions = 0;
  const auto &card = p->card_register.card;
  // Regions come from the card record after the driver has written it, taking only memory items in
  // item order. Region n is the n-th memory item.
  for (uint32_t i = 0; i < itemCount(card); ++i) {
    const auto &item = card.items[i];
    if (item.type != kWdItemMemory) continue;
    const uint32_t region = mem->num_regions;
    if (region >= static_cast<uint32_t>(kMaxRegions))
      return setErrorText(err, "device '%s' supports too many memory regions (max = %ld)", device_name,
                          static_cast<long>(kMaxRegions));
    phy[region] = item.physical;
    krn[region] = item.kernel;
    mem->user_addr[region] = item.user;
    mem->size[region] = item.length;
    mem->num_regions = region + 1;
  }
  return 1;
}

template <class L>
int CWinDriverT<L>::UnmapMemoryRegions(char *err) {
  Params *p = wd();
  // The same registration record is sent back, since it carries the card handle the driver gave
  // out.
  if (!p->resources_registered)
    return setErrorText(err, "failed to unregister resources for WD driver '%s' - resources are not currently registered",
                        device_name);
  const uint32_t status =
      WinDrvRequest(code(kWdIoctlCardUnregister), p->wd_handle, &p->card_register, sizeof p->card_register);
  if (status != 0)
    return setErrorText(err, "failed to unregister resources for WD driver '%s' (status = %ld, last error = %ld)",
                        device_name, static_cast<long>(status), lastError());
  p->resources_registered = 0;
  return 1;
}

template <class L>
int CWinDriverT<L>::ReadConfigSpace(long offset, long num_bytes, uint32_t *value, char *err) {
  Params *p = wd();
  *value = 0;
  WinDriverConfigRequest request;
  memset(&request, 0, sizeof request);
  request.location = p->location;
  // The driver writes the value through this address, so the request fails if toField32 does not
  // accept the address for the 32-bit field.
  if (!toField32(reinterpret_cast<uintptr_t>(value), "configuration value address", &request.value_address, err))
    return 0;
  request.offset = static_cast<uint32_t>(offset);
  request.byte_count = static_cast<uint32_t>(num_bytes);
  request.read = 1;
  const uint32_t status = WinDrvRequest(code(kWdIoctlPciConfigRead), p->wd_handle, &request, sizeof request);
  if (status != 0)
    return setErrorText(err, "failed to query config space for WD driver '%s' (status = %ld, last error = %ld)",
                        device_name, static_cast<long>(status), lastError());
  return 1;
}

template <class L>
int CWinDriverT<L>::MapContiguousDmaBuffer(long min_size, long, void **user_addr, uint64_t *phys_addr,
                                           long *actual_size, DmaBufferContext **context, char *err) {
  Params *p = wd();
  // The DMA header carries the card handle from the registration, so a buffer can exist only while
  // resources are registered.
  if (!p->resources_registered)
    return setErrorText(err,
                        "device memory region(s) must be mapped before attempting contiguous DMA buffer creation "
                        "for WD driver '%s'",
                        device_name);
  // calloc zeroes the context, so every header field not set below reaches the driver as 0. The
  // second size argument of this method is not used.
  auto *created = static_cast<DmaBufferContext *>(calloc(1, sizeof(DmaBufferContext)));
  if (!created)
    return setErrorText(err,
                        "memory allocation failed while creating new contiguous DMA buffer context structure for "
                        "WD driver '%s' (last error = %ld)",
                        device_name, lastError());
  // The null pointer of type L only chooses the header layout that belongs to this instantiation.
  auto &header = dmaHeader(created, static_cast<const L *>(nullptr));
  header.size = static_cast<uint32_t>(min_size);
  header.options = kWdDmaOptions;
  header.card_handle = p->card_register.card_handle;
  const uint32_t status = WinDrvRequest(code(kWdIoctlDmaLock), p->wd_handle, created, sizeof *created);
  const long error = lastError();
  if (status != 0 || header.dma_handle == 0) {
    const long dma_handle = static_cast<long>(header.dma_handle);
    return freeAndSetErrorText(err, created,
                               "failed to create new contiguous DMA buffer for WD driver '%s' (status = %ld, last "
                               "error = %ld, hDMA = %ld)",
                               device_name, static_cast<long>(status), error, dma_handle);
  }
  // A buffer the caller cannot reach is no buffer, and an entry without an
  // address would read as a free one on the device's list: the lock is given
  // back and the creation fails.
  if (header.user == 0) {
    const long dma_handle = static_cast<long>(header.dma_handle);
    char unlock_err[kErrorTextSize];
    // UnmapContiguousDmaBuffer frees the context when it succeeds. That is why only its failure
    // path frees the context here.
    if (!UnmapContiguousDmaBuffer(created, unlock_err))
      return freeAndSetErrorText(err, created,
                                 "failed to create new contiguous DMA buffer for WD driver '%s' (no user address was "
                                 "returned, hDMA = %ld, details: %s)",
                                 device_name, dma_handle, unlock_err);
    return setErrorText(err,
                        "failed to create new contiguous DMA buffer for WD driver '%s' (no user address was returned, "
                        "hDMA = %ld)",
                        device_name, dma_handle);
  }
  *user_addr = field32ToPointer(header.user);
  *phys_addr = created->pages[0].physical;
  *actual_size = static_cast<long>(created->pages[0].length);
  *context = created;
  return 1;
}

template <class L>
int CWinDriverT<L>::UnmapContiguousDmaBuffer(DmaBufferContext *context, char *err) {
  Params *p = wd();
  // The context is freed only when the unlock succeeds. After a failure, it stays with the caller.
  const uint32_t status = WinDrvRequest(code(kWdIoctlDmaUnlock), p->wd_handle, context, sizeof *context);
  if (status != 0)
    return setErrorText(err,
                        "failed to release contiguous DMA buffer for WD driver '%s' (status = %ld, last error = %ld, "
                        "hDMA = %ld)",
                        device_name, static_cast<long>(status), lastError(),
                        static_cast<long>(dmaHeader(context, static_cast<const L *>(nullptr)).dma_handle));
  free(context);
  return 1;
}

// The failure text must take the device name, the status and the last error, in that order.
template <class L>
int CWinDriverT<L>::SendDmaRequest(DWORD layout32_code, DmaBufferContext *context, const char *failure, char *err) {
  const uint32_t status = WinDrvRequest(code(layout32_code), wd()->wd_handle, context, sizeof *context);
  if (status != 0) return setErrorText(err, failure, device_name, static_cast<long>(status), lastError());
  return 1;
}

template <class L>
int CWinDriverT<L>::DmaTransferBegin(DmaBufferContext *context, char *err) {
  return SendDmaRequest(kWdIoctlDmaPreTransfer, context,
                        "failed to execute pre-transfer DMA operations for WD driver '%s' (status = %ld, last error = "
                        "%ld)",
                        err);
}

template <class L>
int CWinDriverT<L>::DmaTransferEnd(DmaBufferContext *context, char *err) {
  return SendDmaRequest(kWdIoctlDmaPostTransfer, context,
                        "failed to execute post-transfer DMA operations for WD driver '%s' (status = %ld, last error "
                        "= %ld)",
                        err);
}

// These explicit instantiations make this file provide the template's code for both layouts.
template class CWinDriverT<WinDriverLayout32>;
template class CWinDriverT<WinDriverLayout64>;

}  // namespace qav
