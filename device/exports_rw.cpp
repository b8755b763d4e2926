// The read/write request exports. They take no library lock and write no
// trace lines: the call is counted on its device under the interrupt lock,
// runs with no lock held, and is counted off again whatever its result.
#include <windows.h>

#include "device.h"
#include "frame.h"
#include "qav_install.h"
#include "rwrequest.h"
#include "text.h"

namespace qav {
namespace {

const char kInitReadWriteRequestStruct[] = "LL_InitReadWriteRequestStruct";
const char kExecuteReadWriteRequest[] = "LL_ExecuteReadWriteRequest";

template <typename Work>
int runPendingCall(const char *name, const void *handle, char *err, std::initializer_list<const void *> required,
                   Work &&work) {
  if (!checkExportCall(name, true, err, required)) return 0;
  if (!BeginPendingCall(handle, &interruptLock, err)) return 0;
  CDriver *device = static_cast<CDriver *>(const_cast<void *>(handle));
  const int result = work(device);
  EndPendingCall(device, &interruptLock);
  return result;
}

}  // namespace
}  // namespace qav

using namespace qav;

extern "C" {

QAV_API int QAV_CALL LL_InitReadWriteRequestStruct(DeviceHandle handle, long direction, long request_arg,
                                                   long byte_offset, long length, void *data_ptr, long rwr_ver,
                                                   ReadWriteRequest *rwr_ptr, char *err) {
  return runPendingCall(kInitReadWriteRequestStruct, handle, err, {data_ptr, rwr_ptr}, [&](CDriver *device) {
    return device->RunInitReadWriteRequest(direction, request_arg, byte_offset, length, data_ptr, rwr_ver, rwr_ptr,
                                           err);
  });
}

QAV_API int QAV_CALL LL_ExecuteReadWriteRequest(DeviceHandle handle, long rwr_ver, ReadWriteRequest *rwr_ptr,
                                                long rwr_count, char *err) {
  return runPendingCall(kExecuteReadWriteRequest, handle, err, {rwr_ptr}, [&](CDriver *device) {
    return device->RunExecuteReadWriteRequest(rwr_ver, rwr_ptr, rwr_count, err);
  });
}

}  // extern "C"
