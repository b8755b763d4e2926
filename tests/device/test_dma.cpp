// Contiguous DMA buffers through the exports on simulated WinDriver cards:
// the DMA records of both layouts, the list of 32, the "%s_dma_%s" markers
// (also against a second process), the release order, and the refusals.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hookmarker.h"
#include "process.h"
#include "qav_install.h"
#include "simmachine.h"
#include "wdcard.h"
#include "windriver.h"
#include "winrt.h"

using namespace qavtest;

namespace {

// Control codes of the 32-bit layout's requests; the 64-bit layout's codes are these plus 0x1000
// (kLayout64.code_offset), and the tests always add the layout's offset before comparing.
constexpr DWORD kRegister = 0x9538270B, kDmaLock = 0x953826FB, kDmaUnlock = 0x9538240B, kDmaPre = 0x9538267F,
                kDmaPost = 0x95382683;

// Copies the four bytes at offset `at` into a native-order value; the caller must keep at + 4
// within the vector, since nothing here checks it.
uint32_t u32Of(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v = 0;
  memcpy(&v, &b[at], 4);
  return v;
}

// The exports take the library's CDriver pointer itself, cast to a DeviceHandle, as the device
// handle.
DeviceHandle h(qav::CDriver *device) { return reinterpret_cast<DeviceHandle>(device); }

// Where each layout's DMA record holds its fields; from the size field on, the 64-bit record sits
// 4 bytes later (size 12 against 16, card handle 24 against 28).
struct DmaLayout {
  const char *driver_type;
  DWORD code_offset;
  size_t size_at, options_at, pages_at, card_handle_at, card_size;
};
const DmaLayout kLayout32 = {"windriver_32", 0, 12, 16, 20, 24, 804};
const DmaLayout kLayout64 = {"windriver_64", 0x1000, 16, 20, 24, 28, 968};

class Dma : public ::testing::Test {
 protected:
  // Every export called here writes its error text into this buffer, and the tests compare it
  // after each refusal.
  char err[QAV_ERROR_TEXT_SIZE] = "";
  int card = -1;

  // Order matters: the machine is reset and the simulated driver installed before the library is
  // initialised, and only then is the card added, with one 0x1000-byte section at 0xF0000000.
  void SetUp() override {
    ASSERT_TRUE(qavsim::resetMachine());
    ASSERT_TRUE(qavsim::installWinDriver("wdsim"));
    ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
    card = qavsim::addWinDriverCard(
        qavsim::WinDriverCard(wdcard::kVendor, wdcard::kDevice, wdcard::kBus, wdcard::kSlot, wdcard::kFunc).section(0xF0000000, 0x1000));
    ASSERT_GE(card, 0);
  }
  // Lets go of whatever a failed test left open, in the same order the tests use: each listed DMA
  // buffer first, then the memory regions, then the device.
  void TearDown() override {
    for (qav::CDriver *&slot : qav::openDeviceList) {
      if (!slot) continue;
      for (void *addr : slot->dma_buffers.user_addr) {
        long persists = 0;
        if (addr) slot->UnmapDmaBuffer(addr, &persists, err);
      }
      long persists = 0;
      slot->UnmapMemory(&persists, err);
      slot->CloseDevice(err, nullptr);
    }
  }
  // A code offset other than zero selects the 64-bit layout. With map false the device stays
  // unmapped, which DriverRefusalsAndTheReleaseOrder needs in order to see the refusal of a DMA
  // buffer before mapping.
  qav::CDriver *open(const DmaLayout &layout, bool map = true) {
    qav::CDriver *device = nullptr;
    const int opened = wdcard::open(layout.code_offset != 0, 1, &device, err);
    EXPECT_EQ(opened, 1) << err;
    if (opened && map) {
      DevMem mem;
      long preexisted = 0;
      EXPECT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
    }
    return device;
  }
  struct Buffer {
    int result;
    void *user;
    unsigned long long phys;
    long size;
    long preexisted;
  };
  // Size and preexisted start at -1, so a test can tell whether the export wrote them at all.
  Buffer map(qav::CDriver *device, const char *id, long min_size = 5000, long allow_phys_64 = 0) {
    Buffer b = {0, nullptr, 0, -1, -1};
    b.result = LL_MapContiguousDmaBuffer(h(device), min_size, allow_phys_64, id, &b.user, &b.phys, &b.size,
                                         &b.preexisted, err);
    return b;
  }
  // Keeps only driver requests, dropping the opens and closes, so the counts below are request
  // counts.
  std::vector<qavsim::JournalRecord> requests() {
    std::vector<qavsim::JournalRecord> out;
    for (const qavsim::JournalRecord &r : qavsim::journal())
      if (r.kind == qavsim::JournalRecord::kRequest) out.push_back(r);
    return out;
  }
  // The expected text when an address names no listed buffer. The zero-padded width is twice the
  // pointer size, for example 16 digits on a 64-bit build.
  std::string noBuffer(void *addr) {
    char text[128];
    // The library's %p: upper-case hex digits, as wide as a pointer.
    snprintf(text, sizeof text, "no open DMA buffer is currently associated with user address 0x%0*llX",
             static_cast<int>(2 * sizeof addr), static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addr)));
    return text;
  }
};

