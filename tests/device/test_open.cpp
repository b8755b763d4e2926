// Opening by logical device id end to end: the open exports in processes
// under the Windows versions that choose their paths, on installed-product
// machines in the registry, Plug and Play interfaces and simulated boards;
// what each path sends to the driver (journal) and traces; and the frame of
// the three exports, the close by driver handle included.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "device.h"
#include "opentest.h"
#include "pnpfixture.h"
#include "productfixture.h"
#include "qav_install.h"
#include "simmachine.h"
#include "usbapi.h"
#include "winrt.h"

using namespace qavtest;

namespace {

// The hardware ID given to the Plug and Play interfaces below; the traces show the open matching
// PCI interfaces against it as the enum ID of the board type these tests configure.
constexpr char kPci1553[] = "VEN_1AE5&DEV_0256";
// The error an open returns for a WinRT-driver device under 64-bit Windows; every row that expects
// it also expects the journal to hold no open at all.
constexpr char kWinRTOn64[] =
    "the device is associated with a WinRT driver type, but WinRT is not supported over 64-bit operating systems";

// Lists the driver opens in journal order as paths, with " refused" appended to those the driver
// failed, so a test sees each path tried, failed attempts included. Because run() clears the
// journal first, the list covers only the most recent helper run.
std::vector<std::string> opens() {
  std::vector<std::string> paths;
  for (const qavsim::JournalRecord &r : qavsim::journal())
    if (r.kind == qavsim::JournalRecord::kOpen) paths.push_back(r.path + (r.error ? " refused" : ""));
  return paths;
}

// The trace line the open writes for each configured board of the type, one per board before
// resolving the id; the PCI test expects it for ids 0 and 1.
std::string specified(int id) {
  return "logical device id " + std::to_string(id) + " type was specified by the user to be Lomberth-1553";
}

// Each test starts from a reset simulated machine and adds its own boards, interfaces and product
// entries. The fixture then runs the helper under a chosen Windows version and reads the journal
// and the trace log of the view that version uses.
class OpenByLogicalId : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qavsim::resetMachine()); }
  // Runs the helper with the machine's products and options in the view
  // that `windows` reads.
  std::vector<std::string> run(const std::string &windows, const std::string &calls) {
    // Cleared here so opens() and the journal checks see only the calls of this run, not those of
    // an earlier run in the same test.
    qavsim::clearJournal();
    return runOpenHelper(windows, calls);
  }
  // A 32-bit program has one view of its own: the log configured last, in
  // the 32-bit view, is the one it writes.
  std::vector<std::string> trace(View view) {
    // On a 32-bit build both views resolve to reg32_log_, so asking for View::Native there reads
    // the 32-bit log.
    TraceLog &log = view == View::Native && kBuild64 ? native_log_ : reg32_log_;
    return withoutPointers(log.messages());
  }
  // Tests call this after setting up the machine and before each run, so trace() returns only the
  // lines of the run that follows.
  void clearLogs() {
    native_log_.clear();
    reg32_log_.clear();
  }
  PnpMachine pnp_;
  // Product entries in the native view; tests whose Windows reads the 32-bit view add a local
  // Reg32 ProductMachine as well.
  ProductMachine native_{View::Native};
  // One log configured in each view: the helper writes to the one its view selects, and trace()
  // picks between them.
  TraceLog native_log_{View::Native, "c:\\qav_trace_open_native.txt"};
  TraceLog reg32_log_{View::Reg32, "c:\\qav_trace_open_reg32.txt"};
};

