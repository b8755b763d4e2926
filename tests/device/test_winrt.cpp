// The WinRT back-end on the simulated machine: what each open, map, unmap and
// configuration read sends to the driver (from the journal, with records
// written out from the driver interface), the names each open gives, the
// capability and attribute answers per bus, the sharing of one board by two
// real processes, and the failures the driver can give.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "logfile.h"
#include "namedobj.h"
#include "process.h"
#include "qav_install.h"
#include "regfixture.h"
#include "simmachine.h"
#include "winrt.h"

using namespace qavtest;

namespace {

// The driver interface as the tests write it out.
constexpr DWORD kProcess = 0x80002000, kConfig = 0x80002010, kMap = 0x80002018, kUnmap = 0x8000201C;

std::string hex32(std::initializer_list<uint32_t> words) {
  std::string out;
  char buf[3];
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) {
      snprintf(buf, sizeof buf, "%02x", (w >> (8 * i)) & 0xFF);
      out += buf;
    }
  return out;
}

std::string describe(const qavsim::JournalRecord &r) {
  char buf[512];
  switch (r.kind) {
    case qavsim::JournalRecord::kOpen:
      snprintf(buf, sizeof buf, "open %s access=%lu share=%lu creation=%lu flags=%lu error=%lu", r.path.c_str(),
               r.access, r.share, r.creation, r.flags, r.error);
      return buf;
    case qavsim::JournalRecord::kClose:
      snprintf(buf, sizeof buf, "close error=%lu", r.error);
      return buf;
    default: {
      std::string record;
      for (uint8_t b : r.record) {
        char h[3];
        snprintf(h, sizeof h, "%02x", b);
        record += h;
      }
      snprintf(buf, sizeof buf, "request %08lx in=%lu out=%lu%s record=%s error=%lu%s", r.code, r.in_size,
               r.out_size, r.overlapped ? " overlapped" : "", record.c_str(), r.error,
               r.malformed ? " malformed" : "");
      return buf;
    }
  }
}

std::vector<std::string> journalLines() {
  std::vector<std::string> lines;
  for (const qavsim::JournalRecord &r : qavsim::journal()) lines.push_back(describe(r));
  return lines;
}

const std::string kConfigRequest = "request 80002010 in=0 out=176 record= error=0";
std::string item(uint32_t command, uint32_t port) {
  return "request 80002000 in=12 out=12 record=" + hex32({command, port, 0}) + " error=0";
}
std::string mapRequest(uint32_t physical, uint32_t length, DWORD error = 0) {
  return "request 80002018 in=8 out=4 record=" + hex32({physical, length}) + " error=" + std::to_string(error);
}
std::string unmapRequest(uint32_t user, DWORD error = 0) {
  return "request 8000201c in=4 out=0 record=" + hex32({user}) + " error=" + std::to_string(error);
}

DeviceHandle h(qav::CDriver *device) { return reinterpret_cast<DeviceHandle>(device); }

class WinRT : public ::testing::Test {
 protected:
  char err[QAV_ERROR_TEXT_SIZE] = "";
  void SetUp() override {
    ASSERT_TRUE(qavsim::resetMachine());
    ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
  }
  int board(const qavsim::WinRTBoard &b) {
    int device = qavsim::addBoard(b);
    EXPECT_GE(device, 0);
    return device;
  }
  qav::CDriver *openLegacy(long id) {
    qav::CDriver *device = nullptr;
    EXPECT_EQ(qav::OpenWinRTNonWdmDevice(id, &device, err), 1) << err;
    return device;
  }
};

TEST_F(WinRT, EachOpenTriesItsOwnNameAndGivesItsOwnNames) {
  board(qavsim::winrtPciBoard(3).section(0x0FEB0010, 0x10000).interfacePath("\\\\?\\pci#ven_1b7d&dev_0200#3&1#{winrt}"));
  struct Row {
    const char *what;
    std::function<int(qav::CDriver **)> open;
    std::string path, name, unique_id;
  };
  const Row rows[] = {
      {"legacy", [&](qav::CDriver **d) { return qav::OpenWinRTNonWdmDevice(3, d, err); }, "\\\\.\\WRTdev3",
       "winrt_nonwdm_4.00@winrt_dev_id=3", "qav_winrt_nonwdm_wrtdev3"},
      {"named WDM", [&](qav::CDriver **d) { return qav::OpenWinRTNamedWdmDevice(3, d, err); },
       "\\\\.\\ArvendaleDev3", "winrt_wdm_4.00@service=ArvendaleDev&winrt_dev_id=3", "qav_winrt_wdm_wrtdev3"},
      {"by path",
       [&](qav::CDriver **d) {
         return qav::OpenWinRTDeviceByPath("\\\\?\\PCI#VEN_1B7D&DEV_0200#3&1#{winrt}", 12, d, err);
       },
       "\\\\?\\PCI#VEN_1B7D&DEV_0200#3&1#{winrt}", "winrt_wdm_4.00@path=\\\\?\\PCI#VEN_1B7D&DEV_0200#3&1#{winrt}",
       "qav_winrt_wdm_dev12"},
  };
  for (const Row &row : rows) {
    qavsim::clearJournal();
    qav::CDriver *device = nullptr;
    ASSERT_EQ(row.open(&device), 1) << row.what << ": " << err;
    EXPECT_EQ(journalLines(), std::vector<std::string>{"open " + row.path + " access=0 share=3 creation=3 flags=0 error=0"})
        << row.what;
    EXPECT_STREQ(device->device_name, row.name.c_str());
    EXPECT_STREQ(device->unique_id, row.unique_id.c_str());
    EXPECT_EQ(device->IsWinRT(), 1);
    EXPECT_EQ(device->params, nullptr);
    EXPECT_EQ(static_cast<uint64_t>(qavsim::journal()[0].handle),
              static_cast<uint64_t>(reinterpret_cast<uintptr_t>(device->driver_handle)));
    qavsim::clearJournal();
    ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
    EXPECT_EQ(journalLines(), std::vector<std::string>{"close error=0"});
  }
}

