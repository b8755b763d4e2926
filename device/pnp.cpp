/*
 * Binds five SetupAPI functions at run time, once per process, and then walks the present device
 * interfaces of the WinRT WDM interface class. It keeps those interfaces whose service equals
 * service_name and whose joined hardware ids contain enum_id. Each kept interface fills the next
 * slot of a DeviceInstanceList with its device path and, for PCI, with its bus, device and
 * function read from registry properties. EnumeratePnpInstances prepares the list, the binding and
 * the device info set, hands the walk to WalkDeviceInterfaces, and destroys the set afterwards
 * whatever the walk returned.
 */
#include "pnp.h"

#include <cstring>

#include "driverport.h"
#include "osinfo.h"
#include "qav_install.h"
#include "text.h"

namespace qav {

// {5A2F3C10-8E4B-4D2A-9C61-7B3E0F1A2D44}
const GUID kWinRTWdmInterfaceClass = {0x5A2F3C10, 0x8E4B, 0x4D2A, {0x9C, 0x61, 0x7B, 0x3E, 0x0F, 0x1A, 0x2D, 0x44}};

namespace {

using GetClassDevsFn = HDEVINFO(WINAPI *)(const GUID *, PCSTR, HWND, DWORD);
using EnumDeviceInterfacesFn = BOOL(WINAPI *)(HDEVINFO, PSP_DEVINFO_DATA, const GUID *, DWORD,
                                              PSP_DEVICE_INTERFACE_DATA);
using GetInterfaceDetailFn = BOOL(WINAPI *)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                            PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD, PDWORD,
                                            PSP_DEVINFO_DATA);
using GetRegistryPropertyFn = BOOL(WINAPI *)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD,
                                             PDWORD);
using DestroyInfoListFn = BOOL(WINAPI *)(HDEVINFO);

// The process's binding, complete or not made yet; guarded by libraryMutex.
bool setupApiBound = false;
// LoadSetupApi writes to it only after every function has resolved, and calls through it are made
// only after LoadSetupApi has succeeded.
port::SetupApiFunctions setupApi;

// Converts a resolved FARPROC into the exact function pointer type of the SetupAPI call, passing
// through void* between the two casts.
template <typename Fn>
Fn bound(FARPROC function) {
  return reinterpret_cast<Fn>(reinterpret_cast<void *>(function));
}

// A property as text. The buffer is zeroed and has a guard of two NULs
// behind the bytes SetupAPI may fill, so that a value without terminator (or
// a multi-string without its final one) still ends inside the buffer.
struct PropertyBuffer {
  DWORD data_type;
  BYTE bytes[kSetupPropertyBufferSize + 2];
};

// Zeroes the whole buffer, guard included, before every read. Only kSetupPropertyBufferSize is
// passed as the length, so SetupAPI never writes into the guard. No required size is requested, so
// a longer value makes the read fail.
BOOL readProperty(HDEVINFO set, SP_DEVINFO_DATA *info, DWORD property, PropertyBuffer *buffer) {
  memset(buffer, 0, sizeof *buffer);
  return bound<GetRegistryPropertyFn>(setupApi.getDeviceRegistryProperty)(
      set, info, property, &buffer->data_type, buffer->bytes, kSetupPropertyBufferSize, nullptr);
}

// Takes the first four bytes as a number, for numeric properties such as the PCI bus number and
// address.
uint32_t propertyWord(const PropertyBuffer &buffer) {
  uint32_t value = 0;
  memcpy(&value, buffer.bytes, sizeof value);
  return value;
}

// The hardware ids as one text: each NUL that another character follows
// becomes '*'. The join ends at the first double NUL, which the zeroed
// buffer and its guard always provide.
void joinMultiString(const PropertyBuffer &buffer, char *joined, size_t joined_size) {
  size_t i = 0;
  // Stops at joined_size - 1 so that joined always ends with a NUL, and stops at the property
  // buffer size. For example, the bytes "A", NUL, "B", NUL, NUL become "A*B".
  for (; i + 1 < joined_size && i < kSetupPropertyBufferSize; ++i) {
    const char c = static_cast<char>(buffer.bytes[i]);
    if (c == '\0') {
      // The look-ahead stays in bounds even at the last index, because the guard bytes follow the
      // filled ones.
      if (buffer.bytes[i + 1] == 0) break;
      joined[i] = '*';
    } else {
      joined[i] = c;
    }
  }
  joined[i] = '\0';
}

}  // namespace

