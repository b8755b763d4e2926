// The version, PC Card and WinRT key checks of the installation checks.
#include <windows.h>

#include <cctype>
#include <cstring>

#include "catalogue.h"
#include "checks.h"
#include "files.h"
#include "namedobj.h"
#include "osinfo.h"
#include "products.h"
#include "registry.h"
#include "text.h"

namespace qav {

namespace {

// A pair of versions known to work together. The table is consulted only for products 5 and 16
// below 6.21.
struct CompatiblePair {
  const char *vantrel_1553;  // version of product 5 or 16
  const char *vantrel_api;   // version of product 6
};

// Matching is exact on both strings: "6.10" paired with "4.64.01" matches only a record whose
// version reads exactly "4.64.01".
const CompatiblePair compatiblePairTable[] = {
    {"6.20", "5.00"},    {"6.10", "4.69"}, {"6.10", "4.64"}, {"6.10", "4.64.01"}, {"6.10", "4.64.02"},
    {"6.10", "4.66"},    {"6.00", "4.69"}, {"6.00", "4.64"}, {"6.00", "4.64.01"}, {"6.00", "4.64.02"},
    {"6.00", "4.66"},    {"5.50", "4.69"}, {"5.50", "4.64"}, {"5.50", "4.64.01"}, {"5.50", "4.64.02"},
    {"5.50", "4.66"},    {"5.40", "4.64"}, {"5.40", "4.62"}, {"5.40", "4.60"},    {"5.31", "4.60"},
    {"5.30", "4.60"},    {"5.30", "4.50"}, {"5.30", "4.52"}, {"5.30", "4.54"},    {"5.20", "4.50"},
    {"5.20", "4.52"},    {"5.20", "4.54"}, {"5.10", "4.40"}, {"5.00", "4.30"},    {"4.40", "4.30"},
    {"4.40", "4.37"},    {"4.30", "4.01"}, {"4.10", "4.00"}, {"4.00", "3.01"},    {"4.00", "3.22"},
};
// Makes a change to the number of rows show up at compile time.
static_assert(sizeof compatiblePairTable / sizeof compatiblePairTable[0] == 35,
              "35 pairs of versions known to work together");

// Versions below 'below' of product_id lack WDM support.
struct NonWdmRow {
  uint32_t product_id;
  const char *below;
};
// For example, product 11 whose version compareText places below "3.61" is reported.
const NonWdmRow nonWdmTable[] = {{6, "4.50"}, {11, "3.61"}, {13, "3.22"}};

// Multiple Plug and Play boards matter on 32-bit NT 5 and NT 6 only.
bool multiPnpSystem() {
  const uint32_t high = getOsVersionMask().high;
  return (high & QAV_OS_32BIT) && (high & (QAV_OS_FAMILY_NT5 | QAV_OS_FAMILY_NT6));
}

// driver_type must equal "winrt" exactly; the comparison is case-sensitive.
bool isWinRTBoard(const ProductRecord &rec) {
  return rec.is_hardware && strcmp(rec.driver_type, "winrt") == 0;
}

bool compatiblePairKnown(const char *vantrel_1553, const char *vantrel_api) {
  for (const CompatiblePair &pair : compatiblePairTable)
    if (strcmp(pair.vantrel_1553, vantrel_1553) == 0 && strcmp(pair.vantrel_api, vantrel_api) == 0)
      return true;
  return false;
}

// The decimal digits at the start of text; 0 when there are none. Digits past
// what 32 bits hold keep the value at its largest instead of wrapping.
uint32_t leadingNumber(const char *text) {
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<uint64_t>(*text - '0');
    // value is at most 0xFFFFFFFF before each step, so value * 10 + 9 cannot overflow 64 bits;
    // "4294967296" clamps to 0xFFFFFFFF.
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

// Once two or more WinRT PCI/PCMCIA boards with device numbers are present, recommends upgrading
// each product whose version lacks good multi-board support.
void checkMultiPnpVersions(const ProductList *list, IssueList *issues) {
  if (!multiPnpSystem()) return;
  int pnp_boards = 0;
  for (int i = 0; i < list->count; ++i) {
    const ProductRecord &rec = list->records[i];
    if (rec.has_device_number && isWinRTBoard(rec) &&
        (rec.bus_type == QAV_BUS_PCI || rec.bus_type == QAV_BUS_PCMCIA))
      ++pnp_boards;
  }
  if (pnp_boards < 2) return;
  // Holds the product ids already reported, so a product with several records yields one issue.
  uint32_t reported[kMaxProducts];
  int reported_count = 0;
  for (int i = 0; i < list->count; ++i) {
    const ProductRecord &rec = list->records[i];
    bool seen = false;
    for (int k = 0; k < reported_count && !seen; ++k) seen = reported[k] == rec.product_id;
    if (seen) continue;
    // Starting at 1 means a failed checkMultiPnpSupport adds no issue.
    int supported = 1;
    if (checkMultiPnpSupport(static_cast<int>(rec.product_id), rec.version, &supported) && !supported) {
      appendIssue(issues,
                  "A more recent version of '%s' is available which includes improved support for "
                  "systems with multiple plug-n-play devices installed.  We recommend upgrading to "
                  "the latest version (available at %s).  Contact our technical support staff (%s) "
                  "if you would like assistance.",
                  rec.name, downloadSiteAddress, supportMailAddress);
      reported[reported_count++] = rec.product_id;
    }
  }
}

// Finds the first PCMCIA board whose device_type_id is shared with a later hardware record, adds
// one explanatory issue and stops. The later record's bus is not checked.
void checkPcmciaDuplicates(const ProductList *list, IssueList *issues) {
  if (!multiPnpSystem()) return;
  for (int i = 0; i < list->count; ++i) {
    const ProductRecord &a = list->records[i];
    if (!a.is_hardware || a.bus_type != QAV_BUS_PCMCIA) continue;
    for (int j = i + 1; j < list->count; ++j) {
      const ProductRecord &b = list->records[j];
      if (!b.is_hardware || b.device_type_id != a.device_type_id) continue;
      appendIssue(issues,
                  "Detected multiple instances of the same PCMCIA device type %s installed. Each of "
                  "these devices was associated with a unique logical device id (0, 1, etc) when the "
                  "board software was installed. When opening a particular PCMCIA card on a system "
                  "with multiple instances of the same device type installed, the logical device id "
                  "is resolved to a particular device instance based upon the order that Windows "
                  "reports the device instances. The lowest logical device id resolves to the first "
                  "reported instance, the next lowest id resolves to the second reported instance, "
                  "and so on. In most cases, Windows enumerates PCMCIA slot 0, then slot 1, and so on "
                  "if all devices have been installed since the system was booted. Otherwise, "
                  "consistent instance resolution can be obtained by ejecting all instances of the "
                  "device type in question and re-inserting in the desired order (that is, the lowest "
                  "logical device id resolves to the first card inserted, the next lowest id resolves "
                  "to the second card inserted, and so on).",
                  a.device_type_name);
      return;
    }
  }
}

// Reports WinRT device subkeys that no installed board's device number uses. It fails only on an
// unknown OS or a registry read error.
int checkOrphanWinRTKeys(const ProductList *list, IssueList *issues) {
  const uint32_t high = getOsVersionMask().high;
  // On 64-bit systems the check is skipped and counts as a success.
  if (high & QAV_OS_64BIT) return 1;
  const char *service_key;
  if (high & QAV_OS_FAMILY_9X)
    service_key = "SYSTEM\\CurrentControlSet\\Services\\Class\\WinRT";
  else if (high & (QAV_OS_FAMILY_NT4 | QAV_OS_FAMILY_NT5 | QAV_OS_FAMILY_NT6))
    service_key = "SYSTEM\\CurrentControlSet\\Services\\WinRT";
  else
    return setLastErrorText("failed to obtain operating system version");
  // No WinRT service key means there is nothing to compare.
  if (!regKeyExists(service_key)) return 1;
  DWORD subkeys = 0;
  if (!countRegSubkeys(service_key, &subkeys))
    return setLastErrorText("failed to determine WinRT service key item count");
  for (DWORD index = 0; index < subkeys; ++index) {
    char name[64];
    // Names longer than the 64-byte buffer fail here and are tried again with a larger buffer.
    if (!enumRegSubkey(service_key, index, name, sizeof name)) {
      // A longer name, left by another vendor's software, cannot be a device
      // key of ours: pass it over instead of failing every probe.
      char longer[256];
      if (enumRegSubkey(service_key, index, longer, sizeof longer)) continue;
      return setLastErrorText("failed to enum WinRT service key subkey");
    }
    // The prefix test ignores case and covers exactly the 8 characters of "WinRTdev"; other
    // subkeys are ignored.
    if (_strnicmp(name, "WinRTdev", 8) != 0) continue;
    // "WinRTdev3" gives 3. A bare "WinRTdev" gives 0, which matches a board with device number 0.
    const uint32_t device = leadingNumber(name + 8);
    bool used = false;
    for (int i = 0; i < list->count && !used; ++i) {
      const ProductRecord &rec = list->records[i];
      used = rec.is_hardware && rec.has_device_number && rec.device_number == device;
    }
    if (!used)
      appendIssue(issues,
                  "Detected a WinRT driver installation for device %ld (key = '%s'). None of our "
                  "products are currently associated with this device id. This could indicate that one "
                  "of our products was incompletely uninstalled or that an unknown third-party board is "
                  "installed that uses WinRT. Please contact tech support (%s) for assistance.",
                  static_cast<long>(device), name, supportMailAddress);
  }
  return 1;
}

// Reports WinRT PCI boards older than their row in nonWdmTable. It always returns 1.
int checkNonWdmVersions(const ProductList *list, IssueList *issues) {
  if (!multiPnpSystem()) return 1;
  for (int i = 0; i < list->count; ++i) {
    const ProductRecord &rec = list->records[i];
    if (!isWinRTBoard(rec) || rec.bus_type != QAV_BUS_PCI) continue;
    for (const NonWdmRow &row : nonWdmTable) {
      if (row.product_id == rec.product_id && compareText(rec.version, row.below) < 0)
        appendIssue(issues,
                    "Detected version %s of %s installed. This version does not include WDM support for "
                    "Windows 2000/XP/Vista/7. This may cause conflicts with other installed devices. "
                    "Please upgrade to the most recent version (available at %s).",
                    rec.version, rec.name, downloadSiteAddress);
    }
  }
  return 1;
}

// Adds issues for product pairs known or suspected not to work together. A path lookup failure
// becomes an issue rather than an error.
void checkCompatibility(const ProductList *list, IssueList *issues, int installing) {
  LocalPathInfo paths;
  if (!getLocalPathInfo(&paths)) {
    appendIssue(issues, "Unable to evaluate application compatibility due to path detection failure.  Details: %s.",
                lastErrorText());
    return;
  }
  for (int i = 0; i < list->count; ++i) {
    const ProductRecord &a = list->records[i];
    // A product 6 record must share the first four characters of version: "4.30" with "4.30.02"
    // passes, "4.30" with "4.31" is reported.
    if (a.product_id == 7) {
      for (int j = 0; j < list->count; ++j) {
        const ProductRecord &b = list->records[j];
        if (b.product_id != 6 || strncmp(a.version, b.version, 4) == 0) continue;
        appendIssue(issues,
                    "Detected version %s of %s and version %s of %s.  These two versions are not "
                    "compatible with each other.  Version %s of %s requires version %s (or %s.x) of %s.  "
                    "This compatible version of %s may be available for download at %s.  If you need "
                    "assistance, please contact our technical support group (%s).",
                    a.version, a.name, b.version, b.name, a.version, a.name, a.version, a.version,
                    b.name, b.name, downloadSiteAddress, supportMailAddress);
        // One issue per product 7 record, even when several product 6 records mismatch.
        break;
      }
    } else if (a.product_id == 4 && strcmp(a.version, "3.10") == 0) {
      char path[2 * kLocalPathSize];
      char ll_version[32], install_version[32];
      // The issue needs all three: qav_ll.dll at or above "4, 0, 0, 0" by compareText, a readable
      // qav_install.dll, and that version below "3.00". Any failed version read means no issue.
      const bool new_ll =
          getFileVersionText(joinPath(paths.sysdir_x86, "qav_ll.dll", path, sizeof path), ll_version,
                             sizeof ll_version) &&
          compareText(ll_version, "4, 0, 0, 0") >= 0;
      const bool old_install =
          new_ll &&
          getFileVersionText(joinPath(paths.progfiles_x86,
                                      "arvendale engineering\\vantrel-arinc\\qav_install.dll", path,
                                      sizeof path),
                             install_version, sizeof install_version) &&
          compareText(install_version, "3.00") < 0;
      if (old_install) {
        char folder[2 * kLocalPathSize];
        joinPath(paths.progfiles_x86, "Arvendale Engineering\\Vantrel-ARINC", folder, sizeof folder);
        appendIssue(issues,
                    "An incompatibility between an installed device interface library (qav_ll.dll) and "
                    "Vantrel/ARINC v3.10 has been detected.  To resolve the incompatibility, either (1) "
                    "upgrade to the latest version of Vantrel/ARINC (available at %s), or (2) delete the "
                    "file qav_install.dll from the '%s' directory while Vantrel/ARINC is not running.  If "
                    "you need any assistance, please contact our technical support group (%s).",
                    downloadSiteAddress, folder, supportMailAddress);
      }
    } else if ((a.product_id == 5 || a.product_id == 16) && compareText(a.version, "6.21") < 0) {
      for (int j = 0; j < list->count; ++j) {
        const ProductRecord &b = list->records[j];
        if (b.product_id != 6 || compatiblePairKnown(a.version, b.version)) continue;
        appendIssue(issues,
                    "Unable to evaluate the compatibility between %s version '%s' (%s) and "
                    "Vantrel/1553-API version '%s' (%s). If both %s and Vantrel/1553-API are the latest "
                    "released versions (check %s for up-to-date version information), then disregard "
                    "this warning. Otherwise, please upgrade your %s and/or Vantrel/1553-API to the "
                    "latest released version(s). Software upgrades can be downloaded from %s.",
                    a.name, a.version, productStateText(list, i, installing), b.version,
                    productStateText(list, j, installing), a.name, downloadSiteAddress, a.name,
                    downloadSiteAddress);
        // One issue per product 5 or 16 record, for the first product 6 record whose pair is
        // unknown.
        break;
      }
    }
  }
}

}  // namespace qav