TEST_F(OpenByLogicalId, AnIsaWinRTBoardOpensItsLegacyDeviceWithoutEnumeration) {
  qavsim::addBoard(qavsim::winrtIsaBoard(2).section(0xD0000, 0x1000));
  native_.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Kindrow-1553", "2")});
  WinRTParams params;
  params.has_memory = true;
  params.memory_address = 0xD0000;
  params.memory_count = 0x1000;
  params.has_irq = true;
  params.irq = 5;
  // The NT-form WinRT settings for device 2 carry the same memory window the board was given
  // (0xD0000, 0x1000 bytes) plus an interrupt line.
  native_.winrt(WinRTForm::NT, 2, params);
  clearLogs();
  EXPECT_EQ(run("winxp", "open 2"), (std::vector<std::string>{"open result=1 err=",
                                                              "device winrt_nonwdm_4.00@winrt_dev_id=2",
                                                              "close result=1 err="}));
  // Exactly one open, of the legacy device by number: the trace shows enum ID '< none >', so no
  // enumeration is attempted.
  EXPECT_EQ(opens(), std::vector<std::string>{"\\\\.\\WRTdev2"});
  EXPECT_EQ(trace(View::Native),
            (std::vector<std::string>{
                "-> LL_OpenDeviceByLogicalId (id=2,ver=4.10)",
                "logical device id 2 type was specified by the user to be Kindrow-1553",
                "logical device id 2 resolves to instance 0 (0=first) of device type Kindrow-1553 (enum ID = '< none >')",
                "attempting to open legacy non-WDM WinRT driver for WinRT device id '2'",
                "successfully opened legacy non-WDM WinRT driver 'winrt_nonwdm_4.00@winrt_dev_id=2' for WinRT device id "
                "'2' (winrt handle = 0xP)",
                "<- LL_OpenDeviceByLogicalId (result=success,handle=0xP)",
                "-> LL_CloseDevice (handle=0xP,ver=4.10)",
                "<- LL_CloseDevice (result=success)",
            }));
}

TEST_F(OpenByLogicalId, AWinRTPciBoardOpensByItsPathInLocationOrder) {
  // The interfaces come in the order of their instance names, the reverse
  // of their locations.
  PnpDevice later = pciDevice(kPci1553, 2, 4, 0);
  later.instance = "A";
  PnpDevice earlier = pciDevice(kPci1553, 2, 3, 0);
  earlier.instance = "B";
  // pnp_.add returns each interface path; the test later expects these paths in the journal and in
  // the trace lines.
  const std::string second = pnp_.add(later);
  const std::string first = pnp_.add(earlier);
  // Each WinRT board is bound to one interface path, so only an open through enumeration reaches
  // it.
  qavsim::addBoard(qavsim::winrtPciBoard(7).section(0x0FEB0000, 0x1000).interfacePath(first).withoutLegacyName());
  qavsim::addBoard(qavsim::winrtPciBoard(8).section(0x0FEC0000, 0x1000).interfacePath(second).withoutLegacyName());
  native_.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Lomberth-1553", "0"), board("Board1", "Lomberth-1553", "1")});
  clearLogs();
  // Logical id 1 is Board1, the second board of the type, so it resolves to sorted instance 1.
  // Enumeration reports `second` first (bus 2, dev 4), yet after sorting by location it is
  // instance 1, and that is the path opened.
  EXPECT_EQ(run("winxp", "open 1"), (std::vector<std::string>{"open result=1 err=", "device winrt_wdm_4.00@path=" + second,
                                                              "close result=1 err="}));
  EXPECT_EQ(opens(), std::vector<std::string>{second});
  EXPECT_EQ(trace(View::Native),
            (std::vector<std::string>{
                "-> LL_OpenDeviceByLogicalId (id=1,ver=4.10)", specified(0), specified(1),
                "logical device id 1 resolves to instance 1 (0=first) of device type Lomberth-1553 (enum ID = "
                "'VEN_1AE5&DEV_0256')",
                "detected device '" + second + "'",
                "this PCI device (located at bus 2, dev 4, func 0) matches the desired hardware ID 'VEN_1AE5&DEV_0256'",
                "detected device '" + first + "'",
                "this PCI device (located at bus 2, dev 3, func 0) matches the desired hardware ID 'VEN_1AE5&DEV_0256'",
                "detected 2 physical instance(s) of the device associated with enum ID 'VEN_1AE5&DEV_0256':",
                "instance 0: device '" + first + "' located at (bus 2, dev 3, func 0)",
                "instance 1: device '" + second + "' located at (bus 2, dev 4, func 0)",
                "successfully opened device driver 'winrt_wdm_4.00@path=" + second + "' (handle = 0xP)",
                "<- LL_OpenDeviceByLogicalId (result=success,handle=0xP)",
                "-> LL_CloseDevice (handle=0xP,ver=4.10)",
                "<- LL_CloseDevice (result=success)",
            }));

  // Windows 7 (64-bit) refuses the enumeration.
  if (windowsBits(kDefaultWindows) == 64) {
    // The default 64-bit Windows reads these entries from the 32-bit view. The open fails with
    // kWinRTOn64 before any driver open, so the journal stays empty.
    ProductMachine reg32(View::Reg32);
    reg32.hardware("Vantrel-1553-API", "6.40",
                   {board("Board0", "Lomberth-1553", "0"), board("Board1", "Lomberth-1553", "1")});
    clearLogs();
    EXPECT_EQ(run(kDefaultWindows, "open 1"), std::vector<std::string>{std::string("open result=0 err=") + kWinRTOn64});
    EXPECT_EQ(opens(), std::vector<std::string>{});
  }
}

