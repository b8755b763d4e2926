// The WinDriver back-end on the simulated machine, in both record layouts:
// the records every request carries (from the journal, against bytes written
// out here from the driver interface), scan, open by location, registration,
// configuration reads, capabilities, and the failures the driver can give.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qav_install.h"
#include "simmachine.h"
#include "windriver.h"

namespace {

// The request codes are given as the 32-bit layout sends them; WinDriver::code adds the layout's
// code_offset. For layout64, for example, kScan becomes 0x9538268F + 0x1000 = 0x9538368F.
constexpr DWORD kScan = 0x9538268F, kCardInfo = 0x9538243F, kRegister = 0x9538270B, kUnregister = 0x953824AF,
                kConfigRead = 0x9538246B;
// Scan results are checked against these ids in two forms: the enum id "VEN_1B7D&DEV_0131" and the
// lowercase instance names "ven_id=0x1b7d,dev_id=0x131".
constexpr uint32_t kCarrierVen = 0x1B7D, kCarrierDev = 0x0131;   // device types 131, 133, 260, 261
// The fixture's record and carrier info use this type id. RegionsAreCutOnlyForCarriers switches to
// type 6 to show that the 48 MiB cut is left out.
constexpr int kCarrierType = 131;

// A record as the driver interface lays it out: zeros unless set.
struct Bytes {
  // The buffer starts zero-filled, so a Bytes value describes a whole record and only its non-zero
  // fields need setting. Each setter returns *this so the calls chain.
  std::vector<uint8_t> b;
  explicit Bytes(size_t n) : b(n, 0) {}
  // Writes in host byte order with no bounds check. The caller must keep at + 4 within the buffer.
  Bytes &u32(size_t at, uint32_t v) {
    memcpy(&b[at], &v, 4);
    return *this;
  }
  // Same as u32 with eight bytes. The caller must keep at + 8 within the buffer.
  Bytes &u64(size_t at, uint64_t v) {
    memcpy(&b[at], &v, 8);
    return *this;
  }
  Bytes &text(size_t at, const char *t) {
    memcpy(&b[at], t, strlen(t));
    return *this;
  }
};

// Reads a 32-bit field from a journaled record. The caller must keep at + 4 within the record.
uint32_t u32Of(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v = 0;
  memcpy(&v, &b[at], 4);
  return v;
}

// Turns bytes into lowercase two-digit hex, so {0x7D, 0x1B} becomes "7d1b". Comparing records as
// strings makes a failing EXPECT_EQ show which byte differs.
std::string hex(const std::vector<uint8_t> &b) {
  std::string out;
  char h[3];
  for (uint8_t x : b) {
    snprintf(h, sizeof h, "%02x", x);
    out += h;
  }
  return out;
}

// Each layout as the driver interface gives it.
struct Layout {
  // Becomes the suffix of each test's name, through the generator passed to
  // INSTANTIATE_TEST_SUITE_P.
  const char *name;
  // Copied into record.driver_type, and also the prefix of the device name that open builds.
  const char *driver_type;
  // Added to each 32-bit request code to give this layout's code.
  DWORD code_offset;
  // Sizes and offsets in bytes. A card is an item count followed by 20 items, so card_size =
  // card_items + 20 × item_size. card_items is the offset of that array, info_card is the card's
  // offset in the card-info request, and item_user is the offset of a user address within an item.
  size_t item_size, card_items, card_size, info_card, info_size, register_size, item_user;
  // Selects the expected upper half of kernel addresses and the opposite driver type used as a bad
  // value.
  bool is64;
  // The layout's static scan entry point. It is called with the device type info, the driver name,
  // the list to fill and the error buffer.
  std::function<int(const qav::DeviceTypeInfo *, const char *, qav::DeviceInstanceList *, char *)> scan;
  // The layout's static open-by-location entry point. It writes the new device through its third
  // argument.
  std::function<int(const qav::DeviceInstance *, const ProductRecord *, qav::CDriver **, char *)> open;
};

// Here 804 = 4 + 20 × 40 and 968 = 8 + 20 × 48. The register record is a card plus 12 or 16 bytes,
// and the card-info request puts the card after a location of 12 or 16 bytes.
const Layout kLayouts[] = {
    {"layout32", "windriver_32", 0, 40, 4, 804, 12, 816, 948, 28, false, qav::CWinDriver32::WinDrvScanInstances,
     qav::CWinDriver32::WinDrvOpenByLocation},
    {"layout64", "windriver_64", 0x1000, 48, 8, 968, 16, 984, 1112, 32, true, qav::CWinDriver64::WinDrvScanInstances,
     qav::CWinDriver64::WinDrvOpenByLocation},
};

// The LL_ functions take a device as a DeviceHandle, so tests convert the object pointer.
DeviceHandle h(qav::CDriver *device) { return reinterpret_cast<DeviceHandle>(device); }

// Each TEST_P below runs once per entry of kLayouts.
class WinDriver : public ::testing::TestWithParam<Layout> {
 protected:
  char err[QAV_ERROR_TEXT_SIZE] = "";
  // Bound once per test object to the layout being run.
  const Layout &L = GetParam();
  ProductRecord record;
  qav::DeviceTypeInfo carrier;

