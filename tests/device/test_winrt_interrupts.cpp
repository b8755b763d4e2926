// WinRT interrupts on the simulated machine: the processing list byte for
// byte against a list written here from the driver interface's tables, what
// the list does when the simulated driver runs it against a device model,
// wake-ups of real waiting threads, and the failures of install and stop.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hookmarker.h"
#include "process.h"
#include "qav_install.h"
#include "simmachine.h"
#include "winrt.h"
#include "winrt_interrupts.h"

using namespace qavsim;

namespace {

// Turns the opened driver object into the DeviceHandle that the LL_ calls take, by a plain
// reinterpret_cast; nothing is opened, copied or given away.
DeviceHandle h(void *device) { return reinterpret_cast<DeviceHandle>(device); }

// Physical base of the board's one 4 KiB section. Every register address in these tests is this
// plus an offset, so status register 1 of control(2) sits at kPhys + 0x110.
constexpr uint32_t kPhys = 0x0FEB0000;
// Request codes that the journal is searched for. kSetList carries the whole list at install.
// kProcess carries the three-word stop item at unhook, as the first test compares.
constexpr DWORD kProcess = 0x80002000, kSetList = 0x80002029;

// ---- The expected list, from the driver interface's tables. ----
struct Words {
  // 564 items of three 32-bit words each, all zero at the start, so any item the builder never
  // sets stays zero. 564 * 3 * 4 = 6768 bytes, the out_size that the install request is checked
  // against.
  std::vector<uint32_t> w = std::vector<uint32_t>(564 * 3, 0);
  // Item n takes words 3n, 3n+1 and 3n+2. n must stay below 564 because operator[] does no bounds
  // check.
  void item(int n, uint32_t c, uint32_t p, uint32_t v) {
    w[3 * n] = c;
    w[3 * n + 1] = p;
    w[3 * n + 2] = v;
  }
  // Copies the words out in the host's byte order, which is the form the journal record is
  // compared in.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(w.size() * 4);
    memcpy(b.data(), w.data(), b.size());
    return b;
  }
};

// Gives the last word of each event block's fifth item. The only call passes k + 1 for k from 0 to
// 31, so k runs from 1 to 32. Traces: k 3 gives low[3] = 26, k 12 gives 31 - 12 = 19, k 16 gives
// 27, k 20 gives 12, and k 32 gives 0.
uint32_t constItem(uint32_t k) {
  if (k == 0) return 32;
  const uint32_t low[9] = {0, 29, 31, 26, 30, 25, 24, 23, 28};
  if (k <= 8) return low[k];
  if (k <= 15) return 31 - k;
  if (k == 16) return 27;
  return 32 - k;
}

// Writes the 13 items n to n+12 from fixed rows. Each item that names A or D puts 13 in the high
// half of its second word and the number in the low half, then puts the number again in the high
// half of its third word. W goes into the high half of the third word of items n and n+5.
void readBlock(Words &l, int n, uint32_t A, uint32_t W, uint32_t D) {
  const uint32_t rows[13][3] = {
      {0x10000, 0x5, (W << 16) | 31}, {0x10003, (13u << 16) | A, (A << 16) | 0x1000}, {20, 0, 0},
      {0x10003, (13u << 16) | D, (D << 16) | 0x4000}, {0x10002, 9, 0}, {0x10000, 0x5, (W << 16) | 30},
      {0x10003, (13u << 16) | A, (A << 16) | 0x1000}, {21, 0, 0}, {0x10003, (13u << 16) | D, (D << 16) | 0x4000},
      {0x10002, 4, 0}, {0x10003, (13u << 16) | A, (A << 16) | 0x1000}, {19, 0, 0},
      {0x10003, (13u << 16) | D, (D << 16) | 0x4000}};
  // Rows are copied in order, so row i lands at item n + i. Nothing checks that n + 12 stays below
  // 564.
  for (int i = 0; i < 13; ++i) l.item(n + i, rows[i][0], rows[i][1], rows[i][2]);
}

// Same shape as readBlock, with V in place of D and 0x2000 in place of 0x4000 in the value word's
// low half. The three single items differ too: 23, 24 and 22 here against 20, 21 and 19 there.
void writeBlock(Words &l, int n, uint32_t A, uint32_t W, uint32_t V) {
  const uint32_t rows[13][3] = {
      {0x10000, 0x5, (W << 16) | 31}, {0x10003, (13u << 16) | A, (A << 16) | 0x1000},
      {0x10003, (13u << 16) | V, (V << 16) | 0x2000}, {23, 0, 0}, {0x10002, 9, 0}, {0x10000, 0x5, (W << 16) | 30},
      {0x10003, (13u << 16) | A, (A << 16) | 0x1000}, {0x10003, (13u << 16) | V, (V << 16) | 0x2000}, {24, 0, 0},
      {0x10002, 4, 0}, {0x10003, (13u << 16) | A, (A << 16) | 0x1000},
      {0x10003, (13u << 16) | V, (V << 16) | 0x2000}, {22, 0, 0}};
  // Row i lands at item n + i, so a block covers n to n+12.
  for (int i = 0; i < 13; ++i) l.item(n + i, rows[i][0], rows[i][1], rows[i][2]);
}

