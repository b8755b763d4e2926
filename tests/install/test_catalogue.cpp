// The product and device-type catalogues: their contents and order, the
// look-ups, the minimum-version checks, and the load-time self-check with the
// run-time Plug and Play table, also on deliberately broken catalogues.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalogue.h"
#include "namedobj.h"
#include "regfixture.h"
#include "text.h"

using namespace qav;

// Checks the product, device-type and system-library catalogues against fixed expectations: the
// order and contents of each row, the look-ups by id and by description, version-text parsing and
// the minimum-version checks. The self-check runs in two ways. initRuntimeTables works on the
// built-in tables and must show no message box while it fills the global Plug and Play table.
// buildAndCheckRuntimeTables works on EditableCatalogues copies that each case breaks in one way,
// and the test compares the captured boxes and the number of filled rows. The compile-time asserts
// fix the sizes that the loops below rely on when they use literal bounds such as 40 rows and row
// 75.
static_assert(kProductTypeCount == 25 && kDeviceTypeCount == 76 && kSystemLibraryCount == 43,
              "catalogue sizes");
// 152 is twice the 76 device types, so the table has room for two rows per type. The self-check on
// the built-in catalogue fills only the first 40 rows and leaves the rest null.
static_assert(kPnpEnumTableSize == 152, "two run-time rows per device type");
// These bound the loops in SharedEnumStringsFormTheFourGroups: four groups, each with an allowed
// list read up to seven ids or up to its first zero.
static_assert(kOverloadedEnumCount == 4 && kOverloadedAllowedTypes == 7, "overloaded groups");
static_assert(sizeof(ProductTypeInfo::name) == 64 && sizeof(DeviceTypeInfo::name) == 64,
              "catalogue names");
// Three letters plus the terminator. The "ut45" case below fills all four bytes, so no terminator
// is left, and the self-check reports this as an invalid length.
static_assert(sizeof(ProductTypeInfo::id_string) == 4, "id strings");
static_assert(kMultiPnpMinVersionCount == 9 && kWin64MinVersionCount == 11, "minimum versions");

namespace {

// Reduces device rows to their ids so that a whole table can be compared in one EXPECT_EQ, and a
// failure prints both id lists.
std::vector<int> deviceIdsOf(const std::vector<DeviceTypeInfo> &rows) {
  std::vector<int> ids;
  for (const auto &r : rows) ids.push_back(r.device_type_id);
  return ids;
}

}  // namespace

