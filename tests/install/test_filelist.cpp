// The file list: its helpers in-process, and the exports in a fresh process
// that loads the DLL, on a machine laid out like a real installation (OEM
// INF files, drivers in the system folders, shared libraries, files below
// the maker's Program Files folders), under 32-bit and 64-bit Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue.h"
#include "files.h"
#include "osinfo.h"
#include "process.h"
#include "qav_install.h"
#include "regfixture.h"
#include "text.h"

using namespace qavtest;

namespace {

// ---- A machine's files ------------------------------------------------------

const std::string kWin = "C:\\windows";
const std::string kInf = kWin + "\\inf";
const std::string kSys32 = kWin + "\\system32";
const std::string kSysWow = kWin + "\\syswow64";
const std::string kPf = "C:\\Program Files";
const std::string kPf86 = "C:\\Program Files (x86)";
// The Program Files folder of 32-bit programs on this machine.
const std::string kPfOf32 = onWindows64() ? kPf86 : kPf;
const std::string kArv = "Arvendale Engineering";
const std::string kZelk = "Zelk Quellmar";

FILETIME utc(int y, int mo, int d, int h, int mi) {
  SYSTEMTIME st = {};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = 42;
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  return ft;
}

// The machine's own paths for the calling thread while it lives: a 32-bit
// test program on 64-bit Windows would otherwise put the files meant for the
// 64-bit system folder into the 32-bit one.
class NativePaths {
 public:
  NativePaths() {
    using Disable = BOOL(WINAPI *)(PVOID *);
    auto disable = reinterpret_cast<Disable>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "Wow64DisableWow64FsRedirection"));
    off_ = disable && disable(&old_);
  }
  ~NativePaths() {
    using Revert = BOOL(WINAPI *)(PVOID);
    auto revert = reinterpret_cast<Revert>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "Wow64RevertWow64FsRedirection"));
    if (off_ && revert) revert(old_);
  }
  NativePaths(const NativePaths &) = delete;
  NativePaths &operator=(const NativePaths &) = delete;

 private:
  PVOID old_ = nullptr;
  bool off_ = false;
};

// Files and folders put on the machine by one test, removed again (newest
// first) when it ends, so that every test starts from a clean machine.
class MachineFiles {
 public:
  MachineFiles() = default;
  ~MachineFiles() {
    NativePaths native;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      const std::wstring wide(it->begin(), it->end());
      if (!DeleteFileW(wide.c_str())) RemoveDirectoryW(wide.c_str());
    }
  }
  MachineFiles(const MachineFiles &) = delete;
  MachineFiles &operator=(const MachineFiles &) = delete;

  void folder(const std::string &path) {
    NativePaths native;
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return;
    folder(path.substr(0, path.find_last_of('\\')));
    ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << path;
    created_.push_back(path);
  }
  // A text file with a last-write time.
  void text(const std::string &path, const std::string &content, FILETIME written) {
    folder(path.substr(0, path.find_last_of('\\')));
    NativePaths native;
    // Paths past the classic limit need the long-path form.
    const std::string open_path = path.size() >= MAX_PATH ? "\\\\?\\" + path : path;
    const std::wstring wide(open_path.begin(), open_path.end());
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    created_.push_back(open_path);
    DWORD n = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
    SetFileTime(h, nullptr, nullptr, &written);
    CloseHandle(h);
  }
  // One of the fixture DLLs built next to the tests, under another name.
  void dll(const std::string &path, const std::string &fixture, FILETIME written) {
    folder(path.substr(0, path.find_last_of('\\')));
    NativePaths native;
    const std::string source = programFolder() + "\\" + fixture + ".dll";
    ASSERT_TRUE(CopyFileA(source.c_str(), path.c_str(), FALSE)) << source << " -> " << path;
    created_.push_back(path);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetFileTime(h, nullptr, nullptr, &written);
    CloseHandle(h);
  }

 private:
  std::vector<std::string> created_;
};

// Runs a Unix program of the machine under Wine, and waits until done()
// holds (the program may still run when its Windows handle is signalled).
template <typename Done>
void runUnix(std::string cmd, Done done) {
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  const std::string program = "Z:" + cmd.substr(0, cmd.find(' '));
  ASSERT_TRUE(CreateProcessA(program.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi))
      << cmd;
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  for (int i = 0; i < 200 && !done(); ++i) Sleep(25);
  ASSERT_TRUE(done()) << cmd;
}

