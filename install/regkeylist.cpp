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
  // A subkey of an open key, in the registry view the parent was opened in.
  OpenKey(HKEY parent, const char *name, REGSAM access) { openBelow(parent, name, access); }
  OpenKey() = default;
  void openBelow(HKEY parent, const char *name, REGSAM access) {
    if (RegOpenKeyExA(parent, name, 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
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

// Reads a value of an open key into one record; 0 when it is not listed.
// Only data that the record can hold whole is listed: text that ends within
// the field, or a number of exactly four bytes. Everything behind the data
// stays 0.
int readValueRecord(HKEY key, const char *key_path, const char *value_name, RegistryKeyRecord *record) {
  memset(record, 0, sizeof *record);
  DWORD type = 0;
  if (strcmp(value_name, kAllocConfig) == 0) {
    if (RegQueryValueExA(key, value_name, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) return 0;
    record->type = 0;
  } else {
    DWORD size = sizeof record->value;
    if (RegQueryValueExA(key, value_name, nullptr, &type, record->value, &size) != ERROR_SUCCESS)
      return 0;
    if (type == REG_SZ) {
      if (size > sizeof record->value ||
          (size == sizeof record->value && record->value[sizeof record->value - 1] != '\0'))
        return 0;
    } else if (type == REG_DWORD) {
      if (size != sizeof(DWORD)) return 0;
    } else {
      return 0;
    }
    record->type = static_cast<unsigned char>(type);
  }
  formatText(record->name, sizeof record->name, "%s\\%s", key_path, value_name);
  return 1;
}

int addValueOfKey(RegistryKeyList *list, HKEY key, const char *key_path, const char *value_name) {
  RegistryKeyRecord record;
  if (!readValueRecord(key, key_path, value_name, &record)) return 1;
  if (list->count >= kRegKeyListCapacity)
    return setLastErrorText("too many QAV registry keys to enumerate");
  memcpy(&list->records[list->count], &record, sizeof record);
  ++list->count;
  return 1;
}

// A counter names a library path: the text after its last backslash is the
// library's file name (library names hold no backslash, so this is the same
// as the name ending with a backslash and the file name).
bool isSystemLibraryCounter(const char *value_name, bool skip_installation_libraries) {
  const char *slash = strrchr(value_name, '\\');
  if (!slash) return false;
  const char *file = slash + 1;
  for (const SystemLibraryEntry &lib : systemLibraryTable) {
    if (_stricmp(file, lib.file_name) != 0) continue;
    // The 64-bit installation keeps no counters of its own for these two.
    return !(skip_installation_libraries && (_stricmp(lib.file_name, "qav_install.dll") == 0 ||
                                             _stricmp(lib.file_name, "qav_uninstall.dll") == 0));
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
  const bool skip_installation_libraries =
      libraries_only && (getOsVersionMask().high & QAV_OS_64BIT) != 0 &&
      endsWithNoCase(key_path, "shareddlls") != 0;
  for (DWORD i = 0; i < count; ++i) {
    char name[kRegValueNameSize];
    DWORD length = sizeof name;
    LONG rc = RegEnumValueA(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) continue;    // another program's over-long name: not ours
    if (rc == ERROR_NO_MORE_ITEMS) break;   // removed while we looked
    if (rc != ERROR_SUCCESS) return setLastErrorText("failed to enum items for '%s'", key_path);
    if (libraries_only && !isSystemLibraryCounter(name, skip_installation_libraries)) continue;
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

namespace {

// The Plug and Play rows walk one tree: the enumeration key, its bus keys,
// their device keys and the device instances. Consecutive rows with the
// same walk share one pass over the tree, opening each key once below its
// parent, instead of one pass per row with every instance key reopened by
// its whole path for every value.
const char kEnumWalk[] = "%any_pnp_bus%\\%any_pnp_enum%\\%anykey%";
constexpr int kMaxWalkRows = kRegistryPatternCount;

// Length of the key pattern through the walk's last macro, or 0 when the
// row cannot share a walk: the pattern must hold the walk macros once, with
// a plain key (or nothing) behind them, and the value pattern must be a
// plain value name.
size_t enumWalkLength(const char *key_pattern, const char *value_pattern) {
  const char *walk = strstr(key_pattern, kEnumWalk);
  if (!walk || value_pattern[0] == '%') return 0;
  const char *end = walk + sizeof kEnumWalk - 1;
  if (memchr(key_pattern, '%', static_cast<size_t>(walk - key_pattern)) || strchr(end, '%')) return 0;
  if (*end != '\0' && *end != '\\') return 0;
  return static_cast<size_t>(end - key_pattern);
}

struct WalkRow {
  const char *suffix;      // the plain key behind the instance ("" or "\Control")
  const char *value_name;
};

// One pass over the tree for a group of rows. Records are appended in the
// order the tree gives them and tagged with their row; at the end they are
// put back into row order, so that the list holds what one pass per row
// would have given, also when it fills up: while full, a record of an
// earlier row takes the place of the last one of the latest row.
class EnumWalk {
 public:
  EnumWalk(RegistryKeyList *list, const WalkRow *rows, int row_count)
      : list_(list), rows_(rows), row_count_(row_count), first_(list->count) {}

  int run(const char *pattern) {
    const char *bus = strstr(pattern, kMacroAnyPnpBus);
    // The parent is opened without its closing backslash.
    size_t length = static_cast<size_t>(bus - pattern);
    if (length > 0 && pattern[length - 1] == '\\') --length;
    char parent[kRegKeyNameSize];
    if (length >= sizeof parent) return 1;
    memcpy(parent, pattern, length);
    parent[length] = '\0';
    char mapped[kRegPathSize];
    access_ = KEY_READ;
    if (!mapRegistryPath(parent, mapped, sizeof mapped, &access_)) return 1;
    OpenKey key(parent);
    if (!key.valid()) return 1;
    const unsigned all = row_count_ >= 32 ? ~0u : (1u << row_count_) - 1;
    if (!walkLevel(key.get(), pattern, all)) {
      // A pass per row fails during the first row's pass: only its records
      // were found by then.
      keepRows(0);
      return 0;
    }
    putInRowOrder();
    if (full_) return setLastErrorText("too many QAV registry keys to enumerate");
    return 1;
  }

 private:
  int walkLevel(HKEY key, const char *pattern, unsigned rows) {
    const char *macro = nullptr;
    const char *at = nullptr;
    for (const char *m : keyMacros) {
      at = strstr(pattern, m);
      if (at) {
        macro = m;
        break;
      }
    }
    if (!macro) return addInstance(key, pattern, rows);
    char named[kRegKeyNameSize];
    formatText(named, sizeof named, "%.*s", static_cast<int>(at - pattern), pattern);
    DWORD count = 0;
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return setLastErrorText("failed to enum key count for '%s'", named);
    for (DWORD i = 0; i < count; ++i) {
      char subkey[kRegSubkeyNameSize];
      DWORD size = sizeof subkey;
      LONG rc = RegEnumKeyExA(key, i, subkey, &size, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_MORE_DATA) continue;    // another program's over-long name: not ours
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return setLastErrorText("failed to enum subkeys for '%s'", named);
      // The rows that use the subkey, and how often: a bus is used once by
      // each row it serves, any other subkey the same number of times by all.
      unsigned used_by = 0;
      int uses = 0;
      const char *enum_strings[kPnpEnumTableSize];
      for (int r = 0; r < row_count_; ++r) {
        if (!(rows & (1u << r))) continue;
        const int n = subkeyUses(macro, subkey, rows_[r].value_name, enum_strings, kPnpEnumTableSize);
        if (n > 0) used_by |= 1u << r;
        if (n > uses) uses = n;
        if (macro != kMacroAnyPnpBus) {
          if (n > 0) used_by = rows;
          break;
        }
      }
      if (used_by == 0) continue;
      char expanded[kRegKeyNameSize];
      replaceText(pattern, macro, expanded, sizeof expanded, subkey);
      if (expanded[0] == '\0') continue;  // too long to name a key
      OpenKey child(key, subkey, access_);
      if (!child.valid()) continue;
      for (int u = 0; u < uses; ++u)
        if (!walkLevel(child.get(), expanded, used_by)) return 0;
    }
    return 1;
  }

  // The values of one instance: each plain key behind it is opened once,
  // below the instance key.
  int addInstance(HKEY instance, const char *path, unsigned rows) {
    const char *suffixes[kMaxWalkRows];
    OpenKey below[kMaxWalkRows];
    int below_count = 0;
    for (int r = 0; r < row_count_; ++r) {
      if (!(rows & (1u << r))) continue;
      const char *suffix = rows_[r].suffix;
      HKEY key = instance;
      if (suffix[0] != '\0') {
        int b = 0;
        while (b < below_count && strcmp(suffixes[b], suffix) != 0) ++b;
        if (b == below_count) {
          suffixes[below_count++] = suffix;
          below[b].openBelow(instance, suffix + 1, access_);
        }
        key = below[b].get();
      }
      if (!key) continue;
      char key_path[kRegKeyNameSize];
      if (strlen(path) + strlen(suffix) >= sizeof key_path) continue;  // too long to name a key
      formatText(key_path, sizeof key_path, "%s%s", path, suffix);
      RegistryKeyRecord record;
      if (readValueRecord(key, key_path, rows_[r].value_name, &record)) add(record, r);
    }
    return 1;
  }

  void add(const RegistryKeyRecord &record, int row) {
    const uint32_t order = next_order_++;
    int slot = list_->count;
    if (slot >= kRegKeyListCapacity) {
      full_ = true;
      // The record of the latest row found last gives way to one of an
      // earlier row; a record of the latest row itself stays out.
      slot = -1;
      for (int i = first_; i < list_->count; ++i)
        if (slot < 0 || later(i, slot)) slot = i;
      if (slot < 0 || row >= rows_of_[slot - first_]) return;
    } else {
      ++list_->count;
    }
    memcpy(&list_->records[slot], &record, sizeof record);
    rows_of_[slot - first_] = static_cast<uint8_t>(row);
    order_of_[slot - first_] = order;
  }

  bool later(int a, int b) const {
    const int ra = rows_of_[a - first_], rb = rows_of_[b - first_];
    return ra != rb ? ra > rb : order_of_[a - first_] > order_of_[b - first_];
  }

  // Keeps the records of the group's first row only, in the order found.
  void keepRows(int row) {
    int kept = first_;
    for (int i = first_; i < list_->count; ++i) {
      if (rows_of_[i - first_] != row) continue;
      if (kept != i) {
        memmove(&list_->records[kept], &list_->records[i], sizeof list_->records[i]);
        rows_of_[kept - first_] = rows_of_[i - first_];
        order_of_[kept - first_] = order_of_[i - first_];
      }
      ++kept;
    }
    list_->count = kept;
    putInRowOrder();
  }

  // Insertion sort by row, then by the order found: at most 256 records.
  void putInRowOrder() {
    for (int i = first_ + 1; i < list_->count; ++i) {
      RegistryKeyRecord record;
      memcpy(&record, &list_->records[i], sizeof record);
      const uint8_t row = rows_of_[i - first_];
      const uint32_t order = order_of_[i - first_];
      int j = i;
      for (; j > first_; --j) {
        const int rj = rows_of_[j - 1 - first_];
        if (rj < row || (rj == row && order_of_[j - 1 - first_] < order)) break;
        memcpy(&list_->records[j], &list_->records[j - 1], sizeof record);
        rows_of_[j - first_] = rows_of_[j - 1 - first_];
        order_of_[j - first_] = order_of_[j - 1 - first_];
      }
      memcpy(&list_->records[j], &record, sizeof record);
      rows_of_[j - first_] = row;
      order_of_[j - first_] = order;
    }
  }

  RegistryKeyList *list_;
  const WalkRow *rows_;
  int row_count_;
  int first_;                  // the group's first record
  REGSAM access_ = KEY_READ;
  bool full_ = false;
  uint32_t next_order_ = 0;
  uint8_t rows_of_[kRegKeyListCapacity];
  uint32_t order_of_[kRegKeyListCapacity];
};

static_assert(kMaxWalkRows <= 32, "a group's rows fit one bit mask");

}  // namespace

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
    // One open of the root serves all ten option values.
    OpenKey key(key_pattern);
    if (!key.valid()) return 1;
    for (unsigned id = 0; id < kRegOptionCount; ++id)
      if (!addValueOfKey(list, key.get(), key_pattern, regOptionValueName(static_cast<RegOption>(id))))
        return 0;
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
  for (int r = 0; r < kRegistryPatternCount;) {
    const RegistryPattern &row = registryPatternTable[r++];
    if (!osMaskMatches(mask, row.mask_low, row.mask_high)) continue;
    const size_t walk = enumWalkLength(row.key_pattern, row.value_pattern);
    if (walk == 0) {
      if (!expandRegistryPattern(list, row.key_pattern, row.value_pattern)) return 0;
      continue;
    }
    // The following matching rows with the same walk join this one; rows
    // that do not match this Windows are passed over.
    WalkRow rows[kMaxWalkRows];
    int row_count = 0;
    rows[row_count++] = {row.key_pattern + walk, row.value_pattern};
    for (; r < kRegistryPatternCount; ++r) {
      const RegistryPattern &next = registryPatternTable[r];
      if (!osMaskMatches(mask, next.mask_low, next.mask_high)) continue;
      if (enumWalkLength(next.key_pattern, next.value_pattern) != walk ||
          strncmp(next.key_pattern, row.key_pattern, walk) != 0)
        break;
      rows[row_count++] = {next.key_pattern + walk, next.value_pattern};
    }
    char pattern[kRegKeyNameSize];
    formatText(pattern, sizeof pattern, "%.*s", static_cast<int>(walk), row.key_pattern);
    EnumWalk group(list, rows, row_count);
    if (!group.run(pattern)) return 0;
  }
  const bool is64 = (mask.high & QAV_OS_64BIT) != 0;
  for (int i = 0; i < list->count; ++i) setDisplayName(&list->records[i], is64);
  qsort(list->records, static_cast<size_t>(list->count), sizeof(RegistryKeyRecord), compareRecords);
  return 1;
}

}  // namespace qav
