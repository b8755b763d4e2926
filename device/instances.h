// The physical instances of one device type, as an enumeration found them
// (Plug and Play, the WinDriver PCI scan, the USB API library). The open
// path, the 1553 type resolution and the serial enumeration pick from it.
// The same layout lies inside the shared 1553 resolution block, so it is a
// fixed wire layout in both builds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text.h"

namespace qav {

constexpr int kInstanceEnumIdSize = 64;
constexpr int kInstanceNameSize = 256;
constexpr int kMaxDeviceInstances = 32;

struct DeviceInstance {
  char name[kInstanceNameSize];   // device path, USB serial number or WinDriver scan name
  int32_t bus;                    // PCI location; 0 on other buses
  int32_t dev;
  int32_t func;
  uint32_t type_resolved;         // 1 once resolved_type was read from the board
  uint32_t resolved_type;         // 1553 board type; USB: the device-mutex count
};

struct DeviceInstanceList {
  char enum_id[kInstanceEnumIdSize];
  uint32_t bus_type;
  uint32_t count;                 // valid entries, 0 to 32
  DeviceInstance instances[kMaxDeviceInstances];
};

static_assert(sizeof(DeviceInstance) == 276, "DeviceInstance layout");
static_assert(offsetof(DeviceInstance, bus) == 256 && offsetof(DeviceInstance, dev) == 260 &&
                  offsetof(DeviceInstance, func) == 264 && offsetof(DeviceInstance, type_resolved) == 268 &&
                  offsetof(DeviceInstance, resolved_type) == 272,
              "DeviceInstance field offsets");
static_assert(sizeof(DeviceInstanceList) == 8904, "DeviceInstanceList layout");
static_assert(offsetof(DeviceInstanceList, bus_type) == 64 && offsetof(DeviceInstanceList, count) == 68 &&
                  offsetof(DeviceInstanceList, instances) == 72,
              "DeviceInstanceList field offsets");

// What every enumeration does before it appends: an empty list of the
// searched type, its enumeration string cut to 63 characters.
inline void beginInstanceList(DeviceInstanceList *list, const char *enum_string, uint32_t bus_type) {
  formatText(list->enum_id, sizeof list->enum_id, "%s", enum_string);
  list->bus_type = bus_type;
  list->count = 0;
}

// The next free entry, zeroed (type_resolved 0), or NULL when the list holds
// 32 already; the caller fills it and counts it.
inline DeviceInstance *nextInstance(DeviceInstanceList *list) {
  if (list->count >= static_cast<uint32_t>(kMaxDeviceInstances)) return nullptr;
  DeviceInstance *entry = &list->instances[list->count];
  *entry = DeviceInstance();
  return entry;
}

}  // namespace qav