// The list for a validated structure and the events' 32-bit values.
std::vector<uint8_t> expectedList(const QAV_INT_CONTROL &c, const uint32_t events[32]) {
  // Builds the list from the structure as the hook stored it, not as the test handed it in. reg()
  // leaves rgn_phy_addr zero, so only the stored copy has the physical addresses the list needs.
  Words l;
  // Items 0 to 15 get values 32 down to 17; for example n 0 gives 32 and n 15 gives 17.
  for (int n = 0; n <= 15; ++n) l.item(n, 0x10001, 0x10040001, 32 - n);
  // Items 16 to 22 get values 15 down to 9, one less than the previous rule would give; for
  // example n 16 gives 15 and n 22 gives 9.
  for (int n = 16; n <= 22; ++n) l.item(n, 0x10001, 0x10040001, 31 - n);
  const uint32_t tail[10] = {7, 6, 5, 3, 16, 8, 1, 4, 2, 0};
  // Items 23 to 32 take their values from tail in order; n 27 gives tail[4] = 16.
  for (int n = 23; n <= 32; ++n) l.item(n, 0x10001, 0x10040001, tail[n - 23]);
  // The capability register's address and width enter the list only when chk_cap_reg is nonzero.
  // Otherwise both are 0 whatever cap_reg holds, which is why the third shape's 8-byte cap_reg
  // leaves the list alone and the hook succeeds.
  const bool cap = c.chk_cap_reg != 0;
  // num_status_reg cut to 32 bits. It bounds the entry loop, fills two scalar items, and picks
  // each event block's event.
  const uint32_t n_status = static_cast<uint32_t>(c.num_status_reg);
  // Items 33 to 45 in this order: seven zeros, chk_cap_reg, the capability register's 32-bit
  // physical address, its width, the register count twice, and add_chk_cnt.
  const uint32_t scalars[13] = {0, 0, 0, 0, 0, 0, 0, static_cast<uint32_t>(c.chk_cap_reg),
                                cap ? static_cast<uint32_t>(c.cap_reg.rgn_phy_addr) + c.cap_reg.offset_bytes : 0,
                                cap ? c.cap_reg.len_bytes : 0, n_status, n_status,
                                static_cast<uint32_t>(c.add_chk_cnt)};
  // Each scalar item uses 0x40001 as its parameter word and carries its value in the third word.
  for (int i = 0; i < 13; ++i) l.item(33 + i, 0x10001, 0x40001, scalars[i]);
  // 32-bit physical address of a register: region base plus offset, with the high bits of
  // rgn_phy_addr dropped.
  auto phys = [](const RegisterDesc &r) { return static_cast<uint32_t>(r.rgn_phy_addr) + r.offset_bytes; };
  // There are 13 arrays, one per entry field, and array a is declared at item 46 + 12a. Array 0
  // starts at 46 and array 12 at 190, which ends at 201, just before the zero items at 202.
  // Entries past num_status_reg are never written and stay zero.
  for (int a = 0; a < 13; ++a) {
    // Each declaration is followed by 11 items, which hold 33 words of storage.
    const int decl = 46 + 12 * a;
    l.item(decl, 0x10001, 0x20040020, 0);
    for (uint32_t j = 0; j < n_status; ++j) {
      const StatusRegEntry &e = c.status_reg[j];
      // values[a] is field a of entry j. Index 3 is the high half of chk_reg_opt and index 7 the
      // low half of clr_reg_opt. Index 12 is always 0, so array 12 holds only zeros.
      const uint32_t values[13] = {static_cast<uint32_t>(e.cap_reg_mask), phys(e.chk_reg), e.chk_reg.len_bytes,
                                   static_cast<uint32_t>(e.chk_reg_opt >> 32), static_cast<uint32_t>(e.chk_reg_mask),
                                   phys(e.clr_reg), e.clr_reg.len_bytes, static_cast<uint32_t>(e.clr_reg_opt),
                                   static_cast<uint32_t>(e.clr_reg_mask), phys(e.pag_reg), e.pag_reg.len_bytes,
                                   static_cast<uint32_t>(e.pag_reg_val), 0};
      // Element 0 in the declaration's value word, element j in word j - 1 after it.
      l.w[j == 0 ? 3 * decl + 2 : 3 * (decl + 1) + (j - 1)] = values[a];
    }
  }
  // Items 202 to 214 are zero at install. They are named later as operands: 203, 204, 207, 208,
  // 211, 212 and 213 by the read and write blocks, and 214 by every event block.
  for (int n = 202; n <= 214; ++n) l.item(n, 0x10001, 0x40001, 0);
  l.item(215, 0x1000A, 0, 0);
  l.item(216, 0x1000B, 0, 0);
  l.item(217, 0x10000, 0x1000E, 0x280020);
  // This block covers items 218 to 230, which is why the fixed program below starts at 231.
  readBlock(l, 218, 41, 42, 34);
  const uint32_t program[][4] = {
      {231, 0x10003, 0xD0024, 0x200000},   {232, 0x10003, 0xD0026, 0x2D0000},   {233, 0x10003, 0xD002C, 0x200000},
      {234, 0x10003, 0xD0027, 0x200000},   {235, 0x10004, 0x4007D, 0x2C002B},   {236, 0x10000, 0x10004, 0x280020},
      {237, 0x10005, 0xCA, 0x802C002E},    {238, 0x10000, 0x10080002, 0x2200CA}, {239, 0x10002, 0x77, 0},
      {240, 0x10005, 0xCC, 0x802C0046},    {241, 0x10005, 0xCB, 0x802C003A},    {242, 0x10005, 0xCE, 0x802C005E},
      {243, 0x10005, 0xCD, 0x802C0052},    {257, 0x10000, 0x10080002, 0x2100CE}, {258, 0x10002, 0x64, 0},
      {259, 0x10005, 0xD1, 0x802C0082},    {260, 0x10005, 0xD0, 0x802C0076},    {261, 0x10005, 0xCF, 0x802C006A},
      {262, 0x10005, 0xD2, 0x802C008E},    {263, 0x10000, 0x1008005B, 0xD1001E}, {264, 0x10000, 0x80013, 0xD1001D},
      {265, 0x10000, 0x1008000F, 0xD1001C}, {279, 0x10002, 0x2, 0},             {280, 0x10003, 0xD0023, 0x210000},
      {281, 0x10003, 0x80023, 0x2300D2},   {282, 0x10002, 0x2, 0},              {283, 0x10003, 0xD0023, 0xD20000},
      {284, 0x10000, 0x80039, 0xD1001B},   {285, 0x10005, 0xD4, 0x802C00A6},    {286, 0x10005, 0xD3, 0x802C009A},
      {287, 0x10005, 0xD5, 0x802C00B2},    {340, 0x10002, 0xE, 0},              {354, 0x10003, 0xD0024, 0x1D0000},
      {355, 0x10003, 0xD0027, 0x1D0000},   {356, 0x10000, 0x80002, 0x2100CD},   {357, 0x10005, 0x802C00BE, 0x1D},
      {358, 0x10003, 0xE002C, 0x2C001D},   {359, 0x10002, 0xFFFFFF84, 0},       {360, 0x10000, 0x10007, 0x2D0020},
      {361, 0x10000, 0x3, 0x27001D},       {362, 0x10002, 0xFFFFFF7E, 0},       {363, 0x10002, 0x4, 0},
      {364, 0x10003, 0xF0026, 0x26001D},   {365, 0x10000, 0x20002, 0x260020},   {366, 0x10002, 0xFFFFFF7B, 0},
      {367, 0x10000, 0x3, 0x24001D},       {368, 0x10014, 0, 0},                {369, 0x10002, 0x2, 0},
      {370, 0x10015, 0, 0},                {371, 0x1000C, 0, 0}};
  // Rows are placed by their first column. They and the blocks written after them fill ranges that
  // do not overlap (231–243, 244–256, 257–265 and so on up to 354–371), so the order of the writes
  // doesn't matter.
  for (const auto &row : program) l.item(static_cast<int>(row[0]), row[1], row[2], row[3]);
  readBlock(l, 244, 203, 204, 33);
  readBlock(l, 266, 207, 208, 35);
  readBlock(l, 288, 211, 212, 37);
  writeBlock(l, 301, 211, 212, 213);
  writeBlock(l, 314, 207, 208, 35);
  writeBlock(l, 327, 211, 212, 37);
  writeBlock(l, 341, 207, 208, 35);
  // One six-item block per status register, for k 0 to 31, at 372 + 6k. The last block ends at
  // item 563, which fills the list exactly up to 564.
  for (uint32_t k = 0; k < 32; ++k) {
    const int b = 372 + 6 * static_cast<int>(k);
    l.item(b, 0x10005, 214, (k << 16) | 190);
    l.item(b + 1, 0x10000, 0x3, (214u << 16) | 29);
    l.item(b + 2, 0x10005, (k << 16) | 190, 32);
    // A register past the count takes register 0's event, so a one-register list names only one
    // event handle, as the duplication test relies on.
    l.item(b + 3, 0x10013, events[k < n_status ? k : 0], 0);
    l.item(b + 4, 0x10000, 0x2, (43u << 16) | constItem(k + 1));
    // Parameter is the distance from this item to the end of the list: 564 - 377 = 187 for k 0,
    // and 564 - 563 = 1 for k 31.
    l.item(b + 5, 0x10002, static_cast<uint32_t>(564 - (b + 5)), 0);
  }
  return l.bytes();
}

