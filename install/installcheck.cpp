/*
 * Checks a planned installation against the products already on the machine and writes a report of
 * what is wrong. QAV_DLL_RunInstallErrorCheck clears the shared issue list and then converts the
 * caller's versioned description into a ProductRecord. convertInstallDesc copies only the bytes of
 * the stated layout, derives the driver fields and checks every text and hardware setting. The
 * export then rebuilds the shared product list and runs the patch or other-version test, the
 * device-id test, the serial-setup test and the general installation checks, each of which appends
 * to installIssueList. After the null tests, a failure writes a report that carries the failure
 * text; a successful run writes one only when issues were found.
 */
#include "installcheck.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "frame.h"
#include "namedobj.h"
#include "osinfo.h"
#include "products.h"
#include "registry.h"
#include "sharedfiles.h"
#include "text.h"

namespace qav {

// Cleared at the start of every QAV_DLL_RunInstallErrorCheck call; its count is what the caller
// gets back as issue_count.
IssueList installIssueList;
// Rebuilt from the machine by buildProductList on each check run.
ProductList installProductList;

namespace {

// A product with this id gets kVantrel1553MonRecordName in its record instead of the catalogue's
// name (see convertInstallDesc).
constexpr int kVantrel1553MonProductId = 16;
const char kVantrel1553MonRecordName[] = "Vantrel-1553-MON";

// A text field of the description, copied out without reading past the
// field. Installers are told to end every text inside its field; one that
// does not is refused by the step that uses it, with the field's bytes as
// the quoted text, rather than cut into a different value.
template <int N>
struct DescText {
  // N + 1 bytes, so a field that fills all N bytes without a terminator still gets one here.
  char text[N + 1];
  bool terminated;
};

template <int N>
DescText<N> descText(const char (&field)[N]) {
  // A 10-byte field holding "12" then zeros gives text "12" and terminated true; ten digits with
  // no zero byte give all ten digits and terminated false.
  DescText<N> out;
  const void *end = memchr(field, '\0', N);
  const int length = end ? static_cast<int>(static_cast<const char *>(end) - field) : N;
  memcpy(out.text, field, static_cast<size_t>(length));
  out.text[length] = '\0';
  out.terminated = end != nullptr;
  return out;
}

// Every layout version, so that a description is read through its own.
union DescCopy {
  // The union is as large as the largest layout, so copying any version's size into it stays in
  // bounds.
  QAV_INSTALL_DESC_V1 v1;
  QAV_INSTALL_DESC_V2 v2;
  QAV_INSTALL_DESC_V3 v3;
  QAV_INSTALL_DESC v4;
};

// 0 stands for an unknown version, and convertInstallDesc refuses it.
int descSize(int version) {
  switch (version) {
    case 1: return QAV_INSTALL_DESC_SIZE_V1;
    case 2: return QAV_INSTALL_DESC_SIZE_V2;
    case 3: return QAV_INSTALL_DESC_SIZE_V3;
    case 4: return QAV_INSTALL_DESC_SIZE_V4;
    default: return 0;
  }
}

int refuseUnterminated(const char *field, int field_size) {
  return setLastErrorText("invalid QAV_INSTALL_DESC field %s (the text does not end within its %ld characters)",
                          field, static_cast<long>(field_size));
}

// Whole texts only: optional "0x", then one to eight significant hex digits.
// Anything else, an empty text included, reads as 0, which every caller
// refuses.
uint32_t parseHex(const char *text, bool terminated) {
  // An unterminated field reads as 0, so the caller refuses it instead of parsing a cut value.
  if (!terminated) return 0;
  const char *p = text;
  // "0xD0000" reads as 0xD0000, while "0x" alone reaches the empty test below and reads as 0.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  if (*p == '\0') return 0;
  uint64_t value = 0;
  for (; *p != '\0'; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') digit = *p - '0';
    else if (*p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
    else return 0;
    value = value * 16 + static_cast<uint64_t>(digit);
    // Checked after every digit, so the 64-bit value never grows past 0xFFFFFFFF * 16 + 15;
    // "100000000" (nine digits) reads as 0.
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(value);
}

// Decimal digits only, within 32 bits; anything else reads as 0.
uint32_t parseDecimal(const char *text, bool terminated) {
  // "0" also reads as 0, which the IRQ check refuses along with the other errors.
  if (!terminated || *text == '\0') return 0;
  uint64_t value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(value);
}

// A device number as installed boards record it: an optional minus and
// decimal digits that print back to the same text with "%ld".
bool parseDeviceNumber(const char *text, long *value) {
  // "+5", "5x" and "" are refused by the digit tests below.
  const char *p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (*p < '0' || *p > '9') return false;
  long long magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    // The limit is 2147483648, not 2147483647, so that "-2147483648" can pass; a positive
    // 2147483648 is refused at the next range test.
    if (magnitude > 2147483648LL) return false;
  }
  if (*p != '\0') return false;
  const long long signed_value = negative ? -magnitude : magnitude;
  if (signed_value > 2147483647LL) return false;
  // Printing the value back refuses texts such as "007" or "-0", which would print as "7" and "0";
  // 16 bytes hold "-2147483648".
  char printed[16];
  formatText(printed, sizeof printed, "%ld", static_cast<long>(signed_value));
  if (strcmp(printed, text) != 0) return false;
  *value = static_cast<long>(signed_value);
  return true;
}

// A window of count bytes at address must lie inside the 32-bit space.
bool windowFits(uint32_t address, uint32_t count) {
  // The sum is taken in 64 bits. Address 0xFFFFF000 with count 0x1000 ends at 0xFFFFFFFF and fits,
  // but count 0x1001 does not. Callers refuse a count of 0 before this test, because 0 would give
  // address - 1.
  return static_cast<uint64_t>(address) + count - 1 <= 0xFFFFFFFFull;
}

int checkPlainDriverName(const char *name, const char *what) {
  // The failure text quotes the refused name and says which of the two names it was.
  if (isPlainDriverName(name)) return 1;
  return setLastErrorText("invalid %s '%s' (a driver name must not contain a path, a drive or '..')", what,
                          name);
}

// The driver and serial fields that the description gives or implies.
struct DerivedFields {
  // All fields start zeroed, so a layout without a field leaves it empty and the defaults in
  // deriveFields apply.
  char driver_type[QAV_DRIVER_TEXT_SIZE];
  char driver_version[QAV_DRIVER_TEXT_SIZE];
  char name_primary[QAV_DRIVER_NAME_SIZE];
  char name_secondary[QAV_DRIVER_NAME_SIZE];
  int expected_serial_valid;
  char expected_serial[QAV_PRODUCT_SERIAL_SIZE];
};

template <int N>
int takeDriverText(const char (&field)[N], const char *field_name, char *out, int out_size) {
  // The field name goes into the failure text, together with the field's size.
  DescText<N> text = descText(field);
  if (!text.terminated) return refuseUnterminated(field_name, N);
  copyField(out, out_size, text.text);
  return 1;
}

// Versions 1 and 2 carry no driver fields. Versions 3 and 4 keep the driver names at their own
// offsets, so each is read through its own layout member.
int deriveFields(const DescCopy &d, int version, DerivedFields *out) {
  memset(out, 0, sizeof *out);
  if (version >= 3) {
    if (!takeDriverText(d.v3.szDriverType, "szDriverType", out->driver_type, sizeof out->driver_type) ||
        !takeDriverText(d.v3.szDriverVer, "szDriverVer", out->driver_version, sizeof out->driver_version))
      return 0;
    if (version == 3) {
      if (!takeDriverText(d.v3.szDriverNamePri, "szDriverNamePri", out->name_primary, sizeof out->name_primary) ||
          !takeDriverText(d.v3.szDriverNameSec, "szDriverNameSec", out->name_secondary,
                          sizeof out->name_secondary))
        return 0;
    } else {
      if (!takeDriverText(d.v4.szDriverNamePri, "szDriverNamePri", out->name_primary, sizeof out->name_primary) ||
          !takeDriverText(d.v4.szDriverNameSec, "szDriverNameSec", out->name_secondary,
                          sizeof out->name_secondary))
        return 0;
    }
  }
  // A v1 description therefore gets type "winrt" and version "4.00". A v3 description with type
  // "x" and an empty version keeps the empty version.
  if (out->driver_type[0] == '\0') copyField(out->driver_type, sizeof out->driver_type, "winrt");
  if (out->driver_version[0] == '\0')
    copyField(out->driver_version, sizeof out->driver_version,
              strcmp(out->driver_type, "winrt") == 0 ? "4.00" : "");
  // Only version 4 has an expected serial, and it is read only when its flag is set; otherwise the
  // serial stays empty and invalid.
  if (version == 4 && d.v4.bExpSerialValid) {
    out->expected_serial_valid = d.v4.bExpSerialValid;
    if (!takeDriverText(d.v4.szExpSerial, "szExpSerial", out->expected_serial, sizeof out->expected_serial))
      return 0;
  }
  return 1;
}

// Shows the description's texts through descText, so an unterminated field still prints within its
// bytes; the driver fields shown are the derived ones.
void showInstallParams(const DescCopy &d, uint32_t flags, const DerivedFields &f) {
  const QAV_INSTALL_DESC_V1 &c = d.v1;
  showMessageBox("Installation Error-Checking Parameters", MB_OK,
                 "nStructVer: %ld\nnInstallType: %ld\nszVersion: '%s'\nszDevNum: '%s'\nszBoardType: "
                 "'%s'\nszBaseAddr: '%s'\nszMemSize: '%s'\nszBaseIO: '%s'\nszIoSize: '%s'\nszIRQ: "
                 "'%s'\nbHasDependency: %ld\nnDependencyHWID: %ld\nnFlags: %ld\nszDriverType: "
                 "'%s'\nszDriverVer: '%s'\nszDriverNamePri: '%s'\nszDriverNameSec: "
                 "'%s'\nbExpSerialValid: %ld\nszExpSerial: '%s'",
                 static_cast<long>(c.nStructVer), static_cast<long>(c.nInstallType),
                 descText(c.szVersion).text, descText(c.szDevNum).text, descText(c.szBoardType).text,
                 descText(c.szBaseAddr).text, descText(c.szMemSize).text, descText(c.szBaseIO).text,
                 descText(c.szIoSize).text, descText(c.szIRQ).text, static_cast<long>(c.bHasDependency),
                 static_cast<long>(c.nDependencyHWID), static_cast<long>(flags), f.driver_type,
                 f.driver_version, f.name_primary, f.name_secondary,
                 static_cast<long>(f.expected_serial_valid), f.expected_serial);
}

// Steps in order: board type, device number, the type's bus and resource flags, each resource the
// type needs, then the driver names. The first failure ends the call with its own text.
int convertHardware(const QAV_INSTALL_DESC_V1 &c, const DerivedFields &f, ProductRecord *out) {
  const DescText<128> board = descText(c.szBoardType);
  int type_id = 0;
  if (!board.terminated) return setLastErrorText("invalid device desc '%s'", board.text);
  if (!findDeviceTypeByDesc(static_cast<int>(out->product_id), board.text, &type_id)) return 0;
  // The catalogue's unknown-device row names no board that could be installed.
  if (type_id == kUnknownDeviceTypeId) return setLastErrorText("invalid device desc '%s'", board.text);
  setProductDeviceType(out, type_id);

  const DescText<10> number = descText(c.szDevNum);
  // An empty device number means none is set, and has_device_number stays at the 0 set by the
  // caller's memset.
  if (number.text[0] != '\0') {
    long value = 0;
    if (!number.terminated || !parseDeviceNumber(number.text, &value))
      return setLastErrorText("invalid device id '%s'", number.text);
    out->has_device_number = 1;
    // A negative number is kept in two's complement; checkDuplicateDeviceId casts it back to int32
    // when printing.
    out->device_number = static_cast<uint32_t>(value);
  }

  const DeviceTypeInfo *info = findDeviceTypeInfo(type_id);
  if (!info) return setLastErrorText("invalid device type identifier '%ld'", static_cast<long>(type_id));
  out->bus_type = info->bus_type;
  out->resource_flags = info->resource_flags;

  if (out->resource_flags & QAV_RES_MEMORY) {
    const DescText<20> addr = descText(c.szBaseAddr), size = descText(c.szMemSize);
    out->memory_address = parseHex(addr.text, addr.terminated);
    out->memory_count = parseHex(size.text, size.terminated);
    if (out->memory_address == 0 || out->memory_count == 0 ||
        !windowFits(out->memory_address, out->memory_count))
      return setLastErrorText("invalid device memory settings (addr '%s', size '%s')", addr.text, size.text);
  }
  if (out->resource_flags & QAV_RES_IO_PORTS) {
    const DescText<20> addr = descText(c.szBaseIO), size = descText(c.szIoSize);
    out->io_address = parseHex(addr.text, addr.terminated);
    out->io_count = parseHex(size.text, size.terminated);
    if (out->io_address == 0 || out->io_count == 0 || !windowFits(out->io_address, out->io_count))
      return setLastErrorText("invalid device I/O settings (addr '%s', size '%s')", addr.text, size.text);
  }
  if (out->resource_flags & QAV_RES_INTERRUPT) {
    const DescText<10> irq = descText(c.szIRQ);
    // An empty, terminated IRQ text clears the interrupt flag, so the board is recorded without an
    // interrupt. An unterminated field parses as 0 and is refused.
    if (irq.terminated && irq.text[0] == '\0') {
      out->resource_flags &= ~QAV_RES_INTERRUPT;
    } else {
      out->irq = parseDecimal(irq.text, irq.terminated);
      if (out->irq == 0) return setLastErrorText("invalid device IRQ '%s'", irq.text);
    }
  }

  // The names become parts of device paths and library file names.
  if (!checkPlainDriverName(f.name_primary, "primary driver name") ||
      !checkPlainDriverName(f.name_secondary, "secondary driver name"))
    return 0;
  copyField(out->driver_type, sizeof out->driver_type, f.driver_type);
  copyField(out->driver_version, sizeof out->driver_version, f.driver_version);
  copyField(out->driver_name_primary, sizeof out->driver_name_primary, f.name_primary);
  copyField(out->driver_name_secondary, sizeof out->driver_name_secondary, f.name_secondary);
  out->expected_serial_valid = f.expected_serial_valid;
  copyField(out->expected_serial, sizeof out->expected_serial, f.expected_serial);
  // Always 0 for a record built from a description.
  out->flex_setup = 0;
  return 1;
}

// Reads a REG_SZ value of the key into buf; 0 when it is missing, of another
// type or longer than the buffer.
int readTextSetting(const char *key, const char *name, char *buf, int buf_size) {
  // The first query passes no buffer and only learns the value's type.
  BYTE type = 0;
  if (buf_size <= 0 || !queryRegValue(key, name, nullptr, 0, &type) || type != REG_SZ) return 0;
  // Zeroed first so a value shorter than the buffer ends terminated; the last byte is forced to
  // '\0' as well.
  memset(buf, 0, static_cast<size_t>(buf_size));
  if (!readRegValue(key, name, buf, static_cast<DWORD>(buf_size))) return 0;
  buf[buf_size - 1] = '\0';
  return 1;
}

// The report's lines; each '\n' becomes CR LF through the text-mode file.
bool writeReportLines(FILE *file, int failed, const char *failure, const IssueList *issues) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char clock[16], date[16], os[kReportOsTextSize] = "";
  formatText(clock, sizeof clock, "%02u:%02u:%02u", now.wHour, now.wMinute, now.wSecond);
  // The date comes out as MM/DD/YY, the year taken modulo 100.
  formatText(date, sizeof date, "%02u/%02u/%02u", now.wMonth, now.wDay, now.wYear % 100u);
  describeCurrentOs(os, sizeof os);

  fputs("Tolvaren\n", file);
  fprintf(file, "QAV Installation Error-Detection Utility v%s\n", kLibraryVersion);
  fputs("Inspection Results\n\n", file);
  fprintf(file, "Report generated at %s on %s\n", clock, date);
  fprintf(file, "Target machine running %s\n\n", os);
  if (failed) {
    fprintf(file, "Failed to complete the installation error-check: %s.\n", failure);
  } else {
    const char *p = issues->text;
    const char *end = issues->text + issues->length;
    // issues->text holds '\n'-separated lines, and each is printed as "(#n) line" followed by a
    // blank line. The loop stops after count lines or at the end of the text, whichever comes
    // first.
    for (long n = 1; n <= issues->count && p < end; ++n) {
      const char *line_end = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!line_end) line_end = end;
      fprintf(file, "(#%ld) ", n);
      fwrite(p, 1, static_cast<size_t>(line_end - p), file);
      fputs("\n\n", file);
      // A last line with no '\n' moves p to end, which ends the loop.
      p = line_end < end ? line_end + 1 : end;
    }
  }
  // ferror catches a failure in any of the writes above, not only the last one.
  return ferror(file) == 0;
}

// Returns 0 even when the report was written. writeErrorCheckReport may replace the last error
// text with its own, quoting the original one.
int failWithReport(const char *report_path) {
  writeErrorCheckReport(report_path, 1, &installIssueList);
  return 0;
}

}  // namespace

