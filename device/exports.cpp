// The device exports of the device object itself, each naming only its
// checks, traces and worker; the frame they run is in exportframe.h.
#include <windows.h>

#include <cstring>
#include <initializer_list>

#include "device.h"
#include "exportframe.h"
#include "frame.h"
#include "qav_install.h"
#include "rwrequest.h"
#include "text.h"

namespace qav {

// Pairs a numeric constant with the text the trace lines print for it.
struct ConstantName {
  long value;
  const char *name;
};

// Names for the cap_type argument of LL_GetCapability's entry trace.
const ConstantName capTypeNames[] = {
    {QAV_CAP_HW_INTS, "QAV_CAP_HW_INTS"},
    {QAV_CAP_CONTIG_DMA, "QAV_CAP_CONTIG_DMA"},
    {QAV_CAP_HW_INTS_MULTI_PROC, "QAV_CAP_HW_INTS_MULTI_PROC"},
    {QAV_CAP_QUERY_HW_INT_NUM, "QAV_CAP_QUERY_HW_INT_NUM"},
    {QAV_CAP_READ_WRITE_REQ, "QAV_CAP_READ_WRITE_REQ"},
};

// Names for the attr_type argument of LL_GetDeviceAttribute's entry trace.
const ConstantName attrTypeNames[] = {
    {QAV_DAT_BUS_TYPE, "QAV_DAT_BUS_TYPE"},
    {QAV_DAT_HW_INT_NUM, "QAV_DAT_HW_INT_NUM"},
    {QAV_DAT_DRIVER_HANDLE, "QAV_DAT_DRIVER_HANDLE"},
};

namespace {

// Searches the table row by row, and the first row whose value matches gives the name. A value in
// no row gets the fixed text below, so the trace's %s always has a string to print.
template <size_t N>
const char *constantName(const ConstantName (&table)[N], long value) {
  for (const ConstantName &row : table)
    if (row.value == value) return row.name;
  return "< unknown >";
}

// Each export name is both what checkExportCall reports and the first field of that export's trace
// lines, so messages name the export the caller called.
const char kCloseDevice[] = "LL_CloseDevice";
const char kMapMemoryRegions[] = "LL_MapMemoryRegions";
const char kUnmapMemoryRegions[] = "LL_UnmapMemoryRegions";
const char kReadConfigSpace[] = "LL_ReadConfigSpace";
const char kGetCapability[] = "LL_GetCapability";
const char kGetDeviceAttribute[] = "LL_GetDeviceAttribute";
const char kInitInterruptControlStruct[] = "LL_InitInterruptControlStruct";

}  // namespace

}  // namespace qav

using namespace qav;