std::string unixPath(const std::string &path) {
  using UnixName = char *(CDECL *)(LPCWSTR);
  auto fn = reinterpret_cast<UnixName>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name"));
  const std::wstring wide(path.begin(), path.end());
  char *name = fn ? fn(wide.c_str()) : nullptr;
  std::string out = name ? name : "";
  if (name) HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// A symbolic link of the Unix file system, as Windows sees a junction: made
// with ln, since Windows programs cannot make one under Wine.
class UnixLink {
 public:
  UnixLink(const std::string &path, const std::string &target) : path_(path) {
    const std::string unix = unixPath(path.substr(0, path.find_last_of('\\'))) + "/" +
                             path.substr(path.find_last_of('\\') + 1);
    runUnix("/bin/ln -s " + target + " \"" + unix + "\"",
            [&] { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; });
    unix_ = unix;
  }
  ~UnixLink() {
    if (unix_.empty()) return;
    runUnix("/bin/rm -f \"" + unix_ + "\"",
            [&] { return GetFileAttributesA(path_.c_str()) == INVALID_FILE_ATTRIBUTES; });
  }

 private:
  std::string path_;
  std::string unix_;
};

// The test machine's Windows shows dates and times in the US English short
// forms (the runner sets LANG=C and TZ=UTC); pinned here so that the texts
// do not depend on the machine that runs the tests.
class PinnedLocale {
 public:
  PinnedLocale() {
    HKEY k;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Control Panel\\International", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &k, nullptr) == ERROR_SUCCESS) {
      set(k, "Locale", "00000409");
      set(k, "sShortDate", "M/d/yyyy");
      set(k, "sTimeFormat", "h:mm:ss tt");
      set(k, "s1159", "AM");
      set(k, "s2359", "PM");
      RegCloseKey(k);
    }
  }

 private:
  static void set(HKEY k, const char *name, const char *value) {
    RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value),
                   static_cast<DWORD>(strlen(value) + 1));
  }
};

struct FileLine {
  std::string name, version, modified;
  bool operator==(const FileLine &o) const {
    return name == o.name && version == o.version && modified == o.modified;
  }
};

std::ostream &operator<<(std::ostream &os, const FileLine &l) {
  return os << "{" << l.name << " | " << l.version << " | " << l.modified << "}";
}

struct ListRun {
  std::string head;             // "files=1 count=3"
  std::vector<FileLine> records;
  std::string last_error;
  std::string raw;
};

std::vector<std::string> splitFields(const std::string &line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    out.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

ListRun runFiles(const std::string &windows, const std::string &call) {
  ProcessResult r = runHelper("lists_helper.exe", windows, call, 60000);
  EXPECT_TRUE(r.started && !r.timed_out) << call;
  ListRun run;
  run.raw = r.output;
  size_t pos = 0;
  while (pos < r.output.size()) {
    size_t end = r.output.find('\n', pos);
    std::string line = r.output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? r.output.size() : end + 1;
    if (line.rfind("F|", 0) == 0) {
      std::vector<std::string> f = splitFields(line.substr(2));
      f.resize(3);
      run.records.push_back({f[0], f[1], f[2]});
    } else if (line.rfind("lasterror=", 0) == 0) {
      run.last_error = line.substr(10);
    } else if (run.head.empty()) {
      run.head = line;
    }
  }
  return run;
}

const char kTime1[] = "3/14/2009 1:59 PM";   // utc(2009, 3, 14, 13, 59)
const char kTime2[] = "11/2/2010 8:05 AM";   // utc(2010, 11, 2, 8, 5)
const char kTime3[] = "1/31/2011 11:30 PM";  // utc(2011, 1, 31, 23, 30)

}  // namespace

// ---- Helpers ------------------------------------------------------------------