TEST_F(WinRT, AFailedOpenLeavesNoHandleAndNoListedDevice) {
  board(qavsim::winrtPciBoard(3).section(0x0FEB0010, 0x10000).withoutNamedWdmName());
  qav::CDriver *device = nullptr;
  EXPECT_EQ(qav::OpenWinRTNamedWdmDevice(3, &device, err), 0);
  EXPECT_STREQ(err, "failed to open named WDM WinRT device driver for WinRT device id '3' (last error = 2)");
  EXPECT_EQ(qav::OpenWinRTNonWdmDevice(4, &device, err), 0);
  EXPECT_STREQ(err, "failed to open non-WDM WinRT device driver for WinRT device id '4' (last error = 2)");
  EXPECT_EQ(qav::OpenWinRTDeviceByPath("\\\\?\\nothing", 1, &device, err), 0);
  EXPECT_STREQ(err, "failed to open WinRT WDM device driver '\\\\?\\nothing' (last error = 2)");
  for (qav::CDriver *slot : qav::openDeviceList) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(journalLines(), (std::vector<std::string>{
                                "open \\\\.\\ArvendaleDev3 access=0 share=3 creation=3 flags=0 error=2",
                                "open \\\\.\\WRTdev4 access=0 share=3 creation=3 flags=0 error=2",
                                "open \\\\?\\nothing access=0 share=3 creation=3 flags=0 error=2",
                            }));
}

TEST_F(WinRT, TheOpenDeviceListHolds1024DevicesAndReusesAFreedSlot) {
  board(qavsim::winrtIsaBoard(1).section(0xD0000, 0x1000));
  std::vector<qav::CDriver *> devices;
  for (int i = 0; i < 1024; ++i) {
    qav::CDriver *device = nullptr;
    ASSERT_EQ(qav::OpenWinRTNonWdmDevice(1, &device, err), 1) << i << ": " << err;
    EXPECT_EQ(qav::openDeviceList[i], device);
    devices.push_back(device);
  }
  qavsim::clearJournal();
  qav::CDriver *extra = nullptr;
  EXPECT_EQ(qav::OpenWinRTNonWdmDevice(1, &extra, err), 0);
  EXPECT_STREQ(err, "too many open devices (maximum is 1024)");
  // The 1025th driver handle was opened and is closed again.
  std::vector<qavsim::JournalRecord> records = qavsim::journal();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(describe(records[0]), "open \\\\.\\WRTdev1 access=0 share=3 creation=3 flags=0 error=0");
  EXPECT_EQ(describe(records[1]), "close error=0");
  EXPECT_EQ(records[1].handle, records[0].handle);

  ASSERT_EQ(LL_CloseDevice(h(devices[700]), err), 1) << err;
  EXPECT_EQ(qav::openDeviceList[700], nullptr);
  ASSERT_EQ(qav::OpenWinRTNonWdmDevice(1, &extra, err), 1) << err;
  EXPECT_EQ(qav::openDeviceList[700], extra);
  devices[700] = extra;
  for (qav::CDriver *device : devices) ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
}

