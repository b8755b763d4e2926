// The USB back-end against the test USB API library: enumeration and open by
// serial number with their named mutexes, every failing library call and
// what it leaves behind, the limits on what the library reports, the
// capabilities and the driver handle attribute.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue.h"
#include "namedobj.h"
#include "qav_install.h"
#include "usb.h"
#include "usbapi.h"

namespace usbapi = qavsim::usbapi;

namespace {

constexpr int kUsbType = 296;   // the catalogue's USB 1553 type: VID 2A7C, PID 0296
// The GUID text passed as the secondary driver name; kGuidMaster below is the master mutex name it
// yields.
const char kGuid[] = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
// Its first and last 8 bytes read as little-endian numbers.
const char kGuidMaster[] = "tolvusb_guid_1067ca476b29fc40.da620601dd001db3_master_mutex";

bool mutexExists(const std::string &name) {
  for (const std::string &full : {"Global\\" + name, name}) {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, full.c_str());
    if (h) {
      CloseHandle(h);
      return true;
    }
  }
  return false;
}

// The per-device mutex name for a serial and an index: deviceMutex("SN0001", 2) is
// tolvusb_vid2a7c_pid296_serSN0001_mutex2, with the VID in lower case, unlike the device's unique
// id.
std::string deviceMutex(const char *serial, int index) {
  return std::string("tolvusb_vid2a7c_pid296_ser") + serial + "_mutex" + std::to_string(index);
}