int convertInstallDesc(const QAV_INSTALL_DESC *desc, ProductRecord *out, uint32_t *flags) {
  int version = 0;
  // The version is read before the layout is known; memcpy reads it without treating desc as a
  // whole QAV_INSTALL_DESC.
  memcpy(&version, &desc->nStructVer, sizeof version);
  const int size = descSize(version);
  if (size == 0)
    return setLastErrorText(
        "the installer and utility library are incompatible (incompatible QAV_INSTALL_DESC versions)");
  // Only the bytes of the version given: an older installer's description
  // may end right where its own layout ends.
  DescCopy d;
  memset(&d, 0, sizeof d);
  memcpy(&d, desc, static_cast<size_t>(size));
  const QAV_INSTALL_DESC_V1 &c = d.v1;

  *flags = version == 1 ? 0 : d.v2.nFlags;
  DerivedFields derived;
  if (!deriveFields(d, version, &derived)) return 0;
  // Shown before the product and version checks, so a description refused below can still be
  // inspected.
  if (isRegOptionPresent(kOptDisplayInstallCheckParams)) showInstallParams(d, *flags, derived);

  // Starts the record zeroed, so has_device_number, has_serial and the resource fields begin at 0.
  memset(out, 0, sizeof *out);
  const ProductTypeInfo *product = findProductTypeInfo(c.nInstallType);
  if (!product) return setLastErrorText("invalid product type identifier '%ld'", static_cast<long>(c.nInstallType));
  out->product_id = product->product_id;
  out->is_hardware = static_cast<int>(product->is_hardware_product);
  copyField(out->name, sizeof out->name,
            product->product_id == kVantrel1553MonProductId ? kVantrel1553MonRecordName : product->name);

  const DescText<32> version_text = descText(c.szVersion);
  if (!version_text.terminated || !isVersionString(version_text.text))
    return setLastErrorText("invalid product version '%s'", version_text.text);
  copyField(out->version, sizeof out->version, version_text.text);
  out->has_serial = 0;

  // A software product gets its supported device types and, optionally, a dependency board type.
  // No hardware checks run, and the derived driver fields are not copied.
  if (!out->is_hardware) {
    if (!fillSupportedDeviceTypes(static_cast<int>(out->product_id), out)) return 0;
    if (c.bHasDependency && !setProductBoardType(out, c.nDependencyHWID)) return 0;
    return 1;
  }
  return convertHardware(c, derived, out);
}