TEST_F(WinRT, MapReadAndUnmapSendExactlyTheirRecords) {
  int dev = board(qavsim::winrtPciBoard(3).section(0x0FEB0010, 0x10000).section(0xFE000000, 0x100));
  const uint8_t ids[] = {0x34, 0x12, 0x78, 0x56};
  ASSERT_TRUE(qavsim::writeConfigSpace(dev, 0, ids, sizeof ids));
  const uint32_t marker = 0xC0FFEE11;
  ASSERT_TRUE(qavsim::writeDeviceMemory(dev, 0x0FEB0010, &marker, sizeof marker));
  qav::CDriver *device = openLegacy(3);
  qavsim::clearJournal();

  DevMem mem;
  memset(&mem, 0xEE, sizeof mem);
  long preexisted = -1;
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  EXPECT_EQ(preexisted, 0);
  ASSERT_EQ(mem.num_regions, 2u);
  EXPECT_EQ(mem.size[0], 0x10000u);
  EXPECT_EQ(mem.size[1], 0x100u);
  EXPECT_EQ(mem.user_addr[0] & 0xFFF, 0x010u);   // as far into its page as the section is
  EXPECT_EQ(mem.user_addr[1] & 0xFFF, 0u);
  EXPECT_LT(mem.user_addr[0], 0x80000000u);
  uint32_t seen = 0;
  memcpy(&seen, reinterpret_cast<void *>(static_cast<uintptr_t>(mem.user_addr[0])), sizeof seen);
  EXPECT_EQ(seen, marker);
  EXPECT_EQ(journalLines(), (std::vector<std::string>{
                                kConfigRequest,                        // bus type
                                item(0x1001C, 0), item(0x1001C, 2),    // vendor and device id
                                kConfigRequest,                        // sections
                                mapRequest(0x0FEB0010, 0x10000),
                                mapRequest(0xFE000000, 0x100),
                            }));

  qavsim::clearJournal();
  const uint32_t widths[] = {1, 2, 4};
  const uint32_t commands[] = {0x1001B, 0x1001C, 0x1001D};
  const uint32_t values[] = {0x34, 0x1234, 0x56781234};
  for (int i = 0; i < 3; ++i) {
    unsigned int value = 0xFFFFFFFF;
    ASSERT_EQ(LL_ReadConfigSpace(h(device), 0, static_cast<long>(widths[i]), &value, err), 1) << err;
    EXPECT_EQ(value, values[i]);
  }
  unsigned int value = 7;
  EXPECT_EQ(LL_ReadConfigSpace(h(device), 0, 3, &value, err), 0);
  EXPECT_STREQ(err, "invalid byte count '3' - must be 1, 2, or 4");
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(journalLines(), (std::vector<std::string>{item(commands[0], 0), item(commands[1], 0), item(commands[2], 0)}));

  qavsim::clearJournal();
  long persists = -1;
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  EXPECT_EQ(persists, 0);
  EXPECT_EQ(journalLines(), (std::vector<std::string>{unmapRequest(mem.user_addr[0]), unmapRequest(mem.user_addr[1])}));
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
}

TEST_F(WinRT, ASecondMapReturnsTheRecordAndACarrierWindowIsCut) {
  int dev = board(qavsim::winrtPciBoard(5).section(0x40000000, 0x4000000));
  const uint8_t carrier_ids[] = {0x7D, 0x1B, 0x31, 0x01};   // vendor 0x1B7D, device 0x0131
  ASSERT_TRUE(qavsim::writeConfigSpace(dev, 0, carrier_ids, sizeof carrier_ids));
  qav::CDriver *device = openLegacy(5);
  qavsim::clearJournal();
  DevMem first, second;
  memset(&first, 0x11, sizeof first);
  memset(&second, 0x22, sizeof second);
  long preexisted = -1;
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &first, &preexisted, err), 1) << err;
  EXPECT_EQ(preexisted, 0);
  EXPECT_EQ(first.size[0], 0x3000000u);
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &second, &preexisted, err), 1) << err;
  EXPECT_EQ(preexisted, 1);
  EXPECT_EQ(memcmp(&first, &second, sizeof first), 0) << "the recorded structure, reserved word included";
  std::vector<std::string> lines = journalLines();
  EXPECT_EQ(lines, (std::vector<std::string>{kConfigRequest, item(0x1001C, 0), item(0x1001C, 2), kConfigRequest,
                                             mapRequest(0x40000000, 0x3000000)}));
  long persists = -1;
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  EXPECT_EQ(persists, 0);
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << "nothing mapped: nothing to do";
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
}

TEST_F(WinRT, TwoProcessesShareOneBoard) {
  board(qavsim::winrtPciBoard(3).section(0x0FEB0010, 0x10000));
  HANDLE mapped = CreateEventA(nullptr, TRUE, FALSE, "devmap_test_mapped");
  HANDLE let_go = CreateEventA(nullptr, TRUE, FALSE, "devmap_test_let_go");
  qav::CDriver *device = openLegacy(3);
  DevMem mem;
  long preexisted = -1;
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  EXPECT_EQ(preexisted, 0);
  {
    RunningHelper other("devmap_helper.exe", kDefaultWindows, "3 devmap_test_mapped devmap_test_let_go");
    ASSERT_TRUE(other.started());
    ASSERT_EQ(WaitForSingleObject(mapped, 30000), WAIT_OBJECT_0);
    long persists = -1;
    ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
    EXPECT_EQ(persists, 1) << "the other process still maps the board";
    SetEvent(let_go);
    DWORD code = 0;
    ASSERT_TRUE(other.wait(30000, &code));
    EXPECT_EQ(code, 110u) << "the other process: preexisted 1, and it unmapped last (persists 0)";
  }
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  CloseHandle(mapped);
  CloseHandle(let_go);
}