TEST_F(OpenByLogicalId, NoInstanceFoundAndAUsbDeviceBySerial) {
  ASSERT_TRUE(qavsim::usbapi::reset());
  qavsim::usbapi::setDevices({"ZF-1"}, 1);
  native_.hardware("Vantrel-1553-API", "6.40",
                   {board("Board0", "Lomberth-1553", "0"),
                    usbBoard("Board2", "2", "ZF-1")});
  clearLogs();
  // Id 0 names a PCI board for which no interface exists, so its open fails and names the first
  // instance. Id 2 then opens the USB device by its serial number, on the same helper run.
  EXPECT_EQ(run("winxp", "open 0 ; open 2"),
            (std::vector<std::string>{
                "open result=0 err=logical device id 0 resolves to the first instance of device type 'Lomberth-1553' - "
                "failed to detect this device instance (possible causes: board not physically installed or device "
                "driver not loaded/started)",
                "open result=1 err=", "device tolvusb_3.4.5@vid=0x2A7C,pid=0x296,ser=ZF-1", "close result=1 err="}));
  const std::vector<std::string> lines = trace(View::Native);
  ASSERT_GE(lines.size(), 6u);
  // The lines are from the first open, whose PCI scan finds nothing; the ASSERT_GE above guards
  // this index.
  EXPECT_EQ(lines[4], "detected no physical instances of the device associated with enumeration ID 'VEN_1AE5&DEV_0256'");
  // Keeps only the instance listing lines; the failed PCI open writes none, so these come from the
  // USB open.
  std::vector<std::string> listed;
  for (const std::string &line : lines)
    if (line.rfind("instance ", 0) == 0 || line.rfind("detected 1 ", 0) == 0) listed.push_back(line);
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "detected 1 physical instance(s) of the device associated with enum ID 'VID_2A7C&PID_0296':",
                        "instance 0: device serial number 'ZF-1'"}));
}