  // Every test starts on a freshly reset simulated machine with a driver named "wdsim" installed.
  // The record describes a PCI carrier with device number 2 and the names "wdsim" and "QavKp".
  // Open builds the device name and the unique id "qav_wdsim_dev2" from these fields.
  void SetUp() override {
    ASSERT_TRUE(qavsim::resetMachine());
    ASSERT_TRUE(qavsim::installWinDriver("wdsim"));
    ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
    // Zeroing first terminates every string field and leaves each unset field at zero.
    memset(&record, 0, sizeof record);
    record.is_hardware = 1;
    record.device_type_id = kCarrierType;
    strcpy(record.device_type_name, "Brenlow-S");
    record.has_device_number = 1;
    record.device_number = 2;
    record.bus_type = QAV_BUS_PCI;
    strcpy(record.driver_type, L.driver_type);
    strcpy(record.driver_version, "10.10");
    strcpy(record.driver_name_primary, "wdsim");
    strcpy(record.driver_name_secondary, "QavKp");
    // Scans need the type's info from the library's own table, not from the record.
    ASSERT_EQ(qav::getDeviceTypeInfo(kCarrierType, &carrier), 1);
  }
  // Closes and deletes any device still in openDeviceList and nulls its slot, so later checks that
  // every slot is null start from an empty list. Close errors are ignored here.
  void TearDown() override {
    for (qav::CDriver *&slot : qav::openDeviceList) {
      if (slot) {
        slot->CloseDriver(err);
        delete slot;
        slot = nullptr;
      }
    }
  }
  DWORD code(DWORD layout32) const { return layout32 + L.code_offset; }
  // Value-initialises the instance so only the PCI location is set.
  qav::DeviceInstance at(int bus, int dev, int func) {
    qav::DeviceInstance instance = {};
    instance.bus = bus;
    instance.dev = dev;
    instance.func = func;
    return instance;
  }
  // Uses EXPECT rather than ASSERT so a failed open still returns its null device. The callers
  // assert on that result.
  qav::CDriver *open(int bus, int dev, int func) {
    qav::DeviceInstance instance = at(bus, dev, func);
    qav::CDriver *device = nullptr;
    EXPECT_EQ(L.open(&instance, &record, &device, err), 1) << err;
    return device;
  }
  // The requests the driver received, in order.
  std::vector<qavsim::JournalRecord> requests() {
    // The journal also holds driver opens, closes and overlapped results. Only request entries are
    // kept.
    std::vector<qavsim::JournalRecord> out;
    for (const qavsim::JournalRecord &r : qavsim::journal())
      if (r.kind == qavsim::JournalRecord::kRequest) out.push_back(r);
    return out;
  }
  // A card item as the simulated driver reports it: its own tag (the card's
  // device number + 1) at byte 8, physical address and length.
  void putItem(Bytes &bytes, size_t card_at, int index, uint32_t type, int device, uint32_t physical,
               uint32_t length) {
    // For example, on layout32 item 2 of a card at offset 0 starts at 4 + 2 × 40 = 84. Its tag
    // then goes at 92, its physical address at 100 and its length at 104.
    size_t item = card_at + L.card_items + index * L.item_size;
    // The type goes at the item's start and the device's tag at byte 8. device is the index
    // returned by addWinDriverCard.
    bytes.u32(item, type).u32(item + 8, static_cast<uint32_t>(device) + 1).u32(item + 16, physical).u32(item + 20, length);
  }
};

// The generator names each instance after the layout, for example
// ScanCountsFromTheDriver/layout64.
INSTANTIATE_TEST_SUITE_P(Layouts, WinDriver, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout> &info) { return std::string(info.param.name); });

// Of the three cards only the two carriers match, and they are listed in the order they were
// added. Each instance number counts from 0.
TEST_P(WinDriver, ScanListsCardsInDriverOrderWithTheirLocations) {
  // The WinDriverCard arguments are vendor, device, bus, dev and func, followed by a memory
  // section of base and length.
  qavsim::addWinDriverCard(qavsim::WinDriverCard(kCarrierVen, kCarrierDev, 4, 2, 0).section(0xF0000000, 0x1000));
  qavsim::addWinDriverCard(qavsim::WinDriverCard(0x1AE5, 0x0006, 1, 1, 0).section(0xF1000000, 0x1000));
  qavsim::addWinDriverCard(qavsim::WinDriverCard(kCarrierVen, kCarrierDev, 3, 9, 1).section(0xF2000000, 0x1000));
  // Static, so the large list is not placed on the stack.
  static qav::DeviceInstanceList list;
  // Filling the list with 0xEE shows which fields the scan writes. type_resolved reading 0 shows
  // that the scan clears it.
  memset(&list, 0xEE, sizeof list);
  ASSERT_EQ(L.scan(&carrier, "wdsim", &list, err), 1) << err;
  EXPECT_STREQ(list.enum_id, "VEN_1B7D&DEV_0131");
  EXPECT_EQ(list.bus_type, 5u);
  ASSERT_EQ(list.count, 2u);
  EXPECT_STREQ(list.instances[0].name, "windriver@ven_id=0x1b7d,dev_id=0x131,instance=0");
  EXPECT_STREQ(list.instances[1].name, "windriver@ven_id=0x1b7d,dev_id=0x131,instance=1");
  EXPECT_EQ(list.instances[0].bus, 4);
  EXPECT_EQ(list.instances[0].dev, 2);
  EXPECT_EQ(list.instances[1].bus, 3);
  EXPECT_EQ(list.instances[1].dev, 9);
  EXPECT_EQ(list.instances[1].func, 1);
  EXPECT_EQ(list.instances[1].type_resolved, 0u);

  std::vector<qavsim::JournalRecord> records = qavsim::journal();
  // A scan costs exactly one driver open, one scan request and one close.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].path, "\\\\.\\wdsim");
  EXPECT_EQ(records[0].access, static_cast<DWORD>(GENERIC_READ));
  // The value 3 is FILE_SHARE_READ | FILE_SHARE_WRITE.
  EXPECT_EQ(records[0].share, 3u);
  EXPECT_EQ(records[0].creation, static_cast<DWORD>(OPEN_EXISTING));
  EXPECT_EQ(records[0].flags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));
  EXPECT_EQ(records[1].code, code(kScan));
  // The scan record is 2016 bytes in both layouts. Only the vendor and device ids are set, and the
  // driver's answer is a 4-byte output.
  EXPECT_EQ(records[1].in_size, 2016u);
  EXPECT_EQ(records[1].out_size, 4u);
  EXPECT_TRUE(records[1].overlapped);
  EXPECT_EQ(records[1].error, 0u);
  EXPECT_EQ(hex(records[1].record), hex(Bytes(2016).u32(0, kCarrierVen).u32(4, kCarrierDev).b));
  EXPECT_EQ(records[2].kind, qavsim::JournalRecord::kClose);
  EXPECT_EQ(records[2].handle, records[0].handle);
}

