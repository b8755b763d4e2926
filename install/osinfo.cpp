/*
 * Detects the running Windows release and the local system folders, and caches both per process.
 * getOsVersionMask gathers the version numbers, service-pack text, processor architecture and
 * WOW64 status into OsVersionFacts. classifyOsVersion turns those facts into a low word naming the
 * release and a high word of family and bitness flags, and most other functions here branch on
 * that mask. getLocalPathInfo derives the Windows, system and Program Files folders from the mask.
 * loadFunction binds optional exports at run time, so calls the system lacks fail with a text
 * instead of a load failure. String helpers for comparing, splitting and joining sit alongside.
 */
#include "osinfo.h"

#include <cctype>
#include <cstring>

#include "qav_install.h"
#include "text.h"

namespace qav {

namespace {

struct OsNameRow {
  uint32_t low;
  uint32_t high;
  const char *name;
};

// describeOsVersion checks the rows in order, and the first match wins.
const OsNameRow osNameTable[kOsNameCount] = {
    {QAV_OS_WIN95, 0, "Windows 95A (Gold)"},
    {QAV_OS_WIN95_OSR2, 0, "Windows 95 OSR2"},
    {QAV_OS_WIN98, 0, "Windows 98"},
    {QAV_OS_WIN98SE, 0, "Windows 98SE"},
    {QAV_OS_WINME, 0, "Windows Me"},
    {QAV_OS_WINNT, 0, "Windows NT"},
    {QAV_OS_WIN2000, 0, "Windows 2000"},
    {QAV_OS_WINXP, 0, "Windows XP"},
    {QAV_OS_WIN2003, 0, "Windows Server 2003"},
    {QAV_OS_VISTA, 0, "Windows Vista"},
    {QAV_OS_WIN2008, 0, "Windows Server 2008"},
    {QAV_OS_WIN7, 0, "Windows 7"},
};

constexpr BYTE kWorkstation = 1;     // VER_NT_WORKSTATION
constexpr WORD kArchAmd64 = 9;       // PROCESSOR_ARCHITECTURE_AMD64

// The flags are read with acquire and written with release after the value they guard.
bool maskDetected = false;
OsVersionMask cachedMask{0, 0};

bool pathsComputed = false;
// The first thread to finish computing the paths sets this to 1. Later finishers see 1 and return
// their own copy without touching the cache.
volatile LONG pathsPublishing = 0;
LocalPathInfo cachedPaths;

#ifndef _WIN64
using Wow64SwitchFn = BOOL(WINAPI *)(PVOID *);
using Wow64RevertFn = BOOL(WINAPI *)(PVOID);
bool wow64Resolved = false;
Wow64SwitchFn wow64Disable = nullptr;
Wow64RevertFn wow64Revert = nullptr;
#endif

}  // namespace

OsVersionMask classifyOsVersion(const OsVersionFacts &f) {
  // The bitness is used only for version 5.2 and NT6; older releases are fixed to 32-bit.
  const uint32_t bitness = f.wow64 ? QAV_OS_64BIT : QAV_OS_32BIT;
  // The second character of the service-pack text tells 95 OSR2 and 98 SE apart.
  const char sp = f.csd[0] ? f.csd[1] : '\0';
  if (f.platform == VER_PLATFORM_WIN32_WINDOWS) {
    const uint32_t high = QAV_OS_FAMILY_9X | QAV_OS_32BIT;
    if (f.major == 4 && f.minor == 0)
      return {(sp == 'B' || sp == 'C') ? QAV_OS_WIN95_OSR2 : QAV_OS_WIN95, high};
    if (f.major == 4 && f.minor == 10) return {sp == 'A' ? QAV_OS_WIN98SE : QAV_OS_WIN98, high};
    if (f.major == 4 && f.minor == 90) return {QAV_OS_WINME, high};
    // An unrecognised version gives the empty mask, which isUserAdmin and describeOsVersion treat
    // as unknown.
    return {0, 0};
  }
  if (f.platform != VER_PLATFORM_WIN32_NT) return {0, 0};
  if (f.major <= 4) return {QAV_OS_WINNT, QAV_OS_FAMILY_NT4 | QAV_OS_32BIT};
  if (f.major == 5) {
    const uint32_t fixed = QAV_OS_FAMILY_NT5 | QAV_OS_32BIT;
    if (f.minor == 0) return {QAV_OS_WIN2000, fixed};
    if (f.minor == 1) return {QAV_OS_WINXP, fixed};
    if (f.minor == 2) {
      // Version 5.2 on an AMD64 workstation is XP x64; any other 5.2 is Server 2003.
      const bool xp64 = f.product_type == kWorkstation && f.architecture == kArchAmd64;
      return {xp64 ? QAV_OS_WINXP : QAV_OS_WIN2003, QAV_OS_FAMILY_NT5 | bitness};
    }
    return {0, 0};
  }
  if (f.major == 6 && (f.minor == 0 || f.minor == 1)) {
    const uint32_t high = QAV_OS_FAMILY_NT6 | bitness;
    // Only minors 0 and 1 are recognised. Client and server share these numbers, so the product
    // type decides between them.
    if (f.product_type != kWorkstation) return {QAV_OS_WIN2008, high};
    return {f.minor == 0 ? QAV_OS_VISTA : QAV_OS_WIN7, high};
  }
  return {0, 0};
}

OsVersionMask getOsVersionMask() {
  // Threads that detect at the same time find the same answer; the flag is
  // published after the value so that no thread reads a half-written mask.
  if (__atomic_load_n(&maskDetected, __ATOMIC_ACQUIRE)) return cachedMask;

  OsVersionFacts facts{};
  OSVERSIONINFOEXA ex{};
  ex.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
  static_assert(sizeof(OSVERSIONINFOEXA) == 156 && sizeof(OSVERSIONINFOA) == 148,
                "the two version structures Windows tells apart by size");
  // The extended structure is tried first to get the product type. A system that rejects its size
  // is asked again with the plain structure, and product_type then stays 0.
  if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA *>(&ex))) {
    facts.product_type = ex.wProductType;
  } else {
    ex = OSVERSIONINFOEXA{};
    ex.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    // A failure is not cached, so the next call detects again.
    if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA *>(&ex))) return {0, 0};
  }
  facts.platform = ex.dwPlatformId;
  facts.major = ex.dwMajorVersion;
  facts.minor = ex.dwMinorVersion;
  memcpy(facts.csd, ex.szCSDVersion, sizeof facts.csd);
  facts.csd[sizeof facts.csd - 1] = '\0';

  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  SYSTEM_INFO si{};
  using NativeInfoFn = void(WINAPI *)(LPSYSTEM_INFO);
  auto native = kernel ? reinterpret_cast<NativeInfoFn>(GetProcAddress(kernel, "GetNativeSystemInfo"))
                       : nullptr;
  // GetNativeSystemInfo reports the real architecture to a 32-bit process under WOW64;
  // GetSystemInfo is the fallback where that export is missing.
  if (native)
    native(&si);
  else
    GetSystemInfo(&si);
  facts.architecture = si.wProcessorArchitecture;

  using IsWow64Fn = BOOL(WINAPI *)(HANDLE, PBOOL);
  auto isWow64 =
      kernel ? reinterpret_cast<IsWow64Fn>(GetProcAddress(kernel, "IsWow64Process")) : nullptr;
  facts.wow64 = false;
  if (isWow64) {
    BOOL answer = FALSE;
    // A failing query returns the empty mask, and that mask is not cached.
    if (!isWow64(GetCurrentProcess(), &answer)) return {0, 0};
    facts.wow64 = answer != FALSE;
  }