TEST_F(Dma, EachRequestCarriesTheWholeRecordOfItsLayout) {
  for (const DmaLayout &layout : {kLayout32, kLayout64}) {
    qav::CDriver *device = open(layout);
    ASSERT_NE(device, nullptr);
    uint32_t card_handle = 0;
    // The card must have been registered with this layout's code before any DMA record can carry
    // its card handle.
    for (const qavsim::JournalRecord &r : qavsim::journal())
      if (r.code == kRegister + layout.code_offset) card_handle = 1;   // registered
    ASSERT_EQ(card_handle, 1u);
    // Clears the journal so that requests() sees only the four DMA requests made below.
    qavsim::clearJournal();

    Buffer b = map(device, "rx");
    ASSERT_EQ(b.result, 1) << err;
    EXPECT_EQ(b.preexisted, 0);
    // The record holds the user address in 32 bits at offset 4 (checked below), so the address
    // must fit there.
    EXPECT_LT(reinterpret_cast<uintptr_t>(b.user), 0x80000000u);
    // 5000 bytes were asked for, but the size returned is 8192, the length the driver put at
    // offset 40 of the record.
    EXPECT_EQ(b.size, 8192) << "the first page entry's length";
    EXPECT_NE(b.phys, 0u);
    memset(b.user, 0x5A, 8192);   // the buffer is really there

    ASSERT_EQ(LL_DmaTransferBegin(h(device), b.user, err), 1) << err;
    ASSERT_EQ(LL_DmaTransferEnd(h(device), b.user, err), 1) << err;
    long persists = -1;
    ASSERT_EQ(LL_UnmapContiguousDmaBuffer(h(device), b.user, &persists, err), 1) << err;
    EXPECT_EQ(persists, 0);

    std::vector<qavsim::JournalRecord> r = requests();
    // Exactly four requests in this order: the lock from the map, the begin, the end, and the
    // unlock from the unmap.
    ASSERT_EQ(r.size(), 4u);
    const DWORD codes[] = {kDmaLock, kDmaPre, kDmaPost, kDmaUnlock};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(r[i].code, codes[i] + layout.code_offset) << i;
      // Every request sends the whole 4128-byte record and expects a 4-byte answer, whichever
      // layout is used.
      EXPECT_EQ(r[i].in_size, 4128u);
      EXPECT_EQ(r[i].out_size, 4u);
      EXPECT_TRUE(r[i].overlapped);
      EXPECT_EQ(r[i].error, 0u);
    }
    // The lock goes out zeroed but for size, options 9 and the card handle.
    std::vector<uint8_t> expected(4128, 0);
    // The card handle is whatever registration produced, so it is taken from the sent record
    // rather than predicted.
    const uint32_t card_handle_sent = u32Of(r[0].record, layout.card_handle_at);
    EXPECT_NE(card_handle_sent, 0u);
    memcpy(&expected[layout.size_at], "\x88\x13\0\0", 4);   // 5000
    memcpy(&expected[layout.options_at], "\x09\0\0\0", 4);
    memcpy(&expected[layout.card_handle_at], &card_handle_sent, 4);
    EXPECT_EQ(r[0].record, expected);
    // The later requests carry the record as the driver filled it.
    for (size_t i = 1; i < 4; ++i) {
      // The DMA handle at offset 0 that the driver filled in on the lock stays the same through
      // begin, end and unlock.
      EXPECT_EQ(u32Of(r[i].record, 0), u32Of(r[1].record, 0)) << "DMA handle";
      EXPECT_EQ(u32Of(r[i].record, 4), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b.user)));
      EXPECT_EQ(u32Of(r[i].record, layout.pages_at), 1u);
      EXPECT_EQ(u32Of(r[i].record, 40), 8192u);
    }
    EXPECT_NE(u32Of(r[1].record, 0), 0u);
    // Once unmapped, the buffer is no longer listed, so a transfer on its address is refused with
    // the no-buffer text.
    EXPECT_EQ(LL_DmaTransferBegin(h(device), b.user, err), 0);
    EXPECT_EQ(err, noBuffer(b.user));
    ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
    ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  }
}