TEST_P(WinDriver, ScanCountsFromTheDriver) {
  static qav::DeviceInstanceList list;
  const char too_many[] =
      "detected too many instances of device (vendor id 0x1b7d, device id 0x131) using WD driver 'wdsim' "
      "(detected %u instances, maximum is 32)";
  // One row per count. A scan that reports more than 32 instances fails, but the first 32 are
  // still listed.
  struct Row {
    bool card_present;
    uint32_t reported;   // the count the driver writes; 0: leave it
    int result;
    uint32_t listed;
  } rows[] = {{false, 0, 1, 0}, {false, 7, 1, 0}, {true, 32, 1, 32}, {true, 33, 0, 32}, {true, 200, 0, 32}};
  for (const Row &row : rows) {
    ASSERT_TRUE(qavsim::resetMachine());
    ASSERT_TRUE(qavsim::installWinDriver("wdsim"));
    if (row.card_present)
      qavsim::addWinDriverCard(qavsim::WinDriverCard(kCarrierVen, kCarrierDev, 1, 0, 0).section(0xF0000000, 0x1000));
    if (row.reported) {
      // Makes the driver write row.reported at offset 8 of the scan record, the count field.
      ASSERT_TRUE(qavsim::answerRecordField(code(kScan), 8, row.reported));
    }
    // Refilled for every row so a count left by an earlier row cannot pass.
    memset(&list, 0xEE, sizeof list);
    err[0] = '\0';
    // Streaming row.reported names the failing row in the test output.
    EXPECT_EQ(L.scan(&carrier, "wdsim", &list, err), row.result) << row.reported;
    EXPECT_EQ(list.count, row.listed) << row.reported;
    EXPECT_STREQ(list.enum_id, "VEN_1B7D&DEV_0131");
    if (!row.result) {
      char expected[256];
      snprintf(expected, sizeof expected, too_many, row.reported);
      EXPECT_STREQ(err, expected);
    }
    std::vector<qavsim::JournalRecord> records = qavsim::journal();
    // The handle is closed whether the scan succeeded or failed.
    EXPECT_EQ(records.back().kind, qavsim::JournalRecord::kClose) << "the scan's handle is closed";
  }
}

TEST_P(WinDriver, ScanFailures) {
  static qav::DeviceInstanceList list;
  EXPECT_EQ(L.scan(&carrier, "nodriver", &list, err), 0);
  // The driver open fails with last error 2, ERROR_FILE_NOT_FOUND, because no driver has that
  // name.
  EXPECT_STREQ(err, "failed to open WD driver 'nodriver' (last error = 2)");
  // Forces the scan status to 0x20000009. The message prints it in decimal as 536870921.
  ASSERT_TRUE(qavsim::answerField(code(kScan), 0, 0x20000009));
  EXPECT_EQ(L.scan(&carrier, "wdsim", &list, err), 0);
  EXPECT_STREQ(err,
               "failed to scan for instances of (vendor id 0x1b7d, device id 0x131) using WD driver 'wdsim' "
               "(WD_PciScanCards result = 536870921, last error = 0)");
  // The failed scan still closes its handle.
  EXPECT_EQ(qavsim::journal().back().kind, qavsim::JournalRecord::kClose);
}

