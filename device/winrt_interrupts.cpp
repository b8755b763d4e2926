// WinRT interrupts: the processing list that the WinRT driver runs at
// interrupt time (find the pending status registers, clear them, claim or
// reject the interrupt) and afterwards (signal each serviced register's
// event), and the back-end operations that install and remove it.
#include <cstring>

#include "driverport.h"
#include "text.h"
#include "winrt.h"

namespace qav {

namespace {

// Commands of the list.
constexpr uint32_t kDeclare = 0x10001;
// Each list item is a command word and two 32-bit operands, stored in port and value by
// ListWriter::put.
constexpr uint32_t kIf = 0x10000;
constexpr uint32_t kWhile = 0x10004;
constexpr uint32_t kJumpTo = 0x10002;
constexpr uint32_t kMath = 0x10003;
constexpr uint32_t kArrayMove = 0x10005;
// Register reads and writes by width: readBlock and writeBlock use the W forms when the width
// variable equals 2, the L forms when it equals 4, and the B forms for any other width.
constexpr uint32_t kInmB = 19, kInmW = 20, kInmL = 21;
constexpr uint32_t kOutmB = 22, kOutmW = 23, kOutmL = 24;
constexpr uint32_t kSetEvent = 0x10013;
// The section markers split the list: the setup marker at 215 ends the declarations, the
// interrupt-time program starts after 216, and the deferred marker at 371 comes before the
// per-register event blocks.
constexpr uint32_t kSetupSection = 0x1000A;
constexpr uint32_t kIsrSection = 0x1000B;
constexpr uint32_t kClaimInterrupt = 0x10014;
constexpr uint32_t kRejectInterrupt = 0x10015;
constexpr uint32_t kDeferredSection = 0x1000C;

// Declaration type words.
constexpr uint32_t kConstant = 0x10040001;
constexpr uint32_t kScalar = 0x40001;
constexpr uint32_t kArray32 = 0x20040020;

// MATH move forms and the move op.
constexpr uint32_t kMove = 13;
// Forms for the low bits of a MATH move's value operand, as moveForm builds it.
constexpr uint32_t kMoveToPort = 0x1000;
constexpr uint32_t kMoveToValue = 0x2000;
constexpr uint32_t kMoveFromPrevious = 0x4000;

constexpr uint32_t kErrorInvalidParameter = 87;   // nothing left to stop

// The variables (each named by the item that declares it).
constexpr uint32_t kVarStatus = 33, kVarCapValue = 34, kVarClearValue = 35, kVarClaimed = 36, kVarSavedPage = 37,
                   kVarScansLeft = 38, kVarHit = 39, kVarCapInUse = 40, kVarCapAddress = 41, kVarCapWidth = 42,
                   kVarCount = 43, kVarIndex = 44, kVarAddChecks = 45;
// Each array takes 12 items, so arrays sit 12 apart from 46 to kArrayPending at 190, whose last
// item is 201. Their order must match the rows of arrays in writeDeclarations.
constexpr uint32_t kArrayCapMask = 46, kArrayChkAddress = 58, kArrayChkWidth = 70, kArrayEventMask = 82,
                   kArrayChkMask = 94, kArrayClrAddress = 106, kArrayClrWidth = 118, kArrayClrOpt = 130,
                   kArrayClrMask = 142, kArrayPagAddress = 154, kArrayPagWidth = 166, kArrayPagValue = 178,
                   kArrayPending = 190;
// The deferred blocks copy one pending entry at a time into this variable to test it.
constexpr uint32_t kWorkPendingCopy = 214;
// Items 202 to 214 are scalars declared as 0, which the interrupt program fills with the current
// register's entries.
constexpr int kFirstWorkVariable = 202, kLastWorkVariable = 214;
// A jump that lands here ends the list.
constexpr int kListEnd = kWinRTInterruptListItems;

// The item that holds the constant k (0 to 32).
uint32_t constantItem(uint32_t k) {
  // k must be at most 32, since the table has 33 entries. writeDeclarations places constant k at
  // the item this returns, so every later use names the item holding the value k.
  static const uint8_t items[33] = {32, 29, 31, 26, 30, 25, 24, 23, 28, 22, 21, 20, 19, 18, 17, 16, 27,
                                    15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0};
  return items[k];
}

uint32_t low32(uint64_t value) { return static_cast<uint32_t>(value); }
// Registers are addressed by 32-bit physical address: a region base of 0xFEB00000 with offset 0x40
// gives 0xFEB00040.
uint32_t physicalAddress(const RegisterDesc &reg) { return low32(reg.rgn_phy_addr) + reg.offset_bytes; }

class ListWriter {
 public:
  explicit ListWriter(WinRTListItem *items) : items_(items) {
    // Items that are never written stay all-zero words; items_ must point at
    // kWinRTInterruptListItems items.
    memset(items_, 0, sizeof(WinRTListItem) * kWinRTInterruptListItems);
  }
  // n is the item's index in the list, which is also how variables and jump targets name items.
  void put(int n, uint32_t command, uint32_t port, uint32_t value) { items_[n] = {command, port, value}; }
  // MATH moves of variable v in the forms that take it into, or out of, the
  // neighbouring item.
  void moveForm(int n, uint32_t v, uint32_t form) { put(n, kMath, (kMove << 16) | v, (v << 16) | form); }
  // Element 0 goes into the declaring item's value and the other elements are packed as raw words
  // after it, so every array fills 12 items.
  void array(int n, const uint32_t elements[kMaxStatusRegs]) {
    put(n, kDeclare, kArray32, elements[0]);
    // This relies on WinRTListItem being three packed 32-bit words, as the header's 12-byte
    // static_assert checks.
    uint32_t *words = &items_[n + 1].command;   // 11 items: elements 1 to 31, then two zero words
    for (int j = 1; j < kMaxStatusRegs; ++j) words[j - 1] = elements[j];
  }
  // Reads the register at the address in `a`, of the width in `w`, into `d`.
  int readBlock(int n, uint32_t a, uint32_t w, uint32_t d) {
    // First choice, width 2: the address is moved into the read item's port and the result into d.
    // The jump at n + 4 counts from its own item, so 9 lands at n + 13, past the block.
    put(n, kIf, 0x5, (w << 16) | constantItem(2));
    moveForm(n + 1, a, kMoveToPort);
    put(n + 2, kInmW, 0, 0);
    moveForm(n + 3, d, kMoveFromPrevious);
    put(n + 4, kJumpTo, 9, 0);
    // Second choice, width 4: its jump at n + 9 goes 4 ahead, also to n + 13.
    put(n + 5, kIf, 0x5, (w << 16) | constantItem(4));
    moveForm(n + 6, a, kMoveToPort);
    put(n + 7, kInmL, 0, 0);
    moveForm(n + 8, d, kMoveFromPrevious);
    put(n + 9, kJumpTo, 4, 0);
    // Reached for any other width, so widths 0, 1 and 3 all read a byte.
    moveForm(n + 10, a, kMoveToPort);
    put(n + 11, kInmB, 0, 0);
    moveForm(n + 12, d, kMoveFromPrevious);
    // Every block is 13 items; the fixed item numbers in writeInterruptProgram rely on this
    // length.
    return n + 13;
  }
  // Writes variable `v` to the register at the address in `a`, of the width in `w`.
  int writeBlock(int n, uint32_t a, uint32_t w, uint32_t v) {
    // Same three-way layout as readBlock, but each branch moves v into the write item's value
    // before writing.
    put(n, kIf, 0x5, (w << 16) | constantItem(2));
    moveForm(n + 1, a, kMoveToPort);
    moveForm(n + 2, v, kMoveToValue);
    put(n + 3, kOutmW, 0, 0);
    put(n + 4, kJumpTo, 9, 0);
    put(n + 5, kIf, 0x5, (w << 16) | constantItem(4));
    moveForm(n + 6, a, kMoveToPort);
    moveForm(n + 7, v, kMoveToValue);
    put(n + 8, kOutmL, 0, 0);
    put(n + 9, kJumpTo, 4, 0);
    moveForm(n + 10, a, kMoveToPort);
    moveForm(n + 11, v, kMoveToValue);
    put(n + 12, kOutmB, 0, 0);
    return n + 13;
  }