// ---- The fixture: a PCI board, opened, mapped, ready to hook. ----
class WinRTInterrupts : public ::testing::Test {
 public:
  // Index that addBoard returned. It is read by every device-memory, model and access-log call.
  int board = -1;
  // The opened device. TearDown releases it only while it is non-null, so tests that close it
  // themselves set it to nullptr.
  qav::CDriver *device = nullptr;
  // Filled by the mapping in SetUp. reg() builds every register address from user_addr[0].
  DevMem mem = {};
  char err[QAV_ERROR_TEXT_SIZE] = "";
  // Order matters: reset the machine, add PCI board 3 with one 0x1000-byte section at kPhys, start
  // the library, open the device, then map its region. Any failed ASSERT ends SetUp, and the test
  // body is then skipped.
  void SetUp() override {
    ASSERT_TRUE(resetMachine());
    board = addBoard(winrtPciBoard(3).section(kPhys, 0x1000));
    ASSERT_GE(board, 0);
    ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
    ASSERT_EQ(qav::OpenWinRTNonWdmDevice(3, &device, err), 1) << err;
    long preexisted = -1;
    ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  }
  // Unhooks before it unmaps and closes. The results are ignored because the test's own checks
  // have already run.
  void TearDown() override {
    long persists = 0;
    if (device && device->int_hooked) LL_UnhookInterrupt(h(device), &persists, err);
    if (device) {
      LL_UnmapMemoryRegions(h(device), &persists, err);
      LL_CloseDevice(h(device), err);
    }
  }
  // Register at an offset into mapped region 0, addressed only by user address. rgn_phy_addr stays
  // zero for the hook to work out.
  RegisterDesc reg(uint32_t offset, uint32_t width) {
    RegisterDesc r = {};
    // Keeps the low 32 bits of the user address and sign-extends them. For example, 0x80001000
    // becomes 0xFFFFFFFF80001000.
    r.rgn_usr_addr = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(mem.user_addr[0])));
    r.offset_bytes = offset;
    r.len_bytes = width;
    return r;
  }
  // Status register j at 0x10 * j + 0x100, one 32-bit word, set-to-clear of the status bits.
  QAV_INT_CONTROL control(int count) {
    QAV_INT_CONTROL c;
    // Zeroing first leaves the capability register, paging, event masks and add_chk_cnt all off
    // unless a test sets them.
    memset(&c, 0, sizeof c);
    c.struct_ver = 1;
    c.num_status_reg = static_cast<unsigned long long>(count);
    for (int j = 0; j < count; ++j) {
      StatusRegEntry &e = c.status_reg[j];
      e.chk_reg = reg(0x100 + 0x10 * static_cast<uint32_t>(j), 4);
      e.chk_reg_mask = 0xFF;
      // With this option a raise reads the status and writes the masked bits back, as the first
      // behaviour checks: read 5, write 5.
      e.clr_reg_opt = QAV_CRO_AND | QAV_CRO_USE_CHK_REG;
      e.clr_reg_mask = 0xFF;
    }
    return c;
  }
  // Takes the structure by value, so the hook sees a copy. preexisted is thrown away. 1 means
  // success in every assertion here.
  int hook(QAV_INT_CONTROL c) {
    long preexisted = -1;
    return LL_HookInterrupt(h(device), &c, &preexisted, err);
  }
  // `count` status registers of control(count) that clear when 1 is written.
  bool hookClearingRegisters(int count) {
    // One model register per status register, at the same physical address control(count) gives
    // it.
    DeviceModel model;
    for (uint32_t j = 0; j < static_cast<uint32_t>(count); ++j) {
      ModelRegister r;
      r.physical = kPhys + 0x100 + 0x10 * j;
      model.registers.push_back(r);
    }
    // Returns false if the model is refused, and then never attempts the hook.
    return setDeviceModel(board, model) && hook(control(count)) == 1;
  }
  uint32_t word(uint32_t offset) {
    uint32_t v = 0;
    readDeviceMemory(board, kPhys + offset, &v, 4);
    return v;
  }
  void setWord(uint32_t offset, uint32_t v) { writeDeviceMemory(board, kPhys + offset, &v, 4); }
  // Requests with the given code, in journal order. Close and other records are left out.
  std::vector<JournalRecord> requests(DWORD code) {
    std::vector<JournalRecord> out;
    for (const JournalRecord &r : journal())
      if (r.kind == JournalRecord::kRequest && r.code == code) out.push_back(r);
    return out;
  }
  // A second process's hook of the board is refused as a single-process
  // driver requires, with the handler reported as already there.
  void expectASecondProcessRefused() {
    // Named events shared with the helper process. let_go is created already signalled here,
    // whereas the refusal test sets it only after its own check.
    HANDLE hooked = CreateEventA(nullptr, TRUE, FALSE, "irq_test_hooked");
    HANDLE let_go = CreateEventA(nullptr, TRUE, TRUE, "irq_test_let_go");
    // Waits up to 30000 ms for the helper. The board number 3 matches the board that SetUp opened.
    qavtest::ProcessResult other = qavtest::runHelper("irq_helper.exe", qavtest::kDefaultWindows,
                                                      "hook 3 100 irq_test_hooked irq_test_let_go", 30000);
    // The handles are closed only after the helper has ended, so the names exist for its whole
    // run.
    CloseHandle(hooked);
    CloseHandle(let_go);
    EXPECT_EQ(other.exit_code, 1u) << other.output;
    EXPECT_NE(other.output.find("another process has already hooked the device interrupt and the associated driver "
                                "only supports single-process hardware interrupts"),
              std::string::npos)
        << other.output;
    EXPECT_NE(other.output.find("preexisted=1"), std::string::npos) << other.output;
  }
  // Low 32 bits of each of the 32 status event handles. These are the values the list's event
  // blocks are expected to carry.
  std::vector<uint32_t> eventFields() {
    std::vector<uint32_t> e(32);
    for (int k = 0; k < 32; ++k)
      e[k] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(device->status_events[k]));
    return e;
  }
};