TEST(FileHelpers, TaggedTextReplaceAndSuffix) {
  char out[16];
  struct TagCase {
    const char *text;
    int out_size;
    int result;
    const char *out;
  } tags[] = {
      {"x<a>vnapi32.dll</a>y", 16, 1, "vnapi32.dll"},
      {"<a></a>", 16, 1, ""},
      {"</a><a>first</a><a>second</a>", 16, 1, "first"},  // close tag searched after the open tag
      {"<a>no close", 16, 0, ""},
      {"no open</a>", 16, 0, ""},
      {"<a>123456789012345</a>", 16, 1, "123456789012345"},  // 15 characters fit 16
      {"<a>1234567890123456</a>", 16, 0, ""},                // 16 do not
      {"<a>%s%n%x</a>", 16, 1, "%s%n%x"},                    // copied, never formatted
  };
  for (const TagCase &c : tags) {
    memset(out, '#', sizeof out);
    EXPECT_EQ(qav::extractTaggedText(c.text, "<a>", "</a>", out, c.out_size), c.result) << c.text;
    EXPECT_STREQ(out, c.out) << c.text;
  }

  struct ReplaceCase {
    const char *text, *find, *replacement;
    int out_size;
    const char *out;
  } replaces[] = {
      {"C:\\windows\\inf\\oem12.inf", ".inf", ".pnf", 64, "C:\\windows\\inf\\oem12.pnf"},
      {"C:\\windows\\inf\\OEM12.INF", ".inf", ".pnf", 64, "C:\\windows\\inf\\OEM12.INF"},  // exact case
      {"a.inf.inf", ".inf", ".pnf", 64, "a.pnf.inf"},  // first occurrence only
      {"abcdef", "cd", "XYZ", 8, "abXYZef"},           // 7 characters fit 8
      {"abcdef", "cd", "XYZW", 8, ""},                 // 8 do not: empty, never cut
      {"abcdef", "zz", "XYZW", 8, ""},                 // size test comes before the search
      {"%s%d", "%d", "%n", 8, "%s%n"},
  };
  char big[64];
  for (const ReplaceCase &c : replaces) {
    memset(big, '#', sizeof big);
    EXPECT_EQ(qav::replaceText(c.text, c.find, big, c.out_size, c.replacement), big);
    EXPECT_STREQ(big, c.out) << c.text << " " << c.find;
  }

  EXPECT_EQ(qav::endsWithNoCase("C:\\X\\VNAPI32.DLL", "\\vnapi32.dll"), 1);
  EXPECT_EQ(qav::endsWithNoCase("dll", ".dll"), 0);
  EXPECT_EQ(qav::endsWithNoCase("x.dll", ""), 1);

  struct NameCase {
    const char *name;
    int listed;
  } names[] = {{"a.DLL", 1}, {"a.exe", 1}, {"a.lib", 1}, {"a.Inf", 1}, {"a.sys", 1},
               {"a.vxd", 1}, {"a.pnf", 0}, {"readme.txt", 0}, {"a.dll.bak", 0}, {"dll", 0},
               {"board (Dev 3).txt", 1}, {"board (Dev 3)", 1}, {"board (dev 3).txt", 0}, {".", 0}};
  for (const NameCase &c : names) EXPECT_EQ(qav::isListedFileName(c.name), c.listed) << c.name;
}

TEST(FileHelpers, WholeFileReadsAndExistence) {
  MachineFiles files;
  const std::string path = "C:\\qav_whole_file.txt";
  files.text(path, std::string("ab\r\ncd\0ef", 9), utc(2009, 3, 14, 13, 59));
  char buf[32];
  long n = -1;
  EXPECT_EQ(qav::readWholeFile(path.c_str(), buf, sizeof buf, &n), 1);
  EXPECT_EQ(n, 9);  // no text translation
  EXPECT_EQ(std::string(buf, 9), std::string("ab\r\ncd\0ef", 9));
  EXPECT_EQ(qav::readWholeFile(path.c_str(), buf, 9, nullptr), 1);
  n = -1;
  EXPECT_EQ(qav::readWholeFile(path.c_str(), buf, 8, &n), 0);  // larger than the buffer
  EXPECT_EQ(qav::readWholeFile("C:\\no_such_file.txt", buf, sizeof buf, &n), 0);
  EXPECT_EQ(qav::fileExists(path.c_str()), 1);
  EXPECT_EQ(qav::fileExists("C:\\no_such_file.txt"), 0);

  FILE *f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  fseek(f, 3, SEEK_SET);
  long size = 0;
  EXPECT_EQ(qav::getOpenFileSize(f, &size), 1);
  EXPECT_EQ(size, 9);
  EXPECT_EQ(ftell(f), 3);  // position kept
  fclose(f);
}

