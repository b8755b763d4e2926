// The library as clients see it: the DLL's export table, its version
// resource, and the frame, version, folder and named-object exports, each
// driven in a fresh process that loads the DLL.
#include <gtest/gtest.h>
#include <windows.h>

#include <regex>
#include <string>
#include <vector>

#include "logfile.h"
#include "pefile.h"
#include "process.h"
#include "regfixture.h"

using namespace qavtest;

namespace {

// Fixed ordinals of every export: the interface is complete, nothing else is exported.
const std::vector<std::pair<const char *, unsigned>> kExports = {
    {"QAV_DLL_GetFileList", 1},
    {"QAV_DLL_GetProductList", 2},
    {"QAV_DLL_GetRegistryKeyList", 3},
    {"QAV_DLL_GetSystemVersion", 4},
    {"QAV_DLL_OpenGlobalNamedObjectEx", 5},
    {"QAV_DLL_CalcUpperAddr", 6},
    {"QAV_DLL_CheckForOtherLibraryUsers", 7},
    {"QAV_DLL_CloseGlobalNamedObject", 8},
    {"QAV_DLL_FormatUninstallString", 10},
    {"QAV_DLL_GetFileListEx", 11},
    {"QAV_DLL_GetFolderPath", 12},
    {"QAV_DLL_GetLastError", 13},
    {"QAV_DLL_GetProductListEx", 14},
    {"QAV_DLL_GetRegistryKeyListEx", 15},
    {"QAV_DLL_GetSystemVersionEx", 16},
    {"QAV_DLL_GetVersion", 17},
    {"QAV_DLL_InitLibrary", 18},
    {"QAV_DLL_IsAdmin", 19},
    {"QAV_DLL_OpenGlobalNamedObject", 20},
    {"QAV_DLL_RunErrorProbe", 23},
    {"QAV_DLL_RunInstallErrorCheck", 24},
    {"QAV_DLL_SetupSharedFile", 25},
    {"LL_CloseDevice", 26},
    {"LL_GetCapability", 31},
    {"LL_GetDeviceAttribute", 32},
    {"LL_InitInterruptControlStruct", 34},
    {"LL_MapMemoryRegions", 37},
    {"LL_ReadConfigSpace", 39},
    {"LL_UnmapMemoryRegions", 42},
    // Opens by logical device id.
    {"QAV_DLL_CloseLogicalDeviceWindows", 9},
    {"QAV_DLL_OpenLogicalDeviceWindows", 21},
    {"LL_OpenDeviceByLogicalId", 38},
    // Contiguous DMA buffers.
    {"LL_DmaTransferBegin", 27},
    {"LL_DmaTransferEnd", 28},
    {"LL_MapContiguousDmaBuffer", 36},
    {"LL_UnmapContiguousDmaBuffer", 41},
    // Interrupt hook, wait and unhook.
    {"LL_HookInterrupt", 33},
    {"LL_UnhookInterrupt", 40},
    {"LL_WaitForInterrupt", 43},
    // Read/write requests.
    {"LL_ExecuteReadWriteRequest", 30},
    {"LL_InitReadWriteRequestStruct", 35},
    // Driver package data file and serial enumeration.
    {"QAV_DLL_ReadDriverPackageDataFile", 22},
    {"LL_EnumDeviceInstancesSerial", 29},
};

// The library file of each build; the other build's folder lies beside this
// one's.
std::string x64Dll() {
  // A 64-bit build finds this library in its own program folder. A 32-bit build climbs two levels
  // and enters x64\bin instead. For example, a program folder ending in \x86\bin resolves to the
  // sibling \x64\bin\qav_install_64.dll.
  return programFolder() + (kBuild64 ? "" : "\\..\\..\\x64\\bin") + "\\qav_install_64.dll";
}
std::string x86Dll() {
  // This mirrors x64Dll: only the 64-bit build climbs to the sibling x86\bin folder.
  return programFolder() + (kBuild64 ? "\\..\\..\\x86\\bin" : "") + "\\qav_install.dll";
}
// The library of this build, the one its helpers load, and the name its texts give.
std::string ownDll() { return kBuild64 ? x64Dll() : x86Dll(); }
// The refusal texts in the InitLibrary tests embed this name, so it has to match the build that
// dll_helper.exe loads.
const std::string kLibraryName = kBuild64 ? "qav_install_64.dll" : "qav_install.dll";
// A handle as the texts print it: as wide as a pointer of the build.
std::string handleText(uint64_t value) {
  char text[32];
  // The width argument pads the digits to the pointer size. For example, 0x1234 prints as
  // 0x0000000000001234 in a 64-bit build and as 0x00001234 in a 32-bit one.
  snprintf(text, sizeof text, "0x%0*llX", kBuild64 ? 16 : 8, static_cast<unsigned long long>(value));
  return text;
}

// Runs one helper process under the named Windows profile with a " ; "-separated call script and a
// 30-second limit. The output is returned even when the start or timeout check fails, so the
// caller's comparison still shows what was printed.
std::string dll(const std::string &windows, const std::string &calls) {
  ProcessResult r = runHelper("dll_helper.exe", windows, calls, 30000);
  EXPECT_TRUE(r.started && !r.timed_out);
  return r.output;
}

// Both files are read as data from disk, so one test binary checks the export tables of both
// architectures.
TEST(ExportTable, BothArchitecturesExportExactlyTheFixedOrdinals) {
  for (const std::string &path : {x64Dll(), x86Dll()}) {
    PeTables pe = readPeTables(path);
    ASSERT_TRUE(pe.ok) << path;
    EXPECT_TRUE(pe.characteristics & IMAGE_FILE_DLL) << path;
    // The size comparison catches any extra export. The loop below checks that each listed name
    // carries its fixed ordinal.
    EXPECT_EQ(pe.exports.size(), kExports.size()) << path;
    for (const auto &e : kExports) EXPECT_EQ(pe.exports[e.first], e.second) << path << " " << e.first;
  }
  // PE32+ and the machine field together show that each file really is the architecture its folder
  // claims.
  EXPECT_TRUE(readPeTables(x64Dll()).pe32_plus);
  EXPECT_EQ(readPeTables(x64Dll()).machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_FALSE(readPeTables(x86Dll()).pe32_plus);
  EXPECT_EQ(readPeTables(x86Dll()).machine, IMAGE_FILE_MACHINE_I386);
}

TEST(ExportTable, EveryExportIsReachableByNameAndByOrdinal) {
  // A process can load only a DLL of its own bitness, so only this build's library is checked by
  // address.
  HMODULE module = LoadLibraryA(ownDll().c_str());
  ASSERT_NE(module, nullptr);
  for (const auto &e : kExports) {
    FARPROC by_name = GetProcAddress(module, e.first);
    EXPECT_NE(by_name, nullptr) << e.first;
    // MAKEINTRESOURCEA turns the ordinal into the value GetProcAddress treats as an ordinal. An
    // equal address proves that the name and the ordinal lead to the same function.
    EXPECT_EQ(by_name, GetProcAddress(module, MAKEINTRESOURCEA(e.second))) << e.first;
  }
}

// Functions that Windows 95 lacks are bound at run time, never imported.
TEST(ExportTable, ImportTableNamesNoFunctionOfNewerWindows) {
  // Each name below has to be resolved at run time. If any of them showed up in an import table,
  // that library would fail to load on a system lacking it.
  const char *run_time_only[] = {
      "InitializeCriticalSectionAndSpinCount", "GetNativeSystemInfo", "IsWow64Process",
      "GetSystemWow64DirectoryA", "Wow64DisableWow64FsRedirection", "Wow64RevertWow64FsRedirection",
      "ConvertStringSecurityDescriptorToSecurityDescriptorA", "IsUserAnAdmin", "SHGetFolderPathA",
      "GetTickCount64", "AddVectoredExceptionHandler"};
  for (const std::string &path : {x64Dll(), x86Dll()}) {
    PeTables pe = readPeTables(path);
    ASSERT_TRUE(pe.ok);
    for (const auto &dll_imports : pe.imports) {
      // Any imported DLL outside these five fails the test and is named in the message.
      EXPECT_TRUE(dll_imports.first == "KERNEL32.DLL" || dll_imports.first == "USER32.DLL" ||
                  dll_imports.first == "ADVAPI32.DLL" || dll_imports.first == "MSVCRT.DLL" ||
                  dll_imports.first == "VERSION.DLL")
          << path << " imports " << dll_imports.first;
      for (const char *fn : run_time_only)
        EXPECT_EQ(dll_imports.second.count(fn), 0u) << path << " imports " << fn;
    }
  }
}

// Version resources are read while WOW64 file-system redirection is off,
// when no library can be loaded on demand: version.dll comes with the load.
TEST(ExportTable, VersionFunctionsAreImportedAtLoadTime) {
  for (const std::string &path : {x64Dll(), x86Dll()}) {
    PeTables pe = readPeTables(path);
    ASSERT_TRUE(pe.ok) << path;
    // This is an ASSERT so that the at() lookup below never meets a missing key.
    ASSERT_EQ(pe.imports.count("VERSION.DLL"), 1u) << path;
    for (const char *fn : {"GetFileVersionInfoA", "VerQueryValueA"})
      EXPECT_EQ(pe.imports.at("VERSION.DLL").count(fn), 1u) << path << " does not import " << fn;
  }
}

// Returns the string value of one StringFileInfo entry. It returns "<no resource>" when the file
// has no version block or it cannot be read, and "<missing>" when the entry is absent from the
// fixed language/code-page block queried below.
std::string versionString(const std::string &path, const char *name) {
  DWORD ignored;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  std::vector<char> data(size);
  // A zero size means there is no resource at all. The read is skipped then, so the empty vector
  // is never handed to GetFileVersionInfoA.
  if (!size || !GetFileVersionInfoA(path.c_str(), 0, size, data.data())) return "<no resource>";
  char *value = nullptr;
  UINT length = 0;
  std::string query = std::string("\\StringFileInfo\\040904E4\\") + name;
  if (!VerQueryValueA(data.data(), query.c_str(), reinterpret_cast<void **>(&value), &length))
    return "<missing>";
  return value;
}

TEST(VersionResource, NamesTheLibraryAndItsBitness) {
  struct Case {
    std::string path;
    const char *bitness;
    const char *file_name;
  } cases[] = {{x64Dll(), "(64-bit)", "qav_install_64.dll"}, {x86Dll(), "(32-bit)", "qav_install.dll"}};
  for (const Case &c : cases) {
    EXPECT_EQ(versionString(c.path, "ProductName"), std::string("QAV Installation Library ") + c.bitness);
    EXPECT_EQ(versionString(c.path, "FileDescription"), std::string("QAV Installation Library ") + c.bitness);
    EXPECT_EQ(versionString(c.path, "FileVersion"), "4.10");
    EXPECT_EQ(versionString(c.path, "ProductVersion"), "4.10");
    EXPECT_EQ(versionString(c.path, "InternalName"), "qav_install");
    EXPECT_EQ(versionString(c.path, "OriginalFilename"), c.file_name);
    EXPECT_EQ(versionString(c.path, "CompanyName"), "Tolvaren");
  }
  // Only this build's file is checked for the binary VS_FIXEDFILEINFO block.
  DWORD ignored;
  std::vector<char> data(GetFileVersionInfoSizeA(ownDll().c_str(), &ignored));
  ASSERT_TRUE(GetFileVersionInfoA(ownDll().c_str(), 0, static_cast<DWORD>(data.size()), data.data()));
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
  // The MS word holds the major number in its high 16 bits and the minor in its low 16 bits. So 4
  // and 10 give 0x0004000A, matching the "4.10" strings above.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x0004000Au);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x0004000Au);
}

TEST(InitLibrary, BeforeInitialisationOnlyVersionAndLastErrorWork) {
  // Only the version and last-error exports answer before InitLibrary. A 3-byte buffer cuts "4.10"
  // to "4." plus its terminator. The single sysver call yields three lines (ex, ex-desc, legacy),
  // and every other export reports the init-first text.
  EXPECT_EQ(dll(kDefaultWindows,
                "lasterror ; version ; version 3 ; version 0 ; lasterror 0 ; others ; folder 3 ; "
                "isadmin ; sysver ; open a 1 0 x ; close a"),
            "lasterror=no errors have occurred\n"
            "version=4.10\n"
            "version=4.\n"
            "version=###\n"
            "lasterror=###\n"
            "others=0 -1 call QAV_DLL_InitLibrary before using this routine\n"
            "folder=0 call QAV_DLL_InitLibrary before using this routine\n"
            "isadmin=0 -1 call QAV_DLL_InitLibrary before using this routine\n"
            "ex=0 FFFFFFFF FFFFFFFF '' call QAV_DLL_InitLibrary before using this routine\n"
            "ex-desc=0 call QAV_DLL_InitLibrary before using this routine\n"
            "legacy=0 FFFFFFFF call QAV_DLL_InitLibrary before using this routine\n"
            "open=0 -1 call QAV_DLL_InitLibrary before using this routine\n"
            "close=0 -1 call QAV_DLL_InitLibrary before using this routine\n");
}

TEST(InitLibrary, VersionGateComparesBytewise) {
  // The %s in these texts is filled with each case's version by the snprintf below. kInvalid has
  // no %s, so the extra argument is ignored.
  const std::string too_new =
      "init=0 the calling application requires version %s or greater of " + kLibraryName + ", but the "
      "current version is 4.10\n";
  const std::string retired =
      "init=0 the caller was built against v%s of " + kLibraryName + ", but this version is no longer "
      "supported (the caller must be rebuilt using a more recent version of the distribution)\n";
  const char *kTooNew = too_new.c_str();
  const char *kRetired = retired.c_str();
  const char *kInvalid = "init=0 invalid library version parameter supplied\n";
  struct Case {
    const char *version;
    const char *expected;
  } cases[] = {
      {"4.2", kTooNew}, {"4.10a", kTooNew}, {"5.00", kTooNew}, {"3.10", kRetired}, {"3.14", kRetired},
      {"NULL", kInvalid}, {"EMPTY", kInvalid}, {"4", kInvalid}, {".10", kInvalid}, {"4a.10", kInvalid},
      {"4.10", "init=1 \n"}, {"4.1", "init=1 \n"}, {"4.09", "init=1 \n"}, {"3.1", "init=1 \n"},
      {"3.140", "init=1 \n"}, {"10.00", "init=1 \n"},
  };
  std::string calls, expected;
  for (const Case &c : cases) {
    // All cases run in one helper process, so the results of earlier calls in that process carry
    // into later ones.
    calls += std::string(calls.empty() ? "" : " ; ") + "init " + c.version;
    char line[400];
    // The case's expected text is used as the format string. The 400-byte buffer holds the longest
    // refusal together with the library name and the version.
    snprintf(line, sizeof line, c.expected, c.version);
    expected += line;
  }
  // Refusals keep working after a success in the same process.
  calls += " ; init 5.00 ; init 3.14";
  expected += "init=0 the calling application requires version 5.00 or greater of " + kLibraryName +
              ", but the current version is 4.10\n" +
              "init=0 the caller was built against v3.14 of " + kLibraryName + ", but this version "
              "is no longer supported (the caller must be rebuilt using a more recent version of "
              "the distribution)\n";
  EXPECT_EQ(dll(kDefaultWindows, calls), expected);
}

TEST(InitLibrary, RefusedOnWindowsItDoesNotKnowWithoutOpeningTheMutexes) {
  // Windows unknown to the library fails init before the two global mutexes are created, so both
  // are reported absent and the library stays uninitialised. The winxp run shows that a successful
  // init creates both mutexes.
  EXPECT_EQ(dll("win8", "init 4.10 ; mutexes ; others"),
            "init=0 failed to obtain operating system version\n"
            "Global\\qav_install_library_mutex=absent\n"
            "Global\\qav_install_library_loaded_mutex=absent\n"
            "others=0 -1 call QAV_DLL_InitLibrary before using this routine\n");
  EXPECT_EQ(dll("winxp", "init 4.10 ; mutexes"),
            "init=1 \nGlobal\\qav_install_library_mutex=exists\n"
            "Global\\qav_install_library_loaded_mutex=exists\n");
}

TEST(InitLibrary, ResetsTheLogFileOnlyOnTheFirstSuccess) {
  CleanMakerRoots clean;
  const std::string log = "c:\\qav_install_log.txt";
  // Turning off the reset on attach leaves init as the only thing that can empty the log.
  regSetDword(View::Reg32, kArvendaleRoot, "ResetInstallLogUponProcessAttach", 0);
  // A path of another type falls back to the default file.
  regSetDword(View::Reg32, kArvendaleRoot, "InstallationLibraryLogPath", 1);
  // The failed init 5.00 must leave "old" in place. The first successful init empties the file,
  // and the second one must keep "kept". The final contents therefore prove that exactly one reset
  // happened.
  EXPECT_EQ(dll(kDefaultWindows, "write " + log + " old ; init 5.00 ; write c:\\probe.txt " +
                                     "x ; init 4.10 ; write " + log + " kept ; init 4.10"),
            "init=0 the calling application requires version 5.00 or greater of " + kLibraryName +
                ", but the current version is 4.10\ninit=1 \ninit=1 \n");
  EXPECT_EQ(readFileBytes(log), "kept");
  removeFile(log);
  removeFile("c:\\probe.txt");
}

TEST(InitLibrary, ResetEmptiesAConfiguredPathThatFillsAll512Bytes) {
  CleanMakerRoots clean;
  const std::string default_log = "c:\\qav_install_log.txt";
  // 511 characters and the stored terminator fill the whole 512-byte buffer.
  std::string path = "c:\\";
  for (int i = 0; i < 98; ++i) path += "d\\..\\";
  path += "qav_reset_long.txt";
  ASSERT_EQ(path.size(), 511u);
  regSetDword(View::Reg32, kArvendaleRoot, "ResetInstallLogUponProcessAttach", 0);
  regSetString(View::Reg32, kArvendaleRoot, "InstallationLibraryLogPath", path);
  EXPECT_EQ(dll(kDefaultWindows, "write " + default_log + " untouched ; write c:\\qav_reset_long.txt old ; "
                                 "init 4.10"),
            "init=1 \n");
  // The configured file is the one emptied, not the default one.
  EXPECT_EQ(readFileBytes(default_log), "untouched");
  EXPECT_EQ(readFileBytes("c:\\qav_reset_long.txt"), "");
  removeFile("c:\\qav_reset_long.txt");
  removeFile(default_log);
}

// Both builds give the same answers on the same Windows; 32-bit Windows has
// no legacy bit of its own.
TEST(SystemExports, VersionAndLegacyCodePerRelease) {
  struct Case {
    const char *windows;
    const char *expected_32bit;
    const char *expected_64bit;
  } cases[] = {
      {kDefaultWindows, "ex=1 00000800 00801000 'Windows 7 (32-bit)' \nex-desc=1 \nlegacy=1 08001000 \n",
       "ex=1 00000800 00802000 'Windows 7 (64-bit)' \nex-desc=1 \nlegacy=1 08801000 \n"},
      {"win98", "ex=1 00000008 00101000 'Windows 98SE (32-bit)' \nex-desc=1 \nlegacy=1 01000008 \n", nullptr},
      {"winxp", "ex=1 00000080 00401000 'Windows XP (32-bit)' \nex-desc=1 \nlegacy=1 04000080 \n", nullptr},
      {"vista", "ex=1 00000200 00801000 'Windows Vista (32-bit)' \nex-desc=1 \nlegacy=1 08000400 \n",
       "ex=1 00000200 00802000 'Windows Vista (64-bit)' \nex-desc=1 \nlegacy=1 08800400 \n"},
      {"win2008",
       "ex=1 00000400 00801000 'Windows Server 2008 (32-bit)' \nex-desc=1 \nlegacy=1 08000800 \n",
       "ex=1 00000400 00802000 'Windows Server 2008 (64-bit)' \nex-desc=1 \nlegacy=1 08800800 \n"},
  };
  for (const Case &c : cases) {
    // A bitness of 0 marks a profile this machine cannot run, and it is skipped. A null
    // expectation means that release has no 64-bit profile in the table.
    const int bits = windowsBits(c.windows);
    const char *expected = bits == 64 ? c.expected_64bit : c.expected_32bit;
    if (bits == 0 || expected == nullptr) continue;
    EXPECT_EQ(dll(c.windows, "init 4.10 ; sysver"), std::string("init=1 \n") + expected)
        << c.windows << ", " << bits << "-bit";
  }
}

TEST(SystemExports, FolderIdsOn32BitAnd64BitWindows) {
  // Ids 0 and 6 are refused, which bounds the valid ids to 1–5. "folder 3 10" gives a 10-byte
  // buffer, which holds "C:\Progra" (9 characters) plus its terminator.
  const char *calls = "init 4.10 ; folder 1 ; folder 2 ; folder 3 ; folder 4 ; folder 5 ; folder 0 ; "
                      "folder 6 ; folder 3 10 ; folder 3 NULL ; isadmin ; isadmin NULL";
  const std::string refused_64bit_folders =
      "folder=0 the current operating system is 32-bit and the supplied folder id '2' "
      "corresponds to a 64-bit folder\n"
      "folder=1 C:\\Program Files\n"
      "folder=0 the current operating system is 32-bit and the supplied folder id '4' "
      "corresponds to a 64-bit folder\n";
  const std::string rest =
      "folder=1 C:\\users\\Public\\Documents\n"
      "folder=0 invalid folder id '0'\n"
      "folder=0 invalid folder id '6'\n"
      "folder=1 C:\\Progra\n"
      "folder=0 invalid null parameter was supplied to QAV_DLL_GetFolderPath\n"
      "isadmin=1 1 \n"
      "isadmin=0 -1 invalid null parameter was supplied to QAV_DLL_IsAdmin\n";
  // On 64-bit Windows, ids 1–4 all resolve. On 32-bit Windows, ids 2 and 4 are refused as 64-bit
  // folders, while 1 and 3 still resolve.
  if (windowsBits(kDefaultWindows) == 64) {
    EXPECT_EQ(dll(kDefaultWindows, calls),
              "init=1 \n"
              "folder=1 C:\\windows\\syswow64\n"
              "folder=1 C:\\windows\\system32\n"
              "folder=1 C:\\Program Files (x86)\n"
              "folder=1 C:\\Program Files\n" + rest);
  } else {
    EXPECT_EQ(dll(kDefaultWindows, calls),
              "init=1 \nfolder=1 C:\\windows\\system32\n" + refused_64bit_folders + rest);
  }
  // The winxp profile repeats the 32-bit refusals on a second release, whenever that profile runs
  // as 32-bit.
  if (windowsBits("winxp") == 32)
    EXPECT_EQ(dll("winxp", "init 4.10 ; folder 1 ; folder 2 ; folder 3 ; folder 4"),
              "init=1 \nfolder=1 C:\\windows\\system32\n" + refused_64bit_folders);
}

// An installer that calls the library and then opens "%windir%\system32\..."
// itself must meet its own file-system redirection as it was. Every export
// that turns redirection off for its own file work gives the calling thread
// its setting back, whether the caller had left it on or turned it off.
TEST(SystemExports, ExportsThatSwitchRedirectionGiveTheCallerItsOwnSettingBack) {
  // Only a 32-bit process on 64-bit Windows has a redirection setting to disturb, so every other
  // combination skips the test.
  if (kBuild64 || windowsBits(kDefaultWindows) != 64)
    GTEST_SKIP() << "file-system redirection exists for 32-bit processes on 64-bit Windows only";
  char windows[MAX_PATH];
  ASSERT_NE(GetWindowsDirectoryA(windows, sizeof windows), 0u);
  // A file only in the 32-bit system folder: the caller finds it through
  // the "system32" name while its redirection is on, and not while it is off.
  const std::string name = "qav_redirection_probe.txt";
  // The probe exists only in syswow64. Through the name "system32", a 32-bit caller sees it only
  // while redirection is on.
  const std::string probe = std::string(windows) + "\\syswow64\\" + name;
  const std::string through_system32 = std::string(windows) + "\\system32\\" + name;
  // Any copy in the real 64-bit system32, reached through sysnative, is removed so that the
  // redirection-off view finds nothing.
  DeleteFileA((std::string(windows) + "\\sysnative\\" + name).c_str());
  FILE *f = fopen(probe.c_str(), "wb");
  ASSERT_NE(f, nullptr) << probe;
  fclose(f);

  const char kCountKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
  const std::string work = "C:\\qav_redirection_test";
  CreateDirectoryA(work.c_str(), nullptr);
  // The shared-file rows count references under this key in the 32-bit registry view, so the key
  // must exist first.
  ASSERT_TRUE(regCreateKey(View::Reg32, kCountKey));
  const std::string shared = work + "\\shared.dll";
  struct Row {
    const char *what;
    std::string call;
    std::string result;  // the start of the call's result line
  } rows[] = {
      {"QAV_DLL_SetupSharedFile installing",
       "setup 1 " + programFolder() + "\\fixture_ver_product.dll " + shared, "setup=1 sv=0 "},
      {"QAV_DLL_SetupSharedFile removing", "setup 0 NULL " + shared, "setup=1 sv=0 "},
      {"QAV_DLL_GetFileListEx", "files 2", "files=1"},
      {"QAV_DLL_GetFileList", "files legacy", "files=1"},
      {"QAV_DLL_RunErrorProbe", "errorprobe", "errorprobe=1 "},
      {"QAV_DLL_RunInstallErrorCheck", "installcheck " + work + "\\report.txt 5 7.10", "installcheck=1 "},
  };
  for (const Row &row : rows) {
    const std::string sees = " ; sees " + through_system32 + " ; ";
    // Each row's call runs twice: once with redirection on and once after the caller turns it off.
    // A "sees" probe brackets every step, which gives five probes in all.
    const std::string out = dll(kDefaultWindows, "init 4.10" + sees + row.call + sees +
                                                     "redirection off" + sees + row.call + sees +
                                                     "redirection back" + sees);
    std::string seen, results;
    size_t calls = 0;
    // The output is split on newlines. A final line without a newline is still taken up to the end
    // of the text.
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      if (line.compare(0, 5, "sees=") == 0) seen += line.substr(5);
      if (line.compare(0, 12, "redirection=") == 0) results += line + " ";
      // A line starting with the row's expected prefix counts as one successful call, so exactly
      // two are expected.
      if (line.compare(0, row.result.size(), row.result) == 0) ++calls;
      at = end + 1;
    }
    EXPECT_EQ(calls, 2u) << row.what << ":\n" << out.substr(0, 2000);
    // Both the "redirection off" and the "redirection back" commands must themselves report
    // success.
    EXPECT_EQ(results, "redirection=1 redirection=1 ") << row.what;
    // On, on after the call; off, off after the call; on again.
    EXPECT_EQ(seen, "11001") << row.what;
  }

  DeleteFileA(probe.c_str());
  DeleteFileA(shared.c_str());
  DeleteFileA((work + "\\report.txt").c_str());
  RemoveDirectoryA(work.c_str());
  // A fresh machine has no count key in either view.
  regDeleteTree(View::Reg32, kCountKey);
  regDeleteTree(View::Reg64, kCountKey);
}

TEST(NamedObjectExports, OpenAndCloseWithTheirNullTests) {
  // The trailing preexisted value is 0 for the first open and 1 for the second open of ex_obj.
  // Closing a reports 1 because b still holds the object, and closing b reports 0. A trailing word
  // such as block, name, preexisted, handle or err makes that argument null. BOGUS closes handle
  // 0x1234, and "close a persists" fails on the null check before any handle lookup.
  EXPECT_EQ(dll(kDefaultWindows,
                "init 4.10 ; open a 1 0 ex_obj ; openex b 1 0 ex_obj ; close a ; close b ; "
                "open e 2 0x100000000 ex_event ; close e ; open m 3 4096 ex_block ; close m ; "
                "open x 4 0 ex_bad ; open x 3 4096 ex_block block ; open x 1 0 ex_obj name ; "
                "open x 1 0 ex_obj preexisted ; open x 1 0 ex_obj handle ; open x 1 0 ex_obj err ; "
                "close BOGUS ; close a persists"),
            "init=1 \n"
            "open=1 0 \n"
            "open=1 1 \n"
            "close=1 1 \n"
            "close=1 0 \n"
            "open=1 0 \n"
            "close=1 0 \n"
            "open=1 0 block \n"
            "close=1 0 \n"
            "open=0 -1 invalid QAV_GSO_xxx object type value '4'\n"
            "open=0 -1 invalid null parameter was supplied to QAV_DLL_OpenGlobalNamedObject\n"
            "open=0 -1 invalid null parameter was supplied to QAV_DLL_OpenGlobalNamedObject\n"
            "open=0 -1 invalid null parameter was supplied to QAV_DLL_OpenGlobalNamedObject\n"
            "open=0 -1 invalid null parameter was supplied to QAV_DLL_OpenGlobalNamedObject\n"
            "open=0 error description buffer address must be non-null\n"
            "close=0 -1 failed to locate parameter structure associated with shared global named "
            "object handle " + handleText(0x1234) + " (possible causes: handle is not currently open or "
            "handle was not opened using QAV_DLL_OpenGlobalNamedObject)\n"
            "close=0 -1 invalid null parameter was supplied to QAV_DLL_CloseGlobalNamedObject\n");
}

TEST(NamedObjectExports, TraceLinesOfOpenAndClose) {
  CleanMakerRoots clean;
  const std::string log = "c:\\qav_trace_exports.txt";
  removeFile(log);
  // Logging goes to a fresh file at a configured path. The open made before init leaves no trace,
  // since the expected text starts at tr_mutex.
  regSetDword(View::Reg32, kArvendaleRoot, "EnableInstallationLibraryLogging", 1);
  regSetString(View::Reg32, kArvendaleRoot, "InstallationLibraryLogPath", log);
  dll(kDefaultWindows, "open a 1 0 before_init ; init 4.10 ; open a 1 0x1 tr_mutex ; "
                       "openex b 3 0x100002000 tr_block ; open x 4 0 tr_bad ; close a ; close b ; "
                       "close BOGUS");
  std::string text = readFileBytes(log);
  // Drop the stamps: "MM/DD/YY HH:MM:SS PIDxxxxxxxx ".
  std::string messages;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    // Each line drops its 30-character stamp: 8 date characters, a space, 8 time characters, a
    // space, "PID" with 8 digits, and a space.
    messages += text.substr(pos + 30, end - pos - 30) + "\n";
    pos = end + 2;
  }
  // Handles are matched by their width only, since their values differ from run to run.
  std::string h = kBuild64 ? "0x[0-9A-F]{16}" : "0x[0-9A-F]{8}";
  // A block above 4 GB fits only into the address space of a 64-bit process;
  // the 32-bit one then closes the handle it never got.
  const std::string block_opened =
      kBuild64 ? "<- QAV_DLL_OpenGlobalNamedObject \\(result=success,preexisted=0,block_ptr=" + h +
                     ",obj_handle=" + h + "\\)\n"
               : "<- QAV_DLL_OpenGlobalNamedObject \\(result=fail,error='failed to obtain user pointer to file "
                 "mapping object 'tr_block' \\(last error = 87\\)'\\)\n";
  const std::string block_closed =
      kBuild64 ? "<- QAV_DLL_CloseGlobalNamedObject \\(result=success,persists=0\\)\n"
               : "<- QAV_DLL_CloseGlobalNamedObject \\(result=fail,error='failed to locate parameter structure "
                 "associated with shared global named object handle 0x00000000 \\(possible causes: handle "
                 "is not currently open or handle was not opened using QAV_DLL_OpenGlobalNamedObject\\)'\\)\n";
  // Parentheses are escaped because this is a regular expression. "<ignored>" is literal text that
  // the trace prints for the mutex's block pointer.
  std::string expected =
      "-> QAV_DLL_OpenGlobalNamedObject \\(type=1,param=0x1,name=\"tr_mutex\",ver=4.10\\)\n"
      "<- QAV_DLL_OpenGlobalNamedObject \\(result=success,preexisted=0,block_ptr=<ignored>,obj_handle=" + h + "\\)\n"
      "-> QAV_DLL_OpenGlobalNamedObject \\(type=3,param=0x100002000,name=\"tr_block\",ver=4.10\\)\n"
      + block_opened +
      "-> QAV_DLL_OpenGlobalNamedObject \\(type=4,param=0x0,name=\"tr_bad\",ver=4.10\\)\n"
      "<- QAV_DLL_OpenGlobalNamedObject \\(result=fail,error='invalid QAV_GSO_xxx object type value '4''\\)\n"
      "-> QAV_DLL_CloseGlobalNamedObject \\(handle=" + h + ",ver=4.10\\)\n"
      "<- QAV_DLL_CloseGlobalNamedObject \\(result=success,persists=0\\)\n"
      "-> QAV_DLL_CloseGlobalNamedObject \\(handle=" + h + ",ver=4.10\\)\n"
      + block_closed +
      "-> QAV_DLL_CloseGlobalNamedObject \\(handle=" + handleText(0x1234) + ",ver=4.10\\)\n"
      "<- QAV_DLL_CloseGlobalNamedObject \\(result=fail,error='failed to locate parameter structure "
      "associated with shared global named object handle " + handleText(0x1234) + " \\(possible causes: handle "
      "is not currently open or handle was not opened using QAV_DLL_OpenGlobalNamedObject\\)'\\)\n";
  // regex_match must cover the whole text, so any extra or missing trace line fails the test.
  EXPECT_TRUE(std::regex_match(messages, std::regex(expected))) << messages;
  removeFile(log);
}

