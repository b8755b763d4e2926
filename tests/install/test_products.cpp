// Installed-product detection from registry fixtures that look like real
// machines, the per-Windows WinRT device parameters (in a helper process
// under winxp and win98), and the product list exports of the real DLL with
// every list version.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "productfixture.h"
#include "products.h"
#include "regfixture.h"
#include "text.h"

using namespace qavtest;

// The tests below depend on these sizes: a 63-character board key name fits the 64-byte name
// buffer but 64 characters fail enumeration, texts longer than 128 bytes count as missing, and
// exactly 64 records fit before "too many installed products".
static_assert(qav::kRegTextSize == 128 && qav::kBoardKeyNameSize == 64, "registry text buffers");
static_assert(qav::kMaxProducts == 64, "product list capacity");

namespace {

// Holds one build result: the return code, the error text and a heap-allocated product list that
// operator[] and count() read through.
struct Built {
  int rc = 0;
  std::string err;
  std::unique_ptr<ProductList> list{new ProductList()};
  const ProductRecord &operator[](int i) const { return list->records[i]; }
  int count() const { return list->count; }
};

// Runs the library's product list build once against whatever registry fixture is live and
// captures its outcome.
Built build(int strict = 1) {
  Built b;
  // Prefilling with a nonzero byte means any field the build leaves unset shows up as nonzero in
  // the allZero checks.
  memset(b.list.get(), 0x5A, sizeof(ProductList));  // the build must zero the list itself
  b.rc = qav::buildProductList(b.list.get(), strict);
  // The error text is captured only on failure, so a successful build always compares equal to the
  // empty string in the tests that check err.
  b.err = b.rc ? "" : qav::lastErrorText();
  return b;
}

// Collects the ids of the first device_type_count supported types in order, so a whole list can be
// compared with one vector equality.
std::vector<unsigned> typeIds(const ProductRecord &r) {
  std::vector<unsigned> ids;
  for (int i = 0; i < r.device_type_count; ++i) ids.push_back(r.device_types[i].id);
  return ids;
}

// Byte-by-byte scan used with the prefill above to prove that the build cleared a region rather
// than leaving it untouched.
bool allZero(const void *p, size_t n) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// Under 64-bit Windows the library reads the maker roots in the 32-bit view.
constexpr View kView = View::Reg32;

// Parameters with a memory window, an i/o range and optionally interrupt 10. The expected resource
// flags across the tests give memory 1, ports 2 and interrupt 4: memory alone gives 1, memory and
// ports give 3, all three give 7, and memory with interrupt gives 5.
WinRTParams lemmixParams(bool irq) {
  WinRTParams p;
  p.has_memory = true;
  p.memory_address = 0xD0000;
  p.memory_count = 0x1000;
  p.has_io = true;
  p.io_address = 0x300;
  p.io_count = 16;
  p.has_irq = irq;
  p.irq = 10;
  return p;
}

}  // namespace

// A realistic machine: software and hardware products under both roots.
TEST(Detection, RecordsInRootThenCatalogueOrderWithAllFields) {
  // Each test builds its own fixture machine and adds products to it before calling build.
  ProductMachine m(kView);
  // Only keys named BoardN become records, so this hardware product gives two records and the
  // "Settings" key gives none.
  m.hardware("Vantrel-1553-API", "6.40",
             {board("Board0", "Lomberth-1553", "0"),
              board("Board1", "Tumsley-1553 rev C", "1",
                    {{"DriverType", "windriver_64"}, {"DriverVer", "10.10"},
                     {"DriverNamePrimary", "windrvr6"}, {"DriverNameSecondary", "qavkp"}}),
              board("Settings", "Lomberth-1553", "5")});  // not a board key
  // The registry holds Board Type as the number 18, yet the record reports board type 6.
  m.software("Kallix-ARINC", "3.30").serial("KX-1234").number("Board Type", 18);
  m.software("Vantrel-1553 MON", "6.52");
  m.product("Vantrel-1553").version("7.10");
  // Products under kZelkRoot are listed after all products of the first root, whatever order the
  // fixture writes them in.
  m.software("Vantrel-Dunmarsk", "1.00", kZelkRoot);
  m.hardware("Pendrask-SW", "3.00", {board("Board0", "Mertock-ARINC", "2")}, kZelkRoot);
  {
    // A flex-setup board entry must come back with flex_setup set to 1 in its record (b[5]).
    BoardEntry flex = board("Board0", "Elbonne-ARINC", "4");
    flex.flex_setup = true;
    m.hardware("Emberlin-SW", "4.30", {flex}, kZelkRoot);
  }

  // The eight records are Kallix, two Vantrel-1553-API boards, MON and Vantrel-1553 from the first
  // root, then Emberlin, Dunmarsk and Pendrask from the second. Within each root they follow
  // catalogue order, not the order of the fixture calls above.
  Built b = build();
  ASSERT_EQ(1, b.rc) << b.err;
  ASSERT_EQ(8, b.count());
  const char *names[] = {"Kallix-ARINC", "Vantrel-1553-API", "Vantrel-1553-API", "Vantrel-1553-MON",
                         "Vantrel-1553", "Emberlin-SW", "Vantrel-Dunmarsk", "Pendrask-SW"};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(names[i], b[i].name) << i;

  // Kallix-ARINC: the board type code 18 stands for Elbonne-ARINC.
  EXPECT_EQ(1u, b[0].product_id);
  EXPECT_STREQ("3.30", b[0].version);
  EXPECT_EQ(1, b[0].has_serial);
  EXPECT_STREQ("KX-1234", b[0].serial);
  EXPECT_EQ(0, b[0].is_hardware);
  // A software product carries its full supported-type list in catalogue order, and the first
  // entry also carries a name.
  EXPECT_EQ((std::vector<unsigned>{7, 16, 4, 5, 6, 26, 10, 19, 28, 29, 30}), typeIds(b[0]));
  EXPECT_STREQ("Fallorn-ARINC", b[0].device_types[0].name);
  EXPECT_EQ(1u, b[0].has_board_type);
  EXPECT_EQ(6u, b[0].board_type_id);
  EXPECT_STREQ("Elbonne-ARINC", b[0].board_type_name);
  // For a software record everything from device_type_id to the end of the record must be zero,
  // which proves the build overwrote the prefill in the hardware fields too.
  EXPECT_TRUE(allZero(&b[0].device_type_id, sizeof(ProductRecord) - offsetof(ProductRecord, device_type_id)));

  // Two PCI boards: WinRT defaults for one, WinDriver fields for the other.
  EXPECT_EQ(1, b[1].is_hardware);
  // Hardware records carry no supported-type list; their one device type sits in device_type_id
  // instead.
  EXPECT_EQ(0, b[1].device_type_count);
  // The board text "Lomberth-1553" maps to type 256. Further down, "Tumsley-1553 rev C" maps to
  // 284 and its name is stored without the " rev C" suffix.
  EXPECT_EQ(256, b[1].device_type_id);
  EXPECT_STREQ("Lomberth-1553", b[1].device_type_name);
  EXPECT_EQ(1, b[1].has_device_number);
  EXPECT_EQ(0u, b[1].device_number);
  EXPECT_EQ(QAV_BUS_PCI, b[1].bus_type);
  // This PCI board reads no WinRT parameters, so its resource flags stay 0.
  EXPECT_EQ(0u, b[1].resource_flags);
  // A board without DriverType gets driver type "winrt" with the default version "4.00", and no
  // driver names.
  EXPECT_STREQ("winrt", b[1].driver_type);
  EXPECT_STREQ("4.00", b[1].driver_version);
  EXPECT_STREQ("", b[1].driver_name_primary);
  EXPECT_EQ(0, b[1].flex_setup);
  EXPECT_EQ(284, b[2].device_type_id);
  EXPECT_STREQ("Tumsley-1553", b[2].device_type_name);
  EXPECT_EQ(1u, b[2].device_number);
  EXPECT_STREQ("windriver_64", b[2].driver_type);
  EXPECT_STREQ("10.10", b[2].driver_version);
  EXPECT_STREQ("windrvr6", b[2].driver_name_primary);
  EXPECT_STREQ("qavkp", b[2].driver_name_secondary);
  // Tumsley boards never read an expected serial, so its valid flag stays 0.
  EXPECT_EQ(0, b[2].expected_serial_valid);

  // The catalogue name of product 16 has a blank; its records do not.
  EXPECT_EQ(16u, b[3].product_id);
  // Product 16 lists 36 supported types, running from 256 to 296.
  EXPECT_EQ(36, b[3].device_type_count);
  EXPECT_EQ(256u, b[3].device_types[0].id);
  EXPECT_EQ(296u, b[3].device_types[35].id);
  EXPECT_STREQ("Zoffey-1553", b[3].device_types[35].name);
  EXPECT_EQ(0u, b[3].has_board_type);
  // Vantrel-1553 has no version subkey here, so its version comes from the "Version" value alone.
  EXPECT_STREQ("7.10", b[4].version);
  EXPECT_EQ(0, b[4].has_serial);

  // The flex Elbonne-ARINC board is type 6, the same id that Kallix board type code 18 maps to.
  EXPECT_EQ(6, b[5].device_type_id);
  EXPECT_EQ(1, b[5].flex_setup);
  // Dunmarsk, a software product, gets both a board type and a one-entry supported list holding
  // that same type, 273.
  EXPECT_EQ(1u, b[6].has_board_type);
  EXPECT_EQ(273u, b[6].board_type_id);
  EXPECT_STREQ("Wemble (Dunmarsk)", b[6].board_type_name);
  EXPECT_EQ((std::vector<unsigned>{273}), typeIds(b[6]));
  EXPECT_EQ(27, b[7].device_type_id);
  EXPECT_EQ(2u, b[7].device_number);

  // Records behind count are zero.
  EXPECT_TRUE(allZero(&b.list->records[8], sizeof(ProductRecord) * (64 - 8)));
}

