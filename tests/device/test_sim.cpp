// The simulated machine itself: what its WinRT driver answers, what the
// journal keeps, how malformed requests and faults come out, handles, and one
// machine across two real processes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "driverport.h"
#include "pefile.h"
#include "process.h"
#include "simmachine.h"
#include "winrt_interrupts.h"

using qavsim::JournalRecord;

namespace {

// The WinRT driver interface as the device layer uses it.
constexpr DWORD kProcessBuffer = 0x80002000;
constexpr DWORD kGetConfiguration = 0x80002010;
constexpr DWORD kMapMemory = 0x80002018;
constexpr DWORD kUnmapMemory = 0x8000201C;
constexpr DWORD kSetInterruptBuffer = 0x80002029;
constexpr DWORD kInterruptListSize = 564 * 12;
constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::vector<uint8_t> le32s(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return bytes;
}

uint32_t le32(const uint8_t *bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

HANDLE openPath(const char *path) { return qav::port::openDevicePath(path, 0, kShareReadWrite, OPEN_EXISTING, 0); }

// A request as the device layer sends it: synchronous, with a byte count.
struct Sent {
  BOOL ok;
  DWORD error;
  DWORD returned;
};

Sent send(HANDLE device, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size) {
  Sent sent{};
  SetLastError(0xDEAD);
  sent.ok = qav::port::controlRequest(device, code, in, in_size, out, out_size, &sent.returned, nullptr);
  sent.error = sent.ok ? 0 : GetLastError();
  return sent;
}

uint32_t mapSection(HANDLE device, uint32_t physical, uint32_t length) {
  uint32_t request[2] = {physical, length};
  uint32_t user = 0;
  Sent sent = send(device, kMapMemory, request, sizeof request, &user, sizeof user);
  return sent.ok ? user : 0;
}

bool unmap(HANDLE device, uint32_t user) {
  return send(device, kUnmapMemory, &user, sizeof user, nullptr, 0).ok;
}

// An interrupt processing list of no-op items: the driver keeps it as sent.
bool installList(HANDLE device) {
  static uint8_t list[kInterruptListSize];
  return send(device, kSetInterruptBuffer, nullptr, 0, list, sizeof list).ok;
}

// The handle values this process holds. Values are given out from the
// lowest free one, so the walk ends after a long run that names nothing.
std::set<uintptr_t> heldValues() {
  std::set<uintptr_t> held;
  for (uintptr_t value = 4, last = 0; value < last + 1024; value += 4) {
    DWORD flags = 0;
    if (!GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) continue;
    held.insert(value);
    last = value;
  }
  return held;
}

bool isMapped(uint32_t user) {
  MEMORY_BASIC_INFORMATION info{};
  return VirtualQuery(reinterpret_cast<void *>(static_cast<uintptr_t>(user)), &info, sizeof info) == sizeof info &&
         info.State == MEM_COMMIT && info.Type == MEM_MAPPED;
}

// The WinDriver interface, 32-bit layout: the card behind the kernel driver
// "wdsim" and its kernel plug-in "QAVKP".
constexpr DWORD kWdScan = 0x9538268F, kWdCardInfo = 0x9538243F, kWdRegister = 0x9538270B, kWdDmaLock = 0x953826FB,
                kWdPluginOpen = 0x9538246F, kWdPluginCall = 0x95382477, kWdIntEnable = 0x953826DB;
constexpr uint32_t kCardVendor = 0x1AE5, kCardDevice = 0x0006, kCardBus = 4, kCardSlot = 2, kCardFunc = 1;
constexpr uint32_t kCardSection = 0xF0000000;
constexpr uint32_t kWdNotCompleted = 0x20000000;   // the status word a request the driver did not complete leaves

int addCard() {
  if (!qavsim::installWinDriver("wdsim") || !qavsim::installKernelPlugin("QAVKP", 2)) return -1;
  return qavsim::addWinDriverCard(qavsim::WinDriverCard(kCardVendor, kCardDevice, kCardBus, kCardSlot, kCardFunc)
                                      .section(kCardSection, 0x1000)
                                      .interrupt(5));
}

void put32(void *record, size_t offset, uint32_t value) { memcpy(static_cast<uint8_t *>(record) + offset, &value, 4); }
uint32_t get32(const void *record, size_t offset) { return le32(static_cast<const uint8_t *>(record), offset); }

// A WinDriver request: the record in, the status word out, with an
// OVERLAPPED whose result is waited for when the request is pending.
uint32_t wdSend(HANDLE wd, DWORD code, void *record, DWORD size) {
  uint32_t status = kWdNotCompleted;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD returned = 0;
  if (!qav::port::controlRequest(wd, code, record, size, &status, 4, &returned, &overlapped) &&
      GetLastError() == ERROR_IO_PENDING)
    qav::port::overlappedResult(wd, &overlapped, &returned, TRUE);
  CloseHandle(overlapped.hEvent);
  return status;
}

// A PCI scan for the card as the device layer sends WinDriver requests, with
// an OVERLAPPED and its event; the count starts at a value no driver gives.
struct Scan {
  uint8_t record[2016] = {};
  uint32_t status = kWdNotCompleted;
  OVERLAPPED overlapped{};
  DWORD returned = 0;
  Scan() {
    put32(record, 0, kCardVendor);
    put32(record, 4, kCardDevice);
    put32(record, 8, 0xFFFFFFFF);
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~Scan() { CloseHandle(overlapped.hEvent); }
  Scan(const Scan &) = delete;
  Scan &operator=(const Scan &) = delete;
  BOOL send(HANDLE wd) {
    return qav::port::controlRequest(wd, kWdScan, record, sizeof record, &status, 4, &returned, &overlapped);
  }
  bool signalled() const { return WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0; }
};

// Memory whose addresses fit the records' 32-bit address fields.
uint8_t *lowMemory(SIZE_T size) {
  for (uintptr_t at = 0x20000000; at < 0x7FF00000; at += 0x10000) {
    void *memory = VirtualAlloc(reinterpret_cast<void *>(at), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (memory) return static_cast<uint8_t *>(memory);
  }
  return nullptr;
}
uint32_t field(const void *address) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)); }

// Through `wd`, everything WinDriver keeps for a handle: the card's
// registration, a locked DMA buffer, a plug-in open for `unique_id`, the
// handler it hooks and a listener on it. `low` holds the plug-in's records.
void takeThroughWinDriver(HANDLE wd, int card, const char *unique_id, uint8_t *low) {
  uint8_t info[816] = {};
  put32(info, 0, kCardBus);
  put32(info, 4, kCardSlot);
  put32(info, 8, kCardFunc);
  ASSERT_EQ(wdSend(wd, kWdCardInfo, info, sizeof info), 0u);
  uint8_t registration[948] = {};
  memcpy(registration, info + 12, 804);
  for (uint32_t i = 0; i < get32(registration, 0); ++i) put32(registration, 4 + 40 * i + 4, 0);
  ASSERT_EQ(wdSend(wd, kWdRegister, registration, sizeof registration), 0u);
  static uint8_t dma[4128];
  memset(dma, 0, sizeof dma);
  put32(dma, 12, 0x1000);
  put32(dma, 16, 9);
  put32(dma, 24, get32(registration, 808));
  ASSERT_EQ(wdSend(wd, kWdDmaLock, dma, sizeof dma), 0u);

  memset(low, 0, 0x8000);
  strcpy(reinterpret_cast<char *>(low), "QAVKP");
  uint8_t *open_data = low + 0x100;
  put32(open_data, 0, 1);
  strcpy(reinterpret_cast<char *>(open_data + 4), unique_id);
  uint8_t open[16] = {};
  put32(open, 4, field(low));
  put32(open, 12, field(open_data));
  ASSERT_EQ(wdSend(wd, kWdPluginOpen, open, sizeof open), 0u);
  const uint32_t plugin = get32(open, 0);
  uint8_t enable[56] = {};
  put32(enable, 0, 0x7000 + static_cast<uint32_t>(card));   // the interrupt item's kernel handle
  put32(enable, 16, plugin);
  put32(enable, 24, field(low + 0x1000));
  ASSERT_EQ(wdSend(wd, kWdIntEnable, enable, sizeof enable), 0u);
  uint8_t *listener = low + 0x4000;
  put32(listener, 0, 1);
  put32(listener, 516, 4);
  strcpy(reinterpret_cast<char *>(listener + 520), unique_id);
  uint8_t call[16] = {};
  put32(call, 0, plugin);
  put32(call, 4, 2);   // add listener
  put32(call, 8, field(listener));
  ASSERT_EQ(wdSend(wd, kWdPluginCall, call, sizeof call), 0u);
  ASSERT_EQ(get32(listener, 592), 1u) << "listener added";
}

class SimMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qavsim::resetMachine());
    board_ = qavsim::addBoard(qavsim::winrtPciBoard(3)
                                  .section(0x0FEB0010, 0x10000)
                                  .section(0xFD000000, 0x4000000)
                                  .interrupt(11)
                                  .interfacePath("\\\\?\\pci#ven_1a2b&dev_0003#4&1c0#{6a3f0000-1b2c-4d5e-8f90-a1b2c3d4e5f6}"));
    ASSERT_GE(board_, 0);
  }
  int board_ = -1;
};

