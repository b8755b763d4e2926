// The product list override file: where it is looked for, the parser's
// field rules and defaults, and the composed failure text with its line
// number, shown in a (captured) message box and kept as the last error.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "override.h"
#include "productfixture.h"
#include "products.h"
#include "regfixture.h"
#include "text.h"

using namespace qavtest;

// The line buffer of 512 means a line longer than 511 characters is read in pieces; the
// long-comment failure case depends on this.
static_assert(qav::kOverridePathSize == 512 && qav::kOverrideLineSize == 512, "override buffers");
static_assert(qav::kOverrideMaxFields == 64 && qav::kOverrideErrorTextSize == 1024, "override limits");

namespace {

// A folder of its own, named by the ProductListOverrideDirectory option.
class OverrideFolder {
 public:
  // machine_ is declared before folder_, so the maker roots are cleaned before the option is
  // written below. Afterwards the parser reads this folder and never the default one.
  OverrideFolder() : machine_(View::Reg32) {
    char temp[MAX_PATH];
    // GetTempPathA ends its path with a backslash, so the name is appended directly.
    // CreateDirectoryA failing because the folder already exists is ignored, so a folder left
    // behind is reused.
    GetTempPathA(sizeof temp, temp);
    folder_ = std::string(temp) + "qav_override_test";
    CreateDirectoryA(folder_.c_str(), nullptr);
    regSetString(View::Reg32, kArvendaleRoot, "ProductListOverrideDirectory", folder_);
  }
  // The body removes the file and the folder first. machine_ is destroyed after the body, and its
  // cleanup then removes the option.
  ~OverrideFolder() {
    DeleteFileA(path().c_str());
    RemoveDirectoryA(folder_.c_str());
  }
  ProductMachine &machine() { return machine_; }
  std::string path() const { return folder_ + "\\qav_install_product_list_override.txt"; }
  // Binary mode writes "\r\n" in the content unchanged, so the parser sees real CRLF lines. trunc
  // lets one folder be reused with shorter content, down to an empty file.
  void write(const std::string &content) const {
    std::ofstream out(path(), std::ios::binary | std::ios::trunc);
    out << content;
  }
  // The exact text the builder must show in the box and keep as the last error, including the two
  // spaces before "Details".
  std::string failure(const std::string &detail) const {
    return "Failed to process the product list override file '" + path() + "'.  Details: " + detail + ".";
  }

 private:
  ProductMachine machine_;  // also cleans the maker roots, which hold the option
  std::string folder_;
};

struct Built {
  int rc = 0;
  std::string err;
  std::unique_ptr<ProductList> list{new ProductList()};
  std::vector<CapturedBox> boxes;
  // Indexes records without a bound check. Tests read only records that count says were built.
  const ProductRecord &operator[](int i) const { return list->records[i]; }
};

// Message boxes raised during the call are captured instead of shown. The list is first filled
// with 0x5A, so records the builder leaves untouched show up as nonzero bytes. The last error is
// read only when the builder fails.
Built build(int strict = 1) {
  MessageBoxCapture capture;
  Built b;
  memset(b.list.get(), 0x5A, sizeof(ProductList));
  b.rc = qav::buildProductList(b.list.get(), strict);
  b.err = b.rc ? "" : qav::lastErrorText();
  b.boxes = capture.boxes();
  return b;
}

const char E[] = "HW_PRODUCT_DEVID_NORES";

// One override line of entry type E with the given fields and a trailing newline.
std::string entry(const std::string &fields) { return std::string(E) + "," + fields + "\n"; }

}  // namespace

TEST(OverridePath, DefaultAndOptionFolder) {
  char path[qav::kOverridePathSize];
  {
    CleanMakerRoots clean;
    // With the option absent, the file is looked for at the root of c:.
    EXPECT_STREQ("c:\\qav_install_product_list_override.txt", qav::getProductListOverridePath(path, sizeof path));
    struct Case {
      const char *folder;
      const char *path;
    };
    // A folder with or without a trailing backslash gives one separator. An empty folder gives a
    // path beginning with a backslash.
    for (const Case &c : {Case{"d:\\lists", "d:\\lists\\qav_install_product_list_override.txt"},
                          Case{"d:\\lists\\", "d:\\lists\\qav_install_product_list_override.txt"},
                          Case{"", "\\qav_install_product_list_override.txt"}}) {
      regSetString(View::Reg32, kArvendaleRoot, "ProductListOverrideDirectory", c.folder);
      EXPECT_STREQ(c.path, qav::getProductListOverridePath(path, sizeof path)) << c.folder;
    }
    // The option holds up to 512 bytes: a folder of 511 characters is read,
    // and the path is cut to its buffer.
    const std::string longest = "d:\\" + std::string(508, 'f');
    // 3 + 508 = 511 characters fill the 512-byte path buffer, so no room is left for the file
    // name: the result is the folder alone.
    regSetString(View::Reg32, kArvendaleRoot, "ProductListOverrideDirectory", longest);
    EXPECT_EQ(longest, qav::getProductListOverridePath(path, sizeof path));
  }
}