TEST_F(Dma, ThirtyTwoBuffersPerDeviceAndTheThirtyThirdLeavesNothing) {
  qav::CDriver *device = open(kLayout32);
  std::vector<void *> users;
  for (int i = 0; i < 32; ++i) {
    // Each buffer needs its own id, because an id already held is refused.
    Buffer b = map(device, ("buf" + std::to_string(i)).c_str(), 4096);
    ASSERT_EQ(b.result, 1) << i << ": " << err;
    users.push_back(b.user);
  }
  qavsim::clearJournal();
  // The list is full, so the library locks the 33rd buffer with the driver, finds no free entry,
  // and unlocks it again.
  Buffer extra = map(device, "buf32", 4096);
  EXPECT_EQ(extra.result, 0);
  EXPECT_STREQ(err, "too many open DMA buffers (maximum is 32)");
  std::vector<qavsim::JournalRecord> r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].code, kDmaLock);
  EXPECT_EQ(r[1].code, kDmaUnlock) << "the lock is given back";
  // When that give-back is refused too, nothing could ever find the buffer
  // to unmap it: the lock stays the driver's until the handle closes, and
  // the buffer's marker goes at once, so that its id is free again.
  const std::string marker = std::string(device->unique_id) + "_dma_buf32";
  // Refuses the next unlock, which is the give-back of the 33rd buffer's lock.
  ASSERT_TRUE(qavsim::failRequest(kDmaUnlock, 1, ERROR_GEN_FAILURE));
  EXPECT_EQ(map(device, "buf32", 4096).result, 0);
  // rfind with position 0 tests that the error text starts with this prefix.
  EXPECT_EQ(std::string(err).rfind("failed to unmap DMA buffer (pending error: too many open DMA buffers (maximum is "
                                   "32), details: failed to release contiguous DMA buffer for WD driver '",
                                   0),
            0u)
      << err;
  EXPECT_FALSE(markerExists(marker));
  qavsim::clearFaults();
  long persists = 0;
  // Frees entry 5 of the full list, so the next map has exactly one free entry to take.
  ASSERT_EQ(LL_UnmapContiguousDmaBuffer(h(device), users[5], &persists, err), 1) << err;
  Buffer again = map(device, "buf32", 4096);
  EXPECT_EQ(again.result, 1) << err;
  EXPECT_EQ(again.preexisted, 0) << "no marker was left by the refused buffer";
  EXPECT_EQ(device->dma_buffers.user_addr[5], again.user) << "the freed entry is reused";
}