// A pointer as the library's texts write it: upper-case hex, full width.
std::string pointerText(const void *p) {
  char buf[24];
  snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(2 * sizeof p),
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// The LL_ calls take the device object's address as their handle.
DeviceHandle h(qav::CDriver *device) { return reinterpret_cast<DeviceHandle>(device); }

class Usb : public ::testing::Test {
 protected:
  char err[QAV_ERROR_TEXT_SIZE] = "";
  qav::DeviceTypeInfo type;
  ProductRecord record;
  qav::DeviceInstanceList list;

  void SetUp() override {
    ASSERT_TRUE(usbapi::reset());
    ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
    ASSERT_EQ(qav::getDeviceTypeInfo(kUsbType, &type), 1);
    memset(&record, 0, sizeof record);
    record.is_hardware = 1;
    record.device_type_id = kUsbType;
    strcpy(record.driver_type, "tolvusb");
    strcpy(record.driver_version, "3.4.5");
    strcpy(record.driver_name_primary, usbapi::kStem);
    strcpy(record.driver_name_secondary, kGuid);
    // Fills the list with 0xCC, so any field the enumeration fails to write shows up as a wrong
    // value.
    memset(&list, 0xCC, sizeof list);
  }
  void TearDown() override { usbapi::openGate(); }

  int enumerate(const char *stem = usbapi::kStem, const char *guid = kGuid) {
    return qav::ZelkUsbEnumInstances(&type, stem, guid, &list, err);
  }
  int open(const char *serial, uint32_t mutexes, qav::CDriver **device, const char *stem = usbapi::kStem,
           const char *guid = kGuid) {
    // For USB instances resolved_type carries the device mutex count, as the enumeration test
    // shows, so the count is passed in that field.
    qav::DeviceInstance instance = {};
    snprintf(instance.name, sizeof instance.name, "%s", serial);
    instance.resolved_type = mutexes;
    return qav::ZelkUsbOpenInstance(&type, &record, &instance, stem, guid, device, err);
  }
  qav::CDriver *openOne(const char *serial = "SN0001", uint32_t mutexes = 2) {
    // Makes the test library report only this serial, then opens it; the device returned is null
    // if the open failed.
    usbapi::setDevices({serial}, mutexes);
    qav::CDriver *device = nullptr;
    EXPECT_EQ(open(serial, mutexes, &device), 1) << err;
    return device;
  }
  std::vector<uint32_t> functions() {
    std::vector<uint32_t> out;
    for (const usbapi::Call &c : usbapi::calls()) out.push_back(c.function);
    return out;
  }
  void expectNothingLeft(const char *what) {
    // Checks that nothing survives: no listed device, no open USB API handle, no master mutex and
    // none of SN0001's first three device mutexes.
    for (qav::CDriver *slot : qav::openDeviceList) EXPECT_EQ(slot, nullptr) << what;
    EXPECT_TRUE(usbapi::openHandles().empty()) << what;
    EXPECT_FALSE(mutexExists(kGuidMaster)) << what;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(mutexExists(deviceMutex("SN0001", i))) << what;
  }
};

TEST_F(Usb, EnumerationListsSerialsWithTheMutexCountAndInitialisesTheLibraryEachTime) {
  // Two serials with 3 mutexes each; both rounds must initialise the library anew before the list
  // call.
  usbapi::setDevices({"SN0001", "B-77"}, 3);
  for (int round = 0; round < 2; ++round) {
    usbapi::clearCalls();
    ASSERT_EQ(enumerate(), 1) << err;
    EXPECT_EQ(functions(), (std::vector<uint32_t>{usbapi::kInitLibrary, usbapi::kListDevices}));
  }
  // calls() holds only the second round, since each round clears the record first.
  const std::vector<usbapi::Call> calls = usbapi::calls();
  EXPECT_EQ(calls[0].args[0], 1u);
  EXPECT_EQ(calls[0].args[1], 0u);
  // The list call gets the catalogue's VID and PID.
  EXPECT_EQ(calls[1].args[1], 0x2A7Cu);
  EXPECT_EQ(calls[1].args[2], 0x0296u);
  EXPECT_NE(calls[1].args[3], 0u);   // the master mutex
  EXPECT_EQ(calls[1].args[4], 1u);
  // The GUID in its native layout: the first three fields little-endian, the last eight bytes as
  // written.
  const uint8_t guid_bytes[16] = {0x40, 0xFC, 0x29, 0x6B, 0x47, 0xCA, 0x67, 0x10,
                                  0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
  EXPECT_EQ(memcmp(calls[1].guid, guid_bytes, 16), 0);

  EXPECT_STREQ(list.enum_id, "VID_2A7C&PID_0296");
  EXPECT_EQ(list.bus_type, static_cast<uint32_t>(QAV_BUS_USB));
  ASSERT_EQ(list.count, 2u);
  EXPECT_STREQ(list.instances[0].name, "SN0001");
  EXPECT_STREQ(list.instances[1].name, "B-77");
  for (int i = 0; i < 2; ++i) {
    // resolved_type holds the mutex count and type_resolved stays 0; bus is 0 for USB instances.
    EXPECT_EQ(list.instances[i].resolved_type, 3u);
    EXPECT_EQ(list.instances[i].type_resolved, 0u);
    EXPECT_EQ(list.instances[i].bus, 0);
  }
  // The enumeration keeps nothing open.
  EXPECT_FALSE(mutexExists(kGuidMaster));

  // With no devices the enumeration still succeeds, with a count of 0.
  usbapi::setDevices({}, 0);
  ASSERT_EQ(enumerate(), 1) << err;
  EXPECT_EQ(list.count, 0u);
}

TEST_F(Usb, OpenBySerialHoldsTheMasterAndDeviceMutexesUntilClose) {
  struct Row {
    const char *guid, *master;
  };
  // Master names print the GUID's two 8-byte halves in lower-case hex without leading zeros: bytes
  // 78 56 34 12 BC 9A F0 DE read little-endian give def09abc12345678, and 01 02 03 04 05 06 07 08
  // give 0x0807060504030201, printed as 807060504030201.
  const Row rows[] = {
      {kGuid, kGuidMaster},
      {"{00000001-0000-0000-0000-000000000000}", "tolvusb_guid_1.0_master_mutex"},
      {"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}", "tolvusb_guid_ffffffffffffffff.ffffffffffffffff_master_mutex"},
      {"{12345678-9abc-def0-0102-030405060708}", "tolvusb_guid_def09abc12345678.807060504030201_master_mutex"},
  };
  for (const Row &row : rows) {
    usbapi::setDevices({"SN0001"}, 3);
    usbapi::clearCalls();
    qav::CDriver *device = nullptr;
    ASSERT_EQ(open("SN0001", 3, &device, usbapi::kStem, row.guid), 1) << row.guid << ": " << err;
    EXPECT_TRUE(mutexExists(row.master)) << row.master;
    // There are exactly as many device mutexes as the count: indexes 0 to 2 exist, 3 does not.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(mutexExists(deviceMutex("SN0001", i))) << i;
    EXPECT_FALSE(mutexExists(deviceMutex("SN0001", 3)));
    EXPECT_EQ(functions(), (std::vector<uint32_t>{usbapi::kInitLibrary, usbapi::kOpenDevice}));
    const usbapi::Call open_call = usbapi::calls()[1];
    EXPECT_STREQ(open_call.text, "SN0001");
    EXPECT_EQ(open_call.mutex_count, 3u);
    EXPECT_EQ(open_call.mutexes_valid, 1u);
    EXPECT_EQ(open_call.args[1], 0x2A7Cu);
    EXPECT_EQ(open_call.args[2], 0x0296u);

    EXPECT_STREQ(device->device_name, "tolvusb_3.4.5@vid=0x2A7C,pid=0x296,ser=SN0001");
    EXPECT_STREQ(device->unique_id, "tolvusb_vid2A7C_pid296_serSN0001");
    ASSERT_EQ(usbapi::openHandles().size(), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(device->driver_handle), usbapi::openHandles()[0]);
    // The params block points back at its own device.
    EXPECT_EQ(static_cast<qav::TolvUsbParams *>(device->params)->owner, device);

    usbapi::clearCalls();
    // The close issues only the API's close call and releases every mutex the open took.
    ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
    ASSERT_EQ(functions(), std::vector<uint32_t>{usbapi::kCloseDevice});
    EXPECT_EQ(usbapi::calls()[0].args[1], 0u);
    EXPECT_FALSE(mutexExists(row.master));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(mutexExists(deviceMutex("SN0001", i)));
    EXPECT_TRUE(usbapi::openHandles().empty());
  }
}

TEST_F(Usb, EveryFailingLibraryCallGivesItsTextAndLeavesNothingBehind) {
  const std::string advice =
      " - reinstalling the product may resolve this error, or contact our technical support staff "
      "(support@tolvaren.com) for assistance";
  struct Row {
    const char *what;
    std::string stem;
    uint32_t failing;   // function given a failing result, or kFunctions for none
    bool enumerate;     // the enumeration (else the open)
    std::string text;
  };
  // The library file's name ends in the bitness of the library.
  const std::string file_end = sizeof(void *) == 8 ? "_64.dll" : "_32.dll";
  const std::string names[] = {"TOLV_USB_Init_Library", "TOLV_USB_List_Devices", "TOLV_USB_Open_Device",
                               "TOLV_USB_Close_Device", "TOLV_USB_Init_RWR",     "TOLV_USB_Execute_RWR"};
  // Error 126 is ERROR_MOD_NOT_FOUND from the load; 'result = 7' is the value the test library is
  // told to return.
  std::vector<Row> rows = {
      {"missing file", "qavsim_nosuchapi", usbapi::kFunctions, false,
       "failed to load TOLV-USB API library 'qavsim_nosuchapi" + file_end + "' (last error = 126)" + advice},
      {"init fails", usbapi::kStem, usbapi::kInitLibrary, true,
       "failed to initialize TOLV-USB API library 'qavsim_usbapi" + file_end + "' (result = 7)"},
      {"list fails", usbapi::kStem, usbapi::kListDevices, true,
       "TOLV_USB_List_Devices failed (result = 7, GUID string = '{6B29FC40-CA47-1067-B31D-00DD010662DA}', GUID "
       "value = 1067ca476b29fc40.da620601dd001db3, VID = 2A7C, PID = 296)"},
      {"open fails", usbapi::kStem, usbapi::kOpenDevice, false,
       "TOLV_USB_Open_Device failed (result = 7, GUID string = '{6B29FC40-CA47-1067-B31D-00DD010662DA}', GUID "
       "value = 1067ca476b29fc40.da620601dd001db3, VID = 0x2A7C, PID = 0x296, serial = 'SN0001', dev mutex "
       "count = 3)"},
      {"init fails at open", usbapi::kStem, usbapi::kInitLibrary, false,
       "failed to initialize TOLV-USB API library 'qavsim_usbapi" + file_end + "' (result = 7)"},
  };
  // One row per exported function, using a library stem that lacks that function; the lookup fails
  // with ERROR_PROC_NOT_FOUND, 127. Only the list function's row goes through the enumeration, the
  // others through the open.
  for (uint32_t f = 0; f < usbapi::kFunctions; ++f) {
    const std::string stem = usbapi::stemWithout(f);
    rows.push_back({"missing function", stem, usbapi::kFunctions, f == usbapi::kListDevices,
                    "failed to locate the function '" + names[f] + "' in '" + stem + file_end + "' (last error = 127)" +
                        advice});
  }
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what + (" " + row.stem));
    // Each row starts from a reset test library, so a result set by one row does not carry into
    // the next.
    usbapi::reset();
    usbapi::setDevices({"SN0001"}, 3);
    if (row.failing < usbapi::kFunctions) usbapi::setResult(row.failing, 7);
    qav::CDriver *device = nullptr;
    // err is emptied, so text left by an earlier row cannot match.
    strcpy(err, "");
    const int result = row.enumerate ? enumerate(row.stem.c_str())
                                     : open("SN0001", 3, &device, row.stem.c_str());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, row.text);
    EXPECT_EQ(device, nullptr);
    expectNothingLeft(row.what);
  }
}