// The host program closed board A's driver handle by mistake. The library
// gives that value to CloseHandle once: A is closed but listed, and once
// board B has taken the value no export reaches B through A, and unlisting A
// closes nothing.
TEST_F(WinRT, AHandleClosedBehindTheLibrarysBackIsNeverUsedOrClosedAgain) {
  const uint8_t ids_a[4] = {0x11, 0x11, 0xAA, 0xAA}, ids_b[4] = {0x22, 0x22, 0xBB, 0xBB};
  ASSERT_TRUE(qavsim::writeConfigSpace(board(qavsim::winrtPciBoard(3).section(0x0FEB0010, 0x1000)), 0, ids_a, 4));
  const int board_b = board(qavsim::winrtPciBoard(4).section(0x0FEC0010, 0x1000));
  ASSERT_TRUE(qavsim::writeConfigSpace(board_b, 0, ids_b, 4));
  qav::CDriver *a = openLegacy(3);
  ASSERT_NE(a, nullptr);
  void *value = a->driver_handle;
  ASSERT_TRUE(qavsim::failRequest(qavsim::kDriverClose, 1, ERROR_INVALID_HANDLE));
  EXPECT_EQ(LL_CloseDevice(h(a), err), 0);
  EXPECT_STREQ(err, "failed to close driver handle (last error = 6)");

  qav::CDriver *b = openLegacy(4);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->driver_handle, value) << "the process handed the value out again";
  qavsim::clearJournal();
  unsigned int ids = 0;
  EXPECT_EQ(LL_ReadConfigSpace(h(a), 0, 4, &ids, err), 0);
  EXPECT_STREQ(err, "the supplied device handle is not currently open");
  EXPECT_EQ(LL_CloseDevice(h(a), err), 0);
  EXPECT_STREQ(err, "the supplied device handle is not currently open");
  EXPECT_TRUE(journalLines().empty()) << "nothing reached B through A";
  ASSERT_EQ(LL_ReadConfigSpace(h(b), 0, 4, &ids, err), 1) << err;
  EXPECT_EQ(ids, 0xBBBB2222u);
  qavsim::clearJournal();

  // The value stands for the open device B; once B is gone, for A, whose
  // close then only unlists it, leaving alone whatever holds the value now.
  ASSERT_EQ(QAV_DLL_CloseLogicalDeviceWindows(&value, 0, err), 1) << err;
  ASSERT_EQ(qavsim::journal().size(), 1u);
  EXPECT_EQ(qavsim::journal()[0].kind, qavsim::JournalRecord::kClose);
  EXPECT_EQ(qavsim::journal()[0].device, board_b);
  HANDLE decoy = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(decoy, value);
  qavsim::clearJournal();
  ASSERT_EQ(QAV_DLL_CloseLogicalDeviceWindows(&value, 0, err), 1) << err;
  EXPECT_TRUE(journalLines().empty());
  EXPECT_NE(WaitForSingleObject(decoy, 0), WAIT_FAILED) << "the host's object stays";
  for (qav::CDriver *slot : qav::openDeviceList) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(QAV_DLL_CloseLogicalDeviceWindows(&value, 0, err), 0);
  CloseHandle(decoy);
}

// The host closed a board's driver handle with CloseHandle, behind the
// library's back. The value names nothing then, or the next object the host
// makes: either way a configuration read on the device fails as Windows
// fails a request on an object that is no device, and no board answers it.
TEST_F(WinRT, AConfigurationReadOnADriverHandleClosedBehindTheLibrarysBackFails) {
  const uint8_t ids[4] = {0x11, 0x11, 0xAA, 0xAA};
  ASSERT_TRUE(qavsim::writeConfigSpace(board(qavsim::winrtPciBoard(3).section(0x0FEB0010, 0x1000)), 0, ids, 4));
  for (bool taken : {true, false}) {
    const char *what = taken ? "value taken by an event" : "value left free";
    qav::CDriver *device = openLegacy(3);
    ASSERT_NE(device, nullptr) << what;
    HANDLE value = device->driver_handle;
    ASSERT_TRUE(CloseHandle(value)) << what;
    HANDLE event = taken ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
    if (taken) {
      ASSERT_EQ(event, value) << "the process handed the value out again";
    }
    qavsim::clearJournal();
    unsigned int read = 0x5A5A5A5A;
    EXPECT_EQ(LL_ReadConfigSpace(h(device), 0, 4, &read, err), 0) << what;
    EXPECT_STREQ(err, "failed to read config space for winrt device 'winrt_nonwdm_4.00@winrt_dev_id=3' (last error = 6)")
        << what;
    EXPECT_EQ(read, 0x5A5A5A5Au) << what;
    ASSERT_EQ(qavsim::journal().size(), 1u) << what;
    EXPECT_EQ(qavsim::journal()[0].device, -1) << what << ": no board took the request";
    EXPECT_EQ(qavsim::journal()[0].error, 6u) << what;

    // The close gives the value to CloseHandle, which closes whatever has
    // it; a value that names nothing leaves the device to be unlisted.
    if (LL_CloseDevice(h(device), err) == 0) {
      EXPECT_FALSE(taken) << err;
      EXPECT_STREQ(err, "failed to close driver handle (last error = 6)");
      ASSERT_EQ(QAV_DLL_CloseLogicalDeviceWindows(&value, 0, err), 1) << err;
    }
    for (qav::CDriver *slot : qav::openDeviceList) EXPECT_EQ(slot, nullptr) << what;
    EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{}) << what;
  }
}

