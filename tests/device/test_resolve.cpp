// Logical device id resolution on installed-product machines in the
// registry, run in this process (64-bit Windows: a WinRT PCI board that gets
// as far as its enumeration is refused there, after its resolution has been
// traced), and the opens by instance and by serial number on instance lists
// written out by the tests.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalogue.h"
#include "device.h"
#include "opentest.h"
#include "productfixture.h"
#include "qav_install.h"
#include "resolve.h"
#include "simmachine.h"
#include "usbapi.h"

using namespace qavtest;

namespace {

// Error text for WinRT under a 64-bit edition; the same text appears in test_pnp.cpp.
constexpr char kWinRTOn64[] =
    "the device is associated with a WinRT driver type, but WinRT is not supported over 64-bit operating systems";
// Written into USB records as their secondary driver name.
constexpr char kUsbGuid[] = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
constexpr char kSetupAt[] = "run the 'Setup Devices' utility at 'Start -> Programs -> Vantrel-1553-API -> Setup Devices'";
// Prefix of every invalid-setup error. It ends with "(details: ", so each expected message closes
// with ')'.
const std::string kInvalidSetup = std::string("invalid device setup detected - ") + kSetupAt +
                                  " to correct the problem (details: ";

// Trace line written for each hardware record that resolution reads, before it chooses one.
std::string specified(int id, const std::string &type) {
  return "logical device id " + std::to_string(id) + " type was specified by the user to be " + type;
}
// Trace line naming the chosen zero-based instance index and the type's enumeration id. For
// example, lomberth(5, 2) ends "instance 2 (0=first) of device type Lomberth-1553 (enum ID =
// 'VEN_1AE5&DEV_0256')".
std::string byOrder(int id, int index, const std::string &type, const std::string &enum_id) {
  return "logical device id " + std::to_string(id) + " resolves to instance " + std::to_string(index) +
         " (0=first) of device type " + type + " (enum ID = '" + enum_id + "')";
}
std::string lomberth(int id, int index) { return byOrder(id, index, "Lomberth-1553", "VEN_1AE5&DEV_0256"); }

// Compared as a whole, so one extra or missing trace line fails the comparison.
struct Outcome {
  int result;
  std::string err;
  std::vector<std::string> trace;
};

bool operator==(const Outcome &a, const Outcome &b) {
  return a.result == b.result && a.err == b.err && a.trace == b.trace;
}
// Lets gtest print a failing Outcome readably, with one trace line per line.
void PrintTo(const Outcome &o, std::ostream *os) {
  *os << "result=" << o.result << " err=" << o.err << " trace:";
  for (const std::string &line : o.trace) *os << "\n    " << line;
}
Outcome failed(const std::string &err, std::vector<std::string> trace) { return {0, err, std::move(trace)}; }

// The resolution of a logical id that names a WinRT board ends at the WinRT
// back-end: 64-bit Windows refuses it, 32-bit Windows looks for the board's
// instance, which the machine lacks, and traces its own search after the
// resolution's lines.
void expectWinRTStop(const Outcome &got, const std::string &instance_of, const std::vector<std::string> &trace) {
  // On 64-bit Windows the refusal comes right after the resolution lines, so the whole outcome
  // must match.
  if (qavtest::onWindows64()) {
    EXPECT_EQ(got, failed(kWinRTOn64, trace));
    return;
  }
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.err, instance_of + " - failed to detect this device instance (possible causes: board not physically "
                                   "installed or device driver not loaded/started)");
  // On 32-bit Windows the search adds its own lines, so only the leading trace lines are compared;
  // ASSERT_GE makes sure that prefix exists.
  ASSERT_GE(got.trace.size(), trace.size());
  EXPECT_EQ(std::vector<std::string>(got.trace.begin(), got.trace.begin() + trace.size()), trace);
}

// Instance lists and records as the open path hands them on.
qav::DeviceInstanceList instances(uint32_t bus_type, const std::vector<std::string> &names) {
  qav::DeviceInstanceList list;
  // Zeroing the whole list fixes every unused byte, so two lists can be compared with memcmp, as
  // the sort test does.
  memset(&list, 0, sizeof list);
  list.bus_type = bus_type;
  // Each name fills the next slot and is cut to 255 characters plus its NUL.
  for (const std::string &name : names) snprintf(list.instances[list.count++].name, 256, "%s", name.c_str());
  return list;
}

