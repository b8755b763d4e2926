// Plug and Play enumeration of boards driven by the WinRT kit's WDM driver:
// the present device interfaces of its interface class whose service is the
// WinRT service and whose hardware id holds the device type's enumeration
// string, through SetupAPI bound at run time.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include "instances.h"

namespace qav {

// The WinRT WDM device interface class.
extern const GUID kWinRTWdmInterfaceClass;

constexpr DWORD kSetupPropertyBufferSize = 4096;
constexpr DWORD kInterfaceDetailBufferSize = 256;

int LoadSetupApi(char *err);
int EnumeratePnpInstances(const char *enum_id, long bus_type, const char *service_name,
                          DeviceInstanceList *list, char *err);
int WalkDeviceInterfaces(const char *enum_id, long bus_type, const char *service_name, HDEVINFO *set,
                         DeviceInstanceList *list, char *err);

}  // namespace qav