TEST_F(WinRT, CapabilitiesAndAttributesPerBus) {
  struct Query {
    const char *what;   // "cap N" or "attr N SIZE"
    long type;
    long size;          // attributes only
  };
  struct Row {
    qavsim::WinRTBoard board;
    std::vector<std::string> answers;   // one per query
  };
  const Query queries[] = {
      {"cap", 1, 0}, {"cap", 2, 0}, {"cap", 3, 0}, {"cap", 4, 0}, {"cap", 5, 0}, {"cap", 0, 0}, {"cap", 9, 0},
      {"attr", 0, 4}, {"attr", 1, 4}, {"attr", 2, 4}, {"attr", -1, 4}, {"attr", 3, 4}, {"attr", 0, 8},
  };
  const std::string bad_size = "detected invalid attr_value_size=8, expected attr_value_size=4";
  const Row rows[] = {
      {qavsim::winrtIsaBoard(1).section(0xD0000, 0x1000).interrupt(5),
       {"1", "0", "0", "1", "0", "invalid cap_type flag '0'", "invalid cap_type flag '9'", "1", "5",
        "operation not supported for bus type 1", "invalid device attribute type '-1'",
        "invalid device attribute type '3'", bad_size}},
      {qavsim::winrtIsaBoard(1).section(0xD0000, 0x1000),
       {"1", "0", "0", "0", "0", "invalid cap_type flag '0'", "invalid cap_type flag '9'", "1",
        "the device does not support querying the h/w int number", "operation not supported for bus type 1",
        "invalid device attribute type '-1'", "invalid device attribute type '3'", bad_size}},
      {qavsim::winrtPciBoard(1).section(0xFE000000, 0x1000).interrupt(11),
       {"1", "0", "0", "0", "0", "invalid cap_type flag '0'", "invalid cap_type flag '9'", "5",
        "the device does not support querying the h/w int number", "operation not supported for bus type 5",
        "invalid device attribute type '-1'", "invalid device attribute type '3'", bad_size}},
      {qavsim::winrtPcmciaBoard(1).section(0xD8000, 0x1000).interrupt(3),
       {"0", "0", "0", "0", "0", "invalid cap_type flag '0'", "invalid cap_type flag '9'", "8",
        "the device does not support querying the h/w int number", "operation not supported for bus type 8",
        "invalid device attribute type '-1'", "invalid device attribute type '3'", bad_size}},
  };
  for (const Row &row : rows) {
    ASSERT_TRUE(qavsim::resetMachine());
    board(row.board);
    qav::CDriver *device = openLegacy(1);
    for (size_t i = 0; i < sizeof queries / sizeof queries[0]; ++i) {
      const Query &q = queries[i];
      err[0] = '\0';
      std::string answer;
      if (q.what[0] == 'c') {
        long value = -7;
        int rc = LL_GetCapability(h(device), q.type, &value, err);
        answer = rc ? std::to_string(value) : err;
      } else {
        unsigned int value = 0xDDDDDDDD;
        int rc = LL_GetDeviceAttribute(h(device), q.type, &value, q.size, err);
        answer = rc ? std::to_string(value) : err;
      }
      EXPECT_EQ(answer, row.answers[i]) << "bus " << row.board.bus_type_ << ", " << q.what << " " << q.type;
    }
    ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  }
}

TEST_F(WinRT, TheBusTypeIsAskedOnce) {
  board(qavsim::winrtPcmciaBoard(2).section(0xD8000, 0x1000));
  qav::CDriver *device = openLegacy(2);
  qavsim::clearJournal();
  long value = 0;
  unsigned int bus = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(LL_GetCapability(h(device), QAV_CAP_HW_INTS, &value, err), 1) << err;
    ASSERT_EQ(LL_GetDeviceAttribute(h(device), QAV_DAT_BUS_TYPE, &bus, 4, err), 1) << err;
  }
  DevMem mem;
  long preexisted = 0;
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  EXPECT_EQ(journalLines(), (std::vector<std::string>{kConfigRequest, kConfigRequest,
                                                      mapRequest(0xD8000, 0x1000)}))
      << "one configuration request for the bus type, one for the sections; a PC Card reads no ids";
  long persists = 0;
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
}