#ifdef _WIN64
  // A 64-bit process runs only on 64-bit Windows; IsWow64Process says FALSE there.
  facts.wow64 = true;
#endif

  const OsVersionMask mask = classifyOsVersion(facts);
  // Racing threads all store the same value, so the plain write is harmless.
  cachedMask = mask;
  __atomic_store_n(&maskDetected, true, __ATOMIC_RELEASE);
  return mask;
}

int describeOsVersion(uint32_t mask_low, uint32_t mask_high, char *buf, int buf_size) {
  const OsVersionMask mask{mask_low, mask_high};
  for (const OsNameRow &row : osNameTable) {
    if (osMaskMatches(mask, row.low, row.high)) {
      // The suffix comes from the 64-bit flag in the high word. For example, an XP mask with
      // QAV_OS_64BIT set gives "Windows XP (64-bit)".
      formatText(buf, buf_size, "%s%s", row.name,
                 (mask_high & QAV_OS_64BIT) ? " (64-bit)" : " (32-bit)");
      return 1;
    }
  }
  // An empty or unmatched mask gives this placeholder text and a return of 0.
  formatText(buf, buf_size, "%s", "< unknown operating system >");
  return 0;
}

int describeCurrentOs(char *buf, int buf_size) {
  OsVersionMask mask = getOsVersionMask();
  return describeOsVersion(mask.low, mask.high, buf, buf_size);
}