// A nullptr serial leaves expected_serial_valid at 0. An empty string marks the serial valid but
// empty, and the open-by-serial tests treat these two cases differently.
ProductRecord record(int type, unsigned number, const char *driver, const char *version, const char *serial = nullptr) {
  ProductRecord rec;
  memset(&rec, 0, sizeof rec);
  rec.is_hardware = 1;
  rec.device_type_id = type;
  snprintf(rec.device_type_name, sizeof rec.device_type_name, "%s", qav::getDeviceTypeName(type));
  rec.has_device_number = 1;
  rec.device_number = number;
  snprintf(rec.driver_type, sizeof rec.driver_type, "%s", driver);
  snprintf(rec.driver_version, sizeof rec.driver_version, "%s", version);
  snprintf(rec.driver_name_primary, sizeof rec.driver_name_primary, "%s", qavsim::usbapi::kStem);
  snprintf(rec.driver_name_secondary, sizeof rec.driver_name_secondary, "%s", kUsbGuid);
  if (serial) {
    rec.expected_serial_valid = 1;
    snprintf(rec.expected_serial, sizeof rec.expected_serial, "%s", serial);
  }
  return rec;
}

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qavsim::resetMachine());
    // Each test also needs the library initialised with "4.10" to succeed.
    ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
  }
  // Clears the trace first and keeps the error text only on failure. It closes a device it opened,
  // so the next open starts from the same state.
  Outcome open(long id) {
    log_.clear();
    qav::CDriver *device = nullptr;
    char err[QAV_ERROR_TEXT_SIZE] = "";
    const int result = qav::CDriver::OpenDeviceByLogicalId(id, &device, err);
    Outcome outcome{result, result ? "" : err, log_.messages()};
    if (result) device->CloseDevice(err, nullptr);
    return outcome;
  }
  ProductKey api(const std::vector<BoardEntry> &boards) { return products_.hardware("Vantrel-1553-API", "6.40", boards); }

  // Products and trace both live in the 32-bit registry view.
  ProductMachine products_{View::Reg32};
  TraceLog log_{View::Reg32, "c:\\qav_trace_resolve.txt"};
};

TEST_F(Resolve, WhichRecordALogicalIdNames) {
  api({board("Board0", "Lomberth-1553", "3"), board("Board1", "Tumsley-1553", "3"),
       board("Board2", "Mystery-Board", "4"), board("Board3", "Tumsley-1553", "6", {{"DriverVer", "4.01"}}),
       board("Board4", "Tumsley-1553", "7", {{"DriverType", "WinRT"}, {"DriverVer", "4.00"}}),
       board("Board5", "Tumsley-1553", "8", {{"DriverVer", ""}})});
  const std::vector<std::string> users = {specified(3, "Lomberth-1553"), specified(3, "Tumsley-1553"),
                                          specified(4, "Mystery-Board"), specified(6, "Tumsley-1553"),
                                          specified(7, "Tumsley-1553"),  specified(8, "Tumsley-1553")};
  auto unknownDriver = [](int id, const std::string &type, const std::string &version) {
    return "invalid or unknown driver associated with device id '" + std::to_string(id) + "' (driver type = '" + type +
           "', driver version = '" + version + "', location = 'CDriver::OpenDeviceByLogicalId')";
  };
  // Each Tumsley-1553 counts the ones with lower numbers, the pair at 3 included.
  auto tumsley = [&](int id) {
    std::vector<std::string> trace = users;
    // The Tumsley records are numbered 3, 6, 7 and 8, so id - 5 gives each one's index: id 6 gives
    // instance 1 and id 8 gives instance 3.
    trace.push_back(byOrder(id, id - 5, "Tumsley-1553", "VEN_1AE5&DEV_0284"));
    return trace;
  };
  // Two records share number 3. Resolution fails after reading the records and before any instance
  // line is written.
  EXPECT_EQ(open(3), failed("detected multiple product installations associated with logical device id '3'", users));
  EXPECT_EQ(open(9), failed("failed to detect a product installation associated with logical device id '9'", users));
  // An unknown type name also fails before any instance line.
  EXPECT_EQ(open(4), failed("unable to open device driver for unknown device 'Mystery-Board' (device id = '4')", users));
  // A board with no DriverType is reported as "winrt". It is refused here with version 4.01 only
  // after its instance line has been traced.
  EXPECT_EQ(open(6), failed(unknownDriver(6, "winrt", "4.01"), tumsley(6)));
  // The stored type is reported exactly as written, "WinRT", and the pairing is refused.
  EXPECT_EQ(open(7), failed(unknownDriver(7, "WinRT", "4.00"), tumsley(7)));
  EXPECT_EQ(open(8), failed(unknownDriver(8, "winrt", ""), tumsley(8)));
}

