// Telling apart 1553 boards of different device types that announce one
// enumeration string: each board reports its type in the first 16-bit word
// of its memory, and an instance belongs to a board record when that type is
// the record's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device.h"
#include "instances.h"
#include "qav_install.h"

namespace qav {

// The shared list of the WinRT PCI boards' types, filled once by the first
// process that needs it and read by every later open of every process.
constexpr char kTypeResolutionListName[] = "qav_install_1553_pci_dev_list";
constexpr uint32_t kTypeResolutionListFormat = 1;
constexpr int kTypeResolutionErrorSize = 512;

struct DeviceTypeResolutionList {
  uint32_t format_version;
  uint32_t init_ok;
  char error_text[kTypeResolutionErrorSize];
  uint32_t creator_pid;
  DeviceInstanceList instance_list;
};
static_assert(offsetof(DeviceTypeResolutionList, init_ok) == 4, "DeviceTypeResolutionList layout");
static_assert(offsetof(DeviceTypeResolutionList, error_text) == 8, "DeviceTypeResolutionList layout");
static_assert(offsetof(DeviceTypeResolutionList, creator_pid) == 520, "DeviceTypeResolutionList layout");
static_assert(offsetof(DeviceTypeResolutionList, instance_list) == 524, "DeviceTypeResolutionList layout");
static_assert(sizeof(DeviceTypeResolutionList) == 9428, "DeviceTypeResolutionList layout");

int Read1553DeviceType(long bus_type, CDriver *device, long *device_type, char *err);
int ReadInstance1553Type(const ProductRecord *record, DeviceInstanceList *list, unsigned long index, char *err);
int WinRTFilter1553Instances(DeviceInstanceList *list, const ProductRecord *record, char *err);
// One working list per WinDriver kernel layout, chosen by the record's driver type.
int WinDrvFilter1553Instances(DeviceInstanceList *list, const ProductRecord *record, char *err);
int Resolve1553ConflictPCMCIA(DeviceInstanceList *list, long wanted_index, const ProductRecord *record,
                              CDriver **device, char *err);

}  // namespace qav
