// The simulated machine itself: what its WinRT driver answers, what the
// journal keeps, how malformed requests and faults come out, handles, and one
// machine across two real processes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driverport.h"
#include "pefile.h"
#include "process.h"
#include "simmachine.h"

using qavsim::JournalRecord;

namespace {

// The WinRT driver interface as the device layer uses it.
constexpr DWORD kProcessBuffer = 0x80002000;
constexpr DWORD kGetConfiguration = 0x80002010;
constexpr DWORD kMapMemory = 0x80002018;
constexpr DWORD kUnmapMemory = 0x8000201C;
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

// Opens and closes count in the order the journal lists them, refused ones
// too; a refused close leaves the handle open and working, so a second close
// can succeed.
TEST_F(SimMachine, FaultsRefuseTheNthOpenAndTheNthClose) {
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
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(qavsim::leftovers().size(), 1u);
  uint8_t block[176];
  EXPECT_TRUE(send(b, kGetConfiguration, nullptr, 0, block, 176).ok);
  EXPECT_TRUE(qav::port::closeDevice(b));
  EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{});

  std::vector<JournalRecord> j = qavsim::journal();
  ASSERT_EQ(j.size(), 7u);
  const JournalRecord::Kind kinds[7] = {JournalRecord::kOpen,  JournalRecord::kOpen,    JournalRecord::kOpen,
                                        JournalRecord::kClose, JournalRecord::kClose,   JournalRecord::kRequest,
                                        JournalRecord::kClose};
  const DWORD errors[7] = {0, ERROR_ACCESS_DENIED, 0, 0, ERROR_SHARING_VIOLATION, 0, 0};
  for (size_t i = 0; i < j.size(); ++i) {
    EXPECT_EQ(j[i].kind, kinds[i]) << i;
    EXPECT_EQ(j[i].error, errors[i]) << i;
  }
}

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
  qavsim::clearJournal();
  uint8_t block[176];
  for (HANDLE h : {a, stranger, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
    Sent sent = send(h, kGetConfiguration, nullptr, 0, block, 176);
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(qav::port::closeDevice(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  std::vector<JournalRecord> j = qavsim::journal();
  ASSERT_EQ(j.size(), 8u);
  for (const JournalRecord &r : j) {
    EXPECT_EQ(r.device, -1);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  EXPECT_EQ(j[0].kind, JournalRecord::kRequest);
  EXPECT_EQ(j[1].kind, JournalRecord::kClose);
  // The stranger is still the test's own: the refused close left it open.
  EXPECT_TRUE(CloseHandle(stranger));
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