// Driver handles closed behind the library's back (the close fails with
// 6): the scan's own and a device's. Each value is given to CloseHandle
// once; the objects the process creates on those values afterwards are
// never closed by a later open or close.
TEST_P(WinDriver, AHandleWhoseCloseFailedIsNeverClosedAgain) {
  qavsim::addWinDriverCard(qavsim::WinDriverCard(kCarrierVen, kCarrierDev, 4, 2, 1).section(0xF0000000, 0x1000));
  static qav::DeviceInstanceList list;
  qavsim::clearJournal();
  // The next driver close fails with ERROR_INVALID_HANDLE, which is the 6 the journal shows.
  ASSERT_TRUE(qavsim::failRequest(qavsim::kDriverClose, 1, ERROR_INVALID_HANDLE));
  ASSERT_EQ(L.scan(&carrier, "wdsim", &list, err), 1) << err;
  const uint64_t scan_value = qavsim::journal().front().handle;
  EXPECT_EQ(qavsim::journal().back().kind, qavsim::JournalRecord::kClose);
  EXPECT_EQ(qavsim::journal().back().error, 6u);
  // The event gets the same numeric value as the scan's handle, so any later close of that value
  // would hit this event.
  HANDLE scan_decoy = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(scan_decoy), scan_value) << "the value was handed out again";

  qav::CDriver *device = open(4, 2, 1);
  ASSERT_NE(device, nullptr);
  // The failure is armed again for the device's close.
  ASSERT_TRUE(qavsim::failRequest(qavsim::kDriverClose, 1, ERROR_INVALID_HANDLE));
  qavsim::clearJournal();
  EXPECT_EQ(LL_CloseDevice(h(device), err), 1) << err;   // nothing a repeat could mend
  // One close is journaled, with no retry.
  ASSERT_EQ(qavsim::journal().size(), 1u);
  const uint64_t device_value = qavsim::journal()[0].handle;
  HANDLE device_decoy = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(device_decoy), device_value);
  // The device leaves the open list even though its close failed.
  for (qav::CDriver *slot : qav::openDeviceList) EXPECT_EQ(slot, nullptr);
  // The pointer is no longer in openDeviceList, so the library rejects it as not open.
  EXPECT_EQ(LL_CloseDevice(h(device), err), 0);
  EXPECT_STREQ(err, "the supplied device handle is not currently open");

  // Another open and close: only its own handle is closed.
  qavsim::clearJournal();
  // A fresh open and close checks that the failed values are not closed again.
  device = open(4, 2, 1);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  int closes = 0;
  for (const qavsim::JournalRecord &r : qavsim::journal())
    if (r.kind == qavsim::JournalRecord::kClose) ++closes;
  EXPECT_EQ(closes, 1);
  // WaitForSingleObject returns WAIT_FAILED on a closed handle. Any other result means the decoy
  // was never closed.
  EXPECT_NE(WaitForSingleObject(scan_decoy, 0), WAIT_FAILED) << "the host's objects stay";
  EXPECT_NE(WaitForSingleObject(device_decoy, 0), WAIT_FAILED);
  CloseHandle(scan_decoy);
  CloseHandle(device_decoy);
}

TEST_P(WinDriver, OpenAsksForTheCardAndNamesTheDevice) {
  qavsim::addWinDriverCard(qavsim::WinDriverCard(kCarrierVen, kCarrierDev, 4, 2, 1).section(0xF0000000, 0x1000));
  qav::CDriver *device = open(4, 2, 1);
  ASSERT_NE(device, nullptr);
  // The name is built from the driver type, "_", the driver version, the PCI location, the primary
  // driver name and the secondary name.
  EXPECT_STREQ(device->device_name,
               (std::string(L.driver_type) +
                "_10.10@type=PCI,ven_id=0x1b7d,dev_id=0x131,bus=4,dev=2,func=1,drv=wdsim,kp=QavKp")
                   .c_str());
  EXPECT_STREQ(device->unique_id, "qav_wdsim_dev2");
  EXPECT_EQ(qav::openDeviceList[0], device);
  std::vector<qavsim::JournalRecord> r = requests();
  // Opening sends exactly one request, for the card's info.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, code(kCardInfo));
  EXPECT_EQ(r[0].in_size, L.info_size);
  // On layout32 the request is 948 bytes, with 4, 2 and 1 at offsets 0, 4 and 8 and zeros
  // elsewhere.
  EXPECT_EQ(hex(r[0].record), hex(Bytes(L.info_size).u32(0, 4).u32(4, 2).u32(8, 1).b));
  long bus = 0;
  EXPECT_EQ(device->GetBusType(&bus, err), 1);
  // The same bus value 5 that the scan reports in list.bus_type.
  EXPECT_EQ(bus, 5);
  EXPECT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  EXPECT_EQ(qavsim::journal().back().kind, qavsim::JournalRecord::kClose);
}

