// Windows release detection, folders, the administrator check and the small
// text helpers.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "osinfo.h"
#include "process.h"
#include "qav_install.h"
#include "text.h"

using namespace qavtest;

namespace {

// Pins the folder record to exactly six arrays of kLocalPathSize characters with no padding. Tests
// that size buffers from kLocalPathSize then stop compiling if the layout changes, instead of
// running with a mismatch.
static_assert(qav::kLocalPathSize == 520 && sizeof(qav::LocalPathInfo) == 6 * 520,
              "six local folders of 520 characters");
// kOsNameCount must stay 12, so that each bit of the low mask has one release name.
static_assert(qav::kOsNameCount == 12, "one release name per low bit");

// Every release Wine can report, each detected by a process of its own, on
// each Windows it had an edition for: 32-bit and 64-bit (no text where the
// release had no such edition).
TEST(OsVersion, DetectedPerReleaseInItsOwnProcess) {
  // The helper's whole output for a release the classifier does not know: both mask halves zero,
  // known=0, and an admin line carrying the failure text. The win8 and win10 rows use it for both
  // widths.
  const char *const unknown =
      "mask=00000000 00000000\ndescription=< unknown operating system >\nknown=0\n"
      "admin=0,0,failed to obtain operating system version\n";
  // A null text means that width had no edition of the release. The loop then skips the row rather
  // than expecting empty output.
  struct Case {
    const char *windows;
    const char *expected_32bit;
    const char *expected_64bit;
  } cases[] = {
      {"win95", "mask=00000001 00101000\ndescription=Windows 95A (Gold) (32-bit)\nknown=1\nadmin=1,1,\n", nullptr},
      {"win98", "mask=00000008 00101000\ndescription=Windows 98SE (32-bit)\nknown=1\nadmin=1,1,\n", nullptr},
      {"winme", "mask=00000010 00101000\ndescription=Windows Me (32-bit)\nknown=1\nadmin=1,1,\n", nullptr},
      {"nt40", "mask=00000020 00201000\ndescription=Windows NT (32-bit)\nknown=1\nadmin=1,1,\n", nullptr},
      {"win2k", "mask=00000040 00401000\ndescription=Windows 2000 (32-bit)\nknown=1\nadmin=1,1,\n", nullptr},
      {"winxp", "mask=00000080 00401000\ndescription=Windows XP (32-bit)\nknown=1\nadmin=1,1,\n", nullptr},
      {"winxp64", nullptr, "mask=00000080 00402000\ndescription=Windows XP (64-bit)\nknown=1\nadmin=1,1,\n"},
      {"win2003",
       "mask=00000100 00401000\ndescription=Windows Server 2003 (32-bit)\nknown=1\nadmin=1,1,\n",
       "mask=00000100 00402000\ndescription=Windows Server 2003 (64-bit)\nknown=1\nadmin=1,1,\n"},
      {"vista", "mask=00000200 00801000\ndescription=Windows Vista (32-bit)\nknown=1\nadmin=1,1,\n",
       "mask=00000200 00802000\ndescription=Windows Vista (64-bit)\nknown=1\nadmin=1,1,\n"},
      {"win2008",
       "mask=00000400 00801000\ndescription=Windows Server 2008 (32-bit)\nknown=1\nadmin=1,1,\n",
       "mask=00000400 00802000\ndescription=Windows Server 2008 (64-bit)\nknown=1\nadmin=1,1,\n"},
      // Wine's "win7" reports a server product type: that is Server 2008 R2.
      {"win7", "mask=00000400 00801000\ndescription=Windows Server 2008 (32-bit)\nknown=1\nadmin=1,1,\n",
       "mask=00000400 00802000\ndescription=Windows Server 2008 (64-bit)\nknown=1\nadmin=1,1,\n"},
      {kDefaultWindows, "mask=00000800 00801000\ndescription=Windows 7 (32-bit)\nknown=1\nadmin=1,1,\n",
       "mask=00000800 00802000\ndescription=Windows 7 (64-bit)\nknown=1\nadmin=1,1,\n"},
      {"win8", unknown, unknown},
      {"win10", unknown, unknown},
  };
  // windowsBits reports the width of the Windows being tested. A result of 0 skips every row, and
  // a release without an edition of that width skips only its own row.
  for (const Case &c : cases) {
    const int bits = windowsBits(c.windows);
    const char *expected = bits == 64 ? c.expected_64bit : c.expected_32bit;
    if (bits == 0 || expected == nullptr) continue;
    // The output is compared as one string, so the order of the mask, description, known and admin
    // lines matters as much as their values.
    ProcessResult r = runHelper("os_helper.exe", c.windows, "version");
    // ASSERT rather than EXPECT: if the helper cannot start, every later row would fail the same
    // way, so the test stops at the first.
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.output, expected) << "Windows setting '" << c.windows << "', " << bits << "-bit";
  }
}