TEST_F(Dma, OneBufferIdPerDeviceAcrossObjectsAndProcesses) {
  qav::CDriver *device = open(kLayout32);
  Buffer b = map(device, "shared");
  ASSERT_EQ(b.result, 1) << err;
  // A second object of the same board in this process.
  qav::CDriver *second = open(kLayout32);
  qavsim::clearJournal();
  // The marker of "shared" already exists, so the second object is refused with preexisted 1
  // before any lock request is sent.
  Buffer refused = map(second, "shared");
  EXPECT_EQ(refused.result, 0);
  EXPECT_EQ(refused.preexisted, 1);
  EXPECT_STREQ(err,
               "a DMA buffer associated with unique id 'shared' already exists - mapping of an existing DMA buffer is "
               "not currently supported");
  EXPECT_TRUE(requests().empty()) << "nothing is locked";
  // The refusal belongs to the id, not the object: the same second object maps a different id.
  EXPECT_EQ(map(second, "other").result, 1) << err;

  // Another process.
  ProcessResult other = runHelper("dma_helper.exe", kDefaultWindows, "shared");
  ASSERT_TRUE(other.started);
  EXPECT_EQ(other.exit_code, 11u) << other.output;   // refused, preexisted 1
  EXPECT_NE(other.output.find("a DMA buffer associated with unique id 'shared' already exists"), std::string::npos);
  // An id no one holds maps in the helper process too.
  other = runHelper("dma_helper.exe", kDefaultWindows, "free");
  EXPECT_EQ(other.exit_code, 20u) << other.output;   // mapped, preexisted 0
  // Once unmapped here, the id is free everywhere.
  long persists = -1;
  ASSERT_EQ(LL_UnmapContiguousDmaBuffer(h(device), b.user, &persists, err), 1) << err;
  EXPECT_EQ(persists, 0);
  // After the unmap here closed the marker, the helper maps "shared".
  other = runHelper("dma_helper.exe", kDefaultWindows, "shared");
  EXPECT_EQ(other.exit_code, 20u) << other.output;
}

TEST_F(Dma, CallerInputIsRefusedBeforeAnyMarkerOrLock) {
  qav::CDriver *device = open(kLayout32);
  qavsim::clearJournal();
  struct Row {
    long min_size;
    long allow_phys_64;
    std::string id;
    std::string message;   // empty: succeeds
  } rows[] = {
      {4096, 1, "x", "invalid value for allow_phys_64 parameter - must be false"},
      {4096, 0, "", "invalid value for buf_unique_id parameter - must be non-empty"},
      // The driver refuses these sizes; the marker is closed again.
      {0, 0, "zero", "failed to create new contiguous DMA buffer for WD driver '" + std::string(device->device_name) +
                         "' (status = 536870917, last error = 0, hDMA = 0)"},
      {-4096, 0, "negative", "failed to create new contiguous DMA buffer for WD driver '" +
                                 std::string(device->device_name) + "' (status = 536870917, last error = 0, hDMA = 0)"},
      {4096, 0, std::string(300, 'i'), ""},
  };
  for (const Row &row : rows) {
    qavsim::clearJournal();
    Buffer b = map(device, row.id.c_str(), row.min_size, row.allow_phys_64);
    EXPECT_EQ(b.result, row.message.empty() ? 1 : 0) << row.id;
    if (!row.message.empty()) {
      EXPECT_EQ(err, row.message);
    }
    // Only the allow_phys_64 and empty-id checks come before the driver; for zero and negative
    // sizes the lock goes out and the driver refuses it, and the 300-character id maps.
    const bool checked_by_library = row.allow_phys_64 != 0 || row.id.empty();
    EXPECT_EQ(requests().empty(), checked_by_library) << row.id;
    if (!row.message.empty() && !row.id.empty()) {
      // No marker stays behind: the same id maps now.
      Buffer again = map(device, row.id.c_str(), 4096);
      EXPECT_EQ(again.result, 1) << row.id << ": " << err;
      EXPECT_EQ(again.preexisted, 0);
    }
  }
  // NULL outputs are refused by the frame.
  void *user = nullptr;
  unsigned long long phys = 0;
  long size = 0, pre = 0;
  // The size output is null here; every other pointer is valid.
  EXPECT_EQ(LL_MapContiguousDmaBuffer(h(device), 4096, 0, "n", &user, &phys, nullptr, &pre, err), 0);
  EXPECT_STREQ(err, "invalid null parameter was supplied to LL_MapContiguousDmaBuffer");
  // A null user address is refused as a null parameter, not as an unlisted address.
  EXPECT_EQ(LL_DmaTransferEnd(h(device), nullptr, err), 0);
  EXPECT_STREQ(err, "invalid null parameter was supplied to LL_DmaTransferEnd");
  (void)size;
}