TEST_F(WinRTInterrupts, TheListIsWrittenByteForByteForEachStructure) {
  // Each shape rebuilds the whole structure from control(n), so nothing from a previous shape
  // carries over.
  std::vector<std::function<void(QAV_INT_CONTROL &)>> shapes = {
      // One register, nothing optional.
      [&](QAV_INT_CONTROL &c) { c = control(1); },
      // Three registers with a capability register, additional checks, an
      // event mask, a set clear through a paging register, and no clear.
      [&](QAV_INT_CONTROL &c) {
        c = control(3);
        c.chk_cap_reg = 1;
        // A 2-byte register at 0x40 serves as the capability register.
        c.cap_reg = reg(0x40, 2);
        c.add_chk_cnt = 2;
        c.status_reg[0].cap_reg_mask = 0x1;
        c.status_reg[1].cap_reg_mask = 0x2;
        // Sets the high half, which the list carries as an entry field, and the low half of the
        // same option word.
        c.status_reg[1].chk_reg_opt = 0x0000000400000001ull;
        c.status_reg[1].clr_reg_opt = QAV_CRO_SET | QAV_CRO_PAG_REG;
        c.status_reg[1].clr_reg = reg(0x200, 2);
        c.status_reg[1].clr_reg_mask = 0x3;
        c.status_reg[1].pag_reg = reg(0x80, 1);
        c.status_reg[1].pag_reg_val = 0x5;
        c.status_reg[2].cap_reg_mask = 0x4;
        c.status_reg[2].clr_reg_opt = QAV_CRO_NONE;
      },
      // A capability register that is not in use is not looked at, whatever
      // width it gives.
      [&](QAV_INT_CONTROL &c) {
        c = control(1);
        // An 8-byte width would be refused if the capability register were used. Here chk_cap_reg
        // is 0, so both the hook and the list ignore it.
        c.cap_reg = reg(0x40, 8);
      },
      // All 32 registers, 1-byte status words.
      [&](QAV_INT_CONTROL &c) {
        c = control(32);
        // One byte apiece at 0x300 + j, so the 32 status words are adjacent.
        for (int j = 0; j < 32; ++j) c.status_reg[j].chk_reg = reg(0x300 + static_cast<uint32_t>(j), 1);
      },
  };
  for (size_t s = 0; s < shapes.size(); ++s) {
    QAV_INT_CONTROL c;
    shapes[s](c);
    // Cleared before each hook, so the journal holds only this shape's install and unhook.
    clearJournal();
    ASSERT_EQ(hook(c), 1) << s << ": " << err;
    std::vector<JournalRecord> sent = requests(kSetList);
    ASSERT_EQ(sent.size(), 1u) << s;
    EXPECT_EQ(sent[0].in_size, 0u);
    // 6768 = 564 items * 12 bytes: the whole list travels in the output buffer, and nothing goes
    // in the input buffer.
    EXPECT_EQ(sent[0].out_size, 6768u);
    // Built from the stored structure and the events as they are after the hook, so the
    // expectation uses the same handles the list was given.
    EXPECT_EQ(sent[0].record, expectedList(device->int_ctl, eventFields().data())) << "structure " << s;
    long persists = -1;
    ASSERT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << err;
    std::vector<JournalRecord> stops = requests(kProcess);
    ASSERT_EQ(stops.size(), 1u);
    // The one item that stops the list. Only its first 12 bytes are compared.
    const uint32_t stop[3] = {0x10016, 0, 0};
    EXPECT_EQ(0, memcmp(stops[0].record.data(), stop, 12));
    // After the stop, the board holds no list, so the next shape installs on an empty board.
    EXPECT_TRUE(installedList(board).empty());
  }
}

// One device behaviour: the structure, the device model, what is raised, and
// what must follow.
struct Behaviour {
  // Shown through SCOPED_TRACE, so a failure names its row.
  const char *name;
  // Changes the control(1) copy and the empty model the loop passes in; some rows replace the
  // structure outright.
  std::function<void(WinRTInterrupts &, QAV_INT_CONTROL &, DeviceModel &)> setup;
  std::function<void(WinRTInterrupts &)> raise;   // sets status bits in device memory
  // What runInterruptSection must return. The deferred section runs only when this is kClaimed.
  IsrOutcome outcome;
  std::vector<uint32_t> signalled;                // registers whose event fires, in order
  std::function<void(WinRTInterrupts &)> check;   // memory and access log afterwards
};