// With no products the build succeeds and zeroes the whole list, count included.
TEST(Detection, EmptyMachineGivesEmptyList) {
  ProductMachine m(kView);
  Built b = build();
  EXPECT_EQ(1, b.rc);
  EXPECT_EQ(0, b.count());
  EXPECT_TRUE(allZero(b.list.get(), sizeof(ProductList)));
}

// One product key yields one version; the candidates are the version
// subkeys, then the "Version" value (or the 5.20 serial rule).
TEST(Detection, VersionCandidates) {
  // When rc is 0, version_or_error is the expected error text. When rc is 1 it is the expected
  // version, and nullptr means the product yields no record at all.
  struct Case {
    const char *what;
    std::function<void(ProductMachine &)> setup;
    int rc;
    const char *version_or_error;
  };
  const std::string prefixed = std::string(qav::kVantrel520SerialPrefix) + "0042";
  std::string near_prefix = prefixed;  // the prefix but for its last character
  // Flipping the low bit of the prefix's last character gives a serial that matches the prefix
  // everywhere except in that one place.
  near_prefix[strlen(qav::kVantrel520SerialPrefix) - 1] ^= 0x01;
  // Subkeys that do not look like versions are ignored, and a Version value equal to the subkey
  // merges with it. Any second, different candidate is an error. Empty, wrongly typed or over-long
  // (302 characters, above the 128-byte read buffer) Version values just drop the product. A
  // 102-character value fits the read buffer and is then cut to the record's version field. For
  // Vantrel-1553 a serial with the exact prefix counts as version 5.20, so it agrees with a 5.20
  // subkey and conflicts with a 6.52 one.
  const Case cases[] = {
      {"subkey and a non-version subkey",
       [](ProductMachine &m) { m.software("Hestrove-ARINC", "4.10").versionSubkey("Settings"); }, 1,
       "4.10"},
      {"subkey and an equal Version value",
       [](ProductMachine &m) { m.software("Hestrove-ARINC", "4.10").version("4.10"); }, 1, "4.10"},
      {"subkey and a different Version value",
       [](ProductMachine &m) { m.software("Hestrove-ARINC", "4.10").version("4.20"); }, 0,
       "found multiple versions of 'Hestrove-ARINC' installed"},
      {"two version subkeys",
       [](ProductMachine &m) { m.software("Hestrove-ARINC", "4.10").versionSubkey("4.20"); }, 0,
       "found multiple versions of 'Hestrove-ARINC' installed"},
      {"Version value only", [](ProductMachine &m) { m.product("Ustrane-CSDB").version("4.00"); }, 1,
       "4.00"},
      {"empty Version value and no subkey",
       [](ProductMachine &m) { m.product("Ustrane-CSDB").version(""); }, 1, nullptr},
      {"Vantrel-1553 with the prefixed serial number",
       [&](ProductMachine &m) { m.product("Vantrel-1553").serial(prefixed); }, 1, "5.20"},
      {"Vantrel-1553 with another serial number",
       [](ProductMachine &m) { m.product("Vantrel-1553").serial("XYZ-0042"); }, 1, nullptr},
      {"Vantrel-1553 with a serial differing in the prefix's last character",
       [&](ProductMachine &m) { m.product("Vantrel-1553").serial(near_prefix); }, 1, nullptr},
      {"Vantrel-1553 subkey 5.20 and the prefixed serial number",
       [&](ProductMachine &m) { m.software("Vantrel-1553", "5.20").serial(prefixed); }, 1, "5.20"},
      {"Vantrel-1553 subkey 6.52 and the prefixed serial number",
       [&](ProductMachine &m) { m.software("Vantrel-1553", "6.52").serial(prefixed); }, 0,
       "found multiple versions of 'Vantrel-1553' installed"},
      {"a version subkey name too long to enumerate",
       [](ProductMachine &m) { m.product("Ustrane-CSDB").versionSubkey("4." + std::string(200, '1')); },
       0, "failed to enum subkeys for 'Ustrane-CSDB'"},
      {"Version value of the wrong type",
       [](ProductMachine &m) { m.product("Ustrane-CSDB").number("Version", 4); }, 1, nullptr},
      {"over-long Version value",
       [](ProductMachine &m) { m.product("Ustrane-CSDB").version("4." + std::string(300, '0')); }, 1,
       nullptr},
      {"version cut to its field",
       [](ProductMachine &m) { m.product("Ustrane-CSDB").version("4." + std::string(100, '7')); }, 1,
       "4.77777777777777777777777777777"},
  };
  // A fresh machine for each case keeps products from one case out of the next.
  for (const Case &c : cases) {
    ProductMachine m(kView);
    c.setup(m);
    Built b = build();
    EXPECT_EQ(c.rc, b.rc) << c.what << ": " << b.err;
    if (c.rc == 0) {
      EXPECT_EQ(c.version_or_error, b.err) << c.what;
    } else if (c.version_or_error == nullptr) {
      EXPECT_EQ(0, b.count()) << c.what;
    } else {
      ASSERT_EQ(1, b.count()) << c.what;
      EXPECT_STREQ(c.version_or_error, b[0].version) << c.what;
    }
  }
}

