// The device exports that open and close by logical device id: the open of a
// device handle, and the open and close of a bare WinRT driver handle.
#include <windows.h>

#include "device.h"
#include "exportframe.h"
#include "osinfo.h"
#include "qav_install.h"
#include "resolve.h"
#include "text.h"

namespace qav {

namespace {

const char kOpenDeviceByLogicalId[] = "LL_OpenDeviceByLogicalId";
const char kOpenLogicalDeviceWindows[] = "QAV_DLL_OpenLogicalDeviceWindows";
const char kCloseLogicalDeviceWindows[] = "QAV_DLL_CloseLogicalDeviceWindows";

// The frame of an export without a device handle.
template <typename Entry, typename Work, typename ExitTrace>
int runOpenExport(const char *name, Lock lock, char *err, std::initializer_list<const void *> required, Entry &&entry,
                  Work &&work, ExitTrace &&exitTrace) {
  if (!checkExportCall(name, true, err, {})) return 0;
  if (!checkExportCall(name, true, err, required)) return 0;
  return runExportFrame(lock, err, entry, work, exitTrace);
}

}  // namespace

}  // namespace qav

using namespace qav;

extern "C" {

QAV_API int QAV_CALL LL_OpenDeviceByLogicalId(long id, DeviceHandle *handle, char *err) {
  return runOpenExport(
      kOpenDeviceByLogicalId, Lock::LibraryOnly, err, {handle, err},
      [&] { traceEntry(kOpenDeviceByLogicalId, "id=%ld", id); },
      [&] {
        CDriver *device = nullptr;
        // Windows 9x and NT 4 know only the legacy WinRT driver.
        const int opened = (getOsVersionMask().high & (QAV_OS_FAMILY_9X | QAV_OS_FAMILY_NT4))
                               ? OpenWinRTDeviceByLogicalId(id, 0, &device, err)
                               : CDriver::OpenDeviceByLogicalId(id, &device, err);
        if (opened) *handle = reinterpret_cast<DeviceHandle>(device);
        return opened;
      },
      [&](int result) {
        traceExit(kOpenDeviceByLogicalId, result, err, "handle=0x%p", result ? static_cast<void *>(*handle) : nullptr);
      });
}

QAV_API int QAV_CALL QAV_DLL_OpenLogicalDeviceWindows(long id, long flags, HANDLE *winrt_handle, char *err) {
  CDriver *device = nullptr;
  return runOpenExport(
      kOpenLogicalDeviceWindows, Lock::LibraryOnly, err, {winrt_handle, err},
      [&] { traceEntry(kOpenLogicalDeviceWindows, "id=%ld,flags=%ld", id, flags); },
      [&] {
        if (!OpenWinRTDeviceByLogicalId(id, flags, &device, err)) return 0;
        *winrt_handle = device->driver_handle;
        return 1;
      },
      [&](int result) {
        traceExit(kOpenLogicalDeviceWindows, result, err, "handle=0x%p,winrt handle=0x%p",
                  result ? static_cast<void *>(device) : nullptr, result ? *winrt_handle : nullptr);
      });
}

// The interrupt lock is held around the close, as by every export that tears
// a device down, so that no request or wait is between its handle check and
// its use of the device when the device is freed.
QAV_API int QAV_CALL QAV_DLL_CloseLogicalDeviceWindows(HANDLE *winrt_handle, long flags, char *err) {
  return runOpenExport(
      kCloseLogicalDeviceWindows, Lock::WithInterruptLock, err, {winrt_handle, err},
      [&] { traceEntry(kCloseLogicalDeviceWindows, "winrt handle=0x%p,flags=%ld", *winrt_handle, flags); },
      [&] {
        CDriver *device = nullptr;
        if (!findDeviceByDriverHandle(*winrt_handle, &device, err)) return 0;
        return device->CloseDevice(err, nullptr);
      },
      [&](int result) { traceExit(kCloseLogicalDeviceWindows, result, err, ""); });
}

}  // extern "C"
