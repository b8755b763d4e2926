/*
 * Builds the list of installed products from the override file when it opens, and otherwise from
 * the registry. Under the registry search, each product of productTypeTable found under a maker
 * root key yields records for its installed version: one software record, or one hardware record
 * per board key. Software records carry supported device types from a local table. Hardware
 * records carry the board's device type, device number and driver fields, and read memory, I/O and
 * interrupt resources from the WinRT service key. Each failure sets the last error text and
 * returns 0, leaving records appended before it in the list.
 */
#include "products.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osinfo.h"
#include "override.h"
#include "registry.h"
#include "text.h"

namespace qav {

const char kVantrel520SerialPrefix[] = "VNP52-";
// sizeof counts the terminator, so 7 means the six characters that detectInstalledProducts
// compares using sizeof minus one.
static_assert(sizeof kVantrel520SerialPrefix == 7, "the prefix has six characters");

namespace {

constexpr int kKallixProductId = 1;
constexpr int kVantrel1553ProductId = 5;
constexpr int kVantrel1553MonProductId = 16;
constexpr int kVantrelDunmarskProductId = 15;
constexpr int kDessalyAfdxProductId = 21;
constexpr int kHarnevikProductId = 8;
constexpr int kGaddowProductId = 13;
constexpr int kLemmixKDeviceTypeId = 269;
constexpr int kSelvarikLmDeviceTypeId = 282;
constexpr int kWembleDeviceTypeId = 273;
constexpr int kHarnevikDeviceTypeId = 9;

const char kVantrel1553MonRecordName[] = "Vantrel-1553-MON";
const char kVantrel520Version[] = "5.20";
const char kWinRTService9x[] = "SYSTEM\\CurrentControlSet\\Services\\Class\\WinRT";
const char kWinRTServiceNT[] = "SYSTEM\\CurrentControlSet\\Services\\WinRT";

// The device types each software product supports, in the product's order.
struct SupportedTypesRow {
  int product_ids[3];   // products sharing the list; unused slots 0
  int types[40];        // ends at the first 0
};

// A product with no row makes fillSupportedDeviceTypes fail; product 23 has a row with no types,
// so it succeeds with an empty list. The longest list has 36 ids, so a 0 follows it within the 40
// slots.
const SupportedTypesRow supportedTypesTable[] = {
    {{1}, {7, 16, 4, 5, 6, 26, 10, 19, 28, 29, 30}},
    {{2}, {4, 5, 6, 10, 16, 8, 9, 3, 7, 19, 21, 26, 28, 29, 27, 30}},
    {{3}, {9, 16, 6, 8, 7}},
    {{4}, {19, 21, 26, 29, 27, 28, 30, 4, 5, 6, 10, 7, 16}},
    {{14}, {4, 5, 6, 10, 7, 16}},
    {{5, 7, 16},
     {256, 257, 258, 259, 260, 261, 262, 264, 265, 278, 279, 280, 281, 291, 282, 267, 268, 269,
      270, 271, 272, 274, 275, 276, 277, 283, 284, 285, 286, 287, 288, 292, 293, 294, 295, 296}},
    {{15}, {273}},
    {{20}, {19, 21, 26, 28, 27, 29, 30}},
    {{23}, {}},
    {{25, 26}, {514, 515}},
};

// A REG_SZ value that fits a 128-character buffer. A value of another type,
// or one that does not fit, counts as missing, and buf is then empty.
int readTextValue(const char *key, const char *name, char *buf) {
  if (!readRegValueOfType(key, name, REG_SZ, buf, kRegTextSize)) {
    buf[0] = '\0';
    return 0;
  }
  // A stored text that fills the buffer without a terminator loses its last byte here.
  buf[kRegTextSize - 1] = '\0';
  return 1;
}

// A REG_DWORD value; anything else counts as missing and leaves value as it was.
int readNumberValue(const char *key, const char *name, DWORD *value) {
  DWORD number = 0;
  if (!readRegValueOfType(key, name, REG_DWORD, &number, sizeof number)) return 0;
  *value = number;
  return 1;
}

// The device number of a "WinRT Device" text: an optional minus and decimal
// digits that print back to exactly the same text with "%ld". Parsed by hand
// so that no text, however long, can overflow the arithmetic.
int parseDeviceNumber(const char *text, long *value) {
  const char *p = text;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  // Rejects an empty text, a lone minus and any sign other than a leading minus.
  if (*p < '0' || *p > '9') return 0;
  long long magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    // Stopping once the magnitude passes 2^31 keeps the long long from overflowing on a very long
    // run of digits.
    if (magnitude > 2147483648LL) return 0;  // beyond any 32-bit long
  }
  if (*p != '\0') return 0;
  const long long signed_value = negative ? -magnitude : magnitude;
  if (signed_value > 2147483647LL || signed_value < -2147483648LL) return 0;
  char printed[16];
  formatText(printed, sizeof printed, "%ld", static_cast<long>(signed_value));
  // The round trip rejects texts with a valid value but another spelling: "007" prints as "7" and
  // "-0" as "0", so both fail, while "-2147483648" passes.
  if (strcmp(printed, text) != 0) return 0;
  *value = static_cast<long>(signed_value);
  return 1;
}

const char *recordName(const ProductTypeInfo &product) {
  // Only product 16 is renamed; software records use this name, while hardware records keep the
  // table name.
  return product.product_id == kVantrel1553MonProductId ? kVantrel1553MonRecordName : product.name;
}

int checkDriverName(const char *name, const char *what, const ProductTypeInfo &product,
                    const char *device_text) {
  if (isPlainDriverName(name)) return 1;
  return setLastErrorText(
      "invalid %s '%s' for '%s' device id %s (a driver name must not contain a path, a drive or "
      "'..')",
      what, name, product.name, device_text);
}

// The resource fields of a board with WinRT device parameters.
int readWinRTParameters(const ProductTypeInfo &product, ProductRecord *rec) {
  // The service key follows the OS family: the 9x family uses the Class subkey, any NT family the
  // plain Services key, and a mask with neither fails.
  const uint32_t high = getOsVersionMask().high;
  const char *service = nullptr;
  if (high & QAV_OS_FAMILY_9X)
    service = kWinRTService9x;
  else if (high & (QAV_OS_FAMILY_NT4 | QAV_OS_FAMILY_NT5 | QAV_OS_FAMILY_NT6))
    service = kWinRTServiceNT;
  else
    return setLastErrorText("failed to obtain operating system version");
  char key[kRegPathSize];
  // The device number is printed as signed 32-bit; device 3 on NT reads
  // SYSTEM\CurrentControlSet\Services\WinRT\WinRTdev3\Parameters\Section0.
  formatText(key, sizeof key, "%s\\WinRTdev%ld\\Parameters\\Section0", service,
             static_cast<long>(static_cast<int32_t>(rec->device_number)));
  DWORD value = 0;
  // Memory and I/O values are required once the device type declares them; one missing value fails
  // the whole record.
  if (rec->resource_flags & QAV_RES_MEMORY) {
    if (!readNumberValue(key, "MemoryAddress", &value))
      return setLastErrorText("failed to obtain '%s' memory address", product.name);
    rec->memory_address = value;
    if (!readNumberValue(key, "MemoryCount", &value))
      return setLastErrorText("failed to obtain '%s' memory count", product.name);
    rec->memory_count = value;
  }
  if (rec->resource_flags & QAV_RES_IO_PORTS) {
    if (!readNumberValue(key, "IoPortAddress", &value))
      return setLastErrorText("failed to obtain '%s' i/o port address", product.name);
    rec->io_address = value;
    if (!readNumberValue(key, "IoPortCount", &value))
      return setLastErrorText("failed to obtain '%s' i/o port count", product.name);
    rec->io_count = value;
  }
  if (rec->resource_flags & QAV_RES_INTERRUPT) {
    if (readNumberValue(key, "Interrupt", &value))
      rec->irq = value;
    else
      rec->resource_flags &= ~QAV_RES_INTERRUPT;  // a board may run without its interrupt
  }
  return 1;
}

// The driver fields of a board key that names its device number.
int readDriverFields(const ProductTypeInfo &product, const char *board_key, const char *device_text,
                     ProductRecord *rec) {
  char text[kRegTextSize];
  // A missing or empty DriverType becomes "winrt".
  if (!readTextValue(board_key, "DriverType", text) || text[0] == '\0')
    formatText(text, sizeof text, "%s", "winrt");
  copyField(rec->driver_type, sizeof rec->driver_type, text);
  // Without a DriverVer value only a winrt driver gets "4.00"; a value that is present but empty
  // stays empty.
  if (readTextValue(board_key, "DriverVer", text))
    copyField(rec->driver_version, sizeof rec->driver_version, text);
  else
    copyField(rec->driver_version, sizeof rec->driver_version,
              strcmp(rec->driver_type, "winrt") == 0 ? "4.00" : "");
  // A missing name leaves the field as the caller cleared it; a present name with a separator,
  // drive colon or ".." fails the record.
  if (readTextValue(board_key, "DriverNamePrimary", text)) {
    if (!checkDriverName(text, "primary driver name", product, device_text)) return 0;
    copyField(rec->driver_name_primary, sizeof rec->driver_name_primary, text);
  }
  if (readTextValue(board_key, "DriverNameSecondary", text)) {
    if (!checkDriverName(text, "secondary driver name", product, device_text)) return 0;
    copyField(rec->driver_name_secondary, sizeof rec->driver_name_secondary, text);
  }
  // Any ExpectedSerial value, even an empty one, marks the serial as given;
  // buildHardwareProductRecord later discards it unless the device type needs it.
  if (readTextValue(board_key, "ExpectedSerial", text)) {
    rec->expected_serial_valid = 1;
    copyField(rec->expected_serial, sizeof rec->expected_serial, text);
  }
  int exists = 0;
  // Only the presence of FlexSetup matters, not its value; a failed existence check fails the
  // record.
  if (!regValueExists(board_key, "FlexSetup", &exists))
    return setLastErrorText("failed to determine whether %s registry item exists for %s device id %s",
                            "FlexSetup", product.name, device_text);
  rec->flex_setup = exists ? 1 : 0;
  return 1;
}

bool hasDuplicateLemmixK(const ProductList *list, const ProductRecord &rec) {
  // Only Lemmix-1553-K records are compared, by device number, against earlier hardware records of
  // the same type.
  if (rec.device_type_id != kLemmixKDeviceTypeId) return false;
  for (int i = 0; i < list->count; ++i) {
    const ProductRecord &other = list->records[i];
    if (other.is_hardware == 1 && other.device_type_id == kLemmixKDeviceTypeId &&
        other.device_number == rec.device_number)
      return true;
  }
  return false;
}

bool isListed(const ProductList *list, uint32_t product_id) {
  for (int i = 0; i < list->count; ++i)
    if (list->records[i].product_id == product_id) return true;
  return false;
}

// Takes one version candidate of a product key: the first builds the
// product's records, any further one means two versions are installed.
int takeVersion(const ProductTypeInfo &product, const char *product_key, const char *candidate,
                bool *already, bool *taken, char *last_taken, ProductList *list, int strict) {
  // already starts true when an earlier maker root listed this product, so a version under a
  // second root also counts as a second version.
  if (*already) return setLastErrorText("found multiple versions of '%s' installed", product.name);
  *already = true;
  *taken = true;
  // last_taken lets detectInstalledProducts skip a Version value equal to a subkey version already
  // taken.
  copyField(last_taken, kProductVersionSize, candidate);
  // A hardware product appends one record per board; a software product appends a single record.
  if (product.is_hardware_product) return detectProductBoards(product, product_key, last_taken, list, strict);
  ProductRecord rec;
  return buildSoftwareProductRecord(product, product_key, last_taken, &rec) &&
         appendProductRecord(list, &rec);
}

}  // namespace