// Records found before the duplicate stay in the list: Hestrove and both first-root Pendrask
// boards, so the third record is Board1's Plinnet. Only the kZelkRoot copy triggers the error.
TEST(Detection, ProductUnderBothRootsFailsKeepingTheFirstRootsRecords) {
  ProductMachine m(kView);
  m.software("Hestrove-ARINC", "4.10");
  m.hardware("Pendrask-SW", "3.00", {board("Board0", "Mertock-ARINC", "1"), board("Board1", "Plinnet", "2")});
  m.hardware("Pendrask-SW", "3.00", {board("Board0", "Mertock-ARINC", "3")}, kZelkRoot);
  Built b = build();
  EXPECT_EQ(0, b.rc);
  EXPECT_EQ("found multiple versions of 'Pendrask-SW' installed", b.err);
  ASSERT_EQ(3, b.count());
  EXPECT_STREQ("Plinnet", b[2].device_type_name);
}

// One board key under a hardware product, and what it gives.
TEST(Detection, BoardRules) {
  // Each case writes one product, builds with the given strict flag and checks either the error
  // text or the first record.
  struct Case {
    const char *what;
    const char *product;
    std::vector<BoardEntry> boards;   // empty: no Hardware key
    int strict;
    const char *error;               // nullptr: success
    int type;                        // of the first record
    const char *type_name;
    int has_number;
    long number;
  };
  // 200 characters exceed the 128-byte registry text buffer, so the board type is read as missing
  // rather than cut.
  const std::string long_text(200, 'X');
  // Device ids must be plain decimal text in the signed 32-bit range: leading zeros, blanks, a
  // plus sign and overflow all fail, while -1 and -2147483648 pass. Without a number, Harnevik and
  // Gaddow fall back to type 9, whatever their BoardType says. Board text matches ignoring case
  // and trailing revision text, but the key name must be spelled "Board". An unknown board fails
  // only in strict mode and otherwise becomes type -1 carrying its own text, cut to 63 characters.
  // Driver names with a path, a drive or a slash always fail.
  const Case cases[] = {
      {"device id 007", "Pendrask-SW", {board("Board0", "Plinnet", "007")}, 1,
       "bad 'Pendrask-SW' device id '007'"},
      {"device id with a blank", "Pendrask-SW", {board("Board0", "Plinnet", "7 ")}, 1,
       "bad 'Pendrask-SW' device id '7 '"},
      {"device id +7", "Pendrask-SW", {board("Board0", "Plinnet", "+7")}, 1,
       "bad 'Pendrask-SW' device id '+7'"},
      {"device id beyond 32 bits", "Pendrask-SW", {board("Board0", "Plinnet", "99999999999999999999")},
       1, "bad 'Pendrask-SW' device id '99999999999999999999'"},
      {"device id 2147483648", "Pendrask-SW", {board("Board0", "Plinnet", "2147483648")}, 1,
       "bad 'Pendrask-SW' device id '2147483648'"},
      {"device id text", "Pendrask-SW", {board("Board0", "Plinnet", "%s%n")}, 1,
       "bad 'Pendrask-SW' device id '%s%n'"},
      {"device id -1", "Pendrask-SW", {board("Board0", "Plinnet", "-1")}, 1, nullptr, 22, "Plinnet", 1,
       -1},
      {"device id -2147483648", "Pendrask-SW", {board("Board0", "Plinnet", "-2147483648")}, 1, nullptr,
       22, "Plinnet", 1, -2147483647L - 1},
      {"no Hardware key, device number required", "Emberlin-SW", {}, 1,
       "invalid 'Emberlin-SW' reg device"},
      {"device id of the wrong type counts as missing", "Emberlin-SW",
       {board("Board0", "Elbonne-ARINC", "")}, 1, "invalid 'Emberlin-SW' reg device"},
      {"Harnevik without a Hardware key", "Harnevik-ARINC-SW", {}, 1, nullptr, 9, "Harnevik-ARINC", 0,
       0},
      {"Harnevik ignores its BoardType", "Harnevik-ARINC-SW", {board("Board0", "Plinnet", "3")}, 1,
       nullptr, 9, "Harnevik-ARINC", 1, 3},
      {"Gaddow without a device number", "Gaddow-SW", {board("Board0", "Lunmere", "")}, 1, nullptr, 9,
       "Harnevik-ARINC", 0, 0},
      {"Gaddow with a device number", "Gaddow-SW", {board("Board0", "lunmere-n rev B", "4")}, 1,
       nullptr, 134, "Lunmere-N", 1, 4},
      {"Gaddow, unknown board, strict", "Gaddow-SW", {board("Board0", "Board Lunmere", "4")}, 1,
       "invalid 'Gaddow-SW' board type 'Board Lunmere'"},
      {"Vantrel-1553-API without boards, strict", "Vantrel-1553-API", {}, 1,
       "invalid 'Vantrel-1553-API' board type '< unknown device >'"},
      {"Vantrel-1553-API without boards", "Vantrel-1553-API", {}, 0, nullptr, -1,
       "< unknown device >", 0, 0},
      {"Board keys only count by their name", "Vantrel-1553-API",
       {board("board0", "Lomberth-1553", "1")}, 0, nullptr, -1, "< unknown device >", 0, 0},
      {"Selvarik-1553-M text", "Vantrel-1553-API", {board("Board0", "Selvarik-1553-M rev 2", "1")}, 1,
       nullptr, 282, "Selvarik-1553-L/M", 1, 1},
      {"description of the unknown row, strict", "Vantrel-1553-API",
       {board("Board0", "< unknown device > 2", "1")}, 1,
       "invalid 'Vantrel-1553-API' board type '< unknown device > 2'"},
      {"description of the unknown row", "Vantrel-1553-API",
       {board("Board0", "< unknown device > 2", "1")}, 0, nullptr, -1, "< unknown device > 2", 1, 1},
      {"format characters in the board type", "Vantrel-1553-API", {board("Board0", "%s%n%p", "1")}, 1,
       "invalid 'Vantrel-1553-API' board type '%s%n%p'"},
      {"over-long board type counts as missing", "Vantrel-1553-API", {board("Board0", long_text, "1")},
       0, nullptr, -1, "< unknown device >", 1, 1},
      {"unknown board cut to its field", "Vantrel-1553-API",
       {board("Board0", std::string(100, 'Q'), "1")}, 0, nullptr, -1,
       "QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ", 1, 1},
      {"Dessaly-AFDX is never detected", "Dessaly-AFDX-SW", {board("Board0", "Fenwyth-AFDX", "1")}, 1,
       nullptr},
      {"Zoffey without an expected serial", "Vantrel-1553-API", {board("Board0", "Zoffey-1553", "2")},
       1, "missing expected serial number for device 'Zoffey-1553'"},
      {"primary driver name with a path", "Vantrel-1553-API",
       {board("Board0", "Lomberth-1553", "0", {{"DriverNamePrimary", "..\\..\\evil"}})}, 1,
       "invalid primary driver name '..\\..\\evil' for 'Vantrel-1553-API' device id 0 (a driver name "
       "must not contain a path, a drive or '..')"},
      {"secondary driver name with a drive", "Vantrel-1553-API",
       {board("Board0", "Lomberth-1553", "0", {{"DriverNameSecondary", "c:kp"}})}, 1,
       "invalid secondary driver name 'c:kp' for 'Vantrel-1553-API' device id 0 (a driver name must "
       "not contain a path, a drive or '..')"},
      {"primary driver name with a slash", "Vantrel-1553-API",
       {board("Board0", "Lomberth-1553", "0", {{"DriverNamePrimary", "a/b"}})}, 1,
       "invalid primary driver name 'a/b' for 'Vantrel-1553-API' device id 0 (a driver name must not "
       "contain a path, a drive or '..')"},
  };
  for (const Case &c : cases) {
    ProductMachine m(kView);
    if (c.boards.empty())
      m.software(c.product, "3.00");
    else
      m.hardware(c.product, "3.00", c.boards);
    // Rewrites the board's "WinRT Device" value as a DWORD, so the device id is present with the
    // wrong type and must be treated as missing.
    if (std::string(c.what) == "device id of the wrong type counts as missing")
      regSetDword(kView, std::string(kArvendaleRoot) + "\\Emberlin-SW\\Hardware\\Board0", "WinRT Device", 1);
    Built b = build(c.strict);
    if (c.error) {
      EXPECT_EQ(0, b.rc) << c.what;
      EXPECT_EQ(c.error, b.err) << c.what;
      continue;
    }
    EXPECT_EQ(1, b.rc) << c.what << ": " << b.err;
    // Success with no expected type name means the product is skipped entirely, as Dessaly-AFDX
    // is.
    if (c.type_name == nullptr) {
      EXPECT_EQ(0, b.count()) << c.what;
      continue;
    }
    ASSERT_GE(b.count(), 1) << c.what;
    EXPECT_EQ(c.type, b[0].device_type_id) << c.what;
    EXPECT_STREQ(c.type_name, b[0].device_type_name) << c.what;
    EXPECT_EQ(c.has_number, b[0].has_device_number) << c.what;
    // The record stores the number unsigned, so an id of -1 is expected as 0xFFFFFFFF.
    EXPECT_EQ(static_cast<uint32_t>(c.number), b[0].device_number) << c.what;
    EXPECT_EQ(1, b[0].is_hardware) << c.what;
    // The bus type must match the catalogue entry for the expected type, including the unknown row
    // for -1.
    EXPECT_EQ(qav::findDeviceTypeInfo(c.type)->bus_type, b[0].bus_type) << c.what;
    if (!c.has_number) {
      // Without a device number no driver field is read, not even a default.
      EXPECT_STREQ("", b[0].driver_type) << c.what;
      EXPECT_STREQ("", b[0].driver_version) << c.what;
    }
  }
}