TEST_P(WinDriver, OpenFailuresCloseWhatTheyOpened) {
  qavsim::addWinDriverCard(qavsim::WinDriverCard(kCarrierVen, kCarrierDev, 4, 2, 1).section(0xF0000000, 0x1000));
  // A 60-character driver name is installed, so opening it succeeds and the open then fails on the
  // unique id's length.
  const std::string long_name(60, 'w');
  ASSERT_TRUE(qavsim::installWinDriver(long_name));
  const char *other_type = L.is64 ? "windriver_32" : "windriver_64";
  struct Row {
    std::function<void(ProductRecord &)> change;
    // Records whether the driver handle is opened before the failure. If it is, the journal must
    // end with the close of that same handle.
    bool opens_handle;
    std::string message;
  } rows[] = {
      {[](ProductRecord &r) { r.bus_type = QAV_BUS_ISA; }, false,
       "unable to open WD device driver 'wdsim' by location - bus type not supported (bus type = '1')"},
      {[&](ProductRecord &r) { strcpy(r.driver_name_primary, long_name.c_str()); }, true,
       "unique id for device '" + long_name + "' exceeds maximum length"},
      {[](ProductRecord &r) { strcpy(r.driver_name_primary, "absent"); }, false,
       "failed to open WD driver 'absent' (last error = 2)"},
      {[](ProductRecord &r) { r.device_type_id = 99999; }, true,
       "unable to obtain device info for device type 'Brenlow-S'"},
      {[&](ProductRecord &r) { strcpy(r.driver_type, other_type); }, true,
       std::string("invalid or unknown WinDriver type/version for WD driver 'wdsim' (driver type = '") + other_type +
           "', driver version = '10.10', location = 'WinDrvInitInstance')"},
      {[](ProductRecord &r) { strcpy(r.driver_version, "10.1"); }, true,
       std::string("invalid or unknown WinDriver type/version for WD driver 'wdsim' (driver type = '") +
           L.driver_type + "', driver version = '10.1', location = 'WinDrvInitInstance')"},
  };
  // Each row starts from the fixture's record and changes one field.
  ProductRecord original = record;
  for (const Row &row : rows) {
    record = original;
    row.change(record);
    // Only the long-name row needs the long name installed; every other row uses "wdsim".
    ASSERT_TRUE(qavsim::installWinDriver(record.driver_name_primary[0] == 'w' && strlen(record.driver_name_primary) == 60
                                             ? long_name
                                             : "wdsim"));
    qavsim::clearJournal();
    qav::DeviceInstance instance = at(4, 2, 1);
    qav::CDriver *device = nullptr;
    EXPECT_EQ(L.open(&instance, &record, &device, err), 0);
    EXPECT_EQ(err, row.message);
    std::vector<qavsim::JournalRecord> records = qavsim::journal();
    if (row.opens_handle) {
      ASSERT_GE(records.size(), 2u) << row.message;
      EXPECT_EQ(records.front().error, 0u);
      EXPECT_EQ(records.back().kind, qavsim::JournalRecord::kClose) << row.message;
      EXPECT_EQ(records.back().handle, records.front().handle);
    } else {
      // Failures before the driver open, or at it, leave at most the failed open attempt in the
      // journal.
      EXPECT_TRUE(records.empty() || records.size() == 1u) << row.message;
    }
    // No failing open leaves a device behind.
    for (qav::CDriver *slot : qav::openDeviceList) EXPECT_EQ(slot, nullptr);
  }
  record = original;
  // Forces the card-info status. The message prints 0x20000006 as 536870918.
  ASSERT_TRUE(qavsim::answerField(code(kCardInfo), 0, 0x20000006));
  qav::DeviceInstance instance = at(4, 2, 1);
  qav::CDriver *device = nullptr;
  EXPECT_EQ(L.open(&instance, &record, &device, err), 0);
  EXPECT_STREQ(err, "failed to obtain device resource info for WD driver 'wdsim' (status = 536870918, last error = 0)");
}

TEST_P(WinDriver, RegistrationSendsTheClearedCardAndReportsEachMemoryItem) {
  // The card has a 64 MiB section, a 0x100 section and interrupt 9. Its index serves as the item
  // tag.
  const int card = qavsim::addWinDriverCard(
      qavsim::WinDriverCard(kCarrierVen, kCarrierDev, 4, 2, 1).section(0xF0000010, 0x4000000).section(0xF8000000, 0x100).interrupt(9));
  // The carrier's vendor and device ids in little-endian order, as the two configuration reads
  // return them.
  const uint8_t ids[] = {0x7D, 0x1B, 0x31, 0x01};
  ASSERT_TRUE(qavsim::writeConfigSpace(card, 0, ids, sizeof ids));
  const uint32_t marker = 0xC0FFEE11;
  // The marker lets the test check that the first user mapping reaches the card's memory.
  ASSERT_TRUE(qavsim::writeDeviceMemory(card, 0xF0000010, &marker, sizeof marker));
  qav::CDriver *device = open(4, 2, 1);
  ASSERT_NE(device, nullptr);
  qavsim::clearJournal();

  DevMem mem;
  memset(&mem, 0xEE, sizeof mem);
  long preexisted = -1;
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  EXPECT_EQ(mem.reserved, 0xEEEEEEEEu) << "the reserved word is left alone";
  ASSERT_EQ(mem.num_regions, 2u);
  // 0x4000000 becomes 0x3000000 because the device is a carrier.
  EXPECT_EQ(mem.size[0], 0x3000000u) << "a carrier's region is cut to 48 MiB";
  EXPECT_EQ(mem.size[1], 0x100u);
  // Each user address fits below 0x80000000.
  for (int i = 0; i < 2; ++i) EXPECT_LT(mem.user_addr[i], 0x80000000u);
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(mem.user_addr[0])), marker);
  EXPECT_EQ(device->rgn_phy_addr[0], 0xF0000010u);
  EXPECT_EQ(device->rgn_phy_addr[1], 0xF8000000u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(device->rgn_krn_addr[i], 0u);
    // On layout64 the upper half is 0xFFFFF880. On layout32 it is 0, as the 32-bit value is
    // widened.
    EXPECT_EQ(device->rgn_krn_addr[i] >> 32, L.is64 ? 0xFFFFF880u : 0u) << "u32 widened or u64";
  }

  std::vector<qavsim::JournalRecord> r = requests();
  ASSERT_EQ(r.size(), 3u);
  // The vendor and device id come first, through the record's value address.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(r[i].code, code(kConfigRead));
    // The value address at offset 12 varies from run to run, so it is copied into the expected
    // bytes. Offset 16 then reads 0 for the vendor id and 2 for the device id.
    EXPECT_NE(u32Of(r[i].record, 12), 0u);
    EXPECT_EQ(hex(r[i].record),
              hex(Bytes(32).u32(0, 4).u32(4, 2).u32(8, 1).u32(12, u32Of(r[i].record, 12)).u32(16, 2 * i).u32(20, 2).u32(24, 1).b));
  }
  // The count is 3. The two memory items use type 2, with the first length cut, and the interrupt
  // item uses type 1 with 9 in the address field.
  Bytes expected(L.register_size);
  expected.u32(0, 3);
  putItem(expected, 0, 0, 2, card, 0xF0000010, 0x3000000);
  putItem(expected, 0, 1, 2, card, 0xF8000000, 0x100);
  putItem(expected, 0, 2, 1, card, 9, 0);
  EXPECT_EQ(r[2].code, code(kRegister));
  EXPECT_EQ(r[2].in_size, L.register_size);
  EXPECT_EQ(hex(r[2].record), hex(expected.b)) << "flag words cleared, the long region cut, trailing area zero";

  // Unregistration sends the same record with the driver's outputs in it.
  qavsim::clearJournal();
  long persists = -1;
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, code(kUnregister));
  EXPECT_EQ(r[0].in_size, L.register_size);
  // The card handle sits 4 bytes past the card, the one the driver returned at registration.
  EXPECT_NE(u32Of(r[0].record, L.card_size + 4), 0u) << "the card handle";
  // The driver's output records the first item's user address, which matches what the map
  // returned.
  EXPECT_EQ(u32Of(r[0].record, L.card_items + L.item_user), mem.user_addr[0]);
  // Called on the object directly, a second unmap fails because nothing is registered any more.
  EXPECT_EQ(device->UnmapMemoryRegions(err), 0);
  EXPECT_STREQ(err,
               (std::string("failed to unregister resources for WD driver '") + device->device_name +
                "' - resources are not currently registered")
                   .c_str());
}