TEST_F(WinRTInterrupts, WhatTheListDoesOnTheDevice) {
  auto w1c = [](uint32_t offset) {
    ModelRegister r;
    r.physical = kPhys + offset;
    return r;
  };
  auto R = [](uint32_t offset, uint32_t width, uint32_t value) { return RegisterAccess{false, kPhys + offset, width, value}; };
  auto W = [](uint32_t offset, uint32_t width, uint32_t value) { return RegisterAccess{true, kPhys + offset, width, value}; };
  // Each row is traced through the device model. For example, the clear-register row reads 0x3C
  // from 0x104 and writes 0x3C & 0x0F = 0x0C back there, never to the status register.
  const std::vector<Behaviour> table = {
      {"AND clear through the status value",
       [&](WinRTInterrupts &, QAV_INT_CONTROL &c, DeviceModel &m) { m.registers = {w1c(0x100)}; (void)c; },
       [](WinRTInterrupts &t) { t.setWord(0x100, 0x5); }, IsrOutcome::kClaimed, {0},
       [&](WinRTInterrupts &t) {
         // The status register clears when its own value 5 is written back, leaving 0.
         EXPECT_EQ(t.word(0x100), 0u);
         EXPECT_EQ(accessLog(t.board), (std::vector<RegisterAccess>{R(0x100, 4, 5), W(0x100, 4, 5)}));
       }},
      {"AND clear through a read of the clear register",
       [&](WinRTInterrupts &t, QAV_INT_CONTROL &c, DeviceModel &m) {
         c.status_reg[0].clr_reg_opt = QAV_CRO_AND;
         c.status_reg[0].clr_reg = t.reg(0x104, 4);
         c.status_reg[0].clr_reg_mask = 0x0F;
         m.registers = {w1c(0x100)};
       },
       [](WinRTInterrupts &t) { t.setWord(0x100, 0x1); t.setWord(0x104, 0x3C); }, IsrOutcome::kClaimed, {0},
       [&](WinRTInterrupts &t) {
         EXPECT_EQ(accessLog(t.board),
                   (std::vector<RegisterAccess>{R(0x100, 4, 1), R(0x104, 4, 0x3C), W(0x104, 4, 0x0C)}));
       }},
      {"SET clear writes the mask",
       [&](WinRTInterrupts &, QAV_INT_CONTROL &c, DeviceModel &m) {
         c.status_reg[0].clr_reg_opt = QAV_CRO_SET | QAV_CRO_USE_CHK_REG;
         c.status_reg[0].clr_reg_mask = 0x80;
         m.registers = {w1c(0x100)};
       },
       [](WinRTInterrupts &t) { t.setWord(0x100, 0x81); }, IsrOutcome::kClaimed, {0},
       [&](WinRTInterrupts &t) {
         // The clear took bit 7 only; bit 0 stays and the next scan is not made (add_chk_cnt 0).
         EXPECT_EQ(t.word(0x100), 0x1u);
         // The SET row writes the mask 0x80. The model clears only that bit of 0x81, so 0x1
         // remains.
         EXPECT_EQ(accessLog(t.board), (std::vector<RegisterAccess>{R(0x100, 4, 0x81), W(0x100, 4, 0x80)}));
       }},
      {"NONE claims and signals without writing",
       [&](WinRTInterrupts &, QAV_INT_CONTROL &c, DeviceModel &) { c.status_reg[0].clr_reg_opt = QAV_CRO_NONE; },
       [](WinRTInterrupts &t) { t.setWord(0x100, 0x2); }, IsrOutcome::kClaimed, {0},
       [&](WinRTInterrupts &t) {
         EXPECT_EQ(t.word(0x100), 0x2u);
         // With NONE there is one read and no write, so the status keeps 0x2.
         EXPECT_EQ(accessLog(t.board), (std::vector<RegisterAccess>{R(0x100, 4, 2)}));
       }},
      {"paging saved, set, cleared and restored",
       [&](WinRTInterrupts &t, QAV_INT_CONTROL &c, DeviceModel &m) {
         c.status_reg[0].clr_reg_opt = QAV_CRO_SET | QAV_CRO_PAG_REG;
         c.status_reg[0].clr_reg = t.reg(0x100, 4);
         c.status_reg[0].clr_reg_mask = 0xFF;
         c.status_reg[0].pag_reg = t.reg(0x80, 2);
         c.status_reg[0].pag_reg_val = 0x3;
         ModelRegister paged = w1c(0x100);
         paged.paged = true;
         paged.page = 3;
         m.registers = {paged};
         m.paging_register = kPhys + 0x80;
         m.paging_width = 2;
         // The page register starts at 7 so the check can see it restored after the interrupt
         // section selects page 3.
         t.setWord(0x80, 0x7);
       },
       [](WinRTInterrupts &t) { t.setWord(0x100, 0x10); }, IsrOutcome::kClaimed, {0},
       [&](WinRTInterrupts &t) {
         EXPECT_EQ(t.word(0x100), 0u) << "the clear reached the selected bank";
         EXPECT_EQ(t.word(0x80), 0x7u) << "the page is restored";
         // The status is read before the page changes. The paging register is then read (7), set
         // to 3, the clear register written with 0xFF, and the page put back to 7.
         EXPECT_EQ(accessLog(t.board), (std::vector<RegisterAccess>{R(0x100, 4, 0x10), R(0x80, 2, 7), W(0x80, 2, 3),
                                                                    W(0x100, 4, 0xFF), W(0x80, 2, 7)}));
       }},
      {"entries skipped by cap_reg_mask are neither read nor cleared",
       [&](WinRTInterrupts &t, QAV_INT_CONTROL &c, DeviceModel &m) {
         c = t.control(2);
         c.chk_cap_reg = 1;
         c.cap_reg = t.reg(0x40, 1);
         c.status_reg[0].cap_reg_mask = 0x1;
         c.status_reg[1].cap_reg_mask = 0x2;
         m.registers = {w1c(0x100), w1c(0x110)};
       },
       [](WinRTInterrupts &t) { t.setWord(0x40, 0x2); t.setWord(0x100, 0x1); t.setWord(0x110, 0x1); },
       IsrOutcome::kClaimed, {1},
       [&](WinRTInterrupts &t) {
         EXPECT_EQ(t.word(0x100), 0x1u);
         // The capability register reads 2. Entry 0's mask 0x1 & 2 is 0, so entry 0 is skipped.
         // Entry 1's mask 0x2 & 2 is nonzero, so 0x110 is read and cleared.
         EXPECT_EQ(accessLog(t.board),
                   (std::vector<RegisterAccess>{R(0x40, 1, 2), R(0x110, 4, 1), W(0x110, 4, 1)}));
       }},
      {"additional checks scan until that many scans find nothing",
       [&](WinRTInterrupts &, QAV_INT_CONTROL &c, DeviceModel &m) {
         c.add_chk_cnt = 2;
         m.registers = {w1c(0x100)};
       },
       [](WinRTInterrupts &t) { t.setWord(0x100, 0x1); }, IsrOutcome::kClaimed, {0},
       [&](WinRTInterrupts &t) {
         // After the clear, two further scans each read 0. That makes two empty scans, which
         // matches add_chk_cnt 2.
         EXPECT_EQ(accessLog(t.board), (std::vector<RegisterAccess>{R(0x100, 4, 1), W(0x100, 4, 1), R(0x100, 4, 0),
                                                                    R(0x100, 4, 0)}));
       }},
      {"nothing pending rejects",
       [&](WinRTInterrupts &, QAV_INT_CONTROL &, DeviceModel &m) { m.registers = {w1c(0x100)}; },
       [](WinRTInterrupts &t) { t.setWord(0x100, 0x100); }, IsrOutcome::kRejected, {}, nullptr},
      {"an event mask signals only for its bits",
       [&](WinRTInterrupts &t, QAV_INT_CONTROL &c, DeviceModel &m) {
         c = t.control(2);
         c.status_reg[0].chk_reg_opt = 0x0000000400000001ull;
         c.status_reg[1].chk_reg_opt = 0x0000000400000001ull;
         m.registers = {w1c(0x100), w1c(0x110)};
       },
       [](WinRTInterrupts &t) { t.setWord(0x100, 0x1); t.setWord(0x110, 0x4); }, IsrOutcome::kClaimed, {1},
       [&](WinRTInterrupts &t) { EXPECT_EQ(t.word(0x100), 0u); }},
      {"32 status registers",
       [&](WinRTInterrupts &t, QAV_INT_CONTROL &c, DeviceModel &m) {
         c = t.control(32);
         for (uint32_t j = 0; j < 32; ++j) m.registers.push_back(w1c(0x100 + 0x10 * j));
       },
       [](WinRTInterrupts &t) { t.setWord(0x100, 0x1); t.setWord(0x100 + 0x10 * 31, 0x1); },
       IsrOutcome::kClaimed, {0, 31}, nullptr},
  };
  // Each row starts from control(1) and an empty model, then hooks again, because the previous row
  // unhooked.
  for (const Behaviour &b : table) {
    SCOPED_TRACE(b.name);
    QAV_INT_CONTROL c = control(1);
    DeviceModel model;
    b.setup(*this, c, model);
    ASSERT_TRUE(setDeviceModel(board, model));
    ASSERT_EQ(hook(c), 1) << err;
    // Status bits are set before the log is cleared, so the log holds only the interrupt section's
    // own accesses.
    b.raise(*this);
    clearAccessLog(board);
    EXPECT_EQ(runInterruptSection(board), b.outcome);
    if (b.check) b.check(*this);
    // Returns how many events the deferred section fired, which must equal the signalled list's
    // length.
    const int fired = b.outcome == IsrOutcome::kClaimed ? runDeferredSection(board) : 0;
    EXPECT_EQ(fired, static_cast<int>(b.signalled.size()));
    // Each status event is checked with a zero timeout. Registers past the row's count are not
    // looked at.
    for (uint32_t k = 0; k < 32 && k < c.num_status_reg; ++k) {
      const bool expected = std::find(b.signalled.begin(), b.signalled.end(), k) != b.signalled.end();
      EXPECT_EQ(WaitForSingleObject(device->status_events[k], 0) == WAIT_OBJECT_0, expected) << k;
    }
    long persists = -1;
    ASSERT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << err;
    // Zeros 0x40 to 0x3FC so the next row's raise starts from clear registers.
    for (uint32_t off = 0x40; off < 0x400; off += 4) setWord(off, 0);
  }
}