// Checks the driver texts and the expected serial that a single Vantrel-1553-API board yields.
TEST(Detection, DriverFieldsAndExpectedSerials) {
  struct Case {
    const char *what;
    BoardEntry board_entry;
    const char *driver_type, *driver_version, *primary, *secondary;
    int expected_valid;
    const char *expected;
  };
  // 100 characters fit the 128-byte read buffer, so these texts are read and then cut to their
  // record fields.
  const std::string long_name(100, 'n');
  // The primary driver name field keeps 63 characters, one fewer than its 64-byte size.
  static const std::string cut_name(63, 'n');
  // A missing or empty DriverType becomes "winrt" with version 4.00. Any other driver type gets no
  // default version, and the comparison is case-sensitive, so "WinRT" stays as written. An empty
  // DriverVer is kept empty even for winrt. ExpectedSerial is read only for Zoffey boards, whose
  // valid flag is set even when the text is empty.
  const Case cases[] = {
      {"defaults", board("Board0", "Lomberth-1553", "0"), "winrt", "4.00", "", "", 0, ""},
      {"empty DriverType", board("Board0", "Lomberth-1553", "0", {{"DriverType", ""}}), "winrt", "4.00",
       "", "", 0, ""},
      {"other driver type without version",
       board("Board0", "Lomberth-1553", "0", {{"DriverType", "windriver_32"}}), "windriver_32", "", "",
       "", 0, ""},
      {"Winrt is not winrt", board("Board0", "Lomberth-1553", "0", {{"DriverType", "WinRT"}}), "WinRT",
       "", "", "", 0, ""},
      {"empty DriverVer stays empty", board("Board0", "Lomberth-1553", "0", {{"DriverVer", ""}}),
       "winrt", "", "", "", 0, ""},
      {"USB board", board("Board0", "Zoffey-1553", "0",
                          {{"DriverType", "tolvusb"}, {"DriverVer", "1.2"},
                           {"DriverNamePrimary", "zelkusbvnx_api"},
                           {"DriverNameSecondary", "{6E45736A-2B1B-4078-B772-B3AF2B6FDE1C}"},
                           {"ExpectedSerial", "ZF-0815"}}),
       "tolvusb", "1.2", "zelkusbvnx_api", "{6E45736A-2B1B-4078-B772-B3AF2B6FDE1C}", 1, "ZF-0815"},
      {"USB board with an empty expected serial",
       board("Board0", "Zoffey-1553", "0", {{"ExpectedSerial", ""}}), "winrt", "4.00", "", "", 1, ""},
      {"expected serial of a board without serial resolution",
       board("Board0", "Lomberth-1553", "0", {{"ExpectedSerial", "X-1"}}), "winrt", "4.00", "", "", 0,
       ""},
      {"texts cut to their fields",
       board("Board0", "Zoffey-1553", "0",
             {{"DriverType", long_name}, {"DriverNamePrimary", long_name}, {"ExpectedSerial", long_name}}),
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", "", cut_name.c_str(), "", 1,
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
  };
  for (const Case &c : cases) {
    ProductMachine m(kView);
    m.hardware("Vantrel-1553-API", "6.40", {c.board_entry});
    Built b = build();
    ASSERT_EQ(1, b.rc) << c.what << ": " << b.err;
    ASSERT_EQ(1, b.count()) << c.what;
    EXPECT_STREQ(c.driver_type, b[0].driver_type) << c.what;
    EXPECT_STREQ(c.driver_version, b[0].driver_version) << c.what;
    EXPECT_STREQ(c.primary, b[0].driver_name_primary) << c.what;
    EXPECT_STREQ(c.secondary, b[0].driver_name_secondary) << c.what;
    EXPECT_EQ(c.expected_valid, b[0].expected_serial_valid) << c.what;
    EXPECT_STREQ(c.expected, b[0].expected_serial) << c.what;
  }
}

// Checks how the Kallix "Board Type" number becomes the record's board type id.
TEST(Detection, KallixBoardType) {
  struct Case {
    DWORD code;
    int rc;
    unsigned board_type;
    const char *error;
  };
  // Codes 18 and 13 are older names of 6 and 5; other codes must be
  // device types that Kallix supports.
  const Case cases[] = {{18, 1, 6, ""}, {13, 1, 5, ""}, {26, 1, 26, ""}, {6, 1, 6, ""},
                        {99, 0, 0, "invalid Kallix board type '99'"},
                        {8, 0, 0, "invalid Kallix board type '8'"}};
  for (const Case &c : cases) {
    ProductMachine m(kView);
    m.software("Kallix-ARINC", "3.30").number("Board Type", c.code);
    Built b = build();
    EXPECT_EQ(c.rc, b.rc) << c.code;
    EXPECT_EQ(c.error, b.err) << c.code;
    // Board type is checked only on success; failed builds are judged by their error text alone.
    if (c.rc) EXPECT_EQ(c.board_type, b[0].board_type_id) << c.code;
  }
}

// Board0 and Board1 share device number 3 and produce one record, so four board keys give three
// records.
TEST(Detection, LemmixDuplicatesAndWinRTParameters) {
  ProductMachine m(kView);
  m.hardware("Vantrel-1553-API", "6.40",
             {board("Board0", "Lemmix-1553-K", "3"), board("Board1", "Lemmix-1553-K", "3"),
              board("Board2", "Lemmix-1553-K", "4"), board("Board3", "Lemmix-1553", "5")});
  // Memory window only, so the ISA boards using it report resource flags 1.
  WinRTParams k;
  k.has_memory = true;
  k.memory_address = 0xC8000;
  k.memory_count = 0x800;
  // WinRT parameters are keyed by device number, so each board finds its own set through the
  // number in its registry entry.
  m.winrt(WinRTForm::NT, 3, k);
  m.winrt(WinRTForm::NT, 4, k);
  m.winrt(WinRTForm::NT, 5, lemmixParams(false));
  Built b = build();
  ASSERT_EQ(1, b.rc) << b.err;
  ASSERT_EQ(3, b.count());
  EXPECT_EQ(3u, b[0].device_number);
  EXPECT_EQ(4u, b[1].device_number);
  EXPECT_EQ(QAV_BUS_ISA, b[0].bus_type);
  EXPECT_EQ(1u, b[0].resource_flags);
  EXPECT_EQ(0xC8000u, b[0].memory_address);
  EXPECT_EQ(0x800u, b[0].memory_count);
  // Lemmix-1553 holds all three resources; without its interrupt it is
  // listed with memory and ports only.
  EXPECT_EQ(270, b[2].device_type_id);
  EXPECT_EQ(3u, b[2].resource_flags);
  EXPECT_EQ(0xD0000u, b[2].memory_address);
  EXPECT_EQ(0x300u, b[2].io_address);
  EXPECT_EQ(16u, b[2].io_count);
  EXPECT_EQ(0u, b[2].irq);
}

// Each missing WinRT parameter fails the build with a message naming that parameter.
TEST(Detection, MissingWinRTParameters) {
  struct Case {
    const char *what;
    WinRTParams params;
    bool write;
    const char *error;
  };
  WinRTParams no_io = lemmixParams(true);
  no_io.has_io = false;
  WinRTParams only_count = lemmixParams(true);
  only_count.has_memory = false;
  // With no parameter key at all the memory address is the one reported, so memory is read before
  // the ports.
  const Case cases[] = {
      {"no parameter key", {}, false, "failed to obtain 'Vantrel-1553-API' memory address"},
      {"no i/o ports", no_io, true, "failed to obtain 'Vantrel-1553-API' i/o port address"},
      {"no memory window", only_count, true, "failed to obtain 'Vantrel-1553-API' memory address"},
  };
  for (const Case &c : cases) {
    ProductMachine m(kView);
    m.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Lemmix-1553", "5")});
    if (c.write) m.winrt(WinRTForm::NT, 5, c.params);
    Built b = build();
    EXPECT_EQ(0, b.rc) << c.what;
    EXPECT_EQ(c.error, b.err) << c.what;
  }
  // A count missing behind its address, and a number stored as text.
  ProductMachine m(kView);
  m.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Mossick-1773", "6")});
  m.winrt(WinRTForm::NT, 6, lemmixParams(true));
  // The WinRT service key is opened in the native view, unlike the maker roots, which this process
  // reads in the 32-bit view.
  const std::string key = std::string(kWinRTServiceNT) + "\\WinRTdev6\\Parameters\\Section0";
  HKEY k;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &k));
  // The address stays but its count goes, so the port address is found and the count is not.
  RegDeleteValueA(k, "IoPortCount");
  RegCloseKey(k);
  EXPECT_EQ("failed to obtain 'Vantrel-1553-API' i/o port count", build().err);
  // A count stored as REG_SZ text is rejected just like a missing one.
  regSetString(View::Native, key, "IoPortCount", "16");
  EXPECT_EQ("failed to obtain 'Vantrel-1553-API' i/o port count", build().err);
  // Restoring the port count as a DWORD moves the failure on to the memory count, now stored as
  // text.
  regSetDword(View::Native, key, "IoPortCount", 16);
  regSetString(View::Native, key, "MemoryCount", "4096");
  EXPECT_EQ("failed to obtain 'Vantrel-1553-API' memory count", build().err);
}

