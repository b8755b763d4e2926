// Shared-file reference counts as installers see them: QAV_DLL_SetupSharedFile
// driven in a fresh process under 32-bit (winxp) and 64-bit (Windows 7)
// settings, with the counts read back from the registry view Windows keeps
// them in and the files from the folders they land in.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "regfixture.h"

using namespace qavtest;

namespace {

const char kCountKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
const char kWork[] = "C:\\qav_shared_test";
const char kWinXp[] = "winxp";
constexpr DWORD kPinned = 4096;

using Counts = std::map<std::string, DWORD>;

std::string systemDir() {
  char buf[MAX_PATH];
  GetSystemDirectoryA(buf, sizeof buf);
  return buf;
}

std::string wow64Dir() {
  char buf[MAX_PATH] = "";
  using Fn = UINT(WINAPI *)(LPSTR, UINT);
  auto fn = reinterpret_cast<Fn>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemWow64DirectoryA"));
  if (fn) fn(buf, sizeof buf);
  return buf;
}

std::string fixture(const std::string &stem) { return programFolder() + "\\" + stem + ".dll"; }

// Where this program finds a file that the library put at `path`. A 32-bit
// program on 64-bit Windows reaches the native system folder as
// "sysnative": its own "system32" is redirected to the WOW64 one.
std::string seen(const std::string &path) {
  const std::string sys = systemDir();
  if (kBuild64 || !onWindows64() || _strnicmp(path.c_str(), sys.c_str(), sys.size()) != 0) return path;
  char windows[MAX_PATH];
  GetWindowsDirectoryA(windows, sizeof windows);
  return std::string(windows) + "\\sysnative" + path.substr(sys.size());
}

// Every value of the count key in one view, by exact name.
Counts readCounts(View view) {
  Counts counts;
  HKEY k;
  REGSAM flag = view == View::Reg32 ? KEY_WOW64_32KEY : view == View::Reg64 ? KEY_WOW64_64KEY : 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCountKey, 0, KEY_READ | flag, &k) != ERROR_SUCCESS)
    return counts;
  for (DWORD i = 0;; ++i) {
    char name[2048];
    DWORD name_size = sizeof name, type = 0, value = 0, size = sizeof value;
    if (RegEnumValueA(k, i, name, &name_size, nullptr, &type,
                      reinterpret_cast<BYTE *>(&value), &size) != ERROR_SUCCESS)
      break;
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD)) << name;
    counts[name] = value;
  }
  RegCloseKey(k);
  return counts;
}

Counts pinnedCounts() {
  Counts c;
  for (const std::string &folder : {wow64Dir(), systemDir()})
    for (const char *name : {"qav_install.dll", "qav_uninstall.dll"}) c[folder + "\\" + name] = kPinned;
  return c;
}