void copyField(char *field, int field_size, const char *text) {
  // A null text is written as empty; a size of 0 or less writes nothing.
  if (field_size <= 0) return;
  formatText(field, field_size, "%s", text ? text : "");
}

int isPlainDriverName(const char *name) {
  if (!name) return 0;
  // An empty name passes, since it has no separator, colon or "..".
  return strpbrk(name, "\\/:") == nullptr && strstr(name, "..") == nullptr;
}

void setProductDeviceType(ProductRecord *rec, int device_type_id) {
  DeviceTypeInfo info;
  // An id unknown to the device table leaves the record's type fields untouched.
  if (!getDeviceTypeInfo(device_type_id, &info)) return;
  rec->device_type_id = info.device_type_id;
  copyField(rec->device_type_name, sizeof rec->device_type_name, info.name);
}

// Returns 0 for an unknown id; the callers here ignore the result.
int setProductBoardType(ProductRecord *rec, int device_type_id) {
  DeviceTypeInfo info;
  if (!getDeviceTypeInfo(device_type_id, &info)) return 0;
  rec->has_board_type = 1;
  rec->board_type_id = static_cast<uint32_t>(info.device_type_id);
  copyField(rec->board_type_name, sizeof rec->board_type_name, info.name);
  return 1;
}

void addSupportedDeviceType(ProductRecord *rec, int device_type_id) {
  DeviceTypeInfo info;
  // Ids beyond the record's capacity or unknown to the device table are dropped without error.
  if (rec->device_type_count < 0 || rec->device_type_count >= QAV_MAX_DEVICE_TYPES) return;
  if (!getDeviceTypeInfo(device_type_id, &info)) return;
  ProductDeviceType &entry = rec->device_types[rec->device_type_count++];
  entry.id = static_cast<uint32_t>(info.device_type_id);
  copyField(entry.name, sizeof entry.name, info.name);
}