// The library lock is the named mutex shared by every process.
class LibraryLock : public ::testing::Test {
 protected:
  // Each test opens the library's own global mutex without taking it. TearDown closes the handle.
  HANDLE lock = CreateMutexA(nullptr, FALSE, "Global\\qav_install_library_mutex");
  void TearDown() override { CloseHandle(lock); }
};

TEST_F(LibraryLock, LockedExportWaitsWhileAnotherProcessHoldsTheLock) {
  // A zero timeout takes the mutex at once, so this test process holds the lock before any helper
  // starts.
  ASSERT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
  // Init, sysver, folder and isadmin must all finish while the lock is held by another process.
  RunningHelper unlocked("dll_helper.exe", kDefaultWindows, "init 4.10 ; sysver ; folder 3 ; isadmin");
  DWORD code = 1;
  EXPECT_TRUE(unlocked.wait(15000, &code)) << "unlocked exports must not wait for the lock";
  EXPECT_EQ(code, 0u);

  RunningHelper locked("dll_helper.exe", kDefaultWindows, "init 4.10 ; others");
  // The helper still running after 1.5 s shows that "others" is waiting for the lock. Releasing it
  // lets the helper finish with exit code 0.
  EXPECT_FALSE(locked.wait(1500, &code)) << "the locked export went ahead while the lock was held";
  ReleaseMutex(lock);
  EXPECT_TRUE(locked.wait(15000, &code));
  EXPECT_EQ(code, 0u);
}