FARPROC loadFunction(const char *library, const char *function) {
  // The module is never freed here, so the returned address stays valid for the life of the
  // process.
  HMODULE module = LoadLibraryA(library);
  if (!module) {
    setLastErrorText("failed to load '%s' library", library);
    return nullptr;
  }
  FARPROC address = GetProcAddress(module, function);
  if (address) return address;
  // Windows 2000 exports IsUserAnAdmin by ordinal only.
  if (getOsVersionMask().low == QAV_OS_WIN2000 && _stricmp(library, "shell32.dll") == 0 &&
      strcmp(function, "IsUserAnAdmin") == 0) {
    address = GetProcAddress(module, MAKEINTRESOURCEA(680));
    if (address) return address;
  }
  setLastErrorText("failed to obtain address of '%s' function in library '%s'", function, library);
  return nullptr;
}

int getFolderPath(int csidl, char *buf, int buf_size) {
  // SHGetFolderPathA writes up to MAX_PATH characters, so a smaller buffer is refused before the
  // call.
  if (buf_size < MAX_PATH) return setLastErrorText("the buffer supplied to getFolderPath is too small");
  using ShGetFolderPathFn = HRESULT(WINAPI *)(HWND, int, HANDLE, DWORD, LPSTR);
  auto fn = reinterpret_cast<ShGetFolderPathFn>(loadFunction("shfolder.dll", "SHGetFolderPathA"));
  if (!fn) return 0;
  HRESULT hr = fn(nullptr, csidl, nullptr, 0, buf);
  // Any non-zero HRESULT counts as a failure, including S_FALSE.
  if (hr != 0)
    return setLastErrorText("failed to execute call to SHGetFolderPathA (error = %ld)",
                            static_cast<long>(hr));
  return 1;
}

int getSystemWow64Path(char *buf, unsigned buf_size) {
  if (buf_size < MAX_PATH)
    return setLastErrorText("the buffer supplied to getSystemWow64Path is too small");
  using Wow64DirFn = UINT(WINAPI *)(LPSTR, UINT);
  auto fn = reinterpret_cast<Wow64DirFn>(loadFunction("kernel32.dll", "GetSystemWow64DirectoryA"));
  if (!fn) return 0;
  UINT n = fn(buf, buf_size);
  // A return larger than buf_size is the size the path needs, so it also counts as a failure.
  if (n == 0 || n > buf_size)
    return setLastErrorText("failed to obtain x86 Windows system directory (last error = %ld)",
                            static_cast<long>(GetLastError()));
  return 1;
}