// Compacts the list in place. Removing id 3 from [3, 5, 3, 7] leaves [5, 7], count 2, with the two
// freed slots zeroed. When no record matched, an issue is added instead.
void removePatchedProduct(ProductList *list, IssueList *issues, uint32_t product_id, const char *name) {
  bool found = false;
  int kept = 0;
  for (int i = 0; i < list->count; ++i) {
    if (list->records[i].product_id == product_id) {
      found = true;
      continue;
    }
    if (kept != i) memcpy(&list->records[kept], &list->records[i], sizeof list->records[i]);
    ++kept;
  }
  if (kept < list->count) memset(&list->records[kept], 0, sizeof list->records[0] * (list->count - kept));
  list->count = kept;
  if (!found)
    appendIssue(issues,
                "A '%s' patch is currently being installed, but no version of '%s' is currently "
                "installed.  Please contact technical support for assistance (%s).",
                name, name, supportMailAddress);
}

void checkOtherVersion(const ProductList *list, IssueList *issues, uint32_t product_id,
                       const char *version) {
  for (int i = 0; i < list->count; ++i) {
    const ProductRecord &rec = list->records[i];
    // An installed record of the same product and the same version adds no issue; only the first
    // record with a different version is reported.
    if (rec.product_id != product_id || compareText(rec.version, version) == 0) continue;
    appendIssue(issues,
                "Detected version '%s' of '%s' already installed on this machine. Please uninstall the "
                "currently-installed version before installing version '%s'.",
                rec.version, rec.name, version);
    return;
  }
}

