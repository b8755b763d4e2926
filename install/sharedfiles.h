// Shared-file reference counts: installing and removing the family's shared
// library files with the Windows "SharedDlls" counts, and pinning the counts
// of the library's own two files on 64-bit Windows.
#pragma once

#include "qav_install.h"

namespace qav {

constexpr int kSharedPathSize = 1024;       // target path and count path
constexpr int kPinnedPathSize = 520;        // count paths of the pinned libraries
constexpr unsigned long kPinnedShareCount = 4096;
static_assert(kSharedPathSize == QAV_SHARED_PATH_SIZE && kSharedPathSize == 1024,
              "target and count paths hold 1023 characters");
static_assert(kPinnedPathSize == 520, "pinned count paths hold 519 characters");
static_assert(kPinnedShareCount == QAV_PINNED_SHARE_COUNT && kPinnedShareCount == 4096,
              "pinned count");

// The count key, in the 32-bit view of HKEY_LOCAL_MACHINE\Software. One
// REG_DWORD per shared file, named by the file's full path.
extern const char kSharedDllsKey[];

// Copies source to target_path when the target is missing or older, then
// adds one to the count under count_path. 1/0, texts through err.
int installSharedFile(const char *source, const char *target_path, const char *count_path,
                      int *sharing_violation, char *err);
// Takes one from the count under count_path; at zero deletes target_path and
// the count value. 1/0, texts through err.
int removeSharedFile(const char *target_path, const char *count_path, int *sharing_violation,
                     char *err);
// On 64-bit Windows, for an administrator, sets the counts of qav_install.dll
// and qav_uninstall.dll in both system folders to 4096. Write failures are
// ignored; callers may ignore the result too.
int pinSharedLibraries(char *err);

// Builds the target path and the count path of a caller's target
// ("%sys32%\name", "%sys64%\name" or a full path). 0 when either does not fit
// in kSharedPathSize characters (a cut path would name another file).
int buildSharedFilePaths(const char *target, const char *sysdir_x86, const char *sysdir_native,
                         int is_64bit_windows, char *target_path, char *count_path);

}  // namespace qav