// progfiles_x86 ended before its first " (x86)"; 0 when it has none.
int nativeProgramFiles(const char *progfiles_x86, char *out, int out_size) {
  // For example, "C:\Program Files (x86)" gives "C:\Program Files".
  const char *cut = strstr(progfiles_x86, " (x86)");
  if (!cut) return 0;
  formatText(out, out_size, "%.*s", static_cast<int>(cut - progfiles_x86), progfiles_x86);
  return 1;
}

int getLocalPathInfo(LocalPathInfo *out) {
  if (!__atomic_load_n(&pathsComputed, __ATOMIC_ACQUIRE)) {
    LocalPathInfo p{};
    const OsVersionMask mask = getOsVersionMask();
    UINT n = GetWindowsDirectoryA(p.windows_dir, kLocalPathSize);
    // A return larger than the buffer means the path did not fit.
    if (n == 0 || n > kLocalPathSize)
      return setLastErrorText("failed to obtain Windows directory (last error = %ld)",
                              static_cast<long>(GetLastError()));
    n = GetSystemDirectoryA(p.sysdir_native, kLocalPathSize);
    if (n == 0 || n > kLocalPathSize)
      return setLastErrorText("failed to obtain Windows system directory (last error = %ld)",
                              static_cast<long>(GetLastError()));

    if (mask.high & QAV_OS_32BIT) {
      // 32-bit Windows has one system folder, so the x86 folder is the native one.
      formatText(p.sysdir_x86, kLocalPathSize, "%s", p.sysdir_native);
    } else if (mask.high & QAV_OS_64BIT) {
      if (!getSystemWow64Path(p.sysdir_x86, kLocalPathSize)) return 0;
    } else {
      return setLastErrorText(
          "unknown operating system detected while determining path to x86 Windows system folder");
    }

    if (mask.high & QAV_OS_32BIT) {
      if (!getFolderPath(38 /* CSIDL_PROGRAM_FILES */, p.progfiles_x86, kLocalPathSize))
        formatText(p.progfiles_x86, kLocalPathSize, "%s", "C:\\Program Files");
      formatText(p.progfiles_native, kLocalPathSize, "%s", p.progfiles_x86);
    } else if (mask.high & QAV_OS_64BIT) {
      if (!getFolderPath(42 /* CSIDL_PROGRAM_FILESX86 */, p.progfiles_x86, kLocalPathSize))
        return setLastErrorText("failed to obtain x86 Program Files (last error = %ld)",
                                static_cast<long>(GetLastError()));
      if (!nativeProgramFiles(p.progfiles_x86, p.progfiles_native, kLocalPathSize))
        return setLastErrorText("failed to determine native Program Files directory");
    } else {
      return setLastErrorText(
          "unknown operating system detected while determining paths to Program Files folders");
    }

    if (mask.high & (QAV_OS_FAMILY_9X | QAV_OS_FAMILY_NT4)) {
      // These families have no common documents folder, so the x86 Program Files path is used in
      // its place.
      formatText(p.common_docs, kLocalPathSize, "%s", p.progfiles_x86);
    } else if (!getFolderPath(46 /* CSIDL_COMMON_DOCUMENTS */, p.common_docs, kLocalPathSize)) {
      return setLastErrorText("failed to obtain path to common documents folder (last error = %ld)",
                              static_cast<long>(GetLastError()));
    }
    // Concurrent first callers compute the same folders; only the first
    // publishes them.
    if (InterlockedExchange(&pathsPublishing, 1) == 0) {
      cachedPaths = p;
      __atomic_store_n(&pathsComputed, true, __ATOMIC_RELEASE);
    } else {
      *out = p;
      return 1;
    }
  }
  *out = cachedPaths;
  return 1;
}

