// The narrow port through which the device layer reaches kernel drivers and
// SetupAPI. The shipped library binds it to Windows; a test build of the same
// library binds it to the simulated drivers. Nothing above this port knows
// which binding it runs on: every record, control code and processing list
// is built by the device layer itself and travels through these calls.
#pragma once

#include <windows.h>

namespace qav {
namespace port {

// CreateFileA of a device path.
HANDLE openDevicePath(const char *path, DWORD access, DWORD share, DWORD creation, DWORD flags);

// DeviceIoControl, with an optional OVERLAPPED.
BOOL controlRequest(HANDLE device, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size,
                    DWORD *returned, OVERLAPPED *overlapped);

// GetOverlappedResult of a request sent with an OVERLAPPED.
BOOL overlappedResult(HANDLE device, OVERLAPPED *overlapped, DWORD *transferred, BOOL wait);

// CloseHandle of an opened device path.
BOOL closeDevice(HANDLE device);

// The five SetupAPI functions of the Plug and Play walk. The pointers are
// declared without the SetupAPI headers' types so that this header stays
// small; the walk casts them to the documented signatures.
struct SetupApiFunctions {
  FARPROC getClassDevs;              // SetupDiGetClassDevsA
  FARPROC enumDeviceInterfaces;      // SetupDiEnumDeviceInterfaces
  FARPROC getDeviceInterfaceDetail;  // SetupDiGetDeviceInterfaceDetailA
  FARPROC getDeviceRegistryProperty; // SetupDiGetDeviceRegistryPropertyA
  FARPROC destroyDeviceInfoList;     // SetupDiDestroyDeviceInfoList
};

// Fills all five or none. On failure the names the library could not bind
// are reported by the caller; the last error is left as the binding found it
// and `missing` names the first function that could not be bound (or the
// library, when it could not be loaded).
BOOL bindSetupApi(SetupApiFunctions *functions, const char **missing);

}  // namespace port
}  // namespace qav