int isSupportedDeviceType(const ProductRecord *rec, int device_type_id) {
  // The count is clamped so that a count above capacity cannot read past the array.
  const int count = rec->device_type_count < QAV_MAX_DEVICE_TYPES ? rec->device_type_count
                                                                  : QAV_MAX_DEVICE_TYPES;
  for (int i = 0; i < count; ++i)
    if (static_cast<int>(rec->device_types[i].id) == device_type_id) return 1;
  return 0;
}

int fillSupportedDeviceTypes(int product_id, ProductRecord *rec) {
  rec->device_type_count = 0;
  for (const SupportedTypesRow &row : supportedTypesTable) {
    for (int id : row.product_ids) {
      // Unused 0 slots are skipped, so a product id of 0 never matches; the first matching row
      // ends the search.
      if (id == 0 || id != product_id) continue;
      for (int type : row.types) {
        if (type == 0) break;
        addSupportedDeviceType(rec, type);
      }
      return 1;
    }
  }
  return setLastErrorText("invalid software product id '%ld'", static_cast<long>(product_id));
}

int isDeviceTypeInstalled(const ProductList *list, int device_type_id) {
  // Asking for type 8 or 12 is also answered by a board of type 128 or 131 through 134; software
  // records never count.
  const bool also_carriers = device_type_id == 8 || device_type_id == 12;
  for (int i = 0; i < list->count && i < kMaxProducts; ++i) {
    const ProductRecord &rec = list->records[i];
    if (rec.is_hardware != 1) continue;
    if (rec.device_type_id == device_type_id) return 1;
    if (also_carriers && (rec.device_type_id == 128 || (rec.device_type_id >= 131 && rec.device_type_id <= 134)))
      return 1;
  }
  return 0;
}