TEST_P(WinDriver, EveryRegistrationIsSentWithItsTrailingAreaZeroed) {
  qavsim::addWinDriverCard(qavsim::WinDriverCard(0x1AE5, 0x0006, 4, 2, 1).section(0xF0000000, 0x1000));
  qav::CDriver *device = open(4, 2, 1);
  ASSERT_NE(device, nullptr);
  // The driver leaves bytes of its own in the trailing area of the first
  // registration.
  const size_t trailing = L.card_size + 8;
  // Each answer makes the first registration reply carry junk: at card_size + 8 and in the
  // record's last 4 bytes.
  ASSERT_TRUE(qavsim::answerRecordField(code(kRegister), trailing, 0xA5A5A5A5));
  ASSERT_TRUE(qavsim::answerRecordField(code(kRegister), L.register_size - 4, 0x5A5A5A5A));
  DevMem mem;
  long preexisted = -1, persists = -1;
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  // Cleared before the second map so only the first registration's reply carries the junk.
  qavsim::clearFaults();
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  qavsim::clearJournal();
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  std::vector<qavsim::JournalRecord> r = requests();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().code, code(kRegister));
  ASSERT_EQ(r.back().record.size(), L.register_size);
  // The tail is everything after the card: the check_lock_only word, the card handle and the
  // trailing area.
  const std::vector<uint8_t> tail(r.back().record.begin() + L.card_size, r.back().record.end());
  EXPECT_EQ(hex(tail), hex(Bytes(L.register_size - L.card_size).b))
      << "check_lock_only, the card handle and the trailing area go out as zeros";
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
}

TEST_P(WinDriver, AFailedUnregistrationIsRepeatedAndAMapRegistersAfresh) {
  qavsim::addWinDriverCard(qavsim::WinDriverCard(0x1AE5, 0x0006, 4, 2, 1).section(0xF0000000, 0x1000));
  qav::CDriver *device = open(4, 2, 1);
  ASSERT_NE(device, nullptr);
  // The outer message wraps the driver's status 536870912, 0x20000000, and last error 5,
  // ERROR_ACCESS_DENIED.
  const std::string refused = "failed to unmap memory regions for device '" + std::string(device->device_name) +
                              "' (pending error: <none>, details: failed to unregister resources for WD driver '" +
                              device->device_name + "' (status = 536870912, last error = 5))";
  // Subtracts the layout's offset so the codes compare against the 32-bit constants.
  auto codes = [&] {
    std::vector<DWORD> out;
    for (const qavsim::JournalRecord &r : requests()) out.push_back(r.code - L.code_offset);
    return out;
  };
  DevMem mem;
  long preexisted = -1, persists = -1;
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;

  // A refused unregistration can be asked for again.
  ASSERT_TRUE(qavsim::failRequest(code(kUnregister), 1, ERROR_ACCESS_DENIED));
  EXPECT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 0);
  EXPECT_EQ(err, refused);
  qavsim::clearJournal();
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  EXPECT_EQ(codes(), std::vector<DWORD>{kUnregister});
  // After the repeated unmap succeeds, only the still-open driver handle remains.
  EXPECT_EQ(qavsim::leftovers().size(), 1u) << "the driver handle only";

  // A map after a refused unregistration releases the old registration and
  // registers afresh; it never returns the old record.
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  // This time the refusal keeps applying until clearFaults. Both the unmap and the unregistration
  // the next map attempts are refused.
  ASSERT_TRUE(qavsim::failRequest(code(kUnregister), 0, ERROR_ACCESS_DENIED));
  EXPECT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 0);
  qavsim::clearJournal();
  DevMem again;
  memset(&again, 0xEE, sizeof again);
  EXPECT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &again, &preexisted, err), 0);
  EXPECT_EQ(err, "failed to finish unmapping an earlier mapping while mapping memory (details: " + refused + ")");
  // The failed map leaves the caller's DevMem untouched.
  EXPECT_EQ(again.num_regions, 0xEEEEEEEEu);
  EXPECT_EQ(codes(), std::vector<DWORD>{kUnregister});
  qavsim::clearFaults();
  qavsim::clearJournal();
  preexisted = -1;
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &again, &preexisted, err), 1) << err;
  // Reads 0 because the old registration was released before the new one.
  EXPECT_EQ(preexisted, 0);
  // The old registration is released first, then the card is read and registered again.
  EXPECT_EQ(codes(), (std::vector<DWORD>{kUnregister, kConfigRead, kConfigRead, kRegister}));
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  // Closing the device leaves no simulated object open.
  EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{});
}

