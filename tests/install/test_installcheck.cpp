// The installer check: descriptions of every layout version turned into the
// record being installed, the setup utility location, and the export driven
// through the real library in a fresh process on machines built in the
// registry (and by the override file), with its report file byte for byte.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "catalogue.h"
#include "installcheck.h"
#include "logfile.h"
#include "process.h"
#include "productfixture.h"
#include "regfixture.h"
#include "text.h"

using namespace qavtest;

// Tests how the library turns an install description into the record being installed, how it finds
// the setup utility, and its install-error check. The in-process tests fill a QAV_INSTALL_DESC
// through Desc and pass it to convertInstallDesc via convert, then compare the ProductRecord, the
// flags and the last-error text. The export tests first build a registry machine with
// ProductMachine. They then run installcheck_helper.exe in a separate process, with the
// description written as key=value arguments, and parse its output into an Outcome. The report
// file's bytes are compared after withoutStamp replaces the time stamp. These assertions pin the
// buffer sizes that the location and truncation checks below rely on.
static_assert(qav::kSetupLocationSize == 260 && qav::kSetupUtilitySize == 128, "setup utility texts");
// The start-menu group and report OS texts have fixed sizes; the location test's 200-character
// registry value is longer than the 128 kSetupUtilitySize allows.
static_assert(qav::kStartMenuGroupSize == 128 && qav::kReportOsTextSize == 32, "report texts");