// Files that parse: the records they give.
TEST(OverrideFile, GoodEntriesAndDefaults) {
  OverrideFolder f;
  // The parser skips comment, blank, whitespace-only and empty-first-field lines. It matches entry
  // type and product name without regard to case, and trims fields and a CR. Device numbers read
  // like strtol: "+12x" gives 12, "-5" wraps to 0xFFFFFFFB, an overflow gives the largest long,
  // and "no digits" gives 0.
  f.write("// boards of the test rack\n"
          "\n"
          "   \t\n"
          ",ignored,because,the,first,field,is,empty\n" +
          std::string(" ") + E + " ,\tVantrel-1553-API , 6.40 , Lomberth-1553 rev A , 20 \r\n" +
          "hw_product_devid_nores,vantrel-1553-api,6.40,Tumsley-1553,1,,10.10,windrvr6,qavkp\n" +
          entry("Vantrel-1553-API,6.40,Zoffey-1553,2,tolvusb,1.2,zelkusbvnx_api,{GUID},ZF-0815") +
          entry("Vantrel-1553-API,6.40,Zoffey-1553,3,tolvusb,1.2,zelkusbvnx_api,{GUID}") +
          entry("Emberlin-SW,4.30,Elbonne-ARINC,4,winrt,4.00,,,EB-1") +
          entry("Gaddow-SW,3.40,Lunmere-N rev B,5") + entry("Gaddow-SW,3.40,lunmere,6") +
          entry("Vantrel-1553-API,6.40,,7") +
          entry("Vantrel-1553-API,6." + std::string(100, '9') + ",Lomberth-1553,+12x") +
          entry("Vantrel-1553-API,6.40,Lomberth-1553,-5") +
          entry("Vantrel-1553-API,6.40,Lomberth-1553,99999999999") +
          entry("Vantrel-1553-API,6.40,Lomberth-1553,no digits"));
  // A registry that would fail detection is not read while the file exists.
  f.machine().software("Hestrove-ARINC", "4.10").version("4.20");
  // Twelve of the lines are entries, and each becomes one record.
  Built b = build();
  ASSERT_EQ(1, b.rc) << b.err;
  EXPECT_TRUE(b.boxes.empty());
  ASSERT_EQ(12, b.list->count);

  // The first entry shows every field of a five-field record.
  const ProductRecord &r = b[0];
  EXPECT_EQ(6u, r.product_id);
  EXPECT_STREQ("Vantrel-1553-API", r.name);
  EXPECT_STREQ("6.40", r.version);
  EXPECT_EQ(0, r.has_serial);
  EXPECT_EQ(1, r.is_hardware);
  EXPECT_EQ(0, r.device_type_count);
  EXPECT_EQ(0u, r.has_board_type);
  EXPECT_EQ(256, r.device_type_id);
  EXPECT_STREQ("Lomberth-1553", r.device_type_name);
  EXPECT_EQ(1, r.has_device_number);
  EXPECT_EQ(20u, r.device_number);
  EXPECT_EQ(QAV_BUS_PCI, r.bus_type);
  EXPECT_EQ(0u, r.resource_flags);
  EXPECT_STREQ("winrt", r.driver_type);
  EXPECT_STREQ("4.00", r.driver_version);
  EXPECT_STREQ("", r.driver_name_primary);
  EXPECT_STREQ("", r.driver_name_secondary);
  EXPECT_EQ(0, r.expected_serial_valid);
  EXPECT_EQ(0, r.flex_setup);

  struct Expect {
    int type;
    uint32_t number;
    const char *driver_type, *driver_version, *primary, *secondary;
    int serial_valid;
    const char *serial;
  };
  // Rows where the file leaves out the driver fields get "winrt" and "4.00". A field given but
  // empty stays empty (row 1). A ninth field alone sets serial_valid with an empty serial (row 3).
  const Expect expect[] = {
      {256, 20, "winrt", "4.00", "", "", 0, ""},
      {284, 1, "", "10.10", "windrvr6", "qavkp", 0, ""},
      {296, 2, "tolvusb", "1.2", "zelkusbvnx_api", "{GUID}", 1, "ZF-0815"},
      {296, 3, "tolvusb", "1.2", "zelkusbvnx_api", "{GUID}", 1, ""},
      {6, 4, "winrt", "4.00", "", "", 0, ""},
      {134, 5, "winrt", "4.00", "", "", 0, ""},
      {133, 6, "winrt", "4.00", "", "", 0, ""},
      {263, 7, "winrt", "4.00", "", "", 0, ""},
      {256, 12, "winrt", "4.00", "", "", 0, ""},
      {256, 0xFFFFFFFBu, "winrt", "4.00", "", "", 0, ""},
      {256, 0x7FFFFFFFu, "winrt", "4.00", "", "", 0, ""},  // beyond long: the largest long
      {256, 0, "winrt", "4.00", "", "", 0, ""},
  };
  for (int i = 0; i < 12; ++i) {
    const Expect &e = expect[i];
    EXPECT_EQ(e.type, b[i].device_type_id) << i;
    // The bus type is compared with the device type table, so it follows the device type and not
    // any field in the file.
    EXPECT_EQ(qav::findDeviceTypeInfo(e.type)->bus_type, b[i].bus_type) << i;
    EXPECT_EQ(e.number, b[i].device_number) << i;
    EXPECT_STREQ(e.driver_type, b[i].driver_type) << i;
    EXPECT_STREQ(e.driver_version, b[i].driver_version) << i;
    EXPECT_STREQ(e.primary, b[i].driver_name_primary) << i;
    EXPECT_STREQ(e.secondary, b[i].driver_name_secondary) << i;
    EXPECT_EQ(e.serial_valid, b[i].expected_serial_valid) << i;
    EXPECT_STREQ(e.serial, b[i].expected_serial) << i;
  }
  // "6." plus 100 nines is cut to 31 characters, 29 nines, to fit the version field.
  EXPECT_EQ(("6." + std::string(29, '9')), b[8].version);  // cut to its field
  // Records behind the last entry are zero.
  const unsigned char *tail = reinterpret_cast<const unsigned char *>(&b.list->records[12]);
  // Because build pre-filled the list with 0x5A, this proves the builder zeroes every unused
  // record of the 64, not just the ones it fills.
  for (size_t i = 0; i < sizeof(ProductRecord) * (64 - 12); ++i) ASSERT_EQ(0, tail[i]);
}