// Returns at once after a successful binding. Otherwise it binds into a local set and publishes
// that set only when every function resolved, so a failed attempt leaves nothing bound and the
// next call tries again.
int LoadSetupApi(char *err) {
  if (setupApiBound) return 1;
  port::SetupApiFunctions functions = {};
  const char *missing = nullptr;
  if (!port::bindSetupApi(&functions, &missing)) {
    // The last error is captured before any further call can replace it. The message names either
    // the library or the one function that did not resolve.
    const long last_error = static_cast<long>(GetLastError());
    if (!missing || strcmp(missing, "setupapi.dll") == 0)
      return setErrorText(err, "failed to load setup utility library (last error = %ld)", last_error);
    return setErrorText(err, "failed to resolve setup utility library function '%s' (last error = %ld)", missing,
                        last_error);
  }
  setupApi = functions;
  setupApiBound = true;
  return 1;
}

// Refuses 64-bit systems before touching the list. Otherwise the list is zeroed and begun with
// enum_id and bus_type before the binding, so it is initialized even when a later step fails.
int EnumeratePnpInstances(const char *enum_id, long bus_type, const char *service_name,
                          DeviceInstanceList *list, char *err) {
  if (getOsVersionMask().high & QAV_OS_64BIT)
    return setErrorText(err, "the device is associated with a WinRT driver type, but WinRT is not supported over "
                             "64-bit operating systems");
  memset(list, 0, sizeof *list);
  beginInstanceList(list, enum_id, static_cast<uint32_t>(bus_type));
  if (!LoadSetupApi(err)) return 0;
  HDEVINFO set = bound<GetClassDevsFn>(setupApi.getClassDevs)(&kWinRTWdmInterfaceClass, nullptr, nullptr,
                                                             DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE)
    return setErrorText(err, "failed to obtain device info set (last error = %ld)",
                        static_cast<long>(GetLastError()));
  // The set is destroyed even after a failed walk. A destroy failure replaces the result only when
  // the walk succeeded, so the walk's own error message is kept otherwise.
  const int walked = WalkDeviceInterfaces(enum_id, bus_type, service_name, &set, list, err);
  if (!bound<DestroyInfoListFn>(setupApi.destroyDeviceInfoList)(set) && walked)
    return setErrorText(err, "failed to destroy device info set (last error = %ld)",
                        static_cast<long>(GetLastError()));
  return walked;
}

