// Shared-file reference counts and the QAV_DLL_SetupSharedFile export.
//
// Windows keeps one count per shared file under SharedDlls; installers add
// one, uninstallers take one, and the file goes only when nobody needs it.
// The count is read and written without a lock: two installers counting the
// same file at the same moment can lose one update, as with any installer.
#include "sharedfiles.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "files.h"
#include "frame.h"
#include "osinfo.h"
#include "qav_install.h"
#include "registry.h"
#include "text.h"

namespace qav {

// Installs and removes files shared by the product family while keeping each file's reference
// count as a REG_DWORD under the SharedDlls key. The export checks its arguments, requires an
// administrator, turns the caller's target into a file path and a count path, pins the library's
// own two DLLs on 64-bit Windows, then turns Wow64 redirection off around one install or removal
// and back on afterwards. Installing copies the source only when it is newer and raises the count;
// removing lowers it and, at zero, deletes the file and its count. Each failure returns 0 with a
// text in err.
const char kSharedDllsKey[] = "Software32\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";

namespace {

const char kExportName[] = "QAV_DLL_SetupSharedFile";
const char kSys32Prefix[] = "%sys32%\\";
const char kSys64Prefix[] = "%sys64%\\";
// Both prefixes are eight characters without the terminator, so this one length serves either
// comparison; the static_assert keeps it that way.
constexpr size_t kFolderPrefixLength = sizeof kSys32Prefix - 1;
static_assert(sizeof kSys32Prefix == sizeof kSys64Prefix, "both folder prefixes have one length");

// Each name is joined to both system folders, giving four count paths on 64-bit Windows.
const char *const pinnedLibraryNames[] = {"qav_install.dll", "qav_uninstall.dll"};

// The registry calls do not set the thread's last error; clearing it first
// keeps a number left by an earlier, unrelated call out of the texts.
void clearLastError() { SetLastError(ERROR_SUCCESS); }
long lastError() { return static_cast<long>(GetLastError()); }

// All three codes are reported as a sharing violation, so the caller can tell the user the file is
// locked or read-only rather than broken.
bool isSharingFailure(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
         code == ERROR_LOCK_VIOLATION;
}

// "folder\rest" into out; 0 when it does not fit whole.
int joinWhole(const char *folder, const char *rest, char *out, int out_size) {
  // Room is needed for the folder, one backslash, the rest and the terminator: a 10-character
  // folder and a 5-character name make 16 characters, refused for out_size 16 and accepted for 17.
  if (strlen(folder) + 1 + strlen(rest) >= static_cast<size_t>(out_size)) return 0;
  joinPath(folder, rest, out, out_size);
  return 1;
}

// A file that another process holds open without sharing cannot be opened
// for reading, yet it is there and must not be taken for a missing one.
bool targetPresent(const char *path) {
  // fileExists is tried first; the attribute query then catches a file held open without sharing,
  // while a directory of that name still counts as absent.
  if (fileExists(path)) return true;
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// pair[0] is the low half and pair[1] the high half: {5, 1} gives 0x100000005, so the high word
// dominates the comparison.
uint64_t join64(const uint32_t pair[2]) {
  return (static_cast<uint64_t>(pair[1]) << 32) | pair[0];
}

}  // namespace

// The prefix match ignores case. "%sys32%\a.dll" on 64-bit Windows gives sysdir_x86\a.dll as the
// file and sysdir_native\a.dll as the count name; "%sys64%\a.dll" uses the native folder for both;
// any other target is used unchanged for both.
int buildSharedFilePaths(const char *target, const char *sysdir_x86, const char *sysdir_native,
                         int is_64bit_windows, char *target_path, char *count_path) {
  // Both outputs start empty, so a refused target never leaves a partial path behind.
  target_path[0] = count_path[0] = '\0';
  const bool sys32 = _strnicmp(target, kSys32Prefix, kFolderPrefixLength) == 0;
  const bool sys64 = _strnicmp(target, kSys64Prefix, kFolderPrefixLength) == 0;
  if (!sys32 && !sys64) {
    // A 1023-character target fits with its terminator; 1024 characters are refused.
    if (strlen(target) >= static_cast<size_t>(kSharedPathSize)) return 0;
    formatText(target_path, kSharedPathSize, "%s", target);
    formatText(count_path, kSharedPathSize, "%s", target);
    return 1;
  }
  const char *rest = target + kFolderPrefixLength;
  if (!joinWhole(sys32 ? sysdir_x86 : sysdir_native, rest, target_path, kSharedPathSize)) return 0;
  // 32-bit programs find the file through redirection, but Windows counts it
  // under the native system32 name.
  if (sys32 && is_64bit_windows)
    return joinWhole(sysdir_native, rest, count_path, kSharedPathSize);
  formatText(count_path, kSharedPathSize, "%s", target_path);
  return 1;
}

// The count is read before the copy but written only after it succeeds, so a failed copy leaves
// the stored count as it was.
int installSharedFile(const char *source, const char *target_path, const char *count_path,
                      int *sharing_violation, char *err) {
  char details[kErrorTextSize];
  uint32_t target_version[2] = {0, 0}, target_time[2] = {0, 0};
  const bool target_exists = fileExists(target_path) != 0;
  if (target_exists && !getFileVersionAndTime(target_path, target_version, target_time, details))
    return setErrorText(err,
                        "failed to obtain version and/or timestamp of existing target file '%s' "
                        "(details: %s)",
                        target_path, details);

  // The source replaces the target when its version is higher, or the versions are equal and its
  // timestamp is later; a source ending in ".spt" is copied regardless. With equal version and
  // time nothing is copied but the count still rises.
  bool copy = !target_exists;
  if (target_exists) {
    uint32_t source_version[2], source_time[2];
    if (!getFileVersionAndTime(source, source_version, source_time, details))
      return setErrorText(err,
                          "failed to obtain version and/or timestamp of source file '%s' "
                          "(details: %s)",
                          source, details);
    const uint64_t sv = join64(source_version), tv = join64(target_version);
    copy = sv > tv || (sv == tv && join64(source_time) > join64(target_time)) ||
           endsWithNoCase(source, ".spt");
  }

  int count_exists = 0;
  clearLastError();
  if (!regValueExists(kSharedDllsKey, count_path, &count_exists))
    return setErrorText(err,
                        "failed to determine if share count exists for share count path '%s' "
                        "(last error = %ld)",
                        count_path, lastError());
  DWORD count = 0;
  if (count_exists) {
    clearLastError();
    if (!readRegDword(kSharedDllsKey, count_path, &count))
      return setErrorText(err,
                          "failed to read share count for share count path '%s' (last error = %ld)",
                          count_path, lastError());
  }
  // A file that was there before any count was kept belongs to someone.
  if (target_exists && count == 0) count = 1;
  // A missing target with no count ends at 1; a present target with no count ends at 2, so one
  // later removal leaves the file in place.
  count += 1;

  // FALSE lets the copy overwrite an existing target.
  if (copy && !CopyFileA(source, target_path, FALSE)) {
    const DWORD code = GetLastError();
    if (isSharingFailure(code)) {
      *sharing_violation = 1;
      return setErrorText(err,
                          "failed to copy file '%s' to destination '%s' due to a permission or "
                          "sharing violation - verify that the destination file is writable and "
                          "is not currently in use (last error = %ld)",
                          source, target_path, static_cast<long>(code));
    }
    *sharing_violation = 0;
    return setErrorText(err, "failed to copy file '%s' to '%s' (last error = %ld)", source,
                        target_path, static_cast<long>(code));
  }

  clearLastError();
  if (!writeRegDword(kSharedDllsKey, count_path, count))
    return setErrorText(err,
                        "failed to write updated share count at share count path '%s' to the "
                        "registry (last error = %ld)",
                        count_path, lastError());
  return 1;
}

int removeSharedFile(const char *target_path, const char *count_path, int *sharing_violation,
                     char *err) {
  int count_exists = 0;
  clearLastError();
  if (!regValueExists(kSharedDllsKey, count_path, &count_exists))
    return setErrorText(err,
                        "failed to determine if share count exists at share count path '%s' "
                        "(last error = %ld)",
                        count_path, lastError());
  // A missing count value is taken as 1, so the removal brings it to 0 and deletes the file.
  DWORD stored = 1;
  if (count_exists) {
    clearLastError();
    if (!readRegDword(kSharedDllsKey, count_path, &stored))
      return setErrorText(err,
                          "failed to read share count at share count path '%s' (last error = %ld)",
                          count_path, lastError());
  }
  // The stored value is read as signed and lowered in 64 bits: 3 becomes 2 and is written back, 1
  // becomes 0, and 0 becomes -1; zero and below take the delete path.
  const int64_t count = static_cast<int64_t>(static_cast<int32_t>(stored)) - 1;

  if (count > 0) {
    clearLastError();
    if (!writeRegDword(kSharedDllsKey, count_path, static_cast<DWORD>(count)))
      return setErrorText(err,
                          "failed to write updated share count at share count path '%s' "
                          "(last error = %ld)",
                          count_path, lastError());
    return 1;
  }

  // A target already gone is not an error. The file goes before its count, so a failed delete
  // keeps the count value in place.
  if (targetPresent(target_path) && !DeleteFileA(target_path)) {
    const DWORD code = GetLastError();
    if (isSharingFailure(code)) {
      *sharing_violation = 1;
      return setErrorText(err,
                          "failed to remove file '%s' due to a permission or sharing violation - "
                          "verify that the file is writable and is not currently in use "
                          "(last error = %ld)",
                          target_path, static_cast<long>(code));
    }
    *sharing_violation = 0;
    return setErrorText(err, "failed to remove file '%s' (last error = %ld)", target_path,
                        static_cast<long>(code));
  }

  // Only a count value that existed is deleted; a removal without one does not touch the registry.
  if (count_exists) {
    clearLastError();
    if (!deleteRegValue(kSharedDllsKey, count_path))
      return setErrorText(err,
                          "failed to remove expired share count at share count path '%s' "
                          "(last error = %ld)",
                          count_path, lastError());
  }
  return 1;
}

int pinSharedLibraries(char *err) {
  char details[kErrorTextSize];
  int is_admin = 0;
  if (!isUserAdmin(&is_admin, details))
    return setErrorText(err,
                        "failed to verify that this process is running with administrator "
                        "privileges (details: %s)",
                        details);
  // On 32-bit Windows, or without administrator rights, nothing is pinned and the call still
  // succeeds.
  if (!(getOsVersionMask().high & QAV_OS_64BIT) || !is_admin) return 1;
  LocalPathInfo paths;
  if (!getLocalPathInfo(&paths))
    return setErrorText(err, "failed to obtain local path info (details: %s)", lastErrorText());
  const char *const folders[] = {paths.sysdir_x86, paths.sysdir_native};
  for (const char *folder : folders) {
    for (const char *name : pinnedLibraryNames) {
      char count_path[kPinnedPathSize];
      // A cut path would pin some other file; such a folder is left alone.
      if (!joinWhole(folder, name, count_path, sizeof count_path)) continue;
      // The result is ignored: a failed pin is no reason to stop the operation that called this.
      writeRegDword(kSharedDllsKey, count_path, kPinnedShareCount);
    }
  }
  return 1;
}

}  // namespace qav

using namespace qav;

extern "C" {

QAV_API int QAV_CALL QAV_DLL_SetupSharedFile(int install, const char *source, const char *target,
                                             int *sharing_violation, char *err) {
  // Cleared first, so the caller reads 0 after any early failure, including a refused argument.
  if (sharing_violation) *sharing_violation = 0;
  // A source pointer is required only when installing; for a removal the checked value is a
  // non-null literal, so a null source passes.
  const void *source_required = install == 1 ? static_cast<const void *>(source) : "";
  if (!checkExportCall(kExportName, true, err, {target, sharing_violation, err, source_required}))
    return 0;
  // Any value other than 0 or 1 is refused before the administrator check.
  if (install != 0 && install != 1)
    return setErrorText(err, "invalid install operation value '%ld' (1 installs, 0 removes)",
                        static_cast<long>(install));

  char details[kErrorTextSize];
  int is_admin = 0;
  if (!QAV_DLL_IsAdmin(&is_admin, details))
    return setErrorText(err,
                        "failed to verify that this process is running with administrator "
                        "privileges (details: %s)",
                        details);
  if (!is_admin)
    return setErrorText(err,
                        "the process calling this function must be running with administrator "
                        "privileges");

  LocalPathInfo paths;
  if (!getLocalPathInfo(&paths))
    return setErrorText(err, "failed to obtain local path info (details: %s)", lastErrorText());

  // The paths are checked before anything is written, so that a refused
  // target leaves every count as it was.
  char target_path[kSharedPathSize];
  char count_path[kSharedPathSize];
  if (!buildSharedFilePaths(target, paths.sysdir_x86, paths.sysdir_native,
                            (getOsVersionMask().high & QAV_OS_64BIT) != 0, target_path, count_path))
    return setErrorText(err, "the path of target '%s' does not fit in %ld characters", target,
                        static_cast<long>(kSharedPathSize - 1));

  // Its own failure is not the caller's: it must not reach err.
  pinSharedLibraries(details);

  // With redirection off, a 32-bit caller's system32 paths reach the native folder as built above.
  PVOID redirection = nullptr;
  if (!setWow64Redirection(1, &redirection))
    return setErrorText(err, "failed to disable Wow64 redirection (details: %s)", lastErrorText());

  int result = install ? installSharedFile(source, target_path, count_path, sharing_violation, err)
                       : removeSharedFile(target_path, count_path, sharing_violation, err);

  // The failure text is saved before the restore, since a failed restore would overwrite err and
  // lastErrorText with its own text.
  char failure[kErrorTextSize];
  if (!result) formatText(failure, sizeof failure, "%s", err);
  if (!setWow64Redirection(0, &redirection)) {
    if (result)
      return setErrorText(err, "failed to restore Wow64 redirection (details: %s)", lastErrorText());
    // The first failure is the one to report, in err and lastErrorText alike.
    return setErrorText(err, "%s", failure);
  }
  // The restore happens on success and failure alike; only its own failure changes a successful
  // result.
  return result;
}

}  // extern "C"