int appendProductRecord(ProductList *list, const ProductRecord *rec) {
  // A negative count is rejected too, so the index always lies inside the array.
  if (list->count < 0 || list->count >= kMaxProducts) return setLastErrorText("too many installed products");
  memcpy(&list->records[list->count], rec, sizeof *rec);
  ++list->count;
  return 1;
}

int buildSoftwareProductRecord(const ProductTypeInfo &product, const char *product_key,
                               const char *version, ProductRecord *rec) {
  // Zeroing first leaves every field not set below empty or 0.
  memset(rec, 0, sizeof *rec);
  rec->product_id = product.product_id;
  copyField(rec->name, sizeof rec->name, recordName(product));
  copyField(rec->version, sizeof rec->version, version);
  char serial[kRegTextSize];
  // An empty serial counts as absent, so has_serial stays 0.
  if (readTextValue(product_key, "SerialNumber", serial) && serial[0] != '\0') {
    copyField(rec->serial, sizeof rec->serial, serial);
    rec->has_serial = 1;
  }
  rec->is_hardware = 0;
  rec->has_board_type = 0;
  if (!fillSupportedDeviceTypes(static_cast<int>(product.product_id), rec)) return 0;
  // Kallix stores a numeric board type; codes 18 and 13 become types 6 and 5, and the result must
  // be one of product 1's supported types. Example: code 18 becomes 6, which the table lists, so
  // the board type is set.
  if (product.product_id == kKallixProductId) {
    DWORD code = 0;
    if (readNumberValue(product_key, "Board Type", &code)) {
      long type = static_cast<long>(static_cast<int32_t>(code));
      if (type == 18) type = 6;
      else if (type == 13) type = 5;
      if (!isSupportedDeviceType(rec, static_cast<int>(type)))
        return setLastErrorText("invalid Kallix board type '%ld'", type);
      setProductBoardType(rec, static_cast<int>(type));
    }
  } else if (product.product_id == kVantrelDunmarskProductId) {
    // The Dunmarsk product always reports type 273 as its board type.
    setProductBoardType(rec, kWembleDeviceTypeId);
  }
  return 1;
}