TEST(FileHelpers, VersionTextsFromTheResourceBlocks) {
  PinnedLocale locale;
  MachineFiles files;
  const FILETIME t = utc(2009, 3, 14, 13, 59);
  struct Case {
    const char *fixture;
    int result;
    const char *version;
    const char *error;  // lastErrorText after the call, %s = path
  } cases[] = {
      // Pass 1: the first version text in table order (the 040904B0 product
      // version is no version text, the 040904E4 one is empty).
      {"fixture_ver_product", 1, "6.40", nullptr},
      // The product versions are no version texts; the 040904E4 file version is.
      {"fixture_ver_fileonly", 1, "2.3.1", nullptr},
      // Pass 2: no version text anywhere, the first non-empty value.
      {"fixture_ver_text", 1, "Release Candidate", nullptr},
      {"fixture_ver_long", 1, "12.34.56.78 built on a very lon", nullptr},  // cut to 31
      {"fixture_ver_german", 0, "", "failed to detect version string in '%s'"},
      {"fixture_nover", 0, "", "failed to read version data block in file '%s' (last error = 1812)"},
  };
  for (const Case &c : cases) {
    const std::string path = std::string("C:\\qav_") + c.fixture + ".dll";
    files.dll(path, c.fixture, t);
    char out[32];
    memset(out, '#', sizeof out);
    qav::setLastErrorText("none");
    EXPECT_EQ(qav::getFileVersionText(path.c_str(), out, sizeof out), c.result) << c.fixture;
    EXPECT_STREQ(out, c.version) << c.fixture;
    char expected[600];
    qav::formatText(expected, sizeof expected, c.error ? c.error : "none", path.c_str());
    EXPECT_STREQ(qav::lastErrorText(), expected) << c.fixture;
  }

  // Files that carry no version resource by their kind, and missing files.
  char out[32];
  qav::setLastErrorText("none");
  EXPECT_EQ(qav::getFileVersionText("C:\\windows\\inf\\oem12.INF", out, sizeof out), 0);
  EXPECT_STREQ(qav::lastErrorText(), "file 'C:\\windows\\inf\\oem12.INF' does not include version resource data");
  EXPECT_EQ(qav::getFileVersionText("C:\\no_such.dll", out, sizeof out), 0);
  EXPECT_STREQ(qav::lastErrorText(),
               "failed to read version data block in file 'C:\\no_such.dll' (last error = 2)");

  // The fixed version and the last-write time.
  const std::string product = "C:\\qav_fixture_ver_product.dll";
  uint32_t version[2] = {1, 1};
  uint32_t time[2] = {1, 1};
  char err[512] = "";
  EXPECT_EQ(qav::getFileVersionAndTime(product.c_str(), version, time, err), 1) << err;
  EXPECT_EQ(version[1], 0x0004000Au);  // 4.10
  EXPECT_EQ(version[0], 0x00000003u);  // .0.3
  EXPECT_EQ(time[0], t.dwLowDateTime);
  EXPECT_EQ(time[1], t.dwHighDateTime);
  files.text("C:\\qav_script.SPT", "script", t);
  EXPECT_EQ(qav::getFileVersionAndTime("C:\\qav_script.SPT", version, time, err), 1);
  EXPECT_EQ(version[0] | version[1] | time[0] | time[1], 0u);
  EXPECT_EQ(qav::getFileVersionAndTime("C:\\qav_missing.dll", version, time, err), 0);
  EXPECT_STREQ(err, "the file 'C:\\qav_missing.dll' does not exist");
  EXPECT_EQ(qav::getFileVersionAndTime("C:\\qav_fixture_nover.dll", version, time, err), 0);
  EXPECT_STREQ(err, "failed to read version data block in file 'C:\\qav_fixture_nover.dll' (last error = 1812)");
}