// Enumerates interfaces by increasing index until SetupAPI reports ERROR_NO_MORE_ITEMS, the only
// successful exit. Any other failure, a full list or an unsupported bus ends the walk with an
// error, and entries already counted stay in the list.
int WalkDeviceInterfaces(const char *enum_id, long bus_type, const char *service_name, HDEVINFO *set,
                         DeviceInstanceList *list, char *err) {
  static const char kNoContext[] = "failed to obtain device interface context structure (last error = %ld)";
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA interface_data;
    // cbSize is set in each freshly zeroed structure, as SetupAPI requires before it fills one.
    memset(&interface_data, 0, sizeof interface_data);
    interface_data.cbSize = sizeof interface_data;
    if (!bound<EnumDeviceInterfacesFn>(setupApi.enumDeviceInterfaces)(*set, nullptr, &kWinRTWdmInterfaceClass,
                                                                     index, &interface_data)) {
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_ITEMS) return 1;
      return setErrorText(err, kNoContext, static_cast<long>(error));
    }
    // The detail structure's fixed part is what its size field names: its
    // size for this build, not the length of the whole buffer.
    union {
      SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
      // One byte larger than the length passed to SetupAPI; together with the memset, that extra
      // byte stays a NUL after DevicePath.
      char bytes[kInterfaceDetailBufferSize + 1];
    } detail_buffer;
    memset(&detail_buffer, 0, sizeof detail_buffer);
    detail_buffer.detail.cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA info;
    memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    // No required size is requested. A path longer than the buffer makes the call fail, and the
    // walk ends with the same message as an enumeration failure.
    if (!bound<GetInterfaceDetailFn>(setupApi.getDeviceInterfaceDetail)(
            *set, &interface_data, &detail_buffer.detail, kInterfaceDetailBufferSize, nullptr, &info))
      return setErrorText(err, kNoContext, static_cast<long>(GetLastError()));
    char path[kInstanceNameSize];
    // The path is copied into a kInstanceNameSize buffer, which is what both the log line and the
    // list entry receive.
    formatText(path, sizeof path, "%s", detail_buffer.detail.DevicePath);
    writeLogLine("detected device '%s'", path);

    PropertyBuffer property;
    // A device whose service property cannot be read is treated like one with another service: it
    // is skipped, not reported.
    if (!readProperty(*set, &info, SPDRP_SERVICE, &property) ||
        strcmp(reinterpret_cast<const char *>(property.bytes), service_name) != 0) {
      writeLogLine("skipping this device since it doesn't use service '%s'", service_name);
      continue;
    }
    if (!readProperty(*set, &info, SPDRP_HARDWAREID, &property))
      return setErrorText(err, "failed to obtain hardware ID associated with device '%s' (last error = %ld)", path,
                          static_cast<long>(GetLastError()));
    char hardware_ids[kSetupPropertyBufferSize + 1];
    joinMultiString(property, hardware_ids, sizeof hardware_ids);
    // A case-sensitive substring test across all the joined ids. For example, enum_id "ABC"
    // matches "X\ABC_1*Y\ABC".
    if (!strstr(hardware_ids, enum_id)) {
      writeLogLine("skipping this device since the hardware ID doesn't contain '%s' (hardware ID = '%s')", enum_id,
                   hardware_ids);
      continue;
    }
    // Only a match takes an entry: with the list full, skipped interfaces
    // are still passed over and a further match is refused.
    DeviceInstance *next = nextInstance(list);
    if (!next) return setErrorText(err, "number of detected QAV devices exceeds maximum");
    DeviceInstance &entry = *next;
    // Only the text is copied: the entry was zeroed, and its name reaches the
    // shared 1553 resolution list that every process can read.
    formatText(entry.name, sizeof entry.name, "%s", path);
    switch (bus_type) {
      case QAV_BUS_PCI:
        if (!readProperty(*set, &info, SPDRP_BUSNUMBER, &property))
          return setErrorText(err, "failed to obtain PCI bus number associated with device '%s' (last error = %ld)",
                              path, static_cast<long>(GetLastError()));
        entry.bus = static_cast<int32_t>(propertyWord(property));
        if (!readProperty(*set, &info, SPDRP_ADDRESS, &property))
          return setErrorText(err,
                              "failed to obtain PCI device/function associated with device '%s' (last error = %ld)",
                              path, static_cast<long>(GetLastError()));
        // For PCI, SPDRP_ADDRESS packs the device number in the high 16 bits and the function in
        // the low 16. For example, 0x00030001 gives dev 3 and func 1.
        entry.dev = static_cast<int32_t>(propertyWord(property) >> 16);
        entry.func = static_cast<int32_t>(propertyWord(property) & 0xFFFF);
        writeLogLine("this PCI device (located at bus %ld, dev %ld, func %ld) matches the desired hardware ID '%s'",
                     static_cast<long>(entry.bus), static_cast<long>(entry.dev), static_cast<long>(entry.func),
                     enum_id);
        break;
      case QAV_BUS_PCMCIA:
        writeLogLine("this PCMCIA device matches the desired hardware ID '%s'", enum_id);
        break;
      // Any other bus fails the walk after the entry's name was written but before the count is
      // raised, so that entry is not counted.
      default:
        return setErrorText(err, "unsupported physical device bus type '%ld' detected", bus_type);
    }
    // The entry joins the list only here, once every field for its bus has been filled.
    list->count++;
  }
}

}  // namespace qav