// Fixes the exact position of every row, not only membership. Product 14 sits between 4 and 6, and
// device ids such as 17, 27 and 31 are out of numeric order, so the self-check's first-appearance
// ordering depends on these positions.
TEST(Catalogue, RowsInCatalogueOrder) {
  const std::vector<int> product_ids = {1, 2, 3, 4, 14, 6, 16, 5, 7, 8, 9, 10, 11,
                                        12, 13, 15, 17, 20, 21, 22, 23, 24, 25, 26, 27};
  const char *const id_strings[] = {"kx7", "hsa", "ut4", "vnr", "vnk", "vnx", "vnj",
                                    "vnp", "hsb", "hr8", "fq2", "lw3", "em6", "om3",
                                    "gd9", "vnd", "pk6", "hsc", "dy4", "tv7", "tb2",
                                    "gs5", "hsd", "hse", "kw6"};
  for (int i = 0; i < kProductTypeCount; ++i) {
    EXPECT_EQ(product_ids[i], static_cast<int>(productTypeTable[i].product_id)) << "row " << i;
    EXPECT_STREQ(id_strings[i], productTypeTable[i].id_string) << "row " << i;
  }
  // Row 6 holds product 16; LookUpsById fetches the same name through findProductTypeInfo(16).
  EXPECT_STREQ("Vantrel-1553 MON", productTypeTable[6].name);

  const std::vector<int> device_ids = {
      2,   3,   4,   5,   6,   7,   8,   9,   10,  17,  11,  12,  16,  27,  19,  31,  21,  22,  23,
      25,  20,  26,  28,  29,  30,  128, 132, 131, 134, 133, 140, 256, 257, 258, 259, 260, 261, 262,
      263, 264, 265, 267, 268, 269, 270, 271, 272, 273, 274, 276, 275, 277, 278, 279, 280, 281, 282,
      291, 283, 284, 285, 286, 287, 288, 289, 292, 293, 294, 295, 296, 290, 512, 513, 514, 515, -1};
  EXPECT_EQ(device_ids,
            deviceIdsOf(std::vector<DeviceTypeInfo>(deviceTypeTable, deviceTypeTable + kDeviceTypeCount)));
  // The last row, id -1, is the catch-all row that findDeviceTypeInfo(-1) returns, and it has no
  // bus.
  EXPECT_STREQ("< unknown device >", deviceTypeTable[75].name);
  EXPECT_EQ(QAV_BUS_NONE, deviceTypeTable[75].bus_type);

  // Per bus: 11 ISA, 44 PCI, 11 VME, 4 PC Card, 1 USB, 5 without a bus.
  int per_bus[33] = {};
  // per_bus is indexed by bus_type directly, so every bus value in the table must be below 33. The
  // six counts below add up to 76 (11+44+11+4+1+5), which covers every row.
  for (const auto &t : deviceTypeTable) ++per_bus[t.bus_type];
  EXPECT_EQ(11, per_bus[QAV_BUS_ISA]);
  EXPECT_EQ(44, per_bus[QAV_BUS_PCI]);
  EXPECT_EQ(11, per_bus[QAV_BUS_VME]);
  EXPECT_EQ(4, per_bus[QAV_BUS_PCMCIA]);
  EXPECT_EQ(1, per_bus[QAV_BUS_USB]);
  EXPECT_EQ(5, per_bus[QAV_BUS_NONE]);

  const char *const libraries[] = {
      "qav_install.dll",  "qav_install_64.dll", "qav_uninstall.dll", "vnapi32.dll",
      "vnapi64.dll",      "vnuser0.dll",        "vnuser1.dll",       "krw1553.dll",
      "vnvximap.dll",     "qavfq2_api.dll",     "qlw3_api.dll",      "qavbdr.dll",
      "aedemo_api.dll",   "aedemo_api64.dll",   "mzr32.dll",         "qavrsk32.dll",
      "qavrsk64.dll",     "qav_ll.dll",         "qav_conv.dll",      "qav_hsw.dll",
      "ut4_api.dll",      "tesklin.dll",        "gd9_api.dll",       "gd9_api_64.dll",
      "gd9_mio.dll",      "wdev_api.dll",       "wdev_api64.dll",    "tv7_api.dll",
      "tv7_api64.dll",    "bkv_ll.dll",         "bkv_hr8.dll",       "tb2_api.dll",
      "kw6_api.dll",      "kw6_api64.dll",      "wtm_api.dll",       "wtm_api64.dll",
      "sdw_api.dll",      "sdw_api64.dll",      "qavdev.sys",        "vnapi64_hsw.dll",
      "vnapi32_hsw.dll",  "zelkusbvnx_api_32.dll", "zelkusbvnx_api_64.dll"};
  // Collects the rows flagged as 64-bit. Each flagged row must match its file name above; for
  // example, row 1 is the _64 install library, while row 38, the .sys file, is not flagged.
  std::vector<int> wide_rows;
  for (int i = 0; i < kSystemLibraryCount; ++i) {
    EXPECT_STREQ(libraries[i], systemLibraryTable[i].file_name) << "row " << i;
    if (systemLibraryTable[i].is_64bit) wide_rows.push_back(i);
  }
  EXPECT_EQ((std::vector<int>{1, 4, 13, 16, 23, 26, 28, 33, 35, 37, 39, 42}), wide_rows);
}

