// The physical instances of one device type as an enumeration found them:
// what the open picks an instance from. The same layout lives in the shared
// 1553 device type resolution list, so it is pinned byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qav {

constexpr int kMaxDeviceInstances = 32;
constexpr int kInstanceNameSize = 256;
constexpr int kInstanceEnumIdSize = 64;

struct DeviceInstance {
  char name[kInstanceNameSize];   // device path, USB serial number or WinDriver scan name
  int32_t bus;
  int32_t dev;
  int32_t func;
  uint32_t type_resolved;         // 1 once resolved_type was read from the board
  uint32_t resolved_type;
};

struct DeviceInstanceList {
  char enum_id[kInstanceEnumIdSize];
  uint32_t bus_type;
  uint32_t count;
  DeviceInstance instances[kMaxDeviceInstances];
};

static_assert(sizeof(DeviceInstance) == 276, "DeviceInstance layout");
static_assert(offsetof(DeviceInstance, bus) == 256, "DeviceInstance layout");
static_assert(offsetof(DeviceInstance, type_resolved) == 268, "DeviceInstance layout");
static_assert(offsetof(DeviceInstance, resolved_type) == 272, "DeviceInstance layout");
static_assert(offsetof(DeviceInstanceList, bus_type) == 64, "DeviceInstanceList layout");
static_assert(offsetof(DeviceInstanceList, count) == 68, "DeviceInstanceList layout");
static_assert(offsetof(DeviceInstanceList, instances) == 72, "DeviceInstanceList layout");
static_assert(sizeof(DeviceInstanceList) == 8904, "DeviceInstanceList layout");

}  // namespace qav
