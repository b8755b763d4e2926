// The device object: what every back-end shares (names, handles, the memory
// mapping, the interrupt and DMA state, the open flag), its operations in
// table order with the base behaviour of the optional ones, and the
// process-wide list of open devices that every handle is checked against.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>

#include "qav_install.h"

namespace qav {

constexpr int kOpenDeviceCapacity = 1024;
constexpr int kDeviceNameSize = 512;
constexpr int kUniqueIdSize = 64;
constexpr int kMaxRegions = QAV_DEV_MEM_MAX_REGIONS;
constexpr int kMaxStatusRegs = QAV_INT_MAX_STATUS_REGS;
constexpr int kMaxDmaBuffers = 32;
constexpr uint32_t kNoMaxRegionSize = 0xFFFFFFFFu;

struct DmaBufferContext;   // the back-end's record of a contiguous DMA buffer
struct DeviceInstanceList;
struct DeviceTypeInfo;
// The read/write request structure belongs to the USB API library; the
// library only passes it through (declared in the exported header).
using ::ReadWriteRequest;

struct DmaBufferList {
  void *user_addr[kMaxDmaBuffers];   // NULL marks a free entry
  DmaBufferContext *context[kMaxDmaBuffers];
  HANDLE existence_mutex[kMaxDmaBuffers];
};

class CDriver {
 public:
  // The operations, in table order. CloseDriver, GetCapability and GetBusType
  // have no base form: every variant provides them.
  virtual ~CDriver();
  virtual int CloseDriver(char *err) = 0;
  virtual int GetCapability(long cap_type, long *cap_value, char *err) = 0;
  virtual int GetBusType(long *bus_type, char *err) = 0;
  virtual int MapMemoryRegions(DevMem *dev_mem, uint64_t rgn_phy_addr[kMaxRegions],
                               uint64_t rgn_krn_addr[kMaxRegions], uint32_t max_region_size,
                               char *err);
  virtual int UnmapMemoryRegions(char *err);
  virtual int ReadConfigSpace(long offset, long num_bytes, uint32_t *value, char *err);
  virtual int PrepareInterrupt(uint32_t *max_int_ctl_ver, long *handler_exists,
                               QAV_INT_CONTROL *installed, char *err);
  virtual int HookInterrupt(const QAV_INT_CONTROL *int_ctl, HANDLE master_unhook_event,
                            const HANDLE status_events[kMaxStatusRegs], char *err);
  virtual int UnhookInterrupt(const QAV_INT_CONTROL *int_ctl, char *err);
  virtual int ReservedDmaOperation(long min_size, long allow_phys_64, void **user_addr,
                                   uint64_t *phys_addr, long *actual_size,
                                   DmaBufferContext **context, char *err);
  virtual int MapContiguousDmaBuffer(long min_size, long allow_phys_64, void **user_addr,
                                     uint64_t *phys_addr, long *actual_size,
                                     DmaBufferContext **context, char *err);
  virtual int UnmapContiguousDmaBuffer(DmaBufferContext *context, char *err);
  virtual int DmaTransferBegin(DmaBufferContext *context, char *err);
  virtual int DmaTransferEnd(DmaBufferContext *context, char *err);
  virtual int IsWinRT();
  virtual int QueryHwIntNum(long *supported, long *hw_int_num, char *err);
  virtual int InitReadWriteRequestStruct(long direction, long request_arg, long byte_offset,
                                         long length, void *data_ptr, long rwr_ver,
                                         ReadWriteRequest *rwr_ptr, char *err);
  virtual int ExecuteReadWriteRequest(long rwr_ver, ReadWriteRequest *rwr_ptr, long rwr_count,
                                      char *err);

  // Opens by logical device id: the chosen installed board's driver opens
  // one instance of its device type. Each lists the new device.
  static int OpenDeviceByLogicalId(long logical_id, CDriver **device, char *err);
  static int OpenDeviceByInstance(const DeviceInstanceList *list, unsigned long index, const ProductRecord *chosen,
                                  CDriver **device, char *err);
  static int OpenDeviceBySerial(const DeviceTypeInfo *type, const DeviceInstanceList *list,
                                const ProductList *installed, const ProductRecord *chosen, CDriver **device,
                                char *err);

