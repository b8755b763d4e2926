/*
 * Reads the driver package data file into a caller's buffer, first checking its leading version
 * word against a table of per-version layouts and then verifying a word-sum checksum. The item
 * look-up opens the file once only to learn its version, rereads it whole through
 * ReadDriverPackageFile into the shared driverPackageImage, and validates the entry and item
 * counts before any table is indexed. Serial enumeration fetches four driver items through that
 * look-up, accepts only the USB driver type and version it compares against, and copies the USB
 * instance names into the caller's serial list.
 */
#include "pkgfile.h"

#include <windows.h>

#include <cstddef>
#include <cstring>

#include "catalogue.h"
#include "instances.h"
#include "text.h"
#include "usb.h"

namespace qav {

// Overwritten by every GetDriverPackageItems call before its look-up reads the entry and item
// tables from it.
DriverPackageData driverPackageImage;

namespace {

// Where each version keeps the fields the library reads.
struct PackageLayout {
  // The number of bytes the version's image occupies, counting the leading version word.
  uint32_t size;
  // Byte offsets into the image of the entry count word, the device type id table, the per-entry
  // item count table, and the name and value tables.
  size_t entry_count, device_type_id, item_count, item_name, item_value;
};

// Indexed by version minus one: row 0 describes version 1 through DriverPackageDataV1, and row 1
// describes version 2 through DriverPackageData.
constexpr PackageLayout kLayouts[] = {
    {QAV_DPD_SIZE_V1, offsetof(DriverPackageDataV1, entry_count), offsetof(DriverPackageDataV1, device_type_id),
     offsetof(DriverPackageDataV1, item_count), offsetof(DriverPackageDataV1, item_name),
     offsetof(DriverPackageDataV1, item_value)},
    {QAV_DPD_SIZE_V2, offsetof(DriverPackageData, entry_count), offsetof(DriverPackageData, device_type_id),
     offsetof(DriverPackageData, item_count), offsetof(DriverPackageData, item_name),
     offsetof(DriverPackageData, item_value)},
};

// Only versions 1 and 2 have a layout. Any other value, including 0, yields nullptr, which the
// callers report as an unrecognized version.
const PackageLayout *layoutOf(uint32_t version) {
  return version == 1 || version == 2 ? &kLayouts[version - 1] : nullptr;
}

// memcpy reads the 32-bit word without assuming the offset is aligned for uint32_t. The word is
// taken in the host's byte order.
uint32_t wordAt(const void *image, size_t offset) {
  uint32_t word;
  memcpy(&word, static_cast<const uint8_t *>(image) + offset, sizeof word);
  return word;
}

// Owns a file handle and closes it when the scope ends, so every early error return in the readers
// still releases the file. Copying is deleted so that one handle is never closed twice.
class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  FileHandle(const FileHandle &) = delete;
  FileHandle &operator=(const FileHandle &) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Read-only, and no lock against other programs: the file can be read while
// another program has it open, for reading or for writing.
HANDLE openPackageFile(const char *path) {
  return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads exactly size bytes; a file that ends first counts as a failed read
// with ERROR_HANDLE_EOF.
int readExactly(HANDLE file, void *buffer, DWORD size, DWORD *error) {
  DWORD got = 0;
  if (!ReadFile(file, buffer, size, &got, nullptr)) {
    *error = GetLastError();
    return 0;
  }
  // A short read succeeds at the system level, so it is turned into an error here. For example, a
  // 10-byte file read for 16 bytes gives got = 10.
  if (got != size) {
    *error = ERROR_HANDLE_EOF;
    return 0;
  }
  return 1;
}

// Leaves the file position just after the version word. ReadDriverPackageFile relies on this when
// it reads the rest of the image.
int readVersion(HANDLE file, const char *path, uint32_t *version, char *err) {
  DWORD error = 0;
  if (!readExactly(file, version, sizeof *version, &error))
    return setErrorText(err, "failed to read version from driver package data file '%s' (last error = %lu)", path,
                        static_cast<unsigned long>(error));
  return 1;
}

// A name or value field: its text up to the first NUL, or the whole field.
size_t fieldLength(const char *field, size_t field_size) {
  const void *end = memchr(field, '\0', field_size);
  // For example, an 8-byte field holding "Abc" and a NUL gives 3. A field with no NUL gives
  // field_size, so a full-width name is compared in full.
  return end ? static_cast<size_t>(static_cast<const char *>(end) - field) : field_size;
}

// Compares a fixed-size field with a NUL-terminated name, folding only ASCII A-Z to lower case.
// The lengths must match first, so a name that is a prefix of the field's text never matches.
bool sameNameIgnoringCase(const char *field, size_t field_size, const char *name) {
  const size_t length = fieldLength(field, field_size);
  if (strlen(name) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char a = field[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Counts beyond the layout's tables are outside the format, whatever the
// checksum says: the look-up would read past the tables' ends. The whole
// image is still the file's, and its reader hands it out as it is.
int checkCounts(const uint8_t *image, const PackageLayout &layout, const char *path, char *err) {
  const uint32_t entries = wordAt(image, layout.entry_count);
  if (entries > QAV_DPD_MAX_ENTRIES)
    return setErrorText(err, "driver package data file '%s' holds %lu device type entries (maximum is %lu)", path,
                        static_cast<unsigned long>(entries), static_cast<unsigned long>(QAV_DPD_MAX_ENTRIES));
  // Each entry's item count is a 32-bit word in a table starting at item_count, hence the stride
  // of 4. Only the first `entries` slots are checked.
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t items = wordAt(image, layout.item_count + 4 * i);
    if (items > QAV_DPD_MAX_ITEMS)
      return setErrorText(err, "driver package data file '%s' holds %lu driver items for entry %lu (maximum is %lu)",
                          path, static_cast<unsigned long>(items), static_cast<unsigned long>(i),
                          static_cast<unsigned long>(QAV_DPD_MAX_ITEMS));
  }
  return 1;
}

}  // namespace

// Fails unless the file's version has a layout and equals dpd_ver. The buffer must hold at least
// that layout's size, because the whole image is written into it starting with the version word.
int ReadDriverPackageFile(const char *path, long dpd_ver, DriverPackageData *buffer, char *err) {
  FileHandle file(openPackageFile(path));
  if (file.get() == INVALID_HANDLE_VALUE)
    return setErrorText(err, "failed to open driver package data file '%s' (last error = %lu)", path,
                        static_cast<unsigned long>(GetLastError()));
  uint32_t version = 0;
  if (!readVersion(file.get(), path, &version, err)) return 0;
  const PackageLayout *layout = layoutOf(version);
  if (!layout)
    return setErrorText(err, "detected unrecognized version item '%lu' in driver package data file '%s'",
                        static_cast<unsigned long>(version), path);
  // The recognized-version check comes first, so an unknown version is reported as such even when
  // it also differs from dpd_ver.
  if (static_cast<long>(version) != dpd_ver)
    return setErrorText(err, "unexpected version detected in driver package data file '%s' (expected = %lu, actual = %lu)",
                        path, static_cast<unsigned long>(dpd_ver), static_cast<unsigned long>(version));
  // The version already read is stored at offset 0, so the image matches the file byte for byte.
  // The rest follows from the current file position.
  uint8_t *image = reinterpret_cast<uint8_t *>(buffer);
  memcpy(image, &version, sizeof version);
  DWORD error = 0;
  // layout->size - 4 bytes follow the version word. A file shorter than the layout fails here,
  // while any bytes after the layout are left unread.
  if (!readExactly(file.get(), image + 4, layout->size - 4, &error))
    return setErrorText(err, "failed to read contents of driver package data file '%s' (last error = %lu)", path,
                        static_cast<unsigned long>(error));

  // The checksum is the wrapping 32-bit sum of every word of the image except the checksum word
  // itself, version word included. For example, words 2 and 5 plus a checksum word of 7 verify.
  // The checksum offset is taken from DriverPackageData for both layouts.
  uint32_t sum = 0;
  for (uint32_t offset = 0; offset < layout->size; offset += 4)
    if (offset != offsetof(DriverPackageData, checksum)) sum += wordAt(image, offset);
  if (sum != wordAt(image, offsetof(DriverPackageData, checksum)))
    return setErrorText(err, "driver package data file '%s' appears to be corrupt (file checksum verification failed)",
                        path);
  return 1;
}

// Fills values[k] with the value of item names[k] for dev_type_id. The first name not found ends
// the call with an error, and any values already written for earlier names stay written.
int GetDriverPackageItems(long dev_type_id, const char *path, const char *const names[], char *const values[],
                          uint32_t count, uint32_t value_size, char *err) {
  // The file is opened here only to learn its version and is closed at the end of this block. It
  // is then read whole with that version as the expected one, so any version with a layout is
  // accepted.
  uint32_t version = 0;
  {
    FileHandle file(openPackageFile(path));
    if (file.get() == INVALID_HANDLE_VALUE)
      return setErrorText(err, "failed to open driver package data file '%s' (last error = %lu)", path,
                          static_cast<unsigned long>(GetLastError()));
    if (!readVersion(file.get(), path, &version, err)) return 0;
  }
  if (!ReadDriverPackageFile(path, static_cast<long>(version), &driverPackageImage, err)) return 0;

  const PackageLayout *layout = layoutOf(version);
  const uint8_t *image = reinterpret_cast<const uint8_t *>(&driverPackageImage);
  // Counts are checked here, not in ReadDriverPackageFile, because only this look-up indexes the
  // tables by them.
  if (!checkCounts(image, *layout, path, err)) return 0;
  const uint32_t entries = wordAt(image, layout->entry_count);
  uint32_t entry = 0;
  // Linear search in which the first entry with a matching id wins, so a duplicate id later in the
  // table is never reached. dev_type_id is compared after conversion to uint32_t.
  while (entry < entries && wordAt(image, layout->device_type_id + 4 * entry) != static_cast<uint32_t>(dev_type_id))
    ++entry;
  if (entry == entries)
    return setErrorText(err, "device type id %lu is not supported by driver package data file '%s'",
                        static_cast<unsigned long>(dev_type_id), path);

  const uint32_t items = wordAt(image, layout->item_count + 4 * entry);
  // Each entry owns QAV_DPD_MAX_ITEMS fixed-size slots in both the name and the value tables. For
  // example, entry 2's names start 2 * QAV_DPD_MAX_ITEMS * QAV_DPD_ITEM_NAME_SIZE bytes into the
  // name table.
  const char *item_names = reinterpret_cast<const char *>(image + layout->item_name) +
                           static_cast<size_t>(entry) * QAV_DPD_MAX_ITEMS * QAV_DPD_ITEM_NAME_SIZE;
  const char *item_values = reinterpret_cast<const char *>(image + layout->item_value) +
                            static_cast<size_t>(entry) * QAV_DPD_MAX_ITEMS * QAV_DPD_ITEM_VALUE_SIZE;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t item = 0;
    // Only the entry's first `items` slots are searched, and the first slot whose name matches
    // ignoring case supplies the value.
    while (item < items && !sameNameIgnoringCase(item_names + item * QAV_DPD_ITEM_NAME_SIZE, QAV_DPD_ITEM_NAME_SIZE,
                                                 names[k]))
      ++item;
    if (item == items)
      return setErrorText(err, "driver item '%s' for device type id %lu is not contained in driver package data file '%s'",
                          names[k], static_cast<unsigned long>(dev_type_id), path);
    const char *value = item_values + item * QAV_DPD_ITEM_VALUE_SIZE;
    // The value is copied only up to its first NUL or its full field width. A value that fills its
    // field without a terminator therefore still comes out bounded, with value_size as the
    // formatText limit.
    formatText(values[k], static_cast<int>(value_size), "%.*s",
               static_cast<int>(fieldLength(value, QAV_DPD_ITEM_VALUE_SIZE)), value);
  }
  return 1;
}

// Works only for device types whose instance resolution type is 1 and whose package entry names
// the USB driver type and version checked below. The USB instance names found are copied out as
// serials.
int EnumDeviceInstancesSerial(long dev_type_id, const char *driver_pkg_path_str, long ds_ver, DeviceSerialList *list,
                              char *err) {
  if (ds_ver != QAV_DS_VER)
    return setErrorText(err, "device serial number list structure version '%ld' is invalid or not supported", ds_ver);
  DeviceTypeInfo type;
  if (!getDeviceTypeInfo(static_cast<int>(dev_type_id), &type))
    return setErrorText(err, "unable to obtain device info for device type id '%ld'", dev_type_id);
  if (type.instance_resolution_type != 1)
    return setErrorText(err, "serial number enumeration is not supported for device type id %ld", dev_type_id);

  constexpr uint32_t kValueSize = 128;
  char driver_type[kValueSize], driver_ver[kValueSize], name_primary[kValueSize], name_secondary[kValueSize];
  // Names and values are matched by position, and each value receives at most kValueSize bytes.
  const char *const names[] = {"DriverType", "DriverVer", "DriverNamePrimary", "DriverNameSecondary"};
  char *const values[] = {driver_type, driver_ver, name_primary, name_secondary};
  // The look-up writes its message into a separate buffer so that it can be wrapped into err
  // together with the device type id.
  char inner[kErrorTextSize];
  if (!GetDriverPackageItems(dev_type_id, driver_pkg_path_str, names, values, 4, kValueSize, inner))
    return setErrorText(err, "failed to read driver items for device type id %ld from driver package data file (details: %s)",
                        dev_type_id, inner);
  if (strcmp(driver_type, kTolvUsbDriverType) != 0 || strcmp(driver_ver, kTolvUsbDriverVersion) != 0)
    return setErrorText(err,
                        "serial enumeration is not supported by the driver associated with device type id %lu within "
                        "driver package data file '%s' (driver type = '%s', driver version = '%s')",
                        static_cast<unsigned long>(dev_type_id), driver_pkg_path_str, driver_type, driver_ver);

  DeviceInstanceList instances;
  if (!ZelkUsbEnumInstances(&type, name_primary, name_secondary, &instances, err)) return 0;
  // The list is zeroed before filling, so unused serial slots read as empty strings. num_devs
  // takes the instance count as the enumerator reported it.
  memset(list, 0, sizeof *list);
  list->num_devs = instances.count;
  for (uint32_t i = 0; i < instances.count; ++i)
    formatText(list->serials[i], QAV_DS_SERIAL_SIZE, "%s", instances.instances[i].name);
  return 1;
}

}  // namespace qav