TEST_F(WinRTInterrupts, SeveralInterruptsBeforeTheDeferredSectionSignalOnce) {
  DeviceModel model;
  ModelRegister r;
  r.physical = kPhys + 0x100;
  model.registers = {r};
  ASSERT_TRUE(setDeviceModel(board, model));
  // The default model register clears when 1 is written, so each of the three raises is claimed.
  ASSERT_EQ(hook(control(1)), 1) << err;
  for (int i = 0; i < 3; ++i) {
    setWord(0x100, 0x1);
    EXPECT_EQ(runInterruptSection(board), IsrOutcome::kClaimed);
  }
  // The three claimed interrupts end in one deferred run that fires one event.
  EXPECT_EQ(runDeferredSection(board), 1);
  EXPECT_EQ(WaitForSingleObject(device->status_events[0], 0), WAIT_OBJECT_0);
  // The first wait took the single signal, so a second zero-timeout wait finds nothing: three
  // interrupts gave one signal.
  EXPECT_EQ(WaitForSingleObject(device->status_events[0], 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(WinRTInterrupts, RaisedInterruptsWakeWaitingThreads) {
  ASSERT_TRUE(hookClearingRegisters(2));
  long aborted = -1;
  unsigned long long regs = 0;
  // Waits on bit 0x2, register 1 only, with no timeout. The unhook or the raise below ends the
  // wait.
  std::thread waiter([&] {
    char text[QAV_ERROR_TEXT_SIZE];
    LL_WaitForInterrupt(h(device), 0x2, &aborted, &regs, 0, text);
  });
  while (device->GetWaitMask() != 0x2) Sleep(1);
  int signalled = 0;
  // Register 1 at 0x110 is raised with bit 0x1, and one event is reported signalled.
  EXPECT_EQ(raiseInterrupt(board, kPhys + 0x110, 4, 0x1, &signalled), IsrOutcome::kClaimed);
  waiter.join();
  EXPECT_EQ(signalled, 1);
  EXPECT_EQ(aborted, 0);
  // regs names the register that fired: bit 1, so 0x2.
  EXPECT_EQ(regs, 0x2u);
}

TEST_F(WinRTInterrupts, AStormOfRaisesOnTwoRegistersWakesItsWaitersEveryTime) {
  ASSERT_TRUE(hookClearingRegisters(2));
  std::atomic<long> wakes[2] = {{0}, {0}};
  std::atomic<long> failures{0};
  // Each thread waits on its own bit only. A failed call counts as a failure and ends the thread,
  // an abort from the unhook ends it quietly, and any wake that names another register counts as a
  // failure.
  auto loop = [&](int j) {
    char text[QAV_ERROR_TEXT_SIZE];
    for (;;) {
      long aborted = -1;
      unsigned long long regs = 0;
      if (!LL_WaitForInterrupt(h(device), 1ull << j, &aborted, &regs, 0, text)) {
        ++failures;
        return;
      }
      if (aborted) return;
      if (regs != (1ull << j)) ++failures;
      ++wakes[j];
    }
  };
  std::thread t0(loop, 0), t1(loop, 1);
  while (device->GetWaitMask() != 0x3) Sleep(1);
  constexpr int kRaises = 10000;
  int serviced = 0;
  bool all_woken = true;
  // Raises alternate between register 0 and register 1. The loop ends at the first raise whose
  // wake does not arrive as exactly one.
  for (int i = 0; i < kRaises && all_woken; ++i) {
    const int j = i % 2;
    const long before = wakes[j];
    int signalled = 0;
    // A raise that is not claimed, or that signals something other than one event, is skipped
    // without counting. serviced then falls short of kRaises.
    if (raiseInterrupt(board, kPhys + 0x100 + 0x10 * static_cast<uint32_t>(j), 4, 0x1, &signalled) !=
            IsrOutcome::kClaimed ||
        signalled != 1)
      continue;
    ++serviced;
    // The wake of this raise, before the register is raised again.
    const DWORD start = GetTickCount();
    while (wakes[j] == before && GetTickCount() - start < 5000) SwitchToThread();
    all_woken = wakes[j] == before + 1;
  }
  long persists = -1;
  // The unhook ends both waits as aborted, which lets the joins return.
  EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << err;
  t0.join();
  t1.join();
  EXPECT_TRUE(all_woken);
  EXPECT_EQ(serviced, kRaises);
  // The total equals the raise count, so no raise woke a thread twice and no wake came from
  // nowhere.
  EXPECT_EQ(wakes[0] + wakes[1], kRaises);
  EXPECT_EQ(failures, 0);
}

TEST_F(WinRTInterrupts, AnotherProcessRaisesThroughEventsDuplicatedOncePerList) {
  // Two installs in turn. eventDuplications is cumulative across them, so it should read 1 after
  // the first list and 2 after the second.
  for (unsigned list = 1; list <= 2; ++list) {
    ASSERT_TRUE(hookClearingRegisters(1)) << err;
    std::atomic<long> wakes{0};
    std::thread waiter([&] {
      char text[QAV_ERROR_TEXT_SIZE];
      for (;;) {
        long aborted = -1;
        unsigned long long regs = 0;
        if (!LL_WaitForInterrupt(h(device), 0x1, &aborted, &regs, 0, text) || aborted) return;
        ++wakes;
      }
    });
    while (device->GetWaitMask() != 0x1) Sleep(1);
    char args[64];
    // The helper is told the board, the status register's physical address and 20 raises, and its
    // exit code reports how many were signalled.
    snprintf(args, sizeof args, "raise %d %x 20", board, kPhys + 0x100);
    qavtest::ProcessResult r = qavtest::runHelper("irq_helper.exe", qavtest::kDefaultWindows, args, 30000);
    EXPECT_EQ(r.exit_code, 20u) << "every raise signalled its register";
    const DWORD start = GetTickCount();
    while (wakes == 0 && GetTickCount() - start < 5000) Sleep(1);
    long persists = -1;
    ASSERT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << err;
    waiter.join();
    EXPECT_GE(wakes, 1);
    // One event handle (every SetEvent item of a one-register list names
    // register 0's), duplicated once for the whole list.
    EXPECT_EQ(eventDuplications(board), list);
  }
}

// The driver holds the events a list names from its install on, as a kernel
// holds objects. The host closes a status register's event behind the
// library's back and its next event takes the value: an interrupt still
// signals the event the list was given (seen here through a handle the test
// kept to it), or, when nothing else holds that event, signals it alone,
// and never the host's new event.
TEST_F(WinRTInterrupts, AnInterruptSignalsTheEventsGivenAtTheInstallWhateverTheirValuesNameNow) {
  // Runs once with a duplicate the test keeps open and once with the library's value as the only
  // handle.
  for (bool kept : {true, false}) {
    const char *what = kept ? "event still held by the test" : "event closed for good";
    ASSERT_TRUE(hookClearingRegisters(1)) << what << ": " << err;
    const HANDLE value = device->status_events[0];
    HANDLE given = nullptr;
    if (kept) {
      // The duplicate is another handle to the same event object, so it shows that object's state
      // after the library's value is closed.
      ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), value, GetCurrentProcess(), &given, 0, FALSE, DUPLICATE_SAME_ACCESS));
    }
    ASSERT_TRUE(CloseHandle(value)) << what;
    HANDLE newcomer = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The new event must reuse the closed value. Otherwise the round could not tell the old object
    // from the new one.
    ASSERT_EQ(newcomer, value) << "the process handed the value out again";
    int signalled = 0;
    EXPECT_EQ(raiseInterrupt(board, kPhys + 0x100, 4, 0x1, &signalled), IsrOutcome::kClaimed) << what;
    EXPECT_EQ(signalled, 1) << what;
    // The host's new event, which now has the old value, stays unsignalled.
    EXPECT_EQ(WaitForSingleObject(newcomer, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << what;
    if (kept) {
      EXPECT_EQ(WaitForSingleObject(given, 0), WAIT_OBJECT_0) << what;
      CloseHandle(given);
    }
    // The unhook gives the value to CloseHandle: the host's event goes with it.
    long persists = -1;
    // The unhook closes the value, so the round leaves no event behind and the next round starts
    // clean.
    ASSERT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << what << ": " << err;
  }
}

TEST_F(WinRTInterrupts, ASecondProcessIsRefusedWhileTheFirstHasTheInterruptHooked) {
  // hooked starts unsignalled and is waited on. let_go starts unsignalled, so the helper keeps its
  // hook until the test sets it.
  HANDLE hooked = CreateEventA(nullptr, TRUE, FALSE, "irq_test_hooked");
  HANDLE let_go = CreateEventA(nullptr, TRUE, FALSE, "irq_test_let_go");
  qavtest::RunningHelper other("irq_helper.exe", qavtest::kDefaultWindows, "hook 3 100 irq_test_hooked irq_test_let_go");
  ASSERT_TRUE(other.started());
  // The helper has hooked board 3, so the hook below meets another process's handler.
  ASSERT_EQ(WaitForSingleObject(hooked, 30000), WAIT_OBJECT_0);
  QAV_INT_CONTROL c = control(1);
  long preexisted = -1;
  EXPECT_EQ(LL_HookInterrupt(h(device), &c, &preexisted, err), 0);
  EXPECT_EQ(preexisted, 1);
  EXPECT_STREQ(err,
               "another process has already hooked the device interrupt and the associated driver only supports "
               "single-process hardware interrupts");
  // The refused hook leaves no unhook event behind in this process.
  EXPECT_EQ(device->unhook_event, nullptr);
  SetEvent(let_go);
  DWORD code = 0;
  ASSERT_TRUE(other.wait(30000, &code));
  // 100 is the exit code this test expects from the helper; the message gives its reading.
  EXPECT_EQ(code, 100u) << "the first process hooked alone and no one else held the marker at its unhook";
  // Once the helper has gone, this process can hook.
  EXPECT_EQ(hook(control(1)), 1) << err;
  CloseHandle(hooked);
  CloseHandle(let_go);
}

TEST_F(WinRTInterrupts, AHandleThatIsNoEventFailsTheInstall) {
  HANDLE events[32] = {};
  // A mutex stands where an event belongs.
  events[0] = CreateMutexA(nullptr, FALSE, nullptr);
  QAV_INT_CONTROL c = control(1);
  c.status_reg[0].chk_reg.rgn_phy_addr = kPhys;
  // The builder is called directly, with a physical address set here, rather than through the
  // hook.
  EXPECT_EQ(qav::BuildWinRTInterruptList(device->driver_handle, &c, events, err), 0);
  // 6 is ERROR_INVALID_HANDLE, and no list reaches the board.
  EXPECT_STREQ(err, "failed to load winrt int operation buffer (last error = 6)");
  EXPECT_TRUE(installedList(board).empty());
  CloseHandle(events[0]);
}

TEST_F(WinRTInterrupts, AStatusThatNeverClearsEndsAtTheItemLimit) {
  QAV_INT_CONTROL c = control(1);
  // Each of the rescans in the list would find the bit still set, so it never gets the one empty
  // scan that add_chk_cnt asks for.
  c.add_chk_cnt = 1;
  // No device model: the clear is stored, and the status bit stays set.
  ASSERT_EQ(hook(c), 1) << err;
  setWord(0x100, 0x1);
  // The interrupt section is given a limit of 20000 items and stops with kItemLimit rather than
  // looping.
  EXPECT_EQ(runInterruptSection(board, 20000), IsrOutcome::kItemLimit);
}

TEST_F(WinRTInterrupts, BuildAndInstallRefusals) {
  struct Case {
    const char *what;
    std::function<void(QAV_INT_CONTROL &)> change;
    std::string text;
  } cases[] = {
      {"8-byte status register", [&](QAV_INT_CONTROL &c) { c.status_reg[0].chk_reg = reg(0x100, 8); },
       "on-board register length must not exceed 4 bytes under winrt"},
      {"8-byte clear register",
       [&](QAV_INT_CONTROL &c) {
         c.status_reg[0].clr_reg_opt = QAV_CRO_SET;
         c.status_reg[0].clr_reg = reg(0x108, 8);
       },
       "on-board register length must not exceed 4 bytes under winrt"},
      {"8-byte paging register",
       [&](QAV_INT_CONTROL &c) {
         // Adds paging to the AND | USE_CHK_REG option from control(1).
         c.status_reg[0].clr_reg_opt |= QAV_CRO_PAG_REG;
         c.status_reg[0].pag_reg = reg(0x80, 8);
       },
       "on-board register length must not exceed 4 bytes under winrt"},
      {"8-byte capability register",
       [&](QAV_INT_CONTROL &c) {
         c.chk_cap_reg = 1;
         c.cap_reg = reg(0x40, 8);
       },
       "on-board cap_reg register length must not exceed 4 bytes under winrt"},
  };
  for (const Case &k : cases) {
    QAV_INT_CONTROL c = control(1);
    k.change(c);
    clearJournal();
    // A width over 4 is refused before anything is sent: no list to install, and so no stop.
    EXPECT_EQ(hook(c), 0) << k.what;
    EXPECT_EQ(std::string(err),
              "device interrupt hook operation failed (details: failed to install winrt interrupt handler (details: " +
                  k.text + "))")
        << k.what;
    EXPECT_TRUE(requests(kSetList).empty()) << k.what;
    EXPECT_TRUE(requests(kProcess).empty()) << k.what << ": no list, nothing to stop";
  }
  // The driver refuses the list: the text, and nothing left behind.
  ASSERT_TRUE(failRequest(kSetList, 1, ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(hook(control(1)), 0);
  EXPECT_STREQ(err,
               "device interrupt hook operation failed (details: failed to install winrt interrupt handler (details: "
               "failed to load winrt int operation buffer (last error = 8)))");
  // The failed install leaves no trace: not hooked, no unhook event, no status event, no list, and
  // no marker.
  EXPECT_EQ(device->int_hooked, 0u);
  EXPECT_EQ(device->unhook_event, nullptr);
  EXPECT_EQ(device->status_events[0], nullptr);
  EXPECT_TRUE(installedList(board).empty());
  EXPECT_FALSE(qavtest::handlerMarkerExists(device->unique_id));
  clearFaults();
  // With the injected failure gone, the same hook succeeds.
  EXPECT_EQ(hook(control(1)), 1) << err;
}

TEST_F(WinRTInterrupts, AStopRefusedWithInvalidParameterCountsAsStopped) {
  ASSERT_EQ(hook(control(1)), 1) << err;
  // 87: the driver has nothing left to stop, which is what the unhook wants.
  ASSERT_TRUE(failRequest(kProcess, 1, ERROR_INVALID_PARAMETER));
  long persists = -1;
  EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << err;
  // The cast reads the WinRT driver's own record of an installed list.
  EXPECT_EQ(static_cast<qav::CWinRTDriver *>(device)->int_list_installed, 0u);
  EXPECT_EQ(device->int_hooked, 0u);
}

TEST_F(WinRTInterrupts, AStopRefusedWithAnotherErrorKeepsTheDeviceHookedUntilARepeatStopsIt) {
  ASSERT_EQ(hook(control(1)), 1) << err;
  const HANDLE event = device->status_events[0];
  // ERROR_ACCESS_DENIED, which shows up as last error 5.
  ASSERT_TRUE(failRequest(kProcess, 1, ERROR_ACCESS_DENIED));
  long persists = -1;
  EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 0);
  EXPECT_STREQ(err,
               "failed to unhook device interrupt (pending error: <none>, unhook error: failed to uninstall winrt "
               "interrupt handler (details: failed to terminate winrt int handling (last error = 5)))");
  EXPECT_FALSE(installedList(board).empty());
  // Still hooked, with the list's event open: the list may still signal it.
  EXPECT_EQ(device->int_hooked, 1u);
  // The event is still a valid handle: anything except WAIT_FAILED.
  EXPECT_NE(WaitForSingleObject(event, 0), WAIT_FAILED);
  // A new hook would install a second list over the live one: refused, and
  // nothing is sent.
  clearJournal();
  EXPECT_EQ(hook(control(1)), 0);
  EXPECT_STREQ(err, "the device interrupt has already been hooked by the calling process");
  EXPECT_TRUE(requests(kSetList).empty());
  // Other processes still see the handler installed.
  EXPECT_TRUE(qavtest::handlerMarkerExists(device->unique_id));
  // The repeat goes on from the refused stop.
  ASSERT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << err;
  // The refused hook sent nothing, and the repeat sent exactly one stop.
  EXPECT_EQ(requests(kProcess).size(), 1u);
  EXPECT_TRUE(installedList(board).empty());
  EXPECT_EQ(device->int_hooked, 0u);
  // The event is closed once the stop succeeds, so waiting on it fails.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_FALSE(qavtest::handlerMarkerExists(device->unique_id));
}

// While this process's release is unfinished the board still has its list
// installed: a second process is refused as a single-process driver
// requires, with the handler reported as already there.
TEST_F(WinRTInterrupts, ASecondProcessIsRefusedWhileTheFirstHasNotFinishedItsUnhook) {
  ASSERT_EQ(hook(control(1)), 1) << err;
  // Only this first stop fails. clearFaults below removes the rule before the repeat.
  ASSERT_TRUE(failRequest(kProcess, 1, ERROR_ACCESS_DENIED));   // the stop item
  long persists = -1;
  ASSERT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 0);
  // The helper's hook is refused as long as the list stays installed.
  expectASecondProcessRefused();
  clearFaults();
  ASSERT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << err;
  // The unhook reports 0 through persists.
  EXPECT_EQ(persists, 0);
  EXPECT_FALSE(qavtest::handlerMarkerExists(device->unique_id));
}

// A board that stopped working refuses the stop of its list every time
// (31: the device is not functioning). A careful board library's tear-down
// still ends with the device closed and unlisted, nothing of it left in the
// process, and the list given back by the driver with the handle.
TEST_F(WinRTInterrupts, AStopTheBoardNeverAnswersEndsWithTheClose) {
  ASSERT_EQ(hook(control(2)), 1) << err;
  // Four handles kept to check later whether they are still open.
  std::vector<HANDLE> events = {device->unhook_event, device->master_unhook_event, device->status_events[0],
                                device->status_events[1]};
  // The stop items of two unhooks and of the unmap's last try; the
  // configuration reads of a later map are answered.
  for (unsigned stop = 1; stop <= 3; ++stop) ASSERT_TRUE(failRequest(kProcess, stop, ERROR_GEN_FAILURE));
  long persists = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 0);
    EXPECT_STREQ(err,
                 "failed to unhook device interrupt (pending error: <none>, unhook error: failed to uninstall winrt "
                 "interrupt handler (details: failed to terminate winrt int handling (last error = 31)))");
  }
  // The unmap succeeds and the device is no longer counted as hooked, even though the list was
  // never stopped.
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  EXPECT_EQ(device->int_hooked, 0u);
  // The driver still holds the list, which may signal the events: they stay
  // open, and so does the marker that shows other processes a handler.
  for (HANDLE e : events) EXPECT_NE(WaitForSingleObject(e, 0), WAIT_FAILED) << "the events stay with the list";
  const std::string unique_id = device->unique_id;
  EXPECT_TRUE(qavtest::handlerMarkerExists(unique_id));
  // Another process is still refused while the list holds on.
  expectASecondProcessRefused();
  // No second list is installed over it here either.
  long preexisted = -1;
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  // Even after a fresh map, this process cannot install a second list over the one left in the
  // driver.
  EXPECT_EQ(hook(control(1)), 0);
  EXPECT_STREQ(err, "the device interrupt has already been hooked by the calling process");
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  // The device is closed, so TearDown must skip it.
  device = nullptr;
  for (HANDLE e : events) EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED) << "the close closes every event";
  EXPECT_FALSE(qavtest::handlerMarkerExists(unique_id));
  // No slot of the open-device list still points at a device.
  for (qav::CDriver *slot : qav::openDeviceList) EXPECT_EQ(slot, nullptr);
  EXPECT_TRUE(installedList(board).empty()) << "the driver's clean-up at the close";
  // The second process ended without closing what it opened; this one
  // leaves nothing.
  const std::string self = "process " + std::to_string(GetCurrentProcessId()) + " ";
  // leftovers() may list the helper's handles, but none from this process.
  for (const std::string &line : leftovers()) EXPECT_EQ(line.find(self), std::string::npos) << line;
}

