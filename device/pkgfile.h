// The driver package data file: the whole checksum-verified read, the look-up
// of a device type's driver items in it, and the serial number enumeration of
// the USB devices whose driver the file names.
#pragma once

#include <cstdint>

#include "qav_install.h"

namespace qav {

// Where the item look-up reads the file; guarded by the library lock.
extern DriverPackageData driverPackageImage;

int ReadDriverPackageFile(const char *path, long dpd_ver, DriverPackageData *buffer, char *err);
int GetDriverPackageItems(long dev_type_id, const char *path, const char *const names[], char *const values[],
                          uint32_t count, uint32_t value_size, char *err);
int EnumDeviceInstancesSerial(long dev_type_id, const char *driver_pkg_path_str, long ds_ver, DeviceSerialList *list,
                              char *err);

}  // namespace qav
