#include "device.h"

#include <cstdlib>
#include <cstring>

#include "text.h"

namespace qav {

CDriver *openDeviceList[kOpenDeviceCapacity];

namespace {

const char kDmaNotSupported[] = "contiguous buffer DMA is not supported by the current driver '%s'";
const char kIntNotSupported[] = "interrupt handling is not supported by the current driver '%s'";
const char kRwNotSupported[] = "read/write requests are not supported by the current driver '%s'";

}  // namespace

CDriver::CDriver(const char *name, const char *id, HANDLE handle, void *params_record)
    : driver_handle(handle), params(params_record) {
  formatText(device_name, sizeof device_name, "%s", name);
  formatText(unique_id, sizeof unique_id, "%s", id);
  memset(&dev_mem, 0, sizeof dev_mem);
  memset(rgn_phy_addr, 0, sizeof rgn_phy_addr);
  memset(rgn_krn_addr, 0, sizeof rgn_krn_addr);
  mem_mutex = nullptr;
  mem_mapped = 0;
  mem_release_pending = 0;
  mem_persists = 0;
  int_hooked = 0;
  memset(&int_ctl, 0, sizeof int_ctl);
  int_handler_mutex = nullptr;
  unhook_event = nullptr;
  master_unhook_event = nullptr;
  for (int i = 0; i < kMaxStatusRegs; ++i) {
    status_events[i] = nullptr;
    waiting[i] = 0;
    registerless_waits[i] = 0;
  }
  hook_release_pending = 0;
  hook_persists = 0;
  hook_left_to_driver = 0;
  pending_calls = 0;
  is_open = 1;
  close_waiting = 0;
  driver_handle_closed = 0;
  bus_type = QAV_BUS_NONE;
  for (int i = 0; i < kMaxDmaBuffers; ++i) {
    dma_buffers.user_addr[i] = nullptr;
    dma_buffers.context[i] = nullptr;
    dma_buffers.existence_mutex[i] = nullptr;
  }
  dma_release_pending = 0;
}

CDriver::~CDriver() { free(params); }

int CDriver::MapMemoryRegions(DevMem *mem, uint64_t *, uint64_t *, uint32_t, char *) {
  mem->num_regions = 0;
  return 1;
}

int CDriver::UnmapMemoryRegions(char *err) {
  if (dev_mem.num_regions == 0) return 1;
  return setErrorText(err, "memory region unmapping is not supported by the current driver '%s'",
                      device_name);
}

int CDriver::ReadConfigSpace(long, long, uint32_t *, char *err) {
  return setErrorText(err, "reading configuration space is not supported by the current driver '%s'",
                      device_name);
}

int CDriver::PrepareInterrupt(uint32_t *, long *, QAV_INT_CONTROL *, char *err) {
  return setErrorText(err, kIntNotSupported, device_name);
}

int CDriver::HookInterrupt(const QAV_INT_CONTROL *, HANDLE, const HANDLE *, char *err) {
  return setErrorText(err, kIntNotSupported, device_name);
}

int CDriver::UnhookInterrupt(const QAV_INT_CONTROL *, char *err) {
  return setErrorText(err, kIntNotSupported, device_name);
}

int CDriver::ReservedDmaOperation(long, long, void **, uint64_t *, long *, DmaBufferContext **,
                                  char *err) {
  return setErrorText(err, kDmaNotSupported, device_name);
}

int CDriver::MapContiguousDmaBuffer(long, long, void **, uint64_t *, long *, DmaBufferContext **,
                                    char *err) {
  return setErrorText(err, kDmaNotSupported, device_name);
}

int CDriver::UnmapContiguousDmaBuffer(DmaBufferContext *, char *err) {
  return setErrorText(err, kDmaNotSupported, device_name);
}

int CDriver::DmaTransferBegin(DmaBufferContext *, char *err) {
  return setErrorText(err, kDmaNotSupported, device_name);
}

int CDriver::DmaTransferEnd(DmaBufferContext *, char *err) {
  return setErrorText(err, kDmaNotSupported, device_name);
}

int CDriver::IsWinRT() { return 0; }

int CDriver::QueryHwIntNum(long *supported, long *, char *) {
  *supported = 0;
  return 1;
}

int CDriver::InitReadWriteRequestStruct(long, long, long, long, void *, long, ReadWriteRequest *,
                                        char *err) {
  return setErrorText(err, kRwNotSupported, device_name);
}

int CDriver::ExecuteReadWriteRequest(long, ReadWriteRequest *, long, char *err) {
  return setErrorText(err, kRwNotSupported, device_name);
}

int CDriver::CloseDevice(char *err, long *calls_pending) {
  if (calls_pending) *calls_pending = 0;
  // A hook whose release has begun no longer keeps the device open: no wait
  // can be live, and what the driver refuses to let go of goes with its handle.
  if (int_hooked && !hook_release_pending)
    return setErrorText(err, "unhook the device interrupt before closing the device");
  is_open = 0;
  // While another close waits for the pending calls, this object is that
  // close's: it must not be freed under it.
  if (close_waiting)
    return setErrorText(
        err, "pending external unsynchronized driver call(s) must complete before closing the device");
  if (pending_calls > 0) {
    if (calls_pending) *calls_pending = 1;
    return setErrorText(
        err, "pending external unsynchronized driver call(s) must complete before closing the device");
  }
  FinishOrLetGoOfHook();
  LetGoOfRefusedDmaBuffers();
  // A driver handle is closed once. A close that failed leaves the object
  // listed but not open; the next close of it only unlists it. A back-end
  // whose close leaves its handle valid (the USB API's) keeps the device
  // open instead, so that the close can be asked for again. What this
  // process kept of a handler left to the driver goes once the handle has
  // been given to CloseHandle, whatever that answered.
  const int closed = driver_handle_closed || CloseDriver(err);
  if (!closed && !driver_handle_closed) {
    is_open = 1;
    return 0;
  }
  ReleaseHookLeftToDriver();
  if (!closed) return 0;
  if (!removeOpenDevice(this, err)) return 0;
  delete this;
  return 1;
}

int CDriver::GetCachedBusType(long *bus_type_out, char *err) {
  if (bus_type == QAV_BUS_NONE) {
    long asked = QAV_BUS_NONE;
    if (!GetBusType(&asked, err)) return 0;
    bus_type = static_cast<uint32_t>(asked);
  }
  *bus_type_out = static_cast<long>(bus_type);
  return 1;
}

int CDriver::ReadConfig(long offset, long num_bytes, uint32_t *value, char *err) {
  if (num_bytes != 1 && num_bytes != 2 && num_bytes != 4)
    return setErrorText(err, "invalid byte count '%ld' - must be 1, 2, or 4", num_bytes);
  return ReadConfigSpace(offset, num_bytes, value, err);
}

int CDriver::GetDeviceAttribute(long attr_type, void *attr_value, long attr_value_size, char *err) {
  // Compared as unsigned: a negative type is an unknown type, not a size error.
  const unsigned long type = static_cast<unsigned long>(attr_type);
  if (type > QAV_DAT_DRIVER_HANDLE)
    return setErrorText(err, "invalid device attribute type '%ld'", attr_type);
  if (attr_value_size != 4)
    return setErrorText(err, "detected invalid attr_value_size=%ld, expected attr_value_size=%ld",
                        attr_value_size, 4L);
  uint32_t value = 0;
  long number = 0;
  switch (type) {
    case QAV_DAT_BUS_TYPE:
      if (!GetCachedBusType(&number, err)) return 0;
      value = static_cast<uint32_t>(number);
      break;
    case QAV_DAT_HW_INT_NUM: {
      long supported = 0;
      if (!QueryHwIntNum(&supported, &number, err)) return 0;
      if (!supported) return setErrorText(err, "the device does not support querying the h/w int number");
      value = static_cast<uint32_t>(number);
      break;
    }
    default:
      if (!GetCachedBusType(&number, err)) return 0;
      if (number != static_cast<long>(QAV_BUS_USB))
        return setErrorText(err, "operation not supported for bus type %ld", number);
      if (!toField32(reinterpret_cast<uintptr_t>(driver_handle), "driver handle", &value, err))
        return 0;
      break;
  }
  memcpy(attr_value, &value, sizeof value);
  return 1;
}

int addOpenDevice(CDriver *device, char *err) {
  for (CDriver *&slot : openDeviceList) {
    if (!slot) {
      slot = device;
      return 1;
    }
  }
  return setErrorText(err, "too many open devices (maximum is %ld)", static_cast<long>(kOpenDeviceCapacity));
}

int removeOpenDevice(CDriver *device, char *err) {
  for (CDriver *&slot : openDeviceList) {
    if (slot == device) {
      slot = nullptr;
      return 1;
    }
  }
  return setErrorText(err, "the device being marked as closed (0x%p) was not found on the open device list",
                      device);
}

// A listed object whose handle was already closed keeps the old value, which
// the process may have handed to a device opened since: the open device is
// the one that value stands for.
int findDeviceByDriverHandle(HANDLE driver_handle, CDriver **device, char *err) {
  CDriver *found = nullptr;
  for (CDriver *slot : openDeviceList) {
    if (!slot || slot->driver_handle != driver_handle) continue;
    if (!slot->driver_handle_closed) {
      found = slot;
      break;
    }
    if (!found) found = slot;
  }
  if (found) {
    *device = found;
    return logAndReturn(1, "driver handle 0x%p corresponds to device handle 0x%p", driver_handle, found);
  }
  return setErrorText(err, "no device associated with driver handle 0x%p was found on the open device list",
                      driver_handle);
}

// A device the library opened for a moment has nobody else to close it, so
// whatever its close answers, nothing of it stays listed. A driver handle is
// given to CloseHandle once: when that close failed the object is unlisted
// and freed here. A back-end whose refused close leaves its handle valid
// (the USB API's) is asked once more; if it still refuses, the object goes
// all the same, and the handle with the mutexes the USB API was given stays
// the process's until it ends, as the USB API may still reach them.
int closeShortLivedDevice(CDriver *device, char *err) {
  if (device->CloseDevice(err, nullptr)) return 1;
  if (!device->driver_handle_closed) {
    char again[kErrorTextSize];
    if (device->CloseDevice(again, nullptr)) return 1;
    if (!device->driver_handle_closed)
      writeLogLine("device '%s' could not be closed and is left open until the process ends (details: %s)",
                   device->device_name, again);
  }
  char ignored[kErrorTextSize];
  removeOpenDevice(device, ignored);
  delete device;
  return 0;
}

int checkDeviceOpen(const void *device, char *err) {
  if (!device) return setErrorText(err, "the supplied device handle must be non-null");
  // The handle is only compared until a slot holds it: a stale or made-up
  // handle is never read.
  for (CDriver *slot : openDeviceList) {
    if (slot && static_cast<const void *>(slot) == device) {
      if (slot->is_open) return 1;
      break;
    }
  }
  return setErrorText(err, "the supplied device handle is not currently open");
}

int toField32(uintptr_t value, const char *what, uint32_t *field, char *err) {
  const uint32_t low = static_cast<uint32_t>(value);
  if (static_cast<uintptr_t>(widenField32(low)) != value)
    return setErrorText(err, "the %s 0x%p does not fit into its 32-bit interface field", what,
                        reinterpret_cast<void *>(value));
  *field = low;
  return 1;
}

}  // namespace qav
