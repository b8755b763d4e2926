// Uninstall commands of installed boards and the upper address of a memory
// range: registry fixtures shaped like installed boards and their Windows
// uninstall entries, driven in-process and through the DLL's exports in a
// fresh, uninitialised process.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "process.h"
#include "qav_install.h"
#include "regfixture.h"
#include "uninstall.h"

using namespace qavtest;

namespace {

static_assert(QAV_UNINSTALL_TEXT_SIZE == 512, "uninstall outputs are 512 characters");
static_assert(QAV_UPPER_ADDRESS_SIZE == 9, "upper address: eight hex digits and terminator");

// The key under HKEY_LOCAL_MACHINE holding one subkey per Windows uninstall entry, named by its
// display name.
const char kUninstallRaw[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The board key used by most tests; it starts with "Software\", so it is read in the 32-bit view.
const char kBoardRaw[] = "Software\\Arvendale Engineering\\Vantrel-1553-API\\Board0";

// Uninstall entries of the family, in the 32-bit view where its installers
// write them.
void wipeFamilyUninstallEntries() {
  // If the uninstall key cannot be opened in the 32-bit view there is nothing to wipe.
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUninstallRaw, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS)
    return;
  // Names are gathered first and deleted only after enumeration ends, since deleting while
  // enumerating by index would shift the indices and skip entries.
  std::vector<std::string> doomed;
  char name[256];
  for (DWORD i = 0;; ++i) {
    // Reset each round because RegEnumKeyExA overwrites it with the length of the name it
    // returned.
    DWORD length = sizeof name;
    if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    // The counts 21 and 4 are the lengths of the two prefixes compared, so any entry starting with
    // either is removed.
    if (strncmp(name, "Arvendale Engineering", 21) == 0 || strncmp(name, "Zelk", 4) == 0)
      doomed.push_back(name);
  }
  RegCloseKey(key);
  for (const std::string &n : doomed) regDeleteTree(View::Reg32, std::string(kUninstallRaw) + "\\" + n);
}

// A machine without the product family before and after the test, to which
// boards and uninstall entries are added.
class UninstallMachine {
 public:
  // Wiping in both constructor and destructor keeps earlier entries out of a test and its own
  // entries out of later ones.
  UninstallMachine() { wipeFamilyUninstallEntries(); }
  ~UninstallMachine() { wipeFamilyUninstallEntries(); }

  // A board key; a null text leaves that value out.
  void board(View view, const std::string &path, const char *board_type, const char *device) {
    // The key is created even when both values are left out, so the missing-value cases find the
    // board but not the value.
    ASSERT_TRUE(regCreateKey(view, path));
    if (board_type) {
      ASSERT_TRUE(regSetString(view, path, "BoardType", board_type));
    }
    if (device) {
      ASSERT_TRUE(regSetString(view, path, "WinRT Device", device));
    }
  }
  // Entries go to the 32-bit view only, with the display name as the subkey name.
  void entry(const std::string &display_name, const std::string &command) {
    ASSERT_TRUE(regSetString(View::Reg32, std::string(kUninstallRaw) + "\\" + display_name,
                             "UninstallString", command));
  }

