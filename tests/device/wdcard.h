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

// The interrupt control structure the interrupt tests hook with: status
// registers 0 and 1 at 0x10 and 0x14 of the first region (cleared by writing
// the status AND 0), one disable register at 0x40 (AND 0xFF00).
// `conflicting` changes status register 1's mask to 3.
inline QAV_INT_CONTROL control(const DevMem &mem, bool conflicting = false) {
  QAV_INT_CONTROL ctl;
  memset(&ctl, 0, sizeof ctl);
  ctl.struct_ver = 1;
  ctl.num_status_reg = 2;
  for (int i = 0; i < 2; ++i) {
    StatusRegEntry &e = ctl.status_reg[i];
    e.chk_reg.rgn_usr_addr = mem.user_addr[0];
    e.chk_reg.offset_bytes = 0x10 + 4 * i;
    e.chk_reg.len_bytes = 4;
    e.chk_reg_mask = conflicting && i == 1 ? 3 : 1;
    e.clr_reg_opt = QAV_CRO_AND | QAV_CRO_USE_CHK_REG;
  }
  ctl.num_disable_reg = 1;
  ctl.disable_reg[0].dis_reg.rgn_usr_addr = mem.user_addr[0];
  ctl.disable_reg[0].dis_reg.offset_bytes = 0x40;
  ctl.disable_reg[0].dis_reg.len_bytes = 4;
  ctl.disable_reg[0].dis_reg_opt = QAV_DRO_AND;
  ctl.disable_reg[0].dis_reg_mask = 0xFF00;
  return ctl;
}

}  // namespace wdcard
