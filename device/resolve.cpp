/*
 * Maps a logical device id to an opened CDriver. It builds the installed product list, finds the
 * single numbered hardware record with that id, obtains its device type, and turns the id into an
 * instance index or a serial match according to the type's instance resolution type. A row table
 * keyed by driver type and version then chooses the enumeration, 1553 filter and open functions.
 * The enumerated instances are sorted by PCI location and logged, and one of them is opened by
 * index or by serial. Product records in the shared list are rewritten along the way, and the
 * report functions build error texts that point the user to the setup utility.
 */
#include "resolve.h"

#include <cstdarg>
#include <cstring>

#include "installcheck.h"
#include "osinfo.h"
#include "pnp.h"
#include "products.h"
#include "registry.h"
#include "text.h"
#include "type1553.h"
#include "usb.h"
#include "windriver.h"
#include "winrt.h"

namespace qav {

// Both lists are refilled by each OpenDeviceByLogicalId call, and the chosen ProductRecord pointer
// points into deviceProductList.
ProductList deviceProductList;
DeviceInstanceList deviceInstanceList;

namespace {

// Birtwin and Cuvelo records are rewritten to the Lomberth id before resolution. The Lomberth and
// Farrowen enum strings select the two 1553 conflict paths.
constexpr int kLomberth1553 = 256;
constexpr int kBirtwin1553 = 257;
constexpr int kCuvelo1553 = 258;
constexpr int kFarrowen1553 = 264;
constexpr int kBrenlowS = 131, kBrenlowN = 132, kLunmere = 133, kLunmereN = 134;
// The service name that a WinRT interface must carry for the PnP walk to keep it.
constexpr char kWinRTService[] = "ArvendaleDev";
constexpr int kUtilityNameSize = 128;
constexpr int kUtilityLocationSize = 260;

// device_number is first reinterpreted as a signed 32-bit value, so a stored value above INT32_MAX
// comes out negative rather than as a large long.
long deviceNumber(const ProductRecord &rec) { return static_cast<long>(static_cast<int32_t>(rec.device_number)); }

// Only records for hardware that carries a device number take part in logical id matching and in
// instance counting.
bool isNumberedBoard(const ProductRecord &rec) { return rec.is_hardware && rec.has_device_number; }

// The product record is unused, because WinRT instances are found by the type's enum string, its
// bus type and the fixed service name.
int enumerateWinRT(const DeviceTypeInfo &type, const ProductRecord &, DeviceInstanceList *list, char *err) {
  return EnumeratePnpInstances(type.enum_string, static_cast<long>(type.bus_type), kWinRTService, list, err);
}

// Instantiated for the 32-bit and 64-bit WinDriver layouts, one table row each.
template <class L>
int enumerateWinDriver(const DeviceTypeInfo &type, const ProductRecord &chosen, DeviceInstanceList *list, char *err) {
  return CWinDriverT<L>::WinDrvScanInstances(&type, chosen.driver_name_primary, list, err);
}

int enumerateUsb(const DeviceTypeInfo &type, const ProductRecord &chosen, DeviceInstanceList *list, char *err) {
  return ZelkUsbEnumInstances(&type, chosen.driver_name_primary, chosen.driver_name_secondary, list, err);
}

int openWinRTInstance(const DeviceInstance &instance, const ProductRecord &chosen, CDriver **device, char *err) {
  return OpenWinRTDeviceByPath(instance.name, deviceNumber(chosen), device, err);
}

template <class L>
int openWinDriverInstance(const DeviceInstance &instance, const ProductRecord &chosen, CDriver **device, char *err) {
  return CWinDriverT<L>::WinDrvOpenByLocation(&instance, &chosen, device, err);
}

int openUsbBySerial(const DeviceTypeInfo &type, const ProductRecord &chosen, const DeviceInstance &instance,
                    CDriver **device, char *err) {
  return ZelkUsbOpenInstance(&type, &chosen, &instance, chosen.driver_name_primary, chosen.driver_name_secondary,
                             device, err);
}

// One row per driver, compared in this order.
struct DriverRow {
  const char *driver_type;
  const char *driver_version;
  uint32_t bus_types[2];        // accepted bus types (0 ends the list)
  const char *bus_word;         // the bus that a refused device is not
  int (*enumerate)(const DeviceTypeInfo &, const ProductRecord &, DeviceInstanceList *, char *);
  // filter1553 is nullptr in the USB row. openInstance and openBySerial are each nullptr in the
  // rows that do not open that way, and the callers report such a row as an unknown driver.
  int (*filter1553)(DeviceInstanceList *, const ProductRecord *, char *);
  int (*openInstance)(const DeviceInstance &, const ProductRecord &, CDriver **, char *);
  int (*openBySerial)(const DeviceTypeInfo &, const ProductRecord &, const DeviceInstance &, CDriver **, char *);
};

// Looked up by exact, case-sensitive driver type and version, so a record whose version differs
// from every row matches none and is reported as an unknown driver. Row 0 is also compared by
// address in OpenDeviceByLogicalId.
const DriverRow kDriverRows[] = {
    {"winrt", "4.00", {QAV_BUS_PCI, QAV_BUS_PCMCIA}, "non-PNP", enumerateWinRT, WinRTFilter1553Instances,
     openWinRTInstance, nullptr},
    {"windriver_32", "10.10", {QAV_BUS_PCI, 0}, "non-PCI", enumerateWinDriver<WinDriverLayout32>,
     WinDrvFilter1553Instances, openWinDriverInstance<WinDriverLayout32>, nullptr},
    {"windriver_64", "10.10", {QAV_BUS_PCI, 0}, "non-PCI", enumerateWinDriver<WinDriverLayout64>,
     WinDrvFilter1553Instances, openWinDriverInstance<WinDriverLayout64>, nullptr},
    {"tolvusb", "3.4.5", {QAV_BUS_USB, 0}, "non-USB", enumerateUsb, nullptr, nullptr, openUsbBySerial},
};

const DriverRow *findDriverRow(const ProductRecord &rec) {
  for (const DriverRow &row : kDriverRows)
    if (strcmp(rec.driver_type, row.driver_type) == 0 && strcmp(rec.driver_version, row.driver_version) == 0)
      return &row;
  return nullptr;
}

int unknownDriver(const ProductRecord &rec, const char *location, char *err) {
  return setErrorText(err,
                      "invalid or unknown driver associated with device id '%ld' (driver type '%s', driver version = "
                      "'%s', location = '%s')",
                      deviceNumber(rec), rec.driver_type, rec.driver_version, location);
}

// Sixteen words, so instanceOrdinalWord falls back to "desired" for index 16 and above.
const char *const kOrdinalWords[] = {"first",   "second",  "third",      "fourth",     "fifth",     "sixth",
                                     "seventh", "eighth",  "ninth",      "tenth",      "eleventh",  "twelfth",
                                     "thirteenth", "fourteenth", "fifteenth", "sixteenth"};

void setupUtility(const DeviceTypeInfo *type, char *utility, char *location) {
  getSetupUtilityLocation(type, location, kUtilityLocationSize, utility, kUtilityNameSize);
}

int resolveInstanceIndex(long logical_id, const ProductList *installed, const DeviceTypeInfo *type,
                         const ProductRecord *chosen, long *instance_index, char *err) {
  switch (type->instance_resolution_type) {
    // Counts the numbered hardware records of the same type with a smaller logical id. For
    // example, ids 2, 5 and 9 of one type map to instances 0, 1 and 2, so id 5 resolves to 1.
    case 0: {
      long index = 0;
      for (int i = 0; i < installed->count; ++i) {
        const ProductRecord &rec = installed->records[i];
        if (isNumberedBoard(rec) && rec.device_type_id == type->device_type_id && deviceNumber(rec) < logical_id)
          ++index;
      }
      *instance_index = index;
      return logAndReturn(1, "logical device id %ld resolves to instance %ld (0=first) of device type %s (enum ID = '%s')",
                          logical_id, index, type->name, type->enum_string);
    }
    // The serial, not the index, picks the device, so the index is 0. Every same-type record needs
    // a valid expected serial, and when more than one such record exists, each serial must also be
    // non-empty.
    case 1: {
      int same_type = 0;
      for (int i = 0; i < installed->count; ++i) {
        const ProductRecord &rec = installed->records[i];
        if (isNumberedBoard(rec) && rec.device_type_id == type->device_type_id) ++same_type;
      }
      for (int i = 0; i < installed->count; ++i) {
        const ProductRecord &rec = installed->records[i];
        if (!isNumberedBoard(rec) || rec.device_type_id != type->device_type_id) continue;
        if (!rec.expected_serial_valid)
          return setErrorText(err, "missing expected serial number for logical device id '%ld'", deviceNumber(rec));
        if (same_type > 1 && rec.expected_serial[0] == '\0')
          return ReportInvalidDeviceSetup(
              err, type,
              "when setting up multiple %s devices in the same computer, each %s logical device ID (for example, %ld) "
              "must be associated with a unique and valid %s serial number",
              type->name, type->name, deviceNumber(rec), type->name);
      }
      *instance_index = 0;
      // An empty serial accepts any single present device, and OpenDeviceBySerial enforces that
      // exactly one is present.
      if (chosen->expected_serial[0] != '\0')
        return logAndReturn(1, "logical device id %ld resolves to %s serial number '%s' (enum ID = '%s')", logical_id,
                            type->name, chosen->expected_serial, type->enum_string);
      return logAndReturn(1,
                          "logical device id %ld resolves to any instance of device type %s (exactly one %s device "
                          "must be present, any serial number matches, device enum ID = '%s')",
                          logical_id, type->name, type->name, type->enum_string);
    }
    default:
      return setErrorText(err, "unknown multi-device instance resolution type '%ld' for device '%s'",
                          static_cast<long>(type->instance_resolution_type), chosen->device_type_name);
  }
}

void traceInstances(const DeviceTypeInfo &type, const DeviceInstanceList &list) {
  if (list.count == 0) {
    writeLogLine("detected no physical instances of the device associated with enumeration ID '%s'", type.enum_string);
    return;
  }
  // Logs at most kMaxDeviceInstances entries even when the list reports more.
  const uint32_t count = list.count < kMaxDeviceInstances ? list.count : kMaxDeviceInstances;
  writeLogLine("detected %ld physical instance(s) of the device associated with enum ID '%s':", static_cast<long>(count),
               type.enum_string);
  for (uint32_t i = 0; i < count; ++i) {
    const DeviceInstance &instance = list.instances[i];
    if (type.bus_type == QAV_BUS_PCI)
      writeLogLine("instance %ld: device '%s' located at (bus %ld, dev %ld, func %ld)", static_cast<long>(i),
                   instance.name, static_cast<long>(instance.bus), static_cast<long>(instance.dev),
                   static_cast<long>(instance.func));
    else if (type.instance_resolution_type == 1)
      writeLogLine("instance %ld: device serial number '%s'", static_cast<long>(i), instance.name);
    else
      writeLogLine("instance %ld: device '%s'", static_cast<long>(i), instance.name);
  }
}

// A zero slot only ends a shorter list, so bus type 0 itself is never accepted.
bool acceptsBus(const DriverRow &row, uint32_t bus_type) {
  for (uint32_t accepted : row.bus_types)
    if (accepted != 0 && accepted == bus_type) return true;
  return false;
}

}  // namespace

const char *instanceOrdinalWord(unsigned long index) {
  return index < sizeof kOrdinalWords / sizeof kOrdinalWords[0] ? kOrdinalWords[index] : "desired";
}

int ReportInstanceNotDetected(long logical_id, long device_type_id, unsigned long index, char *err) {
  return setErrorText(err,
                      "logical device id %ld resolves to the %s instance of device type '%s' - failed to detect this "
                      "device instance (possible causes: board not physically installed or device driver not "
                      "loaded/started)",
                      logical_id, instanceOrdinalWord(index), getDeviceTypeName(static_cast<int>(device_type_id)));
}

// Formats the caller's details into their own buffer first, then wraps them with the setup
// utility's name and location fetched for type.
int ReportInvalidDeviceSetup(char *err, const DeviceTypeInfo *type, const char *details_fmt, ...) {
  char utility[kUtilityNameSize];
  char location[kUtilityLocationSize];
  setupUtility(type, utility, location);
  char details[kErrorTextSize];
  va_list args;
  va_start(args, details_fmt);
  formatTextV(details, sizeof details, details_fmt, args);
  va_end(args);
  return setErrorText(err, "invalid device setup detected - run the '%s' utility at '%s' to correct the problem (details: %s)",
                      utility, location, details);
}

int ReportSerialDeviceNotDetected(long logical_id, const DeviceTypeInfo *type, const char *serial, char *err) {
  char utility[kUtilityNameSize];
  char location[kUtilityLocationSize];
  setupUtility(type, utility, location);
  return setErrorText(err,
                      "logical device id %ld resolves to %s serial number '%s' - failed to detect this device "
                      "(possible causes: device not connected or device driver not loaded/started); to update your "
                      "device setup, run the '%s' utility at '%s'",
                      logical_id, type->name, serial, utility, location);
}

// Returns 1 only when type's enum string equals enum_id and some numbered hardware record of
// another device type has a type with that same enum string. The instances of the two types then
// cannot be told apart by enumeration alone.
int isEnumIdOverloaded(const DeviceTypeInfo *type, const char *enum_id, const ProductList *installed) {
  if (strcmp(type->enum_string, enum_id) != 0) return 0;
  for (int i = 0; i < installed->count; ++i) {
    const ProductRecord &rec = installed->records[i];
    if (!isNumberedBoard(rec) || rec.device_type_id == type->device_type_id) continue;
    const DeviceTypeInfo *other = findDeviceTypeInfo(rec.device_type_id);
    if (other && strcmp(other->enum_string, type->enum_string) == 0) return 1;
  }
  return 0;
}

// Orders PCI instances by bus, then device, then function, ascending, while other buses keep the
// enumeration order. For example, (1,0,0), (0,3,1), (0,3,0) becomes (0,3,0), (0,3,1), (1,0,0).
int sortInstancesByLocation(long bus_type, DeviceInstanceList *list, char *) {
  if (bus_type != QAV_BUS_PCI) return 1;
  const uint32_t count = list->count < kMaxDeviceInstances ? list->count : kMaxDeviceInstances;
  // A stable insertion sort: at most 32 entries.
  for (uint32_t i = 1; i < count; ++i) {
    DeviceInstance moving = list->instances[i];
    uint32_t j = i;
    for (; j > 0; --j) {
      const DeviceInstance &before = list->instances[j - 1];
      const bool after = before.bus != moving.bus   ? before.bus > moving.bus
                         : before.dev != moving.dev ? before.dev > moving.dev
                                                    : before.func > moving.func;
      if (!after) break;
      list->instances[j] = before;
    }
    list->instances[j] = moving;
  }
  return 1;
}

int resolveLogicalDeviceId(long logical_id, ProductList *installed, DeviceTypeInfo *type, long *instance_index,
                           ProductRecord **chosen, char *err) {
  // The records are rewritten in the shared product list before the search, so the chosen record,
  // its type info and the instance counting all see the Lomberth id.
  for (int i = 0; i < installed->count; ++i) {
    ProductRecord &rec = installed->records[i];
    if (!isNumberedBoard(rec) || (rec.device_type_id != kBirtwin1553 && rec.device_type_id != kCuvelo1553)) continue;
    writeLogLine("logical device id %ld type is considered by the mapping logic to be Lomberth-1553 (instead of %s) - "
                 "the Lomberth-1553, Birtwin-1553, and Cuvelo-1553 are indistinguishable from one another and are "
                 "treated as a single device type",
                 deviceNumber(rec), rec.device_type_name);
    setProductDeviceType(&rec, kLomberth1553);
  }

  ProductRecord *found = nullptr;
  // Exactly one numbered hardware record may carry logical_id. Finding none or several is an
  // error.
  for (int i = 0; i < installed->count; ++i) {
    ProductRecord &rec = installed->records[i];
    if (!isNumberedBoard(rec) || deviceNumber(rec) != logical_id) continue;
    if (found)
      return setErrorText(err, "detected multiple product installations associated with logical device id '%ld'",
                          logical_id);
    found = &rec;
  }
  if (!found)
    return setErrorText(err, "failed to detect a product installation associated with logical device id '%ld'",
                        logical_id);
  if (found->device_type_id == kUnknownDeviceTypeId)
    return setErrorText(err, "unable to open device driver for unknown device '%s' (device id = '%ld')",
                        found->device_type_name, logical_id);
  if (!getDeviceTypeInfo(found->device_type_id, type))
    return setErrorText(err, "unable to obtain device info for device type '%ld'",
                        static_cast<long>(found->device_type_id));

  // Other IP carrier hardware records take the chosen type id. All of them do when the
  // distinct-instances option is present, otherwise only those from the chosen record's product,
  // so the instance counting below groups them with the chosen record.
  if (isIPCarrierDeviceType(type->device_type_id)) {
    const bool distinct = isRegOptionPresent(kOptExpectDistinctIPCarrierInstances) != 0;
    writeLogLine("ip carrier open mode: expect distinct carrier instances %s",
                 distinct ? "regardless of root product" : "within same product only");
    const uint32_t product_id = found->product_id;
    for (int i = 0; i < installed->count; ++i) {
      ProductRecord &rec = installed->records[i];
      if (!rec.is_hardware || !isIPCarrierDeviceType(rec.device_type_id)) continue;
      if (distinct || rec.product_id == product_id) setProductDeviceType(&rec, type->device_type_id);
    }
  }

  if (!resolveInstanceIndex(logical_id, installed, type, found, instance_index, err)) return 0;
  *chosen = found;
  return 1;
}

// An index beyond the list count or the list capacity is reported as an undetected instance named
// by its ordinal. For example, index 2 with two instances found gives "third".
int CDriver::OpenDeviceByInstance(const DeviceInstanceList *list, unsigned long index, const ProductRecord *chosen,
                                  CDriver **device, char *err) {
  if (index >= list->count || index >= static_cast<unsigned long>(kMaxDeviceInstances))
    return ReportInstanceNotDetected(deviceNumber(*chosen), chosen->device_type_id, index, err);
  const DriverRow *row = findDriverRow(*chosen);
  if (!row || !row->openInstance) return unknownDriver(*chosen, "CDriver::OpenDeviceByInstance", err);
  if (!row->openInstance(list->instances[index], *chosen, device, err)) return 0;
  // The opened driver's device_name is logged with its address as the handle.
  return logAndReturn(1, "successfully opened device driver '%s' (handle = 0x%p)", (*device)->device_name, *device);
}

// With an empty expected serial, exactly one device must be present and it is taken. Otherwise the
// device whose name equals the serial is taken, and every present device must match some hardware
// record of this type by expected serial, so an unlisted extra device fails the open even when the
// wanted one is present.
int CDriver::OpenDeviceBySerial(const DeviceTypeInfo *type, const DeviceInstanceList *list,
                                const ProductList *installed, const ProductRecord *chosen, CDriver **device,
                                char *err) {
  if (!chosen->expected_serial_valid || !chosen->has_device_number)
    return setErrorText(err, "invalid device serial number or id detected in OpenDeviceBySerial");
  const long id = deviceNumber(*chosen);
  // Only the first kMaxDeviceInstances entries are searched.
  const uint32_t count = list->count < kMaxDeviceInstances ? list->count : kMaxDeviceInstances;
  const DeviceInstance *taken = nullptr;
  if (chosen->expected_serial[0] == '\0') {
    if (count == 0)
      return setErrorText(err,
                          "logical device id %ld resolves to any instance of device type %s, but failed to detect any "
                          "%s devices (possible causes: %s device not connected or device driver not loaded/started)",
                          id, type->name, type->name, type->name);
    if (count > 1)
      return ReportInvalidDeviceSetup(
          err, type,
          "when running multiple %s devices in the same computer, each %s logical device ID (for example, %ld) must "
          "be associated with a unique and valid %s serial number",
          type->name, type->name, id, type->name);
    taken = &list->instances[0];
  } else {
    for (uint32_t i = 0; i < count && !taken; ++i)
      if (strcmp(list->instances[i].name, chosen->expected_serial) == 0) taken = &list->instances[i];
    if (!taken) return ReportSerialDeviceNotDetected(id, type, chosen->expected_serial, err);
    for (uint32_t i = 0; i < count; ++i) {
      const char *serial = list->instances[i].name;
      bool expected = false;
      for (int r = 0; r < installed->count && !expected; ++r) {
        const ProductRecord &rec = installed->records[r];
        expected = rec.is_hardware && rec.device_type_id == type->device_type_id &&
                   strcmp(rec.expected_serial, serial) == 0;
      }
      if (!expected)
        return ReportInvalidDeviceSetup(
            err, type,
            "when using multiple %s devices in the same computer, every %s device that is plugged in (for example: %s "
            "serial number '%s') must be associated with a unique logical device ID (for example: 0, 1, 2, etc.)",
            type->name, type->name, type->name, serial);
    }
  }
  const DriverRow *row = findDriverRow(*chosen);
  if (!row || !row->openBySerial) return unknownDriver(*chosen, "CDriver::OpenDeviceBySerial", err);
  if (!row->openBySerial(*type, *chosen, *taken, device, err)) return 0;
  return logAndReturn(1, "successfully opened device driver '%s' (handle = 0x%p)", (*device)->device_name, *device);
}

int CDriver::OpenDeviceByLogicalId(long logical_id, CDriver **device, char *err) {
  ProductList *installed = &deviceProductList;
  // Rebuilds the shared product list on every call. On failure the details come from lastErrorText
  // rather than from err.
  if (!buildProductList(installed, 0))
    return setErrorText(err, "failed to enumerate installed products (details: %s)", lastErrorText());
  for (int i = 0; i < installed->count; ++i) {
    const ProductRecord &rec = installed->records[i];
    if (isNumberedBoard(rec))
      writeLogLine("logical device id %ld type was specified by the user to be %s", deviceNumber(rec),
                   rec.device_type_name);
  }
  // Brenlow S installed with Lunmere, or Brenlow N installed with Lunmere N, stops the open before
  // any resolution.
  if ((isDeviceTypeInstalled(installed, kBrenlowS) && isDeviceTypeInstalled(installed, kLunmere)) ||
      (isDeviceTypeInstalled(installed, kBrenlowN) && isDeviceTypeInstalled(installed, kLunmereN)))
    return setErrorText(err, "detected conflicting Brenlow and Lunmere devices installed");

  DeviceTypeInfo type;
  long instance_index = 0;
  ProductRecord *chosen = nullptr;
  if (!resolveLogicalDeviceId(logical_id, installed, &type, &instance_index, &chosen, err)) return 0;

  const DriverRow *row = findDriverRow(*chosen);
  if (!row)
    return setErrorText(err,
                        "invalid or unknown driver associated with device id '%ld' (driver type = '%s', driver "
                        "version = '%s', location = 'CDriver::OpenDeviceByLogicalId')",
                        logical_id, chosen->driver_type, chosen->driver_version);
  // The WinRT row is sent to the non-WDM open for ISA types or on the 9x and NT4 families, before
  // the bus check below would refuse ISA.
  if (row == &kDriverRows[0]) {
    const OsVersionMask mask = getOsVersionMask();
    if (type.bus_type == QAV_BUS_ISA || (mask.high & (QAV_OS_FAMILY_9X | QAV_OS_FAMILY_NT4)))
      return OpenWinRTNonWdmDevice(logical_id, device, err);
  }
  if (!acceptsBus(*row, type.bus_type))
    return setErrorText(err,
                        "unable to open device driver '%s' for %s device '%s' (device id = '%ld', bus type = '%ld')",
                        chosen->driver_type, row->bus_word, type.name, logical_id, static_cast<long>(type.bus_type));
  // The enumerator fills the shared deviceInstanceList. The sort's result is ignored because it
  // returns 1 in every case.
  DeviceInstanceList *list = &deviceInstanceList;
  if (!row->enumerate(type, *chosen, list, err)) return 0;
  sortInstancesByLocation(static_cast<long>(type.bus_type), list, err);
  traceInstances(type, *list);

  // When the type shares the Lomberth enum string with another installed type, the row's 1553
  // filter narrows the list and the open continues. When it shares the Farrowen string instead,
  // the PCMCIA resolver opens the device itself and its result is returned. A row without a filter
  // goes straight to the PCMCIA test.
  const DeviceTypeInfo *shared_pci = findDeviceTypeInfo(kLomberth1553);
  const DeviceTypeInfo *shared_pcmcia = findDeviceTypeInfo(kFarrowen1553);
  if (shared_pci && row->filter1553 && isEnumIdOverloaded(&type, shared_pci->enum_string, installed)) {
    if (!row->filter1553(list, chosen, err)) return 0;
  } else if (shared_pcmcia && isEnumIdOverloaded(&type, shared_pcmcia->enum_string, installed)) {
    return Resolve1553ConflictPCMCIA(list, instance_index, chosen, device, err);
  }
  // Serial-based types open by serial, and all others by the index from resolveInstanceIndex.
  if (type.instance_resolution_type == 1)
    return OpenDeviceBySerial(&type, list, installed, chosen, device, err);
  return OpenDeviceByInstance(list, static_cast<unsigned long>(instance_index), chosen, device, err);
}

// The second argument is unused. The non-WDM driver is used on 9x and NT4. The named WDM driver,
// falling back to non-WDM, is used on 32-bit systems with device mapping disabled. The general
// logical id path is used otherwise.
int OpenWinRTDeviceByLogicalId(long logical_id, long, CDriver **device, char *err) {
  const OsVersionMask mask = getOsVersionMask();
  int opened = 0;
  if (mask.high & (QAV_OS_FAMILY_9X | QAV_OS_FAMILY_NT4)) {
    opened = OpenWinRTNonWdmDevice(logical_id, device, err);
  } else if ((mask.high & QAV_OS_32BIT) &&
             (((mask.high & QAV_OS_FAMILY_NT5) && isRegOptionPresent(kOptDisableDeviceMapping)) ||
              isRegOptionPresent(kOptDisableEnumDeviceMapping))) {
    writeLogLine("device mapping has been disabled");
    opened = OpenWinRTNamedWdmDevice(logical_id, device, err);
    if (!opened) {
      // err still holds the WDM failure text here, and it is logged before the non-WDM attempt
      // overwrites it.
      writeLogLine("failed to open WDM WinRT driver (details: %s) - attempting to open non-WDM WinRT driver", err);
      opened = OpenWinRTNonWdmDevice(logical_id, device, err);
    }
  } else {
    opened = CDriver::OpenDeviceByLogicalId(logical_id, device, err);
  }
  if (!opened) return 0;
  if ((*device)->IsWinRT()) return 1;
  // The name is copied first so that the message can still show it after the device has been
  // closed.
  char name[kDeviceNameSize];
  formatText(name, sizeof name, "%s", (*device)->device_name);
  char close_err[kErrorTextSize];
  // A close failure is only logged. The call still fails with the non-WinRT message, and *device
  // is cleared.
  if (!closeShortLivedDevice(*device, close_err))
    writeLogLine("failed to close non-WinRT device '%s' (details: %s)", name, close_err);
  *device = nullptr;
  return setErrorText(err,
                      "a non-WinRT driver ('%s') is associated with logical device id '%ld', but only WinRT devices "
                      "are supported by this routine",
                      name, logical_id);
}

}  // namespace qav