TEST_F(Dma, DriverRefusalsAndTheReleaseOrder) {
  qav::CDriver *unmapped = open(kLayout32, false);
  // The device was opened with map false, so the DMA buffer is refused before any lock.
  EXPECT_EQ(map(unmapped, "early").result, 0);
  EXPECT_EQ(err, "device memory region(s) must be mapped before attempting contiguous DMA buffer creation for WD "
                 "driver '" + std::string(unmapped->device_name) + "'");
  ASSERT_EQ(LL_CloseDevice(h(unmapped), err), 1) << err;

  qav::CDriver *device = open(kLayout32);
  const std::string name = device->device_name;
  // A lock that answers DMA handle 0 fails and leaves no context or marker.
  ASSERT_TRUE(qavsim::answerRecordField(kDmaLock, 0, 0));
  EXPECT_EQ(map(device, "h0").result, 0);
  EXPECT_EQ(err, "failed to create new contiguous DMA buffer for WD driver '" + name +
                     "' (status = 0, last error = 0, hDMA = 0)");
  qavsim::clearFaults();
  // The same id maps at once, so the failed attempt kept no marker.
  Buffer b = map(device, "h0");
  ASSERT_EQ(b.result, 1) << err;
  EXPECT_EQ(b.preexisted, 0);

  // The error texts below print these answered statuses in decimal: 0x20000003 appears as
  // 536870915 and 0x20000004 as 536870916.
  ASSERT_TRUE(qavsim::answerField(kDmaPre, 0, 0x20000003));
  ASSERT_TRUE(qavsim::answerField(kDmaPost, 0, 0x20000004));
  EXPECT_EQ(LL_DmaTransferBegin(h(device), b.user, err), 0);
  EXPECT_EQ(err, "failed to execute pre-transfer DMA operations for WD driver '" + name +
                     "' (status = 536870915, last error = 0)");
  EXPECT_EQ(LL_DmaTransferEnd(h(device), b.user, err), 0);
  EXPECT_EQ(err, "failed to execute post-transfer DMA operations for WD driver '" + name +
                     "' (status = 536870916, last error = 0)");

  // A refused unlock keeps the buffer listed and locked, so the unmap can
  // be asked for again.
  qavsim::clearFaults();
  // The unlock is refused with ERROR_GEN_FAILURE, which is 31 and appears as "last error = 31".
  ASSERT_TRUE(qavsim::failRequest(kDmaUnlock, 1, ERROR_GEN_FAILURE));
  long persists = -1;
  EXPECT_EQ(LL_UnmapContiguousDmaBuffer(h(device), b.user, &persists, err), 0);
  char hdma[32];
  snprintf(hdma, sizeof hdma, "%ld", static_cast<long>(reinterpret_cast<uintptr_t>(b.user)));
  EXPECT_EQ(err, "failed to unmap DMA buffer (pending error: <none>, details: failed to release contiguous DMA buffer "
                 "for WD driver '" + name + "' (status = 536870912, last error = 31, hDMA = " + hdma + "))");
  // persists is written as 0 even though the unmap failed.
  EXPECT_EQ(persists, 0);
  qavsim::clearFaults();
  // After the refused unmap the buffer is still listed, so a transfer begins on it, and a second
  // unmap succeeds.
  EXPECT_EQ(LL_DmaTransferBegin(h(device), b.user, err), 1) << err;
  EXPECT_EQ(LL_UnmapContiguousDmaBuffer(h(device), b.user, &persists, err), 1) << err;
  EXPECT_EQ(LL_DmaTransferBegin(h(device), b.user, err), 0);
  EXPECT_EQ(err, noBuffer(b.user));

  // A buffer mapped into the slot of that once-refused one is an ordinary
  // buffer: the close leaves it, and its marker, as the caller left them.
  Buffer next = map(device, "next");
  ASSERT_EQ(next.result, 1) << err;
  // The freed entry 0 is the one the new buffer takes.
  ASSERT_EQ(device->dma_buffers.user_addr[0], next.user);
  // The marker's handle is read before the close, because the close leaves it in the list's entry.
  const HANDLE next_marker = device->dma_buffers.existence_mutex[0];
  const std::string next_name = std::string(device->unique_id) + "_dma_next";
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  EXPECT_TRUE(markerExists(next_name));
  // The marker still belongs to the library's global-object bookkeeping, which closes it through
  // its handle; after that the name is gone.
  ASSERT_EQ(qav::closeGlobalNamedObject(next_marker, 0, nullptr, err), 1) << "still the library's: " << err;
  EXPECT_FALSE(markerExists(next_name));
}

