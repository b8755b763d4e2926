// The product family as the library knows it: the product catalogue, the
// device-type catalogue, the family's shared library files, the minimum
// product versions for two features, and the run-time Plug and Play
// enumeration table built from the device-type catalogue when the library
// is loaded.
//
// Everything else names products and boards by the numeric ids of these
// catalogues. All look-ups are linear scans in row order (the order is part
// of the meaning: it is the search order), take no lock and allocate nothing.
#pragma once

#include <windows.h>
#include <cstddef>
#include <cstdint>

// Bus type codes (QAV_BUS_*) are part of the exported interface.
#include "qav_install.h"

namespace qav {

// Resources that an ISA board's WinRT device parameters hold.
constexpr uint32_t kResourceMemory = 1;
constexpr uint32_t kResourceIoPorts = 2;
constexpr uint32_t kResourceInterrupt = 4;

constexpr int kCatalogueNameSize = 64;   // catalogue names, terminator included
constexpr int kIdStringSize = 4;         // three characters and the terminator
constexpr int kIdStringLength = 3;
constexpr int kMaxEnumStringLength = 63; // enumeration strings are shorter than 64

constexpr int kProductTypeCount = 25;
constexpr int kDeviceTypeCount = 76;
constexpr int kSystemLibraryCount = 43;
constexpr int kOverloadedEnumCount = 4;
constexpr int kOverloadedAllowedTypes = 7;   // list ends at the first 0
constexpr int kPnpEnumTableSize = 2 * kDeviceTypeCount;  // 152: two rows per device type at most
constexpr int kMultiPnpMinVersionCount = 9;
constexpr int kWin64MinVersionCount = 11;

constexpr int32_t kUnknownDeviceTypeId = -1;      // the row "< unknown device >"
constexpr uint32_t kNoOwnerProduct = 65535;
constexpr uint32_t kVantrel1553ApiProductId = 6;
constexpr int32_t kVxWorksOnlyDeviceTypeId = 263; // a Vantrel-1553-API product with no board

extern const char kNoEnumString[];        // "< none >"
extern const char kUnknownDeviceName[];   // "< unknown device >"
extern const char kUnknownTypeName[];     // "<unknown type>" (an id that is not catalogued)

struct ProductTypeInfo {
  uint32_t product_id;                 // 1-17 and 20-27
  char name[kCatalogueNameSize];       // also the product's registry key name
  uint32_t is_hardware_product;        // 1: boards are detected one by one
  char id_string[kIdStringSize];       // names the product's driver files
  uint32_t needs_install_library;      // needs qav_install.dll in the x86 system folder
  uint32_t needs_uninstall_library;    // needs qav_uninstall.dll in the x86 system folder
};

struct DeviceTypeInfo {
  int32_t device_type_id;              // -1 for "< unknown device >"
  char name[kCatalogueNameSize];       // also the registry BoardType text
  uint32_t bus_type;                   // QAV_BUS_*
  uint32_t resource_flags;             // kResource*; ISA types only
  const char *enum_string;             // hardware-id fragment, or "< none >"
  uint32_t ven_id;                     // PCI vendor / USB vendor id, 0 when none
  uint32_t dev_id;                     // PCI device / USB product id, 0 when none
  const char *default_enum_string;     // USB: id before the firmware is loaded; else "< none >"
  uint32_t default_dev_id;             // USB: product id of default_enum_string; else 0
  uint32_t instance_resolution_type;   // 0 by logical device id order, 1 by serial number
  uint32_t owner_product_id;           // kNoOwnerProduct when none
};

struct SystemLibraryEntry {
  uint32_t is_64bit;
  const char *file_name;
};

struct OverloadedEnumEntry {
  const char *enum_substring;
  int32_t allowed_device_types[kOverloadedAllowedTypes];
};

struct PnpEnumEntry {
  uint32_t bus_type;
  const char *enum_string;   // points into the catalogue; null ends the table
  uint32_t enum_length;
  uint32_t ven_id;
  uint32_t dev_id;
};

struct ProductMinVersion {
  uint32_t product_id;
  const char *min_version;
};

// The catalogues stay inside the library; their layouts are the same in
// both builds apart from the pointer fields.
static_assert(sizeof(ProductTypeInfo) == 84, "ProductTypeInfo layout");
static_assert(offsetof(ProductTypeInfo, id_string) == 72, "ProductTypeInfo layout");
static_assert(offsetof(DeviceTypeInfo, bus_type) == 68, "DeviceTypeInfo layout");
static_assert(sizeof(DeviceTypeInfo) == (sizeof(void *) == 8 ? 120 : 104), "DeviceTypeInfo layout");
static_assert(sizeof(PnpEnumEntry) == (sizeof(void *) == 8 ? 32 : 20), "PnpEnumEntry layout");
static_assert(sizeof(OverloadedEnumEntry) == sizeof(void *) + 4 * kOverloadedAllowedTypes +
                                                 (sizeof(void *) == 8 ? 4 : 0),
              "OverloadedEnumEntry layout");

extern const ProductTypeInfo productTypeTable[kProductTypeCount];
extern const DeviceTypeInfo deviceTypeTable[kDeviceTypeCount];
extern const SystemLibraryEntry systemLibraryTable[kSystemLibraryCount];
extern const OverloadedEnumEntry overloadedEnumTable[kOverloadedEnumCount];
extern const ProductMinVersion multiPnpMinVersionTable[kMultiPnpMinVersionCount];
extern const ProductMinVersion win64MinVersionTable[kWin64MinVersionCount];

// Built by initRuntimeTables at process attach, read only afterwards. Its end
// is the first row whose enum_string is null.
extern PnpEnumEntry pnpEnumTable[kPnpEnumTableSize];

// 1 when the text has a point and the part before the first point is
// non-empty and all decimal digits ("4.10", "10.", "5.2b"); else 0.
constexpr int isVersionString(const char *text) {
  if (text == nullptr) return 0;
  int digits = 0;
  for (; text[digits] != '.'; ++digits) {
    if (text[digits] < '0' || text[digits] > '9') return 0;  // also the end of the text
  }
  return digits > 0 ? 1 : 0;
}

const ProductTypeInfo *findProductTypeInfo(int product_id);
const DeviceTypeInfo *findDeviceTypeInfo(int device_type_id);
// Copies the row; an id that is not catalogued sets lastErrorText and gives 0.
int getDeviceTypeInfo(int device_type_id, DeviceTypeInfo *out);
// The row's name, or "<unknown type>" for an id that is not catalogued.
const char *getDeviceTypeName(int device_type_id);
// The first row whose name is a case-insensitive prefix of desc; an empty
// desc of a Vantrel-1553-API product is its VxWorks-only type.
int findDeviceTypeByDesc(int product_id, const char *desc, int *device_type_id);
int isIPCarrierDeviceType(int device_type_id);

// 1 when the product has a minimum version for the feature (supported then
// tells whether version is at least that minimum, compared byte by byte);
// 0 with supported 0 when it has none.
int checkMultiPnpSupport(int product_id, const char *version, int *supported);
int check64BitSupport(int product_id, const char *version, int *supported);

// The tables the self-check reads, so that it can be run on other tables.
struct CatalogueTables {
  const ProductTypeInfo *products;
  int product_count;
  const DeviceTypeInfo *device_types;
  int device_type_count;
  const OverloadedEnumEntry *overloaded;
  int overloaded_count;
};
const CatalogueTables &builtInCatalogues();

// Empties pnp_table (pnp_capacity rows), fills it from the device types and
// checks the catalogues, showing one "Error" message box per inconsistency.
// Returns the number of boxes shown; none is fatal.
int buildAndCheckRuntimeTables(const CatalogueTables &tables, PnpEnumEntry *pnp_table,
                               int pnp_capacity);

// Run by the library's entry point with the reason of the call: on process
// attach (1) it empties the global named-object table and builds and checks
// pnpEnumTable; on anything else it does nothing.
void initRuntimeTables(DWORD reason);

}  // namespace qav