namespace {

// Goes into the expected issue texts that ask the user to contact support.
const char kMail[] = "support@tolvaren.com";
const char kSite[] = "https://www.tolvaren.com/embedded";
// While this file exists, the check takes the installed products from it and adds a notice about
// the override to its issues (see OverrideFileListsTheInstalledBoards).
const char kOverrideFile[] = "c:\\qav_install_product_list_override.txt";

// ---- Descriptions in this process ---------------------------------------

struct Desc {
  // Value-initialised, so every field a test does not set is an empty text or zero.
  QAV_INSTALL_DESC d{};
  // Defaults give a version 4 layout for product 6 at "6.40". snprintf with "%s" cuts each text to
  // its field and always terminates it.
  explicit Desc(int ver = 4, int type = 6, const char *version = "6.40") {
    d.nStructVer = ver;
    d.nInstallType = type;
    snprintf(d.szVersion, sizeof d.szVersion, "%s", version);
  }
  // Returns *this so isa can be chained onto it, as in board(...).isa(...).
  Desc &board(const char *type, const char *dev) {
    snprintf(d.szBoardType, sizeof d.szBoardType, "%s", type);
    snprintf(d.szDevNum, sizeof d.szDevNum, "%s", dev);
    return *this;
  }
  // The resources stay texts as the installer passes them; the converter reads them as hex, so
  // "D0000" becomes 0xD0000, and both "1000" and "0x1000" give 0x1000.
  Desc &isa(const char *mem, const char *msz, const char *io, const char *isz, const char *irq) {
    snprintf(d.szBaseAddr, sizeof d.szBaseAddr, "%s", mem);
    snprintf(d.szMemSize, sizeof d.szMemSize, "%s", msz);
    snprintf(d.szBaseIO, sizeof d.szBaseIO, "%s", io);
    snprintf(d.szIoSize, sizeof d.szIoSize, "%s", isz);
    snprintf(d.szIRQ, sizeof d.szIRQ, "%s", irq);
    return *this;
  }
  // Views the same storage through the version 3 layout, so a version 3 description can be written
  // into a Desc's buffer.
  QAV_INSTALL_DESC_V3 &v3() { return *reinterpret_cast<QAV_INSTALL_DESC_V3 *>(&d); }
};

struct Converted {
  int rc = 0;
  // Starts at all ones so a test can tell that the converter wrote the flags; every expected value
  // is 0, 1 or 2.
  uint32_t flags = 0xFFFFFFFF;
  ProductRecord rec{};
  // The last-error text read just after the conversion.
  std::string err;
};

// Sets the last-error text to "untouched" before converting, so err shows only text the converter
// itself set; after a success it can still read "untouched".
Converted convert(const QAV_INSTALL_DESC &d) {
  Converted c;
  qav::setLastErrorText("%s", "untouched");
  c.rc = qav::convertInstallDesc(&d, &c.rec, &c.flags);
  c.err = qav::lastErrorText();
  return c;
}

// Fills the whole array and writes no terminator, which makes the unterminated texts that the
// field checks must catch.
template <size_t N>
void fill(char (&field)[N], char c) {
  memset(field, c, N);
}

// Each layout version reads only its own fields. Version 1 ignores nFlags=3 and "tolvusb" and gets
// the default driver "winrt" "4.00". Version 2 takes its flags but not the serial. Version 3 takes
// the driver type and names but has no driver version. Version 4 takes everything.
TEST(InstallDesc, EachVersionGivesItsDriverFieldsAndFlags) {
  // Version 1 and 2 never look at the later fields, whatever they hold.
  Desc v1(1);
  v1.board("Norwynd-1553", "0");
  v1.d.nFlags = 3;
  snprintf(v1.d.szDriverType, sizeof v1.d.szDriverType, "tolvusb");
  Desc v2(2);
  v2.board("Norwynd-1553", "2");
  v2.d.nFlags = 2;
  snprintf(v2.d.szDriverType, sizeof v2.d.szDriverType, "tolvusb");
  v2.d.bExpSerialValid = 1;
  Desc v3(3);
  v3.board("Norwynd-1553", "3");
  snprintf(v3.d.szDriverType, sizeof v3.d.szDriverType, "windriver_32");
  snprintf(v3.v3().szDriverNamePri, sizeof v3.v3().szDriverNamePri, "qavwd");
  snprintf(v3.v3().szDriverNameSec, sizeof v3.v3().szDriverNameSec, "qavkp");
  Desc v4(4);
  v4.board("Zoffey-1553", "4");
  v4.d.nFlags = 1;
  snprintf(v4.d.szDriverType, sizeof v4.d.szDriverType, "tolvusb");
  snprintf(v4.d.szDriverVer, sizeof v4.d.szDriverVer, "2.10");
  // 63 characters plus the terminator fill the primary name field, so this checks that a name of
  // full length is kept whole.
  snprintf(v4.d.szDriverNamePri, sizeof v4.d.szDriverNamePri, "%s", std::string(63, 'p').c_str());
  snprintf(v4.d.szDriverNameSec, sizeof v4.d.szDriverNameSec, "qav_usb");
  v4.d.bExpSerialValid = 1;
  snprintf(v4.d.szExpSerial, sizeof v4.d.szExpSerial, "ZF-0042");
  // The same 63 characters, kept alive for the table's pointer to compare against.
  static const std::string long_name(63, 'p');
  // A version 4 description that has serial text but a zero bExpSerialValid and no driver type:
  // the serial is dropped and the default driver fills in.
  Desc v4_no_serial(4);
  v4_no_serial.board("Zoffey-1553", "5");
  snprintf(v4_no_serial.d.szExpSerial, sizeof v4_no_serial.d.szExpSerial, "ZF-0042");

  struct Case {
    const char *name;
    QAV_INSTALL_DESC d;
    uint32_t flags;
    const char *type, *ver, *pri, *sec;
    int serial_valid;
    const char *serial;
    uint32_t number;
  } cases[] = {
      {"version 1", v1.d, 0, "winrt", "4.00", "", "", 0, "", 0},
      {"version 2", v2.d, 2, "winrt", "4.00", "", "", 0, "", 2},
      {"version 3, no driver version", v3.d, 0, "windriver_32", "", "qavwd", "qavkp", 0, "", 3},
      {"version 4", v4.d, 1, "tolvusb", "2.10", long_name.c_str(), "qav_usb", 1, "ZF-0042", 4},
      {"version 4 without serial flag", v4_no_serial.d, 0, "winrt", "4.00", "", "", 0, "", 5},
  };
  // Every row is product 6, so name, hardware flag and flex_setup are the same each time; the
  // device number comes from the row's szDevNum text.
  for (const Case &c : cases) {
    Converted out = convert(c.d);
    ASSERT_EQ(out.rc, 1) << c.name << ": " << out.err;
    EXPECT_EQ(out.flags, c.flags) << c.name;
    EXPECT_EQ(out.rec.product_id, 6u) << c.name;
    EXPECT_STREQ(out.rec.name, "Vantrel-1553-API") << c.name;
    EXPECT_EQ(out.rec.is_hardware, 1) << c.name;
    EXPECT_STREQ(out.rec.driver_type, c.type) << c.name;
    EXPECT_STREQ(out.rec.driver_version, c.ver) << c.name;
    // Compared as std::string so that a mismatch in the 63-character name prints both texts.
    EXPECT_EQ(std::string(out.rec.driver_name_primary), c.pri) << c.name;
    EXPECT_STREQ(out.rec.driver_name_secondary, c.sec) << c.name;
    EXPECT_EQ(out.rec.expected_serial_valid, c.serial_valid) << c.name;
    EXPECT_STREQ(out.rec.expected_serial, c.serial) << c.name;
    EXPECT_EQ(out.rec.has_device_number, 1) << c.name;
    EXPECT_EQ(out.rec.device_number, c.number) << c.name;
    EXPECT_EQ(out.rec.flex_setup, 0) << c.name;
  }
}

TEST(InstallDesc, BoardResourcesAndSoftwareProducts) {
  // An ISA board with all three resources, and without its interrupt.
  Desc isa;
  isa.board("Lemmix-1553", "1").isa("D0000", "0x1000", "300", "10", "5");
  Converted out = convert(isa.d);
  ASSERT_EQ(out.rc, 1) << out.err;
  EXPECT_EQ(out.rec.device_type_id, 270);
  EXPECT_STREQ(out.rec.device_type_name, "Lemmix-1553");
  EXPECT_EQ(out.rec.bus_type, QAV_BUS_ISA);
  EXPECT_EQ(out.rec.resource_flags, 7u);
  EXPECT_EQ(out.rec.memory_address, 0xD0000u);
  EXPECT_EQ(out.rec.memory_count, 0x1000u);
  EXPECT_EQ(out.rec.io_address, 0x300u);
  EXPECT_EQ(out.rec.io_count, 0x10u);
  EXPECT_EQ(out.rec.irq, 5u);
  // Rewrites all five fields; only szIRQ changes, to empty, which clears the IRQ bit and leaves
  // irq 0.
  isa.isa("D0000", "1000", "300", "10", "");
  out = convert(isa.d);
  ASSERT_EQ(out.rc, 1) << out.err;
  EXPECT_EQ(out.rec.resource_flags, 3u);
  EXPECT_EQ(out.rec.irq, 0u);

  // A board without a device number; the record of product 16 takes its record name.
  Desc no_number;
  // An empty device number text is accepted and gives has_device_number 0, not an error.
  no_number.board("Norwynd-1553", "");
  out = convert(no_number.d);
  ASSERT_EQ(out.rc, 1) << out.err;
  EXPECT_EQ(out.rec.has_device_number, 0);

  // Software product 16 takes its own record name, is not hardware, and lists at least one device
  // type, but carries no driver.
  Desc software(4, 16, "6.52");
  out = convert(software.d);
  ASSERT_EQ(out.rc, 1) << out.err;
  EXPECT_STREQ(out.rec.name, "Vantrel-1553-MON");
  EXPECT_EQ(out.rec.is_hardware, 0);
  EXPECT_GT(out.rec.device_type_count, 0);
  EXPECT_EQ(out.rec.has_board_type, 0u);
  EXPECT_STREQ(out.rec.driver_type, "") << "software records carry no driver";

  // A version 1 description still carries the dependency fields; the device type id 273 is turned
  // into the board type name stored in the record.
  Desc dependent(1, 15, "1.20");
  dependent.d.bHasDependency = 1;
  dependent.d.nDependencyHWID = 273;
  out = convert(dependent.d);
  ASSERT_EQ(out.rc, 1) << out.err;
  EXPECT_EQ(out.rec.has_board_type, 1u);
  EXPECT_EQ(out.rec.board_type_id, 273u);
  EXPECT_STREQ(out.rec.board_type_name, "Wemble (Dunmarsk)");
}

// A window may end with the last byte of the 32-bit address space.
TEST(InstallDesc, MemoryWindowEndingExactlyAt4GBFits) {
  Desc edge;
  // 0xFFFFF000 + 0x1000 = 0x100000000, so the window's last byte is 0xFFFFFFFF and it is accepted.
  // At 0xFFFFF001 the last byte would be 0x100000000, which the converter rejects.
  edge.board("Lemmix-1553", "1").isa("FFFFF000", "1000", "300", "10", "5");
  Converted out = convert(edge.d);
  ASSERT_EQ(out.rc, 1) << out.err;
  EXPECT_EQ(out.rec.memory_address, 0xFFFFF000u);
  EXPECT_EQ(out.rec.memory_count, 0x1000u);
  edge.isa("FFFFF001", "1000", "300", "10", "5");
  out = convert(edge.d);
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.err, "invalid device memory settings (addr 'FFFFF001', size '1000')");
}