// One thread may take the lock again, so only another process sees a lock
// that a failed call kept.
TEST_F(LibraryLock, FailedLockedExportReleasesTheLockForOtherProcesses) {
  // The helper makes a call that fails (object type 4), signals, and then stays alive. A lock it
  // kept would therefore neither be released nor be abandoned by its exit.
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, "qav_test_failed_call_done");
  RunningHelper failed("dll_helper.exe", kDefaultWindows,
                       "init 4.10 ; open x 4 0 lock_after_failure ; signal qav_test_failed_call_done ; "
                       "sleep 20000");
  ASSERT_EQ(WaitForSingleObject(done, 15000), WAIT_OBJECT_0);
  // This process waits on its own handle, so the wait succeeds only if the helper's failed call
  // gave the lock back.
  EXPECT_EQ(WaitForSingleObject(lock, 2000), WAIT_OBJECT_0) << "the failed call kept the lock";
  ReleaseMutex(lock);
  CloseHandle(done);
}

TEST_F(LibraryLock, AbandonedLockCountsAsAcquired) {
  // After the "abandon" run, the next process must still get through every locked export. It
  // treats the abandoned mutex as acquired rather than failing.
  EXPECT_EQ(dll(kDefaultWindows, "abandon"), "abandon=0\n");
  EXPECT_EQ(dll(kDefaultWindows, "init 4.10 ; others ; open a 1 0 after_abandon ; close a"),
            "init=1 \nothers=1 0 \nopen=1 0 \nclose=1 0 \n");
}