TEST_F(Usb, WhatTheLibraryReportsIsCheckedBeforeItIsUsed) {
  struct Row {
    const char *what;
    std::vector<std::string> serials;
    uint32_t count;   // the reported count
    uint32_t mutexes;
    const char *text;
  };
  // 32 characters, one more than a serial may hold.
  const std::string full(32, 'S');
  // count is what the list call reports, which may differ from the serials given; 0xFFFFFFFF is
  // printed unsigned. An empty serial counts as a value when duplicates are checked, and 0x7F
  // counts as a control character.
  const Row rows[] = {
      {"count 9", {"A", "B", "C", "D", "E", "F", "G", "H"}, 9, 0,
       "TOLV_USB_List_Devices reported 9 serial numbers (maximum is 8)"},
      {"count 0xFFFFFFFF", {"A"}, 0xFFFFFFFFu, 0, "TOLV_USB_List_Devices reported 4294967295 serial numbers (maximum is 8)"},
      {"17 mutexes", {"A"}, 1, 17, "TOLV_USB_List_Devices reported a device mutex count of 17 (maximum is 16)"},
      {"unterminated", {"A", full}, 2, 1,
       "TOLV_USB_List_Devices reported an unterminated serial number at index 1 (maximum length is 31 characters)"},
      {"empty twice", {"", "A", ""}, 3, 1, "TOLV_USB_List_Devices reported the serial number '' twice (indexes 0 and 2)"},
      {"duplicate", {"A", "B", "A"}, 3, 1, "TOLV_USB_List_Devices reported the serial number 'A' twice (indexes 0 and 2)"},
      {"duplicate neighbours", {"A", "A"}, 2, 1,
       "TOLV_USB_List_Devices reported the serial number 'A' twice (indexes 0 and 1)"},
      {"backslash", {"A\\B"}, 1, 1,
       "TOLV_USB_List_Devices reported a serial number at index 0 that contains a backslash or control character"},
      {"control", {"A\tB"}, 1, 1,
       "TOLV_USB_List_Devices reported a serial number at index 0 that contains a backslash or control character"},
      {"delete", {"A\x7F"}, 1, 1,
       "TOLV_USB_List_Devices reported a serial number at index 0 that contains a backslash or control character"},
  };
  for (const Row &row : rows) {
    usbapi::setDevices(row.serials, row.mutexes);
    usbapi::setListCount(row.count);
    EXPECT_EQ(enumerate(), 0) << row.what;
    EXPECT_STREQ(err, row.text) << row.what;
    // A refused enumeration leaves no master mutex behind.
    EXPECT_FALSE(mutexExists(kGuidMaster)) << row.what;
  }
  // The limits themselves pass: 8 serials of 31 characters and 16 mutexes.
  std::vector<std::string> eight;
  // 'a' to 'h' make eight serials of 31 characters; with 16 mutexes this is the most that is
  // accepted.
  for (char c = 'a'; c < 'i'; ++c) eight.push_back(std::string(31, c));
  usbapi::setDevices(eight, 16);
  ASSERT_EQ(enumerate(), 1) << err;
  ASSERT_EQ(list.count, 8u);
  EXPECT_EQ(std::string(list.instances[7].name), std::string(31, 'h'));
  EXPECT_EQ(list.instances[7].resolved_type, 16u);

  // An instance from elsewhere with more than 16 mutexes is not opened.
  qav::CDriver *device = nullptr;
  EXPECT_EQ(open("SN0001", 17, &device), 0);
  EXPECT_STREQ(err, "the device mutex count 17 of serial number 'SN0001' exceeds the maximum of 16");
}