TEST_F(OpenByLogicalId, AWinDriverBoardOpensByLocationAfterSorting) {
  ASSERT_TRUE(qavsim::installWinDriver("wdsim"));
  // The scan answers in the driver's order; the open counts by location.
  qavsim::addWinDriverCard(qavsim::WinDriverCard(0x1AE5, 0x0284, 4, 2, 1).section(0xF0000000, 0x1000));
  // The cards are added in scan order: scan index 0 is (bus 4, dev 2, func 1), index 1 is (1,7,0)
  // and index 2 is (4,2,0). The trace names each one by that index.
  qavsim::addWinDriverCard(qavsim::WinDriverCard(0x1AE5, 0x0284, 1, 7, 0).section(0xF1000000, 0x1000));
  qavsim::addWinDriverCard(qavsim::WinDriverCard(0x1AE5, 0x0284, 4, 2, 0).section(0xF2000000, 0x1000));
  const std::map<std::string, std::string> windriver = {
      {"DriverType", "windriver_64"}, {"DriverVer", "10.10"}, {"DriverNamePrimary", "wdsim"}};
  ProductMachine reg32(View::Reg32);
  // Three boards of one type, so logical ids 0 to 2 map to sorted instances 0 to 2 of the
  // WinDriver cards.
  reg32.hardware("Vantrel-1553-API", "6.40",
                 {board("Board0", "Tumsley-1553", "0", windriver), board("Board1", "Tumsley-1553", "1", windriver),
                  board("Board2", "Tumsley-1553", "2", windriver)});
  clearLogs();
  const std::vector<std::string> out = run(kDefaultWindows, "open 1");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "open result=1 err=");
  std::vector<std::string> lines = trace(View::Reg32);
  std::vector<std::string> listed;
  for (const std::string &line : lines)
    if (line.rfind("instance ", 0) == 0 || line.rfind("detected ", 0) == 0) listed.push_back(line);
  // Sorting by bus, then device, then function gives (1,7,0), (4,2,0), (4,2,1), that is scan
  // indexes 1, 2 and 0. Logical id 1 therefore takes scan index 2, the card at bus 4, dev 2, func
  // 0, which is what out[1] names.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "detected 3 physical instance(s) of the device associated with enum ID 'VEN_1AE5&DEV_0284':",
                        "instance 0: device 'windriver@ven_id=0x1ae5,dev_id=0x284,instance=1' located at (bus 1, dev "
                        "7, func 0)",
                        "instance 1: device 'windriver@ven_id=0x1ae5,dev_id=0x284,instance=2' located at (bus 4, dev "
                        "2, func 0)",
                        "instance 2: device 'windriver@ven_id=0x1ae5,dev_id=0x284,instance=0' located at (bus 4, dev "
                        "2, func 1)"}));
  EXPECT_EQ(out[1], "device windriver_64_10.10@type=PCI,ven_id=0x1ae5,dev_id=0x284,bus=4,dev=2,func=0,drv=wdsim,kp=");
}

// The WinRT-only open takes no other driver: the board it opened is closed again.
TEST_F(OpenByLogicalId, TheWindowsHandleOpenRefusesAWinDriverBoard) {
  ASSERT_TRUE(qavsim::installWinDriver("wdsim"));
  qavsim::addWinDriverCard(qavsim::WinDriverCard(0x1AE5, 0x0284, 1, 7, 0).section(0xF1000000, 0x1000));
  ProductMachine reg32(View::Reg32);
  reg32.hardware("Vantrel-1553-API", "6.40",
                 {board("Board0", "Tumsley-1553", "0",
                        {{"DriverType", "windriver_64"}, {"DriverVer", "10.10"}, {"DriverNamePrimary", "wdsim"}})});
  EXPECT_EQ(run(kDefaultWindows, "windows 0"),
            std::vector<std::string>{
                "windows result=0 err=a non-WinRT driver ('windriver_64_10.10@type=PCI,ven_id=0x1ae5,dev_id=0x284,bus=1,"
                "dev=7,func=0,drv=wdsim,kp=') is associated with logical device id '0', but only WinRT devices are "
                "supported by this routine"});
  // Counts successful driver opens and closes in the journal of the refused call. Equal counts
  // show that each board this call opened was closed again before it returned the error.
  int opened = 0, closed = 0;
  for (const qavsim::JournalRecord &r : qavsim::journal()) {
    if (r.kind == qavsim::JournalRecord::kOpen && !r.error) ++opened;
    if (r.kind == qavsim::JournalRecord::kClose && !r.error) ++closed;
  }
  EXPECT_GT(opened, 0);
  EXPECT_EQ(closed, opened);
}