TEST_P(WinDriver, RegionsAreCutOnlyForCarriers) {
  // The type 6 card has a single 64 MiB section.
  qavsim::addWinDriverCard(qavsim::WinDriverCard(0x1AE5, 0x0006, 0, 5, 0).section(0xF0000000, 0x4000000));
  record.device_type_id = 6;
  qav::CDriver *device = open(0, 5, 0);
  ASSERT_NE(device, nullptr);
  DevMem mem;
  uint64_t phy[32], krn[32];
  ASSERT_EQ(device->MapMemoryRegions(&mem, phy, krn, 0xFFFFFFFFu, err), 1) << err;
  // The region keeps its full 0x4000000 bytes because the device is not a carrier.
  EXPECT_EQ(mem.size[0], 0x4000000u);
  ASSERT_EQ(device->UnmapMemoryRegions(err), 1) << err;
}

TEST_P(WinDriver, RegistrationFailuresAndOddCards) {
  qavsim::addWinDriverCard(qavsim::WinDriverCard(kCarrierVen, kCarrierDev, 4, 2, 1).section(0xF0000000, 0x1000).interrupt(3));
  qav::CDriver *device = open(4, 2, 1);
  ASSERT_NE(device, nullptr);
  DevMem mem;
  uint64_t phy[32], krn[32];
  const std::string name = device->device_name;

  // Forces the registration status. The message prints 0x20000005 as 536870917.
  ASSERT_TRUE(qavsim::answerField(code(kRegister), 0, 0x20000005));
  EXPECT_EQ(device->MapMemoryRegions(&mem, phy, krn, 0xFFFFFFFFu, err), 0);
  EXPECT_EQ(err, "failed to register resources for WD driver '" + name + "' (status = 536870917, last error = 0)");
  qavsim::clearFaults();
  // A reply with a zero card handle is reported as a lock failure with status 0.
  ASSERT_TRUE(qavsim::answerRecordField(code(kRegister), L.card_size + 4, 0));
  EXPECT_EQ(device->MapMemoryRegions(&mem, phy, krn, 0xFFFFFFFFu, err), 0);
  EXPECT_EQ(err, "failed to lock resources for WD driver '" + name + "' (status = 0, last error = 0)");
  qavsim::clearFaults();
  // Nothing is registered after either failure.
  void *user = nullptr;
  uint64_t phys = 0;
  long size = 0;
  qav::DmaBufferContext *context = nullptr;
  // Creating a DMA buffer requires mapped regions, so this shows neither failed map left any
  // behind.
  EXPECT_EQ(device->MapContiguousDmaBuffer(4096, 0, &user, &phys, &size, &context, err), 0);
  EXPECT_EQ(err, "device memory region(s) must be mapped before attempting contiguous DMA buffer creation for WD "
                 "driver '" + name + "'");

  // An item of a type the library does not know is neither cleared nor mapped.
  ASSERT_TRUE(qavsim::answerRecordField(code(kCardInfo), L.info_card + L.card_items, 7));
  qav::CDriver *odd = open(4, 2, 1);
  ASSERT_NE(odd, nullptr);
  qavsim::clearFaults();
  qavsim::clearJournal();
  ASSERT_EQ(odd->MapMemoryRegions(&mem, phy, krn, 0xFFFFFFFFu, err), 1) << err;
  EXPECT_EQ(mem.num_regions, 0u);
  // The unknown item is still sent in the registration record, unchanged.
  EXPECT_EQ(u32Of(requests()[0].record, L.card_items), 7u);
  EXPECT_EQ(u32Of(requests()[0].record, L.card_items + 4), 0x5Au) << "its flag word is the driver's";

  // A device whose driver reports no memory item maps no region.
  ASSERT_TRUE(qavsim::resetMachine());
  ASSERT_TRUE(qavsim::installWinDriver("wdsim"));
  qavsim::addWinDriverCard(qavsim::WinDriverCard(kCarrierVen, kCarrierDev, 7, 0, 0).interrupt(3));
  qav::CDriver *bare = open(7, 0, 0);
  ASSERT_NE(bare, nullptr);
  memset(&mem, 0xEE, sizeof mem);
  ASSERT_EQ(bare->MapMemoryRegions(&mem, phy, krn, 0xFFFFFFFFu, err), 1) << err;
  // The 0xEE fill is overwritten with 0.
  EXPECT_EQ(mem.num_regions, 0u);
}

