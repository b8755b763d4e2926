// The driver package data file exports: the whole read and the serial number
// enumeration. Neither takes a device handle; both run the locked frame.
#include <windows.h>

#include "exportframe.h"
#include "pkgfile.h"
#include "qav_install.h"
#include "text.h"

namespace qav {
namespace {

// These names are what checkExportCall reports and what both trace lines print.
const char kReadDriverPackageDataFile[] = "QAV_DLL_ReadDriverPackageDataFile";
const char kEnumDeviceInstancesSerial[] = "LL_EnumDeviceInstancesSerial";

}  // namespace
}  // namespace qav

using namespace qav;

extern "C" {

// With no device handle, a single checkExportCall tests the export call and its three pointers
// before the locked frame is entered. dpd_ver is not checked here and goes to
// ReadDriverPackageFile.
QAV_API int QAV_CALL QAV_DLL_ReadDriverPackageDataFile(const char *driver_pkg_path_str, long dpd_ver,
                                                       DriverPackageData *buffer, char *err) {
  if (!checkExportCall(kReadDriverPackageDataFile, true, err, {driver_pkg_path_str, buffer, err})) return 0;
  return runExportFrame(
      Lock::LibraryOnly, err,
      [&] {
        traceEntry(kReadDriverPackageDataFile, "driver_pkg_path_str=%s,dpd_ver=%ld", driver_pkg_path_str, dpd_ver);
      },
      [&] { return ReadDriverPackageFile(driver_pkg_path_str, dpd_ver, buffer, err); },
      [&](int result) { traceExit(kReadDriverPackageDataFile, result, err, ""); });
}

QAV_API int QAV_CALL LL_EnumDeviceInstancesSerial(long dev_type_id, const char *driver_pkg_path_str, long ds_ver,
                                                  DeviceSerialList *list, char *err) {
  // The same single test as the read, with ds_ver and dev_type_id left to
  // EnumDeviceInstancesSerial.
  if (!checkExportCall(kEnumDeviceInstancesSerial, true, err, {driver_pkg_path_str, list, err})) return 0;
  return runExportFrame(
      Lock::LibraryOnly, err,
      [&] {
        traceEntry(kEnumDeviceInstancesSerial, "dev_type_id=%ld,driver_pkg_path_str=%s,ds_ver=%ld", dev_type_id,
                   driver_pkg_path_str, ds_ver);
      },
      [&] { return EnumDeviceInstancesSerial(dev_type_id, driver_pkg_path_str, ds_ver, list, err); },
      [&](int result) {
        // num_devs is read from the list only on success. A failed call traces 0 instead of
        // whatever the list holds.
        traceExit(kEnumDeviceInstancesSerial, result, err, "num_devs=%ld", result ? static_cast<long>(list->num_devs) : 0L);
      });
}

}  // extern "C"