void checkDuplicateDeviceId(const ProductList *list, IssueList *issues, uint32_t device_number) {
  for (int i = 0; i < list->count; ++i) {
    const ProductRecord &rec = list->records[i];
    // Only hardware records that carry a device number are compared, and at most one issue is
    // added.
    if (!rec.is_hardware || !rec.has_device_number || rec.device_number != device_number) continue;
    appendIssue(issues,
                "Device id '%ld' is already in use. Please select a different device id for this "
                "product installation.",
                static_cast<long>(static_cast<int32_t>(device_number)));
    return;
  }
}

void checkSerialSetup(const ProductList *list, IssueList *issues, const ProductRecord *rec) {
  if (!rec->is_hardware || !rec->has_device_number) return;
  const DeviceTypeInfo *info = findDeviceTypeInfo(rec->device_type_id);
  // Applies only to device types with instance_resolution_type 1 when a board of that type is
  // already installed.
  if (!info || info->instance_resolution_type != 1) return;
  if (!isDeviceTypeInstalled(list, rec->device_type_id)) return;
  char location[kSetupLocationSize];
  char utility[kSetupUtilitySize];
  getSetupUtilityLocation(info, location, sizeof location, utility, sizeof utility);
  const char *type = rec->device_type_name;
  appendIssue(issues,
              "When setting up multiple %s devices in the same computer, each %s device ID must be "
              "associated with a unique and valid %s serial number.   To finish setting up the %s device "
              "you are installing, you will need to run the '%s' utility at '%s' after completing the "
              "current installation.",
              type, type, type, type, utility, location);
}

