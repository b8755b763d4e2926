// The driver port bound to Windows: the calls go straight to the system.
// Linked only into the shipped library.
#include "driverport.h"
#include "setupapi_bind.h"

namespace qav {
namespace port {

HANDLE openDevicePath(const char *path, DWORD access, DWORD share, DWORD creation, DWORD flags) {
  return CreateFileA(path, access, share, nullptr, creation, flags, nullptr);
}

BOOL controlRequest(HANDLE device, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size,
                    DWORD *returned, OVERLAPPED *overlapped) {
  return DeviceIoControl(device, code, in, in_size, out, out_size, returned, overlapped);
}

BOOL overlappedResult(HANDLE device, OVERLAPPED *overlapped, DWORD *transferred, BOOL wait) {
  return GetOverlappedResult(device, overlapped, transferred, wait);
}

BOOL closeDevice(HANDLE device) { return CloseHandle(device); }

BOOL bindSetupApi(SetupApiFunctions *functions, const char **missing) {
  return bindSetupApiFromSystem(functions, missing);
}

}  // namespace port
}  // namespace qav