TEST_F(WinRT, SectionCountsTheBlockCannotHoldAreRefusedBeforeAnythingIsMapped) {
  board(qavsim::winrtIsaBoard(1).section(0xD0000, 0x1000));
  qav::CDriver *device = openLegacy(1);
  // Up to 32 the count is refused because the block describes six sections;
  // above 32 because a mapping holds 32 regions.
  const struct {
    uint32_t count;
    long max;
  } rows[] = {{7, 6}, {32, 6}, {33, 32}, {1000, 32}};
  for (const auto &row : rows) {
    qavsim::clearFaults();
    ASSERT_TRUE(qavsim::answerField(kConfig, 20, row.count));
    qavsim::clearJournal();
    DevMem mem;
    long preexisted = -1;
    EXPECT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 0);
    EXPECT_EQ(std::string(err), "device 'winrt_nonwdm_4.00@winrt_dev_id=1' supports too many memory regions (actual = " +
                                    std::to_string(row.count) + ", max = " + std::to_string(row.max) + ")");
    EXPECT_EQ(mem.num_regions, 0u);
    for (const std::string &line : journalLines()) EXPECT_EQ(line, kConfigRequest);
  }
  // A board without sections maps nothing and succeeds.
  qavsim::clearFaults();
  ASSERT_TRUE(qavsim::answerField(kConfig, 20, 0));
  DevMem mem;
  long preexisted = -1;
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  EXPECT_EQ(mem.num_regions, 0u);
  long persists = -1;
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
}

TEST_F(WinRT, AMapRefusedMidwayGivesBackWhatWasMapped) {
  board(qavsim::winrtIsaBoard(1).section(0xD0000, 0x1000).section(0xD2000, 0x800).section(0xD4000, 0x100));
  qav::CDriver *device = openLegacy(1);
  qavsim::clearJournal();
  ASSERT_TRUE(qavsim::failRequest(kMap, 3, ERROR_ACCESS_DENIED));
  DevMem mem;
  long preexisted = -1;
  // The section address is printed as wide as a pointer of the build.
  const std::string section1 = kBuild64 ? "0x00000000000D2000" : "0x000D2000";
  const std::string section2 = kBuild64 ? "0x00000000000D4000" : "0x000D4000";
  EXPECT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 0);
  EXPECT_EQ(std::string(err),
            "failed to map device 'winrt_nonwdm_4.00@winrt_dev_id=1' memory region (section = 2, address = " +
                section2 + ", length = 256, last error = 5)");
  EXPECT_EQ(mem.num_regions, 2u) << "the caller sees how far the mapping got";
  EXPECT_EQ(journalLines(), (std::vector<std::string>{
                                kConfigRequest, kConfigRequest, mapRequest(0xD0000, 0x1000), mapRequest(0xD2000, 0x800),
                                mapRequest(0xD4000, 0x100, ERROR_ACCESS_DENIED), unmapRequest(mem.user_addr[0]),
                                unmapRequest(mem.user_addr[1])}));
  // Nothing was recorded: the next call maps afresh.
  qavsim::clearFaults();
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  EXPECT_EQ(preexisted, 0);
  EXPECT_EQ(mem.num_regions, 3u);
  long persists = -1;
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;

  // When giving back fails too, both failures are told.
  qavsim::clearJournal();
  ASSERT_TRUE(qavsim::failRequest(kMap, 2, ERROR_ACCESS_DENIED));
  ASSERT_TRUE(qavsim::failRequest(kUnmap, 1, ERROR_NOT_READY));
  EXPECT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 0);
  EXPECT_EQ(std::string(err),
            "failed to unmap memory associated with device 'winrt_nonwdm_4.00@winrt_dev_id=1' (pending error: "
            "failed to map device 'winrt_nonwdm_4.00@winrt_dev_id=1' memory region (section = 1, address = " +
                section1 + ", length = 2048, last error = 5), unmap error: 21)");
  // What the driver kept stays recorded: the unmap gives it back.
  qavsim::clearFaults();
  qavsim::clearJournal();
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  EXPECT_EQ(journalLines(), std::vector<std::string>{unmapRequest(mem.user_addr[0])});

  // Giving back goes on past a region the driver keeps and tells the first
  // refusal; the next map gives back what was kept before it maps afresh.
  qavsim::clearJournal();
  ASSERT_TRUE(qavsim::failRequest(kMap, 3, ERROR_ACCESS_DENIED));
  ASSERT_TRUE(qavsim::failRequest(kUnmap, 1, ERROR_NOT_READY));
  ASSERT_TRUE(qavsim::failRequest(kUnmap, 2, ERROR_BUSY));
  EXPECT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 0);
  EXPECT_EQ(std::string(err),
            "failed to unmap memory associated with device 'winrt_nonwdm_4.00@winrt_dev_id=1' (pending error: "
            "failed to map device 'winrt_nonwdm_4.00@winrt_dev_id=1' memory region (section = 2, address = " +
                section2 + ", length = 256, last error = 5), unmap error: 21)");
  const DevMem kept = mem;
  EXPECT_EQ(journalLines(), (std::vector<std::string>{kConfigRequest, mapRequest(0xD0000, 0x1000),
                                                      mapRequest(0xD2000, 0x800), mapRequest(0xD4000, 0x100, 5),
                                                      unmapRequest(kept.user_addr[0], 21),
                                                      unmapRequest(kept.user_addr[1], 170)}));
  qavsim::clearFaults();
  qavsim::clearJournal();
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  EXPECT_EQ(preexisted, 0);
  ASSERT_EQ(mem.num_regions, 3u);
  EXPECT_EQ(journalLines(), (std::vector<std::string>{unmapRequest(kept.user_addr[0]), unmapRequest(kept.user_addr[1]),
                                                      kConfigRequest, mapRequest(0xD0000, 0x1000),
                                                      mapRequest(0xD2000, 0x800), mapRequest(0xD4000, 0x100)}));
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{});
}

