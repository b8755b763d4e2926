/*
 * Registry access for the library: every path passes through mapRegistryPath, which turns a
 * "Software32\" or "Software64\" prefix into "Software\" plus a WOW64 view flag, and openRegKey
 * opens it under HKEY_LOCAL_MACHINE. Each public operation opens its key through the RegKey guard,
 * does one query, write or enumeration, and lets the guard close the key. Typed reads share
 * readTypedValue, which terminates text and checks number sizes. Options are found by id in a name
 * table and then looked up under the maker roots in order.
 */
#include "registry.h"

#include <cstring>

#include "osinfo.h"
#include "qav_install.h"
#include "text.h"

namespace qav {

// getRegOption tries these roots in order, and the first root that both opens and holds the value
// supplies it.
const char *const makerRootKeys[kMakerRootCount] = {
    "Software32\\Arvendale Engineering",
    "Software32\\Zelk Quellmar",
};

namespace {

struct RegOptionRow {
  uint32_t id;
  const char *value_name;
};

// regOptionValueName searches this table linearly by id, so an id with no row yields nullptr
// rather than an out-of-range index.
const RegOptionRow regOptionTable[kRegOptionCount] = {
    {kOptDisableEnumDeviceMapping, "DisableEnumDeviceMapping"},
    {kOptDisableDeviceMapping, "DisableDeviceMapping"},
    {kOptExpectDistinctIPCarrierInstances, "ExpectDistinctIPCarrierInstances"},
    {kOptEnableInstallationLibraryLogging, "EnableInstallationLibraryLogging"},
    {kOptResetInstallLogUponProcessAttach, "ResetInstallLogUponProcessAttach"},
    {kOptDisplayInstallCheckParams, "DisplayInstallCheckParams"},
    {kOptDisableUninstallGuide, "DisableUninstallGuide"},
    {kOptInstallationLibraryLogPath, "InstallationLibraryLogPath"},
    {kOptSupportSharedMemTerminalServices, "SupportSharedMemTerminalServices"},
    {kOptProductListOverrideDirectory, "ProductListOverrideDirectory"},
};

const char kPrefix32[] = "Software32\\";
const char kPrefix64[] = "Software64\\";
// Both prefixes are 11 characters, so one strncmp length tests either one; the static_assert keeps
// the two lengths equal.
constexpr size_t kPrefixLength = sizeof kPrefix32 - 1;
static_assert(sizeof kPrefix32 == sizeof kPrefix64, "both view prefixes have one length");

// An open key that is closed on every path out.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (key_) RegCloseKey(key_);
  }
  RegKey(const RegKey &) = delete;
  RegKey &operator=(const RegKey &) = delete;
  LONG open(const char *path, REGSAM access) { return openRegKey(HKEY_LOCAL_MACHINE, path, access, &key_); }
  HKEY get() const { return key_; }
  // Takes over a key opened elsewhere so that this guard closes it.
  void adopt(HKEY key) { key_ = key; }
  // Hands the key out and clears it, so the destructor no longer closes it; whoever receives it
  // owns it from then on.
  HKEY release() {
    HKEY k = key_;
    key_ = nullptr;
    return k;
  }

 private:
  HKEY key_ = nullptr;
};

// Writes head followed by tail; 0 when the whole path does not fit.
int buildPath(char *out, int out_size, const char *head, const char *tail) {
  // The check runs before formatting so that no path is ever cut short: with out_size 512, a
  // 9-character head and a 503-character tail give 512, which is rejected because the terminator
  // needs the last byte.
  if (strlen(head) + strlen(tail) >= static_cast<size_t>(out_size)) return 0;
  formatText(out, out_size, "%s%s", head, tail);
  return 1;
}

}  // namespace