TEST_F(OpenByLogicalId, WinRTOnlyOpenOnEachWindows) {
  qavsim::addBoard(qavsim::winrtPciBoard(3).section(0x0FEB0000, 0x1000));
  qavsim::addBoard(qavsim::winrtPciBoard(4).section(0x0FEC0000, 0x1000).withoutNamedWdmName());
  const std::string path = pnp_.add(pciDevice(kPci1553, 2, 3, 0));
  // The only interface path belongs to board 5. Rows that take the enumeration path therefore open
  // it for id 3, while the named and legacy paths use the WinRT number (3 or 4) directly.
  qavsim::addBoard(qavsim::winrtPciBoard(5).section(0x0FED0000, 0x1000).interfacePath(path).withoutLegacyName()
                       .withoutNamedWdmName());
  ProductMachine reg32(View::Reg32);
  for (ProductMachine *m : {&native_, &reg32})
    m->hardware("Vantrel-1553-API", "6.40", {board("Board0", "Lomberth-1553", "3")});
  const std::string legacy = "device winrt_nonwdm_4.00@winrt_dev_id=";
  const std::string named = "device winrt_wdm_4.00@service=ArvendaleDev&winrt_dev_id=";
  struct Row {
    const char *windows;
    const char *option;   // set in the view the Windows version reads
    long id;
    std::vector<std::string> out;
    std::vector<std::string> opened;
    // Example: kDefaultWindows rows with bits 64 run only when the default Windows is 64-bit, and
    // those with 32 only when it is 32-bit, so one setting runs one of the two groups.
    int bits = 0;  // the Windows bitness the row is for; 0: whichever the setting gives
  };
  const std::string named3 = "\\\\.\\ArvendaleDev3";
  const Row rows[] = {
      {"win98", "DisableDeviceMapping", 3, {"winrt result=1 err=", legacy + "3"}, {"\\\\.\\WRTdev3"}},
      {"nt40", nullptr, 3, {"winrt result=1 err=", legacy + "3"}, {"\\\\.\\WRTdev3"}},
      {"win2k", nullptr, 3, {"winrt result=1 err=", "device winrt_wdm_4.00@path=" + path}, {path}},
      {"win2k", "DisableDeviceMapping", 3, {"winrt result=1 err=", named + "3"}, {named3}},
      {"winxp", "DisableEnumDeviceMapping", 3, {"winrt result=1 err=", named + "3"}, {named3}},
      // The named WDM device is missing: the legacy one is tried.
      {"winxp", "DisableDeviceMapping", 4, {"winrt result=1 err=", legacy + "4"},
       {"\\\\.\\ArvendaleDev4 refused", "\\\\.\\WRTdev4"}},
      {kDefaultWindows, "DisableEnumDeviceMapping", 3, {std::string("winrt result=0 err=") + kWinRTOn64}, {}, 64},
      {kDefaultWindows, "DisableDeviceMapping", 3, {std::string("winrt result=0 err=") + kWinRTOn64}, {}, 64},
      // 32-bit Vista and 7 read only the enumeration option.
      {"vista", "DisableDeviceMapping", 3, {"winrt result=1 err=", "device winrt_wdm_4.00@path=" + path}, {path}, 32},
      {kDefaultWindows, "DisableDeviceMapping", 3, {"winrt result=1 err=", "device winrt_wdm_4.00@path=" + path},
       {path}, 32},
      {kDefaultWindows, "DisableEnumDeviceMapping", 3, {"winrt result=1 err=", named + "3"}, {named3}, 32},
  };
  for (const Row &row : rows) {
    const int bits = windowsBits(row.windows);
    // Skips rows for a Windows version that windowsBits gives 0 for, and rows pinned to the other
    // bitness.
    if (bits == 0 || (row.bits != 0 && row.bits != bits)) continue;
    const View view = viewFor(row.windows);
    // Both options are removed from both registry views before each row, so an option set by an
    // earlier row cannot change this row's path. A key that fails to open is simply skipped.
    for (const char *option : {"DisableDeviceMapping", "DisableEnumDeviceMapping"})
      for (View v : {View::Native, View::Reg32}) {
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kArvendaleRoot, 0,
                          KEY_SET_VALUE | (v == View::Reg32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY), &key) == ERROR_SUCCESS) {
          RegDeleteValueA(key, option);
          RegCloseKey(key);
        }
      }
    // Only this row's option is set, and only in the view its Windows version reads.
    if (row.option) regSetDword(view, kArvendaleRoot, row.option, 1);
    clearLogs();
    std::vector<std::string> out = run(row.windows, "winrt " + std::to_string(row.id));
    // A successful open also prints a device line and a close line; the close is dropped so rows
    // list only the open result and device. A failed open prints one line and is left as is.
    if (out.size() == 3) out.pop_back();   // the close
    EXPECT_EQ(out, row.out) << row.windows << " " << (row.option ? row.option : "");
    EXPECT_EQ(opens(), row.opened) << row.windows << " " << (row.option ? row.option : "");
    // Only the id-4 row tries two paths: the named WDM device is refused, then the legacy one
    // opens. The trace records the disabled mapping first, and third the named-device failure that
    // leads to the non-WDM attempt.
    if (row.opened.size() == 2) {
      const std::vector<std::string> lines = trace(view);
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines[0], "device mapping has been disabled");
      EXPECT_EQ(lines[2], "failed to open WDM WinRT driver (details: failed to open named WDM WinRT device driver for "
                          "WinRT device id '4' (last error = 2)) - attempting to open non-WDM WinRT driver");
    }
  }
}

