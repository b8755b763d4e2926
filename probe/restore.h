// Restoration of the product family's shared library files: the file helpers
// that need no dialog. The restoration itself is a member of ProbeDialog,
// because every failure goes through its error reporter.
#pragma once

#include <cstdint>

namespace probe {

constexpr int kRestorePathSize = 520;        // every path buffer of the restoration
constexpr int kVersionResourceSize = 8192;   // larger version resources count as version 0
constexpr int kLibraryErrorSize = 512;       // error text buffer handed to qav_install
constexpr uint32_t kSharedDllCount = 4096;   // SharedDlls counter of both files

extern const char kInstallLibraryFile[];     // "qav_install.dll"
extern const char kUninstallLibraryFile[];   // "qav_uninstall.dll"
extern const char kSharedDllsKey[];

// 1 if the file can be opened for reading (it is closed again at once).
int FileExists(const char *path);

// "folder\name" into buffer, cut to size - 1 characters and always
// terminated; returns the buffer.
char *JoinPath(const char *folder, const char *name, char *buffer, int size);

// The file version from the version resource, most significant half high;
// 0 for a missing file or one without a usable version resource.
uint64_t ReadFileVersion(const char *path);

}  // namespace probe