// 65 boards fill all 64 records and then fail; the list keeps the first 64.
TEST(Detection, TooManyRecordsAndOverLongBoardKeys) {
  {
    ProductMachine m(kView);
    std::vector<BoardEntry> boards;
    for (int i = 0; i < 65; ++i) {
      char key[16];
      snprintf(key, sizeof key, "Board%02d", i);
      boards.push_back(board(key, "Elbonne-ARINC", std::to_string(i)));
    }
    m.hardware("Emberlin-SW", "4.30", boards);
    Built b = build();
    EXPECT_EQ(0, b.rc);
    EXPECT_EQ("too many installed products", b.err);
    EXPECT_EQ(64, b.count());
  }
  {
    ProductMachine m(kView);
    // "Board" plus 58 characters makes 63, the most the 64-byte key name buffer holds with its
    // terminator; one more fails enumeration.
    m.hardware("Emberlin-SW", "4.30", {board("Board" + std::string(58, 'x'), "Elbonne-ARINC", "1")});
    EXPECT_EQ(1, build().rc);  // 63 characters fit
  }
  {
    ProductMachine m(kView);
    m.hardware("Emberlin-SW", "4.30", {board("Board" + std::string(59, 'x'), "Elbonne-ARINC", "1")});
    EXPECT_EQ("failed to enum hw subkeys for 'Emberlin-SW'", build().err);
  }
}