TEST(FileHelpers, FileTimesAsLocalShortDateAndTime) {
  PinnedLocale locale;
  struct Case {
    FILETIME time;
    int out_size;
    const char *text;
  } cases[] = {
      {utc(2009, 3, 14, 13, 59), 32, kTime1},
      {utc(2010, 11, 2, 8, 5), 32, kTime2},
      {utc(2011, 1, 31, 23, 30), 32, kTime3},
      {utc(2011, 1, 31, 23, 30), 10, "1/31/2011"},  // cut to the field
  };
  for (const Case &c : cases) {
    char out[32];
    EXPECT_EQ(qav::formatFileTime(&c.time, out, c.out_size), 1);
    EXPECT_STREQ(out, c.text);
  }
  FILETIME bad = {0xFFFFFFFFu, 0xFFFFFFFFu};
  char out[32] = "stale";
  EXPECT_EQ(qav::formatFileTime(&bad, out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

// ---- The exports ---------------------------------------------------------------

namespace {

using Group = std::vector<FileLine>;

// The list in groups: records of one group may come in any order (the order
// of a folder walk is the file system's), the groups in the order given.
void expectGroups(const std::vector<FileLine> &actual, const std::vector<Group> &groups) {
  size_t at = 0;
  for (const Group &g : groups) {
    ASSERT_LE(at + g.size(), actual.size()) << "list ends before " << g[0];
    std::vector<FileLine> got(actual.begin() + static_cast<long>(at),
                              actual.begin() + static_cast<long>(at + g.size()));
    std::vector<FileLine> want = g;
    auto by_name = [](const FileLine &a, const FileLine &b) { return a.name < b.name; };
    std::sort(got.begin(), got.end(), by_name);
    std::sort(want.begin(), want.end(), by_name);
    EXPECT_EQ(got, want);
    at += g.size();
  }
  EXPECT_EQ(at, actual.size()) << "more records than expected";
}

// Each INF record is followed by its .pnf twin.
void expectTwinAfter(const std::vector<FileLine> &actual, const std::string &inf_record,
                     const std::string &pnf) {
  for (size_t i = 0; i < actual.size(); ++i)
    if (actual[i].name == inf_record) {
      ASSERT_LT(i + 1, actual.size());
      EXPECT_EQ(actual[i + 1].name, pnf);
      return;
    }
  ADD_FAILURE() << inf_record << " not listed";
}

const FILETIME kT1 = utc(2009, 3, 14, 13, 59);
const FILETIME kT2 = utc(2010, 11, 2, 8, 5);
const FILETIME kT3 = utc(2011, 1, 31, 23, 30);
const std::string kOverride = "c:\\qav_install_product_list_override.txt";

// A machine with the family installed: OEM INF files that Windows copied
// for its boards, drivers and shared libraries in both system folders, and
// the maker's folders below both Program Files folders.
void layInstallation(MachineFiles &m) {
  m.text(kOverride, "Vantrel-1553-API 6.40\r\n", kT2);
  m.text(kInf + "\\oem12.inf",
         "[Version]\r\nSignature=\"$Windows NT$\"\r\n"
         "; <qav_tag_filename>vnapi32.dll</qav_tag_filename>\r\n"
         "; <qav_tag_filever>4.10</qav_tag_filever>\r\n"
         "; <qav_tag_filetime>2009-03-14 13:59</qav_tag_filetime>\r\n",
         kT1);
  m.text(kInf + "\\oem12.pnf", "compiled", kT2);
  m.text(kInf + "\\oem7.inf",
         "[Manufacturer]\r\n%arv%=Models\r\n[Models]\r\n"
         "%dev%=Install, pci\\ven_1ae5&dev_0006&subsys_00061ae5\r\n",
         kT3);
  m.text(kInf + "\\oem7.pnf", "compiled", kT3);
  m.text(kInf + "\\oem8.inf", "[Models]\r\n%dev%=Install, PCI\\VEN_8086&DEV_1234\r\n", kT1);
  m.text(kInf + "\\oem8.pnf", "compiled", kT1);
  // Only two of the three tags: searched for an enumeration string instead.
  m.text(kInf + "\\oem9.inf",
         "<qav_tag_filename>x.dll</qav_tag_filename><qav_tag_filever>1.0</qav_tag_filever>\r\n"
         "%dev%=Install, USB\\VID_2A7C&PID_0296\r\n",
         kT2);
  // Tag texts that look like formats are shown as they are.
  m.text(kInf + "\\oem3.inf",
         "<qav_tag_filename>%s%n%d.dll</qav_tag_filename><qav_tag_filever>%x</qav_tag_filever>"
         "<qav_tag_filetime>%s</qav_tag_filetime>",
         kT3);
  m.text(kInf + "\\qav_isa_3.inf", "isa", kT1);
  m.text(kInf + "\\tvk_0002.pnf", "tvk", kT2);
  m.text(kInf + "\\pci_0006.inf", "pci", kT1);
  m.text(kInf + "\\pci_0006.pnf", "pci", kT3);

  m.dll(kSys32 + "\\drivers\\qavdev.sys", "fixture_ver_product", kT1);
  m.dll(kSys32 + "\\drivers\\winrt.sys", "fixture_ver_fileonly", kT2);
  m.dll(kSysWow + "\\drivers\\winrt.sys", "fixture_ver_product", kT3);
  m.dll(kSys32 + "\\drivers\\qavwdvnx.sys", "fixture_ver_fileonly", kT1);
  m.dll(kSysWow + "\\drivers\\qavkpgd9.sys", "fixture_ver_text", kT2);
  m.text(kSysWow + "\\drivers\\zelkusbvnx_load_2A7C_8296.spt", "script", kT3);
  m.dll(kSysWow + "\\vnapi32.dll", "fixture_ver_product", kT1);
  m.dll(kSysWow + "\\tv7_api.dll", "fixture_ver_german", kT2);
  m.dll(kSys32 + "\\vnapi64.dll", "fixture_ver_fileonly", kT3);
  m.dll(kSys32 + "\\tv7_api64.dll", "fixture_ver_long", kT1);

  const std::string arv86 = kPf86 + "\\" + kArv + "\\Vantrel-1553-API";
  m.dll(arv86 + "\\bin\\vn.dll", "fixture_ver_product", kT1);
  m.text(arv86 + "\\readme.txt", "not a family file", kT1);
  m.text(arv86 + "\\bin\\board (Dev 3).txt", "listed by its name", kT2);
  m.dll(arv86 + "\\TOOL.EXE", "fixture_ver_text", kT3);
  m.dll(kPf86 + "\\" + kZelk + "\\Dessaly-AFDX SW\\afdx.dll", "fixture_ver_product", kT1);
  m.dll(kPf + "\\" + kArv + "\\drv.sys", "fixture_nover", kT2);
  m.text(kPf + "\\" + kZelk + "\\x64\\lib64.lib", "library", kT3);
}

std::vector<Group> oemInfGroup() {
  return {{
      {kInf + "\\oem12.inf (originally vnapi32.dll)", "4.10", kTime1},
      {kInf + "\\oem12.pnf", "", kTime2},
      {kInf + "\\oem7.inf (contains VEN_1AE5&DEV_0006)", "", kTime3},
      {kInf + "\\oem7.pnf", "", kTime3},
      {kInf + "\\oem9.inf (contains VID_2A7C&PID_0296)", "", kTime2},
      {kInf + "\\oem3.inf (originally %s%n%d.dll)", "%x", kTime3},
  }};
}

std::vector<Group> infPatternGroups() {
  return {{{kInf + "\\qav_isa_3.inf", "", kTime1}},
          {{kInf + "\\tvk_0002.pnf", "", kTime2}},
          {{kInf + "\\pci_0006.inf", "", kTime1}},
          {{kInf + "\\pci_0006.pnf", "", kTime3}}};
}

void append(std::vector<Group> &to, const std::vector<Group> &more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

TEST(FileListExport, InstallationOn64BitWindows) {
  if (windowsBits(kDefaultWindows) != 64) GTEST_SKIP() << "this Windows is 32-bit";
  PinnedLocale locale;
  MachineFiles m;
  layInstallation(m);
  ListRun r = runFiles(kDefaultWindows, "files 2");
  EXPECT_EQ(r.head, "files=1 count=26") << r.raw;
  std::vector<Group> want = {{{kOverride, "", kTime2}}};
  append(want, oemInfGroup());
  append(want, infPatternGroups());
  const std::string arv86 = kPf86 + "\\" + kArv + "\\Vantrel-1553-API";
  append(want, {
      // "%sysdirany%": the x86 folder first, then the native one.
      {{kSys32 + "\\drivers\\qavdev.sys", "6.40", kTime1}},
      {{kSysWow + "\\drivers\\winrt.sys", "6.40", kTime3}},
      {{kSys32 + "\\drivers\\winrt.sys", "2.3.1", kTime2}},
      {{kSys32 + "\\drivers\\qavwdvnx.sys", "2.3.1", kTime1}},
      {{kSysWow + "\\drivers\\qavkpgd9.sys", "Release Candidate", kTime2}},
      {{kSysWow + "\\drivers\\zelkusbvnx_load_2A7C_8296.spt", "", kTime3}},
      // Shared libraries in table order, x86 folder then native folder.
      {{kSysWow + "\\vnapi32.dll", "6.40", kTime1}},
      {{kSysWow + "\\tv7_api.dll", "", kTime2}},
      {{kSys32 + "\\vnapi64.dll", "2.3.1", kTime3}},
      {{kSys32 + "\\tv7_api64.dll", "12.34.56.78 built on a very lon", kTime1}},
      // The x86 Program Files folder, then the native one.
      {{arv86 + "\\bin\\vn.dll", "6.40", kTime1},
       {arv86 + "\\bin\\board (Dev 3).txt", "", kTime2},
       {arv86 + "\\TOOL.EXE", "Release Candidate", kTime3}},
      {{kPf + "\\" + kArv + "\\drv.sys", "", kTime2}},
      {{kPf + "\\" + kZelk + "\\x64\\lib64.lib", "", kTime3}},
  });
  expectGroups(r.records, want);
  expectTwinAfter(r.records, kInf + "\\oem12.inf (originally vnapi32.dll)", kInf + "\\oem12.pnf");
  expectTwinAfter(r.records, kInf + "\\oem7.inf (contains VEN_1AE5&DEV_0006)", kInf + "\\oem7.pnf");
}

TEST(FileListExport, InstallationOn32BitWindows) {
  PinnedLocale locale;
  MachineFiles m;
  layInstallation(m);
  // One system folder and one Program Files folder: the rows of the native
  // 64-bit folder add nothing. The 32-bit editions of Vista and 7 list the
  // same.
  int runs = 0;
  for (const char *windows : {"winxp", "win2k", "vista", kDefaultWindows}) {
    if (windowsBits(windows) != 32) continue;
    ++runs;
    ListRun r = runFiles(windows, "files 2");
    EXPECT_EQ(r.head, "files=1 count=18") << windows << "\n" << r.raw;
    std::vector<Group> want = {{{kOverride, "", kTime2}}};
    append(want, oemInfGroup());
    append(want, infPatternGroups());
    append(want, {
        {{kSys32 + "\\drivers\\qavdev.sys", "6.40", kTime1}},
        {{kSys32 + "\\drivers\\winrt.sys", "2.3.1", kTime2}},
        {{kSys32 + "\\drivers\\qavwdvnx.sys", "2.3.1", kTime1}},
        {{kSys32 + "\\vnapi64.dll", "2.3.1", kTime3}},
        {{kSys32 + "\\tv7_api64.dll", "12.34.56.78 built on a very lon", kTime1}},
        {{kPf + "\\" + kArv + "\\drv.sys", "", kTime2}},
        {{kPf + "\\" + kZelk + "\\x64\\lib64.lib", "", kTime3}},
    });
    expectGroups(r.records, want);
  }
  if (runs == 0) GTEST_SKIP() << "no release is 32-bit Windows here";
}

TEST(FileListExport, CleanMachineAndLegacyVersion) {
  // Nothing of the family: an empty list, by both versions and the legacy export.
  for (const char *call : {"files 2", "files 1", "files1"}) {
    ListRun r = runFiles(kDefaultWindows, call);
    EXPECT_EQ(r.head, std::string(call).substr(0, std::string(call).find(' ')) + "=1 count=0") << r.raw;
  }
  PinnedLocale locale;
  MachineFiles m;
  layInstallation(m);
  ListRun v2 = runFiles(kDefaultWindows, "files 2");
  ListRun v1 = runFiles(kDefaultWindows, "files1");
  // The 32-bit edition has one system and one Program Files folder.
  EXPECT_EQ(v1.head, windowsBits(kDefaultWindows) == 64 ? "files1=1 count=26" : "files1=1 count=18");
  EXPECT_EQ(v1.records.size(), v2.records.size());
  // The same records; a folder walk may come in another order.
  auto sorted = [](std::vector<FileLine> v) {
    std::sort(v.begin(), v.end(), [](const FileLine &a, const FileLine &b) { return a.name < b.name; });
    return v;
  };
  EXPECT_EQ(sorted(v1.records), sorted(v2.records));
}

TEST(FileListExport, ASecondListOfTheProcessIsTheFirstAgain) {
  // The OEM INF files are gathered anew for every list: a process that asks
  // twice gets every INF record once in each list.
  PinnedLocale locale;
  MachineFiles m;
  layInstallation(m);
  ListRun once = runFiles(kDefaultWindows, "files 2");
  ListRun twice = runFiles(kDefaultWindows, "files 2 files 2");
  ASSERT_FALSE(once.records.empty()) << once.raw;
  ASSERT_EQ(twice.records.size(), 2 * once.records.size()) << twice.raw;
  const auto second = twice.records.begin() + static_cast<long>(once.records.size());
  EXPECT_TRUE(std::equal(once.records.begin(), once.records.end(), twice.records.begin()));
  EXPECT_TRUE(std::equal(once.records.begin(), once.records.end(), second));
}

TEST(FileListExport, ListLimitsKeepWhatWasFound) {
  MachineFiles m;
  const std::string many = kPfOf32 + "\\" + kArv + "\\many";
  const FILETIME t = kT1;
  for (int i = 0; i < 600; ++i) m.text(many + "\\f" + std::to_string(i) + ".lib", "", t);

  ListRun v2 = runFiles(kDefaultWindows, "files 2");
  EXPECT_EQ(v2.head, "files=1 count=600");
  ListRun v1 = runFiles(kDefaultWindows, "files 1");
  EXPECT_EQ(v1.head, "files=0 count=512");
  EXPECT_EQ(v1.last_error,
            "the detected file count (600) exceeds the maximum value supported by the current "
            "application - there may be a more recent version of the application available which "
            "includes support for a larger file list");
  ASSERT_EQ(v1.records.size(), 512u);
  ASSERT_EQ(v2.records.size(), 600u);
  // The first 512 of the scan, in its order (a second scan of the same
  // folder gives the same order).
  EXPECT_TRUE(std::equal(v1.records.begin(), v1.records.end(), v2.records.begin()));
  ListRun legacy = runFiles(kDefaultWindows, "files1");
  EXPECT_EQ(legacy.head, "files1=0 count=512");
  EXPECT_EQ(legacy.last_error, v1.last_error);

  for (int i = 600; i < 1024; ++i) m.text(many + "\\f" + std::to_string(i) + ".lib", "", t);
  EXPECT_EQ(runFiles(kDefaultWindows, "files 2").head, "files=1 count=1024");
  m.text(many + "\\f1024.lib", "", t);
  ListRun full = runFiles(kDefaultWindows, "files 2");
  EXPECT_EQ(full.head, "files=0 count=1024");
  EXPECT_EQ(full.last_error, "too many QAV files to enumerate");
  EXPECT_EQ(full.records.size(), 1024u);
  for (const FileLine &l : full.records) EXPECT_EQ(l.name.rfind(many + "\\f", 0), 0u) << l.name;
}

TEST(FileListExport, FoldersAndFilesOutOfTheOrdinary) {
  PinnedLocale locale;
  MachineFiles m;
  const std::string zelk = kPfOf32 + "\\" + kZelk;
  m.dll(zelk + "\\sub\\api.dll", "fixture_ver_product", kT1);
  // A link back to a folder above it: the walk must not go round it.
  m.folder(zelk + "\\sub");
  const std::string loop = zelk + "\\sub\\loop";
  UnixLink link(loop, "..");
  ASSERT_NE(GetFileAttributesA((loop + "\\sub\\api.dll").c_str()), INVALID_FILE_ATTRIBUTES);

  // A file that another program holds open without sharing: listed, with
  // no version and the reason in the last-error text.
  const std::string locked = zelk + "\\locked.dll";
  m.dll(locked, "fixture_ver_product", kT2);
  HANDLE hold = CreateFileA(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hold, INVALID_HANDLE_VALUE);
  // So is an OEM INF: it is passed over.
  m.text(kInf + "\\oem21.inf", "pci\\ven_1ae5&dev_0006", kT1);
  HANDLE hold_inf = CreateFileA((kInf + "\\oem21.inf").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hold_inf, INVALID_HANDLE_VALUE);
  // A long file name (the path passes the classic 260-character limit).
  const std::string long_name = std::string(240, 'n') + ".dll";
  m.text(zelk + "\\" + long_name, "x", kT3);

  ListRun r = runFiles(kDefaultWindows, "files 2");
  CloseHandle(hold);
  CloseHandle(hold_inf);

  expectGroups(r.records, {{{zelk + "\\sub\\api.dll", "6.40", kTime1},
                            {locked, "", kTime2},
                            {zelk + "\\" + long_name, "", kTime3}}});
  EXPECT_EQ(r.head, "files=1 count=3") << r.raw;
}

TEST(FileListExport, VxdDriversOnWindows9xOnly) {
  if (windowsBits("win98") == 0) GTEST_SKIP() << "no Windows 9x on 64-bit Windows";
  PinnedLocale locale;
  MachineFiles m;
  m.text(kSys32 + "\\wrtdev4.vxd", "vxd", kT1);
  m.text(kSys32 + "\\wrtdev.vxd", "no digit", kT2);
  ListRun r98 = runFiles("win98", "files 2");
  EXPECT_EQ(r98.head, "files=1 count=1") << r98.raw;
  expectGroups(r98.records, {{{kSys32 + "\\wrtdev4.vxd", "", kTime1}}});
  ListRun xp = runFiles("winxp", "files 2");
  EXPECT_EQ(xp.head, "files=1 count=0") << xp.raw;
}

TEST(FileListExport, RefusedCalls) {
  struct Case {
    const char *args;
    const char *head;
    const char *error;
  } cases[] = {
      {"noinit files 2", "files=0", "call QAV_DLL_InitLibrary before using this routine"},
      {"noinit files1", "files1=0", "call QAV_DLL_InitLibrary before using this routine"},
      {"files 3", "files=0", "an invalid list version parameter value was supplied"},
      {"files 0", "files=0", "an invalid list version parameter value was supplied"},
      {"filesnull 2", "filesnull=0",
       "either the supplied file list pointer is null or failed to allocate non-legacy file list"},
      {"filesnull 1", "filesnull=0",
       "either the supplied file list pointer is null or failed to allocate non-legacy file list"},
  };
  for (const Case &c : cases) {
    ListRun r = runFiles(kDefaultWindows, c.args);
    // A refused call leaves the caller's list as it was (filled with 0xCC).
    EXPECT_EQ(r.head, std::string(c.head) + " count=-858993460") << c.args;
    EXPECT_EQ(r.last_error, c.error) << c.args;
  }
}