TEST_F(WinRT, UnmapIgnoresADeadDeviceAndCanBeAskedAgainAfterAFailure) {
  board(qavsim::winrtIsaBoard(1).section(0xD0000, 0x1000).section(0xD2000, 0x800));
  qav::CDriver *device = openLegacy(1);
  DevMem mem;
  long preexisted = -1;
  long persists = -1;
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  qavsim::clearJournal();
  ASSERT_TRUE(qavsim::failRequest(kUnmap, 1, ERROR_GEN_FAILURE));   // 31: the device is not functioning
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  EXPECT_EQ(journalLines(), (std::vector<std::string>{unmapRequest(mem.user_addr[0], 31), unmapRequest(mem.user_addr[1])}));

  qavsim::clearFaults();
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  EXPECT_EQ(preexisted, 0);
  qavsim::clearJournal();
  ASSERT_TRUE(qavsim::failRequest(kUnmap, 1, ERROR_ACCESS_DENIED));
  EXPECT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 0);
  EXPECT_STREQ(err,
               "failed to unmap memory regions for device 'winrt_nonwdm_4.00@winrt_dev_id=1' (pending error: <none>, "
               "details: failed to unmap memory associated with device 'winrt_nonwdm_4.00@winrt_dev_id=1' (last "
               "error = 5))");
  // The release stays recorded and can be asked for again.
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  EXPECT_EQ(persists, 0);
  EXPECT_EQ(journalLines(), (std::vector<std::string>{unmapRequest(mem.user_addr[0], 5), unmapRequest(mem.user_addr[0]),
                                                      unmapRequest(mem.user_addr[1])}));
  qavsim::clearJournal();
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1);
  EXPECT_EQ(journalLines(), std::vector<std::string>{}) << "nothing is left to unmap";
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
}

TEST_F(WinRT, APartlyFailedUnmapIsFinishedByARepeatAndItsRecordIsNeverHandedOut) {
  int dev = board(qavsim::winrtIsaBoard(1).section(0xD0000, 0x1000).section(0xD2000, 0x800));
  const uint32_t marker = 0xC0FFEE11;
  ASSERT_TRUE(qavsim::writeDeviceMemory(dev, 0xD0000, &marker, sizeof marker));
  qav::CDriver *device = openLegacy(1);
  DevMem mem;
  long preexisted = -1;
  long persists = -1;
  const std::string refused =
      "failed to unmap memory regions for device 'winrt_nonwdm_4.00@winrt_dev_id=1' (pending error: <none>, details: "
      "failed to unmap memory associated with device 'winrt_nonwdm_4.00@winrt_dev_id=1' (last error = 5))";

  // The second region is refused: a repeat unmaps only that one. Another
  // mapper's marker is still there, which the repeat reports although the
  // marker was let go of the first time.
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  char local[QAV_ERROR_TEXT_SIZE];
  int existed = 0;
  HANDLE other = nullptr;
  ASSERT_EQ(qav::openGlobalNamedObject(qav::kGsoMutex, 0, 0, "qav_winrt_nonwdm_wrtdev1_mem", &existed, nullptr, &other,
                                       local),
            1);
  qavsim::clearJournal();
  ASSERT_TRUE(qavsim::failRequest(kUnmap, 2, ERROR_ACCESS_DENIED));
  EXPECT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 0);
  EXPECT_EQ(err, refused);
  qavsim::clearFaults();
  persists = -1;
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  EXPECT_EQ(persists, 1);
  qav::closeGlobalNamedObject(other, 0, nullptr, local);
  EXPECT_EQ(journalLines(), (std::vector<std::string>{unmapRequest(mem.user_addr[0]), unmapRequest(mem.user_addr[1], 5),
                                                      unmapRequest(mem.user_addr[1])}));
  EXPECT_EQ(qavsim::leftovers().size(), 1u) << "the driver handle only";

  // A map while the release is unfinished never returns the old record:
  // it finishes the release, or fails saying why.
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  ASSERT_TRUE(qavsim::failRequest(kUnmap, 2, ERROR_ACCESS_DENIED));
  EXPECT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 0);
  const DevMem old = mem;
  qavsim::clearFaults();
  ASSERT_TRUE(qavsim::failRequest(kUnmap, 1, ERROR_ACCESS_DENIED));
  qavsim::clearJournal();
  DevMem again;
  memset(&again, 0xEE, sizeof again);
  preexisted = -1;
  EXPECT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &again, &preexisted, err), 0);
  EXPECT_EQ(err, "failed to finish unmapping an earlier mapping while mapping memory (details: " + refused + ")");
  EXPECT_EQ(again.num_regions, 0xEEEEEEEEu) << "no record is handed out";
  EXPECT_EQ(journalLines(), std::vector<std::string>{unmapRequest(old.user_addr[1], 5)});

  qavsim::clearFaults();
  qavsim::clearJournal();
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &again, &preexisted, err), 1) << err;
  EXPECT_EQ(preexisted, 0) << "mapped afresh";
  EXPECT_EQ(journalLines(), (std::vector<std::string>{unmapRequest(old.user_addr[1]), kConfigRequest,
                                                      mapRequest(0xD0000, 0x1000), mapRequest(0xD2000, 0x800)}));
  ASSERT_EQ(again.num_regions, 2u);
  uint32_t seen = 0;
  memcpy(&seen, reinterpret_cast<void *>(static_cast<uintptr_t>(again.user_addr[0])), sizeof seen);
  EXPECT_EQ(seen, marker);
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{});
}