TEST_F(SimMachine, OpensByEachNameAndJournalsTheRefusedOnes) {
  struct Case {
    const char *path;
    bool opens;
  } cases[] = {
      {"\\\\.\\WRTdev3", true},
      {"\\\\.\\ArvendaleDev3", true},
      {"\\\\?\\PCI#VEN_1A2B&DEV_0003#4&1C0#{6A3F0000-1B2C-4D5E-8F90-A1B2C3D4E5F6}", true},
      {"\\\\.\\WRTdev4", false},
      {"\\\\.\\WRTdev03", false},
      {"\\\\.\\ArvendaleDev", false},
      {"\\\\.\\WRTdev3x", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    qavsim::clearJournal();
    SetLastError(0xDEAD);
    HANDLE h = qav::port::openDevicePath(c.path, 0, kShareReadWrite, OPEN_EXISTING, 0);
    DWORD error = GetLastError();
    std::vector<JournalRecord> j = qavsim::journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].kind, JournalRecord::kOpen);
    EXPECT_EQ(j[0].pid, GetCurrentProcessId());
    EXPECT_EQ(j[0].path, c.path);
    EXPECT_EQ(j[0].access, 0u);
    EXPECT_EQ(j[0].share, static_cast<DWORD>(kShareReadWrite));
    EXPECT_EQ(j[0].creation, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(j[0].flags, 0u);
    if (c.opens) {
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(j[0].device, board_);
      EXPECT_EQ(j[0].handle, reinterpret_cast<uintptr_t>(h));
      EXPECT_EQ(j[0].error, 0u);
      EXPECT_TRUE(qav::port::closeDevice(h));
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(error, 2u);
      EXPECT_EQ(j[0].device, -1);
      EXPECT_EQ(j[0].handle, 0u);
      EXPECT_EQ(j[0].error, 2u);
    }
  }
}

TEST_F(SimMachine, BoardWithoutADriverNameIsNotFoundByIt) {
  int legacy_only = qavsim::addBoard(qavsim::winrtIsaBoard(5).withoutNamedWdmName());
  ASSERT_GE(legacy_only, 0);
  EXPECT_EQ(openPath("\\\\.\\ArvendaleDev5"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 2u);
  HANDLE h = openPath("\\\\.\\WRTdev5");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(qavsim::journal().back().device, legacy_only);
  EXPECT_TRUE(qav::port::closeDevice(h));
}

TEST_F(SimMachine, ConfigurationBlockCarriesBusSectionsAndInterrupt) {
  HANDLE h = openPath("\\\\.\\WRTdev3");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  qavsim::clearJournal();
  uint8_t block[176];
  memset(block, 0xCC, sizeof block);
  Sent sent = send(h, kGetConfiguration, nullptr, 0, block, sizeof block);
  ASSERT_TRUE(sent.ok);
  EXPECT_EQ(sent.returned, 176u);
  std::vector<uint8_t> expected(176, 0);
  auto put = [&](size_t offset, uint32_t value) {
    std::vector<uint8_t> b = le32s({value});
    std::copy(b.begin(), b.end(), expected.begin() + offset);
  };
  put(8, 5);
  put(20, 2);
  put(24, 11);
  put(80, 0x0FEB0010);
  put(84, 0xFD000000);
  put(104, 0x10000);
  put(108, 0x4000000);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 176), expected);

  std::vector<JournalRecord> j = qavsim::journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].kind, JournalRecord::kRequest);
  EXPECT_EQ(j[0].device, board_);
  EXPECT_EQ(j[0].handle, reinterpret_cast<uintptr_t>(h));
  EXPECT_EQ(j[0].code, kGetConfiguration);
  EXPECT_EQ(j[0].in_size, 0u);
  EXPECT_EQ(j[0].out_size, 176u);
  EXPECT_FALSE(j[0].overlapped);
  EXPECT_TRUE(j[0].record.empty());
  EXPECT_FALSE(j[0].malformed);
  EXPECT_EQ(j[0].error, 0u);
  EXPECT_TRUE(qav::port::closeDevice(h));
}