TEST_F(Usb, BadNamesAreRefusedNeverCut) {
  usbapi::setDevices({"SN0001"}, 1);
  // 64 characters, one over the limit.
  const std::string long_stem(64, 'q');
  struct Row {
    std::string stem;
    const char *guid;
    std::string text;
  };
  const std::string plain = "' - it must be a plain file name of 1 to 63 characters";
  // The refused names are a relative path, a drive-relative name, a forward slash, an empty name
  // and 64 characters; the last row has a valid stem and a GUID without braces.
  const Row rows[] = {
      {"..\\qavsim_usbapi", kGuid, "invalid TOLV-USB API library name '..\\qavsim_usbapi" + plain},
      {"c:qavsim_usbapi", kGuid, "invalid TOLV-USB API library name 'c:qavsim_usbapi" + plain},
      {"sub/qavsim_usbapi", kGuid, "invalid TOLV-USB API library name 'sub/qavsim_usbapi" + plain},
      {"", kGuid, "invalid TOLV-USB API library name '" + plain},
      {long_stem, kGuid, "invalid TOLV-USB API library name '" + long_stem + plain},
      {usbapi::kStem, "6B29FC40-CA47-1067-B31D-00DD010662DA",
       "failed to convert string '6B29FC40-CA47-1067-B31D-00DD010662DA' to native GUID"},
  };
  for (const Row &row : rows) {
    usbapi::clearCalls();
    EXPECT_EQ(enumerate(row.stem.c_str(), row.guid), 0) << row.stem;
    EXPECT_EQ(err, row.text);
    qav::CDriver *device = nullptr;
    EXPECT_EQ(open("SN0001", 1, &device, row.stem.c_str(), row.guid), 0) << row.stem;
    EXPECT_EQ(err, row.text);
    // A bad stem loads nothing; a bad GUID text is found after the library was initialised.
    EXPECT_EQ(functions().size(), row.stem == usbapi::kStem ? 2u : 0u) << row.stem;
    expectNothingLeft(row.stem.c_str());
  }
}

