// Registry access under HKEY_LOCAL_MACHINE and the library's registry options.
//
// Paths beginning "Software32\" and "Software64\" name the 32-bit and 64-bit
// views of HKEY_LOCAL_MACHINE\Software, so one path reaches the same data from
// the x86 and the x64 build. Every operation opens its key, does its one job
// and closes the key again.
#pragma once

#include <windows.h>

namespace qav {

constexpr int kRegPathSize = 512;       // mapped paths are cut to this
constexpr DWORD kRegMaxValueSize = 1024;

enum RegOption : unsigned {
  kOptDisableEnumDeviceMapping = 0,
  kOptDisableDeviceMapping = 1,
  kOptExpectDistinctIPCarrierInstances = 2,
  kOptEnableInstallationLibraryLogging = 3,
  kOptResetInstallLogUponProcessAttach = 4,
  kOptDisplayInstallCheckParams = 5,
  kOptDisableUninstallGuide = 6,
  kOptInstallationLibraryLogPath = 7,
  kOptSupportSharedMemTerminalServices = 8,
  kOptProductListOverrideDirectory = 9,
};
constexpr unsigned kRegOptionCount = 10;
constexpr int kRegOptionTextSize = 512;

// The maker's two roots, searched in this order (options and product detection).
constexpr int kMakerRootCount = 2;
extern const char *const makerRootKeys[kMakerRootCount];

int mapRegistryPath(const char *path, char *out, int out_size, REGSAM *access);
LONG openRegKey(HKEY root, const char *path, REGSAM access, HKEY *key);
int regKeyExists(const char *path);
int readRegValue(const char *path, const char *name, void *buf, DWORD size);
// readRegValue of a value stored with the given type (REG_SZ or REG_DWORD),
// in one operation; a value of any other type reads as missing. The buffer
// may be written even when the result is 0.
int readRegValueOfType(const char *path, const char *name, DWORD type, void *buf, DWORD size);
int writeRegValue(const char *path, const char *name, DWORD type, const void *data, DWORD size);
int writeRegDword(const char *path, const char *name, DWORD value);
int readRegDword(const char *path, const char *name, DWORD *value);
int queryRegKeyInfo(const char *path, HKEY *key, DWORD *subkeys, DWORD *values);
int countRegSubkeys(const char *path, DWORD *count);
int countRegValues(const char *path, DWORD *count);
int enumRegEntry(const char *path, int subkeys, DWORD index, char *name, DWORD name_size);
int enumRegSubkey(const char *path, DWORD index, char *name, DWORD name_size);
int enumRegValueName(const char *path, DWORD index, char *name, DWORD name_size);
int queryRegValue(const char *path, const char *name, void *data, DWORD size, BYTE *type);
int deleteRegValue(const char *path, const char *name);
int regValueExists(const char *path, const char *name, int *exists);

// The value name of an option, or nullptr for an id outside the table.
const char *regOptionValueName(RegOption option);
int getRegOption(RegOption option, DWORD *type, BYTE *data, DWORD *size);
int isRegOptionPresent(RegOption option);

}  // namespace qav