int setWow64Redirection(int disable, PVOID *old_value) {
  // 32-bit Windows has no redirection, so 1 is returned without touching old_value.
  if (getOsVersionMask().high & QAV_OS_32BIT) return 1;
#ifdef _WIN64
  // A 64-bit process sees the native folders; there is nothing to turn off.
  (void)disable;
  (void)old_value;
  return 1;
#else
  // Both functions must resolve before either is stored, so a half-resolved pair is never used.
  if (!wow64Resolved) {
    auto off = reinterpret_cast<Wow64SwitchFn>(
        loadFunction("kernel32.dll", "Wow64DisableWow64FsRedirection"));
    if (!off) return 0;
    auto back = reinterpret_cast<Wow64RevertFn>(
        loadFunction("kernel32.dll", "Wow64RevertWow64FsRedirection"));
    if (!back) return 0;
    wow64Disable = off;
    wow64Revert = back;
    wow64Resolved = true;
  }
  if (disable) {
    if (!wow64Disable(old_value))
      return setLastErrorText("failed to disable Wow64 file system redirection (last error = %ld)",
                              static_cast<long>(GetLastError()));
  } else if (!wow64Revert(*old_value)) {
    return setLastErrorText(
        "failed to restore Wow64 file system redirection setting (last error = %ld)",
        static_cast<long>(GetLastError()));
  }
  return 1;
#endif
}

int isUserAdmin(int *is_admin, char *err) {
  *is_admin = 0;
  const OsVersionMask mask = getOsVersionMask();
  // An empty mask means version detection failed.
  if (mask.empty()) return setErrorText(err, "failed to obtain operating system version");
  if (mask.high & (QAV_OS_FAMILY_9X | QAV_OS_FAMILY_NT4)) {
    *is_admin = 1;
    return 1;
  }
  if (!(mask.high & (QAV_OS_FAMILY_NT5 | QAV_OS_FAMILY_NT6)))
    return setErrorText(err, "unknown operating system");
  using IsUserAnAdminFn = BOOL(WINAPI *)();
  // loadFunction handles the ordinal-only export on Windows 2000.
  auto fn = reinterpret_cast<IsUserAnAdminFn>(loadFunction("shell32.dll", "IsUserAnAdmin"));
  if (!fn) return setErrorText(err, "failed to resolve required function (%s)", lastErrorText());
  *is_admin = fn() ? 1 : 0;
  return 1;
}

int compareText(const char *a, const char *b) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  while (*x && *x == *y) {
    ++x;
    ++y;
  }
  // Bytes compare as unsigned and case counts, so bytes of 0x80 and above sort after ASCII. A
  // shorter prefix sorts first because its terminator is 0.
  return *x < *y ? -1 : (*x > *y ? 1 : 0);
}

void splitText(char *text, char separator, int trim, char **fields, unsigned max_fields,
               unsigned *field_count) {
  unsigned count = 0;
  if (max_fields > 0) {
    fields[0] = text;
    count = 1;
    // Splitting stops at max_fields, and the last field keeps any remaining separators. For
    // example, "a,b,c" with a maximum of 2 gives "a" and "b,c".
    while (count < max_fields) {
      char *sep = strchr(fields[count - 1], separator);
      if (!sep) break;
      *sep = '\0';
      fields[count++] = sep + 1;
    }
  }
  if (trim) {
    // Trimming moves each field pointer past leading whitespace and writes terminators over
    // trailing whitespace, so the text is edited in place.
    for (unsigned i = 0; i < count; ++i) {
      char *f = fields[i];
      while (*f && isspace(static_cast<unsigned char>(*f))) ++f;
      size_t len = strlen(f);
      while (len > 0 && isspace(static_cast<unsigned char>(f[len - 1]))) f[--len] = '\0';
      fields[i] = f;
    }
  }
  if (field_count) *field_count = count;
}

char *joinPath(const char *folder, const char *name, char *out, int out_size) {
  // Returns formatText's result for out.
  return formatText(out, out_size, "%s\\%s", folder, name);
}

void resetOsInfoCacheForTests() {
  // Clears the version and path caches without locking, so the next call detects again. The
  // resolved WOW64 functions are kept.
  maskDetected = false;
  cachedMask = {0, 0};
  pathsComputed = false;
  pathsPublishing = 0;
}

}  // namespace qav