// The driver maps page-aligned: the answer is the page that holds the
// physical address, below 2 GB, and its memory is the board's.
TEST_F(SimMachine, MapAnswersThePageBelow2GbAndUnmapTakesAnyAddressInIt) {
  HANDLE h = openPath("\\\\.\\ArvendaleDev3");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  qavsim::clearJournal();
  uint32_t user = mapSection(h, 0x0FEB0010, 0x10000);
  ASSERT_NE(user, 0u);
  EXPECT_LT(user, 0x80000000u);
  EXPECT_EQ(user & 0xFFF, 0u);
  // A section longer than the map asks for: only the asked part is mapped.
  uint32_t carrier = mapSection(h, 0xFD000000, 0x3000000);
  ASSERT_NE(carrier, 0u);
  EXPECT_LT(carrier, 0x80000000u);

  auto *region = reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(user | 0x010));
  region[0] = 0x11223344;
  uint32_t read = 0;
  ASSERT_TRUE(qavsim::readDeviceMemory(board_, 0x0FEB0010, &read, 4));
  EXPECT_EQ(read, 0x11223344u);
  uint32_t last = 0xA1B2C3D4;
  ASSERT_TRUE(qavsim::writeDeviceMemory(board_, 0x0FEB0010 + 0xFFFC, &last, 4));
  EXPECT_EQ(region[0xFFFC / 4], 0xA1B2C3D4u);
  auto *far_end = reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(carrier) + 0x2FFFFFC);
  *far_end = 0x5A5A5A5A;
  ASSERT_TRUE(qavsim::readDeviceMemory(board_, 0xFD000000 + 0x2FFFFFC, &read, 4));
  EXPECT_EQ(read, 0x5A5A5A5Au);

  EXPECT_TRUE(unmap(h, user | 0x010));
  EXPECT_TRUE(unmap(h, carrier));
  std::vector<JournalRecord> j = qavsim::journal();
  ASSERT_EQ(j.size(), 4u);
  const std::vector<uint8_t> records[] = {le32s({0x0FEB0010, 0x10000}), le32s({0xFD000000, 0x3000000}),
                                          le32s({user | 0x010}), le32s({carrier})};
  const DWORD codes[] = {kMapMemory, kMapMemory, kUnmapMemory, kUnmapMemory};
  const DWORD out_sizes[] = {4, 4, 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(j[i].kind, JournalRecord::kRequest);
    EXPECT_EQ(j[i].device, board_);
    EXPECT_EQ(j[i].code, codes[i]);
    EXPECT_EQ(j[i].in_size, records[i].size());
    EXPECT_EQ(j[i].out_size, out_sizes[i]);
    EXPECT_FALSE(j[i].overlapped);
    EXPECT_EQ(j[i].record, records[i]);
    EXPECT_FALSE(j[i].malformed);
    EXPECT_EQ(j[i].error, 0u);
  }

  // Unmapped now: neither address is known any more, and nothing outside
  // the sections is mapped.
  Sent again = send(h, kUnmapMemory, &user, 4, nullptr, 0);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, static_cast<DWORD>(ERROR_INVALID_ADDRESS));
  uint32_t outside[][2] = {{0x0FEB0000, 0x100}, {0x0FEB0010, 0x10001}, {0x0FEB0010, 0}, {0x10000000, 4}};
  for (auto &request : outside) {
    uint32_t answer = 0;
    Sent refused = send(h, kMapMemory, request, 8, &answer, 4);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    EXPECT_FALSE(qavsim::journal().back().malformed);
  }
  EXPECT_TRUE(qav::port::closeDevice(h));
}

// The leftovers report names what a process still holds, with its process
// id, until it lets go; a reset machine holds nothing.
TEST_F(SimMachine, LeftoversNameEveryHandleAndViewUntilReleased) {
  EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{});
  HANDLE h = openPath("\\\\.\\WRTdev3");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const uint32_t user = mapSection(h, 0x0FEB0010, 0x100);
  ASSERT_NE(user, 0u);
  char expected[2][128];
  snprintf(expected[0], sizeof expected[0], "process %lu holds WinRT driver handle 0x%llx (device %d)",
           GetCurrentProcessId(), static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)), board_);
  snprintf(expected[1], sizeof expected[1], "process %lu holds a WinRT memory map of device %d at 0x%08x",
           GetCurrentProcessId(), board_, user);
  EXPECT_EQ(qavsim::leftovers(), (std::vector<std::string>{expected[0], expected[1]}));
  EXPECT_TRUE(unmap(h, user));
  EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{expected[0]});
  EXPECT_TRUE(qav::port::closeDevice(h));
  EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{});

  ASSERT_NE(openPath("\\\\.\\WRTdev3"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(qavsim::leftovers().size(), 1u);
  ASSERT_TRUE(qavsim::resetMachine());
  EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{});
}

TEST_F(SimMachine, ConfigurationSpaceReadsRunTheItemInPlace) {
  const uint8_t space[] = {0x2B, 0x1A, 0x03, 0x00, 0x07, 0x01, 0x90, 0x02};
  ASSERT_TRUE(qavsim::writeConfigSpace(board_, 0, space, sizeof space));
  uint8_t tail[4] = {0xEF, 0xBE, 0xAD, 0xDE};
  ASSERT_TRUE(qavsim::writeConfigSpace(board_, 252, tail, sizeof tail));
  HANDLE h = openPath("\\\\.\\WRTdev3");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Case {
    uint32_t command, port, value;
  } cases[] = {
      {0x1001B, 0, 0x2B},       {0x1001B, 5, 0x01},       {0x1001C, 0, 0x1A2B},
      {0x1001C, 2, 0x0003},     {0x1001D, 4, 0x02900107}, {0x1001D, 252, 0xDEADBEEF},
      {0x1001B, 255, 0xDE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.port);
    qavsim::clearJournal();
    uint8_t item[12];
    std::vector<uint8_t> sent_item = le32s({c.command, c.port, 0});
    memcpy(item, sent_item.data(), 12);
    Sent sent = send(h, kProcessBuffer, item, 12, item, 12);
    ASSERT_TRUE(sent.ok);
    EXPECT_EQ(sent.returned, 12u);
    EXPECT_EQ(std::vector<uint8_t>(item, item + 12), le32s({c.command, c.port, c.value}));
    std::vector<JournalRecord> j = qavsim::journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].code, kProcessBuffer);
    EXPECT_EQ(j[0].in_size, 12u);
    EXPECT_EQ(j[0].out_size, 12u);
    EXPECT_EQ(j[0].record, sent_item);
    EXPECT_FALSE(j[0].malformed);
  }
  EXPECT_TRUE(qav::port::closeDevice(h));
}