// Rebuilds the groups of rows that share one enum string directly from deviceTypeTable, skipping
// rows with kNoEnumString. It then compares those groups with overloadedEnumTable, which lists the
// same groups in a different order.
TEST(Catalogue, SharedEnumStringsFormTheFourGroups) {
  // The groups follow from the rows themselves, in order of first appearance.
  std::vector<std::vector<int>> groups;
  std::vector<const char *> strings;
  for (const auto &t : deviceTypeTable) {
    if (std::strcmp(t.enum_string, kNoEnumString) == 0) continue;
    // Linear search through the strings seen so far. strcmp compares contents, so equal strings at
    // different addresses still join one group; g ends at strings.size() when the string is new.
    size_t g = 0;
    while (g < strings.size() && std::strcmp(strings[g], t.enum_string) != 0) ++g;
    // A new string opens an empty group at the same index, so strings and groups stay parallel.
    if (g == strings.size()) {
      strings.push_back(t.enum_string);
      groups.push_back({});
    }
    groups[g].push_back(t.device_type_id);
  }
  std::vector<std::vector<int>> shared;
  for (const auto &g : groups) {
    // A group of one is a unique string, not an overloaded one.
    if (g.size() > 1) shared.push_back(g);
  }
  EXPECT_EQ((std::vector<std::vector<int>>{
                {132, 134}, {131, 133, 260, 261}, {256, 257, 258, 259, 276, 285}, {264, 283}}),
            shared);

  // The table's order differs from first-appearance order: the 256 group comes first in
  // overloadedEnumTable but third in the scan above.
  const std::vector<std::vector<int>> listed = {
      {256, 257, 258, 259, 276, 285}, {264, 283}, {132, 134}, {131, 133, 260, 261}};
  for (int g = 0; g < kOverloadedEnumCount; ++g) {
    std::vector<int> allowed;
    // A list is read until kOverloadedAllowedTypes ids or its first zero. The "group member
    // missing" case below zeroes slot 5 to cut off the group's last member.
    for (int k = 0; k < kOverloadedAllowedTypes && overloadedEnumTable[g].allowed_device_types[k];
         ++k) {
      allowed.push_back(overloadedEnumTable[g].allowed_device_types[k]);
      // Each allowed type's own enum string must equal the group's substring exactly, and
      // findDeviceTypeInfo must find every listed id, since its result is dereferenced.
      EXPECT_STREQ(overloadedEnumTable[g].enum_substring,
                   findDeviceTypeInfo(allowed.back())->enum_string);
    }
    EXPECT_EQ(listed[g], allowed) << "group " << g + 1;
  }
}

// Runs the real attach path on the built-in catalogues. No box may appear, the stale entry placed
// in slot 7 of globalNamedObjectTable must be reset to null, and pnpEnumTable must get exactly 40
// rows.
TEST(Catalogue, SelfCheckIsSilentAndBuildsTheRuntimeTable) {
  static GlobalNamedObjectEntry stale{};
  globalNamedObjectTable[7] = &stale;
  qavtest::MessageBoxCapture capture;

  initRuntimeTables(DLL_PROCESS_ATTACH);

  // The streamed text is evaluated only when the expectation fails, which is when the box list is
  // not empty, so front() is never reached on an empty list.
  EXPECT_TRUE(capture.boxes().empty()) << capture.boxes().front().text;
  EXPECT_EQ(nullptr, globalNamedObjectTable[7]);

  // One row per distinct string in catalogue order; the USB type adds its
  // default string right behind its own.
  const int expected_types[] = {6,   7,   10,  17,  11,  16,  27,  19,  31,  21,  22,  23,  25, 20,
                                26,  28,  29,  30,  132, 131, 256, 264, 273, 274, 284, 286, 287, 288,
                                289, 292, 293, 294, 295, 296, 296, 290, 512, 513, 514, 515};
  // Row i must mirror the catalogue row of expected_types[i]. Row 34 is the second row for type
  // 296 and carries that type's default string and default device id instead of the main ones.
  for (int i = 0; i < 40; ++i) {
    const DeviceTypeInfo *t = findDeviceTypeInfo(expected_types[i]);
    ASSERT_NE(nullptr, t);
    const PnpEnumEntry &row = pnpEnumTable[i];
    const bool is_default = i == 34;
    EXPECT_EQ(is_default ? t->default_enum_string : t->enum_string, row.enum_string) << "row " << i;
    EXPECT_EQ(std::strlen(row.enum_string), row.enum_length) << "row " << i;
    EXPECT_EQ(t->bus_type, row.bus_type) << "row " << i;
    EXPECT_EQ(t->ven_id, row.ven_id) << "row " << i;
    EXPECT_EQ(is_default ? t->default_dev_id : t->dev_id, row.dev_id) << "row " << i;
  }
  // Row 36 is type 512, whose string is 33 characters long.
  EXPECT_EQ(33u, pnpEnumTable[36].enum_length);  // network adapter with its subsystem id
  // Rows 40 to 151 stay null.
  for (int i = 40; i < kPnpEnumTableSize; ++i) {
    EXPECT_EQ(nullptr, pnpEnumTable[i].enum_string) << "row " << i;
  }

  // Process detach leaves the table alone.
  pnpEnumTable[0].enum_length = 999;
  initRuntimeTables(DLL_PROCESS_DETACH);
  EXPECT_EQ(999u, pnpEnumTable[0].enum_length);
  // The next attach rebuilds the table and restores row 0's length of 17.
  initRuntimeTables(DLL_PROCESS_ATTACH);
  EXPECT_EQ(17u, pnpEnumTable[0].enum_length);
}

