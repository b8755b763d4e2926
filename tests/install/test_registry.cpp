// Registry access through the view-mapped paths, and the registry options.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "process.h"
#include "regfixture.h"
#include "registry.h"
#include "text.h"

using namespace qavtest;

namespace {

static_assert(qav::kRegPathSize == 512, "mapped path");
static_assert(qav::kRegMaxValueSize == 1024, "largest value readRegValue reads");
static_assert(qav::kRegOptionCount == 10 && qav::kRegOptionTextSize == 512, "options and their texts");
static_assert(qav::kMakerRootCount == 2, "maker roots");

const char kKey[] = "Software32\\Arvendale Engineering\\RegTest";
const char kRawKey[] = "Software\\Arvendale Engineering\\RegTest";

// The test program runs under the prefix default: 64-bit Windows for the x64
// build and in the WoW64 prefix, 32-bit Windows in the 32-bit prefix, which
// has one view and no 64-bit one to name.
TEST(RegistryPaths, ViewPrefixesMapToSoftwareWithTheViewRightOn64BitWindows) {
  const bool windows64 = onWindows64();
  struct Case {
    const char *path;
    const char *mapped;          // on 64-bit Windows
    REGSAM extra;                // on 64-bit Windows
    const char *mapped_32bit;    // on 32-bit Windows, or nullptr: refused
  } cases[] = {
      {"Software32\\Arvendale Engineering", "Software\\Arvendale Engineering", KEY_WOW64_32KEY,
       "Software\\Arvendale Engineering"},
      {"Software64\\Microsoft", "Software\\Microsoft", KEY_WOW64_64KEY, nullptr},
      {"software32\\Arvendale Engineering", "software32\\Arvendale Engineering", 0,
       "software32\\Arvendale Engineering"},
      {"Software32", "Software32", 0, "Software32"},  // no backslash: not a view prefix
      {"System\\CurrentControlSet\\Services", "System\\CurrentControlSet\\Services", 0,
       "System\\CurrentControlSet\\Services"},
  };
  for (const Case &c : cases) {
    char out[qav::kRegPathSize];
    REGSAM access = KEY_READ;
    const char *mapped = windows64 ? c.mapped : c.mapped_32bit;
    ASSERT_EQ(qav::mapRegistryPath(c.path, out, sizeof out, &access), mapped ? 1 : 0) << c.path;
    if (!mapped) continue;
    EXPECT_STREQ(out, mapped);
    EXPECT_EQ(access, KEY_READ | (windows64 ? c.extra : 0)) << c.path;
  }
}

// One value with a different text in each view, read through the mapping by
// a second process under a 32-bit and a 64-bit Windows setting. 32-bit
// Windows has one view: in the 32-bit prefix both writes land in it and the
// last one stays, and the x64 build under a 32-bit setting opens the native
// view without a view right; both read the "64-bit" text.
TEST(RegistryPaths, SameViewPathReachesTheRightViewPerWindowsBitness) {
  CleanMakerRoots clean;
  ASSERT_TRUE(regSetString(View::Reg32, kRawKey, "Where", "32-bit view"));
  ASSERT_TRUE(regSetString(View::Reg64, kRawKey, "Where", "64-bit view"));
  struct Case {
    const char *windows;
    const char *path;
    const char *expected_32bit;
    const char *expected_64bit;
  } cases[] = {
      {kDefaultWindows, "Software32\\Arvendale Engineering\\RegTest", "read=64-bit view\n",
       "read=32-bit view\n"},
      {kDefaultWindows, "Software64\\Arvendale Engineering\\RegTest", "read=fail\n", "read=64-bit view\n"},
      {"winxp", "Software32\\Arvendale Engineering\\RegTest", "read=64-bit view\n", nullptr},
      {"winxp", "Software64\\Arvendale Engineering\\RegTest", "read=fail\n", nullptr},
  };
  for (const Case &c : cases) {
    const int bits = windowsBits(c.windows);
    const char *expected = bits == 64 ? c.expected_64bit : c.expected_32bit;
    if (bits == 0 || expected == nullptr) continue;
    ProcessResult r = runHelper("os_helper.exe", c.windows, std::string("regread \"") + c.path + "\" Where");
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.output, expected) << c.windows << " " << c.path << ", " << bits << "-bit";
  }
}

