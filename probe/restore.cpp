// Restores the family's two shared library files in the x86 system folder
// from the probe's own folder, and pins their SharedDlls counters on 64-bit
// Windows.
//
// The file in the x86 system folder is the 32-bit installation library that
// the family's 32-bit products load, so both builds restore "qav_install.dll"
// and never their own library file: a 64-bit qav_install_64.dll there would
// break every 32-bit user of the folder.
#include "restore.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "probe_dialog.h"
#include "qav_install.h"

namespace probe {

const char kInstallLibraryFile[] = "qav_install.dll";
const char kUninstallLibraryFile[] = "qav_uninstall.dll";
const char kSharedDllsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDlls\\";

namespace {

// Process-wide working storage; the restoration runs once, on the GUI thread.
char programPath[kRestorePathSize];
char sysdirX86[kRestorePathSize];
char sysdirX64[kRestorePathSize];
char programFolder[kRestorePathSize];
struct LibraryPaths {
  const char *name;
  char target[kRestorePathSize];  // in the x86 system folder
  char source[kRestorePathSize];  // in the program's folder
};
LibraryPaths libraries[2] = {{kInstallLibraryFile, "", ""}, {kUninstallLibraryFile, "", ""}};
unsigned char versionResource[kVersionResourceSize];

static_assert(sizeof programPath == 520 && sizeof libraries[0].target == 520 &&
                  sizeof libraries[0].source == 520 && sizeof sysdirX64 == 520,
              "every path buffer of the restoration holds 520 characters");
static_assert(sizeof versionResource == 8192, "version resources up to 8 KB are read");
static_assert(kLibraryErrorSize == 512, "qav_install's error texts take 512 characters");

}  // namespace

int FileExists(const char *path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  CloseHandle(file);
  return 1;
}

char *JoinPath(const char *folder, const char *name, char *buffer, int size) {
  if (size <= 0) return buffer;
  snprintf(buffer, static_cast<size_t>(size), "%s\\%s", folder, name);
  buffer[size - 1] = '\0';
  return buffer;
}

uint64_t ReadFileVersion(const char *path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &handle);
  if (size == 0 || size > sizeof versionResource) return 0;
  if (!GetFileVersionInfoA(path, 0, size, versionResource)) return 0;
  void *info = nullptr;
  UINT length = 0;
  char root[] = "\\";
  // A root block shorter than the fixed information is no usable resource.
  if (!VerQueryValueA(versionResource, root, &info, &length) || length < sizeof(VS_FIXEDFILEINFO))
    return 0;
  const VS_FIXEDFILEINFO *fixed = static_cast<const VS_FIXEDFILEINFO *>(info);
  return (static_cast<uint64_t>(fixed->dwFileVersionMS) << 32) | fixed->dwFileVersionLS;
}

}  // namespace probe

using namespace probe;

int ProbeDialog::SetSharedDllCounter(const char *folder, const char *name, uint32_t value) {
  // The 32-bit probe writes where Windows puts 32-bit programs' counters; the
  // 64-bit probe asks for that same view, so both builds keep one set.
#ifdef _WIN64
  const REGSAM access = KEY_SET_VALUE | KEY_WOW64_32KEY;
#else
  const REGSAM access = KEY_SET_VALUE;
#endif
  HKEY key = nullptr;
  LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSharedDllsKey, 0, access, &key);
  if (result != ERROR_SUCCESS)
    return ReportError(0,
                       "Shared library restoration failed.  Details: failed to open registry key "
                       "containing shared library counters (folder = '%s', filename = '%s', "
                       "result = %ld).",
                       folder, name, static_cast<long>(result));
  char valueName[kRestorePathSize];
  JoinPath(folder, name, valueName, sizeof valueName);
  DWORD data = value;
  LONG setResult = RegSetValueExA(key, valueName, 0, REG_DWORD,
                                  reinterpret_cast<const BYTE *>(&data), sizeof data);
  LONG closeResult = RegCloseKey(key);
  if (closeResult != ERROR_SUCCESS)
    return ReportError(0,
                       "Shared library restoration failed.  Details: failed to close registry key "
                       "containing shared library counters (folder = '%s', filename = '%s', "
                       "result = %ld).",
                       folder, name, static_cast<long>(closeResult));
  if (setResult != ERROR_SUCCESS)
    return ReportError(0,
                       "Shared library restoration failed.  Details: failed to set registry shared "
                       "library counter (folder = '%s', filename = '%s', result = %ld).",
                       folder, name, static_cast<long>(setResult));
  return 1;
}