TEST(InstallDesc, BadDescriptionsGiveTheirTextsAndStayInsideTheirFields) {
  // Starts from a valid ISA description and applies one change, so each row's error text comes
  // from that change alone.
  auto with = [](std::function<void(Desc &)> change) {
    Desc d;
    d.board("Lemmix-1553", "1").isa("D0000", "1000", "300", "10", "5");
    change(d);
    return d.d;
  };
  // The error text for every nStructVer outside 1 to 4.
  const char kIncompatible[] =
      "the installer and utility library are incompatible (incompatible QAV_INSTALL_DESC versions)";
  struct Case {
    const char *name;
    QAV_INSTALL_DESC d;
    std::string err;
  } cases[] = {
      {"version 5", with([](Desc &d) { d.d.nStructVer = 5; }), kIncompatible},
      {"version 0", with([](Desc &d) { d.d.nStructVer = 0; }), kIncompatible},
      {"version -1", with([](Desc &d) { d.d.nStructVer = -1; }), kIncompatible},
      {"unknown product", with([](Desc &d) { d.d.nInstallType = 19; }), "invalid product type identifier '19'"},
      {"not a version", with([](Desc &d) { snprintf(d.d.szVersion, 32, "v6.40"); }),
       "invalid product version 'v6.40'"},
      {"unterminated version", with([](Desc &d) { fill(d.d.szVersion, '1'); d.d.szVersion[1] = '.'; }),
       "invalid product version '1." + std::string(30, '1') + "'"},
      {"unknown board", with([](Desc &d) { snprintf(d.d.szBoardType, 128, "Mystery-9"); }),
       "invalid device desc 'Mystery-9'"},
      {"the unknown-device row", with([](Desc &d) { snprintf(d.d.szBoardType, 128, "< unknown device >"); }),
       "invalid device desc '< unknown device >'"},
      {"unterminated board", with([](Desc &d) { fill(d.d.szBoardType, 'L'); memcpy(d.d.szBoardType, "Lemmix-1553", 11); }),
       "invalid device desc 'Lemmix-1553" + std::string(117, 'L') + "'"},
      {"device number with a blank", with([](Desc &d) { snprintf(d.d.szDevNum, 10, "7 "); }),
       "invalid device id '7 '"},
      {"device number with a leading zero", with([](Desc &d) { snprintf(d.d.szDevNum, 10, "007"); }),
       "invalid device id '007'"},
      {"device number beyond 32 bits", with([](Desc &d) { snprintf(d.d.szDevNum, 10, "999999999"); fill(d.d.szDevNum, '9'); }),
       "invalid device id '9999999999'"},
      {"device number text", with([](Desc &d) { snprintf(d.d.szDevNum, 10, "one"); }), "invalid device id 'one'"},
      {"memory address 0", with([](Desc &d) { snprintf(d.d.szBaseAddr, 20, "0"); }),
       "invalid device memory settings (addr '0', size '1000')"},
      {"memory address not hex", with([](Desc &d) { snprintf(d.d.szBaseAddr, 20, "D0000h"); }),
       "invalid device memory settings (addr 'D0000h', size '1000')"},
      {"memory address beyond 32 bits", with([](Desc &d) { snprintf(d.d.szBaseAddr, 20, "1000D0000"); }),
       "invalid device memory settings (addr '1000D0000', size '1000')"},
      {"memory window past 4 GB", with([](Desc &d) { snprintf(d.d.szBaseAddr, 20, "FFFFF800"); }),
       "invalid device memory settings (addr 'FFFFF800', size '1000')"},
      {"unterminated memory size", with([](Desc &d) { fill(d.d.szMemSize, '1'); }),
       "invalid device memory settings (addr 'D0000', size '" + std::string(20, '1') + "')"},
      {"empty I/O size", with([](Desc &d) { d.d.szIoSize[0] = '\0'; }),
       "invalid device I/O settings (addr '300', size '')"},
      {"IRQ 0", with([](Desc &d) { snprintf(d.d.szIRQ, 10, "0"); }), "invalid device IRQ '0'"},
      {"negative IRQ", with([](Desc &d) { snprintf(d.d.szIRQ, 10, "-5"); }), "invalid device IRQ '-5'"},
      {"unterminated IRQ", with([](Desc &d) { fill(d.d.szIRQ, '5'); }),
       "invalid device IRQ '" + std::string(10, '5') + "'"},
      {"format text in a field stays text", with([](Desc &d) { snprintf(d.d.szIRQ, 10, "%%s%%n%%p"); }),
       "invalid device IRQ '%s%n%p'"},
      {"dependency on no device type", with([](Desc &d) { d.d.nInstallType = 5; d.d.bHasDependency = 1; d.d.nDependencyHWID = 99999; }),
       "invalid device type identifier '99999'"},
      {"unterminated driver type", with([](Desc &d) { fill(d.d.szDriverType, 'w'); }),
       "invalid QAV_INSTALL_DESC field szDriverType (the text does not end within its 32 characters)"},
      {"unterminated serial", with([](Desc &d) { d.d.bExpSerialValid = 1; fill(d.d.szExpSerial, 'S'); }),
       "invalid QAV_INSTALL_DESC field szExpSerial (the text does not end within its 32 characters)"},
      {"driver name with a path", with([](Desc &d) { snprintf(d.d.szDriverNamePri, 64, "..\\evil"); }),
       "invalid primary driver name '..\\evil' (a driver name must not contain a path, a drive or '..')"},
      {"driver name with a drive", with([](Desc &d) { snprintf(d.d.szDriverNameSec, 64, "c:kp"); }),
       "invalid secondary driver name 'c:kp' (a driver name must not contain a path, a drive or '..')"},
  };
  // Each bad description must return 0 and set exactly its row's text.
  for (const Case &c : cases) {
    Converted out = convert(c.d);
    EXPECT_EQ(out.rc, 0) << c.name;
    EXPECT_EQ(out.err, c.err) << c.name;
  }
  // Fields a version does not have are never judged: an unterminated
  // version 4 serial in a version 3 description is its caller's own data.
  QAV_INSTALL_DESC v3 = with([](Desc &d) {
    d.d.nStructVer = 3;
    d.d.bExpSerialValid = 1;
    fill(d.d.szExpSerial, 'S');
  });
  // The description is converted a second time only to print the error text if the check fails.
  EXPECT_EQ(convert(v3).rc, 1) << convert(v3).err;
}