void getSetupUtilityLocation(const DeviceTypeInfo *type, char *location, int location_size,
                             char *utility, int utility_size) {
  // A null type, or an owner missing from the catalogue, leaves owner_name empty and all registry
  // reads skipped.
  const ProductTypeInfo *owner =
      type ? findProductTypeInfo(static_cast<int>(type->owner_product_id)) : nullptr;
  const char *owner_name = owner ? owner->name : "";
  char key[kRegPathSize];
  // A key that does not fit is not read: a cut name would be another key.
  const bool have_key =
      owner && formatText(key, sizeof key, "Software32\\Arvendale Engineering\\%s", owner_name) &&
      strlen(key) == strlen("Software32\\Arvendale Engineering\\") + strlen(owner_name);

  char group[kStartMenuGroupSize];
  if (!have_key || !readTextSetting(key, "StartMenuGroup", group, sizeof group))
    formatText(group, sizeof group, "%s", owner_name);
  if (utility && utility_size > 0 &&
      (!have_key || !readTextSetting(key, "DriverPackageSetupDevs", utility, utility_size)))
    formatText(utility, utility_size, "%s", "Setup Devices");
  // For example, with no registry values the result is "Start -> Programs -> <owner name> -> Setup
  // Devices".
  if (location && location_size > 0)
    formatText(location, location_size, "Start -> Programs -> %s -> %s", group,
               utility && utility_size > 0 ? utility : "Setup Devices");
}