int ProbeDialog::RestoreSharedLibraries(unsigned int osVersionLow, unsigned int osVersionHigh) {
  (void)osVersionLow;
  DWORD length = GetModuleFileNameA(nullptr, programPath, sizeof programPath);
  // A path that fills the buffer was cut short (and may be unterminated): it
  // names some other file, so it is no path to work with.
  if (length >= sizeof programPath) {
    programPath[sizeof programPath - 1] = '\0';
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    length = 0;
  }
  if (length == 0)
    return ReportError(0,
                       "Shared library restoration failed.  Details: failed to obtain executable "
                       "path (last error = %ld).",
                       static_cast<long>(GetLastError()));

  const char *lastBackslash = strrchr(programPath, '\\');
  if (!lastBackslash)
    return ReportError(0,
                       "Shared library restoration failed.  Details: failed to determine "
                       "executable folder (full path = '%s').",
                       programPath);
  size_t folderLength = static_cast<size_t>(lastBackslash - programPath);
  memcpy(programFolder, programPath, folderLength);
  programFolder[folderLength] = '\0';

  char libraryError[kLibraryErrorSize] = "";
  if (!QAV_DLL_GetFolderPath(QAV_FOLDER_SYSDIR_X86, sysdirX86, sizeof sysdirX86, libraryError))
    return ReportError(0,
                       "Shared library restoration failed.  Details: failed to obtain x86 system "
                       "folder path (last error = %s).",
                       libraryError);

  int isAdmin = 0;
  if (!QAV_DLL_IsAdmin(&isAdmin, libraryError))
    return ReportError(0,
                       "Shared library restoration failed.  Details: failed to determine if the "
                       "current process is running with administrator privileges (last error = "
                       "%s).",
                       libraryError);
  if (!isAdmin)
    return ReportError(0,
                       "The QAV Probe utility must be run with administrator privileges in order "
                       "to complete the requested operation.");

  uint64_t targetVersion[2];
  uint64_t sourceVersion[2];
  for (int i = 0; i < 2; ++i) {
    LibraryPaths &lib = libraries[i];
    JoinPath(sysdirX86, lib.name, lib.target, sizeof lib.target);
    targetVersion[i] = FileExists(lib.target) ? ReadFileVersion(lib.target) : 0;
    JoinPath(programFolder, lib.name, lib.source, sizeof lib.source);
    sourceVersion[i] = FileExists(lib.source) ? ReadFileVersion(lib.source) : 0;
  }

  for (int i = 0; i < 2; ++i) {
    const LibraryPaths &lib = libraries[i];
    if (sourceVersion[i] <= targetVersion[i]) continue;
    if (!CopyFileA(lib.source, lib.target, FALSE))
      return ReportError(0,
                         "Shared library restoration failed.  Details: failed to copy bundled "
                         "'%s' to the system folder (source path = '%s', target path = '%s', "
                         "last error = %ld).",
                         lib.name, lib.source, lib.target, static_cast<long>(GetLastError()));
  }

  if (osVersionHigh & QAV_OS_64BIT) {
    if (!QAV_DLL_GetFolderPath(QAV_FOLDER_SYSDIR_X64, sysdirX64, sizeof sysdirX64, libraryError))
      return ReportError(0,
                         "Shared library restoration failed.  Details: failed to obtain x64 "
                         "system folder path (last error = %s).",
                         libraryError);
    // Windows counts by path: both folders, whether anything was copied or not.
    const char *const folders[] = {sysdirX86, sysdirX64};
    for (const char *folder : folders)
      for (const LibraryPaths &lib : libraries)
        if (!SetSharedDllCounter(folder, lib.name, kSharedDllCount)) return 0;
  }

  fw::MessageBox("Shared library restoration completed successfully.", MB_OK | MB_ICONINFORMATION);
  return 1;
}