int buildHardwareProductRecord(const ProductTypeInfo &product, const char *product_key,
                               const char *version, int has_board_key, const char *board_key,
                               ProductRecord *rec, int strict) {
  (void)product_key;
  // product_key is unused; the record comes from the board key alone, or from nothing when
  // has_board_key is 0.
  memset(rec, 0, sizeof *rec);
  rec->product_id = product.product_id;
  copyField(rec->name, sizeof rec->name, product.name);
  copyField(rec->version, sizeof rec->version, version);
  rec->is_hardware = 1;

  char board_text[kRegTextSize];
  // The board text starts as the unknown-device name and is replaced only by a non-empty
  // BoardType; it becomes the type name of an unknown board.
  formatText(board_text, sizeof board_text, "%s", kUnknownDeviceName);
  bool found = false;
  int found_type = 0;
  bool has_number = false;
  long number = 0;
  if (has_board_key) {
    char text[kRegTextSize];
    if (readTextValue(board_key, "BoardType", text) && text[0] != '\0') {
      formatText(board_text, sizeof board_text, "%s", text);
      int id = 0;
      // A description naming the unknown-device row tells no type either.
      if (findDeviceTypeByDesc(static_cast<int>(product.product_id), board_text, &id) &&
          id != kUnknownDeviceTypeId) {
        found = true;
        found_type = id;
      }
    }
    // Driver fields are read only for a board that names its device number. A text that
    // parseDeviceNumber rejects fails the record, and an accepted text is passed on for error
    // messages.
    if (readTextValue(board_key, "WinRT Device", text) && text[0] != '\0') {
      if (!parseDeviceNumber(text, &number))
        return setLastErrorText("bad '%s' device id '%s'", product.name, text);
      has_number = true;
      if (!readDriverFields(product, board_key, text, rec)) return 0;
    }
    // The found type is set after the driver fields; the switch below may still replace it.
    if (found) setProductDeviceType(rec, found_type);
  }
  rec->has_device_number = has_number ? 1 : 0;
  // Without a device number, the number stays 0 and has_device_number is 0.
  rec->device_number = static_cast<uint32_t>(number);

  bool unknown = false;
  int type = found_type;
  // The switch settles the final type per product. For the Vantrel-1553 API product without a
  // known type, a board text starting with "Selvarik-1553-M" (15 characters compared) selects type
  // 282.
  switch (product.product_id) {
    case kVantrel1553ApiProductId:
      if (found) break;
      if (board_text[0] == '\0')
        type = kVxWorksOnlyDeviceTypeId;
      else if (strncmp(board_text, "Selvarik-1553-M", 15) == 0)
        type = kSelvarikLmDeviceTypeId;
      else
        unknown = true;
      break;
    // Harnevik boards always get type 9, whatever BoardType says.
    case kHarnevikProductId:
      type = kHarnevikDeviceTypeId;
      break;
    case kGaddowProductId:
      // A Gaddow record without a device number is treated as a Harnevik board; one with a number
      // needs a known type.
      if (!has_number)
        type = kHarnevikDeviceTypeId;
      else if (!found)
        unknown = true;
      break;
    case 9: case 10: case 11: case 12: case 17: case 22: case 24: case 27:
      // These products must have a device number; without a known type they become unknown boards.
      if (!has_number) return setLastErrorText("invalid '%s' reg device", product.name);
      if (!found) unknown = true;
      break;
    case kDessalyAfdxProductId:
      if (!found) unknown = true;
      break;
    default:
      return setLastErrorText("invalid hardware product id '%ld'", static_cast<long>(product.product_id));
  }
  if (unknown) {
    // In strict mode an unknown board fails; otherwise the record keeps kUnknownDeviceTypeId with
    // the board text as its type name.
    if (strict) return setLastErrorText("invalid '%s' board type '%s'", product.name, board_text);
    rec->device_type_id = kUnknownDeviceTypeId;
    copyField(rec->device_type_name, sizeof rec->device_type_name, board_text);
    type = kUnknownDeviceTypeId;
  } else {
    setProductDeviceType(rec, type);
  }

  const DeviceTypeInfo *info = findDeviceTypeInfo(type);
  if (info) {
    rec->bus_type = info->bus_type;
    rec->resource_flags = info->resource_flags;
    // Instance resolution type 1 requires an ExpectedSerial from the board key; for any other type
    // a serial read earlier is discarded.
    if (info->instance_resolution_type == 1) {
      if (!rec->expected_serial_valid)
        return setLastErrorText("missing expected serial number for device '%s'", info->name);
    } else {
      rec->expected_serial_valid = 0;
      memset(rec->expected_serial, 0, sizeof rec->expected_serial);
    }
  }
  // Resources come from the WinRT service key only when the type declares some and the board has a
  // device number; readWinRTParameters may clear the interrupt flag.
  if (rec->resource_flags != 0 && rec->has_device_number) return readWinRTParameters(product, rec);
  return 1;
}