TEST_F(Resolve, IndistinguishableBoardsAreOneTypeCountedByLogicalId) {
  // The ids of the Lomberth class are 0, 2 and 5, so id 5 is index 2, the third instance. Dravik
  // at 1 is not counted.
  api({board("Board0", "Lomberth-1553", "0"), board("Board1", "Cuvelo-1553", "5"),
       board("Board2", "Birtwin-1553", "2"), board("Board3", "Dravik-1553", "1")});
  auto considered = [](int id, const char *type) {
    return "logical device id " + std::to_string(id) + " type is considered by the mapping logic to be Lomberth-1553 "
           "(instead of " + type + ") - the Lomberth-1553, Birtwin-1553, and Cuvelo-1553 are indistinguishable from "
           "one another and are treated as a single device type";
  };
  expectWinRTStop(open(5), "logical device id 5 resolves to the third instance of device type 'Lomberth-1553'",
                  {specified(0, "Lomberth-1553"), specified(5, "Cuvelo-1553"), specified(2, "Birtwin-1553"),
                   specified(1, "Dravik-1553"), considered(5, "Cuvelo-1553"), considered(2, "Birtwin-1553"),
                   lomberth(5, 2)});
}

TEST_F(Resolve, IpCarriersCountWithinTheirProductOrAcrossProducts) {
  // The board in another product counts only in the mode that ignores products.
  products_.hardware("Gaddow-SW", "2.10", {board("Board0", "Brenlow-S", "0")});
  api({board("Board0", "Elvorth-1553 on a Carrier", "1"), board("Board1", "Etchley-1553 on a Carrier", "2")});
  const std::vector<std::string> users = {specified(1, "Elvorth-1553 on a Carrier"),
                                          specified(2, "Etchley-1553 on a Carrier"), specified(0, "Brenlow-S")};
  auto trace = [&](const char *mode, int index) {
    std::vector<std::string> lines = users;
    lines.push_back(std::string("ip carrier open mode: expect distinct carrier instances ") + mode);
    lines.push_back(byOrder(2, index, "Etchley-1553 on a Carrier", "VEN_1B7D&DEV_0131"));
    return lines;
  };
  const std::string etchley = " instance of device type 'Etchley-1553 on a Carrier'";
  // Within the product, the carriers have ids 1 and 2, so id 2 is index 1. Counted across
  // products, Brenlow-S at 0 joins them and id 2 becomes index 2.
  expectWinRTStop(open(2), "logical device id 2 resolves to the second" + etchley,
                  trace("within same product only", 1));
  // Setting this value to 1 switches the mode that the trace line reports.
  regSetDword(View::Reg32, kArvendaleRoot, "ExpectDistinctIPCarrierInstances", 1);
  expectWinRTStop(open(2), "logical device id 2 resolves to the third" + etchley,
                  trace("regardless of root product", 2));
}

TEST_F(Resolve, ConflictingCarriersAndBusTypesEachDriverRefuses) {
  products_.hardware("Gaddow-SW", "2.10", {board("Board0", "Brenlow-S", "0"), board("Board1", "Lunmere", "1")});
  // The conflict is found among the records, before any instance line.
  EXPECT_EQ(open(0), failed("detected conflicting Brenlow and Lunmere devices installed",
                            {specified(0, "Brenlow-S"), specified(1, "Lunmere")}));
  // Clears the first product so the next records stand alone.
  ProductMachine::wipe();
  api({board("Board0", "Hexley-1553", "0"), board("Board1", "Farrowen-1553", "1", {{"DriverType", "windriver_32"}, {"DriverVer", "10.10"}}),
       board("Board2", "Norwynd-1553", "2", {{"DriverType", "tolvusb"}, {"DriverVer", "3.4.5"}})});
  const std::vector<std::string> users = {specified(0, "Hexley-1553"), specified(1, "Farrowen-1553"),
                                          specified(2, "Norwynd-1553")};
  auto with = [&](const std::string &line) {
    std::vector<std::string> trace = users;
    trace.push_back(line);
    return trace;
  };
  // Each driver type refuses a bus type other than its own: winrt refuses 6 (enum id "< none >"),
  // windriver_32 refuses 8 and tolvusb refuses 5. The instance line is traced before each refusal.
  EXPECT_EQ(open(0), failed("unable to open device driver 'winrt' for non-PNP device 'Hexley-1553' (device id = '0', bus "
                            "type = '6')",
                            with(byOrder(0, 0, "Hexley-1553", "< none >"))));
  EXPECT_EQ(open(1), failed("unable to open device driver 'windriver_32' for non-PCI device 'Farrowen-1553' (device id = "
                            "'1', bus type = '8')",
                            with(byOrder(1, 0, "Farrowen-1553", "ZELK-PCC1553-9E04"))));
  EXPECT_EQ(open(2), failed("unable to open device driver 'tolvusb' for non-USB device 'Norwynd-1553' (device id = '2', "
                            "bus type = '5')",
                            with(byOrder(2, 0, "Norwynd-1553", "VEN_1AE5&DEV_0274"))));
}