TEST(InstallDesc, DisplayInstallCheckParamsShowsTheDerivedValues) {
  ProductMachine m(View::Reg32);  // also removes the option again
  // A DWORD 1 under the maker root makes the converter show the derived values in one OK message
  // box.
  regSetDword(View::Reg32, kArvendaleRoot, "DisplayInstallCheckParams", 1);
  MessageBoxCapture boxes;
  Desc v1(1);
  v1.board("Lemmix-1553", "1").isa("D0000", "1000", "300", "10", "");
  // Set in the bytes but not read for version 1: the box shows nFlags 0 and the default driver
  // 'winrt' '4.00' instead of this 7 and the unterminated 'x' text.
  v1.d.nFlags = 7;  // not part of version 1
  fill(v1.d.szDriverType, 'x');
  ASSERT_EQ(convert(v1.d).rc, 1);
  // Exactly one box is expected for the conversion.
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].caption, "Installation Error-Checking Parameters");
  EXPECT_EQ(boxes.boxes()[0].type, unsigned(MB_OK));
  EXPECT_EQ(boxes.boxes()[0].text,
            "nStructVer: 1\nnInstallType: 6\nszVersion: '6.40'\nszDevNum: '1'\nszBoardType: 'Lemmix-1553'\n"
            "szBaseAddr: 'D0000'\nszMemSize: '1000'\nszBaseIO: '300'\nszIoSize: '10'\nszIRQ: ''\n"
            "bHasDependency: 0\nnDependencyHWID: 0\nnFlags: 0\nszDriverType: 'winrt'\nszDriverVer: '4.00'\n"
            "szDriverNamePri: ''\nszDriverNameSec: ''\nbExpSerialValid: 0\nszExpSerial: ''");
}

