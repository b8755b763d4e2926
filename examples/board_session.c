/* A board library's device session, from the first call to the close: open
   logical device 0, map its memory, hook its interrupt, wait for one
   interrupt, then let go of everything in the reverse order. Each step prints
   its result, or the library's error text when it fails.

   Linked against the import library (libqav_install_64.dll.a or
   libqav_install.dll.a); the DLL must be in the program's folder or on the
   search path. */
#include <stdio.h>

#include "qav_install.h"

/* Every export that can fail takes an error text buffer of this size. */
static char err[QAV_ERROR_TEXT_SIZE];

static int step(const char *name, int result) {
  printf("%s: %s\n", name, result ? "ok" : err);
  return result;
}

/* One status register: bit 0 of the 32-bit register at offset 0x100 of the
   first memory region, cleared by writing it back ANDed with 0. */
static int hook(DeviceHandle dev, const DevMem *mem) {
  QAV_INT_CONTROL ctl;
  StatusRegEntry *reg = &ctl.status_reg[0];
  long preexisted;
  if (!LL_InitInterruptControlStruct(dev, QAV_INT_CONTROL_VER, QAV_INT_CONTROL_SIZE, &ctl, err))
    return 0;
  ctl.num_status_reg = 1;
  /* The region's 32-bit address, widened with its sign. */
  reg->chk_reg.rgn_usr_addr = (unsigned long long)(long long)(int)mem->user_addr[0];
  reg->chk_reg.offset_bytes = 0x100;
  reg->chk_reg.len_bytes = 4;
  reg->chk_reg_mask = 0x1;
  reg->clr_reg_opt = QAV_CRO_AND | QAV_CRO_USE_CHK_REG;
  return LL_HookInterrupt(dev, &ctl, &preexisted, err);
}

int main(void) {
  DeviceHandle dev;
  DevMem mem;
  long flag, aborted;
  unsigned long long regs;

  if (!QAV_DLL_InitLibrary(QAV_LIBRARY_VERSION)) {
    printf("init: %s\n", QAV_DLL_GetLastError(err, sizeof err));
    return 1;
  }
  if (!step("open", LL_OpenDeviceByLogicalId(0, &dev, err))) return 1;
  if (step("map", LL_MapMemoryRegions(dev, QAV_DEV_MEM_VER, 0, &mem, &flag, err))) {
    if (step("hook", hook(dev, &mem))) {
      if (step("wait", LL_WaitForInterrupt(dev, 0x1, &aborted, &regs, 0, err)))
        printf("interrupt: registers 0x%x, aborted %ld\n", (unsigned)regs, aborted);
      step("unhook", LL_UnhookInterrupt(dev, &flag, err));
    }
    step("unmap", LL_UnmapMemoryRegions(dev, &flag, err));
  }
  return step("close", LL_CloseDevice(dev, err)) ? 0 : 1;
}