TEST_F(Resolve, SerialNumberResolution) {
  // These four values make a board a tolvusb USB record.
  const std::map<std::string, std::string> usb = {{"DriverType", "tolvusb"},
                                                  {"DriverVer", "3.4.5"},
                                                  {"DriverNamePrimary", qavsim::usbapi::kStem},
                                                  {"DriverNameSecondary", kUsbGuid}};
  auto serial = [&](const std::string &value) {
    std::map<std::string, std::string> values = usb;
    values["ExpectedSerial"] = value;
    return values;
  };
  struct Row {
    const char *what;
    std::vector<BoardEntry> boards;
    long id;
    std::string err;   // empty: the open succeeds
    std::string last_trace;
  };
  const std::string opened = "successfully opened device driver 'tolvusb_3.4.5@vid=0x2A7C,pid=0x296,ser=ZF-2' (handle = ";
  ASSERT_TRUE(qavsim::usbapi::reset());
  // Only "ZF-2" is connected in every row.
  qavsim::usbapi::setDevices({"ZF-2"}, 1);
  // An empty serial beside another record fails after the record lines. A lone record with an
  // empty serial opens whichever device is connected.
  const Row rows[] = {
      {"an empty serial beside another record",
       {board("Board0", "Zoffey-1553", "0", serial("ZF-1")), board("Board1", "Zoffey-1553", "1", serial(""))}, 0,
       kInvalidSetup + "when setting up multiple Zoffey-1553 devices in the same computer, each Zoffey-1553 logical "
                       "device ID (for example, 1) must be associated with a unique and valid Zoffey-1553 serial number)",
       specified(1, "Zoffey-1553")},
      {"one record, any serial", {board("Board0", "Zoffey-1553", "4", serial(""))}, 4, "", opened},
      {"an expected serial",
       {board("Board0", "Zoffey-1553", "0", serial("ZF-1")), board("Board1", "Zoffey-1553", "1", serial("ZF-2"))}, 1,
       "", opened},
      {"an expected serial not connected", {board("Board0", "Zoffey-1553", "3", serial("ZF-3"))}, 3,
       std::string("logical device id 3 resolves to Zoffey-1553 serial number 'ZF-3' - failed to detect this device "
                   "(possible causes: device not connected or device driver not loaded/started); to update your device "
                   "setup, ") + kSetupAt,
       "instance 0: device serial number 'ZF-2'"},
  };
  for (const Row &row : rows) {
    // Wiped before each row, so the records of one row do not carry into the next.
    ProductMachine::wipe();
    api(row.boards);
    Outcome outcome = open(row.id);
    EXPECT_EQ(outcome.result, row.err.empty() ? 1 : 0) << row.what;
    EXPECT_EQ(outcome.err, row.err) << row.what;
    ASSERT_FALSE(outcome.trace.empty()) << row.what;
    // Only a prefix of the last line is compared, because the success line goes on with the handle
    // value.
    EXPECT_EQ(outcome.trace.back().substr(0, row.last_trace.size()), row.last_trace) << row.what;
  }
}