// With no owner-key values, the utility name is "Setup Devices" and the start-menu group is the
// product's record name.
TEST(SetupUtilityLocation, OwnerKeyValuesOrDefaults) {
  ProductMachine m(View::Reg32);
  const qav::DeviceTypeInfo *zoffey = qav::findDeviceTypeInfo(296);
  ASSERT_NE(zoffey, nullptr);
  char location[qav::kSetupLocationSize], utility[qav::kSetupUtilitySize];
  qav::getSetupUtilityLocation(zoffey, location, sizeof location, utility, sizeof utility);
  EXPECT_STREQ(utility, "Setup Devices");
  EXPECT_STREQ(location, "Start -> Programs -> Vantrel-1553-API -> Setup Devices");

  const std::string key = std::string(kArvendaleRoot) + "\\Vantrel-1553-API";
  // A DWORD where text is expected is not used, so the default group stays.
  regSetDword(View::Reg32, key, "StartMenuGroup", 5);  // not a text: the default stays
  // A '%' in the registry text is copied literally into both outputs and not treated as a format.
  regSetString(View::Reg32, key, "DriverPackageSetupDevs", "Pair %s Boards");
  qav::getSetupUtilityLocation(zoffey, location, sizeof location, utility, sizeof utility);
  EXPECT_STREQ(utility, "Pair %s Boards");
  EXPECT_STREQ(location, "Start -> Programs -> Vantrel-1553-API -> Pair %s Boards");

  regSetString(View::Reg32, key, "StartMenuGroup", "QAV Tools");
  // A value longer than the 128-byte utility buffer falls back to the default name.
  regSetString(View::Reg32, key, "DriverPackageSetupDevs", std::string(200, 'u'));  // too long for 128
  char small[24];
  // The 24-byte location buffer holds "Start -> Programs -> " (21 characters), "QA" and the
  // terminator, so the group text is cut there.
  qav::getSetupUtilityLocation(zoffey, small, sizeof small, utility, sizeof utility);
  EXPECT_STREQ(utility, "Setup Devices");
  EXPECT_STREQ(small, "Start -> Programs -> QA");
  // Only the first maker root counts.
  CleanMakerRoots::wipe();
  // After the wipe only the other maker root has a group; it is ignored, so the location uses the
  // default group.
  regSetString(View::Reg32, std::string(kZelkRoot) + "\\Vantrel-1553-API", "StartMenuGroup", "Zelk");
  qav::getSetupUtilityLocation(zoffey, location, sizeof location, utility, sizeof utility);
  EXPECT_STREQ(location, "Start -> Programs -> Vantrel-1553-API -> Setup Devices");
}

// ---- The export in a fresh process ----------------------------------------

std::string reportPath() {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  return std::string(temp) + "qav_installcheck_report.txt";
}

// rc and count stay -1 when the helper printed no result line, for example when it crashed.
struct Outcome {
  DWORD exit_code = 0;
  std::string output;
  int rc = -1, count = -1;
  std::string error;
  bool has_report = false;
  std::string report;
};

// The helper gets the quoted report path first and then the description arguments, and is given 60
// seconds. Its output is "rc=N count=N", then a line "error=...", then optionally "report:"
// followed by the report's bytes.
Outcome runCheck(const std::string &windows, const std::string &args, const std::string &path = reportPath()) {
  ProcessResult r = runHelper("installcheck_helper.exe", windows, "\"" + path + "\" " + args, 60000);
  EXPECT_TRUE(r.started && !r.timed_out) << args;
  Outcome o;
  o.exit_code = r.exit_code;
  o.output = r.output;
  // Without both numbers the Outcome keeps its -1 values and no error or report.
  if (sscanf(r.output.c_str(), "rc=%d count=%d", &o.rc, &o.count) != 2) return o;
  size_t e = r.output.find("\nerror=");
  size_t eol = r.output.find('\n', e + 1);
  if (e == std::string::npos || eol == std::string::npos) return o;
  // 7 is the length of "\nerror=", so the substring is the error text up to its line end.
  o.error = r.output.substr(e + 7, eol - e - 7);
  const std::string rest = r.output.substr(eol + 1);
  // 8 is the length of "report:\n"; everything after it is the file's bytes as they are.
  o.has_report = rest.compare(0, 8, "report:\n") == 0;
  if (o.has_report) o.report = rest.substr(8);
  return o;
}

// Stands in for the 20-character time stamp in both real and expected reports.
const char kStamp[] = "HH:MM:SS on MM/DD/YY";

// The report with its time stamp checked by pattern and replaced by kStamp.
std::string withoutStamp(const std::string &report) {
  const std::string lead =
      "Tolvaren\r\nQAV Installation Error-Detection Utility v4.10\r\nInspection Results\r\n\r\n"
      "Report generated at ";
  if (report.compare(0, lead.size(), lead) != 0 || report.size() < lead.size() + 20) return report;
  const std::string stamp = report.substr(lead.size(), 20);
  static const std::regex pattern("[0-2][0-9]:[0-5][0-9]:[0-5][0-9] on [01][0-9]/[0-3][0-9]/[0-9][0-9]");
  if (!std::regex_match(stamp, pattern)) return report;
  return lead + kStamp + report.substr(lead.size() + 20);
}

// The expected report head. Every line ends in CR LF, and a blank line follows the OS line.
std::string header(const std::string &os) {
  return std::string("Tolvaren\r\nQAV Installation Error-Detection Utility v4.10\r\nInspection Results\r\n\r\n"
                     "Report generated at ") +
         kStamp + "\r\nTarget machine running " + os + "\r\n\r\n";
}

// Issues are numbered from 1, and each is followed by a blank line; two issues give "(#1)
// a\r\n\r\n(#2) b\r\n\r\n" after the header.
std::string issuesReport(const std::string &os, const std::vector<std::string> &issues) {
  std::string out = header(os);
  for (size_t i = 0; i < issues.size(); ++i) out += "(#" + std::to_string(i + 1) + ") " + issues[i] + "\r\n\r\n";
  return out;
}

// The form of the report written when the check itself fails: the header and then one sentence
// with the error text.
std::string failureReport(const std::string &os, const std::string &text) {
  return header(os) + "Failed to complete the installation error-check: " + text + ".\r\n";
}

// The default Windows release as the check's report names it: 64-bit, but
// for a 32-bit prefix.
const bool kWin7Is64 = windowsBits(kDefaultWindows) == 64;
// This name must match what the check writes for the default test machine.
const char *const kWin7 = kWin7Is64 ? "Windows 7 (64-bit)" : "Windows 7 (32-bit)";
const char kXp[] = "Windows XP (32-bit)";

WinRTParams isaResources(DWORD memory, DWORD io, DWORD irq) {
  WinRTParams p;
  p.has_memory = true, p.memory_address = memory, p.memory_count = 0x1000;
  p.has_io = true, p.io_address = io, p.io_count = 0x10;
  p.has_irq = true, p.irq = irq;
  return p;
}

