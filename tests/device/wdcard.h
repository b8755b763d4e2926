// The simulated WinDriver card that the DMA and interrupt tests and their
// helper processes share: vendor 0x1AE5, device 0x0006 (device type 6) at
// bus 4, device 2, function 1, behind the kernel driver "wdsim" and the
// kernel plug-in "QavKp" (sent as "QAVKP").
#pragma once

#include <cstring>

#include "qav_install.h"
#include "windriver.h"

namespace wdcard {

constexpr uint32_t kVendor = 0x1AE5;
constexpr uint32_t kDevice = 0x0006;
constexpr uint32_t kBus = 4, kSlot = 2, kFunc = 1;

// Opens the card in the 32-bit or the 64-bit layout as logical device
// `device_number` (unique id "qav_wdsim_dev<n>").
inline int open(bool layout64, unsigned device_number, qav::CDriver **device, char *err) {
  ProductRecord record;
  memset(&record, 0, sizeof record);
  record.device_type_id = 6;
  record.device_number = device_number;
  record.bus_type = QAV_BUS_PCI;
  strcpy(record.driver_type, layout64 ? "windriver_64" : "windriver_32");
  strcpy(record.driver_version, "10.10");
  strcpy(record.driver_name_primary, "wdsim");
  strcpy(record.driver_name_secondary, "QavKp");
  qav::DeviceInstance instance = {};
  instance.bus = kBus;
  instance.dev = kSlot;
  instance.func = kFunc;
  return layout64 ? qav::CWinDriver64::WinDrvOpenByLocation(&instance, &record, device, err)
                  : qav::CWinDriver32::WinDrvOpenByLocation(&instance, &record, device, err);
}

}  // namespace wdcard