// Only hardware records answer the query. Hestrove's supported types do not count, and types 8 and
// 12 are reported through the Gaddow board's type 133.
TEST(Detection, IsDeviceTypeInstalled) {
  ProductMachine m(kView);
  m.hardware("Gaddow-SW", "3.40", {board("Board0", "Lunmere", "1")});
  m.software("Hestrove-ARINC", "4.10");  // supports type 8, but is software
  Built b = build();
  ASSERT_EQ(1, b.rc) << b.err;
  EXPECT_EQ(1, qav::isDeviceTypeInstalled(b.list.get(), 133));
  EXPECT_EQ(1, qav::isDeviceTypeInstalled(b.list.get(), 8));
  EXPECT_EQ(1, qav::isDeviceTypeInstalled(b.list.get(), 12));
  EXPECT_EQ(0, qav::isDeviceTypeInstalled(b.list.get(), 6));
  ASSERT_EQ(2, b.count());
  ASSERT_EQ(1, b[1].is_hardware);  // Hestrove-ARINC comes first in the catalogue
  // Editing the list in place shows the query reads only the list; with the record set to 6, type
  // 8 is no longer installed.
  b.list->records[1].device_type_id = 6;
  EXPECT_EQ(0, qav::isDeviceTypeInstalled(b.list.get(), 8));
}

// Exercises the record helpers directly on a zeroed record, outside of any build.
TEST(RecordHelpers, SettersAndSupportedTypes) {
  ProductRecord r;
  memset(&r, 0, sizeof r);
  // An id of 0 is refused: the record keeps 0 and the error text is set.
  qav::setProductDeviceType(&r, 0);
  EXPECT_EQ(0, r.device_type_id);
  EXPECT_STREQ("invalid device type identifier '0'", qav::lastErrorText());
  qav::setProductDeviceType(&r, -1);
  EXPECT_STREQ("< unknown device >", r.device_type_name);
  // An out-of-range board type returns 0 and leaves has_board_type clear.
  EXPECT_EQ(0, qav::setProductBoardType(&r, 1000));
  EXPECT_EQ(0u, r.has_board_type);
  // Id 6 is a hardware product (Vantrel-1553-API), so asking for its software type list fails. Id
  // 23 succeeds with an empty list.
  EXPECT_EQ(0, qav::fillSupportedDeviceTypes(6, &r));
  EXPECT_STREQ("invalid software product id '6'", qav::lastErrorText());
  EXPECT_EQ(1, qav::fillSupportedDeviceTypes(23, &r));
  EXPECT_EQ(0, r.device_type_count);
  // Adding past 64 supported types is ignored, and so is adding to a negative count, which is also
  // never searched.
  for (int i = 0; i < 70; ++i) qav::addSupportedDeviceType(&r, 256);
  EXPECT_EQ(64, r.device_type_count);
  r.device_type_count = -1;
  qav::addSupportedDeviceType(&r, 256);
  EXPECT_EQ(-1, r.device_type_count);
  EXPECT_EQ(0, qav::isSupportedDeviceType(&r, 256));
  EXPECT_EQ(1, qav::isPlainDriverName("windrvr6"));
  // A driver name with a backslash, a slash, a drive colon or ".." anywhere is not plain.
  for (const char *bad : {"a\\b", "a/b", "c:x", "..", "x..y"}) EXPECT_EQ(0, qav::isPlainDriverName(bad)) << bad;
}