// Binary mode keeps the bytes unchanged. The ASSERT returns from this void function if the file
// cannot be opened.
void writeFile(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// The issue text for a device id that an installed board already uses.
std::string dupId(int n) {
  return "Device id '" + std::to_string(n) +
         "' is already in use. Please select a different device id for this product installation.";
}

// The texts must match the library's byte for byte, including the three spaces after the first
// sentence.
std::string serialSetup(const std::string &utility, const std::string &location) {
  return "When setting up multiple Zoffey-1553 devices in the same computer, each Zoffey-1553 device ID must "
         "be associated with a unique and valid Zoffey-1553 serial number.   To finish setting up the "
         "Zoffey-1553 device you are installing, you will need to run the '" + utility + "' utility at '" +
         location + "' after completing the current installation.";
}

TEST(InstallCheck, MachineStatesGiveTheirIssuesAndReport) {
  // Arguments without a device number; each case appends its own dev=, or leaves it out.
  const std::string norwynd = "type=6 v=6.40 bt=Norwynd-1553 ";
  const std::string lemmix1 = "type=6 v=6.40 bt=Lemmix-1553 dev=1 mem=D0800 msz=1000 io=308 isz=10 ";
  const std::string resources_xp[] = {
      "The memory region for device 0 conflicts with the selected memory region for the device being "
      "installed. Please select a different memory address.",
      "The I/O region for device 0 conflicts with the selected I/O region for the device being installed. "
      "Please select a different I/O address.",
      "The IRQ for device 0 conflicts with the selected IRQ for the device being installed. Please select a "
      "different IRQ."};
  struct Case {
    const char *name;
    const char *windows;
    std::function<void(ProductMachine &)> machine;
    std::string args;
    std::vector<std::string> issues;
  };
  // An installed version that predates 64-bit support is an issue on 64-bit
  // Windows only.
  std::vector<std::string> another_version = {
      "Detected version '6.30' of 'Vantrel-1553-API' already installed on this machine. Please uninstall the "
      "currently-installed version before installing version '6.40'."};
  // The second issue, about 64-bit support, is expected only when the default test machine is
  // 64-bit.
  if (kWin7Is64)
    another_version.push_back(
        std::string("Vantrel-1553-API v6.30 (currently installed) does not support 64-bit Windows.  Please "
                    "uninstall this software distribution.  A more recent version of this product (available "
                    "at ") + kSite + ") may include 64-bit Windows support.  Contact our technical support "
        "staff (" + kMail + ") if you would like assistance or additional information.");
  // From the cases: for version 2 and later, flag 1 marks a patch, which removes the installed
  // records of its product and needs one to be installed; flag 2 skips the board check. Version 1
  // ignores both.
  const std::vector<Case> cases = {
      {"empty machine, nothing to report", kDefaultWindows, [](ProductMachine &) {}, norwynd + "dev=0", {}},
      {"device id in use", kDefaultWindows,
       [](ProductMachine &m) { m.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Norwynd-1553", "2")}); },
       "ver=3 " + norwynd + "dev=2 drvt=windriver_64", {dupId(2)}},
      {"board without a device id beside an installed id 0", kDefaultWindows,
       [](ProductMachine &m) { m.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Norwynd-1553", "0")}); },
       norwynd, {}},
      {"installed board without a device id beside a new id 0", kDefaultWindows,
       [](ProductMachine &m) { m.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Norwynd-1553", "")}); },
       norwynd + "dev=0", {}},
      {"another version installed", kDefaultWindows,
       [](ProductMachine &m) { m.hardware("Vantrel-1553-API", "6.30", {board("Board0", "Norwynd-1553", "0")}); },
       norwynd + "dev=1", another_version},
      {"patch removes every installed record of its product", kDefaultWindows,
       [](ProductMachine &m) {
         m.hardware("Vantrel-1553-API", "6.30",
                    {board("Board0", "Norwynd-1553", "0"), board("Board1", "Tumsley-1553", "1"),
                     board("Board2", "Norwynd-1553", "2")});
       },
       "ver=2 flags=1 " + norwynd + "dev=1", {}},
      {"patch of a product that is not installed", kDefaultWindows, [](ProductMachine &) {},
       "ver=2 flags=1 " + norwynd + "dev=1",
       {std::string("A 'Vantrel-1553-API' patch is currently being installed, but no version of "
                    "'Vantrel-1553-API' is currently installed.  Please contact technical support for "
                    "assistance (") + kMail + ")."}},
      {"second board told apart by serial number", kDefaultWindows,
       [](ProductMachine &m) {
         m.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Zoffey-1553", "0", {{"ExpectedSerial", "Z1"}})});
       },
       "type=6 v=6.40 bt=Zoffey-1553 dev=1 drvt=tolvusb serv=1 ser=Z2",
       {serialSetup("Setup Devices", "Start -> Programs -> Vantrel-1553-API -> Setup Devices")}},
      {"serial set-up with the owner's own group and utility", kDefaultWindows,
       [](ProductMachine &m) {
         m.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Zoffey-1553", "0", {{"ExpectedSerial", "Z1"}})})
             .text("StartMenuGroup", "QAV Tools")
             .text("DriverPackageSetupDevs", "Pair Boards");
       },
       "type=6 v=6.40 bt=Zoffey-1553 dev=1 drvt=tolvusb serv=1 ser=Z2",
       {serialSetup("Pair Boards", "Start -> Programs -> QAV Tools -> Pair Boards")}},
      {"ISA board on Windows 7", kDefaultWindows, [](ProductMachine &) {}, lemmix1 + "irq=5",
       {"The Lemmix-1553 device (that you are currently installing) is not supported under the current "
        "operating system (ISA support is not available)."}},
      {"software product without a board", kDefaultWindows, [](ProductMachine &) {}, "type=5 v=7.10",
       {"Vantrel-1553 requires the installation of a supported device - failed to detect an installation of a "
        "supported board. Please install a device supported by Vantrel-1553 before running Vantrel-1553."}},
      {"board check skipped by flag", kDefaultWindows, [](ProductMachine &) {}, "ver=2 flags=2 type=5 v=7.10", {}},
      {"version 1 ignores the flag bytes", kDefaultWindows, [](ProductMachine &) {}, "ver=1 flags=2 type=5 v=7.10",
       {"Vantrel-1553 requires the installation of a supported device - failed to detect an installation of a "
        "supported board. Please install a device supported by Vantrel-1553 before running Vantrel-1553."}},
      {"resource conflicts on 32-bit Windows XP", "winxp",
       [](ProductMachine &m) {
         m.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Lemmix-1553", "0")});
         m.winrt(WinRTForm::NT, 0, isaResources(0xD0000, 0x300, 5));
       },
       lemmix1 + "irq=5", {resources_xp[0], resources_xp[1], resources_xp[2]}},
      {"no interrupt, no IRQ conflict", "winxp",
       [](ProductMachine &m) {
         m.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Lemmix-1553", "0")});
         m.winrt(WinRTForm::NT, 0, isaResources(0xD0000, 0x300, 5));
       },
       lemmix1 + "irq=", {resources_xp[0], resources_xp[1]}},
  };
  // Each case builds its own machine. The winxp cases use the native registry view, the rest the
  // 32-bit view.
  for (const Case &c : cases) {
    const bool xp = std::string(c.windows) == "winxp";
    ProductMachine m(xp ? View::Native : View::Reg32);
    c.machine(m);
    Outcome o = runCheck(c.windows, c.args);
    EXPECT_EQ(o.exit_code, 0u) << c.name;
    EXPECT_EQ(o.rc, 1) << c.name << ": " << o.output;
    EXPECT_EQ(o.count, static_cast<int>(c.issues.size())) << c.name;
    // When the check finds no issue, the helper output contains no report section.
    if (c.issues.empty()) {
      EXPECT_FALSE(o.has_report) << c.name << ": no issue, no report";
    } else {
      EXPECT_TRUE(o.has_report) << c.name;
      EXPECT_EQ(withoutStamp(o.report), issuesReport(xp ? kXp : kWin7, c.issues)) << c.name;
    }
  }
}

TEST(InstallCheck, OverrideFileListsTheInstalledBoards) {
  ProductMachine m(View::Reg32);
  // The override lists a board with device id 3, so the new board with dev=3 conflicts with it.
  writeFile(kOverrideFile, "// test machine\nHW_PRODUCT_DEVID_NORES, Vantrel-1553-API, 6.40, Norwynd-1553, 3\n");
  Outcome o = runCheck(kDefaultWindows, "type=6 v=6.40 bt=Tumsley-1553 dev=3");
  // Removed before the expectations so that later tests do not see the override, whatever this one
  // gives.
  removeFile(kOverrideFile);
  EXPECT_EQ(o.rc, 1) << o.output;
  EXPECT_EQ(o.count, 2);
  // The install-only steps come before the check driver's issues.
  EXPECT_EQ(withoutStamp(o.report),
            issuesReport(kWin7, {dupId(3), std::string("Since the product list override file ('") + kOverrideFile +
                                               "') exists, the logic that determines which products are "
                                               "installed on this machine is currently being manually "
                                               "overridden.  This override capability should generally only "
                                               "be used internally within Zelk.  For assistance with this "
                                               "issue, please contact our technical support group at '" +
                                               kMail + "'."}));
}

TEST(InstallCheck, FailureFormReplacesAnOldReportAndNoIssueKeepsIt) {
  ProductMachine m(View::Reg32);
  const std::string path = reportPath();
  writeFile(path, "an old report\r\n");
  // No issue: the old file's bytes come back unchanged in the report.
  Outcome o = runCheck(kDefaultWindows, "keep type=6 v=6.40 bt=Norwynd-1553 dev=0");
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.count, 0);
  EXPECT_EQ(o.report, "an old report\r\n") << "no issue leaves the file alone";

  // A failing check (version 5) replaces the old file with the failure report and still returns
  // count 0.
  o = runCheck(kDefaultWindows, "keep ver=5 type=6 v=6.40");
  const std::string incompatible =
      "the installer and utility library are incompatible (incompatible QAV_INSTALL_DESC versions)";
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.count, 0);
  EXPECT_EQ(o.error, incompatible);
  EXPECT_EQ(withoutStamp(o.report), failureReport(kWin7, incompatible));

  // A machine whose installed products cannot be listed.
  m.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Mystery-9", "0")});
  o = runCheck(kDefaultWindows, "keep type=6 v=6.40 bt=Norwynd-1553 dev=1");
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.error, "invalid 'Vantrel-1553-API' board type 'Mystery-9'");
  EXPECT_EQ(withoutStamp(o.report), failureReport(kWin7, "invalid 'Vantrel-1553-API' board type 'Mystery-9'"));
  removeFile(path);
}

TEST(InstallCheck, ReportLinesEndInCarriageReturnLineFeedForABinaryModeCaller) {
  ProductMachine m(View::Reg32);
  const std::string incompatible =
      "the installer and utility library are incompatible (incompatible QAV_INSTALL_DESC versions)";
  // The report must carry CR LF line ends, as failureReport builds them.
  Outcome o = runCheck(kDefaultWindows, "binary ver=5 type=6 v=6.40");
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(withoutStamp(o.report), failureReport(kWin7, incompatible));
}

TEST(InstallCheck, NullParametersAndUnwritableReports) {
  ProductMachine m(View::Reg32);
  const char kNull[] = "invalid null parameter was supplied to QAV_DLL_RunInstallErrorCheck";
  // ver=9 alone would fail as incompatible; the null-parameter text shows the null check comes
  // first. Count stays -1 only when the count pointer itself is null, so it cannot be written.
  for (const char *which : {"desc", "path", "count"}) {
    Outcome o = runCheck(kDefaultWindows, std::string("ver=9 null=") + which);
    EXPECT_EQ(o.exit_code, 0u) << which;
    EXPECT_EQ(o.rc, 0) << which;
    EXPECT_EQ(o.count, std::string(which) == "count" ? -1 : 0) << which;
    EXPECT_EQ(o.error, kNull) << which;
    EXPECT_FALSE(o.has_report) << which;
  }
  // The report cannot be created: its own text, never a stale one.
  const std::string nowhere = "C:\\no_such_folder_qav\\report.txt";
  // The software product without a board gives one issue, and the count is 1 even though the
  // report cannot be written.
  Outcome o = runCheck(kDefaultWindows, "type=5 v=7.10", nowhere);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.count, 1) << "the count is set before the report is written";
  EXPECT_EQ(o.error, "failed to write installation error-check report '" + nowhere + "'");
  // When the check fails as well, the write error appends the check's own text in its details
  // part.
  o = runCheck(kDefaultWindows, "ver=5", nowhere);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.error, "failed to write installation error-check report '" + nowhere +
                         "' (details: the installer and utility library are incompatible (incompatible "
                         "QAV_INSTALL_DESC versions))");
}