// A close that finds the stop unfinished asks for it once more while the
// handle is still there to carry it, and closes the handle only after.
TEST_F(WinRTInterrupts, ACloseAsksForAnUnfinishedStopBeforeItClosesTheHandle) {
  ASSERT_EQ(hook(control(1)), 1) << err;
  const std::string unique_id = device->unique_id;
  ASSERT_TRUE(failRequest(kProcess, 1, ERROR_ACCESS_DENIED));
  long persists = -1;
  ASSERT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 0);
  clearJournal();
  // The close must ask for the stop again, since the previous one was refused.
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  device = nullptr;
  const std::vector<JournalRecord> records = journal();
  // Both indexes start at the end, meaning not found. The first successful kProcess request and
  // the first close record are then taken.
  size_t stop = records.size(), close = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    const JournalRecord &r = records[i];
    if (stop == records.size() && r.kind == JournalRecord::kRequest && r.code == kProcess && r.error == 0) stop = i;
    if (close == records.size() && r.kind == JournalRecord::kClose) close = i;
  }
  ASSERT_LT(stop, records.size()) << "the stop is asked for again and answered";
  ASSERT_LT(close, records.size());
  // The stop must come before the close, because it needs the still-open handle to travel.
  EXPECT_LT(stop, close);
  EXPECT_FALSE(qavtest::handlerMarkerExists(unique_id));
  EXPECT_TRUE(installedList(board).empty());
}