  // Common work on top of the operations.
  int CloseDevice(char *err, long *calls_pending);
  int GetCachedBusType(long *bus_type, char *err);
  int ReadConfig(long offset, long num_bytes, uint32_t *value, char *err);
  int GetDeviceAttribute(long attr_type, void *attr_value, long attr_value_size, char *err);

  // Read/write requests: the argument checks, then the device's operation.
  int RunInitReadWriteRequest(long direction, long request_arg, long byte_offset, long length,
                              void *data_ptr, long rwr_ver, ReadWriteRequest *rwr_ptr, char *err);
  int RunExecuteReadWriteRequest(long rwr_ver, ReadWriteRequest *rwr_ptr, long rwr_count, char *err);

  // Memory regions.
  int MapMemory(DevMem *dev_mem_ptr, long *preexisted, char *err);
  int UnmapMemory(long *persists, char *err);
  int ReleaseMemoryMapping(HANDLE mem_mutex, long *persists, char *err, const char *pending_fmt,
                           ...) __attribute__((format(ms_printf, 5, 6)));

  // Contiguous DMA buffers.
  int MapDmaBuffer(long min_size, long allow_phys_64, const char *buf_unique_id, void **user_addr,
                   uint64_t *phys_addr, long *actual_size, long *preexisted, char *err);
  int UnmapDmaBuffer(void *user_addr, long *persists, char *err);
  int BeginDmaTransfer(void *user_addr, char *err);
  int EndDmaTransfer(void *user_addr, char *err);
  int ReleaseDmaBuffer(HANDLE existence_mutex, DmaBufferContext *context, void *remove_addr, char *err,
                       const char *pending_fmt, ...) __attribute__((format(ms_printf, 6, 7)));
  int AddDmaBuffer(void *user_addr, DmaBufferContext *context, HANDLE existence_mutex, char *err);
  int FindDmaBuffer(void *user_addr, DmaBufferContext **context, HANDLE *existence_mutex, char *err);
  int RemoveDmaBuffer(void *user_addr, char *err);
  void LetGoOfRefusedDmaBuffers();

  // Interrupt hook, wait and unhook.
  int HookDeviceInterrupt(const void *int_ctl_ptr, long *preexisted, char *err);
  int UnhookDeviceInterrupt(long *persists, char *err);
  int ReleaseInterruptHook(long *persists, char *err, const char *pending_fmt, ...)
      __attribute__((format(ms_printf, 4, 5)));
  int ReleaseHookSteps(const char *pending, char *err);
  void FinishOrLetGoOfHook();
  void ReleaseHookLeftToDriver();
  int PrepareInterruptWait(uint64_t wait_on_regs, volatile LONG **waiting_flags, char *err);
  int WaitForInterruptEvents(uint64_t wait_on_regs, long *aborted, uint64_t *int_regs, char *err);
  uint64_t GetWaitMask();
  uint64_t GetRegisterlessWaitMask();   // bits 32 to 63 of the waits that mark no flag
  uint64_t ReadRegister(const RegisterDesc *reg);
  void WriteRegister(const RegisterDesc *reg, uint64_t value);

  // Interrupt control structure.
  int InitIntControl(uint32_t int_ctl_ver, uint32_t int_ctl_size, QAV_INT_CONTROL *int_ctl,
                     char *err);
  int ValidateIntControl(QAV_INT_CONTROL *int_ctl, char *err);
  int CompareIntControl(const QAV_INT_CONTROL *existing, const QAV_INT_CONTROL *added, char *err);
  int ValidateStatusReg(const QAV_INT_CONTROL *int_ctl, StatusRegEntry *entry, char *err);
  int ValidateDisableReg(const QAV_INT_CONTROL *int_ctl, DisableRegEntry *entry, char *err);
  int ValidateRegister(RegisterDesc *reg, char *err);
  static uint64_t MaskToRegisterWidth(uint64_t value, uint32_t width);
  int CompareStatusReg(const QAV_INT_CONTROL *existing, const StatusRegEntry *a,
                       const StatusRegEntry *b, char *err);
  int CompareDisableReg(const QAV_INT_CONTROL *existing, const DisableRegEntry *a,
                        const DisableRegEntry *b, char *err);
  int CompareRegister(const RegisterDesc *a, const RegisterDesc *b, char *err);