// The WinRT device parameters live where each Windows family keeps them, and
// under 32-bit Windows the maker roots are read in the native view.
TEST(DetectionPerWindows, WinRTParametersByFamily) {
  // Runs the detection in a helper process under each emulated Windows family, with the WinRT keys
  // written in that family's form.
  struct Case {
    const char *windows;
    WinRTForm form;
  };
  for (const Case &c : {Case{"winxp", WinRTForm::NT}, Case{"win98", WinRTForm::Win9x}}) {
    ProductMachine m(View::Native);
    m.hardware("Vantrel-1553-API", "6.40",
               {board("Board0", "Lemmix-1553", "5"), board("Board1", "Kindrow-1553", "6")});
    m.winrt(c.form, 5, lemmixParams(true));
    WinRTParams kindrow;
    kindrow.has_memory = true;
    kindrow.memory_address = 0xE0000;
    kindrow.memory_count = 0x2000;
    kindrow.has_irq = true;
    kindrow.irq = 5;
    m.winrt(c.form, 6, kindrow);
    // The other family's key must not be read.
    m.winrt(c.form == WinRTForm::NT ? WinRTForm::Win9x : WinRTForm::NT, 5, WinRTParams{});
    ProcessResult r = runHelper("products_helper.exe", c.windows, "detect 1");
    ASSERT_TRUE(r.started && !r.timed_out) << c.windows;
    EXPECT_NE(std::string::npos, r.output.find("build=1 count=2 err="))
        << c.windows << "\n" << r.output;
    // The helper prints addresses and counts in hex, so io_count 16 shows as io=300/10. With
    // memory, ports and interrupt present the resource flags are 7.
    EXPECT_NE(std::string::npos,
              r.output.find("type=270:Lemmix-1553 num=1:5 bus=1 res=7 mem=D0000/1000 io=300/10 irq=10 "
                            "drv=winrt|4.00||"))
        << c.windows << "\n" << r.output;
    EXPECT_NE(std::string::npos,
              r.output.find("type=268:Kindrow-1553 num=1:6 bus=1 res=5 mem=E0000/2000 io=0/0 irq=5"))
        << c.windows << "\n" << r.output;

    // Parameters only in the other family's key: the board's are missing.
    ProductMachine other(View::Native);
    other.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Lemmix-1553", "5")});
    other.winrt(c.form == WinRTForm::NT ? WinRTForm::Win9x : WinRTForm::NT, 5, lemmixParams(true));
    r = runHelper("products_helper.exe", c.windows, "detect 1");
    EXPECT_NE(std::string::npos,
              r.output.find("build=0 count=0 err=failed to obtain 'Vantrel-1553-API' memory address"))
        << c.windows << "\n" << r.output;
  }
}

// The helper under winxp reads the native view, where these keys live. The 64-bit test process
// reads the 32-bit view and finds neither of them.
TEST(DetectionPerWindows, MakerRootsInTheNativeViewUnder32BitWindows) {
  ProductMachine m(View::Native);
  m.software("Hestrove-ARINC", "4.10");
  m.software("Vantrel-ARINC", "3.50", kZelkRoot);
  ProcessResult r = runHelper("products_helper.exe", "winxp", "detect 1");
  EXPECT_NE(std::string::npos, r.output.find("build=1 count=2 err=")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("rec 0 id=2 name=Hestrove-ARINC ver=4.10 hw=0 serial=0: types=16"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("rec 1 id=4 name=Vantrel-ARINC ver=3.50 hw=0 serial=0: types=13"))
      << r.output;
  // Under 64-bit Windows the same keys are not seen.
  Built b = build();
  EXPECT_EQ(1, b.rc);
  EXPECT_EQ(0, b.count());
}

// ---- Exports ---------------------------------------------------------------

namespace {

// Starts the helper against the real DLL with " ; "-separated calls and a 30-second limit, and
// returns everything it printed for the tests to match.
std::string dllCalls(const std::string &calls) {
  ProcessResult r = runHelper("products_helper.exe", kDefaultWindows, "dll " + calls, 30000);
  EXPECT_TRUE(r.started && !r.timed_out);
  return r.output;
}

}  // namespace

// Before init every call fails with the not-initialised text. After it, versions 0, 5 and -1 are
// refused, and a null list fails for version 4, version 2 and the legacy call. Each failure
// reports untouched=1 and count=-1, and the output is matched exactly, so no call may print
// anything more.
TEST(ProductListExports, ArgumentChecks) {
  ProductMachine m(kView);
  m.software("Hestrove-ARINC", "4.10");
  const std::string out = dllCalls(
      "list 4 1 ; list 0 1 ; legacy 1 ; init ; list 0 1 ; list 5 1 ; list -1 1 ; list 4 1 NULL ; "
      "list 2 1 NULL ; legacy 1 NULL");
  const std::string not_init =
      "list=0 untouched=1 beyond=1 count=-1 err=call QAV_DLL_InitLibrary before using this routine\n";
  const std::string bad_version =
      "list=0 untouched=1 beyond=1 count=-1 err=an invalid list version parameter value was supplied\n";
  const std::string null_list =
      "list=0 untouched=1 beyond=1 count=-1 err=either the supplied product list pointer is null or "
      "failed to allocate non-legacy product list\n";
  EXPECT_EQ(not_init + not_init + not_init + "init=1 \n" + bad_version + bad_version + bad_version +
                null_list + null_list + null_list,
            out);
}

// One call per list version over the same two records, checking what each version keeps and cuts.
TEST(ProductListExports, EveryListVersion) {
  ProductMachine m(kView);
  m.software("Vantrel-1553", "7.10");  // 36 supported device types
  m.hardware("Vantrel-1553-API", "6.40",
             {board("Board0", "Tumsley-1553", "0",
                    {{"DriverType", "windriver_64"},
                     {"DriverNamePrimary", std::string(31, 'p')},
                     {"DriverNameSecondary", std::string(32, 's')}})});
  const std::string out = dllCalls("init ; list 4 1 ; list 3 1 ; list 2 1 ; list 1 1 ; legacy 1");
  std::smatch match;
  // Version 4: the records as they are (Vantrel-1553-API comes first in the catalogue).
  EXPECT_NE(std::string::npos,
            out.find("rec 1 id=5 name=Vantrel-1553 ver=7.10 hw=0 serial=0: types=36 board=0:0: type=0:"))
      << out;
  EXPECT_NE(std::string::npos,
            out.find("rec 0 id=6 name=Vantrel-1553-API ver=6.40 hw=1 serial=0: types=0 board=0:0: "
                     "type=284:Tumsley-1553 num=1:0 bus=5 res=0 mem=0/0 io=0/0 irq=0 drv=windriver_64||" +
                     std::string(31, 'p') + "|" + std::string(32, 's') + " exp=0: flex=0"))
      << out;
  // Version 3: a driver name of 32 characters does not fit.
  EXPECT_NE(std::string::npos,
            out.find("v3 0 drv=windriver_64||" + std::string(31, 'p') + "|< buffer too small >"))
      << out;
  // Version 2: nothing behind irq, in every record.
  EXPECT_NE(std::string::npos, out.find("v2 tails_zero=1")) << out;
  // Version 1: 32 supported device types at most; nothing written past the list.
  EXPECT_NE(std::string::npos,
            out.find("rec 1 id=5 name=Vantrel-1553 ver=7.10 hw=0 types=32 last_type=292 type=0: "))
      << out;
  EXPECT_NE(std::string::npos, out.find("rec 0 id=6 name=Vantrel-1553-API ver=6.40 hw=1 types=0 "
                                        "last_type=0 type=284:Tumsley-1553 num=1:0 bus=5 res=0"))
      << out;
  // The exact success line must appear once for each of the five calls.
  std::regex line("list=1 untouched=0 beyond=1 count=2 err=\n");
  EXPECT_EQ(5, std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator()))
      << out;
}