// Only ORs flags into *access, so the caller must initialise it. A 32-bit view path gets
// KEY_WOW64_32KEY only on a 64-bit OS, while a 64-bit view path fails on a 32-bit OS. For example,
// "Software32\Zelk Quellmar" becomes "Software\Zelk Quellmar".
int mapRegistryPath(const char *path, char *out, int out_size, REGSAM *access) {
  const uint32_t high = getOsVersionMask().high;
  if (strncmp(path, kPrefix32, kPrefixLength) == 0) {
    if (high & QAV_OS_64BIT) *access |= KEY_WOW64_32KEY;
  } else if (strncmp(path, kPrefix64, kPrefixLength) == 0) {
    if (!(high & QAV_OS_64BIT)) return 0;
    *access |= KEY_WOW64_64KEY;
  } else {
    // A path cut to the buffer would name another key: treat it as missing.
    return buildPath(out, out_size, "", path);
  }
  return buildPath(out, out_size, "Software\\", path + kPrefixLength);
}

LONG openRegKey(HKEY root, const char *path, REGSAM access, HKEY *key) {
  char mapped[kRegPathSize];
  // A path that cannot be mapped is reported as ERROR_PATH_NOT_FOUND, so callers treat it like a
  // missing key.
  if (!mapRegistryPath(path, mapped, sizeof mapped, &access)) return ERROR_PATH_NOT_FOUND;
  return RegOpenKeyExA(root, mapped, 0, access, key);
}

int regKeyExists(const char *path) {
  RegKey key;
  return key.open(path, KEY_READ) == ERROR_SUCCESS;
}

// Copies the raw data with no type check and no terminator added; type is optional.
int queryRegValue(const char *path, const char *name, void *data, DWORD size, BYTE *type) {
  RegKey key;
  if (key.open(path, KEY_READ) != ERROR_SUCCESS) return 0;
  DWORD value_type = 0;
  DWORD value_size = size;
  if (RegQueryValueExA(key.get(), name, nullptr, &value_type, static_cast<BYTE *>(data),
                       &value_size) != ERROR_SUCCESS)
    return 0;
  if (type) *type = static_cast<BYTE>(value_type);
  return 1;
}

namespace {

// readRegValue with the stored type reported: one open, one query of type
// and data, one close.
int readTypedValue(const char *path, const char *name, void *buf, DWORD size, DWORD *type) {
  // Buffers larger than 1024 bytes are refused before any key is opened.
  if (size > kRegMaxValueSize) return 0;
  RegKey key;
  if (key.open(path, KEY_READ) != ERROR_SUCCESS) return 0;
  DWORD value_size = size;
  BYTE *bytes = static_cast<BYTE *>(buf);
  if (RegQueryValueExA(key.get(), name, nullptr, type, bytes, &value_size) != ERROR_SUCCESS)
    return 0;
  if (*type == REG_SZ) {
    // The last stored byte becomes the terminator: a stored terminator stays,
    // an unterminated value loses its last character.
    if (value_size == 0) {
      if (size > 0) bytes[0] = '\0';
    } else {
      bytes[value_size - 1] = '\0';
    }
    return 1;
  }
  // A number counts only when exactly four bytes are stored; any other type gives 0, although the
  // buffer may already hold its bytes.
  return *type == REG_DWORD && value_size == sizeof(DWORD);
}

}  // namespace

int readRegValue(const char *path, const char *name, void *buf, DWORD size) {
  DWORD type = 0;
  return readTypedValue(path, name, buf, size, &type);
}

// Succeeds only when the read succeeds and the stored type equals the requested one.
int readRegValueOfType(const char *path, const char *name, DWORD type, void *buf, DWORD size) {
  DWORD stored = 0;
  return readTypedValue(path, name, buf, size, &stored) && stored == type;
}

int writeRegValue(const char *path, const char *name, DWORD type, const void *data, DWORD size) {
  RegKey key;
  if (key.open(path, KEY_SET_VALUE) != ERROR_SUCCESS) return 0;
  return RegSetValueExA(key.get(), name, 0, type, static_cast<const BYTE *>(data), size) ==
         ERROR_SUCCESS;
}

int writeRegDword(const char *path, const char *name, DWORD value) {
  return writeRegValue(path, name, REG_DWORD, &value, sizeof value);
}

int readRegDword(const char *path, const char *name, DWORD *value) {
  // Through queryRegValue, any value whose data fits in four bytes is accepted, whatever its
  // stored type.
  return queryRegValue(path, name, value, sizeof *value, nullptr);
}