// Product detection refuses a USB board without an expected serial number;
// an override file can still list one.
TEST_F(Resolve, ARecordWithoutExpectedSerial) {
  // calloc zeroes every record the test does not set.
  ProductList *installed = static_cast<ProductList *>(calloc(1, sizeof(ProductList)));
  installed->count = 3;
  installed->records[0] = record(296, 0, "tolvusb", "3.4.5", "ZF-1");
  installed->records[1] = record(296, 1, "tolvusb", "3.4.5");
  installed->records[2] = record(296, 2, "tolvusb", "3.4.5", "ZF-2");
  qav::DeviceTypeInfo type;
  long index = -1;
  ProductRecord *chosen = nullptr;
  char err[QAV_ERROR_TEXT_SIZE] = "";
  // Resolving id 2 fails over record 1: every record of the type is checked, not just the chosen
  // one.
  EXPECT_EQ(qav::resolveLogicalDeviceId(2, installed, &type, &index, &chosen, err), 0);
  EXPECT_STREQ(err, "missing expected serial number for logical device id '1'");
  installed->records[1].expected_serial_valid = 1;
  snprintf(installed->records[1].expected_serial, sizeof installed->records[1].expected_serial, "%s", "ZF-3");
  EXPECT_EQ(qav::resolveLogicalDeviceId(2, installed, &type, &index, &chosen, err), 1) << err;
  EXPECT_EQ(index, 0);
  // The result points into the caller's list and does not copy it.
  EXPECT_EQ(chosen, &installed->records[2]);
  EXPECT_EQ(type.device_type_id, 296);
  free(installed);
}

TEST_F(Resolve, AnInstanceNotFoundIsNamedByItsOrdinal) {
  // With an empty list every lookup fails, and the error names the index as an ordinal word. For
  // example, 9 gives "tenth", while 16 and above give "desired".
  const qav::DeviceInstanceList none = instances(QAV_BUS_PCI, {});
  const ProductRecord rec = record(256, 7, "winrt", "4.00");
  auto text = [](const char *word) {
    return std::string("logical device id 7 resolves to the ") + word +
           " instance of device type 'Lomberth-1553' - failed to detect this device instance (possible causes: board "
           "not physically installed or device driver not loaded/started)";
  };
  const std::pair<unsigned long, const char *> rows[] = {
      {0, "first"}, {1, "second"}, {2, "third"}, {9, "tenth"}, {15, "sixteenth"}, {16, "desired"}, {0xFFFFFFFFul, "desired"}};
  for (const auto &row : rows) {
    char err[QAV_ERROR_TEXT_SIZE] = "";
    qav::CDriver *device = nullptr;
    EXPECT_EQ(qav::CDriver::OpenDeviceByInstance(&none, row.first, &rec, &device, err), 0);
    EXPECT_EQ(err, text(row.second)) << row.first;
  }
  // A USB record resolved by order has no open by instance.
  const qav::DeviceInstanceList one = instances(QAV_BUS_USB, {"ZF-1"});
  const ProductRecord usb = record(296, 2, "tolvusb", "3.4.5");
  char err[QAV_ERROR_TEXT_SIZE] = "";
  qav::CDriver *device = nullptr;
  EXPECT_EQ(qav::CDriver::OpenDeviceByInstance(&one, 0, &usb, &device, err), 0);
  EXPECT_STREQ(err, "invalid or unknown driver associated with device id '2' (driver type 'tolvusb', driver version = "
                    "'3.4.5', location = 'CDriver::OpenDeviceByInstance')");
}