namespace {

// Copies of the built-in catalogues that a case may break.
struct EditableCatalogues {
  // Each vector copies a built-in table, so a case's edits never reach the global tables that the
  // other tests read.
  std::vector<ProductTypeInfo> products{productTypeTable, productTypeTable + kProductTypeCount};
  std::vector<DeviceTypeInfo> devices{deviceTypeTable, deviceTypeTable + kDeviceTypeCount};
  std::vector<OverloadedEnumEntry> overloaded{overloadedEnumTable,
                                              overloadedEnumTable + kOverloadedEnumCount};
  // Returns a reference so a case edits the copy in place. An unknown id throws, which fails the
  // case instead of quietly editing some other row.
  DeviceTypeInfo &device(int id) {
    for (auto &d : devices) {
      if (d.device_type_id == id) return d;
    }
    throw std::runtime_error("no such device type");
  }
  ProductTypeInfo &product(unsigned id) {
    for (auto &p : products) {
      if (p.product_id == id) return p;
    }
    throw std::runtime_error("no such product");
  }
  // The pointers refer into the vectors, so they are valid only while this object lives and the
  // vectors are not resized.
  CatalogueTables tables() const {
    return {products.data(),   static_cast<int>(products.size()),
            devices.data(),    static_cast<int>(devices.size()),
            overloaded.data(), static_cast<int>(overloaded.size())};
  }
};

// Exactly 64 characters, one more than the self-check accepts for an enum string.
const char kLongEnum[] = "VEN_1AE5&DEV_0006&SUBSYS_000000000000000000000000000000000000000";
static_assert(sizeof kLongEnum - 1 == 64, "one character too many");

// boxes holds the expected message texts in the order they are shown; pnp_rows is the number of
// leading non-null rows the runtime table must have after the check.
struct BrokenCase {
  const char *label;
  std::function<void(EditableCatalogues &)> breakIt;
  std::vector<std::string> boxes;
  int pnp_rows;
};

}  // namespace