TEST_F(WinRTInterrupts, APcCardBoardHasNoInterrupts) {
  // The PCI fixture's device is released first. device is then null, so a failure in what follows
  // doesn't reuse the closed object in the later TearDown.
  TearDown();
  device = nullptr;
  ASSERT_TRUE(resetMachine());
  // PC Card board 4 replaces PCI board 3 on a freshly reset machine.
  ASSERT_GE(addBoard(winrtPcmciaBoard(4).section(kPhys, 0x1000)), 0);
  ASSERT_EQ(qav::OpenWinRTNonWdmDevice(4, &device, err), 1) << err;
  long preexisted = -1;
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  // Hooking a PC Card board fails with the text below.
  EXPECT_EQ(hook(control(1)), 0);
  EXPECT_STREQ(err, "hardware interrupt support is not currently available");
}

// WinRT serves 32-bit Windows: the same tests, run again by a copy of this
// program under Windows XP and Windows 2000 settings (the x64 build then
// takes the 32-bit-Windows paths).
TEST(WinRTInterruptsOn32BitWindows, TheInterruptTestsPassUnderWinxpAndWin2k) {
  for (const char *windows : {"winxp", "win2k"}) {
    // Runs this same program again in a child under each setting, skipping the storm test, with up
    // to 100000 ms per run.
    qavtest::ProcessResult r = qavtest::runHelper("test_winrt_interrupts.exe", windows,
                                                  "--gtest_filter=WinRTInterrupts.*-*Storm*", 100000);
    ASSERT_TRUE(r.started) << windows;
    EXPECT_FALSE(r.timed_out) << windows;
    EXPECT_EQ(r.exit_code, 0u) << windows << "\n" << r.output;
    // 16 is the 17 fixture tests minus the excluded storm test.
    EXPECT_NE(r.output.find("[  PASSED  ] 16 tests"), std::string::npos) << windows << "\n" << r.output;
  }
}

}  // namespace