TEST_F(OpenByLogicalId, LegacyWindowsOpenTheLegacyDeviceByNumber) {
  qavsim::addBoard(qavsim::winrtPciBoard(6).section(0x0FEB0000, 0x1000));
  clearLogs();
  // No product entries are set here, yet under win98 the open takes the legacy device numbered by
  // the id.
  EXPECT_EQ(run("win98", "open 6"), (std::vector<std::string>{"open result=1 err=",
                                                              "device winrt_nonwdm_4.00@winrt_dev_id=6",
                                                              "close result=1 err="}));
  EXPECT_EQ(opens(), std::vector<std::string>{"\\\\.\\WRTdev6"});
}

TEST_F(OpenByLogicalId, WindowsHandleExportsOpenAndCloseByTheDriverHandle) {
  qavsim::addBoard(qavsim::winrtPciBoard(3).section(0x0FEB0000, 0x1000));
  // With enumeration disabled in the native view that winxp reads, the open goes to the named WDM
  // device for WinRT id 3.
  regSetDword(View::Native, kArvendaleRoot, "DisableEnumDeviceMapping", 1);
  clearLogs();
  EXPECT_EQ(run("winxp", "windows 3"),
            (std::vector<std::string>{"windows result=1 err=",
                                      "device winrt_wdm_4.00@service=ArvendaleDev&winrt_dev_id=3",
                                      "close result=1 err="}));
  // Both the open and the close trace the lookup from driver handle to device handle; the close
  // finds the device through that handle.
  EXPECT_EQ(trace(View::Native),
            (std::vector<std::string>{
                "-> QAV_DLL_OpenLogicalDeviceWindows (id=3,flags=7,ver=4.10)",
                "device mapping has been disabled",
                "attempting to open named WinRT WDM driver for WinRT device id '3'",
                "successfully opened WDM WinRT driver 'winrt_wdm_4.00@service=ArvendaleDev&winrt_dev_id=3' for WinRT "
                "device id '3' (winrt handle = 0xP)",
                "<- QAV_DLL_OpenLogicalDeviceWindows (result=success,handle=0xP,winrt handle=0xP)",
                "driver handle 0xP corresponds to device handle 0xP",
                "-> QAV_DLL_CloseLogicalDeviceWindows (winrt handle=0xP,flags=3,ver=4.10)",
                "driver handle 0xP corresponds to device handle 0xP",
                "<- QAV_DLL_CloseLogicalDeviceWindows (result=success)",
            }));
}