// Wrong shapes fail with an error the library never gives for its own
// checks (not 87) and are journaled as malformed, with what was sent.
TEST_F(SimMachine, MalformedRequestsFailWithoutEffectAndAreJournaled) {
  HANDLE h = openPath("\\\\.\\WRTdev3");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t in[200] = {};
  uint8_t out[200] = {};
  std::vector<uint8_t> item = le32s({0x1001D, 0, 0});
  std::vector<uint8_t> high_port = le32s({0x1001D, 253, 0});
  std::vector<uint8_t> unknown_command = le32s({0x10099, 0, 0});
  OVERLAPPED overlapped{};
  struct Case {
    const char *what;
    DWORD code;
    const std::vector<uint8_t> *record;
    DWORD in_size, out_size;
    bool with_overlapped, with_returned;
  } cases[] = {
      {"configuration with input", kGetConfiguration, &item, 12, 176, false, true},
      {"configuration block short", kGetConfiguration, nullptr, 0, 172, false, true},
      {"configuration block long", kGetConfiguration, nullptr, 0, 180, false, true},
      {"configuration with overlapped", kGetConfiguration, nullptr, 0, 176, true, true},
      {"configuration without byte count", kGetConfiguration, nullptr, 0, 176, false, false},
      {"map with 4 bytes", kMapMemory, &item, 4, 4, false, true},
      {"map without answer", kMapMemory, &item, 8, 0, false, true},
      {"unmap with output", kUnmapMemory, &item, 4, 4, false, true},
      {"item in 12, out 8", kProcessBuffer, &item, 12, 8, false, true},
      {"item in 8, out 12", kProcessBuffer, &item, 8, 12, false, true},
      {"two items", kProcessBuffer, &item, 24, 24, false, true},
      {"unknown command", kProcessBuffer, &unknown_command, 12, 12, false, true},
      {"read past the configuration space", kProcessBuffer, &high_port, 12, 12, false, true},
      {"unknown code", 0x80002004, &item, 12, 12, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    qavsim::clearJournal();
    memset(in, 0, sizeof in);
    if (c.record) memcpy(in, c.record->data(), c.record->size());
    memset(out, 0xCC, sizeof out);
    DWORD returned = 0xDEAD;
    SetLastError(0);
    BOOL ok = qav::port::controlRequest(h, c.code, c.in_size ? in : nullptr, c.in_size, c.out_size ? out : nullptr,
                                        c.out_size, c.with_returned ? &returned : nullptr,
                                        c.with_overlapped ? &overlapped : nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), qavsim::kMalformedRequestError);
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(out[0], 0xCC);
    if (c.with_returned) {
      EXPECT_EQ(returned, 0u);
    }
    std::vector<JournalRecord> j = qavsim::journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_TRUE(j[0].malformed);
    EXPECT_EQ(j[0].error, qavsim::kMalformedRequestError);
    EXPECT_EQ(j[0].code, c.code);
    EXPECT_EQ(j[0].in_size, c.in_size);
    EXPECT_EQ(j[0].out_size, c.out_size);
    EXPECT_EQ(j[0].overlapped, c.with_overlapped);
    EXPECT_EQ(j[0].record, std::vector<uint8_t>(in, in + c.in_size));
  }
  EXPECT_TRUE(qav::port::closeDevice(h));
}

TEST_F(SimMachine, FaultsFailTheNthRequestAndAnswerChosenFields) {
  HANDLE h = openPath("\\\\.\\WRTdev3");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(qavsim::failRequest(kUnmapMemory, 2, 31));
  uint32_t first = mapSection(h, 0x0FEB0010, 0x1000);
  uint32_t second = mapSection(h, 0xFD000000, 0x1000);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  qavsim::clearJournal();
  EXPECT_TRUE(unmap(h, first));
  Sent refused = send(h, kUnmapMemory, &second, 4, nullptr, 0);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, 31u);
  // The failed unmap did nothing: the view is still there to unmap.
  EXPECT_TRUE(unmap(h, second));
  std::vector<JournalRecord> j = qavsim::journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].error, 0u);
  EXPECT_EQ(j[1].error, 31u);
  EXPECT_FALSE(j[1].malformed);
  EXPECT_EQ(j[1].record, le32s({second}));
  EXPECT_EQ(j[2].error, 0u);

  ASSERT_TRUE(qavsim::failRequest(kMapMemory, 0, 5));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mapSection(h, 0x0FEB0010, 0x1000), 0u);
  qavsim::clearFaults();
  uint32_t again = mapSection(h, 0x0FEB0010, 0x1000);
  EXPECT_NE(again, 0u);
  EXPECT_TRUE(unmap(h, again));

  for (uint32_t count : {0u, 7u, 33u}) {
    SCOPED_TRACE(count);
    qavsim::clearFaults();
    ASSERT_TRUE(qavsim::answerField(kGetConfiguration, 20, count));
    ASSERT_TRUE(qavsim::answerField(kGetConfiguration, 24, 0));
    uint8_t block[176];
    ASSERT_TRUE(send(h, kGetConfiguration, nullptr, 0, block, 176).ok);
    EXPECT_EQ(le32(block, 20), count);
    EXPECT_EQ(le32(block, 24), 0u);
    EXPECT_EQ(le32(block, 8), 5u);
    EXPECT_EQ(le32(block, 80), 0x0FEB0010u);
  }
  EXPECT_TRUE(qav::port::closeDevice(h));
}

// Opens and closes count in the order the journal lists them, failed ones
// too. No driver refuses a close: a close fault is the handle closed behind
// the caller's back, so the handle is gone for real and for the machine, and
// the close fails as a close of a value no longer the process's does.
TEST_F(SimMachine, FaultsFailTheNthOpenAndCloseTheNthCloseBehindTheCallersBack) {
  ASSERT_TRUE(qavsim::failRequest(qavsim::kDriverOpen, 2, ERROR_ACCESS_DENIED));
  ASSERT_TRUE(qavsim::failRequest(qavsim::kDriverClose, 2, ERROR_SHARING_VIOLATION));
  HANDLE a = openPath("\\\\.\\WRTdev3");
  SetLastError(0);
  HANDLE refused = openPath("\\\\.\\WRTdev3");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE b = openPath("\\\\.\\WRTdev3");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_EQ(refused, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(qav::port::closeDevice(a));
  SetLastError(0);
  EXPECT_FALSE(qav::port::closeDevice(b));
  EXPECT_EQ(GetLastError(), qavsim::kUnknownHandleError) << "whatever error the fault names";
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(b)) << "the real object is closed";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{});
  uint8_t block[176];
  Sent after = send(b, kGetConfiguration, nullptr, 0, block, 176);
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.error, qavsim::kUnknownHandleError);

  std::vector<JournalRecord> j = qavsim::journal();
  ASSERT_EQ(j.size(), 6u);
  const JournalRecord::Kind kinds[6] = {JournalRecord::kOpen,  JournalRecord::kOpen,  JournalRecord::kOpen,
                                        JournalRecord::kClose, JournalRecord::kClose, JournalRecord::kRequest};
  const DWORD errors[6] = {0, ERROR_ACCESS_DENIED, 0, 0, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE};
  const int devices[6] = {board_, board_, board_, board_, board_, -1};
  for (size_t i = 0; i < j.size(); ++i) {
    EXPECT_EQ(j[i].kind, kinds[i]) << i;
    EXPECT_EQ(j[i].error, errors[i]) << i;
    EXPECT_EQ(j[i].device, devices[i]) << i;
  }
}