int detectProductBoards(const ProductTypeInfo &product, const char *product_key,
                        const char *version, ProductList *list, int strict) {
  ProductRecord record;
  // One record buffer serves every board; appendProductRecord copies it into the list.
  ProductRecord *rec = &record;
  int appended = 0;
  int ok = 1;
  char hardware_key[kRegPathSize];
  formatText(hardware_key, sizeof hardware_key, "%s\\%s", product_key, "Hardware");
  if (regKeyExists(hardware_key)) {
    DWORD count = 0;
    // A failed subkey count sets ok to 0, which skips both the loop and the fallback below.
    if (!countRegSubkeys(hardware_key, &count)) {
      ok = setLastErrorText("failed to enum hw keys for '%s'", product.name);
    }
    for (DWORD i = 0; ok && i < count; ++i) {
      char name[kBoardKeyNameSize];
      if (!enumRegSubkey(hardware_key, i, name, sizeof name)) {
        ok = setLastErrorText("failed to enum hw subkeys for '%s'", product.name);
        break;
      }
      // Only subkeys whose names begin with "Board" describe boards.
      if (strncmp(name, "Board", 5) != 0) continue;
      char board_key[kRegPathSize];
      formatText(board_key, sizeof board_key, "%s\\%s", hardware_key, name);
      if (!buildHardwareProductRecord(product, product_key, version, 1, board_key, rec, strict)) {
        ok = 0;
        break;
      }
      // Both Lemmix-1553-K channels of one board are registered as boards.
      if (hasDuplicateLemmixK(list, *rec)) continue;
      if (!appendProductRecord(list, rec)) {
        ok = 0;
        break;
      }
      ++appended;
    }
  }
  // With no Hardware key, no Board subkeys or only skipped duplicates, the product still gets one
  // record built without a board key. On failure, the records appended so far stay in the list.
  if (ok && appended == 0)
    ok = buildHardwareProductRecord(product, product_key, version, 0, nullptr, rec, strict) &&
         appendProductRecord(list, rec);
  return ok;
}