// The export frame, in this process.
TEST(OpenExports, BeforeInitialisationAndWithNullArguments) {
  char err[QAV_ERROR_TEXT_SIZE] = "";
  DeviceHandle handle = nullptr;
  void *winrt_handle = nullptr;
  const char kInit[] = "call QAV_DLL_InitLibrary before using this routine";
  // Before initialisation, with no handle pointer and no error buffer, the call still returns 0
  // and does not crash.
  EXPECT_EQ(LL_OpenDeviceByLogicalId(0, nullptr, nullptr), 0);
  // The kInit checks assume the library is not yet initialised in this process; the next test
  // initialises it.
  EXPECT_EQ(LL_OpenDeviceByLogicalId(0, &handle, err), 0);
  EXPECT_STREQ(err, kInit);
  EXPECT_EQ(QAV_DLL_OpenLogicalDeviceWindows(0, 0, &winrt_handle, err), 0);
  EXPECT_STREQ(err, kInit);
  EXPECT_EQ(QAV_DLL_CloseLogicalDeviceWindows(nullptr, 0, err), 0);
  EXPECT_STREQ(err, kInit);

  // The version passed here is the one the helper traces show as ver=4.10.
  ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
  EXPECT_EQ(LL_OpenDeviceByLogicalId(0, nullptr, err), 0);
  EXPECT_STREQ(err, "invalid null parameter was supplied to LL_OpenDeviceByLogicalId");
  EXPECT_EQ(QAV_DLL_OpenLogicalDeviceWindows(0, 0, nullptr, err), 0);
  EXPECT_STREQ(err, "invalid null parameter was supplied to QAV_DLL_OpenLogicalDeviceWindows");
  EXPECT_EQ(QAV_DLL_CloseLogicalDeviceWindows(nullptr, 0, err), 0);
  EXPECT_STREQ(err, "invalid null parameter was supplied to QAV_DLL_CloseLogicalDeviceWindows");
  // With no error buffer the only place the reason can be read is the library's last-error text.
  EXPECT_EQ(QAV_DLL_CloseLogicalDeviceWindows(&winrt_handle, 0, nullptr), 0);
  char last[QAV_ERROR_TEXT_SIZE];
  QAV_DLL_GetLastError(last, sizeof last);
  EXPECT_STREQ(last, "error description buffer address must be non-null");
}

TEST(OpenExports, TheWindowsHandleCloseTakesADeviceThatIsListedButNoLongerOpen) {
  ASSERT_TRUE(qavsim::resetMachine());
  qavsim::addBoard(qavsim::winrtPciBoard(3).section(0x0FEB0000, 0x1000));
  ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
  char err[QAV_ERROR_TEXT_SIZE] = "";
  qav::CDriver *device = nullptr;
  // The device is opened directly, not by logical id; the close by driver handle below still finds
  // it, so this open lists it.
  ASSERT_EQ(qav::OpenWinRTNonWdmDevice(3, &device, err), 1) << err;
  void *winrt_handle = device->driver_handle;
  // A copy of the handle, used to show that the close by driver handle reads the pointed-to value
  // and leaves it unchanged.
  void *const device_handle = winrt_handle;

  // A close refused for a pending call leaves the device listed, not open.
  device->pending_calls = 1;
  EXPECT_EQ(LL_CloseDevice(reinterpret_cast<DeviceHandle>(device), err), 0);
  EXPECT_EQ(device->is_open, 0u);
  device->pending_calls = 0;
  EXPECT_EQ(LL_CloseDevice(reinterpret_cast<DeviceHandle>(device), err), 0);
  EXPECT_STREQ(err, "the supplied device handle is not currently open");

  EXPECT_EQ(QAV_DLL_CloseLogicalDeviceWindows(&winrt_handle, 0, err), 1) << err;
  // Every slot of openDeviceList is empty: the close by driver handle removed a device that was
  // listed but no longer open.
  for (qav::CDriver *slot : qav::openDeviceList) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(winrt_handle, device_handle) << "read, never written";

  // With the device gone from the list, the same driver handle now matches nothing and the close
  // fails.
  EXPECT_EQ(QAV_DLL_CloseLogicalDeviceWindows(&winrt_handle, 0, err), 0);
  EXPECT_EQ(withoutPointers({err}),
            std::vector<std::string>{"no device associated with driver handle 0xP was found on the open device list"});
}

}  // namespace