// Builds classifier input directly, so rows that no Wine setting can produce can still be tested.
qav::OsVersionFacts facts(DWORD platform, DWORD major, DWORD minor, const char *csd,
                          BYTE product_type, WORD arch, bool wow64) {
  // Value-initialising zeroes every field that the arguments below do not set.
  qav::OsVersionFacts f{};
  f.platform = platform;
  f.major = major;
  f.minor = minor;
  // csd is passed as an argument, not as the format, so a '%' in it is copied literally. snprintf
  // cuts the text to the array and always terminates it.
  snprintf(f.csd, sizeof f.csd, "%s", csd);
  f.product_type = product_type;
  f.architecture = arch;
  f.wow64 = wow64;
  return f;
}

// The rows no Wine setting produces, classified from their inputs.
TEST(OsVersion, ClassificationOfEveryRow) {
  const DWORD k9x = VER_PLATFORM_WIN32_WINDOWS, kNt = VER_PLATFORM_WIN32_NT;
  const WORD kX86 = PROCESSOR_ARCHITECTURE_INTEL, kAmd64 = PROCESSOR_ARCHITECTURE_AMD64;
  // low and high are the expected mask halves. A pair of zeros means the inputs are not
  // classified.
  struct Case {
    qav::OsVersionFacts in;
    uint32_t low, high;
  } cases[] = {
      {facts(k9x, 4, 0, "", 0, kX86, false), QAV_OS_WIN95, 0x101000},
      {facts(k9x, 4, 0, " A", 0, kX86, false), QAV_OS_WIN95, 0x101000},
      {facts(k9x, 4, 0, " B", 0, kX86, false), QAV_OS_WIN95_OSR2, 0x101000},
      {facts(k9x, 4, 0, " C", 0, kX86, false), QAV_OS_WIN95_OSR2, 0x101000},
      {facts(k9x, 4, 10, "", 0, kX86, false), QAV_OS_WIN98, 0x101000},
      {facts(k9x, 4, 10, " A ", 0, kX86, false), QAV_OS_WIN98SE, 0x101000},
      {facts(k9x, 4, 90, "", 0, kX86, false), QAV_OS_WINME, 0x101000},
      {facts(k9x, 4, 20, "", 0, kX86, false), 0, 0},
      {facts(kNt, 3, 51, "", 0, kX86, false), QAV_OS_WINNT, 0x201000},
      {facts(kNt, 4, 0, "Service Pack 6", 1, kX86, false), QAV_OS_WINNT, 0x201000},
      // NT 5.0 and 5.1 keep their fixed 32-bit high half even under WOW64.
      {facts(kNt, 5, 0, "", 1, kX86, true), QAV_OS_WIN2000, 0x401000},
      {facts(kNt, 5, 1, "", 1, kX86, false), QAV_OS_WINXP, 0x401000},
      {facts(kNt, 5, 2, "", 1, kAmd64, true), QAV_OS_WINXP, 0x402000},
      {facts(kNt, 5, 2, "", 1, kX86, false), QAV_OS_WIN2003, 0x401000},
      {facts(kNt, 5, 2, "", 3, kAmd64, true), QAV_OS_WIN2003, 0x402000},
      {facts(kNt, 5, 3, "", 1, kX86, false), 0, 0},
      {facts(kNt, 6, 0, "", 1, kX86, false), QAV_OS_VISTA, 0x801000},
      {facts(kNt, 6, 0, "", 3, kAmd64, true), QAV_OS_WIN2008, 0x802000},
      {facts(kNt, 6, 1, "", 1, kX86, false), QAV_OS_WIN7, 0x801000},
      {facts(kNt, 6, 1, "", 2, kAmd64, true), QAV_OS_WIN2008, 0x802000},
      {facts(kNt, 6, 2, "", 1, kAmd64, true), 0, 0},
      {facts(kNt, 7, 0, "", 1, kAmd64, true), 0, 0},
      {facts(VER_PLATFORM_WIN32s, 3, 10, "", 0, kX86, false), 0, 0},
  };
  // Worked rows from the table: 9x 4.0 with " A" stays Windows 95 while " B" and " C" become OSR2,
  // and 4.10 with " A " becomes 98SE. NT 5.2 with product type 1 is XP on AMD64 but 2003 on x86.
  // 6.1 with product type 2 counts as 2008, and 4.20, 5.3, 6.2, 7.0 and Win32s all give zeros.
  for (const Case &c : cases) {
    qav::OsVersionMask m = qav::classifyOsVersion(c.in);
    // The message names the version and the CSD text, so a failing row can be found among rows
    // that share a major version.
    EXPECT_EQ(m.low, c.low) << c.in.major << "." << c.in.minor << " '" << c.in.csd << "'";
    EXPECT_EQ(m.high, c.high) << c.in.major << "." << c.in.minor << " '" << c.in.csd << "'";
  }
}

