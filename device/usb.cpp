/*
 * Loads the vendor USB API library named by a stem, binds its six functions, and uses them to list
 * and open devices of one vendor and product id by serial number. ZelkUsbPrepareInterface runs for
 * both enumeration and open: it binds the library, converts the GUID text and opens a global
 * master mutex named from the GUID. Enumeration holds that mutex only around TOLV_USB_List_Devices
 * and stores the reported device mutex count in every instance's resolved_type. Opening reads that
 * count back, opens that many per-device mutexes, and hands a heap copy of the TolvUsbParams to a
 * CTolvUsbDriver. The driver's methods then forward calls through the bound functions and the API
 * handle kept in those params.
 */
#include "usb.h"

#include <objbase.h>

#include <cstdlib>
#include <cstring>

#include "namedobj.h"
#include "osinfo.h"
#include "products.h"
#include "text.h"

namespace qav {

// ZelkUsbInitDriverInstance creates a driver only for a product record whose driver type and
// version equal these two strings.
const char kTolvUsbDriverType[] = "tolvusb";
const char kTolvUsbDriverVersion[] = "3.4.5";

namespace {

#ifdef _WIN64
// The suffix is appended to the library stem, so a 64-bit process loads "stem_64.dll" and a 32-bit
// process loads "stem_32.dll".
const char kUsbLibraryBits[] = "64";
#else
const char kUsbLibraryBits[] = "32";
#endif

// The %s takes the support contact. The formatted text is appended to the failures to load the
// library and to locate a function in it.
const char kReinstallAdvice[] =
    " - reinstalling the product may resolve this error, or contact our technical support staff (%s) for "
    "assistance";

// The GUID's first and last 8 bytes, each read as a little-endian number:
// how the master mutex name and the failure texts show a GUID.
void guidHalves(const GUID *guid, uint64_t *first, uint64_t *last) {
  // Only the raw 16 bytes of the GUID are read, so the result does not depend on how GUID splits
  // them into fields.
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(guid);
  *first = 0;
  *last = 0;
  // Counting down puts byte 7 in the top position. For example, bytes 0 to 7 holding 01 02 03 04
  // 05 06 07 08 give first = 0x0807060504030201, and bytes 8 to 15 fill last in the same way.
  for (int i = 7; i >= 0; --i) {
    *first = (*first << 8) | bytes[i];
    *last = (*last << 8) | bytes[8 + i];
  }
}

// Both the opener and the failure message in ZelkUsbOpenInstance use this function, so the name
// that is reported is exactly the name that was opened. For example, vid 0x1234, pid 0x5, serial
// "A1" and index 2 give "tolvusb_vid1234_pid5_serA1_mutex2".
void formatDeviceMutexName(char *name, int name_size, uint32_t vid, uint32_t pid, const char *serial,
                           long index) {
  formatText(name, name_size, "tolvusb_vid%lx_pid%lx_ser%s_mutex%ld", static_cast<unsigned long>(vid),
             static_cast<unsigned long>(pid), serial, index);
}

// The stem becomes part of a library file name that the loader searches for:
// only a plain name that fits its field is taken, never a cut one.
int checkLibraryStem(const char *library_name, char *err) {
  // A stem needs 1 to kUsbNameSize - 1 characters (1 to 63) and must pass isPlainDriverName. An
  // empty stem and a stem of 64 or more characters are both rejected.
  if (library_name[0] != '\0' && strlen(library_name) < static_cast<size_t>(kUsbNameSize) &&
      isPlainDriverName(library_name))
    return 1;
  return setErrorText(err,
                      "invalid TOLV-USB API library name '%.80s' - it must be a plain file name of 1 to %ld "
                      "characters",
                      library_name, static_cast<long>(kUsbNameSize - 1));
}

// A serial number becomes part of object names: it must be terminated within
// its field, free of backslashes and control characters, and name one device
// only (two devices of one serial number would share their mutexes). An
// empty serial number is listed like any other.
int checkSerial(const TolvUsbDeviceList *list, uint32_t index, char *err) {
  // The serial field is a fixed 32-byte slot in the list the library wrote, so it may not be
  // terminated.
  const char *serial = list->serial[index];
  // The null byte is searched for only inside the field. A serial that fills all 32 bytes fails
  // here, before the character scan or strcmp could read past the field.
  const void *end = memchr(serial, '\0', kUsbSerialSize);
  if (!end)
    return setErrorText(err,
                        "TOLV_USB_List_Devices reported an unterminated serial number at index %lu (maximum "
                        "length is %ld characters)",
                        static_cast<unsigned long>(index), static_cast<long>(kUsbSerialSize - 1));
  for (const char *c = serial; *c; ++c) {
    const unsigned char ch = static_cast<unsigned char>(*c);
    // A backslash would act as a namespace separator in the object names, and control characters
    // would make the names unreadable in error texts.
    if (ch == '\\' || ch < 0x20 || ch == 0x7F)
      return setErrorText(err,
                          "TOLV_USB_List_Devices reported a serial number at index %lu that contains a "
                          "backslash or control character",
                          static_cast<unsigned long>(index));
  }
  // Each serial is compared only with the entries before it, so every pair is checked once. The
  // error names the earlier index and the current one.
  for (uint32_t i = 0; i < index; ++i)
    if (strcmp(list->serial[i], serial) == 0)
      return setErrorText(err, "TOLV_USB_List_Devices reported the serial number '%s' twice (indexes %lu and %lu)",
                          serial, static_cast<unsigned long>(i), static_cast<unsigned long>(index));
  return 1;
}

// Device mutexes 0 to device_mutexes - 1 are closed first, then the master mutex. Each slot is set
// to null, so a repeated call closes nothing twice. Close errors are dropped because every caller
// is already failing or ending.
void closeMutexes(TolvUsbParams *params, uint32_t device_mutexes) {
  char ignored[kErrorTextSize];
  for (uint32_t i = 0; i < device_mutexes; ++i) {
    if (params->device_mutexes[i]) closeGlobalNamedObject(params->device_mutexes[i], 0, nullptr, ignored);
    params->device_mutexes[i] = nullptr;
  }
  if (params->master_mutex) closeGlobalNamedObject(params->master_mutex, 0, nullptr, ignored);
  params->master_mutex = nullptr;
}

}  // namespace

// The binding is zeroed first, so slots that are not reached on a failure stay null. Functions are
// located in table order, and a missing one ends the bind at that point.
int ZelkUsbBindLibrary(const char *library_name, TolvUsbApiBinding *api, char *err) {
  if (!checkLibraryStem(library_name, err)) return 0;
  char file[MAX_PATH];
  formatText(file, sizeof file, "%s_%s.dll", library_name, kUsbLibraryBits);
  memset(api, 0, sizeof *api);
  api->module = LoadLibraryA(file);
  if (!api->module) {
    const long error = static_cast<long>(GetLastError());
    char advice[256];
    formatText(advice, sizeof advice, kReinstallAdvice, supportMailAddress);
    return setErrorText(err, "failed to load TOLV-USB API library '%s' (last error = %ld)%s", file, error, advice);
  }
  struct Binding {
    const char *name;
    FARPROC *slot;
  };
  const Binding bindings[] = {
      {"TOLV_USB_Init_Library", reinterpret_cast<FARPROC *>(&api->init_library)},
      {"TOLV_USB_List_Devices", reinterpret_cast<FARPROC *>(&api->list_devices)},
      {"TOLV_USB_Open_Device", reinterpret_cast<FARPROC *>(&api->open_device)},
      {"TOLV_USB_Close_Device", reinterpret_cast<FARPROC *>(&api->close_device)},
      {"TOLV_USB_Init_RWR", reinterpret_cast<FARPROC *>(&api->init_rwr)},
      {"TOLV_USB_Execute_RWR", reinterpret_cast<FARPROC *>(&api->execute_rwr)},
  };
  for (const Binding &binding : bindings) {
    *binding.slot = GetProcAddress(api->module, binding.name);
    if (!*binding.slot) {
      const long error = static_cast<long>(GetLastError());
      char advice[256];
      formatText(advice, sizeof advice, kReinstallAdvice, supportMailAddress);
      return setErrorText(err, "failed to locate the function '%s' in '%s' (last error = %ld)%s", binding.name, file,
                          error, advice);
    }
    // The library is initialised before anything else of it is bound.
    if (binding.slot == reinterpret_cast<FARPROC *>(&api->init_library)) {
      // A non-zero result ends the bind with the remaining slots still null.
      const uint32_t result = api->init_library(1, 0);
      if (result != 0)
        return setErrorText(err, "failed to initialize TOLV-USB API library '%s' (result = %ld)", file,
                            static_cast<long>(result));
    }
  }
  // The module stays loaded for the life of the process.
  return 1;
}

// The name comes only from the GUID. Every enumeration and open of the same GUID, in any process,
// therefore opens the same global mutex. Whether the mutex already existed is not used.
int ZelkUsbOpenGuidMasterMutex(const GUID *guid, HANDLE *mutex, char *err) {
  uint64_t first = 0, last = 0;
  guidHalves(guid, &first, &last);
  char name[kGlobalObjectNameSize];
  formatText(name, sizeof name, "tolvusb_guid_%I64x.%I64x_master_mutex", first, last);
  int preexisted = 0;
  return openGlobalNamedObject(kGsoMutex, 0, 0, name, &preexisted, nullptr, mutex, err);
}

// Each (vid, pid, serial, index) gets its own global mutex.
int ZelkUsbOpenDeviceMutex(uint32_t vid, uint32_t pid, const char *serial, long index, HANDLE *mutex,
                           char *err) {
  char name[kGlobalObjectNameSize];
  formatDeviceMutexName(name, sizeof name, vid, pid, serial, index);
  int preexisted = 0;
  return openGlobalNamedObject(kGsoMutex, 0, 0, name, &preexisted, nullptr, mutex, err);
}

// The steps run in a fixed order: bind the library, convert the GUID text, then open the master
// mutex. The mutex is named from the converted GUID, so it cannot be opened earlier.
int ZelkUsbPrepareInterface(const char *library_name, const char *guid_text, TolvUsbApiBinding *api,
                            GUID *guid, HANDLE *master_mutex, char *err) {
  if (!ZelkUsbBindLibrary(library_name, api, err)) return 0;
  typedef HRESULT(WINAPI * ClsidFromStringFn)(LPCOLESTR, LPCLSID);
  // CLSIDFromString is looked up at run time. If it cannot be found, the conversion is reported as
  // failed, the same as a bad GUID string.
  const ClsidFromStringFn convert =
      reinterpret_cast<ClsidFromStringFn>(reinterpret_cast<void *>(loadFunction("ole32.dll", "CLSIDFromString")));
  wchar_t wide[kUsbGuidWideSize];
  int i = 0;
  // Each byte is widened on its own without a code-page conversion. At most 63 characters are
  // copied, so a longer text is cut and usually fails to convert.
  for (; i < kUsbGuidWideSize - 1 && guid_text[i]; ++i) wide[i] = static_cast<unsigned char>(guid_text[i]);
  wide[i] = L'\0';
  if (!convert || convert(wide, guid) != S_OK)
    return setErrorText(err, "failed to convert string '%s' to native GUID", guid_text);
  char inner[kErrorTextSize];
  if (!ZelkUsbOpenGuidMasterMutex(guid, master_mutex, inner))
    return setErrorText(err, "failed to open GUID master mutex (details: %s)", inner);
  return 1;
}

// Fills the list only after the library call, both counts and every serial have passed their
// checks. No instance is added for a failed check.
int ZelkUsbEnumInstances(const DeviceTypeInfo *type, const char *library_name, const char *guid_text,
                         DeviceInstanceList *list, char *err) {
  TolvUsbApiBinding api;
  GUID guid;
  HANDLE master_mutex = nullptr;
  if (!ZelkUsbPrepareInterface(library_name, guid_text, &api, &guid, &master_mutex, err)) return 0;

  TolvUsbDeviceList devices;
  memset(&devices, 0, sizeof devices);
  uint32_t mutex_count = 0;
  const uint32_t result = api.list_devices(&guid, static_cast<uint16_t>(type->ven_id),
                                           static_cast<uint16_t>(type->dev_id), master_mutex, 1, &devices,
                                           &mutex_count);
  char inner[kErrorTextSize];
  // The master mutex is closed before the list result is examined, so it is also closed when the
  // list call fails. A failed close is reported only when the list call succeeded.
  const int closed = closeGlobalNamedObject(master_mutex, 0, nullptr, inner);
  if (result != 0) {
    uint64_t first = 0, last = 0;
    guidHalves(&guid, &first, &last);
    return setErrorText(err,
                        "TOLV_USB_List_Devices failed (result = %ld, GUID string = '%s', GUID value = "
                        "%I64x.%I64x, VID = %lX, PID = %lX)",
                        static_cast<long>(result), guid_text, first, last, static_cast<unsigned long>(type->ven_id),
                        static_cast<unsigned long>(type->dev_id));
  }
  if (!closed) return setErrorText(err, "failed to close GUID master mutex (details: %s)", inner);

  // The list holds 8 serial numbers and an open 16 device mutexes: larger
  // counts are outside the library's layout.
  if (devices.count > static_cast<uint32_t>(kUsbSerialCount))
    return setErrorText(err, "TOLV_USB_List_Devices reported %lu serial numbers (maximum is %ld)",
                        static_cast<unsigned long>(devices.count), static_cast<long>(kUsbSerialCount));
  // Each opened device mutex takes a slot in TolvUsbParams::device_mutexes, which has
  // kUsbMaxDeviceMutexes (16) slots.
  if (mutex_count > static_cast<uint32_t>(kUsbMaxDeviceMutexes))
    return setErrorText(err, "TOLV_USB_List_Devices reported a device mutex count of %lu (maximum is %ld)",
                        static_cast<unsigned long>(mutex_count), static_cast<long>(kUsbMaxDeviceMutexes));
  // All serials are checked before beginInstanceList, so a bad serial leaves the list as it was.
  for (uint32_t i = 0; i < devices.count; ++i)
    if (!checkSerial(&devices, i, err)) return 0;

  beginInstanceList(list, type->enum_string, type->bus_type);
  for (uint32_t i = 0; i < devices.count; ++i) {
    // Because of the count check above, at most 8 entries are added here.
    DeviceInstance *instance = nextInstance(list);
    formatText(instance->name, sizeof instance->name, "%s", devices.serial[i]);
    // Every instance gets the same mutex count from the list call. ZelkUsbOpenInstance reads it
    // back as the number of device mutexes to open.
    instance->resolved_type = mutex_count;
    ++list->count;
  }
  return 1;
}

// The stem and the mutex count are checked again because the instance and the stem reach this
// function from the caller, not from the enumeration. A failure at each later step undoes the
// earlier steps in reverse order.
int ZelkUsbOpenInstance(const DeviceTypeInfo *type, const ProductRecord *record, const DeviceInstance *instance,
                        const char *library_name, const char *guid_text, CDriver **device, char *err) {
  if (!checkLibraryStem(library_name, err)) return 0;
  if (instance->resolved_type > static_cast<uint32_t>(kUsbMaxDeviceMutexes))
    return setErrorText(err, "the device mutex count %lu of serial number '%.31s' exceeds the maximum of %ld",
                        static_cast<unsigned long>(instance->resolved_type), instance->name,
                        static_cast<long>(kUsbMaxDeviceMutexes));
  TolvUsbParams params;
  memset(&params, 0, sizeof params);
  params.vid = type->ven_id;
  params.pid = type->dev_id;
  formatText(params.serial, sizeof params.serial, "%s", instance->name);
  // This count decides how many device mutex handles are opened and passed to
  // TOLV_USB_Open_Device.
  params.device_mutex_count = instance->resolved_type;
  formatText(params.library_name, sizeof params.library_name, "%s", library_name);
  formatText(params.guid_text, sizeof params.guid_text, "%s", guid_text);

  // The copies held in params are passed, so the GUID and the library that are bound are the ones
  // the params record.
  if (!ZelkUsbPrepareInterface(params.library_name, params.guid_text, &params.api, &params.guid,
                               &params.master_mutex, err))
    return 0;

  // If opening fails at index i, closeMutexes(&params, i) closes mutexes 0 to i - 1 and the master
  // mutex. For example, a failure at i = 3 closes 0, 1, 2 and the master.
  for (uint32_t i = 0; i < params.device_mutex_count; ++i) {
    char inner[kErrorTextSize];
    if (!ZelkUsbOpenDeviceMutex(params.vid, params.pid, params.serial, static_cast<long>(i),
                                &params.device_mutexes[i], inner)) {
      char name[kGlobalObjectNameSize];
      formatDeviceMutexName(name, sizeof name, params.vid, params.pid, params.serial, static_cast<long>(i));
      closeMutexes(&params, i);
      return setErrorText(err, "failed to open device mutex '%s' (details: %s)", name, inner);
    }
  }

  // The library receives the master mutex and all the device mutexes with the device, and returns
  // the API handle that later calls use.
  const uint32_t result = params.api.open_device(
      &params.guid, static_cast<uint16_t>(params.vid), static_cast<uint16_t>(params.pid), params.serial,
      params.master_mutex, params.device_mutexes, params.device_mutex_count, &params.api_handle);
  if (result != 0) {
    uint64_t first = 0, last = 0;
    guidHalves(&params.guid, &first, &last);
    closeMutexes(&params, params.device_mutex_count);
    return setErrorText(err,
                        "TOLV_USB_Open_Device failed (result = %ld, GUID string = '%s', GUID value = "
                        "%I64x.%I64x, VID = 0x%lX, PID = 0x%lX, serial = '%s', dev mutex count = %ld)",
                        static_cast<long>(result), params.guid_text, first, last,
                        static_cast<unsigned long>(params.vid), static_cast<unsigned long>(params.pid),
                        params.serial, static_cast<long>(params.device_mutex_count));
  }

  CDriver *created = nullptr;
  if (!ZelkUsbInitDriverInstance(&params, record, &created, err)) {
    // The device is closed through the API before its mutexes, the reverse of the order in which
    // they were opened.
    params.api.close_device(params.api_handle, 0);
    closeMutexes(&params, params.device_mutex_count);
    return 0;
  }
  if (!addOpenDevice(created, err)) {
    params.api.close_device(params.api_handle, 0);
    closeMutexes(&params, params.device_mutex_count);
    // The object is deleted only after its API handle and mutexes have been closed through the
    // local params.
    delete created;
    return 0;
  }
  *device = created;
  // logAndReturn passes the 1 back as the result, so success is also logged.
  return logAndReturn(1, "successfully opened %s serial number '%s' (generic handle = 0x%p, TOLVUSB-API handle = 0x%p)",
                      type->name, params.serial, created, params.api_handle);
}

// Builds two names: device_name for display and error texts, and unique_id for object names. It
// then gives the new object a heap copy of params, because the caller's params live on its stack.
int ZelkUsbInitDriverInstance(TolvUsbParams *params, const ProductRecord *record, CDriver **device, char *err) {
  char device_name[kDeviceNameSize];
  char unique_id[kUniqueIdSize];
  formatText(device_name, sizeof device_name, "%s_%s@vid=0x%lX,pid=0x%lX,ser=%s", record->driver_type,
             record->driver_version, static_cast<unsigned long>(params->vid),
             static_cast<unsigned long>(params->pid), params->serial);
  // A cut id would let two devices share the names of their objects.
  char full_id[kDeviceNameSize];
  // The id is first formatted into the larger device-name buffer, so that its full length can be
  // measured before it is stored.
  formatText(full_id, sizeof full_id, "%s_vid%lX_pid%lX_ser%s", record->driver_type,
             static_cast<unsigned long>(params->vid), static_cast<unsigned long>(params->pid), params->serial);
  // An id of kUniqueIdSize - 1 characters or more is rejected instead of cut.
  if (strlen(full_id) >= static_cast<size_t>(kUniqueIdSize - 1))
    return setErrorText(err, "unique device id string exceeds maximum length");
  formatText(unique_id, sizeof unique_id, "%s", full_id);

  // From here on, every failure frees the copy. On success, the copy belongs to the created
  // object.
  TolvUsbParams *copy = static_cast<TolvUsbParams *>(malloc(sizeof(TolvUsbParams)));
  if (!copy)
    return setErrorText(err, "failed to allocate parameter structure for TOLVUSB driver '%s' (last error = %ld)",
                        device_name, static_cast<long>(GetLastError()));
  *copy = *params;
  // The type and version are checked after the copy is made, and a mismatch frees the copy through
  // freeAndSetErrorText.
  if (strcmp(record->driver_type, kTolvUsbDriverType) != 0 ||
      strcmp(record->driver_version, kTolvUsbDriverVersion) != 0)
    return freeAndSetErrorText(err, copy,
                               "invalid or unknown TOLVUSB driver type/version for driver '%s' (driver type = "
                               "'%s', driver version = '%s', location = 'ZelkUsbInitDriverInstance')",
                               device_name, record->driver_type, record->driver_version);
  CTolvUsbDriver *created = new CTolvUsbDriver(device_name, unique_id, copy->api_handle, copy);
  if (!created)
    return freeAndSetErrorText(err, copy, "memory allocation failed while creating driver '%s' (last error = %ld)",
                               device_name, static_cast<long>(GetLastError()));
  // The back-link lets the params reach the object that holds them.
  copy->owner = created;
  *device = created;
  return 1;
}

// The base class keeps the API handle and the params pointer. usb() casts that pointer back to
// TolvUsbParams.
CTolvUsbDriver::CTolvUsbDriver(const char *name, const char *id, HANDLE api_handle, TolvUsbParams *usb_params)
    : CDriver(name, id, api_handle, usb_params) {}

// If closing the device fails, the error is returned and the mutexes stay open. They are closed
// only after a successful close.
int CTolvUsbDriver::CloseDriver(char *err) {
  TolvUsbParams *p = usb();
  const uint32_t result = p->api.close_device(p->api_handle, 0);
  if (result != 0)
    return setErrorText(err, "TOLV_USB_Close_Device failed (result = %ld, TOLVUSB-API handle = 0x%p)",
                        static_cast<long>(result), p->api_handle);
  closeMutexes(p, p->device_mutex_count);
  return 1;
}

// This back-end reports only read/write requests as supported. Interrupt, DMA and interrupt-number
// capabilities are reported as 0, and an unknown capability type is an error.
int CTolvUsbDriver::GetCapability(long cap_type, long *cap_value, char *err) {
  switch (cap_type) {
    case QAV_CAP_HW_INTS:
    case QAV_CAP_CONTIG_DMA:
    case QAV_CAP_HW_INTS_MULTI_PROC:
    case QAV_CAP_QUERY_HW_INT_NUM:
      *cap_value = 0;
      return 1;
    case QAV_CAP_READ_WRITE_REQ:
      *cap_value = 1;
      return 1;
    default:
      return setErrorText(err, "invalid cap_type flag '%ld'", cap_type);
  }
}

int CTolvUsbDriver::GetBusType(long *bus, char *) {
  *bus = QAV_BUS_USB;
  return 1;
}

// The library only fills the request structure, so no device handle is passed. The request is sent
// later by ExecuteReadWriteRequest.
int CTolvUsbDriver::InitReadWriteRequestStruct(long direction, long request_arg, long byte_offset, long length,
                                               void *data_ptr, long rwr_ver, ReadWriteRequest *rwr_ptr,
                                               char *err) {
  const uint32_t result = usb()->api.init_rwr(direction, request_arg, byte_offset, length, data_ptr, rwr_ver, rwr_ptr);
  if (result == 0) return 1;
  return setErrorText(err,
                      "TOLV_USB_Init_RWR failed (result = %ld, direction = %ld, byte offset = %ld, length = %ld "
                      "bytes, data_ptr = 0x%p, rwr_ver = %ld, rwr_ptr = 0x%p)",
                      static_cast<long>(result), direction, byte_offset, length, data_ptr, rwr_ver, rwr_ptr);
}

int CTolvUsbDriver::ExecuteReadWriteRequest(long rwr_ver, ReadWriteRequest *rwr_ptr, long rwr_count, char *err) {
  TolvUsbParams *p = usb();
  // The API handle from TOLV_USB_Open_Device selects the device. Every rwr_count request at
  // rwr_ptr is passed in one call.
  const uint32_t result = p->api.execute_rwr(p->api_handle, rwr_ver, rwr_ptr, rwr_count, 0);
  if (result == 0) return 1;
  return setErrorText(err,
                      "TOLV_USB_Execute_RWR failed (result = %ld, TOLVUSB-API handle = 0x%p, rwr_ver = %ld, "
                      "rwr_ptr = 0x%p, rwr_count = %ld)",
                      static_cast<long>(result), p->api_handle, rwr_ver, rwr_ptr, rwr_count);
}

}  // namespace qav