 private:
  WinRTListItem *items_;
};

void writeDeclarations(ListWriter &list, const QAV_INT_CONTROL &ctl) {
  // Writes items 0 to 216: the 33 constants, the scalars 33 to 45, the 13 arrays from 46 to 201,
  // the work variables 202 to 214 and the two section markers.
  for (uint32_t k = 0; k <= 32; ++k) list.put(static_cast<int>(constantItem(k)), kDeclare, kConstant, k);
  const bool cap = ctl.chk_cap_reg != 0;
  // Order follows kVarStatus to kVarAddChecks: seven values starting at 0, then cap-in-use, cap
  // address and width, num_status_reg twice (kVarCount and kVarIndex), and add_chk_cnt. Without a
  // cap register the cap_reg descriptor is not read.
  const uint32_t scalars[13] = {
      0, 0, 0, 0, 0, 0, 0, low32(ctl.chk_cap_reg), cap ? physicalAddress(ctl.cap_reg) : 0,
      cap ? ctl.cap_reg.len_bytes : 0, low32(ctl.num_status_reg), low32(ctl.num_status_reg), low32(ctl.add_chk_cnt),
  };
  for (int i = 0; i < 13; ++i) list.put(static_cast<int>(kVarStatus) + i, kDeclare, kScalar, scalars[i]);

  uint32_t arrays[13][kMaxStatusRegs] = {};
  // Rows are filled only up to num_status_reg, which the caller limits to 32; the other elements
  // and the whole pending row 12 stay zero.
  for (uint32_t j = 0; j < ctl.num_status_reg; ++j) {
    const StatusRegEntry &e = ctl.status_reg[j];
    arrays[0][j] = low32(e.cap_reg_mask);
    arrays[1][j] = physicalAddress(e.chk_reg);
    arrays[2][j] = e.chk_reg.len_bytes;
    // The event-mask row takes the upper half of chk_reg_opt, while clr_reg_opt gives only its
    // lower half.
    arrays[3][j] = static_cast<uint32_t>(e.chk_reg_opt >> 32);
    arrays[4][j] = low32(e.chk_reg_mask);
    arrays[5][j] = physicalAddress(e.clr_reg);
    arrays[6][j] = e.clr_reg.len_bytes;
    arrays[7][j] = low32(e.clr_reg_opt);
    arrays[8][j] = low32(e.clr_reg_mask);
    arrays[9][j] = physicalAddress(e.pag_reg);
    arrays[10][j] = e.pag_reg.len_bytes;
    arrays[11][j] = low32(e.pag_reg_val);
  }
  // Row a lands at 46 + 12a, e.g. row 5, the clear addresses, at 106 = kArrayClrAddress.
  for (int a = 0; a < 13; ++a) list.array(static_cast<int>(kArrayCapMask) + 12 * a, arrays[a]);
  for (int v = kFirstWorkVariable; v <= kLastWorkVariable; ++v) list.put(v, kDeclare, kScalar, 0);
  list.put(215, kSetupSection, 0, 0);
  list.put(216, kIsrSection, 0, 0);
}

void writeInterruptProgram(ListWriter &list) {
  // Item numbers below are fixed, and each read or write block fills exactly 13 of them (218 to
  // 230, 244 to 256, and so on), so no block can grow or move without moving every jump around it.
  list.put(217, kIf, 0x1000E, (kVarCapInUse << 16) | constantItem(0));
  list.readBlock(218, kVarCapAddress, kVarCapWidth, kVarCapValue);
  list.put(231, kMath, 0xD0024, 0x200000);
  list.put(232, kMath, 0xD0026, 0x2D0000);
  list.put(233, kMath, 0xD002C, 0x200000);
  list.put(234, kMath, 0xD0027, 0x200000);
  list.put(235, kWhile, 0x4007D, 0x2C002B);
  list.put(236, kIf, 0x10004, 0x280020);
  // Items 237 and 240 to 243 copy the current register's cap mask, check width, address, mask and
  // event mask into work items 202, 204, 203, 206 and 205; the read at 244 then uses 203 and 204.
  list.put(237, kArrayMove, 0xCA, 0x802C0000 | kArrayCapMask);
  list.put(238, kIf, 0x10080002, 0x2200CA);
  // Jumps count from the jumping item: 239 goes 119 ahead and 258 goes 100 ahead, both to 358.
  list.put(239, kJumpTo, 0x77, 0);
  list.put(240, kArrayMove, 0xCC, 0x802C0000 | kArrayChkWidth);
  list.put(241, kArrayMove, 0xCB, 0x802C0000 | kArrayChkAddress);
  list.put(242, kArrayMove, 0xCE, 0x802C0000 | kArrayChkMask);
  list.put(243, kArrayMove, 0xCD, 0x802C0000 | kArrayEventMask);
  list.readBlock(244, 203, 204, kVarStatus);
  list.put(257, kIf, 0x10080002, 0x2100CE);
  list.put(258, kJumpTo, 0x64, 0);
  // The clear option, width, address and mask go into 209, 208, 207 and 210 for the clear reads
  // and writes that follow.
  list.put(259, kArrayMove, 0xD1, 0x802C0000 | kArrayClrOpt);
  list.put(260, kArrayMove, 0xD0, 0x802C0000 | kArrayClrWidth);
  list.put(261, kArrayMove, 0xCF, 0x802C0000 | kArrayClrAddress);
  list.put(262, kArrayMove, 0xD2, 0x802C0000 | kArrayClrMask);
  list.put(263, kIf, 0x1008005B, 0xD1001E);
  list.put(264, kIf, 0x80013, 0xD1001D);
  list.put(265, kIf, 0x1008000F, 0xD1001C);
  list.readBlock(266, 207, 208, kVarClearValue);
  list.put(279, kJumpTo, 0x2, 0);
  list.put(280, kMath, 0xD0023, 0x210000);
  list.put(281, kMath, 0x80023, 0x2300D2);
  list.put(282, kJumpTo, 0x2, 0);
  list.put(283, kMath, 0xD0023, 0xD20000);
  list.put(284, kIf, 0x80039, 0xD1001B);
  // With a page register, 288 saves its current value in kVarSavedPage, 301 writes the page value
  // from 213, 314 writes the clear value and 327 restores the saved page.
  list.put(285, kArrayMove, 0xD4, 0x802C0000 | kArrayPagWidth);
  list.put(286, kArrayMove, 0xD3, 0x802C0000 | kArrayPagAddress);
  list.put(287, kArrayMove, 0xD5, 0x802C0000 | kArrayPagValue);
  list.readBlock(288, 211, 212, kVarSavedPage);
  list.writeBlock(301, 211, 212, 213);
  list.writeBlock(314, 207, 208, kVarClearValue);
  list.writeBlock(327, 211, 212, kVarSavedPage);
  // Jumps 14 ahead to 354, past the unpaged clear write at 341 to 353 that the other path uses.
  list.put(340, kJumpTo, 0xE, 0);
  list.writeBlock(341, 207, 208, kVarClearValue);
  list.put(354, kMath, 0xD0024, 0x1D0000);
  list.put(355, kMath, 0xD0027, 0x1D0000);
  list.put(356, kIf, 0x80002, 0x2100CD);
  // Marks this register's kArrayPending entry, which the deferred blocks test and reset.
  list.put(357, kArrayMove, 0x802C0000 | kArrayPending, 0x1D);
  list.put(358, kMath, 0xE002C, 0x2C001D);
  // Goes back 124 to the While at 235 for the next register; 362 goes back 130 to 232 and 366 back
  // 133 to 233.
  list.put(359, kJumpTo, static_cast<uint32_t>(-124), 0);
  list.put(360, kIf, 0x10007, 0x2D0020);
  list.put(361, kIf, 0x3, 0x27001D);
  list.put(362, kJumpTo, static_cast<uint32_t>(-130), 0);
  list.put(363, kJumpTo, 0x4, 0);
  list.put(364, kMath, 0xF0026, 0x26001D);
  list.put(365, kIf, 0x20002, 0x260020);
  list.put(366, kJumpTo, static_cast<uint32_t>(-133), 0);
  list.put(367, kIf, 0x3, 0x24001D);
  list.put(368, kClaimInterrupt, 0, 0);
  // After a claim at 368, this jumps 2 ahead past the reject at 370 to the deferred marker at 371.
  list.put(369, kJumpTo, 0x2, 0);
  list.put(370, kRejectInterrupt, 0, 0);
  list.put(371, kDeferredSection, 0, 0);
}

void writeDeferredProgram(ListWriter &list, const uint32_t events[kMaxStatusRegs]) {
  // Writes 32 blocks of 6 items from 372; since 372 + 6 × 32 = 564, they fill the list exactly up
  // to kListEnd.
  for (uint32_t k = 0; k < kMaxStatusRegs; ++k) {
    const int b = 372 + 6 * static_cast<int>(k);
    // The pending entry is copied out so that b + 1 can compare it with constant 1; the entry is
    // reset to constant 0 before register k's event is set.
    list.put(b, kArrayMove, kWorkPendingCopy, (k << 16) | kArrayPending);
    list.put(b + 1, kIf, 0x3, (kWorkPendingCopy << 16) | constantItem(1));
    list.put(b + 2, kArrayMove, (k << 16) | kArrayPending, constantItem(0));
    list.put(b + 3, kSetEvent, events[k], 0);
    // Ends the walk after the last status register: with num_status_reg 3, block k = 2 at 384
    // compares kVarCount with constant 3 at 388, and 389 jumps 564 - 389 = 175 items to kListEnd.
    list.put(b + 4, kIf, 0x2, (kVarCount << 16) | constantItem(k + 1));
    list.put(b + 5, kJumpTo, static_cast<uint32_t>(kListEnd - (b + 5)), 0);
  }
}

}  // namespace

int BuildWinRTInterruptList(HANDLE driver_handle, const QAV_INT_CONTROL *ctl, const HANDLE status_events[kMaxStatusRegs],
                            char *err) {
  // Every check comes before any item is written, so a refused structure leaves the shared buffer
  // untouched and sends nothing to the driver.
  if (ctl->struct_ver != 1)
    return setErrorText(err, "detected unsupported version '%ld' of the int control structure",
                        static_cast<long>(ctl->struct_ver));
  // Widths above 4 are refused because the blocks can only do 1, 2 or 4-byte accesses.
  if (ctl->chk_cap_reg && ctl->cap_reg.len_bytes > 4)
    return setErrorText(err, "on-board cap_reg register length must not exceed 4 bytes under winrt");
  // More than 32 registers would overrun the 32-element arrays and the 32 deferred blocks.
  if (ctl->num_status_reg > static_cast<uint64_t>(kMaxStatusRegs))
    return setErrorText(err, "interrupt status register count must not exceed 32 under winrt");
  for (uint32_t j = 0; j < ctl->num_status_reg; ++j) {
    const StatusRegEntry &e = ctl->status_reg[j];
    if (e.chk_reg.len_bytes > 4 || e.clr_reg.len_bytes > 4 || e.pag_reg.len_bytes > 4)
      return setErrorText(err, "on-board register length must not exceed 4 bytes under winrt");
  }
  // Every SetEvent item names an open event: registers past the count get
  // register 0's, which their blocks never reach.
  uint32_t events[kMaxStatusRegs];
  for (uint32_t k = 0; k < kMaxStatusRegs; ++k) {
    const HANDLE event = k < ctl->num_status_reg ? status_events[k] : status_events[0];
    // Each handle must fit in 32 bits, the width of the SetEvent item's operand; toField32 reports
    // any handle that does not.
    if (!toField32(reinterpret_cast<uintptr_t>(event), "interrupt event handle", &events[k], err)) return 0;
  }
  static WinRTListItem items[kWinRTInterruptListItems];   // under the library lock
  ListWriter list(items);
  writeDeclarations(list, *ctl);
  writeInterruptProgram(list);
  writeDeferredProgram(list, events);
  DWORD returned = 0;
  if (!port::controlRequest(driver_handle, kWinRTIoctlSetInterruptBuffer, nullptr, 0, items, sizeof items, &returned,
                            nullptr))
    return setErrorText(err, "failed to load winrt int operation buffer (last error = %ld)",
                        static_cast<long>(GetLastError()));
  return 1;
}

// A single stop item goes through the processing request; error 87 counts as success, so stopping
// a list that is already gone succeeds.
int StopWinRTInterruptList(HANDLE driver_handle, char *err) {
  WinRTListItem item = {kWinRTCmdStopInterrupt, 0, 0};
  DWORD returned = 0;
  if (port::controlRequest(driver_handle, kWinRTIoctlProcessBuffer, &item, sizeof item, &item, sizeof item, &returned,
                           nullptr))
    return 1;
  const DWORD error = GetLastError();
  if (error == kErrorInvalidParameter) return 1;   // the driver had nothing left to stop
  return setErrorText(err, "failed to terminate winrt int handling (last error = %ld)", static_cast<long>(error));
}

// Reports control structure version 1 as the highest this back-end builds and no existing handler;
// the installed description is left unfilled.
int CWinRTDriver::PrepareInterrupt(uint32_t *max_int_ctl_ver, long *handler_exists, QAV_INT_CONTROL *, char *) {
  *max_int_ctl_ver = 1;
  *handler_exists = 0;
  return 1;
}

// WinRT serves one process, so the master's removal is never signalled.
int CWinRTDriver::HookInterrupt(const QAV_INT_CONTROL *ctl, HANDLE, const HANDLE status_events[kMaxStatusRegs],
                                char *err) {
  // A refused install leaves nothing installed; the flag is only ever set
  // here, so an installed list is never forgotten.
  if (!BuildWinRTInterruptList(driver_handle, ctl, status_events, err))
    return setErrorText(err, "failed to install winrt interrupt handler (details: %s)", lastErrorText());
  int_list_installed = 1;
  return 1;
}

// The list counts as installed until the driver has really stopped it, so
// that a failed stop can be asked for again.
int CWinRTDriver::UnhookInterrupt(const QAV_INT_CONTROL *, char *err) {
  // With no list installed there is nothing to stop, so repeated unhooks succeed.
  if (!int_list_installed) return 1;
  if (!StopWinRTInterruptList(driver_handle, err))
    return setErrorText(err, "failed to uninstall winrt interrupt handler (details: %s)", lastErrorText());
  int_list_installed = 0;
  return 1;
}

}  // namespace qav