// describeOsVersion returns 1 for a known mask and 0 for a zero mask. It writes text in both
// cases.
TEST(OsVersion, DescriptionsOfMasks) {
  char buf[64];
  EXPECT_EQ(qav::describeOsVersion(QAV_OS_WIN95_OSR2, 0x101000, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "Windows 95 OSR2 (32-bit)");
  EXPECT_EQ(qav::describeOsVersion(QAV_OS_WIN98, 0x101000, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "Windows 98 (32-bit)");
  EXPECT_EQ(qav::describeOsVersion(QAV_OS_VISTA, 0x801000, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "Windows Vista (32-bit)");
  EXPECT_EQ(qav::describeOsVersion(0, 0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "< unknown operating system >");
  // Cut to a buffer of 8: seven characters plus the terminator give "Windows", and the call still
  // returns 1, so cutting the text is not reported as a failure.
  EXPECT_EQ(qav::describeOsVersion(QAV_OS_WIN7, 0x802000, buf, 8), 1);
  EXPECT_STREQ(buf, "Windows");
}

// The folders of a 32-bit Windows are the same for both builds; on 64-bit
// Windows the x86 folders are the WOW64 ones whichever build asks.
TEST(Folders, On32BitAnd64BitWindows) {
  // On 32-bit Windows the x86 and native lines agree. Only common_docs differs between releases,
  // so each row appends its own.
  const char *const windows32 =
      "windows_dir=C:\\windows\nsysdir_x86=C:\\windows\\system32\nsysdir_native=C:\\windows\\system32\n"
      "progfiles_x86=C:\\Program Files\nprogfiles_native=C:\\Program Files\n";
  struct Case {
    const char *windows;
    std::string expected_32bit;
    std::string expected_64bit;
  } cases[] = {
      {"winxp", std::string(windows32) + "common_docs=C:\\users\\Public\\Documents\n", ""},
      {"win98", std::string(windows32) + "common_docs=C:\\Program Files\n", ""},
      {"nt40", std::string(windows32) + "common_docs=C:\\Program Files\n", ""},
      {kDefaultWindows, std::string(windows32) + "common_docs=C:\\users\\Public\\Documents\n",
       "windows_dir=C:\\windows\nsysdir_x86=C:\\windows\\syswow64\nsysdir_native=C:\\windows\\system32\n"
       "progfiles_x86=C:\\Program Files (x86)\nprogfiles_native=C:\\Program Files\n"
       "common_docs=C:\\users\\Public\\Documents\n"},
      {"win8", "error=unknown operating system detected while determining path to x86 Windows system folder\n",
       "error=unknown operating system detected while determining path to x86 Windows system folder\n"},
  };
  // Unlike the version test, only a width of 0 skips a row here. Whichever width is found, its
  // text is compared as given.
  for (const Case &c : cases) {
    const int bits = windowsBits(c.windows);
    if (bits == 0) continue;
    // For win8 both widths expect the single error line: folder lookup depends on release
    // detection and stops at the first folder it cannot place.
    ProcessResult r = runHelper("os_helper.exe", c.windows, "folders");
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.output, bits == 64 ? c.expected_64bit : c.expected_32bit)
        << "Windows setting '" << c.windows << "', " << bits << "-bit";
  }
}

// The native folder is cut at the first " (x86)", space included. Worked example: "D:\Apps
// (x86)\Tools (x86)" gives "D:\Apps", and everything after the first marker is dropped. A path
// without the marker returns 0.
TEST(Folders, NativeProgramFilesIsCutBeforeX86) {
  // Sized like one field of LocalPathInfo, the size the installer itself passes.
  char out[qav::kLocalPathSize];
  EXPECT_EQ(qav::nativeProgramFiles("D:\\Apps (x86)\\Tools (x86)", out, sizeof out), 1);
  EXPECT_STREQ(out, "D:\\Apps");
  EXPECT_EQ(qav::nativeProgramFiles("C:\\Program Files", out, sizeof out), 0);
}

// A 100-byte buffer is refused by both calls, and the last error names the call that refused it.
TEST(Folders, ShellFolderNeedsRoomForAPath) {
  char small[100];
  EXPECT_EQ(qav::getFolderPath(0x10, small, sizeof small), 0);
  EXPECT_STREQ(qav::lastErrorText(), "the buffer supplied to getFolderPath is too small");
  EXPECT_EQ(qav::getSystemWow64Path(small, sizeof small), 0);
  EXPECT_STREQ(qav::lastErrorText(), "the buffer supplied to getSystemWow64Path is too small");
  char desktop[MAX_PATH];
  // A MAX_PATH buffer is accepted. ASSERT keeps the search below from running on an unset buffer,
  // and the message shows why the lookup failed.
  ASSERT_EQ(qav::getFolderPath(0x10, desktop, sizeof desktop), 1) << qav::lastErrorText();
  EXPECT_NE(std::string(desktop).find("\\Desktop"), std::string::npos) << desktop;
}

// The last error tells the two failures apart: a library that does not load, and a function
// missing from a library that did load.
TEST(RuntimeBinding, LoadFunctionNamesWhatIsMissing) {
  EXPECT_NE(qav::loadFunction("kernel32.dll", "GetNativeSystemInfo"), nullptr);
  EXPECT_EQ(qav::loadFunction("kernel32.dll", "NoSuchFunction"), nullptr);
  EXPECT_STREQ(qav::lastErrorText(),
               "failed to obtain address of 'NoSuchFunction' function in library 'kernel32.dll'");
  EXPECT_EQ(qav::loadFunction("no_such_library.dll", "Anything"), nullptr);
  EXPECT_STREQ(qav::lastErrorText(), "failed to load 'no_such_library.dll' library");
}

TEST(RuntimeBinding, Wow64RedirectionIsLeftAloneInA64BitProcess) {
  // old starts as null, so the second call receives a defined value even if the first call writes
  // nothing to it.
  PVOID old = nullptr;
  EXPECT_EQ(qav::setWow64Redirection(1, &old), 1);
  EXPECT_EQ(qav::setWow64Redirection(0, &old), 1);
}

// Results are exactly -1, 0 or 1, not just their sign. "4.10" sorts above "10.00" because '4' is
// above '1', so the comparison is not numeric. A shorter prefix sorts first, case is not folded
// ('a' above 'B'), and bytes are compared unsigned, so 0xE9 sorts above 'z'.
TEST(TextHelpers, CompareTextIsBytewise) {
  struct Case {
    const char *a, *b;
    int result;
  } cases[] = {
      {"4.10", "10.00", 1}, {"4.1", "4.10", -1}, {"4.10", "4.10", 0}, {"4.10a", "4.10", 1},
      {"a", "B", 1},        {"", "", 0},         {"\xe9", "z", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(qav::compareText(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(TextHelpers, SplitTextWithTrimAndFieldLimit) {
  // splitText writes terminators into its input, so each case uses a writable array, not a
  // literal. Trimming strips the spaces around each field.
  char text[] = "  a , b,c  ";
  char *fields[64];
  unsigned count = 0;
  qav::splitText(text, ',', 1, fields, 64, &count);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(fields[0], "a");
  EXPECT_STREQ(fields[1], "b");
  EXPECT_STREQ(fields[2], "c");

  char text2[] = "  a , b,c  ";
  // With a limit of 2, the last field keeps the rest of the text unsplit ("b,c"), and it is still
  // trimmed.
  qav::splitText(text2, ',', 1, fields, 2, &count);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(fields[0], "a");
  EXPECT_STREQ(fields[1], "b,c");

  // Fields that hold only whitespace, tabs included, are trimmed to empty strings but still
  // counted.
  char text3[] = "x, ,\t";
  qav::splitText(text3, ',', 1, fields, 64, &count);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(fields[1], "");
  EXPECT_STREQ(fields[2], "");

  char text4[] = " keep ";
  // Without trimming the spaces stay, and a text with no separator is one field.
  qav::splitText(text4, ',', 0, fields, 64, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(fields[0], " keep ");

  // A limit of 0 stores nothing and reports a count of 0.
  qav::splitText(text4, ',', 0, fields, 0, &count);
  EXPECT_EQ(count, 0u);
}

TEST(TextHelpers, JoinPathIsBounded) {
  char out[12];
  // joinPath inserts one backslash and cuts the result to the buffer: 11 characters,
  // "c:\dir\file", plus the terminator fill all 12 bytes. It returns the output buffer.
  EXPECT_STREQ(qav::joinPath("c:\\dir", "file.txt", out, sizeof out), "c:\\dir\\file");
  EXPECT_STREQ(qav::joinPath("c:", "a", out, sizeof out), "c:\\a");
}

}  // namespace