TEST_F(WinRT, TheCarrierCutNeedsBothIdsOfACarrierType) {
  const struct {
    uint16_t vendor, device;
    uint32_t mapped;
  } rows[] = {
      {0x1B7D, 0x0131, 0x3000000},   // the carriers' ids (device types 131, 133, 260, 261)
      {0x1B7D, 0x0200, 0x4000000},   // the carriers' vendor, another device
      {0x1AE5, 0x0131, 0x4000000},   // the carriers' device id of another vendor
  };
  for (const auto &row : rows) {
    ASSERT_TRUE(qavsim::resetMachine());
    int dev = board(qavsim::winrtPciBoard(5).section(0x40000000, 0x4000000));
    const uint8_t ids[] = {static_cast<uint8_t>(row.vendor), static_cast<uint8_t>(row.vendor >> 8),
                           static_cast<uint8_t>(row.device), static_cast<uint8_t>(row.device >> 8)};
    ASSERT_TRUE(qavsim::writeConfigSpace(dev, 0, ids, sizeof ids));
    qav::CDriver *device = openLegacy(5);
    qavsim::clearJournal();
    DevMem mem;
    long preexisted = -1;
    ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
    EXPECT_EQ(mem.size[0], row.mapped) << std::hex << row.vendor << ":" << row.device;
    EXPECT_EQ(journalLines().back(), mapRequest(0x40000000, row.mapped));
    long persists = -1;
    ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
    ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  }
}

TEST_F(WinRT, AMarkerNameTakenByAnotherObjectTypeUndoesTheMapping) {
  board(qavsim::winrtIsaBoard(1).section(0xD0000, 0x1000));
  HANDLE squatter = CreateEventA(nullptr, TRUE, FALSE, "Global\\qav_winrt_nonwdm_wrtdev1_mem");
  ASSERT_NE(squatter, nullptr);
  qav::CDriver *device = openLegacy(1);
  qavsim::clearJournal();
  DevMem mem;
  long preexisted = -1;
  EXPECT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 0);
  EXPECT_EQ(std::string(err).rfind("failed to open global object to check for prior mapping of device (details: ", 0), 0u)
      << err;
  std::vector<std::string> lines = journalLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], unmapRequest(mem.user_addr[0]));
  CloseHandle(squatter);
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << "nothing stayed recorded: " << err;
  EXPECT_EQ(preexisted, 0);
  long persists = -1;
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
}

TEST_F(WinRT, FailedConfigurationAndReadRequestsNameTheDevice) {
  board(qavsim::winrtPciBoard(3).section(0xFE000000, 0x1000));
  qav::CDriver *device = openLegacy(3);
  ASSERT_TRUE(qavsim::failRequest(kConfig, 0, ERROR_NOT_READY));
  ASSERT_TRUE(qavsim::failRequest(kProcess, 0, ERROR_NOT_READY));
  unsigned int value = 0;
  EXPECT_EQ(LL_ReadConfigSpace(h(device), 4, 4, &value, err), 0);
  EXPECT_STREQ(err, "failed to read config space for winrt device 'winrt_nonwdm_4.00@winrt_dev_id=3' (last error = 21)");
  DevMem mem;
  long preexisted = -1;
  EXPECT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 0);
  EXPECT_STREQ(err,
               "failed to determine device bus type while mapping memory (details: failed to obtain configuration "
               "for winrt device 'winrt_nonwdm_4.00@winrt_dev_id=3' (last error = 21))");
  long cap = -1;
  EXPECT_EQ(LL_GetCapability(h(device), QAV_CAP_QUERY_HW_INT_NUM, &cap, err), 0);
  EXPECT_STREQ(err, "failed to obtain configuration for winrt device 'winrt_nonwdm_4.00@winrt_dev_id=3' (last error = 21)");
  qavsim::clearFaults();
  ASSERT_TRUE(qavsim::failRequest(kProcess, 2, ERROR_NOT_READY));
  EXPECT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 0);
  EXPECT_STREQ(err,
               "failed to determine device vendor/device id while mapping memory (details: failed to read config "
               "space for winrt device 'winrt_nonwdm_4.00@winrt_dev_id=3' (last error = 21))");
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
}

}  // namespace