TEST_F(Dma, ALockThatGivesNoUserAddressIsGivenBackAndNothingIsListed) {
  for (const DmaLayout &layout : {kLayout32, kLayout64}) {
    // Each layout needs a fresh machine, because the previous iteration closed its device.
    ASSERT_TRUE(qavsim::resetMachine());
    ASSERT_TRUE(qavsim::installWinDriver("wdsim"));
    ASSERT_GE(qavsim::addWinDriverCard(qavsim::WinDriverCard(wdcard::kVendor, wdcard::kDevice, wdcard::kBus,
                                                             wdcard::kSlot, wdcard::kFunc)
                                           .section(0xF0000000, 0x1000)),
              0);
    qav::CDriver *device = open(layout);
    ASSERT_NE(device, nullptr);
    const std::string name = device->device_name;
    // Answers the lock with 0 in the user-address field at offset 4, while the DMA handle stays
    // set.
    ASSERT_TRUE(qavsim::answerRecordField(kDmaLock + layout.code_offset, 4, 0));
    qavsim::clearJournal();
    Buffer b = map(device, "rx");
    EXPECT_EQ(b.result, 0) << layout.driver_type;
    std::vector<qavsim::JournalRecord> r = requests();
    ASSERT_EQ(r.size(), 2u) << layout.driver_type;
    EXPECT_EQ(r[0].code, kDmaLock + layout.code_offset);
    EXPECT_EQ(r[1].code, kDmaUnlock + layout.code_offset) << "the lock is given back";
    EXPECT_EQ(r[1].error, 0u);
    // The unlock carries the DMA handle the lock returned, and the error text below prints it in
    // decimal.
    const uint32_t dma_handle = u32Of(r[1].record, 0);
    EXPECT_NE(dma_handle, 0u);
    EXPECT_EQ(u32Of(r[1].record, 4), 0u);
    EXPECT_EQ(err, "failed to create new contiguous DMA buffer for WD driver '" + name +
                       "' (no user address was returned, hDMA = " + std::to_string(static_cast<long>(dma_handle)) + ")");
    // None of the 32 entries holds an address or a context after the failed map.
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(device->dma_buffers.user_addr[i], nullptr);
      EXPECT_EQ(device->dma_buffers.context[i], nullptr) << "nothing is listed";
    }
    // The simulated machine reports nothing left that mentions DMA.
    for (const std::string &line : qavsim::leftovers())
      EXPECT_EQ(line.find("DMA"), std::string::npos) << line;

    // The marker was closed: the id maps once the driver answers properly.
    qavsim::clearFaults();
    Buffer again = map(device, "rx");
    ASSERT_EQ(again.result, 1) << err;
    EXPECT_EQ(again.preexisted, 0);
    EXPECT_EQ(device->dma_buffers.user_addr[0], again.user);
    long persists = -1;
    ASSERT_EQ(LL_UnmapContiguousDmaBuffer(h(device), again.user, &persists, err), 1) << err;

    // When giving the lock back is refused too, the text tells both.
    ASSERT_TRUE(qavsim::answerRecordField(kDmaLock + layout.code_offset, 4, 0));
    ASSERT_TRUE(qavsim::failRequest(kDmaUnlock + layout.code_offset, 1, ERROR_GEN_FAILURE));
    qavsim::clearJournal();
    EXPECT_EQ(map(device, "rx").result, 0);
    r = requests();
    ASSERT_EQ(r.size(), 2u);
    const std::string hdma = std::to_string(static_cast<long>(u32Of(r[1].record, 0)));
    EXPECT_EQ(err, "failed to create new contiguous DMA buffer for WD driver '" + name +
                       "' (no user address was returned, hDMA = " + hdma +
                       ", details: failed to release contiguous DMA buffer for WD driver '" + name +
                       "' (status = 536870912, last error = 31, hDMA = " + hdma + "))");
    // Even with the give-back refused, no entry lists the buffer.
    for (void *user : device->dma_buffers.user_addr) EXPECT_EQ(user, nullptr);
    qavsim::clearFaults();
    // The marker was closed in spite of both failures, so the id maps again.
    again = map(device, "rx");
    EXPECT_EQ(again.result, 1) << "the marker was closed: " << err;
    ASSERT_EQ(LL_UnmapContiguousDmaBuffer(h(device), again.user, &persists, err), 1) << err;
    ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
    ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  }
}