int queryRegKeyInfo(const char *path, HKEY *key_out, DWORD *subkeys, DWORD *values) {
  RegKey key;
  if (key.open(path, KEY_READ) != ERROR_SUCCESS) return 0;
  if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, subkeys, nullptr, nullptr, values,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return 0;
  // With key_out given, the still-open key goes to the caller, who must close it; otherwise the
  // guard closes it here.
  if (key_out) *key_out = key.release();
  return 1;
}

int countRegSubkeys(const char *path, DWORD *count) {
  return queryRegKeyInfo(path, nullptr, count, nullptr);
}

int countRegValues(const char *path, DWORD *count) {
  return queryRegKeyInfo(path, nullptr, nullptr, count);
}

int enumRegEntry(const char *path, int subkeys, DWORD index, char *name, DWORD name_size) {
  HKEY raw = nullptr;
  DWORD subkey_count = 0, value_count = 0;
  if (!queryRegKeyInfo(path, &raw, &subkey_count, &value_count)) return 0;
  RegKey key;
  key.adopt(raw);
  // The index is checked against counts taken from this same open key, so an index past the end
  // returns 0 without an enumeration call.
  if (index >= (subkeys ? subkey_count : value_count)) return 0;
  // The buffer size goes in, and the API writes the name length back into it.
  DWORD length = name_size;
  LONG rc = subkeys ? RegEnumKeyExA(key.get(), index, name, &length, nullptr, nullptr, nullptr,
                                    nullptr)
                    : RegEnumValueA(key.get(), index, name, &length, nullptr, nullptr, nullptr,
                                    nullptr);
  return rc == ERROR_SUCCESS;
}

int enumRegSubkey(const char *path, DWORD index, char *name, DWORD name_size) {
  return enumRegEntry(path, 1, index, name, name_size);
}

int enumRegValueName(const char *path, DWORD index, char *name, DWORD name_size) {
  return enumRegEntry(path, 0, index, name, name_size);
}

int deleteRegValue(const char *path, const char *name) {
  RegKey key;
  if (key.open(path, KEY_SET_VALUE) != ERROR_SUCCESS) return 0;
  LONG rc = RegDeleteValueA(key.get(), name);
  // A value that is already absent counts as deleted, so repeated deletes succeed.
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

int regValueExists(const char *path, const char *name, int *exists) {
  RegKey key;
  if (key.open(path, KEY_READ) != ERROR_SUCCESS) return 0;
  // With null type, data and size, the query only tests whether the value exists.
  LONG rc = RegQueryValueExA(key.get(), name, nullptr, nullptr, nullptr, nullptr);
  if (rc == ERROR_SUCCESS) {
    *exists = 1;
    return 1;
  }
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
    *exists = 0;
    return 1;
  }
  // Any other error returns 0 and leaves *exists unchanged.
  return 0;
}

const char *regOptionValueName(RegOption option) {
  for (const RegOptionRow &r : regOptionTable)
    if (r.id == option) return r.value_name;
  return nullptr;
}

int getRegOption(RegOption option, DWORD *type, BYTE *data, DWORD *size) {
  const char *value_name = regOptionValueName(option);
  if (!value_name) {
    showMessageBox("Error", MB_OK, "Unknown option flag '%ld' supplied to getRegOption().",
                   static_cast<long>(option));
    return 0;
  }
  // RegQueryValueExA overwrites *size with the stored or required size, so the caller's size is
  // kept for the next root.
  const DWORD caller_size = size ? *size : 0;
  for (const char *root : makerRootKeys) {
    RegKey key;
    if (key.open(root, KEY_READ) != ERROR_SUCCESS) continue;
    if (size) *size = caller_size;  // each root's query gets the caller's size anew
    if (RegQueryValueExA(key.get(), value_name, nullptr, type, data, size) == ERROR_SUCCESS)
      return 1;
  }
  return 0;
}

// With every output null, the query only checks whether the option value exists under either root.
int isRegOptionPresent(RegOption option) { return getRegOption(option, nullptr, nullptr, nullptr); }

}  // namespace qav
