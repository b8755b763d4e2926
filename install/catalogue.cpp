// Look-ups over the catalogues, the minimum-version checks and the load-time
// run-time tables with the catalogue self-check.
#include "catalogue.h"

#include <cstring>

#include "namedobj.h"
#include "osinfo.h"
#include "text.h"

namespace qav {

// Catalogue look-ups scan the built-in product and device-type tables linearly, by id or by a
// case-insensitive name prefix. The two minimum-version checks share one template that compares a
// version text against a per-product row. On process attach, initRuntimeTables clears the global
// named-object table and then fills the fixed-size pnpEnumTable from the device-type catalogue.
// The same pass checks the catalogues for inconsistencies. It shows one error box per problem and
// counts them instead of stopping at the first one. The filled table holds each distinct PnP enum
// string with its bus, length and vendor/device ids, and is zero-filled after the last row.
PnpEnumEntry pnpEnumTable[kPnpEnumTableSize];

namespace {

// Only the ASCII letters A–Z are shifted by 32 to lower case; every other byte, including
// non-ASCII, passes through unchanged.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// name equals the first strlen(name) characters of text, ignoring case.
bool nameStartsText(const char *name, const char *text) {
  for (; *name != '\0'; ++name, ++text) {
    if (lowerAscii(*name) != lowerAscii(*text)) return false;  // also text's end
  }
  // An empty name matches any text. For example, name "ABC" matches text "abc-123", but name
  // "abcd" does not match text "abc".
  return true;
}

template <int N>
int checkMinVersion(const ProductMinVersion (&table)[N], int product_id, const char *version,
                    int *supported) {
  // Only the first row with a matching product id is used; any later row for the same product is
  // never reached.
  for (const auto &row : table) {
    if (static_cast<int>(row.product_id) != product_id) continue;
    // Byte-wise, so "10.00" is older than "6.40".
    const int ok = compareText(version != nullptr ? version : "", row.min_version) >= 0;
    // A null version is compared as empty text. The return value of 1 only says the product has a
    // row; *supported separately says whether the version is at least the minimum, e.g. "6.50"
    // against "6.40" gives 1.
    if (supported != nullptr) *supported = ok ? 1 : 0;
    return 1;
  }
  // An unlisted product returns 0 and also clears *supported, so "not listed" and "too old" differ
  // only in the return value.
  if (supported != nullptr) *supported = 0;
  return 0;
}

// A null pointer and text equal to the placeholder both count as having no text.
bool hasText(const char *s, const char *none) { return s != nullptr && std::strcmp(s, none) != 0; }

}  // namespace

// Returns a pointer into the static table for the first matching row, or null when no row has the
// id.
const ProductTypeInfo *findProductTypeInfo(int product_id) {
  for (const auto &row : productTypeTable) {
    if (static_cast<int>(row.product_id) == product_id) return &row;
  }
  return nullptr;
}

const DeviceTypeInfo *findDeviceTypeInfo(int device_type_id) {
  for (const auto &row : deviceTypeTable) {
    if (row.device_type_id == device_type_id) return &row;
  }
  return nullptr;
}

// For an unknown id, *out is left untouched and the result of setLastErrorText is returned;
// otherwise the whole row is copied.
int getDeviceTypeInfo(int device_type_id, DeviceTypeInfo *out) {
  const DeviceTypeInfo *row = findDeviceTypeInfo(device_type_id);
  if (row == nullptr) {
    return setLastErrorText("invalid device type identifier '%ld'", static_cast<long>(device_type_id));
  }
  if (out != nullptr) *out = *row;
  return 1;
}

const char *getDeviceTypeName(int device_type_id) {
  const DeviceTypeInfo *row = findDeviceTypeInfo(device_type_id);
  return row != nullptr ? row->name : kUnknownTypeName;
}

// The first row whose name is a case-insensitive prefix of desc wins, so table order decides
// overlaps: with names "AB" and "ABC", desc "abc1" matches whichever row comes first. A null desc
// is treated as empty.
int findDeviceTypeByDesc(int product_id, const char *desc, int *device_type_id) {
  const char *text = desc != nullptr ? desc : "";
  if (text[0] != '\0') {
    for (const auto &row : deviceTypeTable) {
      if (nameStartsText(row.name, text)) {
        if (device_type_id != nullptr) *device_type_id = row.device_type_id;
        return 1;
      }
    }
  } else if (product_id == static_cast<int>(kVantrel1553ApiProductId)) {
    // The VxWorks-only package is installed without any board description.
    if (device_type_id != nullptr) *device_type_id = kVxWorksOnlyDeviceTypeId;
    return 1;
  }
  // This line is reached for a non-empty desc that no name prefixes, or for an empty desc with any
  // other product id.
  return setLastErrorText("invalid device desc '%s'", text);
}

int isIPCarrierDeviceType(int device_type_id) {
  switch (device_type_id) {
    case 131:
    case 133:
    case 260:
    case 261:
      return 1;
    default:
      return 0;
  }
}

int checkMultiPnpSupport(int product_id, const char *version, int *supported) {
  return checkMinVersion(multiPnpMinVersionTable, product_id, version, supported);
}

int check64BitSupport(int product_id, const char *version, int *supported) {
  return checkMinVersion(win64MinVersionTable, product_id, version, supported);
}

// A function-local static, built once on the first call, that bundles the three tables with their
// counts.
const CatalogueTables &builtInCatalogues() {
  static const CatalogueTables tables = {productTypeTable,    kProductTypeCount,
                                         deviceTypeTable,     kDeviceTypeCount,
                                         overloadedEnumTable, kOverloadedEnumCount};
  return tables;
}

// Returns the number of error boxes shown, so 0 means the catalogues passed every check.
int buildAndCheckRuntimeTables(const CatalogueTables &tables, PnpEnumEntry *pnp_table,
                               int pnp_capacity) {
  int boxes = 0;
  // Every inconsistency is one "Error" box; the check goes on after it.
#define QAV_CATALOGUE_ERROR(...) (showMessageBox("Error", MB_OK, __VA_ARGS__), ++boxes)
  int used = 0;
  if (pnp_table != nullptr && pnp_capacity > 0) {
    std::memset(pnp_table, 0, sizeof(PnpEnumEntry) * static_cast<size_t>(pnp_capacity));
  } else {
    // With no table, a capacity of 0 makes append a no-op, and the checks below still run.
    pnp_capacity = 0;
  }
  auto append = [&](uint32_t bus, const char *text, uint32_t ven, uint32_t dev) {
    // A full table keeps its rows: nothing is written past its end.
    if (used >= pnp_capacity) return;
    // The entry stores the catalogue's own pointer, not a copy, together with its strlen.
    pnp_table[used++] = {bus, text, static_cast<uint32_t>(std::strlen(text)), ven, dev};
  };

  for (int i = 0; i < tables.device_type_count; ++i) {
    const DeviceTypeInfo &row = tables.device_types[i];
    const bool has_enum = hasText(row.enum_string, kNoEnumString);
    if (has_enum && std::strlen(row.enum_string) > static_cast<size_t>(kMaxEnumStringLength)) {
      QAV_CATALOGUE_ERROR("Enum string for type '%s' is too long.", row.name);
    }
    // Only PCI, PCMCIA and USB rows reach the PnP table; rows on other buses stop after the length
    // check.
    if (row.bus_type != QAV_BUS_PCI && row.bus_type != QAV_BUS_PCMCIA &&
        row.bus_type != QAV_BUS_USB) {
      continue;
    }
    if (!has_enum) {
      // Without a string there is nothing to enumerate by, nor to compare.
      QAV_CATALOGUE_ERROR("Enum string is required for all PNP boards.");
      continue;
    }

    // A string already appended by an earlier row is not added again, but the overload and
    // conflict checks below still run for this row.
    bool seen = false;
    for (int k = 0; k < used && !seen; ++k) {
      seen = std::strcmp(pnp_table[k].enum_string, row.enum_string) == 0;
    }
    if (!seen) {
      append(row.bus_type, row.enum_string, row.ven_id, row.dev_id);
      if (row.bus_type == QAV_BUS_USB) {
        const bool has_default = hasText(row.default_enum_string, kNoEnumString);
        // A USB board gets a second entry under its default string and default device id, so these
        // must be present and non-zero, and must differ from the primary string and id.
        if (!has_default || row.default_dev_id == 0 ||
            std::strcmp(row.default_enum_string, row.enum_string) == 0 ||
            row.default_dev_id == row.dev_id) {
          QAV_CATALOGUE_ERROR(
              "Unique default enum string and device id are required for all USB boards.");
        }
        // Appended even when it is "< none >"; only a null pointer (which
        // would end the table early) is passed over.
        if (row.default_enum_string != nullptr)
          append(row.bus_type, row.default_enum_string, row.ven_id, row.default_dev_id);
      }
    }

    // The first overloaded group whose substring occurs in this row's string is chosen. Rows in
    // such a group skip the pairwise conflict scan.
    const OverloadedEnumEntry *group = nullptr;
    for (int g = 0; g < tables.overloaded_count && group == nullptr; ++g) {
      const char *part = tables.overloaded[g].enum_substring;
      if (part != nullptr && std::strstr(row.enum_string, part) != nullptr) {
        group = &tables.overloaded[g];
      }
    }
    if (group != nullptr) {
      bool allowed = false;
      // The allowed list ends at its first zero or after kOverloadedAllowedTypes entries.
      for (int k = 0; k < kOverloadedAllowedTypes && group->allowed_device_types[k] != 0; ++k) {
        allowed = allowed || group->allowed_device_types[k] == row.device_type_id;
      }
      if (!allowed) {
        QAV_CATALOGUE_ERROR("Device type '%s' uses overloaded enum string '%s'.", row.name,
                            row.enum_string);
      }
      continue;
    }
    // A clash is any other row whose enum or default string occurs inside this row's string, e.g.
    // "ABC" inside "ABC2". Two equal PnP strings are therefore reported from both sides.
    for (int j = 0; j < tables.device_type_count; ++j) {
      if (j == i) continue;
      const DeviceTypeInfo &other = tables.device_types[j];
      const bool clash =
          (other.enum_string != nullptr && std::strstr(row.enum_string, other.enum_string)) ||
          (other.default_enum_string != nullptr &&
           std::strstr(row.enum_string, other.default_enum_string));
      if (clash) {
        QAV_CATALOGUE_ERROR("Enum string conflict between device types '%s' and '%s'.",
                            row.name, other.name);
      }
    }
  }

  for (int i = 0; i < tables.product_count; ++i) {
    const ProductTypeInfo &p = tables.products[i];
    const long id = static_cast<long>(p.product_id);
    // strnlen is bounded by the array size, so an id_string that fills the array without a
    // terminator is measured as the full array.
    const size_t len = strnlen(p.id_string, sizeof p.id_string);
    if (len != static_cast<size_t>(kIdStringLength)) {
      QAV_CATALOGUE_ERROR("The id string for product id %ld has an invalid length.", id);
    }
    bool upper = false;
    for (size_t k = 0; k < len && k < static_cast<size_t>(kIdStringLength); ++k) {
      upper = upper || (p.id_string[k] >= 'A' && p.id_string[k] <= 'Z');
    }
    if (upper) {
      QAV_CATALOGUE_ERROR("The id string for product id %ld contains upper-case character(s).", id);
    }
    // Each equal pair is reported once from each side, so it produces two boxes.
    for (int j = 0; j < tables.product_count; ++j) {
      const ProductTypeInfo &other = tables.products[j];
      if (j != i && std::strncmp(p.id_string, other.id_string, sizeof p.id_string) == 0) {
        QAV_CATALOGUE_ERROR(
            "The id string for product id %ld is the same as the id string for product id %ld.",
            id, static_cast<long>(other.product_id));
      }
    }
  }
#undef QAV_CATALOGUE_ERROR
  return boxes;
}

void initRuntimeTables(DWORD reason) {
  // Only process attach does any work; every other reason returns at once.
  if (reason != DLL_PROCESS_ATTACH) return;
  clearGlobalNamedObjectTable();
  // The box count is discarded here, so the boxes themselves are the only report of a failed
  // check.
  buildAndCheckRuntimeTables(builtInCatalogues(), pnpEnumTable, kPnpEnumTableSize);
}

}  // namespace qav