// On 64-bit Windows the two libraries are pinned before anything else, also
// when the check itself then fails; 32-bit Windows leaves the counts alone.
TEST(InstallCheck, PinsTheSharedLibrariesWhateverTheCheckGives) {
  ProductMachine m(View::Reg32);
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
  HKEY k = nullptr;
  // Remembers whether this test had to create SharedDlls, so that only then is the key deleted at
  // the end.
  const bool created = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &k) !=
                           ERROR_SUCCESS &&
                       regCreateKey(View::Reg32, key);
  if (k) RegCloseKey(k);
  const std::string names[] = {"C:\\windows\\syswow64\\qav_install.dll", "C:\\windows\\syswow64\\qav_uninstall.dll",
                               "C:\\windows\\system32\\qav_install.dll", "C:\\windows\\system32\\qav_uninstall.dll"};
  // A count already present before the run; on 32-bit Windows it must still be 3 afterwards.
  regSetDword(View::Reg32, key, names[0], 3);
  Outcome o = runCheck(kDefaultWindows, "ver=5");
  EXPECT_EQ(o.rc, 0);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_SET_VALUE | KEY_WOW64_32KEY, &k),
            ERROR_SUCCESS);
  // On 64-bit Windows all four names must hold 4096; otherwise only names[0] exists, still 3. Each
  // value is deleted after its check.
  for (const std::string &name : names) {
    DWORD value = 0, size = sizeof value, type = 0;
    const LONG found = RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
    if (kWin7Is64 || name == names[0]) {
      EXPECT_EQ(found, ERROR_SUCCESS) << name;
      EXPECT_EQ(value, kWin7Is64 ? 4096u : 3u) << name;
    } else {
      EXPECT_EQ(found, ERROR_FILE_NOT_FOUND) << name;
    }
    RegDeleteValueA(k, name.c_str());
  }
  RegCloseKey(k);
  if (created) regDeleteTree(View::Reg32, key);
  removeFile(reportPath());
}