 private:
  CleanMakerRoots clean_;
};

// The four outputs, "#" for one never written; an output not terminated
// within its 512 characters or written past them shows as such.
struct Outputs {
  int rc;
  std::string program, args, device, type;
};

// Holds 64 bytes past the 512-character size, all '#' at first. text() checks that tail first, so
// a write past 512 reads "overflow" even when the text is right; a first byte still '#' reads "#",
// and no terminator within 512 reads "unterminated".
struct Buffer {
  char bytes[QAV_UNINSTALL_TEXT_SIZE + 64];
  Buffer() { memset(bytes, '#', sizeof bytes); }
  std::string text() const {
    for (size_t i = QAV_UNINSTALL_TEXT_SIZE; i < sizeof bytes; ++i)
      if (bytes[i] != '#') return "overflow";
    if (bytes[0] == '#') return "#";
    if (!memchr(bytes, '\0', QAV_UNINSTALL_TEXT_SIZE)) return "unterminated";
    return bytes;
  }
};

Outputs format(const char *product_key) {
  // Each output has its own Buffer, so an output the call never writes reads "#".
  Buffer program, args, device, type;
  int rc = QAV_DLL_FormatUninstallString(product_key, program.bytes, args.bytes, device.bytes,
                                         type.bytes);
  return {rc, program.text(), args.text(), device.text(), type.text()};
}

void expectOutputs(const Outputs &got, const Outputs &want, const std::string &what) {
  EXPECT_EQ(got.rc, want.rc) << what;
  EXPECT_EQ(got.program, want.program) << what;
  EXPECT_EQ(got.args, want.args) << what;
  EXPECT_EQ(got.device, want.device) << what;
  EXPECT_EQ(got.type, want.type) << what;
}

// Program, a -f option, a -c configuration option and -y; the split drops the -c option together
// with the blank before it.
const char kFullCommand[] =
    "C:\\Program Files\\QAV\\uninst.exe -f\"C:\\Program Files\\QAV\\install.log\" "
    "-c\"C:\\Program Files\\QAV\\setup.cfg\" -y";

// The program is the text before the first '-' without the one character just before it: the blank
// in the first case, the 'V' in the second. The first blank-led -c with a closed quoted value is
// removed with its blank; with no blank, no quotes, no closing quote or an upper-case C it stays.
// With no '-' everything goes to the program.
TEST(UninstallCommand, SplitsAtTheFirstDashAndDropsTheConfigurationOption) {
  struct Case {
    const char *command, *program, *args;
  } cases[] = {
      {kFullCommand, "C:\\Program Files\\QAV\\uninst.exe", "-f\"C:\\Program Files\\QAV\\install.log\" -y"},
      // A '-' in the program path is taken as the start of the arguments.
      {"C:\\QAV-Tools\\uninst.exe -y", "C:\\QA", "-Tools\\uninst.exe -y"},
      {"C:\\QAV\\unwise.exe /z", "C:\\QAV\\unwise.exe /z", ""},
      {"-y", "", "-y"},
      {"", "", ""},
      {"u.exe -c\"a.cfg\"", "u.exe", "-c\"a.cfg\""},          // no blank before the -c
      {"u.exe -y -c\"a.cfg\"", "u.exe", "-y"},
      {"u.exe -y -c\"a.cfg\" -c\"b.cfg\"", "u.exe", "-y -c\"b.cfg\""},  // the first only
      {"u.exe -y -c\"a.cfg -z", "u.exe", "-y -c\"a.cfg -z"},   // no closing quote: kept
      {"u.exe -y -c a.cfg", "u.exe", "-y -c a.cfg"},           // unquoted: not the option
      {"u.exe -y -C\"a.cfg\"", "u.exe", "-y -C\"a.cfg\""},
      {"u.exe -y -c\"\" -z", "u.exe", "-y -z"},
      {"C:\\%s%n\\u.exe -x\"%s%d\"", "C:\\%s%n\\u.exe", "-x\"%s%d\""},
  };
  for (const Case &c : cases) {
    Buffer program, args;
    qav::splitUninstallCommand(c.command, program.bytes, args.bytes);
    EXPECT_EQ(program.text(), c.program) << c.command;
    EXPECT_EQ(args.text(), c.args) << c.command;
  }
  // Longer than an output: cut to 511 characters, never past the buffer.
  std::string long_program(700, 'p');
  std::string long_args = "-" + std::string(700, 'a');
  Buffer program, args;
  // The 700-character program and 701-character arguments are each cut to 511 characters.
  qav::splitUninstallCommand((long_program + " " + long_args).c_str(), program.bytes, args.bytes);
  EXPECT_EQ(program.text(), long_program.substr(0, 511));
  EXPECT_EQ(args.text(), long_args.substr(0, 511));
}

// One board per case under a maker root, with the uninstall entries given.
TEST(FormatUninstallString, FindsTheBoardsUninstallEntryFromRegistryFixtures) {
  // 511 characters, the most a 512-character read holds.
  const std::string long_program = "C:\\" + std::string(300, 'p') + ".exe";
  // The program is 3+300+4 = 307 characters; the five fixed characters are the blank, -f" and the
  // closing quote, so 199 a's give arguments of 203 and a command of 307+1+203 = 511.
  const std::string long_args = "-f\"" + std::string(511 - long_program.size() - 5, 'a') + "\"";
  const std::string long_command = long_program + " " + long_args;
  ASSERT_EQ(long_command.size(), 511u);
  // The 300-character type and 250-character device make a display name too long for a registry
  // path, yet both still reach their outputs; the 600-character type does not fit a 512-character
  // read.
  const std::string long_type(300, 't'), long_device(250, '9'), over_long_type(600, 'b');
  struct Entry {
    std::string name, command;
  };
  // The cases show the lookup: the board type cut at its first '_' and the device number form
  // "<prefix> <type> (Dev <n>)" and the same with " Board0" before the parenthesis. The first
  // prefix is tried, then the second, then the third, the plain name before Board0 within each,
  // and the first readable entry wins. Without a device only the type is written; without a type
  // nothing is.
  struct Case {
    const char *what;
    const char *board_type, *device;
    std::vector<Entry> entries;
    Outputs want;
  } cases[] = {
      {"suffix after underscore cut", "QPCI-1553_EXT", "0",
       {{"Arvendale Engineering QPCI-1553 (Dev 0)", kFullCommand},
        {"Arvendale Engineering QPCI-1553_EXT (Dev 0)", "wrong.exe"}},
       {1, "C:\\Program Files\\QAV\\uninst.exe", "-f\"C:\\Program Files\\QAV\\install.log\" -y", "0",
        "QPCI-1553"}},
      {"only the Board0 entry of the second maker", "QUSB-429", "3",
       {{"Zelk Quellmar QUSB-429 Board0 (Dev 3)", "C:\\QAV\\unwise.exe /z"},
        {"Zelk Quellmar QUSB-429 (Dev 2)", "other device.exe"},
        {"Zelk QUSB-429 Board1 (Dev 3)", "other suffix.exe"}},
       {1, "C:\\QAV\\unwise.exe /z", "", "3", "QUSB-429"}},
      {"first maker's Board0 before the second maker", "QX", "1",
       {{"Zelk QX (Dev 1)", "z.exe -a"}, {"Zelk Quellmar QX (Dev 1)", "zq.exe -a"},
        {"Arvendale Engineering QX Board0 (Dev 1)", "ae0.exe -a"}},
       {1, "ae0.exe", "-a", "1", "QX"}},
      {"plain entry before Board0", "QX", "1",
       {{"Arvendale Engineering QX Board0 (Dev 1)", "ae0.exe -a"},
        {"Arvendale Engineering QX (Dev 1)", "ae.exe -a"}},
       {1, "ae.exe", "-a", "1", "QX"}},
      {"second maker before the third", "QX", "1",
       {{"Zelk QX (Dev 1)", "z.exe -a"}, {"Zelk Quellmar QX Board0 (Dev 1)", "zq0.exe -a"}},
       {1, "zq0.exe", "-a", "1", "QX"}},
      {"last key tried", "QX", "7", {{"Zelk QX Board0 (Dev 7)", "z0.exe"}}, {1, "z0.exe", "", "7", "QX"}},
      {"empty device number accepted", "QX", "", {{"Arvendale Engineering QX (Dev )", "e.exe -y"}},
       {1, "e.exe", "-y", "", "QX"}},
      {"no entry", "QX", "1", {{"Arvendale Engineering QY (Dev 1)", "y.exe"}}, {0, "#", "#", "1", "QX"}},
      {"missing device number", "QX", nullptr, {{"Arvendale Engineering QX (Dev )", "e.exe"}},
       {0, "#", "#", "#", "QX"}},
      {"missing board type", nullptr, "1", {{"Arvendale Engineering  (Dev 1)", "e.exe"}},
       {0, "#", "#", "#", "#"}},
      {"empty board type", "", "1", {{"Arvendale Engineering  (Dev 1)", "e.exe"}}, {0, "#", "#", "#", "#"}},
      {"board type that is only a suffix", "_EXT", "1", {{"Arvendale Engineering  (Dev 1)", "e.exe -q"}},
       {1, "e.exe", "-q", "1", ""}},
      {"format characters are plain text", "%s%n_%d", "%d",
       {{"Arvendale Engineering %s%n (Dev %d)", "C:\\%n%s\\u.exe -x\"%s\""}},
       {1, "C:\\%n%s\\u.exe", "-x\"%s\"", "%d", "%s%n"}},
      {"longest command that fits", "QX", "1", {{"Arvendale Engineering QX (Dev 1)", long_command}},
       {1, long_program, long_args, "1", "QX"}},
      {"over-long command is unreadable, the next entry is used", "QX", "1",
       {{"Arvendale Engineering QX (Dev 1)", long_command + "xxxxxxxxxx"},
        {"Zelk QX (Dev 1)", "z.exe -a"}},
       {1, "z.exe", "-a", "1", "QX"}},
      {"over-long board type is unreadable", over_long_type.c_str(), "1", {},
       {0, "#", "#", "#", "#"}},
      {"entry name longer than a registry path", long_type.c_str(), long_device.c_str(), {},
       {0, "#", "#", long_device, long_type}},
  };
  for (const Case &c : cases) {
    // A fresh machine per case, so one case's board values and entries cannot satisfy another.
    UninstallMachine machine;
    machine.board(View::Reg32, kBoardRaw, c.board_type, c.device);
    for (const Entry &e : c.entries) machine.entry(e.name, e.command);
    expectOutputs(format(kBoardRaw), c.want, c.what);
  }
}

TEST(FormatUninstallString, ValuesThatAreNotTextCountAsMissing) {
  // Values of the wrong registry type act like missing ones: a numeric type writes nothing, a
  // numeric device writes only the type.
  UninstallMachine machine;
  machine.entry("Arvendale Engineering QX (Dev 1)", "e.exe -y");
  machine.board(View::Reg32, kBoardRaw, nullptr, "1");
  ASSERT_TRUE(regSetDword(View::Reg32, kBoardRaw, "BoardType", 0x5851));  // "QX" as bytes
  expectOutputs(format(kBoardRaw), {0, "#", "#", "#", "#"}, "numeric board type");

  ASSERT_TRUE(regSetString(View::Reg32, kBoardRaw, "BoardType", "QX"));
  ASSERT_TRUE(regSetDword(View::Reg32, kBoardRaw, "WinRT Device", 1));
  expectOutputs(format(kBoardRaw), {0, "#", "#", "#", "QX"}, "numeric device number");

  ASSERT_TRUE(regSetString(View::Reg32, kBoardRaw, "WinRT Device", "1"));
  // An uninstall string stored as REG_EXPAND_SZ is skipped, so the entry under the third prefix is
  // used instead.
  ASSERT_TRUE(regSetString(View::Reg32, std::string(kUninstallRaw) + "\\Arvendale Engineering QX (Dev 1)",
                           "UninstallString", "e.exe -y", REG_EXPAND_SZ));
  machine.entry("Zelk QX (Dev 1)", "z.exe -a");
  expectOutputs(format(kBoardRaw), {1, "z.exe", "-a", "1", "QX"}, "expandable uninstall string");
}

// A "Software\" key is read in the 32-bit view; every other path as given.
TEST(FormatUninstallString, PlainSoftwareKeysAreReadInThe32BitView) {
  UninstallMachine machine;
  const std::string raw = "Software\\Arvendale Engineering\\ViewTest";
  machine.board(View::Reg32, raw, "Q32", "0");
  // The same path in the 64-bit view carries a different type, so the type read shows which view
  // was used.
  machine.board(View::Reg64, raw, "Q64", "0");
  machine.entry("Arvendale Engineering Q32 (Dev 0)", "u32.exe -y");
  machine.entry("Arvendale Engineering Q64 (Dev 0)", "u64.exe -y");
  // The prefix is matched without regard to case, and "Software32\" or "Software64\" pick the view
  // explicitly; the prefix alone, a shorter word, an empty key, a missing key or a 600-character
  // key find nothing.
  struct Case {
    std::string key;
    int rc;
    const char *type;
  } cases[] = {
      {"Software\\Arvendale Engineering\\ViewTest", 1, "Q32"},
      {"SOFTWARE\\Arvendale Engineering\\ViewTest", 1, "Q32"},
      {"software\\arvendale engineering\\viewtest", 1, "Q32"},
      {"Software32\\Arvendale Engineering\\ViewTest", 1, "Q32"},
      {"Software64\\Arvendale Engineering\\ViewTest", 1, "Q64"},
      {"Software\\Arvendale Engineering\\Missing", 0, "#"},
      {"Software\\", 0, "#"},
      {"Softwar", 0, "#"},
      {"", 0, "#"},
      {"Software\\Arvendale Engineering\\" + std::string(600, 'k'), 0, "#"},
  };
  for (const Case &c : cases) {
    Outputs got = format(c.key.c_str());
    EXPECT_EQ(got.rc, c.rc) << c.key;
    EXPECT_EQ(got.type, c.type) << c.key;
    if (c.rc) {
      // The program expected is "u" plus the type without its leading 'Q', e.g. Q64 gives u64.exe,
      // the entry of that view.
      EXPECT_EQ(got.program, std::string("u") + (c.type + 1) + ".exe") << c.key;
    }
  }
}

// The upper address is base + size - 1 kept to 32 bits, written in lower-case hex without leading
// zeros. Every case here returning -1 has an upper address of 0: 0+1-1 = 0, and FFFFFFFF+2-1 =
// 0x100000000 keeps 0, while FFFFFFFF+3-1 keeps 1 and succeeds. A size of 0 wraps to ffffffff
// without failing.
TEST(CalcUpperAddr, LastAddressOfTheRangeIn32BitArithmetic) {
  struct Case {
    const char *base, *size, *upper;
    int rc;
  } cases[] = {
      {"D0000", "1000", "d0fff", 0},
      {"0", "1", "0", -1},
      {"FFFFFFFF", "2", "0", -1},
      {"FFFFFFFF", "3", "1", 0},
      {"0", "0", "ffffffff", 0},
      {"80000000", "80000000", "ffffffff", 0},
      {"80000000", "80000001", "0", -1},
      {"ABCDEF00", "13", "abcdef12", 0},
      {"0x10", "0X10", "1f", 0},
      {" \t\n10", "  0x10", "1f", 0},
      {"10zz", "1 2", "10", 0},            // reading stops at the first non-digit
      {"0x", "1", "0", -1},
      {"-1", "1", "ffffffff", 0},          // a sign as a scan takes it
      {"+10", "1", "10", 0},
      // No hexadecimal digit reads as 0.
      {"", "", "ffffffff", 0},
      {"zz", "1", "0", -1},
      {"g", "10", "f", 0},
      // More than eight digits keep the low 32 bits.
      {"123456789", "1", "23456789", 0},
      {"FFFFFFFFFFFFFFFF", "1", "ffffffff", 0},
  };
  for (const Case &c : cases) {
    char upper[32];
    // Filled with '#' so the loop below can show nothing is written from index 9, past the eight
    // digits and terminator.
    memset(upper, '#', sizeof upper);
    EXPECT_EQ(QAV_DLL_CalcUpperAddr(c.base, c.size, upper), c.rc) << c.base << " " << c.size;
    EXPECT_STREQ(upper, c.upper) << c.base << " " << c.size;
    for (size_t i = QAV_UPPER_ADDRESS_SIZE; i < sizeof upper; ++i) ASSERT_EQ(upper[i], '#');
  }
}

std::string helper(const std::string &args) {
  // Runs the helper in its own process, so the exports are called without the library being
  // initialised there; the run must start, end within 30 seconds and exit 0.
  ProcessResult r = runHelper("uninstall_helper.exe", kDefaultWindows, args, 30000);
  EXPECT_TRUE(r.started && !r.timed_out);
  EXPECT_EQ(r.exit_code, 0u) << r.output;
  return r.output;
}

// Through the DLL in a process that never initialises the library: results
// only, no last-error text, and NULL arguments fail instead of crashing.
TEST(UninstallExports, WorkWithoutInitialisationAndRefuseNullArguments) {
  UninstallMachine machine;
  machine.board(View::Reg32, kBoardRaw, "QPCI-1553_EXT", "0");
  machine.entry("Arvendale Engineering QPCI-1553 (Dev 0)", kFullCommand);
  const std::string key = std::string("\"") + kBoardRaw + "\"";
  // Calls are separated by ';' and the key is quoted because it contains blanks; a word after the
  // key makes that one output null.
  const std::string out = helper(
      "fus " + key + " ; fus \"Software\\Arvendale Engineering\\None\" ; fus NULL ; fus " + key +
      " program ; fus " + key + " args ; fus " + key + " device ; fus " + key + " type ; " +
      "upper D0000 1000 ; upper FFFFFFFF 2 ; upper 0 0 ; upper NULL 1 ; upper 1 NULL ; " +
      "upper 1 1 NULL ; upper EMPTY zz ; lasterror");
  // A null key or any null output returns 0 and writes no output at all, not even those given.
  // upper with a null input or an extra argument, which passes a null output, returns -1 and
  // leaves its buffer untouched; EMPTY and zz both read as 0, giving ffffffff. The last error text
  // stays the initial one after every failure.
  EXPECT_EQ(out,
            "fus=1 program=[C:\\Program Files\\QAV\\uninst.exe] "
            "args=[-f\"C:\\Program Files\\QAV\\install.log\" -y] device=[0] type=[QPCI-1553]\n"
            "fus=0 program=[#] args=[#] device=[#] type=[#]\n"
            "fus=0 program=[#] args=[#] device=[#] type=[#]\n"
            "fus=0 program=[#] args=[#] device=[#] type=[#]\n"
            "fus=0 program=[#] args=[#] device=[#] type=[#]\n"
            "fus=0 program=[#] args=[#] device=[#] type=[#]\n"
            "fus=0 program=[#] args=[#] device=[#] type=[#]\n"
            "upper=0 [d0fff]\n"
            "upper=-1 [0]\n"
            "upper=0 [ffffffff]\n"
            "upper=-1 [#]\n"
            "upper=-1 [#]\n"
            "upper=-1 [#]\n"
            "upper=0 [ffffffff]\n"
            "lasterror=no errors have occurred\n");
}

}  // namespace
