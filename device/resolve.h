// Opening a device by its logical device id: the installed board with that
// number, its device type and driver, the physical instances its back-end
// enumerates, which of them is meant, and the back-end's open of it.
#pragma once

#include "catalogue.h"
#include "device.h"
#include "instances.h"
#include "qav_install.h"

namespace qav {

// Working lists of the open path, used only under libraryMutex.
extern ProductList deviceProductList;
extern DeviceInstanceList deviceInstanceList;

int resolveLogicalDeviceId(long logical_id, ProductList *installed, DeviceTypeInfo *type, long *instance_index,
                           ProductRecord **chosen, char *err);
int isEnumIdOverloaded(const DeviceTypeInfo *type, const char *enum_id, const ProductList *installed);
int sortInstancesByLocation(long bus_type, DeviceInstanceList *list, char *err);
int OpenWinRTDeviceByLogicalId(long logical_id, long flags, CDriver **device, char *err);

// The ordinal word of a 0-based instance index ("first" ... "sixteenth",
// then "desired").
const char *instanceOrdinalWord(unsigned long index);

int ReportInstanceNotDetected(long logical_id, long device_type_id, unsigned long index, char *err);
int ReportInvalidDeviceSetup(char *err, const DeviceTypeInfo *type, const char *details_fmt, ...)
    __attribute__((format(ms_printf, 3, 4)));
int ReportSerialDeviceNotDetected(long logical_id, const DeviceTypeInfo *type, const char *serial, char *err);

}  // namespace qav