TEST(NamedObjectExports, TableCapacityCountsTheLibrarysOwnMutexes) {
  // The library's two mutexes take two of the 1024 entries.
  EXPECT_EQ(dll(kDefaultWindows, "init 4.10 ; fill cap ; close first ; open x 1 0 cap_again ; open y 1 0 cap_full"),
            "init=1 \n"
            "fill=1022 too many open shared global named objects (maximum is 1024)\n"
            "close=1 0 \n"
            "open=1 0 \n"
            "open=0 -1 too many open shared global named objects (maximum is 1024)\n");
}

TEST(NamedObjectExports, OverlongNamesAreCutNotOverflowed) {
  // A 400-character name, used for both a mutex and a block, must still open and close normally.
  const std::string name(400, 'n');
  EXPECT_EQ(dll(kDefaultWindows, "init 4.10 ; open a 1 0 " + name + " ; open b 3 4096 " + name + " ; "
                "close a ; close b"),
            "init=1 \nopen=1 0 \nopen=1 0 block \nclose=1 0 \nclose=1 0 \n");
}

TEST(InitLibrary, ConcurrentFirstCallsAllSucceedAndSetUpOnce) {
  // All 8 threads must report success. A fill of exactly 1022 shows that the two library mutexes
  // were created only once.
  EXPECT_EQ(dll(kDefaultWindows, "init-threads 8 ; fill conc"),
            "init-threads=8\nfill=1022 too many open shared global named objects (maximum is 1024)\n");
}

