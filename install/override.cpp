/*
 * Reads the product list override file into a ProductList in place of registry detection. It is a
 * comma-separated text file where each entry line describes one hardware board.
 * getProductListOverridePath finds the file from a registry option. parseProductListOverrideFile
 * checks each entry against the product and device type tables and appends one hardware record per
 * entry. Every failure goes through reportOverrideFileError, which shows a message box and keeps
 * the error text, and parsing stops at the first bad line.
 */
#include "override.h"

#include <windows.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "catalogue.h"
#include "osinfo.h"
#include "products.h"
#include "registry.h"
#include "text.h"

namespace qav {

const char kOverrideFileName[] = "qav_install_product_list_override.txt";

char *getProductListOverridePath(char *buf, int buf_size) {
  char folder[kRegOptionTextSize] = "";
  DWORD size = sizeof folder;
  // When the option cannot be read the folder becomes "c:", giving
  // "c:\qav_install_product_list_override.txt"; a folder read as empty text gives a path starting
  // with a single backslash.
  if (!getRegOption(kOptProductListOverrideDirectory, nullptr, reinterpret_cast<BYTE *>(folder), &size))
    formatText(folder, sizeof folder, "%s", "c:");
  // The option may fill all 512 bytes: an unterminated text loses its last byte.
  folder[sizeof folder - 1] = '\0';
  const size_t length = strlen(folder);
  const char *separator = (length > 0 && folder[length - 1] == '\\') ? "" : "\\";
  return formatText(buf, buf_size, "%s%s%s", folder, separator, kOverrideFileName);
}

namespace {

const char kEntryType[] = "HW_PRODUCT_DEVID_NORES";
const char kDefaultDriverType[] = "winrt";
const char kDefaultDriverVersion[] = "4.00";

// A text field of the file checked as a driver name.
int checkOverrideDriverName(const char *name, const char *what, long line) {
  if (isPlainDriverName(name)) return 1;
  return reportOverrideFileError(
      "invalid %s '%s' at line %ld (a driver name must not contain a path, a drive or '..')", what,
      name, line);
}

}  // namespace

// The path is computed again here, so the message names the file as the option reads at the moment
// of the failure.
int reportOverrideFileError(const char *fmt, ...) {
  char detail[kOverrideErrorTextSize];
  va_list args;
  va_start(args, fmt);
  formatTextV(detail, sizeof detail, fmt, args);
  va_end(args);
  char path[kOverridePathSize];
  getProductListOverridePath(path, sizeof path);
  char composed[kOverrideErrorTextSize];
  formatText(composed, sizeof composed,
             "Failed to process the product list override file '%s'.  Details: %s.", path, detail);
  showMessageBox("QAV-Install Error", MB_OK, "%s", composed);
  return setLastErrorText("%s", composed);
}

int parseProductListOverrideFile(ProductList *list, FILE *file) {
  list->count = 0;
  char line_text[kOverrideLineSize];
  long line = 0;
  while (fgets(line_text, sizeof line_text, file)) {
    ++line;
    // Lines starting with "//" are comments. A line whose first field is empty after trimming,
    // such as a blank line, is skipped, though the line number still advances.
    if (strncmp(line_text, "//", 2) == 0) continue;
    char *fields[kOverrideMaxFields];
    unsigned count = 0;
    splitText(line_text, ',', 1, fields, kOverrideMaxFields, &count);
    if (count == 0 || fields[0][0] == '\0') continue;

    // The limit is checked only when a real entry is met, so comment or blank lines after a full
    // list are still accepted.
    if (list->count >= kMaxProducts) return reportOverrideFileError("detected too many products");
    if (_stricmp(fields[0], kEntryType) != 0)
      return reportOverrideFileError("invalid entry type '%s' at line %ld", fields[0], line);
    // Five fields give product type, version, device type and device number; nine add driver type,
    // driver version and the two driver names; ten add the expected serial.
    if (count != 5 && count != 9 && count != 10)
      return reportOverrideFileError("entry at line %ld contains either too few or too many fields",
                                     line);
    // With five fields the driver is "winrt" version "4.00" with both names empty, and an empty
    // name passes isPlainDriverName.
    const char *driver_type = count >= 9 ? fields[5] : kDefaultDriverType;
    const char *driver_version = count >= 9 ? fields[6] : kDefaultDriverVersion;
    const char *driver_primary = count >= 9 ? fields[7] : "";
    const char *driver_secondary = count >= 9 ? fields[8] : "";
    const char *expected_serial = count >= 10 ? fields[9] : "";

    const ProductTypeInfo *product = nullptr;
    for (const ProductTypeInfo &row : productTypeTable) {
      if (_stricmp(row.name, fields[1]) != 0) continue;
      // The first row whose name matches case-insensitively decides, so a software row of that
      // name fails the entry rather than being passed over.
      if (!row.is_hardware_product)
        return reportOverrideFileError(
            "software product type '%s' at line %ld cannot be defined within entry type '%s'",
            fields[1], line, fields[0]);
      product = &row;
      break;
    }
    if (!product) return reportOverrideFileError("unknown product type '%s' at line %ld", fields[1], line);
    if (!isVersionString(fields[2]))
      return reportOverrideFileError("invalid version string '%s' at line %ld", fields[2], line);
    int device_type = 0;
    // The unknown-device row names no board either.
    if (!findDeviceTypeByDesc(static_cast<int>(product->product_id), fields[3], &device_type) ||
        device_type == kUnknownDeviceTypeId)
      return reportOverrideFileError("unknown device type '%s' at line %ld", fields[3], line);
    // The helper has already reported the failure, so 0 is returned directly.
    if (!checkOverrideDriverName(driver_primary, "primary driver name", line) ||
        !checkOverrideDriverName(driver_secondary, "secondary driver name", line))
      return 0;

    ProductRecord &rec = list->records[list->count];
    memset(&rec, 0, sizeof rec);
    rec.product_id = product->product_id;
    copyField(rec.name, sizeof rec.name, product->name);
    copyField(rec.version, sizeof rec.version, fields[2]);
    rec.is_hardware = 1;
    setProductDeviceType(&rec, device_type);
    rec.has_device_number = 1;
    // Leading sign and digits as written; strtol keeps an absurd number defined.
    rec.device_number = static_cast<uint32_t>(strtol(fields[4], nullptr, 10));
    const DeviceTypeInfo *info = findDeviceTypeInfo(device_type);
    rec.bus_type = info ? info->bus_type : 0;
    // The expected serial is kept only for device types with instance resolution type 1; for any
    // other type a tenth field is ignored.
    if (info && info->instance_resolution_type == 1) {
      rec.expected_serial_valid = 1;
      copyField(rec.expected_serial, sizeof rec.expected_serial, expected_serial);
    }
    copyField(rec.driver_type, sizeof rec.driver_type, driver_type);
    copyField(rec.driver_version, sizeof rec.driver_version, driver_version);
    copyField(rec.driver_name_primary, sizeof rec.driver_name_primary, driver_primary);
    copyField(rec.driver_name_secondary, sizeof rec.driver_name_secondary, driver_secondary);

    // Every earlier record here is hardware with a device number, so device numbers must be unique
    // across all entries, even of different products. The rejected record is cleared and the count
    // stays unchanged.
    for (int i = 0; i < list->count; ++i) {
      const ProductRecord &other = list->records[i];
      if (other.is_hardware == 1 && other.has_device_number == 1 &&
          other.device_number == rec.device_number) {
        memset(&rec, 0, sizeof rec);
        return reportOverrideFileError("the entry on line %ld requires a device id that is already in use",
                                       line);
      }
    }
    ++list->count;
  }
  return 1;
}

}  // namespace qav