  HANDLE driver_handle;
  char device_name[kDeviceNameSize];
  char unique_id[kUniqueIdSize];
  void *params;                        // owned; freed by the destructor
  DevMem dev_mem;
  uint64_t rgn_phy_addr[kMaxRegions];
  uint64_t rgn_krn_addr[kMaxRegions];
  HANDLE mem_mutex;
  uint32_t mem_mapped;
  // A release of the mapping began and did not finish: `mem_mapped` is
  // clear, so the record is never handed out again, while `dev_mem` still
  // names the regions and the back-end knows which of them are gone. The
  // next unmap, or the next map before it maps afresh, finishes the release.
  uint32_t mem_release_pending;
  long mem_persists;                   // what closing the memory marker found
  volatile uint32_t int_hooked;   // written by the hook without interruptLock, read by waits under it
  QAV_INT_CONTROL int_ctl;
  HANDLE int_handler_mutex;
  HANDLE unhook_event;
  HANDLE master_unhook_event;
  HANDLE status_events[kMaxStatusRegs];
  volatile LONG waiting[kMaxStatusRegs];
  // Waits that name no register below 32 mark no `waiting` flag, yet they
  // too wait on this process's events: entry i counts those that name
  // register 32 + i, so that the unhook sees them before it closes any event
  // and can name them when they do not answer.
  volatile LONG registerless_waits[kMaxStatusRegs];
  // An unhook (or a failed hook's clean-up) has begun letting go of the hook
  // and has not finished: the device stays hooked, new waits are refused, and
  // the next unhook carries on with the steps that remain.
  uint32_t hook_release_pending;
  long hook_persists;                  // what closing the existence marker found
  // A release the driver kept refusing was given up when the memory was
  // unmapped or the device closed: the driver's half of the handler goes
  // only with the driver handle, and this process keeps the existence marker
  // and the events until then. No new hook may be made over it.
  uint32_t hook_left_to_driver;
  uint32_t pending_calls;
  uint32_t is_open;
  uint32_t close_waiting;              // a close waits for the pending calls
  // `driver_handle` was given to CloseHandle. Whatever that answered, the
  // value is no longer this object's: it is never used or closed again, and
  // may already name another object of the process.
  uint32_t driver_handle_closed;
  uint32_t bus_type;
  DmaBufferList dma_buffers;
  // Bit i: the unmap of DMA buffer slot i was refused by the driver. Closing
  // the device lets go of such a buffer's own objects; the driver handle's
  // close hands back the lock.
  uint32_t dma_release_pending;

  // Device objects come from the C heap and a failed allocation gives NULL:
  // the library has no C++ exceptions, and the runtime's throwing forms of
  // new and delete would bring them in.
  static void *operator new(size_t size) noexcept { return malloc(size); }
  static void operator delete(void *block) noexcept { free(block); }

 protected:
  CDriver(const char *device_name, const char *unique_id, HANDLE driver_handle, void *params);
  CDriver(const CDriver &) = delete;
  CDriver &operator=(const CDriver &) = delete;
};

// The process's open devices; NULL is a free slot.
extern CDriver *openDeviceList[kOpenDeviceCapacity];

int addOpenDevice(CDriver *device, char *err);
int removeOpenDevice(CDriver *device, char *err);
int findDeviceByDriverHandle(HANDLE driver_handle, CDriver **device, char *err);
int closeShortLivedDevice(CDriver *device, char *err);
int checkDeviceOpen(const void *device, char *err);

// Every address or handle that the interface carries in a 32-bit field goes
// through here. The field is read back as a 32-bit value widened with sign
// extension (as a 32-bit process widens a pointer), so a value fits only
// when that widening gives it back: always in a 32-bit process, below 2 GB
// (or a sign-extended handle such as INVALID_HANDLE_VALUE) in a 64-bit one.
// Anything else fails with a text naming `what`, never truncated silently.
int toField32(uintptr_t value, const char *what, uint32_t *field, char *err);
inline uint64_t widenField32(uint32_t field) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(field)));
}
inline void *field32ToPointer(uint32_t field) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(widenField32(field)));
}

}  // namespace qav