TEST_P(WinDriver, ItemCountsBeyondTheArrayCountAsTwenty) {
  qavsim::addWinDriverCard(qavsim::WinDriverCard(kCarrierVen, kCarrierDev, 4, 2, 1).section(0xF0000000, 0x1000));
  // Both an item count just past 20 and the largest 32-bit value are treated as 20.
  for (uint32_t reported : {21u, 0xFFFFFFFFu}) {
    // Clears the previous iteration's answer before the new one is armed.
    qavsim::clearFaults();
    ASSERT_TRUE(qavsim::answerRecordField(code(kCardInfo), L.info_card, reported));
    qav::CDriver *device = open(4, 2, 1);
    ASSERT_NE(device, nullptr);
    qavsim::clearJournal();
    // Cleared again so the answer reaches only the card-info request, not the registration.
    qavsim::clearFaults();
    DevMem mem;
    uint64_t phy[32], krn[32];
    ASSERT_EQ(device->MapMemoryRegions(&mem, phy, krn, 0xFFFFFFFFu, err), 1) << err;
    // Only the card's single real section becomes a region.
    EXPECT_EQ(mem.num_regions, 1u);
    EXPECT_EQ(u32Of(requests()[0].record, 0), 20u) << "the card sent holds 20 items";
    ASSERT_EQ(device->UnmapMemoryRegions(err), 1) << err;
    ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  }
}

TEST_P(WinDriver, ConfigurationReadsAreZeroExtendedAndMayCompleteLate) {
  const int card = qavsim::addWinDriverCard(qavsim::WinDriverCard(kCarrierVen, kCarrierDev, 4, 2, 1).section(0xF0000000, 0x1000));
  // Read from offset 0x40, these bytes give 0xFF for 1 byte, 0x81FF for 2 and 0x123481FF for 4.
  const uint8_t config[] = {0xFF, 0x81, 0x34, 0x12};
  ASSERT_TRUE(qavsim::writeConfigSpace(card, 0x40, config, sizeof config));
  qav::CDriver *device = open(4, 2, 1);
  ASSERT_NE(device, nullptr);
  // The 0xAA fill shows that narrower reads clear the upper bytes.
  unsigned int value = 0xAAAAAAAA;
  ASSERT_EQ(LL_ReadConfigSpace(h(device), 0x40, 1, &value, err), 1) << err;
  EXPECT_EQ(value, 0x000000FFu);
  ASSERT_EQ(LL_ReadConfigSpace(h(device), 0x40, 2, &value, err), 1) << err;
  EXPECT_EQ(value, 0x000081FFu);

  // A request the driver completes later still gives its result.
  ASSERT_TRUE(qavsim::delayRequest(code(kConfigRead), 1));
  qavsim::clearJournal();
  ASSERT_EQ(LL_ReadConfigSpace(h(device), 0x40, 4, &value, err), 1) << err;
  EXPECT_EQ(value, 0x123481FFu);
  std::vector<qavsim::JournalRecord> records = qavsim::journal();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].error, static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(records[1].kind, qavsim::JournalRecord::kOverlappedResult);
  EXPECT_EQ(records[1].error, 0u);

  // Forces the read status. The message prints 0x20000003 as 536870915.
  ASSERT_TRUE(qavsim::answerField(code(kConfigRead), 0, 0x20000003));
  EXPECT_EQ(LL_ReadConfigSpace(h(device), 0, 4, &value, err), 0);
  EXPECT_EQ(err, "failed to query config space for WD driver '" + std::string(device->device_name) +
                     "' (status = 536870915, last error = 0)");
}

TEST_P(WinDriver, CapabilitiesOnThisSixtyFourBitWindows) {
  if (!qavtest::onWindows64()) GTEST_SKIP() << "32-bit Windows";
  qavsim::addWinDriverCard(qavsim::WinDriverCard(kCarrierVen, kCarrierDev, 4, 2, 1).section(0xF0000000, 0x1000));
  qav::CDriver *device = open(4, 2, 1);
  ASSERT_NE(device, nullptr);
  const long expected[] = {0, 0, 1, 1, 0, 0};   // by cap_type 1..5; 64-bit Windows offers no interrupts
  // The expected values are indexed by cap itself, so expected[0] is never read.
  for (long cap = 1; cap <= 5; ++cap) {
    long value = -1;
    ASSERT_EQ(LL_GetCapability(h(device), cap, &value, err), 1) << err;
    EXPECT_EQ(value, expected[cap]) << cap;
  }
  long value = -1;
  // Cap types above 5 are rejected with an error message.
  EXPECT_EQ(LL_GetCapability(h(device), 6, &value, err), 0);
  EXPECT_STREQ(err, "invalid cap_type flag '6'");
}

TEST(WinDriverRequest, PresetStatusAndInvalidHandle) {
  uint32_t record = 0;
  // Runs before any machine setup. With INVALID_HANDLE_VALUE the call returns 0xFFFFFFFF.
  EXPECT_EQ(qav::WinDrvRequest(0x9538268F, INVALID_HANDLE_VALUE, &record, 4), 0xFFFFFFFFu);
  ASSERT_TRUE(qavsim::resetMachine());
  ASSERT_TRUE(qavsim::installWinDriver("wdsim"));
  HANDLE handle = INVALID_HANDLE_VALUE;
  char err[QAV_ERROR_TEXT_SIZE];
  ASSERT_EQ(qav::WinDrvOpenKernelDriver("wdsim", &handle, err), 1) << err;
  qavsim::clearJournal();
  // A request the driver refuses (wrong length) never writes the status.
  EXPECT_EQ(qav::WinDrvRequest(0x9538268F, handle, &record, 4), 0x20000000u);
  std::vector<qavsim::JournalRecord> records = qavsim::journal();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].malformed);
  EXPECT_TRUE(records[0].overlapped);
}

}  // namespace