bool exists(const std::string &path) {
  return GetFileAttributesA(seen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string contents(const std::string &path) {
  std::ifstream in(seen(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Last-write time, and setting it (Wine round-trips it).
uint64_t writeTime(const std::string &path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
         data.ftLastWriteTime.dwLowDateTime;
}

void setWriteTime(const std::string &path, uint64_t time) {
  HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  FILETIME ft{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft)) << path;
  CloseHandle(h);
}

constexpr uint64_t kDay = 24ull * 3600 * 10000000;
constexpr uint64_t kSomeTime = 130000000000000000ull;  // a day in 2012

// The result lines of the helper's calls, one per call.
std::vector<std::string> setupCalls(const std::string &windows, const std::string &calls) {
  ProcessResult r = runHelper("sharedfile_helper.exe", windows, calls, 30000);
  EXPECT_TRUE(r.started && !r.timed_out) << calls;
  EXPECT_EQ(r.exit_code, 0u) << r.output;
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 6, "setup=") == 0) lines.push_back(line);
  }
  return lines;
}

std::string setupCall(const std::string &windows, const std::string &args) {
  std::vector<std::string> lines = setupCalls(windows, "setup " + args);
  return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " result lines>";
}

const std::string kOk = "setup=1 sv=0 ";

// Each test starts from a machine whose count key exists in both views, as
// on Windows, and holds no counts; the files live in a folder of their own.
class SharedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    wipeKeys();
    ASSERT_TRUE(regCreateKey(View::Reg32, kCountKey));
    ASSERT_TRUE(regCreateKey(View::Reg64, kCountKey));
    removeWork();
    ASSERT_TRUE(CreateDirectoryA(kWork, nullptr));
  }
  void TearDown() override {
    for (const std::string &f : system_files_) DeleteFileA(seen(f).c_str());
    removeWork();
    wipeKeys();  // a fresh machine has none
  }
  static void wipeKeys() {
    regDeleteTree(View::Reg32, kCountKey);
    regDeleteTree(View::Reg64, kCountKey);
  }
  static void removeWork() {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((std::string(kWork) + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::string p = std::string(kWork) + "\\" + fd.cFileName;
        SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(p.c_str());
      } while (FindNextFileA(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryA(kWork);
  }
  // A file placed in a system folder by a test, removed afterwards.
  std::string systemFile(const std::string &path) {
    system_files_.push_back(path);
    DeleteFileA(seen(path).c_str());
    return path;
  }
  static std::string work(const std::string &name) { return std::string(kWork) + "\\" + name; }
  static void setCount(View view, const std::string &name, DWORD value) {
    ASSERT_TRUE(regSetDword(view, kCountKey, name, value));
  }

  std::vector<std::string> system_files_;
};

// ---- Whole cycles ----------------------------------------------------------

TEST_F(SharedFile, CycleOn32BitWindowsCountsInTheOneViewUnderTheSystemFolder) {
  if (windowsBits(kWinXp) != 32) GTEST_SKIP() << "no 32-bit Windows in this prefix";
  const std::string file = systemFile(systemDir() + "\\qav_sf_cycle32.dll");
  const std::string args = "1 " + fixture("fixture_ver_product") + " %sys32%\\qav_sf_cycle32.dll";
  const std::string remove = "0 NULL %sys32%\\qav_sf_cycle32.dll";
  struct Step {
    const char *what;
    std::string args;
    bool file_after;
    DWORD count_after;  // 0: no value
  };
  const Step steps[] = {{"install", args, true, 1},
                        {"reinstall", args, true, 2},
                        {"remove", remove, true, 1},
                        {"final remove", remove, false, 0}};
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(setupCall(kWinXp, s.args), kOk);
    EXPECT_EQ(exists(file), s.file_after);
    if (s.file_after) {
      EXPECT_TRUE(contents(file) == contents(fixture("fixture_ver_product")));
    }
    // 32-bit Windows has one registry view: a 64-bit process reaches it
    // without the WOW64 flag. Nothing is pinned there.
    Counts expected;
    if (s.count_after) expected[file] = s.count_after;
    EXPECT_EQ(readCounts(View::Native), expected);
    if (onWindows64()) {
      EXPECT_EQ(readCounts(View::Reg32), Counts{});
    }
  }
}

TEST_F(SharedFile, CycleOn64BitWindowsCountsInThe32BitViewUnderNativeNames) {
  if (windowsBits(kDefaultWindows) != 64) GTEST_SKIP() << "no 64-bit Windows in this prefix";
  struct Case {
    std::string target;      // as the installer gives it
    std::string file;        // where the file goes
    std::string count_name;  // the value that counts it
    std::string not_there;   // where it must not go
  };
  const std::string sys = systemDir(), wow = wow64Dir();
  ASSERT_FALSE(wow.empty());
  const Case cases[] = {
      {"%sys32%\\qav_sf_x86.dll", wow + "\\qav_sf_x86.dll", sys + "\\qav_sf_x86.dll",
       sys + "\\qav_sf_x86.dll"},
      {"%SYS64%\\qav_sf_x64.dll", sys + "\\qav_sf_x64.dll", sys + "\\qav_sf_x64.dll",
       wow + "\\qav_sf_x64.dll"},
      {work("plain.dll"), work("plain.dll"), work("plain.dll"), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    systemFile(c.file);
    if (!c.not_there.empty()) systemFile(c.not_there);
    const std::string install = "1 " + fixture("fixture_ver_product") + " " + c.target;
    const std::string remove = "0 NULL " + c.target;
    struct Step {
      std::string args;
      bool file_after;
      DWORD count_after;
    };
    for (const Step &s : {Step{install, true, 1}, Step{install, true, 2}, Step{remove, true, 1},
                          Step{remove, false, 0}}) {
      EXPECT_EQ(setupCall(kDefaultWindows, s.args), kOk) << s.args;
      EXPECT_EQ(exists(c.file), s.file_after);
      if (!c.not_there.empty()) {
        EXPECT_FALSE(exists(c.not_there));
      }
      Counts expected = pinnedCounts();
      if (s.count_after) expected[c.count_name] = s.count_after;
      EXPECT_EQ(readCounts(View::Reg32), expected);
      EXPECT_EQ(readCounts(View::Reg64), Counts{});
    }
  }
}

// ---- Copy only when newer ----------------------------------------------------

TEST_F(SharedFile, InstallCopiesOnlyANewerSourceAndCountsEitherWay) {
  struct Case {
    const char *what;
    const char *source;    // fixture stem, or a text for a ".spt" file
    uint64_t source_time;
    const char *target;    // fixture stem, text, or nullptr for none
    uint64_t target_time;
    const char *name;      // target file name
    long preset;           // count before, -1 none
    bool copied;
    DWORD count_after;
  };
  const uint64_t t = kSomeTime;
  const Case cases[] = {
      {"no target", "fixture_ver_product", t, nullptr, 0, "a.dll", -1, true, 1},
      {"higher version", "fixture_ver_product", t, "fixture_ver_fileonly", t, "b.dll", 1, true, 2},
      {"higher version, older time", "fixture_ver_product", t, "fixture_ver_fileonly", t + kDay,
       "c.dll", 3, true, 4},
      {"lower version, newer time", "fixture_ver_product", t + kDay, "fixture_ver_long", t, "d.dll",
       -1, false, 2},
      {"same version, newer time", "fixture_ver_product", t + 1, "fixture_ver_product", t, "e.dll",
       -1, true, 2},
      {"same version, older time", "fixture_ver_product", t, "fixture_ver_product", t + 1, "f.dll",
       5, false, 6},
      {"same version and time", "fixture_ver_product", t, "fixture_ver_product", t, "g.dll", 0,
       false, 2},
      {".spt over newer .spt", "new text", t, "old text", t + kDay, "h.spt", 1, true, 2},
      {".SPT over newer version", "new text", t, "fixture_ver_long", t + kDay, "i.SPT", 1, true, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const bool spt = std::string(c.name).find('.') != std::string::npos &&
                     _stricmp(c.name + strlen(c.name) - 4, ".spt") == 0;
    const std::string source = work(std::string("src_") + c.name);
    const std::string target = work(c.name);
    if (spt) {
      writeText(source, c.source);
    } else {
      ASSERT_TRUE(CopyFileA(fixture(c.source).c_str(), source.c_str(), FALSE));
    }
    setWriteTime(source, c.source_time);
    if (c.target) {
      if (std::string(c.target).compare(0, 8, "fixture_") == 0)
        ASSERT_TRUE(CopyFileA(fixture(c.target).c_str(), target.c_str(), FALSE));
      else
        writeText(target, c.target);
      setWriteTime(target, c.target_time);
    }
    if (c.preset >= 0) setCount(View::Reg32, target, static_cast<DWORD>(c.preset));
    const std::string before = contents(target);
    const uint64_t before_time = writeTime(target);

    EXPECT_EQ(setupCall(kDefaultWindows, "1 " + source + " " + target), kOk);
    if (c.copied) {
      EXPECT_TRUE(contents(target) == contents(source));
      EXPECT_EQ(writeTime(target), c.source_time);
    } else {
      EXPECT_TRUE(contents(target) == before);
      EXPECT_EQ(writeTime(target), before_time);
    }
    EXPECT_EQ(readCounts(View::Reg32)[target], c.count_after);
  }
}

// ---- Removal -----------------------------------------------------------------

TEST_F(SharedFile, RemoveCountsDownAndDeletesAtZero) {
  struct Case {
    const char *name;
    bool has_value;
    DWORD stored;
    bool file_before;
    bool file_after;
    bool value_after;
    DWORD count_after;
  };
  const Case cases[] = {
      {"three.dll", true, 3, true, true, true, 2},
      {"one.dll", true, 1, true, false, false, 0},
      {"zero.dll", true, 0, true, false, false, 0},
      {"negative.dll", true, 0xFFFFFFFF, true, false, false, 0},  // stored counts are signed
      {"uncounted.dll", false, 0, true, false, false, 0},         // nothing is written
      {"gone.dll", false, 0, false, false, false, 0},
      {"gone_counted.dll", true, 1, false, false, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = work(c.name);
    if (c.file_before) writeText(target, "shared");
    if (c.has_value) setCount(View::Reg32, target, c.stored);
    EXPECT_EQ(setupCall(kDefaultWindows, "0 NULL " + target), kOk);
    EXPECT_EQ(exists(target), c.file_after);
    Counts counts = readCounts(View::Reg32);
    EXPECT_EQ(counts.count(target), c.value_after ? 1u : 0u);
    if (c.value_after) {
      EXPECT_EQ(counts[target], c.count_after);
    }
  }
}

// ---- Failures ------------------------------------------------------------------

TEST_F(SharedFile, FailedStepsReportThemselvesAndKeepFilesAndCounts) {
  const std::string nover = work("nover.dll");
  const std::string older = work("older.dll");
  const std::string missing = work("missing.dll");
  const std::string product = fixture("fixture_ver_product");
  ASSERT_TRUE(CopyFileA(fixture("fixture_nover").c_str(), nover.c_str(), FALSE));
  ASSERT_TRUE(CopyFileA(fixture("fixture_ver_fileonly").c_str(), older.c_str(), FALSE));
  struct Case {
    std::string args;
    std::string target;
    std::string expected;  // whole result line
    bool prefix_only;
  };
  const Case cases[] = {
      {"1 " + product + " " + nover, nover,
       "setup=0 sv=0 failed to obtain version and/or timestamp of existing target file '" + nover +
           "' (details: failed to read version data block in file '" + nover + "' (last error = ",
       true},
      {"1 " + missing + " " + older, older,
       "setup=0 sv=0 failed to obtain version and/or timestamp of source file '" + missing +
           "' (details: the file '" + missing + "' does not exist)",
       false},
      {"1 " + missing + " " + work("new.dll"), work("new.dll"),
       "setup=0 sv=0 failed to copy file '" + missing + "' to '" + work("new.dll") +
           "' (last error = 2)",
       false},
      {"1 " + product + " " + work("nofolder\\x.dll"), work("nofolder\\x.dll"),
       "setup=0 sv=0 failed to copy file '" + product + "' to '" + work("nofolder\\x.dll") +
           "' (last error = 3)",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    setCount(View::Reg32, c.target, 4);
    const std::string before = contents(c.target);
    const std::string line = setupCall(kDefaultWindows, c.args);
    if (c.prefix_only)
      EXPECT_EQ(line.substr(0, c.expected.size()), c.expected) << line;
    else
      EXPECT_EQ(line, c.expected);
    EXPECT_TRUE(contents(c.target) == before);
    EXPECT_EQ(readCounts(View::Reg32)[c.target], 4u);
  }
}

// A machine without the count key is not one Windows set up: the library
// creates no keys, so it reports the key and touches no file.
TEST_F(SharedFile, MissingCountKeyFailsBeforeAnyFileIsTouched) {
  const std::string target = work("nokey.dll");
  const std::string kept = work("kept.dll");
  writeText(kept, "shared");
  for (const char *windows : {kDefaultWindows, kWinXp}) {
    SCOPED_TRACE(windows);
    wipeKeys();
    EXPECT_EQ(setupCall(windows, "1 " + fixture("fixture_ver_product") + " " + target),
              "setup=0 sv=0 failed to determine if share count exists for share count path '" +
                  target + "' (last error = 0)");
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(setupCall(windows, "0 NULL " + kept),
              "setup=0 sv=0 failed to determine if share count exists at share count path '" +
                  kept + "' (last error = 0)");
    EXPECT_TRUE(exists(kept));
  }
}

// The copy and the deletion meet a file that another process holds open
// without sharing: both are sharing violations and leave file and count as
// they were. (A read-only file cannot stand in for one here: the tests run as
// root, and Wine maps the attribute to permissions root ignores.)
TEST_F(SharedFile, FileInUseIsASharingViolation) {
  const std::string product = fixture("fixture_ver_product");
  const std::string target = work("held.dll");
  ASSERT_TRUE(CopyFileA(fixture("fixture_ver_fileonly").c_str(), target.c_str(), FALSE));
  setCount(View::Reg32, target, 1);
  const std::string before = contents(target);
  {
    RunningHelper holder("sharedfile_helper.exe", kDefaultWindows, "hold " + target);
    ASSERT_TRUE(holder.started());
    // Held once nobody else can open it any more.
    bool held = false;
    for (int i = 0; i < 200 && !held; ++i) {
      HANDLE h = CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) held = true;
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      if (!held) Sleep(50);
    }
    ASSERT_TRUE(held);
    // The newer source is copied over the older target; the count of 1
    // would take the file away on removal.
    std::vector<std::string> lines = setupCalls(
        kDefaultWindows, "setup 1 " + product + " " + target + " ; setup 0 NULL " + target);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "setup=0 sv=1 failed to copy file '" + product + "' to destination '" +
                            target +
                            "' due to a permission or sharing violation - verify that the "
                            "destination file is writable and is not currently in use "
                            "(last error = 32)");
    EXPECT_EQ(lines[1], "setup=0 sv=1 failed to remove file '" + target +
                            "' due to a permission or sharing violation - verify that the file is "
                            "writable and is not currently in use (last error = 32)");
    EXPECT_EQ(readCounts(View::Reg32)[target], 1u);
  }  // ends the holder

  EXPECT_TRUE(contents(target) == before);
  EXPECT_EQ(setupCall(kDefaultWindows, "0 NULL " + target), kOk);
  EXPECT_FALSE(exists(target));
  EXPECT_EQ(readCounts(View::Reg32).count(target), 0u);
}

// ---- Pinned library counts -------------------------------------------------------

TEST_F(SharedFile, EveryAdministratorCallPinsTheLibrariesOn64BitWindowsOnly) {
  const std::string sys = systemDir(), wow = wow64Dir();
  const std::string nothing = work("nothing.dll");
  if (windowsBits(kDefaultWindows) == 64) {
    // Whatever the counts were: raised, lowered or missing.
    setCount(View::Reg32, wow + "\\qav_install.dll", 7);
    setCount(View::Reg32, sys + "\\qav_uninstall.dll", 100000);
    // A call that fails in its own work still pins (Wine's IsUserAnAdmin says
    // every user is an administrator).
    EXPECT_EQ(setupCall(kDefaultWindows, "1 " + work("nosource.dll") + " " + nothing),
              "setup=0 sv=0 failed to copy file '" + work("nosource.dll") + "' to '" + nothing +
                  "' (last error = 2)");
    EXPECT_EQ(readCounts(View::Reg32), pinnedCounts());
    EXPECT_EQ(readCounts(View::Reg64), Counts{});
  }
  for (const char *windows : {kWinXp, kDefaultWindows}) {
    if (windowsBits(windows) != 32) continue;
    SCOPED_TRACE(windows);
    wipeKeys();
    ASSERT_TRUE(regCreateKey(View::Reg32, kCountKey));
    ASSERT_TRUE(regCreateKey(View::Reg64, kCountKey));
    setCount(View::Native, sys + "\\qav_install.dll", 7);
    EXPECT_EQ(setupCall(windows, "0 NULL " + nothing), kOk);
    EXPECT_EQ(readCounts(View::Native), (Counts{{sys + "\\qav_install.dll", 7}}));
    if (onWindows64()) {
      EXPECT_EQ(readCounts(View::Reg32), Counts{});
    }
  }
}

// ---- Bad input -------------------------------------------------------------------

TEST_F(SharedFile, BadInputIsRefusedAndChangesNothing) {
  const std::string target = work("bad.dll");
  const std::string source = fixture("fixture_ver_product");
  ASSERT_TRUE(CopyFileA(fixture("fixture_ver_fileonly").c_str(), target.c_str(), FALSE));
  setCount(View::Reg32, target, 2);
  const std::string before = contents(target);
  const std::string null_text = "setup=0 sv=0 invalid null parameter was supplied to QAV_DLL_SetupSharedFile";
  const std::string long_text = "setup=0 sv=0 the path of target '";
  // Paths one character too long: a plain one, and folder prefixes whose
  // folder makes them too long (the folders are 19 characters here; 32-bit
  // Windows has no WOW64 folder and its %sys32% is the system folder).
  const std::string sys = systemDir(), wow = onWindows64() ? wow64Dir() : sys;
  ASSERT_EQ(wow.size(), sys.size());
  const std::string long_plain = "LONG:1024:" + work("long_");
  const std::string long_sys32 = "LONG:" + std::to_string(8 + 1024 - 1 - wow.size()) + ":%sys32%\\";
  const std::string long_sys64 = "LONG:" + std::to_string(8 + 1024 - 1 - sys.size()) + ":%sys64%\\";
  struct Case {
    std::string call;
    std::string expected;
    bool prefix_only;
  };
  const Case cases[] = {
      {"noinit setup 1 " + source + " " + target,
       "setup=0 sv=0 call QAV_DLL_InitLibrary before using this routine", false},
      {"setup 1 " + source + " NULL", null_text, false},
      {"setup 0 NULL NULL", null_text, false},
      {"setup 1 NULL " + target, null_text, false},
      {"setup 1 " + source + " " + target + " nosv",
       "setup=0 sv=-1 invalid null parameter was supplied to QAV_DLL_SetupSharedFile", false},
      {"setup 1 " + source + " " + target + " noerr",
       "setup=0 sv=0 error description buffer address must be non-null", false},
      {"setup 2 " + source + " " + target,
       "setup=0 sv=0 invalid install operation value '2' (1 installs, 0 removes)", false},
      {"setup -1 " + source + " " + target,
       "setup=0 sv=0 invalid install operation value '-1' (1 installs, 0 removes)", false},
      {"setup 1 " + source + " " + long_plain, long_text + work("long_"), true},
      {"setup 0 NULL " + long_sys32, long_text + "%sys32%\\aaa", true},
      {"setup 1 " + source + " " + long_sys64, long_text + "%sys64%\\aaa", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    for (const char *windows : {kDefaultWindows, kWinXp}) {
      if (windowsBits(windows) == 0) continue;
      std::vector<std::string> lines = setupCalls(windows, c.call);
      ASSERT_EQ(lines.size(), 1u) << windows;
      if (c.prefix_only)
        EXPECT_EQ(lines[0].substr(0, c.expected.size()), c.expected) << windows;
      else
        EXPECT_EQ(lines[0], c.expected) << windows;
    }
  }
  // Nothing pinned, counted or copied.
  EXPECT_EQ(readCounts(View::Reg32), (Counts{{target, 2}}));
  if (onWindows64()) {
    EXPECT_EQ(readCounts(View::Reg64), Counts{});
  }
  EXPECT_TRUE(contents(target) == before);

  // One character less fits: removing such a file that is not there succeeds.
  for (const std::string &fits : {"LONG:1023:" + work("long_"),
                                  "LONG:" + std::to_string(8 + 1023 - 1 - wow.size()) + ":%sys32%\\"}) {
    EXPECT_EQ(setupCall(kDefaultWindows, "0 NULL " + fits), kOk) << fits;
  }
  // A source is not needed to remove.
  EXPECT_EQ(setupCall(kDefaultWindows, "0 NULL " + target), kOk);
  EXPECT_EQ(readCounts(View::Reg32)[target], 1u);
}

}  // namespace