int detectInstalledProducts(ProductList *list, int strict) {
  list->count = 0;
  for (const char *root : makerRootKeys) {
    for (const ProductTypeInfo &product : productTypeTable) {
      if (product.product_id == kDessalyAfdxProductId) continue;  // never registered by its installer
      char product_key[kRegPathSize];
      formatText(product_key, sizeof product_key, "%s\\%s", root, product.name);
      if (!regKeyExists(product_key)) continue;
      DWORD count = 0;
      if (!countRegSubkeys(product_key, &count))
        return setLastErrorText("failed to enum keys for '%s'", product.name);
      // already carries over across maker roots, so a product found under a second root fails as a
      // second version.
      bool already = isListed(list, product.product_id);
      bool taken = false;
      char last_taken[kProductVersionSize] = "";
      char candidate[kRegTextSize];
      for (DWORD i = 0; i < count; ++i) {
        if (!enumRegSubkey(product_key, i, candidate, sizeof candidate))
          return setLastErrorText("failed to enum subkeys for '%s'", product.name);
        // Subkeys that are not version strings are ignored.
        if (!isVersionString(candidate)) continue;
        if (!takeVersion(product, product_key, candidate, &already, &taken, last_taken, list, strict))
          return 0;
      }
      // A Version value is one more candidate. For the Vantrel-1553 product without one, a serial
      // starting with "VNP52-" stands for version 5.20.
      bool have_value = readTextValue(product_key, "Version", candidate) && candidate[0] != '\0';
      if (!have_value && product.product_id == kVantrel1553ProductId) {
        char serial[kRegTextSize];
        if (readTextValue(product_key, "SerialNumber", serial) &&
            strncmp(serial, kVantrel520SerialPrefix, sizeof kVantrel520SerialPrefix - 1) == 0) {
          formatText(candidate, sizeof candidate, "%s", kVantrel520Version);
          have_value = true;
        }
      }
      // A Version value that compareText finds equal to the last subkey version taken is the same
      // version. Example: subkey 5.20 with Version 5.20 gives one version, while subkey 5.10 with
      // Version 5.20 fails as two.
      if (have_value && !(taken && compareText(candidate, last_taken) == 0)) {
        if (!takeVersion(product, product_key, candidate, &already, &taken, last_taken, list, strict))
          return 0;
      }
    }
  }
  return 1;
}

int buildProductList(ProductList *list, int strict) {
  // When the override file opens, its content alone decides the list and strict is not used;
  // otherwise the registry is searched.
  memset(list, 0, sizeof *list);
  char path[kOverridePathSize];
  getProductListOverridePath(path, sizeof path);
  FILE *file = fopen(path, "rt");  // the parser reads lines without their carriage returns
  if (file) {
    int result = parseProductListOverrideFile(list, file);
    fclose(file);
    return result;
  }
  return detectInstalledProducts(list, strict);
}

}  // namespace qav