TEST(Catalogue, SelfCheckReportsEachInconsistency) {
  const BrokenCase cases[] = {
      {"enum string of 64 characters",
       [](EditableCatalogues &c) { c.device(6).enum_string = kLongEnum; },
       {"Enum string for type 'Elbonne-ARINC' is too long."}, 40},
      {"PCI board without enum string",
       [](EditableCatalogues &c) { c.device(10).enum_string = kNoEnumString; },
       {"Enum string is required for all PNP boards."}, 39},
      {"USB board without default string",
       [](EditableCatalogues &c) {
         // Clearing both default fields leaves the USB type 296 with no default at all, which the
         // self-check rejects.
         c.device(296).default_enum_string = kNoEnumString;
         c.device(296).default_dev_id = 0;
       },
       {"Unique default enum string and device id are required for all USB boards."}, 40},
      {"USB default id equal to its device id",
       [](EditableCatalogues &c) { c.device(296).default_dev_id = c.device(296).dev_id; },
       {"Unique default enum string and device id are required for all USB boards."}, 40},
      {"USB default string equal to its enum string",
       [](EditableCatalogues &c) {
         // A default string equal to the main string breaks the same uniqueness rule that the
         // equal-id case above breaks.
         c.device(296).default_enum_string = c.device(296).enum_string;
       },
       {"Unique default enum string and device id are required for all USB boards."}, 40},
      {"overloaded string outside its group",
       [](EditableCatalogues &c) { c.device(6).enum_string = c.device(256).enum_string; },
       {"Device type 'Elbonne-ARINC' uses overloaded enum string 'VEN_1AE5&DEV_0256'."}, 39},
      {"group member missing from the allowed list",
       [](EditableCatalogues &c) { c.overloaded[0].allowed_device_types[5] = 0; },
       {"Device type 'Thimber-1553' uses overloaded enum string 'VEN_1AE5&DEV_0256'."}, 40},
      {"two types with one string",
       [](EditableCatalogues &c) { c.device(10).enum_string = c.device(6).enum_string; },
       {"Enum string conflict between device types 'Elbonne-ARINC' and 'Ivrenne-ARINC'.",
        "Enum string conflict between device types 'Ivrenne-ARINC' and 'Elbonne-ARINC'."},
       39},
      {"string containing another type's string",
       [](EditableCatalogues &c) {
         // A string that contains another type's string is reported once, from the containing
         // type's side. The identical strings in the case above give one box from each side. Rows
         // stay at 40 here because the two strings still differ.
         c.device(10).enum_string = "VEN_1AE5&DEV_0006&SUBSYS_00101AE5";
       },
       {"Enum string conflict between device types 'Ivrenne-ARINC' and 'Elbonne-ARINC'."}, 40},
      {"string containing the USB default string",
       [](EditableCatalogues &c) { c.device(273).enum_string = "VEN_1AE5&DEV_0273&VID_2A7C&PID_8296"; },
       {"Enum string conflict between device types 'Wemble (Dunmarsk)' and 'Zoffey-1553'."}, 40},
      {"id string of two characters",
       [](EditableCatalogues &c) { std::strcpy(c.product(3).id_string, "ut"); },
       {"The id string for product id 3 has an invalid length."}, 40},
      {"id string without terminator",
       [](EditableCatalogues &c) { std::memcpy(c.product(3).id_string, "ut45", 4); },
       {"The id string for product id 3 has an invalid length."}, 40},
      {"id string with upper case",
       [](EditableCatalogues &c) { std::strcpy(c.product(4).id_string, "vNr"); },
       {"The id string for product id 4 contains upper-case character(s)."}, 40},
      {"two products with one id string",
       [](EditableCatalogues &c) { std::strcpy(c.product(2).id_string, "kx7"); },
       {"The id string for product id 1 is the same as the id string for product id 2.",
        "The id string for product id 2 is the same as the id string for product id 1."},
       40},
  };
  // Each case runs in a fresh copy, so one case's damage never carries into the next.
  for (const auto &test : cases) {
    SCOPED_TRACE(test.label);
    EditableCatalogues catalogues;
    test.breakIt(catalogues);
    PnpEnumEntry pnp[kPnpEnumTableSize];
    // The 0xA5 fill makes every row the check leaves untouched non-null. The trailing loop
    // therefore proves that the check writes null into every row after the last one it fills.
    std::memset(pnp, 0xA5, sizeof pnp);
    qavtest::MessageBoxCapture capture;

    // The return value is the number of boxes shown and must equal the number captured.
    const int shown = buildAndCheckRuntimeTables(catalogues.tables(), pnp, kPnpEnumTableSize);

    std::vector<std::string> texts;
    for (const auto &box : capture.boxes()) {
      texts.push_back(box.text);
      EXPECT_EQ("Error", box.caption);
      EXPECT_EQ(static_cast<unsigned>(MB_OK), box.type);
    }
    EXPECT_EQ(test.boxes, texts);
    EXPECT_EQ(static_cast<int>(texts.size()), shown);
    int rows = 0;
    while (rows < kPnpEnumTableSize && pnp[rows].enum_string != nullptr) ++rows;
    EXPECT_EQ(test.pnp_rows, rows);
    for (int i = rows; i < kPnpEnumTableSize; ++i) ASSERT_EQ(nullptr, pnp[i].enum_string);
  }
}