TEST(OverrideFile, EmptyAndCommentOnlyFilesGiveEmptyLists) {
  OverrideFolder f;
  // Registry hardware is set up so that a fallback to detection would add records. An empty list
  // shows the file alone was used.
  f.machine().hardware("Pendrask-SW", "3.00", {board("Board0", "Plinnet", "1")});
  for (const std::string &content : {std::string(""), std::string("// nothing\n\n// here\n")}) {
    f.write(content);
    Built b = build();
    EXPECT_EQ(1, b.rc);
    EXPECT_EQ(0, b.list->count);
    EXPECT_TRUE(b.boxes.empty());
  }
}

// Files that fail: the detail text (line numbers count every line read), the
// box and the last error, and the records of the lines before.
TEST(OverrideFile, FailuresWithLineNumbers) {
  struct Case {
    std::string content;
    std::string detail;
    // How many records the builder kept before the failing line; earlier records are not
    // discarded.
    int records_before;
  };
  const std::string good = entry("Vantrel-1553-API,6.40,Lomberth-1553,3");
  std::string full;
  // 64 valid entries with distinct device numbers 0 to 63. The 65th line fails on capacity before
  // its own content is examined.
  for (int i = 0; i < 64; ++i) full += entry("Vantrel-1553-API,6.40,Lomberth-1553," + std::to_string(i));
  // Line numbers count comment and blank lines. A type field plus 4 fields is accepted but plus 5
  // is not, and 75 fields (beyond the 64-field limit) gives the same too-few-or-many text. A
  // leading space makes "//" an entry type. Format specifiers and the entry type are echoed as
  // written.
  const Case cases[] = {
      {"// rack\n" + good + entry("Vantrel-1553-API,6.40,Tumsley-1553,3"),
       "the entry on line 3 requires a device id that is already in use", 1},
      {entry("Vantrel-1553-API,6.40,Lomberth-1553,0,winrt,4.00"),
       "entry at line 1 contains either too few or too many fields", 0},
      {entry("Vantrel-1553-API,6.40,Lomberth-1553"),
       "entry at line 1 contains either too few or too many fields", 0},
      {entry("Vantrel-1553-API,6.40,Lomberth-1553,0,a,b,c,d,e,f"),
       "entry at line 1 contains either too few or too many fields", 0},
      {entry("Vantrel-1553-API,6.40,Lomberth-1553,0" + std::string(70, ',')),
       "entry at line 1 contains either too few or too many fields", 0},
      {" // not a comment\n", "invalid entry type '// not a comment' at line 1", 0},
      {"HW_PRODUCT,Vantrel-1553-API,6.40,Lomberth-1553,0\n",
       "invalid entry type 'HW_PRODUCT' at line 1", 0},
      {"%s%n%s,Vantrel-1553-API,6.40,Lomberth-1553,0\n", "invalid entry type '%s%n%s' at line 1", 0},
      {"\n" + std::string("Hw_Product_DevId_NoRes,vantrel-1553,6.40,Lomberth-1553,0\n"),
       "software product type 'vantrel-1553' at line 2 cannot be defined within entry type "
       "'Hw_Product_DevId_NoRes'",
       0},
      {entry("Vantrel 1553 API,6.40,Lomberth-1553,0"),
       "unknown product type 'Vantrel 1553 API' at line 1", 0},
      {entry("%n%n,6.40,Lomberth-1553,0"), "unknown product type '%n%n' at line 1", 0},
      {entry("Vantrel-1553-API,6,Lomberth-1553,0"), "invalid version string '6' at line 1", 0},
      {entry("Vantrel-1553-API,v6.40,Lomberth-1553,0"), "invalid version string 'v6.40' at line 1", 0},
      {good + entry("Emberlin-SW,4.30,,4"), "unknown device type '' at line 2", 1},
      {entry("Gaddow-SW,3.40,Board Lunmere,4"), "unknown device type 'Board Lunmere' at line 1", 0},
      {entry("Vantrel-1553-API,6.40,< unknown device > 7,4"),
       "unknown device type '< unknown device > 7' at line 1", 0},
      {entry("Vantrel-1553-API,6.40,Lomberth-1553,4,winrt,4.00,..\\evil,kp"),
       "invalid primary driver name '..\\evil' at line 1 (a driver name must not contain a path, a "
       "drive or '..')",
       0},
      {entry("Vantrel-1553-API,6.40,Lomberth-1553,4,windriver_64,10.10,windrvr6,c:\\kp.sys"),
       "invalid secondary driver name 'c:\\kp.sys' at line 1 (a driver name must not contain a path, a "
       "drive or '..')",
       0},
      // A line longer than 511 characters goes on as the next line.
      {"//" + std::string(509, 'c') + "tail of a long comment\n",
       "invalid entry type 'tail of a long comment' at line 2", 0},
      {full + "rubbish\n", "detected too many products", 64},
  };
  for (const Case &c : cases) {
    // A new folder per case, so no file or option carries over from the previous case.
    OverrideFolder f;
    f.write(c.content);
    Built b = build();
    const std::string composed = f.failure(c.detail);
    EXPECT_EQ(0, b.rc) << c.detail;
    EXPECT_EQ(composed, b.err) << c.detail;
    ASSERT_EQ(1u, b.boxes.size()) << c.detail;
    EXPECT_EQ("QAV-Install Error", b.boxes[0].caption);
    EXPECT_EQ(static_cast<unsigned>(MB_OK), b.boxes[0].type);
    EXPECT_EQ(composed, b.boxes[0].text);
    // records_before checks the records kept from lines read before the failure.
    EXPECT_EQ(c.records_before, b.list->count) << c.detail;
  }
}

// Failure texts longer than the last-error text: the box shows the whole
// text, the last error keeps what fits.
TEST(OverrideFile, LongFailureTextIsCutNeverOverflowed) {
  OverrideFolder f;
  // A 400-character name makes the composed text longer than the last error can hold.
  const std::string name(400, 'N');
  f.write(entry(name + ",6.40,Lomberth-1553,0"));
  Built b = build();
  const std::string composed = f.failure("unknown product type '" + name + "' at line 1");
  ASSERT_EQ(1u, b.boxes.size());
  EXPECT_EQ(composed, b.boxes[0].text);
  // The box gets the whole text, while the last error keeps only its first 511 characters.
  EXPECT_EQ(composed.substr(0, 511), b.err);
}