// The check closes and reopens the loaded mutex while other threads
// initialise again and use the object table: afterwards the process holds
// exactly its two library mutexes and sees no other user.
TEST(OtherLibraryUsers, CheckRacingWithInitialisationAndNamedObjectsLeaksNothing) {
  // After three races, a fill of exactly 1022 shows that no table entry and no mutex was leaked or
  // lost. "others" reporting 0 shows the process does not count itself as another user.
  EXPECT_EQ(dll(kDefaultWindows, "init 4.10 ; race 2000 ; race 2000 ; race 2000 ; others ; fill race"),
            "init=1 \nrace=0\nrace=0\nrace=0\nothers=1 0 \n"
            "fill=1022 too many open shared global named objects (maximum is 1024)\n");
}

// A board library initialises the library from its DllMain (holding the
// loader lock) while another thread is inside its first initialisation.
TEST(InitLibrary, BoardLibraryInitialisingFromDllMainDuringAFirstCallDoesNotHang) {
  // The hang being tested is timing-dependent, so it is tried 8 times. Each round has 20 s, and a
  // timeout counts as the hang.
  for (int round = 0; round < 8; ++round) {
    ProcessResult r = runHelper("dll_helper.exe", kDefaultWindows, "board-race", 20000);
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timed_out) << "round " << round << " hung";
    EXPECT_EQ(r.output, "board-race=1 1\n") << "round " << round;
  }
}

TEST(OtherLibraryUsers, SeenOnlyWhileAnotherInitialisedProcessLives) {
  // A process alone sees no other user, even when asked twice in a row.
  EXPECT_EQ(dll(kDefaultWindows, "init 4.10 ; others ; others"), "init=1 \nothers=1 0 \nothers=1 0 \n");
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "qav_test_other_user_ready");
  {
    RunningHelper other("dll_helper.exe", kDefaultWindows, "init 4.10 ; signal qav_test_other_user_ready ; sleep 20000");
    ASSERT_EQ(WaitForSingleObject(ready, 15000), WAIT_OBJECT_0);
    // While the second helper is initialised and sleeping, a third process sees exactly one other
    // user.
    EXPECT_EQ(dll(kDefaultWindows, "init 4.10 ; others ; others"), "init=1 \nothers=1 1 \nothers=1 1 \n");
  }
  CloseHandle(ready);
  // The final count of 0 relies on the sleeping helper no longer running once its scope has ended.
  EXPECT_EQ(dll(kDefaultWindows, "init 4.10 ; others"), "init=1 \nothers=1 0 \n");
}

}  // namespace
