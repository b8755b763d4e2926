// The interrupt control structure of the simplest board: one 32-bit status
// register at `offset` in the first memory region, whose bit 0 is the
// interrupt and is cleared by writing the bit back.
#pragma once

#include <cstdint>

#include "qav_install.h"

inline void useOneStatusRegister(QAV_INT_CONTROL *ctl, const DevMem &mem, uint32_t offset) {
  ctl->num_status_reg = 1;
  // Region addresses are 32-bit values, widened with their sign.
  ctl->status_reg[0].chk_reg.rgn_usr_addr =
      static_cast<unsigned long long>(static_cast<long long>(static_cast<int>(mem.user_addr[0])));
  ctl->status_reg[0].chk_reg.offset_bytes = offset;
  ctl->status_reg[0].chk_reg.len_bytes = 4;
  ctl->status_reg[0].chk_reg_mask = 1;
  ctl->status_reg[0].clr_reg_opt = QAV_CRO_AND | QAV_CRO_USE_CHK_REG;
  ctl->status_reg[0].clr_reg_mask = 1;
}