TEST(RegistryPaths, PathThatDoesNotFitIsAMissingKeyNotACutOne) {
  // Cut to the buffer, "System\\CurrentControlSet" would become "System",
  // another key that exists.
  char out[8];
  REGSAM access = KEY_READ;
  EXPECT_EQ(qav::mapRegistryPath("System\\CurrentControlSet", out, sizeof out, &access), 0);
  EXPECT_EQ(qav::mapRegistryPath("Software32\\Microsoft", out, sizeof out, &access), 0);
  EXPECT_EQ(qav::mapRegistryPath("System", out, sizeof out, &access), 1);
  EXPECT_STREQ(out, "System");

  std::string longer = "System\\CurrentControlSet\\" + std::string(600, 'k');
  HKEY key = nullptr;
  EXPECT_EQ(qav::openRegKey(HKEY_LOCAL_MACHINE, longer.c_str(), KEY_READ, &key), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
}

// 511 characters and the terminator fill the 512-character buffer exactly.
TEST(RegistryPaths, LongestPathThatFitsAndOneCharacterMore) {
  struct Case {
    std::string path;
    std::string mapped;  // empty: does not fit
  } cases[] = {
      {"System\\" + std::string(504, 'k'), "System\\" + std::string(504, 'k')},
      {"System\\" + std::string(505, 'k'), ""},
      {"Software32\\" + std::string(502, 'k'), "Software\\" + std::string(502, 'k')},
      {"Software32\\" + std::string(503, 'k'), ""},
  };
  for (const Case &c : cases) {
    char out[qav::kRegPathSize];
    REGSAM access = KEY_READ;
    const int fits = c.mapped.empty() ? 0 : 1;
    ASSERT_EQ(qav::mapRegistryPath(c.path.c_str(), out, sizeof out, &access), fits) << c.path.size();
    if (fits) {
      EXPECT_EQ(out, c.mapped);
    }
  }
}

class RegistryValues : public ::testing::Test {
 protected:
  CleanMakerRoots clean;
  void SetUp() override { ASSERT_TRUE(regCreateKey(View::Reg32, kRawKey)); }
};

// One read's result and, when it succeeded, what landed in buf: the text,
// or the number 0x12345678 when text is nullptr.
void expectRead(int rc, const char *buf, const char *name, int ok, const char *text) {
  EXPECT_EQ(rc, ok) << name;
  if (!ok) return;
  if (text) {
    EXPECT_STREQ(buf, text) << name;
    return;
  }
  DWORD n;
  memcpy(&n, buf, 4);
  EXPECT_EQ(n, 0x12345678u) << name;
}

TEST_F(RegistryValues, ReadRegValueAcceptsTextAndExactDwordsOnly) {
  const BYTE eight[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  regSetString(View::Reg32, kRawKey, "Text", "abc");
  regSetBinary(View::Reg32, kRawKey, "Empty", REG_SZ, nullptr, 0);
  regSetDword(View::Reg32, kRawKey, "Number", 0x12345678);
  regSetBinary(View::Reg32, kRawKey, "WideNumber", REG_DWORD, eight, sizeof eight);
  regSetBinary(View::Reg32, kRawKey, "Multi", REG_MULTI_SZ, "a\0b\0", 5);
  regSetString(View::Reg32, kRawKey, "Expand", "%SystemRoot%", REG_EXPAND_SZ);
  regSetString(View::Reg32, kRawKey, "Long", std::string(600, 'x'));
  // Three bytes with no terminator: Windows counts one in only when a 0
  // follows the bytes it is given.
  regSetBinary(View::Reg32, kRawKey, "Unterminated", REG_SZ, "abcd", 3);

  struct Case {
    const char *name;
    DWORD size;
    int ok;
    const char *text;  // expected text, or nullptr for the number
  } cases[] = {
      {"Text", 512, 1, "abc"},
      {"Empty", 512, 1, ""},
      {"Unterminated", 512, 1, "ab"},  // the last stored byte becomes the terminator
      {"Number", 512, 1, nullptr},
      {"WideNumber", 512, 0, nullptr},
      {"Multi", 512, 0, nullptr},
      {"Expand", 512, 0, nullptr},
      {"Long", 512, 0, nullptr},   // larger than the buffer
      {"Long", 2048, 0, nullptr},  // buffers above 1024 bytes are refused
      {"Missing", 512, 0, nullptr},
  };
  for (const Case &c : cases) {
    char buf[2048];
    memset(buf, 'z', sizeof buf);
    expectRead(qav::readRegValue(kKey, c.name, buf, c.size), buf, c.name, c.ok, c.text);
  }
  EXPECT_EQ(qav::readRegValue("Software32\\Arvendale Engineering\\NoSuchKey", "Text", nullptr, 4), 0);
}

TEST_F(RegistryValues, ReadOfATypeTakesOnlyValuesStoredWithIt) {
  const BYTE two[2] = {7, 0};
  regSetString(View::Reg32, kRawKey, "Text", "abc");
  regSetDword(View::Reg32, kRawKey, "Number", 0x12345678);
  regSetBinary(View::Reg32, kRawKey, "ShortNumber", REG_DWORD, two, sizeof two);
  regSetString(View::Reg32, kRawKey, "Expand", "%SystemRoot%", REG_EXPAND_SZ);
  regSetString(View::Reg32, kRawKey, "Digits", "1234");  // four bytes, but text
  regSetString(View::Reg32, kRawKey, "Long", std::string(200, 'x'));

  struct Case {
    const char *name;
    DWORD type;
    int ok;
    const char *text;  // expected text, or nullptr for the number
  } cases[] = {
      {"Text", REG_SZ, 1, "abc"},
      {"Text", REG_DWORD, 0, nullptr},
      {"Number", REG_DWORD, 1, nullptr},
      {"Number", REG_SZ, 0, nullptr},
      {"ShortNumber", REG_DWORD, 0, nullptr},
      {"Expand", REG_SZ, 0, nullptr},
      {"Digits", REG_DWORD, 0, nullptr},
      {"Long", REG_SZ, 0, nullptr},  // larger than the 128-byte buffer
      {"Missing", REG_SZ, 0, nullptr},
  };
  for (const Case &c : cases) {
    char buf[128];
    memset(buf, 'z', sizeof buf);
    const DWORD size = c.type == REG_DWORD ? 4 : sizeof buf;
    SCOPED_TRACE(c.type == REG_SZ ? "read as REG_SZ" : "read as REG_DWORD");
    expectRead(qav::readRegValueOfType(kKey, c.name, c.type, buf, size), buf, c.name, c.ok, c.text);
  }
}

TEST_F(RegistryValues, WriteDeleteAndExistenceNeedAnExistingKey) {
  EXPECT_EQ(qav::writeRegDword(kKey, "Count", 7), 1);
  DWORD count = 0;
  BYTE type = 0;
  EXPECT_EQ(qav::queryRegValue(kKey, "Count", &count, sizeof count, &type), 1);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(type, REG_DWORD);
  regSetString(View::Reg32, kRawKey, "Word", "abc");
  EXPECT_EQ(qav::readRegDword(kKey, "Word", &count), 1) << "read as raw bytes whatever the type";
  EXPECT_EQ(count, 0x00636261u);

  int exists = -1;
  EXPECT_EQ(qav::regValueExists(kKey, "Count", &exists), 1);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(qav::deleteRegValue(kKey, "Count"), 1);
  EXPECT_EQ(qav::deleteRegValue(kKey, "Count"), 1) << "a missing value counts as deleted";
  EXPECT_EQ(qav::regValueExists(kKey, "Count", &exists), 1);
  EXPECT_EQ(exists, 0);

  const char missing[] = "Software32\\Arvendale Engineering\\RegTest\\Missing";
  exists = -1;
  EXPECT_EQ(qav::regValueExists(missing, "Count", &exists), 0);
  EXPECT_EQ(exists, -1);
  EXPECT_EQ(qav::writeRegDword(missing, "Count", 1), 0);
  EXPECT_EQ(qav::regKeyExists(missing), 0) << "writing never creates a key";
  EXPECT_EQ(qav::deleteRegValue(missing, "Count"), 0);
}

TEST_F(RegistryValues, EnumerationByIndexWithCountsAndNameSizes) {
  for (const char *sub : {"Alpha", "Beta", "Gamma"})
    ASSERT_TRUE(regCreateKey(View::Reg32, std::string(kRawKey) + "\\" + sub));
  regSetDword(View::Reg32, kRawKey, "A", 1);
  regSetDword(View::Reg32, kRawKey, "LongerValueName", 2);

  DWORD subkeys = 0, values = 0;
  EXPECT_EQ(qav::countRegSubkeys(kKey, &subkeys), 1);
  EXPECT_EQ(qav::countRegValues(kKey, &values), 1);
  EXPECT_EQ(subkeys, 3u);
  EXPECT_EQ(values, 2u);

  std::string names;
  char name[64];
  for (DWORD i = 0; qav::enumRegSubkey(kKey, i, name, sizeof name); ++i) names += std::string(name) + ",";
  EXPECT_EQ(names, "Alpha,Beta,Gamma,");
  EXPECT_EQ(qav::enumRegSubkey(kKey, 3, name, sizeof name), 0);

  std::string value_names;
  for (DWORD i = 0; qav::enumRegValueName(kKey, i, name, sizeof name); ++i)
    value_names += std::string(name) + ",";
  EXPECT_EQ(value_names, "A,LongerValueName,");
  // "LongerValueName" needs 16 bytes with its terminator.
  EXPECT_EQ(qav::enumRegEntry(kKey, 0, 1, name, 15), 0);
  EXPECT_EQ(qav::enumRegEntry(kKey, 0, 1, name, 16), 1);

  HKEY key = nullptr;
  EXPECT_EQ(qav::queryRegKeyInfo(kKey, &key, nullptr, nullptr), 1);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS) << "the open key goes to the caller";
}

class RegistryOptions : public ::testing::Test {
 protected:
  CleanMakerRoots clean;
};

TEST_F(RegistryOptions, PresenceUnderEitherRootWhateverTheValue) {
  EXPECT_EQ(qav::isRegOptionPresent(qav::kOptEnableInstallationLibraryLogging), 0);
  regSetDword(View::Reg32, kZelkRoot, "EnableInstallationLibraryLogging", 0);
  EXPECT_EQ(qav::isRegOptionPresent(qav::kOptEnableInstallationLibraryLogging), 1);
  // Options live in the 32-bit view only; 32-bit Windows has no other.
  regSetDword(View::Reg64, kArvendaleRoot, "DisplayInstallCheckParams", 1);
  EXPECT_EQ(qav::isRegOptionPresent(qav::kOptDisplayInstallCheckParams), onWindows64() ? 0 : 1);
}

TEST_F(RegistryOptions, FirstRootHoldingTheValueWins) {
  regSetString(View::Reg32, kArvendaleRoot, "ProductListOverrideDirectory", "c:\\first");
  regSetString(View::Reg32, kZelkRoot, "ProductListOverrideDirectory", "c:\\second\\longer");
  regSetString(View::Reg32, kZelkRoot, "InstallationLibraryLogPath", "c:\\zelk.log");
  char data[qav::kRegOptionTextSize];
  DWORD type = 0, size = sizeof data;
  ASSERT_EQ(qav::getRegOption(qav::kOptProductListOverrideDirectory, &type,
                              reinterpret_cast<BYTE *>(data), &size), 1);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_STREQ(data, "c:\\first");
  EXPECT_EQ(size, 9u);
  // The first root lacks it: found under the second with the caller's size.
  size = sizeof data;
  ASSERT_EQ(qav::getRegOption(qav::kOptInstallationLibraryLogPath, &type,
                              reinterpret_cast<BYTE *>(data), &size), 1);
  EXPECT_STREQ(data, "c:\\zelk.log");
}

// A value too large under the first root makes its query report the larger
// size; the second root is asked with the caller's size all the same, so
// what fits only that larger size is not read into the caller's buffer.
TEST_F(RegistryOptions, EachRootIsAskedWithTheCallersSize) {
  regSetString(View::Reg32, kArvendaleRoot, "InstallationLibraryLogPath", std::string(30, 'a'));
  regSetString(View::Reg32, kZelkRoot, "InstallationLibraryLogPath", "c:\\zelk.log");  // 12 bytes
  char data[64];
  memset(data, '#', sizeof data);
  DWORD type = 0, size = 8;
  EXPECT_EQ(qav::getRegOption(qav::kOptInstallationLibraryLogPath, &type, reinterpret_cast<BYTE *>(data),
                              &size), 0);
  EXPECT_EQ(std::string(data + 8, sizeof data - 8), std::string(sizeof data - 8, '#'))
      << "written past the caller's 8 bytes";
}

TEST_F(RegistryOptions, UnknownOptionIdShowsABoxAndFails) {
  MessageBoxCapture boxes;
  EXPECT_EQ(qav::getRegOption(static_cast<qav::RegOption>(10), nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].caption, "Error");
  EXPECT_EQ(boxes.boxes()[0].type, 0u);
  EXPECT_EQ(boxes.boxes()[0].text, "Unknown option flag '10' supplied to getRegOption().");
}

}  // namespace