extern "C" {

// library_lock_held starts at 1 and is shared by WaitForPendingCalls and the frame. If the wait
// cannot take the library lock back it clears the flag, and the frame then releases nothing.
QAV_API int QAV_CALL LL_CloseDevice(DeviceHandle handle, char *err) {
  int library_lock_held = 1;
  return runDeviceExport(
      kCloseDevice, Lock::WithInterruptLock, handle, err, {handle, err}, NoCheck(), NoCheck(),
      [&] { traceEntry(kCloseDevice, "handle=0x%p", handle); },
      [&](CDriver *device) {
        // Read/write calls in flight: wait for them with both locks let go,
        // then try once more.
        long calls_pending = 0;
        // The first try hands over calls_pending, so a refusal caused by read/write calls still in
        // flight can be told apart from any other failure.
        if (device->CloseDevice(err, &calls_pending)) return 1;
        // A failure with no pending calls is final, and CloseDevice's error text is returned as it
        // stands.
        if (!calls_pending) return 0;
        // If the wait fails, the close stops here and may have cleared library_lock_held.
        if (!WaitForPendingCalls(device, &interruptLock, libraryMutex, err, &library_lock_held)) return 0;
        // The second try passes no pending-count pointer and nothing loops after it, so its answer
        // is the result.
        return device->CloseDevice(err, nullptr);
      },
      [&](int result) { traceExit(kCloseDevice, result, err, ""); }, &library_lock_held);
}

// The version test runs before the NULL tests, so a wrong dev_mem_ver is reported even when
// pointers are also NULL. The handle is not in the NULL list; checkDeviceOpen tests it inside the
// frame.
QAV_API int QAV_CALL LL_MapMemoryRegions(DeviceHandle handle, long dev_mem_ver, unsigned long long options,
                                         DevMem *dev_mem_ptr, long *preexisted, char *err) {
  return runDeviceExport(
      kMapMemoryRegions, Lock::LibraryOnly, handle, err, {dev_mem_ptr, preexisted, err},
      [&] {
        // Only QAV_DEV_MEM_VER is accepted. Any other value returns setErrorText's 0, and the
        // frame stops before the lock.
        if (dev_mem_ver == QAV_DEV_MEM_VER) return 1;
        return setErrorText(err, "invalid or unknown dev_mem_ver parameter value '%ld' was supplied to %s",
                            dev_mem_ver, kMapMemoryRegions);
      },
      [&] {
        // Every bit of options is reserved, so any non-zero value is refused.
        if (options == 0) return 1;
        return setErrorText(err, "invalid 'options' parameter value was supplied to %s - must be zero",
                            kMapMemoryRegions);
      },
      [&] {
        traceEntry(kMapMemoryRegions, "handle=0x%p,dev_mem_ver=%ld,dev_mem_ptr=0x%p", handle, dev_mem_ver,
                   dev_mem_ptr);
      },
      [&](CDriver *device) { return device->MapMemory(dev_mem_ptr, preexisted, err); },
      [&](int result) { traceExit(kMapMemoryRegions, result, err, "preexisted=%ld", *preexisted); });
}

// Unmapping tears device state down, so it holds the interrupt lock around the worker.
QAV_API int QAV_CALL LL_UnmapMemoryRegions(DeviceHandle handle, long *persists, char *err) {
  return runDeviceExport(
      kUnmapMemoryRegions, Lock::WithInterruptLock, handle, err, {persists, err},
      [&] { traceEntry(kUnmapMemoryRegions, "handle=0x%p", handle); },
      [&](CDriver *device) { return device->UnmapMemory(persists, err); },
      [&](int result) { traceExit(kUnmapMemoryRegions, result, err, "persists=%ld", *persists); });
}

// offset and num_bytes reach ReadConfig untested here. The exit trace widens *value to unsigned
// long for its %lx.
QAV_API int QAV_CALL LL_ReadConfigSpace(DeviceHandle handle, long offset, long num_bytes, unsigned int *value,
                                        char *err) {
  return runDeviceExport(
      kReadConfigSpace, Lock::LibraryOnly, handle, err, {value, err},
      [&] { traceEntry(kReadConfigSpace, "handle=0x%p,offset=%ld,num_bytes=%ld", handle, offset, num_bytes); },
      [&](CDriver *device) { return device->ReadConfig(offset, num_bytes, value, err); },
      [&](int result) { traceExit(kReadConfigSpace, result, err, "value=0x%lx", static_cast<unsigned long>(*value)); });
}

// The name lookup sits in the check that follows the NULL tests and always returns 1. An unknown
// cap_type is therefore not refused here, only traced as "< unknown >", and GetCapability decides.
QAV_API int QAV_CALL LL_GetCapability(DeviceHandle handle, long cap_type, long *cap_value, char *err) {
  const char *cap_name = nullptr;
  return runDeviceExport(
      kGetCapability, Lock::LibraryOnly, handle, err, {cap_value, err}, NoCheck(),
      [&] {
        cap_name = constantName(capTypeNames, cap_type);
        return 1;
      },
      [&] { traceEntry(kGetCapability, "handle=0x%p,cap_type=%s", handle, cap_name); },
      [&](CDriver *device) { return device->GetCapability(cap_type, cap_value, err); },
      [&](int result) { traceExit(kGetCapability, result, err, "cap_value=%ld", *cap_value); });
}

// As with capabilities, attr_type is only named for the trace here. The size and the value are
// judged by GetDeviceAttribute.
QAV_API int QAV_CALL LL_GetDeviceAttribute(DeviceHandle handle, long attr_type, void *attr_value,
                                           long attr_value_size, char *err) {
  const char *attr_name = nullptr;
  return runDeviceExport(
      kGetDeviceAttribute, Lock::LibraryOnly, handle, err, {attr_value, err}, NoCheck(),
      [&] {
        attr_name = constantName(attrTypeNames, attr_type);
        return 1;
      },
      [&] {
        traceEntry(kGetDeviceAttribute, "handle=0x%p,attr_type=%s,attr_value_size=%ld", handle, attr_name,
                   attr_value_size);
      },
      [&](CDriver *device) { return device->GetDeviceAttribute(attr_type, attr_value, attr_value_size, err); },
      [&](int result) {
        // Every attribute that succeeds is 4 bytes.
        unsigned long value = 0;
        // The value is read back only on success; a failed call traces 0.
        if (result == 1) {
          unsigned int stored = 0;
          // memcpy reads the four bytes without assuming that attr_value is aligned for an
          // unsigned int.
          memcpy(&stored, attr_value, sizeof stored);
          value = stored;
        }
        traceExit(kGetDeviceAttribute, result, err, "attr_value=0x%lx", value);
      });
}

// The version and size arrive as long and are cast to uint32_t, so a negative size such as -1
// reaches InitIntControl as 0xFFFFFFFF.
QAV_API int QAV_CALL LL_InitInterruptControlStruct(DeviceHandle handle, long int_ctl_ver, long int_ctl_size,
                                                   QAV_INT_CONTROL *int_ctl_ptr, char *err) {
  return runDeviceExport(
      kInitInterruptControlStruct, Lock::LibraryOnly, handle, err, {int_ctl_ptr, err},
      [&] {
        traceEntry(kInitInterruptControlStruct, "handle=0x%p,int_ctl_ver=%ld,int_ctl_size=%ld,int_ctl_ptr=0x%p",
                   handle, int_ctl_ver, int_ctl_size, int_ctl_ptr);
      },
      [&](CDriver *device) {
        return device->InitIntControl(static_cast<uint32_t>(int_ctl_ver), static_cast<uint32_t>(int_ctl_size),
                                      int_ctl_ptr, err);
      },
      [&](int result) { traceExit(kInitInterruptControlStruct, result, err, ""); });
}

}  // extern "C"