TEST_F(Usb, AnOverlongUniqueIdOrAWrongDriverClosesTheDeviceAgain) {
  // "tolvusb_vid2A7C_pid296_ser" is 26 characters: a 37-character serial makes 63.
  const std::string serial(37, 'L');
  // The test library lists no device here, yet the open by serial succeeds.
  usbapi::setDevices({}, 0);
  qav::CDriver *device = nullptr;
  // The serial is cut to 31 characters first, so this id is 57 long and fits.
  ASSERT_EQ(open(serial.c_str(), 1, &device), 1) << err;
  // The stored serial keeps only its first 31 characters.
  EXPECT_EQ(std::string(static_cast<qav::TolvUsbParams *>(device->params)->serial), std::string(31, 'L'));
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;

  // With a 31-character serial, a 12-character driver type makes an id of
  // 62 characters (refused later, for the driver type) and 13 one of 63.
  const std::string serial31(31, 'M');
  struct Row {
    const char *driver_type;
    std::string text;
  };
  // With 'tolvusb_abcd' the id fits and the driver type is refused at driver setup; one more
  // character, or a much longer type, makes the id too long.
  const Row rows[] = {
      {"tolvusb_abcd", "invalid or unknown TOLVUSB driver type/version for driver 'tolvusb_abcd_3.4.5@vid=0x2A7C,"
                       "pid=0x296,ser=" + serial31 + "' (driver type = 'tolvusb_abcd', driver version = '3.4.5', "
                       "location = 'ZelkUsbInitDriverInstance')"},
      {"tolvusb_abcde", "unique device id string exceeds maximum length"},
      {"tolvusb_with_a_very_long_driver_type_name", "unique device id string exceeds maximum length"},
  };
  for (const Row &row : rows) {
    strcpy(record.driver_type, row.driver_type);
    usbapi::clearCalls();
    device = nullptr;
    EXPECT_EQ(open(serial31.c_str(), 1, &device), 0);
    EXPECT_EQ(err, row.text);
    // The device handle the library opened is closed again.
    EXPECT_EQ(functions(), (std::vector<uint32_t>{usbapi::kInitLibrary, usbapi::kOpenDevice, usbapi::kCloseDevice}));
    expectNothingLeft(row.driver_type);
  }

  strcpy(record.driver_type, "tolvusb");
  // A known driver type with an unknown version is refused the same way, after the handle was
  // opened, and the handle is closed again.
  strcpy(record.driver_version, "3.4.6");
  usbapi::clearCalls();
  EXPECT_EQ(open("SN0001", 1, &device), 0);
  EXPECT_STREQ(err,
               "invalid or unknown TOLVUSB driver type/version for driver 'tolvusb_3.4.6@vid=0x2A7C,pid=0x296,"
               "ser=SN0001' (driver type = 'tolvusb', driver version = '3.4.6', location = "
               "'ZelkUsbInitDriverInstance')");
  EXPECT_EQ(functions(), (std::vector<uint32_t>{usbapi::kInitLibrary, usbapi::kOpenDevice, usbapi::kCloseDevice}));
  expectNothingLeft("wrong version");
}