// Thirty-three boards exceed the legacy list, which fails with the true count in its text but
// keeps the first 32 records, rec 0 to rec 31. Version 2 takes all 33.
TEST(ProductListExports, Version1HoldsAtMost32Records) {
  ProductMachine m(kView);
  std::vector<BoardEntry> boards;
  for (int i = 0; i < 33; ++i) {
    char key[16];
    snprintf(key, sizeof key, "Board%02d", i);
    boards.push_back(board(key, "Elbonne-ARINC", std::to_string(i)));
  }
  m.hardware("Emberlin-SW", "4.30", boards);
  const std::string out = dllCalls("init ; legacy 1 ; list 2 1");
  EXPECT_NE(std::string::npos,
            out.find("list=0 untouched=0 beyond=1 count=32 err=the detected product count (33) exceeds "
                     "the maximum supported by the current caller - re-compile the caller using the "
                     "latest version of qav_install.h to add support for up to 64 products\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("rec 31 id=11")) << out;
  EXPECT_EQ(std::string::npos, out.find("rec 32 id=11 name=Emberlin-SW ver=4.30 hw=1 types=0")) << out;
  EXPECT_NE(std::string::npos, out.find("list=1 untouched=0 beyond=1 count=33 err=\n")) << out;
}

// "Mystery board" matches no device type. With strict set, every version fails, and version 4
// keeps the Hestrove record found before the failure. With strict off, the board is listed as type
// -1.
TEST(ProductListExports, StrictFlagAndFailedDetection) {
  ProductMachine m(kView);
  m.software("Hestrove-ARINC", "4.10");
  m.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Mystery board", "1")});
  const std::string out = dllCalls("init ; list 1 1 ; list 2 1 ; list 3 1 ; list 4 1 ; list 4 0 ; list 2 0");
  const std::string failed =
      "list=0 untouched=1 beyond=1 count=-1 err=invalid 'Vantrel-1553-API' board type 'Mystery board'\n";
  // Versions 1 to 3 leave the caller's list as it was; version 4 keeps what
  // was found before the failure.
  EXPECT_NE(std::string::npos, out.find("init=1 \n" + failed + failed + failed +
                                        "list=0 untouched=0 beyond=1 count=1 err=invalid "
                                        "'Vantrel-1553-API' board type 'Mystery board'\nrec 0 id=2 "))
      << out;
  EXPECT_NE(std::string::npos, out.find("list=1 untouched=0 beyond=1 count=2 err=\n")) << out;
  EXPECT_NE(std::string::npos, out.find("type=-1:Mystery board num=1:1 bus=32")) << out;
}

// While the override file exists the exports list its boards; a bad file
// fails the call with the composed text (the DLL's box does not block: the
// tests have no display).
TEST(ProductListExports, OverrideFileInEffect) {
  ProductMachine m(kView);
  m.software("Hestrove-ARINC", "4.10");
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string folder = std::string(temp) + "qav_override_exports";
  const std::string path = folder + "\\qav_install_product_list_override.txt";
  CreateDirectoryA(folder.c_str(), nullptr);
  regSetString(kView, kArvendaleRoot, "ProductListOverrideDirectory", folder);
  // Binary mode writes the text exactly as given, with no newline translation.
  auto write = [&](const std::string &content) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fputs(content.c_str(), f);
    fclose(f);
  };
  // Each line holds an entry type, product, version, board and device number. While the file
  // exists only its entry is listed, and Hestrove from the registry is not.
  write("HW_PRODUCT_DEVID_NORES,Vantrel-1553-API,6.40,Lomberth-1553,0\n");
  std::string out = dllCalls("init ; list 4 1 ; list 1 1");
  EXPECT_NE(std::string::npos, out.find("list=1 untouched=0 beyond=1 count=1 err=\nrec 0 id=6 "
                                        "name=Vantrel-1553-API ver=6.40 hw=1 serial=0: types=0 "
                                        "board=0:0: type=256:Lomberth-1553 num=1:0 bus=5 res=0"))
      << out;
  write("HW_PRODUCT_DEVID_NORES,Vantrel-1553-API,6.40,Lomberth-1553,0\nbad\n");
  out = dllCalls("init ; list 2 1");
  EXPECT_NE(std::string::npos,
            out.find("list=0 untouched=1 beyond=1 count=-1 err=Failed to process the product list "
                     "override file '" + path + "'.  Details: invalid entry type 'bad' at line 2.\n"))
      << out;
  // Removes the file and folder so later tests see no override.
  DeleteFileA(path.c_str());
  RemoveDirectoryA(folder.c_str());
}
