// Windows release detection, local folders, administrator check and the small
// run-time binding, WOW64 and text helpers the rest of the library uses.
#pragma once

#include <windows.h>
#include <cstdint>

namespace qav {

struct OsVersionMask {
  uint32_t low;
  uint32_t high;
  bool empty() const { return low == 0 && high == 0; }
};

// What classification looks at, taken from GetVersionExA and the system info.
struct OsVersionFacts {
  DWORD platform;      // VER_PLATFORM_WIN32_WINDOWS / _NT
  DWORD major;
  DWORD minor;
  char csd[128];       // service-pack text
  BYTE product_type;   // 1 workstation (0 when the basic structure was used)
  WORD architecture;   // PROCESSOR_ARCHITECTURE_*
  bool wow64;          // the process runs under WOW64 (x64 build: 64-bit process)
};

// Pure classification of the facts; 0 mask for a release the table does not name.
OsVersionMask classifyOsVersion(const OsVersionFacts &facts);

OsVersionMask getOsVersionMask();

// Row match used by every table keyed by the mask.
inline bool osMaskMatches(OsVersionMask mask, uint32_t row_low, uint32_t row_high) {
  return (mask.low & row_low) != 0 || (mask.high & row_high) != 0;
}

constexpr int kOsNameCount = 12;
int describeOsVersion(uint32_t mask_low, uint32_t mask_high, char *buf, int buf_size);
int describeCurrentOs(char *buf, int buf_size);

constexpr int kLocalPathSize = 520;
struct LocalPathInfo {
  char windows_dir[kLocalPathSize];
  char sysdir_x86[kLocalPathSize];
  char sysdir_native[kLocalPathSize];
  char progfiles_x86[kLocalPathSize];
  char progfiles_native[kLocalPathSize];
  char common_docs[kLocalPathSize];
};

int getLocalPathInfo(LocalPathInfo *out);
// The native Program Files folder from the x86 one: cut before " (x86)"; 0 when absent.
int nativeProgramFiles(const char *progfiles_x86, char *out, int out_size);
int getFolderPath(int csidl, char *buf, int buf_size);
int getSystemWow64Path(char *buf, unsigned buf_size);
FARPROC loadFunction(const char *library, const char *function);
int setWow64Redirection(int disable, PVOID *old_value);
int isUserAdmin(int *is_admin, char *err);

int compareText(const char *a, const char *b);
void splitText(char *text, char separator, int trim, char **fields, unsigned max_fields,
               unsigned *field_count);
char *joinPath(const char *folder, const char *name, char *out, int out_size);

// Test support: forget the cached mask and folders so the next call detects again.
void resetOsInfoCacheForTests();

}  // namespace qav