// The value a close fault freed goes to the next object the process makes
// (the lowest free slot), and a second close of the value closes that object:
// the close of a value the machine does not know reaches the platform.
TEST_F(SimMachine, ASecondCloseOfTheValueReachesTheObjectThatTookIt) {
  HANDLE h = openPath("\\\\.\\WRTdev3");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(qavsim::failRequest(qavsim::kDriverClose, 1, ERROR_ACCESS_DENIED));
  EXPECT_FALSE(qav::port::closeDevice(h));
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(event, h) << "the freed value is handed out again";
  qavsim::clearJournal();
  SetLastError(0xDEAD);
  EXPECT_TRUE(qav::port::closeDevice(h));
  EXPECT_EQ(GetLastError(), 0u);
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED) << "the event is closed";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(qav::port::closeDevice(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  std::vector<JournalRecord> j = qavsim::journal();
  ASSERT_EQ(j.size(), 2u);
  for (const JournalRecord &r : j) {
    EXPECT_EQ(r.kind, JournalRecord::kClose);
    EXPECT_EQ(r.device, -1);
    EXPECT_EQ(r.handle, reinterpret_cast<uintptr_t>(h));
  }
  EXPECT_EQ(j[0].error, 0u);
  EXPECT_EQ(j[1].error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A driver handle's close lets go of what was taken through it, as the
// driver's clean-up does, whether the library closed it or it was closed
// behind its back; another handle of the process keeps what it took. The
// clean-up is not journaled: the close is one record.
TEST_F(SimMachine, ClosingAHandleLetsGoOfWhatWasTakenThroughItOnly) {
  struct Case {
    const char *what;
    bool faulted;
    bool list_through_closed;
  } cases[] = {
      {"closed, list through it", false, true},
      {"closed, list through the other", false, false},
      {"closed behind the back, list through it", true, true},
      {"closed behind the back, list through the other", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE kept = openPath("\\\\.\\WRTdev3");
    ASSERT_NE(kept, INVALID_HANDLE_VALUE);
    const uint32_t kept_map = mapSection(kept, 0x0FEB0010, 0x100);
    ASSERT_NE(kept_map, 0u);
    if (!c.list_through_closed) {
      ASSERT_TRUE(installList(kept));
    }
    const std::vector<std::string> before = qavsim::leftovers();
    HANDLE closed = openPath("\\\\.\\WRTdev3");
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    const uint32_t maps[2] = {mapSection(closed, 0x0FEB0010, 0x100), mapSection(closed, 0xFD000000, 0x3000)};
    ASSERT_NE(maps[0], 0u);
    ASSERT_NE(maps[1], 0u);
    if (c.list_through_closed) {
      ASSERT_TRUE(installList(closed));
    }
    EXPECT_EQ(qavsim::leftovers().size(), before.size() + 3 + (c.list_through_closed ? 1 : 0));

    if (c.faulted) {
      ASSERT_TRUE(qavsim::failRequest(qavsim::kDriverClose, 1, ERROR_ACCESS_DENIED));
    }
    qavsim::clearJournal();
    EXPECT_EQ(qav::port::closeDevice(closed), !c.faulted);
    EXPECT_EQ(qavsim::leftovers(), before);
    EXPECT_EQ(qavsim::installedList(board_).empty(), c.list_through_closed);
    for (uint32_t user : maps) EXPECT_FALSE(isMapped(user)) << std::hex << user;
    EXPECT_TRUE(isMapped(kept_map));
    std::vector<JournalRecord> j = qavsim::journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].kind, JournalRecord::kClose);
    EXPECT_EQ(j[0].device, board_);
    EXPECT_EQ(j[0].error, c.faulted ? qavsim::kUnknownHandleError : 0u);

    // The last handle goes with nothing undone by request: nothing is left.
    qavsim::clearFaults();
    EXPECT_TRUE(qav::port::closeDevice(kept));
    EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(qavsim::installedList(board_).empty());
    EXPECT_FALSE(isMapped(kept_map));
  }
}

// A handle closed past the port (CloseHandle elsewhere in the process) is
// still open to the machine, which cannot see that close; once an open gets
// its value again, what the old handle held goes as its close would have
// taken it.
TEST_F(SimMachine, AnOpenThatGetsTheValueOfAHandleClosedPastThePortLetsGoOfItsHoldings) {
  HANDLE old = openPath("\\\\.\\WRTdev3");
  ASSERT_NE(old, INVALID_HANDLE_VALUE);
  const uint32_t user = mapSection(old, 0x0FEB0010, 0x100);
  ASSERT_NE(user, 0u);
  ASSERT_TRUE(installList(old));
  ASSERT_TRUE(CloseHandle(old));
  // (Nothing here may make a handle: the open must get the freed value.)
  EXPECT_TRUE(isMapped(user));
  EXPECT_FALSE(qavsim::installedList(board_).empty());
  HANDLE again = openPath("\\\\.\\WRTdev3");
  ASSERT_EQ(again, old) << "the freed value is handed out again";
  // (Before the leftovers: the report's first call maps memory of its own.)
  EXPECT_FALSE(isMapped(user));
  EXPECT_EQ(qavsim::leftovers().size(), 1u) << "only the new handle";
  EXPECT_TRUE(qavsim::installedList(board_).empty());
  EXPECT_TRUE(qav::port::closeDevice(again));
  EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{});
}

// A handle closed past the port leaves its value to the next object the
// process makes. The machine knows its driver handles by their objects: a
// request on the value, whether it names an event now or nothing, fails as
// DeviceIoControl fails on an object that is no device (6) and reaches no
// board. That close was real, so the old handle's holdings are gone, and so
// is the machine's own hold on it; a close of the value is a plain
// CloseHandle of whatever has it.
TEST_F(SimMachine, ARequestOnAValueWhoseDriverHandleWasClosedPastThePortIsRefused) {
  struct Case {
    const char *what;
    bool taken;   // an event of the process takes the value
    BOOL closes;
    DWORD close_error;
  } cases[] = {
      {"value taken by an event", true, TRUE, 0},
      {"value left free", false, FALSE, ERROR_INVALID_HANDLE},
  };
  // The machine's own shared blocks are reached once, for the process's life.
  ASSERT_TRUE(qavsim::installedList(board_).empty());
  ASSERT_EQ(qavsim::leftovers(), std::vector<std::string>{});
  // No SCOPED_TRACE: its first use makes handles, which would take the
  // freed values under test.
  for (const Case &c : cases) {
    const std::set<uintptr_t> before = heldValues();
    HANDLE old = openPath("\\\\.\\WRTdev3");
    ASSERT_NE(old, INVALID_HANDLE_VALUE) << c.what;
    const uint32_t user = mapSection(old, 0x0FEB0010, 0x100);
    ASSERT_NE(user, 0u) << c.what;
    ASSERT_TRUE(CloseHandle(old)) << c.what;
    HANDLE event = c.taken ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
    if (c.taken) {
      ASSERT_EQ(event, old) << "the freed value is handed out again";
    }
    qavsim::clearJournal();
    uint8_t block[176];
    memset(block, 0xCC, sizeof block);
    Sent sent = send(old, kGetConfiguration, nullptr, 0, block, sizeof block);
    EXPECT_FALSE(sent.ok) << c.what;
    EXPECT_EQ(sent.error, static_cast<DWORD>(ERROR_INVALID_HANDLE)) << c.what;
    EXPECT_EQ(sent.returned, 0u) << c.what;
    EXPECT_EQ(block[0], 0xCC) << c.what;
    EXPECT_FALSE(isMapped(user)) << c.what << ": the old handle's map went with its close";
    EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{}) << c.what;
    if (c.taken) {
      EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the event is untouched";
    }

    SetLastError(0xDEAD);
    const BOOL closed = qav::port::closeDevice(old);
    const DWORD close_error = GetLastError();
    EXPECT_EQ(closed, c.closes) << c.what;
    EXPECT_EQ(close_error, c.close_error) << c.what;
    if (c.taken) {
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED) << "the close reached the event";
    }
    std::vector<JournalRecord> j = qavsim::journal();
    ASSERT_EQ(j.size(), 2u) << c.what;
    const JournalRecord::Kind kinds[2] = {JournalRecord::kRequest, JournalRecord::kClose};
    const DWORD errors[2] = {ERROR_INVALID_HANDLE, c.close_error};
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(j[i].kind, kinds[i]) << c.what << " " << i;
      EXPECT_EQ(j[i].device, -1) << c.what << " " << i;
      EXPECT_EQ(j[i].handle, reinterpret_cast<uintptr_t>(old)) << c.what << " " << i;
      EXPECT_EQ(j[i].error, errors[i]) << c.what << " " << i;
    }
    EXPECT_EQ(heldValues(), before) << c.what << ": nothing of the machine's is left in the process";
  }
}