// With capacity 5 in a six-row array, the build must fill rows 0 to 4 and leave row 5's fill bytes
// untouched, and it must not report the short table with a box.
TEST(Catalogue, RuntimeTableNeverWritesPastItsCapacity) {
  PnpEnumEntry pnp[6];
  std::memset(pnp, 0xA5, sizeof pnp);
  qavtest::MessageBoxCapture capture;
  EXPECT_EQ(0, buildAndCheckRuntimeTables(builtInCatalogues(), pnp, 5));
  for (int i = 0; i < 5; ++i) EXPECT_NE(nullptr, pnp[i].enum_string);
  // Row 0 comes from deviceTypeTable[4], type 6, because types 2 to 5 in rows 0 to 3 add no
  // runtime row.
  EXPECT_EQ(deviceTypeTable[4].enum_string, pnp[0].enum_string);
  unsigned char canary[sizeof(PnpEnumEntry)];
  std::memset(canary, 0xA5, sizeof canary);
  EXPECT_EQ(0, std::memcmp(canary, &pnp[5], sizeof canary));
}

TEST(Catalogue, LookUpsById) {
  ASSERT_NE(nullptr, findProductTypeInfo(16));
  EXPECT_STREQ("Vantrel-1553 MON", findProductTypeInfo(16)->name);
  EXPECT_STREQ("kw6", findProductTypeInfo(27)->id_string);
  // Ids 18 and 19 are gaps in the product list, 28 lies past the last product, and 0 and -1 are
  // not used as product ids.
  for (int missing : {0, 18, 19, 28, -1}) EXPECT_EQ(nullptr, findProductTypeInfo(missing)) << missing;

  const DeviceTypeInfo *unknown = findDeviceTypeInfo(-1);
  ASSERT_NE(nullptr, unknown);
  EXPECT_EQ(&deviceTypeTable[75], unknown);
  EXPECT_STREQ("< unknown device >", getDeviceTypeName(-1));
  EXPECT_STREQ("Norwynd-1553", getDeviceTypeName(274));
  // Id 0 has no row, unlike -1, so getDeviceTypeName falls back to a fixed text. 266 is a gap
  // between 265 and 267.
  EXPECT_EQ(nullptr, findDeviceTypeInfo(0));
  EXPECT_STREQ("<unknown type>", getDeviceTypeName(0));
  EXPECT_STREQ("<unknown type>", getDeviceTypeName(266));

  DeviceTypeInfo copy{};
  // On success the whole row is copied byte for byte. On failure the result is 0 and the last
  // error text quotes the id, negative ids included.
  EXPECT_EQ(1, getDeviceTypeInfo(264, &copy));
  EXPECT_EQ(0, std::memcmp(findDeviceTypeInfo(264), &copy, sizeof copy));
  EXPECT_EQ(0, getDeviceTypeInfo(0, &copy));
  EXPECT_STREQ("invalid device type identifier '0'", lastErrorText());
  EXPECT_EQ(0, getDeviceTypeInfo(-7, &copy));
  EXPECT_STREQ("invalid device type identifier '-7'", lastErrorText());

  // Only the four members of the 131 group count as carriers. 132 and 134 share the other group's
  // string and are not carriers.
  for (int id : {131, 133, 260, 261}) EXPECT_EQ(1, isIPCarrierDeviceType(id)) << id;
  for (int id : {132, 134, 262, 0, -1}) EXPECT_EQ(0, isIPCarrierDeviceType(id)) << id;
}