int writeErrorCheckReport(const char *path, int failed, const IssueList *issues) {
  // The failure being reported, kept before anything here can replace it.
  char failure[kErrorTextSize];
  // Copied now, because setLastErrorText below would overwrite the text that is being reported.
  formatText(failure, sizeof failure, "%s", lastErrorText());
  FILE *file = fopen(path, "wt");  // CR LF line ends whatever the caller's default file mode
  bool ok = file != nullptr;
  if (ok) ok = writeReportLines(file, failed, failure, issues);
  // fclose is checked as well, since buffered data is written out then.
  if (file && fclose(file) != 0) ok = false;
  if (ok) return 1;
  // When the report itself failed to be written, the original failure is kept inside the new text
  // as its details.
  if (failed)
    return setLastErrorText("failed to write installation error-check report '%s' (details: %s)", path,
                            failure);
  return setLastErrorText("failed to write installation error-check report '%s'", path);
}

}  // namespace qav

using namespace qav;

extern "C" QAV_API int QAV_CALL QAV_DLL_RunInstallErrorCheck(const QAV_INSTALL_DESC *desc,
                                                             const char *report_path, int *issue_count) {
  // Cleared before the null tests, so a refused call does not leave the previous run's issues
  // behind.
  clearIssueList(&installIssueList);
  if (issue_count) *issue_count = 0;
  // Without a description, a path and an answer field there is nothing to
  // check and nowhere to report: no file is written.
  if (!desc || !report_path || !issue_count)
    return setLastErrorText("invalid null parameter was supplied to QAV_DLL_RunInstallErrorCheck");
  // Initialises the library on the caller's behalf, passing the library's own version, which the
  // version checks of QAV_DLL_InitLibrary accept.
  if (!libraryInitialized && !QAV_DLL_InitLibrary(kLibraryVersion)) return failWithReport(report_path);

  char pin_err[kErrorTextSize];
  pinSharedLibraries(pin_err);  // the check goes on whether or not the counts could be pinned

  ProductRecord rec;
  uint32_t flags = 0;
  if (!convertInstallDesc(desc, &rec, &flags)) return failWithReport(report_path);
  if (!buildProductList(&installProductList, 1)) return failWithReport(report_path);

  // For a patch, the product's installed records leave the list, so the later checks do not count
  // them as already installed.
  if (flags & QAV_INSTALL_FLAG_PATCH)
    removePatchedProduct(&installProductList, &installIssueList, rec.product_id, rec.name);
  else
    checkOtherVersion(&installProductList, &installIssueList, rec.product_id, rec.version);
  // Only a hardware product with a device number can clash with another board's id.
  if (rec.is_hardware && rec.has_device_number)
    checkDuplicateDeviceId(&installProductList, &installIssueList, rec.device_number);
  checkSerialSetup(&installProductList, &installIssueList, &rec);
  if (!runInstallationChecks(&installProductList, &installIssueList, flags, 1, &rec))
    return failWithReport(report_path);

  *issue_count = installIssueList.count;
  // A run with no issues writes no file. A failed report write returns 0 even though issue_count
  // is already set.
  if (installIssueList.count > 0 && !writeErrorCheckReport(report_path, 0, &installIssueList)) return 0;
  return 1;
}