// The guard runs have the helper place the description so that it ends at an unreadable page, as
// the test name says, so any read past the version 1 layout faults.
TEST(InstallCheck, VersionOneDescriptionEndingAtAnUnreadablePage) {
  ProductMachine m(View::Reg32);
  struct Case {
    const char *name;
    std::string args;
    int rc, count;
    std::string error;
    DWORD exit_code;
  } cases[] = {
      {"board", "guard ver=1 type=6 v=6.40 bt=Lemmix-1553 dev=0 mem=D0000 msz=1000 io=300 isz=10 irq=5", 1, 1, "", 0},
      {"software", "guard ver=1 type=5 v=7.10", 1, 1, "", 0},
      {"unknown version", "guard ver=77 type=5 v=7.10", 0, 0,
       "the installer and utility library are incompatible (incompatible QAV_INSTALL_DESC versions)", 0},
      {"unterminated last text", "guard ver=1 type=6 v=6.40 bt=Lemmix-1553 dev=0 mem=D0000 msz=1000 io=300 isz=10 irq!=5", 0, 0,
       "invalid device IRQ '5555555555'", 0},
      // The control: reading four bytes more than version 1 has must fault.
      {"version 2 layout over the same bytes", "guard ver=2 type=5 v=7.10", -1, -1, "", 0xC0000005},
  };
  // In the fault case the helper dies with 0xC0000005, the access-violation status, before
  // printing, so rc and count stay -1.
  for (const Case &c : cases) {
    Outcome o = runCheck(kDefaultWindows, c.args);
    EXPECT_EQ(o.exit_code, c.exit_code) << c.name << ": " << std::hex << o.exit_code;
    EXPECT_EQ(o.rc, c.rc) << c.name << ": " << o.output;
    EXPECT_EQ(o.count, c.count) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(o.error, c.error) << c.name;
    }
  }
  removeFile(reportPath());
}

}  // namespace