// A request still pending when its handle closes is cancelled: its
// OVERLAPPED completes as aborted and its event is set.
TEST_F(SimMachine, ClosingAHandleCancelsItsPendingRequests) {
  ASSERT_GE(addCard(), 0);
  HANDLE wd = openPath("\\\\.\\wdsim");
  ASSERT_NE(wd, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(qavsim::delayRequest(kWdScan, 0));
  Scan scan;
  EXPECT_FALSE(scan.send(wd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_FALSE(scan.signalled());
  EXPECT_TRUE(qav::port::closeDevice(wd));
  EXPECT_TRUE(scan.signalled());
  EXPECT_EQ(scan.overlapped.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(scan.overlapped.InternalHigh, 0u);
  EXPECT_EQ(scan.status, kWdNotCompleted);
  EXPECT_EQ(get32(scan.record, 8), 0xFFFFFFFFu) << "the scan never ran";
}

// A request pending on a handle closed past the port was cancelled by that
// close. GetOverlappedResult reads the OVERLAPPED, so its query answers
// ERROR_OPERATION_ABORTED, whatever the value names now; a new request on
// the value is refused before any I/O starts: its OVERLAPPED stays marked
// pending and its event unset.
TEST_F(SimMachine, ARequestPendingOnAHandleClosedPastThePortAnswersAborted) {
  ASSERT_GE(addCard(), 0);
  HANDLE wd = openPath("\\\\.\\wdsim");
  ASSERT_NE(wd, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(qavsim::delayRequest(kWdScan, 0));
  Scan pending, later;
  EXPECT_FALSE(pending.send(wd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(CloseHandle(wd));
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(event, wd) << "the freed value is handed out again";
  qavsim::clearJournal();

  SetLastError(0);
  EXPECT_FALSE(qav::port::overlappedResult(wd, &pending.overlapped, &pending.returned, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_TRUE(pending.signalled());
  EXPECT_EQ(pending.overlapped.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(pending.returned, 0u);
  EXPECT_EQ(pending.status, kWdNotCompleted);
  EXPECT_EQ(get32(pending.record, 8), 0xFFFFFFFFu) << "the scan never ran";

  SetLastError(0);
  EXPECT_FALSE(later.send(wd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(later.overlapped.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
  EXPECT_FALSE(later.signalled());
  EXPECT_EQ(later.status, kWdNotCompleted);
  EXPECT_EQ(get32(later.record, 8), 0xFFFFFFFFu);

  std::vector<JournalRecord> j = qavsim::journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].kind, JournalRecord::kOverlappedResult);
  EXPECT_EQ(j[0].error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(j[1].kind, JournalRecord::kRequest);
  EXPECT_EQ(j[1].error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  for (const JournalRecord &r : j) EXPECT_EQ(r.device, -1);
  EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{});
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the event is untouched";
  CloseHandle(event);
}

// The same for WinDriver: the card's registration, DMA locks, plug-in opens,
// the handler hooked and the listener added through a handle go with it.
TEST_F(SimMachine, ClosingAWinDriverHandleLetsGoOfWhatWasTakenThroughItOnly) {
  const int card = addCard();
  ASSERT_GE(card, 0);
  uint8_t *low[2] = {lowMemory(0x8000), lowMemory(0x8000)};
  ASSERT_NE(low[0], nullptr);
  ASSERT_NE(low[1], nullptr);
  for (bool faulted : {false, true}) {
    SCOPED_TRACE(faulted ? "closed behind the back" : "closed");
    HANDLE kept = openPath("\\\\.\\wdsim");
    ASSERT_NE(kept, INVALID_HANDLE_VALUE);
    ASSERT_NO_FATAL_FAILURE(takeThroughWinDriver(kept, card, "qav_kept", low[0]));
    const std::vector<std::string> before = qavsim::leftovers();
    EXPECT_EQ(before.size(), 6u);
    HANDLE closed = openPath("\\\\.\\wdsim");
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_NO_FATAL_FAILURE(takeThroughWinDriver(closed, card, "qav_closed", low[1]));
    EXPECT_EQ(qavsim::leftovers().size(), 12u);
    EXPECT_TRUE(qavsim::pluginDevice("qav_closed").hooked);

    if (faulted) {
      ASSERT_TRUE(qavsim::failRequest(qavsim::kDriverClose, 1, ERROR_ACCESS_DENIED));
    }
    qavsim::clearJournal();
    EXPECT_EQ(qav::port::closeDevice(closed), !faulted);
    EXPECT_EQ(qavsim::leftovers(), before);
    qavsim::PluginDevice gone = qavsim::pluginDevice("qav_closed");
    EXPECT_FALSE(gone.hooked);
    EXPECT_TRUE(gone.listener_pids.empty());
    qavsim::PluginDevice kept_device = qavsim::pluginDevice("qav_kept");
    EXPECT_TRUE(kept_device.hooked);
    EXPECT_EQ(kept_device.listener_pids, std::vector<DWORD>{GetCurrentProcessId()});
    std::vector<JournalRecord> j = qavsim::journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].kind, JournalRecord::kClose);
    EXPECT_EQ(j[0].device, qavsim::kWinDriverDevice);

    qavsim::clearFaults();
    EXPECT_TRUE(qav::port::closeDevice(kept));
    EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(qavsim::pluginDevice("qav_kept").hooked);
  }
}

// A dead board: from the nth well-formed request to it on, whatever the code,
// every request fails with the fault's error and does nothing. Malformed
// requests and requests to other boards do not count; opens still open and a
// close still closes and lets go.
TEST_F(SimMachine, ADeadBoardFailsEveryRequestFromTheNthOn) {
  const int other = qavsim::addBoard(qavsim::winrtPciBoard(4).section(0x0FEC0000, 0x1000));
  ASSERT_GE(other, 0);
  HANDLE h = openPath("\\\\.\\WRTdev3");
  HANDLE o = openPath("\\\\.\\WRTdev4");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_NE(o, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(qavsim::failDeviceFrom(board_, 3, ERROR_GEN_FAILURE));
  uint8_t block[176];
  EXPECT_TRUE(send(h, kGetConfiguration, nullptr, 0, block, sizeof block).ok);
  EXPECT_EQ(send(h, kGetConfiguration, nullptr, 0, block, 172).error, qavsim::kMalformedRequestError);
  EXPECT_TRUE(send(o, kGetConfiguration, nullptr, 0, block, sizeof block).ok);
  const uint32_t user = mapSection(h, 0x0FEB0010, 0x100);
  ASSERT_NE(user, 0u) << "the second request";

  HANDLE later = openPath("\\\\.\\WRTdev3");
  ASSERT_NE(later, INVALID_HANDLE_VALUE) << "an open is no request";
  qavsim::clearJournal();
  uint32_t map_request[2] = {0x0FEB0010, 0x100};
  uint32_t item[3] = {0x1001B, 0, 0};
  struct Case {
    const char *what;
    HANDLE device;
    DWORD code;
    void *in;
    DWORD in_size, out_size;
  } cases[] = {
      {"unmap", h, kUnmapMemory, const_cast<uint32_t *>(&user), 4, 0},
      {"map", h, kMapMemory, map_request, 8, 4},
      {"configuration", h, kGetConfiguration, nullptr, 0, 176},
      {"configuration space", later, kProcessBuffer, item, 12, 12},
      {"list", later, kSetInterruptBuffer, nullptr, 0, kInterruptListSize},
  };
  static uint8_t out[kInterruptListSize];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    memset(out, 0xCC, sizeof out);
    Sent sent = send(c.device, c.code, c.in, c.in_size, c.out_size ? out : nullptr, c.out_size);
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.error, static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(sent.returned, 0u);
    EXPECT_EQ(out[0], 0xCC);
  }
  EXPECT_TRUE(isMapped(user)) << "the failed unmap did nothing";
  EXPECT_TRUE(qavsim::installedList(board_).empty());
  EXPECT_TRUE(send(o, kGetConfiguration, nullptr, 0, block, sizeof block).ok) << "the other board works";
  std::vector<JournalRecord> j = qavsim::journal();
  ASSERT_EQ(j.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(j[i].device, board_) << i;
    EXPECT_EQ(j[i].error, static_cast<DWORD>(ERROR_GEN_FAILURE)) << i;
    EXPECT_FALSE(j[i].malformed) << i;
  }

  EXPECT_TRUE(qav::port::closeDevice(h));
  EXPECT_FALSE(isMapped(user)) << "the close let the map go";
  EXPECT_TRUE(qav::port::closeDevice(later));
  qavsim::clearFaults();
  HANDLE revived = openPath("\\\\.\\WRTdev3");
  EXPECT_TRUE(send(revived, kGetConfiguration, nullptr, 0, block, sizeof block).ok);
  EXPECT_TRUE(qav::port::closeDevice(revived));
  EXPECT_TRUE(qav::port::closeDevice(o));
  EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{});
}

// WinDriver serves every card as one device and refuses in its status word:
// a request to a dead WinDriver completes, its OVERLAPPED too, answering the
// fault's error as its status and writing nothing else into the record,
// also when it was held back until its result was waited for.
TEST_F(SimMachine, ADeadWinDriverAnswersTheErrorAsEveryStatus) {
  ASSERT_GE(addCard(), 0);
  HANDLE wd = openPath("\\\\.\\wdsim");
  ASSERT_NE(wd, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(qavsim::failDeviceFrom(qavsim::kWinDriverDevice, 2, kWdNotCompleted));
  Scan first;
  ASSERT_EQ(wdSend(wd, kWdScan, first.record, sizeof first.record), 0u);
  EXPECT_EQ(get32(first.record, 8), 1u) << "the first request is served";

  for (bool delayed : {false, true}) {
    SCOPED_TRACE(delayed ? "held back" : "at once");
    if (delayed) {
      ASSERT_TRUE(qavsim::delayRequest(kWdScan, 0));
    }
    Scan scan;
    scan.status = 0;   // not the refusal: the driver must write it
    const std::vector<uint8_t> sent(scan.record, scan.record + sizeof scan.record);
    SetLastError(0);
    const BOOL ok = scan.send(wd);
    if (delayed) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
      EXPECT_FALSE(scan.signalled());
      EXPECT_TRUE(qav::port::overlappedResult(wd, &scan.overlapped, &scan.returned, TRUE));
    } else {
      EXPECT_TRUE(ok);
    }
    EXPECT_EQ(scan.returned, 4u);
    EXPECT_EQ(scan.status, kWdNotCompleted);
    EXPECT_TRUE(scan.signalled());
    EXPECT_EQ(scan.overlapped.Internal, 0u);
    EXPECT_EQ(scan.overlapped.InternalHigh, 4u);
    EXPECT_EQ(std::vector<uint8_t>(scan.record, scan.record + sizeof scan.record), sent)
        << "nothing written into the record";
  }
  uint8_t block[176];
  HANDLE winrt = openPath("\\\\.\\WRTdev3");
  EXPECT_TRUE(send(winrt, kGetConfiguration, nullptr, 0, block, sizeof block).ok) << "WinRT boards work";
  EXPECT_TRUE(qav::port::closeDevice(winrt));
  EXPECT_TRUE(qav::port::closeDevice(wd));
}

TEST_F(SimMachine, ADeadDeviceIsAWinRTBoardOrWinDriver) {
  const int card = addCard();
  ASSERT_GE(card, 0);
  struct Case {
    int device;
    DWORD error;
    bool taken;
  } cases[] = {
      {board_, ERROR_GEN_FAILURE, true}, {qavsim::kWinDriverDevice, 0x20000006, true},
      {board_, 0, false},                {card, ERROR_GEN_FAILURE, false},
      {card + 1, ERROR_GEN_FAILURE, false}, {-1, ERROR_GEN_FAILURE, false},
      {qavsim::kMaxBoards, ERROR_GEN_FAILURE, false},
  };
  for (const Case &c : cases) EXPECT_EQ(qavsim::failDeviceFrom(c.device, 1, c.error), c.taken) << c.device;
}

// Requests on a value that is no driver handle fail with 6. Its close goes to
// the platform: a handle of this process the simulator never handed out is
// closed, as CloseHandle would; a closed value or 0 fails with 6.
TEST_F(SimMachine, HandlesAreRealUniqueAndRefusedOnceClosed) {
  HANDLE a = openPath("\\\\.\\WRTdev3");
  HANDLE b = openPath("\\\\.\\WRTdev3");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_NE(a, b);
  // A handle of this process the simulator never handed out.
  HANDLE stranger = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(stranger, nullptr);
  EXPECT_TRUE(qav::port::closeDevice(a));
  // What the platform answers for the current-process pseudo handle.
  SetLastError(0);
  const BOOL pseudo_closes = CloseHandle(INVALID_HANDLE_VALUE);
  const DWORD pseudo_error = pseudo_closes ? 0 : GetLastError();
  qavsim::clearJournal();
  uint8_t block[176];
  struct Case {
    const char *what;
    HANDLE h;
    BOOL closes;
    DWORD close_error;
  } cases[] = {
      {"closed", a, FALSE, ERROR_INVALID_HANDLE},
      {"stranger", stranger, TRUE, 0},
      {"pseudo handle", INVALID_HANDLE_VALUE, pseudo_closes, pseudo_error},
      {"null", nullptr, FALSE, ERROR_INVALID_HANDLE},
  };
  // No SCOPED_TRACE here: its first use makes handles, which would take the
  // freed values under test.
  for (const Case &c : cases) {
    Sent sent = send(c.h, kGetConfiguration, nullptr, 0, block, 176);
    EXPECT_FALSE(sent.ok) << c.what;
    EXPECT_EQ(sent.error, static_cast<DWORD>(ERROR_INVALID_HANDLE)) << c.what;
    SetLastError(0xDEAD);
    const BOOL closed = qav::port::closeDevice(c.h);
    const DWORD error = closed ? 0 : GetLastError();
    EXPECT_EQ(closed, c.closes) << c.what;
    EXPECT_EQ(error, c.close_error) << c.what;
  }
  std::vector<JournalRecord> j = qavsim::journal();
  ASSERT_EQ(j.size(), 8u);
  for (size_t i = 0; i < j.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(j[i].kind, i % 2 ? JournalRecord::kClose : JournalRecord::kRequest);
    EXPECT_EQ(j[i].device, -1);
    EXPECT_EQ(j[i].error, i % 2 ? cases[i / 2].close_error : static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  // The stranger is gone: the close reached it.
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(stranger));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(send(b, kGetConfiguration, nullptr, 0, block, 176).ok);
  EXPECT_TRUE(qav::port::closeDevice(b));
  EXPECT_FALSE(qav::port::closeDevice(b));
}

// A journal that filled up says so instead of looking complete.
TEST_F(SimMachine, FullJournalCountsWhatItDropped) {
  int refused = 0;
  for (int i = 0; i < 5000; ++i) {
    if (openPath("\\\\.\\WRTdev9") == INVALID_HANDLE_VALUE) refused++;
  }
  ASSERT_EQ(refused, 5000);
  size_t journaled = qavsim::journal().size();
  EXPECT_GE(journaled, 2048u);
  EXPECT_EQ(journaled + qavsim::journalDropped(), 5000u);
  qavsim::clearJournal();
  EXPECT_EQ(qavsim::journalDropped(), 0u);
  EXPECT_TRUE(qavsim::journal().empty());
}

// Both processes map the same board; what one writes through its mapping the
// other reads through its own, and the journal names the helper's process.
TEST_F(SimMachine, SecondProcessSeesTheSameMachineAndDeviceMemory) {
  HANDLE h = openPath("\\\\.\\WRTdev3");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint32_t user = mapSection(h, 0x0FEB0010, 0x10000);
  ASSERT_NE(user, 0u);
  auto *region = reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(user | 0x010));
  region[0] = 0x11223344;
  region[1] = 0;
  qavsim::clearJournal();

  qavtest::RunningHelper helper("sim_helper.exe", qavtest::kDefaultWindows, "\\\\.\\WRTdev3 11223344 a5a5a5a5");
  ASSERT_TRUE(helper.started());
  DWORD exit_code = 0xFFFF;
  ASSERT_TRUE(helper.wait(60000, &exit_code));
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(region[1], 0xA5A5A5A5u);

  std::vector<JournalRecord> j = qavsim::journal();
  ASSERT_EQ(j.size(), 5u);
  const JournalRecord::Kind kinds[] = {JournalRecord::kOpen, JournalRecord::kRequest, JournalRecord::kRequest,
                                       JournalRecord::kRequest, JournalRecord::kClose};
  const DWORD codes[] = {0, kGetConfiguration, kMapMemory, kUnmapMemory, 0};
  for (size_t i = 0; i < j.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(j[i].pid, helper.pid());
    EXPECT_EQ(j[i].kind, kinds[i]);
    EXPECT_EQ(j[i].code, codes[i]);
    EXPECT_EQ(j[i].device, board_);
    EXPECT_EQ(j[i].error, 0u);
  }
  EXPECT_EQ(j[2].record, le32s({0x0FEB0010, 0x10000}));
  EXPECT_TRUE(unmap(h, user));
  EXPECT_TRUE(qav::port::closeDevice(h));
}

// The shipped DLL goes to Windows drivers, the test build of it to the
// simulated machine; both export the same.
TEST(SimulatedLibrary, OnlyThePortDiffersFromTheShippedOne) {
  // The file of this build, and the shipped file of the other build.
  const std::string file = qavtest::kBuild64 ? "qav_install_64.dll" : "qav_install.dll";
  const std::string other = qavtest::kBuild64 ? "x86\\bin\\qav_install.dll" : "x64\\bin\\qav_install_64.dll";
  std::string test_build = qavtest::programFolder() + "\\" + file;
  std::string shipped = qavtest::programFolder() + "\\..\\" + file;
  qavtest::PeTables sim = qavtest::readPeTables(test_build);
  qavtest::PeTables real = qavtest::readPeTables(shipped);
  ASSERT_TRUE(sim.ok);
  ASSERT_TRUE(real.ok);
  EXPECT_EQ(sim.exports, real.exports);
  const std::set<std::string> &real_kernel = real.imports["KERNEL32.DLL"];
  const std::set<std::string> &sim_kernel = sim.imports["KERNEL32.DLL"];
  for (const char *call : {"DeviceIoControl", "GetOverlappedResult"}) {
    EXPECT_EQ(real_kernel.count(call), 1u) << call;
    EXPECT_EQ(sim_kernel.count(call), 0u) << call;
  }
  auto contains = [](const std::string &path, const std::string &text) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    std::string bytes(GetFileSize(f, nullptr), '\0');
    DWORD n = 0;
    ReadFile(f, &bytes[0], static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(f);
    return bytes.find(text) != std::string::npos;
  };
  // Every name of the simulated machine starts with "qavsim": none is in
  // either shipped file.
  EXPECT_TRUE(contains(test_build, "qavsim_machine_state"));
  const std::string shipped_other = qavtest::programFolder() + "\\..\\..\\..\\" + other;
  for (const std::string &file : {shipped, shipped_other}) {
    EXPECT_FALSE(contains(file, "qavsim")) << file;
    qavtest::PeTables tables = qavtest::readPeTables(file);
    ASSERT_TRUE(tables.ok) << file;
    EXPECT_EQ(tables.exports, real.exports) << file;
    for (const char *call : {"DeviceIoControl", "GetOverlappedResult"})
      EXPECT_EQ(tables.imports["KERNEL32.DLL"].count(call), 1u) << file << " " << call;
  }
}

}  // namespace