// As the cases show, a description may carry text after a type's name, case ignored, and the more
// specific name wins (17 over 11, 269 over 270). Text before the name, or a name cut short, fails.
// An empty description yields 263 for product 6 but fails for product 4.
TEST(Catalogue, LookUpByDescription) {
  struct Case {
    int product_id;
    const char *desc;
    int result;
    int type;  // expected type, or the error text's subject when result is 0
  };
  const Case cases[] = {
      {6, "", 1, 263},
      {4, "", 0, 0},
      {4, "jorvath-k rev 2", 1, 17},
      {4, "Jorvath 2", 1, 11},
      {13, "Lunmere-N x", 1, 134},
      {13, "LUNMERE", 1, 133},
      {13, "Board Lunmere", 0, 0},
      {13, "Lunmer", 0, 0},
      {6, "Etchley-1553 on a carrier #2", 1, 261},
      {6, "etchley-1553", 1, 262},
      {6, "Lemmix-1553-K", 1, 269},
      {6, "Lemmix-1553", 1, 270},
      {6, "Nubbick-1553-KX", 1, 276},
      {6, "NUBBICK-1553", 1, 275},
      {17, "Oxmond-ARINC-K", 1, 31},
      {17, "oxmond-arinc", 1, 21},
      {6, "Selvarik-1553-L/M", 1, 282},
      {6, "< UNKNOWN DEVICE > 3", 1, -1},
      {6, "Zoffey-1553", 1, 296},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.desc);
    // A sentinel error text and type show that a successful look-up leaves the error text alone,
    // and that a failure overwrites it with the description quoted.
    setLastErrorText("%s", "untouched");
    int type = 12345;
    EXPECT_EQ(c.result, findDeviceTypeByDesc(c.product_id, c.desc, &type));
    if (c.result) {
      EXPECT_EQ(c.type, type);
      EXPECT_STREQ("untouched", lastErrorText());
    } else {
      EXPECT_EQ("invalid device desc '" + std::string(c.desc) + "'", lastErrorText());
    }
  }
}

// A version is accepted when one or more leading digits are followed directly by a dot. Anything
// after the dot is accepted, even nothing, as "10." and "5.2b" show. Leading spaces, a missing
// dot, a letter before the dot and null are rejected.
TEST(Catalogue, VersionTexts) {
  const std::pair<const char *, int> cases[] = {
      {"4.10", 1}, {"10.", 1}, {"5.2b", 1}, {"0.0", 1}, {"4", 0},     {".5", 0},
      {"4a.1", 0}, {"", 0},    {"410", 0},  {".10", 0}, {" 4.10", 0}, {nullptr, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.second, isVersionString(c.first)) << (c.first ? c.first : "(null)");
  }
}

// result tells whether the product has a row in the check's minimum-version list. supported then
// compares the versions as strings, byte by byte: "6.5" is below "6.52", and "10.00" is below
// "6.40". For a product with no row, supported is set to 0 rather than left at -1.
TEST(Catalogue, MinimumVersionChecks) {
  using Check = int (*)(int, const char *, int *);
  struct Case {
    const char *check_name;
    Check check;
    int product_id;
    const char *version;
    int result;
    int supported;
  };
  const Case cases[] = {
      {"multi-PnP", checkMultiPnpSupport, 5, "6.52", 1, 1},
      {"multi-PnP", checkMultiPnpSupport, 5, "6.5", 1, 0},
      {"multi-PnP", checkMultiPnpSupport, 5, "6.60", 1, 1},
      {"multi-PnP", checkMultiPnpSupport, 1, "3.30", 1, 1},
      {"multi-PnP", checkMultiPnpSupport, 10, "1.99", 1, 0},
      {"multi-PnP", checkMultiPnpSupport, 2, "9.00", 0, 0},
      {"multi-PnP", checkMultiPnpSupport, 24, "2.00", 0, 0},
      {"64-bit", check64BitSupport, 6, "6.40", 1, 1},
      {"64-bit", check64BitSupport, 6, "6.39", 1, 0},
      {"64-bit", check64BitSupport, 6, "10.00", 1, 0},  // byte-wise: older than "6.40"
      {"64-bit", check64BitSupport, 7, "6.42", 1, 1},
      {"64-bit", check64BitSupport, 20, "2.19", 1, 0},
      {"64-bit", check64BitSupport, 2, "4.10", 1, 1},
      {"64-bit", check64BitSupport, 1, "9.99", 0, 0},
      {"64-bit", check64BitSupport, 13, "9.99", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.check_name) + " product " + std::to_string(c.product_id) + " " +
                 c.version);
    int supported = -1;
    EXPECT_EQ(c.result, c.check(c.product_id, c.version, &supported));
    EXPECT_EQ(c.supported, supported);
  }
}
