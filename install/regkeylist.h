// The registry key list: which registry values of the product family and
// of its drivers are present, with their data, sorted by name. Built from a
// table of key and value patterns chosen by the Windows version.
#pragma once

#include <cstdint>

#include "qav_install.h"

namespace qav {

constexpr int kRegKeyNameSize = QAV_REGKEY_NAME_SIZE;          // 512
constexpr int kRegKeyValueSize = QAV_REGKEY_VALUE_SIZE;        // 128
constexpr int kRegKeyListCapacity = QAV_REGKEY_LIST_CAPACITY;  // 256
constexpr int kRegistryPatternCount = 28;
constexpr int kRegSubkeyNameSize = 128;   // subkey names, terminator included
constexpr int kRegValueNameSize = 512;    // value names, terminator included

struct RegistryPattern {
  uint32_t mask_low;
  uint32_t mask_high;
  const char *key_pattern;
  const char *value_pattern;
};
extern const RegistryPattern registryPatternTable[kRegistryPatternCount];

int buildRegistryKeyList(RegistryKeyList *list);
int expandRegistryPattern(RegistryKeyList *list, const char *key_pattern, const char *value_pattern);
int addRegistryValue(RegistryKeyList *list, const char *key, const char *value_name);

}  // namespace qav