TEST_F(Usb, AFailedCloseKeepsTheDeviceOpenUntilARepeatClosesIt) {
  qav::CDriver *device = openOne();
  // The close now answers 9, so LL_CloseDevice fails and the device stays open with its mutexes.
  usbapi::setResult(usbapi::kCloseDevice, 9);
  EXPECT_EQ(LL_CloseDevice(h(device), err), 0);
  char expected[256];
  // The error names the failed result and the API handle as full-width hex.
  snprintf(expected, sizeof expected, "TOLV_USB_Close_Device failed (result = 9, TOLVUSB-API handle = 0x%s)",
           pointerText(device->driver_handle).c_str());
  EXPECT_STREQ(err, expected);
  EXPECT_TRUE(mutexExists(kGuidMaster));
  EXPECT_TRUE(mutexExists(deviceMutex("SN0001", 1)));
  // The device is still open: it answers, and the close can be asked for again.
  long value = -1;
  // The device still answers a capability query after the failed close.
  EXPECT_EQ(LL_GetCapability(h(device), QAV_CAP_READ_WRITE_REQ, &value, err), 1) << err;
  usbapi::setResult(usbapi::kCloseDevice, 0);
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  expectNothingLeft("after close");
}

// A device the library opened only for a moment (to learn its type, or to
// find it is not the kind wanted) has nobody else to close it: a refused
// close is asked for once more, and then the device is let go of all the
// same. The USB API's handle and the mutexes it was given stay open, as
// the USB API may still use them.
TEST_F(Usb, AMomentaryOpenWhoseCloseIsRefusedLeavesNothingListed) {
  qav::CDriver *device = openOne();
  // The params are copied first, because after closeShortLivedDevice the device is no longer
  // listed; the copy keeps the handle and mutexes that the test releases by hand.
  const qav::TolvUsbParams params = *static_cast<qav::TolvUsbParams *>(device->params);
  usbapi::setResult(usbapi::kCloseDevice, 9);
  usbapi::clearCalls();
  EXPECT_EQ(qav::closeShortLivedDevice(device, err), 0);
  EXPECT_EQ(std::string(err).rfind("TOLV_USB_Close_Device failed (result = 9, TOLVUSB-API handle = 0x", 0), 0u) << err;
  // Two close calls: the refused one and the single repeat.
  EXPECT_EQ(functions(), (std::vector<uint32_t>{usbapi::kCloseDevice, usbapi::kCloseDevice}));
  for (qav::CDriver *slot : qav::openDeviceList) EXPECT_EQ(slot, nullptr);
  EXPECT_FALSE(usbapi::openHandles().empty());
  EXPECT_TRUE(mutexExists(kGuidMaster));
  // Let go of them here, so that the tests after this one start clean.
  usbapi::setResult(usbapi::kCloseDevice, 0);
  // Closes the API handle through the copied function table, then each device mutex and the master
  // mutex the open took.
  EXPECT_EQ(params.api.close_device(params.api_handle, 0), 0u);
  for (uint32_t i = 0; i < params.device_mutex_count; ++i)
    EXPECT_EQ(qav::closeGlobalNamedObject(params.device_mutexes[i], 0, nullptr, err), 1) << err;
  EXPECT_EQ(qav::closeGlobalNamedObject(params.master_mutex, 0, nullptr, err), 1) << err;
  expectNothingLeft("after the test let go");

  // A close the USB API accepts the second time closes the device for real.
  device = openOne();
  // Only the first close fails with 9, so the repeat succeeds and the device is fully closed.
  usbapi::failCall(usbapi::kCloseDevice, 1, 9);
  EXPECT_EQ(qav::closeShortLivedDevice(device, err), 1) << err;
  expectNothingLeft("after the repeat");
}

