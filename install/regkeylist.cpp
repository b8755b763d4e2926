#include "regkeylist.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "catalogue.h"
#include "files.h"
#include "osinfo.h"
#include "registry.h"
#include "text.h"

namespace qav {

namespace {

constexpr uint32_t kAll = 0xFFFFFFFFu;

#define QAV_ENUM_PATTERN "System\\CurrentControlSet\\Enum\\%any_pnp_bus%\\%any_pnp_enum%\\%anykey%"
#define QAV_ENUM_9X_PATTERN "Enum\\%any_pnp_bus%\\%any_pnp_enum%\\%anykey%"
#define QAV_PCMCIA_DATABASE "System\\CurrentControlSet\\Services\\PCMCIA\\Database\\"
#define QAV_WINRT1_PARAMETERS "System\\CurrentControlSet\\Services\\WinRT1\\Parameters"
#define QAV_WINRT_SECTION0 "System\\CurrentControlSet\\Services\\WinRT\\WinRTdev%0-9%\\Parameters\\Section0"

const char *const pnpBusNames[] = {"PCI", "PCMCIA", "USB"};

const char kMacroAnyPnpBus[] = "%any_pnp_bus%";
const char kMacroAnyPnpEnum[] = "%any_pnp_enum%";
const char kMacroAnyKey[] = "%anykey%";
const char kMacroDigits[] = "%0-9%";
const char *const keyMacros[] = {kMacroAnyPnpBus, kMacroAnyPnpEnum, kMacroAnyKey};

const char kAllocConfig[] = "AllocConfig";
const char kPrefix32[] = "Software32\\";
const char kPrefix64[] = "Software64\\";

// An open key under HKEY_LOCAL_MACHINE (through the view mapping), closed on
// every path out.
class OpenKey {
 public:
  explicit OpenKey(const char *path) {
    if (openRegKey(HKEY_LOCAL_MACHINE, path, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~OpenKey() {
    if (key_) RegCloseKey(key_);
  }
  OpenKey(const OpenKey &) = delete;
  OpenKey &operator=(const OpenKey &) = delete;
  HKEY get() const { return key_; }
  bool valid() const { return key_ != nullptr; }

 private:
  HKEY key_ = nullptr;
};

// How many times a subkey name is used by a key macro.
int subkeyUses(const char *macro, const char *subkey, const char *value_pattern,
               const char **enum_strings, int max_uses) {
  if (macro == kMacroAnyKey) return 1;
  if (macro == kMacroAnyPnpBus) {
    for (const char *bus : pnpBusNames) {
      if (strncmp(subkey, bus, strlen(bus)) != 0) continue;
      if (strcmp(bus, "USB") == 0 && strcmp(value_pattern, "LocationInformation") == 0) return 0;
      return 1;
    }
    return 0;
  }
  int uses = 0;
  for (int i = 0; i < kPnpEnumTableSize && pnpEnumTable[i].enum_string && uses < max_uses; ++i)
    if (_strnicmp(subkey, pnpEnumTable[i].enum_string, pnpEnumTable[i].enum_length) == 0)
      enum_strings[uses++] = pnpEnumTable[i].enum_string;
  return uses;
}

// Reads a value of an open key into one record. Only data that the record
// can hold whole is listed: text that ends within the field, or a number of
// exactly four bytes. Everything behind the data stays 0.
int addValueOfKey(RegistryKeyList *list, HKEY key, const char *key_path, const char *value_name) {
  RegistryKeyRecord record;
  memset(&record, 0, sizeof record);
  DWORD type = 0;
  if (strcmp(value_name, kAllocConfig) == 0) {
    if (RegQueryValueExA(key, value_name, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS)
      return 1;
    record.type = 0;
  } else {
    DWORD size = sizeof record.value;
    if (RegQueryValueExA(key, value_name, nullptr, &type, record.value, &size) != ERROR_SUCCESS)
      return 1;
    if (type == REG_SZ) {
      if (size > sizeof record.value ||
          (size == sizeof record.value && record.value[sizeof record.value - 1] != '\0'))
        return 1;
    } else if (type == REG_DWORD) {
      if (size != sizeof(DWORD)) return 1;
    } else {
      return 1;
    }
    record.type = static_cast<unsigned char>(type);
  }
  if (list->count >= kRegKeyListCapacity)
    return setLastErrorText("too many QAV registry keys to enumerate");
  formatText(record.name, sizeof record.name, "%s\\%s", key_path, value_name);
  memcpy(&list->records[list->count], &record, sizeof record);
  ++list->count;
  return 1;
}

bool isSystemLibraryCounter(const char *key_path, const char *value_name, bool is64) {
  const bool shared_dlls = endsWithNoCase(key_path, "shareddlls") != 0;
  for (const SystemLibraryEntry &lib : systemLibraryTable) {
    // The 64-bit installation keeps no counters of its own for these two.
    if (is64 && shared_dlls &&
        (_stricmp(lib.file_name, "qav_install.dll") == 0 ||
         _stricmp(lib.file_name, "qav_uninstall.dll") == 0))
      continue;
    char suffix[kRegValueNameSize];
    formatText(suffix, sizeof suffix, "\\%s", lib.file_name);
    if (endsWithNoCase(value_name, suffix)) return true;
  }
  return false;
}

// Every value of a plain key ("%anyitem%"), or every shared-library counter
// ("%syslibany%").
int addValuesOfKey(RegistryKeyList *list, const char *key_path, bool libraries_only) {
  OpenKey key(key_path);
  if (!key.valid()) return 1;
  DWORD count = 0;
  if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
      count == 0)
    return 1;
  const bool is64 = (getOsVersionMask().high & QAV_OS_64BIT) != 0;
  for (DWORD i = 0; i < count; ++i) {
    char name[kRegValueNameSize];
    DWORD length = sizeof name;
    LONG rc = RegEnumValueA(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) continue;    // another program's over-long name: not ours
    if (rc == ERROR_NO_MORE_ITEMS) break;   // removed while we looked
    if (rc != ERROR_SUCCESS) return setLastErrorText("failed to enum items for '%s'", key_path);
    if (libraries_only && !isSystemLibraryCounter(key_path, name, is64)) continue;
    if (!addValueOfKey(list, key.get(), key_path, name)) return 0;
  }
  return 1;
}

int expandKeyMacro(RegistryKeyList *list, const char *key_pattern, const char *value_pattern,
                   const char *macro, const char *at) {
  char parent[kRegKeyNameSize];
  size_t length = static_cast<size_t>(at - key_pattern);
  // The texts name the parent as the pattern gives it, up to the macro; it
  // is opened without its closing backslash.
  char named[kRegKeyNameSize];
  formatText(named, sizeof named, "%.*s", static_cast<int>(length), key_pattern);
  if (length > 0 && key_pattern[length - 1] == '\\') --length;
  if (length >= sizeof parent) return 1;
  memcpy(parent, key_pattern, length);
  parent[length] = '\0';

  OpenKey key(parent);
  if (!key.valid()) return 1;
  DWORD count = 0;
  if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return setLastErrorText("failed to enum key count for '%s'", named);
  for (DWORD i = 0; i < count; ++i) {
    char subkey[kRegSubkeyNameSize];
    DWORD size = sizeof subkey;
    LONG rc = RegEnumKeyExA(key.get(), i, subkey, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) continue;    // another program's over-long name: not ours
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return setLastErrorText("failed to enum subkeys for '%s'", named);
    const char *enum_strings[kPnpEnumTableSize];
    const int uses = subkeyUses(macro, subkey, value_pattern, enum_strings, kPnpEnumTableSize);
    for (int u = 0; u < uses; ++u) {
      char expanded[kRegKeyNameSize];
      replaceText(key_pattern, macro, expanded, sizeof expanded, subkey);
      if (expanded[0] == '\0') continue;  // too long to name a key
      if (!expandRegistryPattern(list, expanded, value_pattern)) return 0;
    }
  }
  return 1;
}

int compareRecords(const void *a, const void *b) {
  return compareText(static_cast<const RegistryKeyRecord *>(a)->name,
                     static_cast<const RegistryKeyRecord *>(b)->name);
}

void setDisplayName(RegistryKeyRecord *record, bool is64) {
  char shown[kRegKeyNameSize];
  const size_t prefix = sizeof kPrefix32 - 1;
  if (strncmp(record->name, kPrefix32, prefix) == 0)
    formatText(shown, sizeof shown, "Software\\%s%s", is64 ? "Wow6432Node\\" : "",
               record->name + prefix);
  else if (strncmp(record->name, kPrefix64, prefix) == 0)
    formatText(shown, sizeof shown, "Software\\%s", record->name + prefix);
  else
    return;
  // The whole field is rewritten so that no byte of the longer raw name stays.
  memset(record->name, 0, sizeof record->name);
  memcpy(record->name, shown, strlen(shown));
}

}  // namespace

const RegistryPattern registryPatternTable[kRegistryPatternCount] = {
    {0, QAV_OS_FAMILY_NT5, QAV_ENUM_PATTERN, "DeviceDesc"},
    {0, QAV_OS_FAMILY_NT5, QAV_ENUM_PATTERN, "Service"},
    {0, QAV_OS_FAMILY_NT5, QAV_ENUM_PATTERN "\\Control", "ActiveService"},
    {0, QAV_OS_FAMILY_NT5, QAV_ENUM_PATTERN "\\Control", "DeviceReference"},
    {0, QAV_OS_FAMILY_NT5, QAV_ENUM_PATTERN, "LocationInformation"},
    {0, QAV_OS_FAMILY_NT6, QAV_ENUM_PATTERN, "DeviceDesc"},
    {0, QAV_OS_FAMILY_NT6, QAV_ENUM_PATTERN, "Service"},
    {0, QAV_OS_FAMILY_NT6, QAV_ENUM_PATTERN "\\Control", "ActiveService"},
    {0, QAV_OS_FAMILY_NT6, QAV_ENUM_PATTERN "\\Control", "DeviceReference"},
    {0, QAV_OS_FAMILY_NT6, QAV_ENUM_PATTERN, "LocationInformation"},
    {0, QAV_OS_64BIT, QAV_ENUM_PATTERN "\\Control", "AllocConfig"},
    {0, QAV_OS_FAMILY_9X, QAV_ENUM_9X_PATTERN, "DeviceDesc"},
    {0, QAV_OS_FAMILY_9X, QAV_ENUM_9X_PATTERN, "Driver"},
    {0, QAV_OS_FAMILY_NT4, QAV_PCMCIA_DATABASE "Arvendale Engineering\\Fallorn-ARINC", "CardMemorySize"},
    {0, QAV_OS_FAMILY_NT4, QAV_PCMCIA_DATABASE "Arvendale Engineering\\Lostrevin-ARINC", "CardMemorySize"},
    {0, QAV_OS_FAMILY_NT4, QAV_PCMCIA_DATABASE "Zelk Quellmar\\Farrowen-1553", "CardMemorySize"},
    {0, QAV_OS_FAMILY_NT4, QAV_WINRT1_PARAMETERS, "InterruptNumber"},
    {0, QAV_OS_FAMILY_NT4, QAV_WINRT1_PARAMETERS, "MemoryMappedBaseAddress"},
    {0, QAV_OS_FAMILY_NT4, QAV_WINRT1_PARAMETERS, "MemoryMappedSize"},
    {0, QAV_OS_FAMILY_NT4, QAV_WINRT_SECTION0, "%anyitem%"},
    {0, QAV_OS_FAMILY_NT5, QAV_WINRT_SECTION0, "%anyitem%"},
    {0, QAV_OS_FAMILY_NT6, QAV_WINRT_SECTION0, "%anyitem%"},
    {0, QAV_OS_FAMILY_9X,
     "System\\CurrentControlSet\\Services\\Class\\WinRT\\WinRTdev%0-9%\\Parameters\\Section0", "%anyitem%"},
    {0, QAV_OS_FAMILY_9X, "System\\CurrentControlSet\\Services\\Class\\WinRT\\000%0-9%", "%anyitem%"},
    {kAll, kAll, "Software32\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs", "%syslibany%"},
    {kAll, kAll, "Software32\\Arvendale Engineering", "%anyoption%"},
    {kAll, kAll, "Software32\\Zelk Quellmar", "%anyoption%"},
    {kAll, kAll, "Software64\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs", "%syslibany%"},
};

int addRegistryValue(RegistryKeyList *list, const char *key, const char *value_name) {
  OpenKey open(key);
  if (!open.valid()) return 1;
  return addValueOfKey(list, open.get(), key, value_name);
}

int expandRegistryPattern(RegistryKeyList *list, const char *key_pattern, const char *value_pattern) {
  for (const char *macro : keyMacros) {
    const char *at = strstr(key_pattern, macro);
    if (at) return expandKeyMacro(list, key_pattern, value_pattern, macro, at);
  }
  if (strstr(key_pattern, kMacroDigits)) {
    for (char digit = '0'; digit <= '9'; ++digit) {
      const char text[2] = {digit, '\0'};
      char expanded[kRegKeyNameSize];
      replaceText(key_pattern, kMacroDigits, expanded, sizeof expanded, text);
      if (expanded[0] == '\0') continue;
      if (!expandRegistryPattern(list, expanded, value_pattern)) return 0;
    }
    return 1;
  }
  if (_stricmp(value_pattern, "%anyoption%") == 0) {
    for (unsigned id = 0; id < kRegOptionCount; ++id)
      if (!addRegistryValue(list, key_pattern, regOptionValueName(static_cast<RegOption>(id)))) return 0;
    return 1;
  }
  if (_stricmp(value_pattern, "%anyitem%") == 0) return addValuesOfKey(list, key_pattern, false);
  if (_stricmp(value_pattern, "%syslibany%") == 0) return addValuesOfKey(list, key_pattern, true);
  return addRegistryValue(list, key_pattern, value_pattern);
}

int buildRegistryKeyList(RegistryKeyList *list) {
  list->count = 0;
  const OsVersionMask mask = getOsVersionMask();
  if (mask.empty()) return setLastErrorText("failed to obtain operating system version");
  for (const RegistryPattern &row : registryPatternTable) {
    if (!osMaskMatches(mask, row.mask_low, row.mask_high)) continue;
    if (!expandRegistryPattern(list, row.key_pattern, row.value_pattern)) return 0;
  }
  const bool is64 = (mask.high & QAV_OS_64BIT) != 0;
  for (int i = 0; i < list->count; ++i) setDisplayName(&list->records[i], is64);
  qsort(list->records, static_cast<size_t>(list->count), sizeof(RegistryKeyRecord), compareRecords);
  return 1;
}

}  // namespace qav
