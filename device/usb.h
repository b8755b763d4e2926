// The USB back-end: devices of the product family driven through the maker's
// USB API library, which the library loads by name at every enumeration and
// open. It lists the connected devices of a type by serial number, opens one
// of them as a CTolvUsbDriver, and forwards read/write requests.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "catalogue.h"
#include "device.h"
#include "instances.h"
#include "qav_install.h"

namespace qav {

constexpr int kUsbSerialCount = 8;           // serial numbers one list call can report
constexpr int kUsbSerialSize = 32;
constexpr int kUsbMaxDeviceMutexes = 16;
constexpr int kUsbNameSize = 64;             // library stem and GUID text fields
constexpr int kUsbGuidWideSize = 64;

extern const char kTolvUsbDriverType[];      // "tolvusb"
extern const char kTolvUsbDriverVersion[];   // "3.4.5"

// The output of TOLV_USB_List_Devices, in the library's own layout.
struct TolvUsbDeviceList {
  uint32_t count;
  char serial[kUsbSerialCount][kUsbSerialSize];
};
static_assert(sizeof(TolvUsbDeviceList) == 260, "TolvUsbDeviceList layout");
static_assert(offsetof(TolvUsbDeviceList, serial) == 4, "TolvUsbDeviceList layout");

// The USB API library's functions; every one returns 0 for success and an
// error code that the library only reports.
typedef uint32_t(__cdecl *TolvUsbInitLibraryFn)(uint32_t, uint32_t);
typedef uint32_t(__cdecl *TolvUsbListDevicesFn)(const GUID *guid, uint16_t vid, uint16_t pid,
                                                HANDLE master_mutex, uint32_t one,
                                                TolvUsbDeviceList *list, uint32_t *device_mutex_count);
typedef uint32_t(__cdecl *TolvUsbOpenDeviceFn)(const GUID *guid, uint16_t vid, uint16_t pid,
                                               const char *serial, HANDLE master_mutex,
                                               HANDLE *device_mutexes, uint32_t device_mutex_count,
                                               HANDLE *device);
typedef uint32_t(__cdecl *TolvUsbCloseDeviceFn)(HANDLE device, uint32_t zero);
typedef uint32_t(__cdecl *TolvUsbInitRwrFn)(long direction, long request_arg, long byte_offset,
                                            long length, void *data_ptr, long rwr_ver,
                                            ReadWriteRequest *rwr_ptr);
typedef uint32_t(__cdecl *TolvUsbExecuteRwrFn)(HANDLE device, long rwr_ver, ReadWriteRequest *rwr_ptr,
                                               long rwr_count, uint32_t zero);

struct TolvUsbApiBinding {
  HMODULE module;
  TolvUsbInitLibraryFn init_library;
  TolvUsbListDevicesFn list_devices;
  TolvUsbOpenDeviceFn open_device;
  TolvUsbCloseDeviceFn close_device;
  TolvUsbInitRwrFn init_rwr;
  TolvUsbExecuteRwrFn execute_rwr;
};

struct TolvUsbParams {
  CDriver *owner;
  uint32_t vid;
  uint32_t pid;
  char library_name[kUsbNameSize];
  char guid_text[kUsbNameSize];
  char serial[kUsbSerialSize];
  GUID guid;
  HANDLE master_mutex;
  uint32_t device_mutex_count;
  HANDLE device_mutexes[kUsbMaxDeviceMutexes];
  HANDLE api_handle;
  TolvUsbApiBinding api;
};

class CTolvUsbDriver : public CDriver {
 public:
  CTolvUsbDriver(const char *device_name, const char *unique_id, HANDLE api_handle,
                 TolvUsbParams *params);

  int CloseDriver(char *err) override;
  int GetCapability(long cap_type, long *cap_value, char *err) override;
  int GetBusType(long *bus_type, char *err) override;
  int InitReadWriteRequestStruct(long direction, long request_arg, long byte_offset, long length,
                                 void *data_ptr, long rwr_ver, ReadWriteRequest *rwr_ptr,
                                 char *err) override;
  int ExecuteReadWriteRequest(long rwr_ver, ReadWriteRequest *rwr_ptr, long rwr_count,
                              char *err) override;

 private:
  TolvUsbParams *usb() const { return static_cast<TolvUsbParams *>(params); }
};

int ZelkUsbEnumInstances(const DeviceTypeInfo *type, const char *library_name, const char *guid_text,
                         DeviceInstanceList *list, char *err);
int ZelkUsbOpenInstance(const DeviceTypeInfo *type, const ProductRecord *record,
                        const DeviceInstance *instance, const char *library_name,
                        const char *guid_text, CDriver **device, char *err);
int ZelkUsbInitDriverInstance(TolvUsbParams *params, const ProductRecord *record, CDriver **device,
                              char *err);
int ZelkUsbPrepareInterface(const char *library_name, const char *guid_text, TolvUsbApiBinding *api,
                            GUID *guid, HANDLE *master_mutex, char *err);
int ZelkUsbBindLibrary(const char *library_name, TolvUsbApiBinding *api, char *err);
int ZelkUsbOpenGuidMasterMutex(const GUID *guid, HANDLE *mutex, char *err);
int ZelkUsbOpenDeviceMutex(uint32_t vid, uint32_t pid, const char *serial, long index, HANDLE *mutex,
                           char *err);

}  // namespace qav