TEST_F(Dma, AWinRTDeviceOffersNoDma) {
  // The board number here, 3, is the number OpenWinRTNonWdmDevice opens below.
  qavsim::addBoard(qavsim::winrtPciBoard(3).section(0x0FEB0000, 0x1000));
  qav::CDriver *device = nullptr;
  ASSERT_EQ(qav::OpenWinRTNonWdmDevice(3, &device, err), 1) << err;
  const std::string refused =
      "contiguous buffer DMA is not supported by the current driver '" + std::string(device->device_name) + "'";
  // The same refusal and preexisted 0 on both attempts show that the first attempt's marker did
  // not stay behind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Buffer b = map(device, "rx");
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(err, refused) << "the marker was closed again, so the second try is refused the same way";
    EXPECT_EQ(b.preexisted, 0);
  }
  // An address that was never mapped: the begin, end and unmap of a non-DMA device all refuse it
  // as unlisted.
  void *addr = reinterpret_cast<void *>(0x10000);
  long persists = -1;
  EXPECT_EQ(LL_DmaTransferBegin(h(device), addr, err), 0);
  EXPECT_EQ(err, noBuffer(addr));
  EXPECT_EQ(LL_DmaTransferEnd(h(device), addr, err), 0);
  EXPECT_EQ(err, noBuffer(addr));
  EXPECT_EQ(LL_UnmapContiguousDmaBuffer(h(device), addr, &persists, err), 0);
  EXPECT_EQ(err, noBuffer(addr));
}

}  // namespace