TEST_F(Resolve, OpenBySerialChoosesTheConnectedDevice) {
  qav::DeviceTypeInfo zoffey;
  ASSERT_EQ(qav::getDeviceTypeInfo(296, &zoffey), 1);
  ProductList *installed = static_cast<ProductList *>(calloc(1, sizeof(ProductList)));
  installed->count = 3;
  installed->records[0] = record(296, 0, "tolvusb", "3.4.5", "ZF-A");
  // An empty but valid serial: this record accepts any connected device.
  installed->records[1] = record(296, 1, "tolvusb", "3.4.5", "");
  // A board of another type that expects a serial number: it does not make
  // a Zoffey-1553 of that number an expected one.
  installed->records[2] = record(285, 2, "winrt", "4.00", "ZF-C");
  ASSERT_TRUE(qavsim::usbapi::reset());
  struct Row {
    const char *what;
    int chosen;
    std::vector<std::string> connected;
    std::string err;   // empty: the open succeeds
  };
  // The rows use record 1 (any serial) or record 0 (expects ZF-A) against differing connected
  // sets. Any other connected serial besides the expected one is refused unless some Zoffey-1553
  // record expects it.
  const Row rows[] = {
      {"any serial, one device", 1, {"ZF-Z"}, ""},
      {"any serial, no device", 1, {},
       "logical device id 1 resolves to any instance of device type Zoffey-1553, but failed to detect any Zoffey-1553 "
       "devices (possible causes: Zoffey-1553 device not connected or device driver not loaded/started)"},
      {"any serial, two devices", 1, {"ZF-A", "ZF-B"},
       kInvalidSetup + "when running multiple Zoffey-1553 devices in the same computer, each Zoffey-1553 logical "
                       "device ID (for example, 1) must be associated with a unique and valid Zoffey-1553 serial number)"},
      {"expected serial beside an unexpected one", 0, {"ZF-A", "ZF-B"},
       kInvalidSetup + "when using multiple Zoffey-1553 devices in the same computer, every Zoffey-1553 device that is "
                       "plugged in (for example: Zoffey-1553 serial number 'ZF-B') must be associated with a unique "
                       "logical device ID (for example: 0, 1, 2, etc.))"},
      {"expected serial beside one another type expects", 0, {"ZF-A", "ZF-C"},
       kInvalidSetup + "when using multiple Zoffey-1553 devices in the same computer, every Zoffey-1553 device that is "
                       "plugged in (for example: Zoffey-1553 serial number 'ZF-C') must be associated with a unique "
                       "logical device ID (for example: 0, 1, 2, etc.))"},
      {"expected serial absent", 0, {"ZF-B"},
       std::string("logical device id 0 resolves to Zoffey-1553 serial number 'ZF-A' - failed to detect this device "
                   "(possible causes: device not connected or device driver not loaded/started); to update your device "
                   "setup, ") + kSetupAt},
      {"expected serial alone", 0, {"ZF-A"}, ""},
  };
  for (const Row &row : rows) {
    const qav::DeviceInstanceList list = instances(QAV_BUS_USB, row.connected);
    // The instance list and the simulated USB devices are given the same serials.
    qavsim::usbapi::setDevices(row.connected, 1);
    char err[QAV_ERROR_TEXT_SIZE] = "";
    qav::CDriver *device = nullptr;
    const int result =
        qav::CDriver::OpenDeviceBySerial(&zoffey, &list, installed, &installed->records[row.chosen], &device, err);
    EXPECT_EQ(result, row.err.empty() ? 1 : 0) << row.what;
    EXPECT_EQ(result ? "" : err, row.err) << row.what;
    if (result) {
      // The device name carries the serial of the one connected device.
      EXPECT_EQ(std::string(device->device_name), "tolvusb_3.4.5@vid=0x2A7C,pid=0x296,ser=" + row.connected[0]);
      EXPECT_EQ(device->CloseDevice(err, nullptr), 1) << err;
    }
  }
  // A record that is not in the installed list and has no expected serial is refused.
  ProductRecord no_serial = record(296, 3, "tolvusb", "3.4.5");
  const qav::DeviceInstanceList one = instances(QAV_BUS_USB, {"ZF-A"});
  char err[QAV_ERROR_TEXT_SIZE] = "";
  qav::CDriver *device = nullptr;
  EXPECT_EQ(qav::CDriver::OpenDeviceBySerial(&zoffey, &one, installed, &no_serial, &device, err), 0);
  EXPECT_STREQ(err, "invalid device serial number or id detected in OpenDeviceBySerial");
  free(installed);
}

TEST_F(Resolve, PciInstancesSortByBusDeviceFunction) {
  qav::DeviceInstanceList list = instances(QAV_BUS_PCI, {"a", "b", "c", "d", "e"});
  // Each row is bus, device, function for names a to e in turn.
  const int at[][3] = {{2, 4, 0}, {1, 7, 1}, {2, 3, 1}, {2, 3, 0}, {-1, 9, 9}};
  for (int i = 0; i < 5; ++i) {
    list.instances[i].bus = at[i][0];
    list.instances[i].dev = at[i][1];
    list.instances[i].func = at[i][2];
  }
  qav::DeviceInstanceList pcmcia = list;
  char err[QAV_ERROR_TEXT_SIZE] = "";
  // The PCMCIA call returns 1 and leaves the list unchanged, byte for byte.
  EXPECT_EQ(qav::sortInstancesByLocation(QAV_BUS_PCMCIA, &pcmcia, err), 1);
  EXPECT_EQ(memcmp(&pcmcia, &list, sizeof list), 0) << "only PCI lists are sorted";
  EXPECT_EQ(qav::sortInstancesByLocation(QAV_BUS_PCI, &list, err), 1);
  std::string order;
  for (int i = 0; i < 5; ++i) order += list.instances[i].name;
  // The sort is by bus, then device, then function. e (-1) comes first, then b (1,7,1), d (2,3,0),
  // c (2,3,1) and a (2,4,0). The bus value is compared as signed.
  EXPECT_EQ(order, "ebdca");
}

}  // namespace