// A failed call of the test library is one call only: the ones before and
// after it answer what the function answers otherwise.
TEST_F(Usb, TheTestLibraryFailsOnlyTheChosenCall) {
  usbapi::setDevices({"SN0001"}, 1);
  // The second list call fails with 0x55, which the text prints as 85; the first and third
  // succeed.
  usbapi::failCall(usbapi::kListDevices, 2, 0x55);
  EXPECT_EQ(enumerate(), 1) << err;
  EXPECT_EQ(enumerate(), 0);
  EXPECT_NE(strstr(err, "(result = 85,"), nullptr) << err;
  EXPECT_EQ(enumerate(), 1) << err;
  // A standing result of 7 plus a one-time 8 for the next init: the one-time failure comes first,
  // then the standing one.
  usbapi::setResult(usbapi::kInitLibrary, 7);
  usbapi::failCall(usbapi::kInitLibrary, 1, 8);
  EXPECT_EQ(enumerate(), 0);
  EXPECT_NE(strstr(err, "(result = 8)"), nullptr) << err;
  EXPECT_EQ(enumerate(), 0);
  EXPECT_NE(strstr(err, "(result = 7)"), nullptr) << err;
}

TEST_F(Usb, CapabilitiesBusTypeAndDriverHandle) {
  qav::CDriver *device = openOne();
  struct Row {
    long cap;
    long value;  // -1: refused
  };
  // Capabilities 1 to 4 read 0 and 5 reads 1; 0, 6 and -1 are refused.
  const Row rows[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 1}, {0, -1}, {6, -1}, {-1, -1}};
  for (const Row &row : rows) {
    // Starts at 77, so a successful read that wrote nothing would show.
    long value = 77;
    const int result = LL_GetCapability(h(device), row.cap, &value, err);
    if (row.value < 0) {
      EXPECT_EQ(result, 0) << row.cap;
      EXPECT_EQ(err, "invalid cap_type flag '" + std::to_string(row.cap) + "'");
    } else {
      EXPECT_EQ(result, 1) << row.cap;
      EXPECT_EQ(value, row.value) << row.cap;
    }
  }
  unsigned int attr = 0;
  ASSERT_EQ(LL_GetDeviceAttribute(h(device), QAV_DAT_BUS_TYPE, &attr, 4, err), 1) << err;
  // The bus type attribute reads 16 for this device.
  EXPECT_EQ(attr, 16u);
  ASSERT_EQ(LL_GetDeviceAttribute(h(device), QAV_DAT_DRIVER_HANDLE, &attr, 4, err), 1) << err;
  // The driver handle attribute gives the USB API's own handle.
  EXPECT_EQ(attr, usbapi::openHandles()[0]);
  EXPECT_EQ(LL_GetDeviceAttribute(h(device), QAV_DAT_HW_INT_NUM, &attr, 4, err), 0);
  EXPECT_STREQ(err, "the device does not support querying the h/w int number");
  DevMem mem;
  long preexisted = 5;
  // Mapping succeeds with zero regions, and unmapping them is accepted.
  ASSERT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
  EXPECT_EQ(mem.num_regions, 0u);
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &preexisted, err), 1) << err;
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;

  // A handle above 32 bits does not fit the attribute's field; a 32-bit
  // library is never given one.
  usbapi::setWideHandles(true);
  // SN0002 has no device mutexes and is opened while the test library hands out handles above 32
  // bits.
  device = openOne("SN0002", 0);
  if (sizeof(void *) == 8) {
    EXPECT_EQ(LL_GetDeviceAttribute(h(device), QAV_DAT_DRIVER_HANDLE, &attr, 4, err), 0);
    char expected[128];
    snprintf(expected, sizeof expected, "the driver handle 0x%s does not fit into its 32-bit interface field",
             pointerText(device->driver_handle).c_str());
    EXPECT_STREQ(err, expected);
  } else {
    ASSERT_EQ(LL_GetDeviceAttribute(h(device), QAV_DAT_DRIVER_HANDLE, &attr, 4, err), 1) << err;
    EXPECT_EQ(attr, usbapi::openHandles()[0]);
  }
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
}

}  // namespace
