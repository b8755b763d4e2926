// The Plug and Play walk on machines of device interfaces in the registry,
// run under Windows XP in a helper process (WinRT serves 32-bit Windows
// only): which interfaces become instances, in what order, with what
// location, the traces of each decision, and every SetupAPI call failing.
#include <gtest/gtest.h>
#include <windows.h>
#include <setupapi.h>

#include <functional>
#include <string>
#include <vector>

#include "opentest.h"
#include "pnpfixture.h"
#include "simmachine.h"

using namespace qavtest;

namespace {

// Hardware-id text the PCI cases enumerate with; pciMatch hard-codes the same text in its trace
// line, so the two must change together.
constexpr char kPci1553[] = "VEN_1AE5&DEV_0256";
constexpr char kNorwynd[] = "VEN_1AE5&DEV_0274";
// Id of the PCMCIA card; the walks that look for it pass bus 8, and the one that passes bus 6
// fails.
constexpr char kPcc1553[] = "ZELK-PCC1553-9E04";
// Error text the helper gives under a 64-bit edition of Windows; the same text appears in
// test_resolve.cpp.
constexpr char kWinRTOn64[] =
    "the device is associated with a WinRT driver type, but WinRT is not supported over 64-bit operating systems";

// Helper output line for one instance: its index in the list, interface path and location. For
// example, instanceLine(0, p, 2, 3, 0) gives "instance 0 p at 2:3.0 resolved=0:0". The
// resolved=0:0 part is the same in every expectation here.
std::string instanceLine(int i, const std::string &path, int bus, int dev, int func) {
  return "instance " + std::to_string(i) + " " + path + " at " + std::to_string(bus) + ":" + std::to_string(dev) + "." +
         std::to_string(func) + " resolved=0:0";
}
// Trace line written for each interface the walk examines, before the line that records the
// decision on it.
std::string detected(const std::string &path) { return "detected device '" + path + "'"; }
// Trace line for a PCI match. The hardware id in it is fixed to kPci1553's text, so it fits only
// walks that enumerate with kPci1553.
std::string pciMatch(int bus, int dev, int func) {
  return "this PCI device (located at bus " + std::to_string(bus) + ", dev " + std::to_string(dev) + ", func " +
         std::to_string(func) + ") matches the desired hardware ID 'VEN_1AE5&DEV_0256'";
}
// Trace line for an interface whose service does not match; no instance is made for it.
const std::string kOtherService = "skipping this device since it doesn't use service 'ArvendaleDev'";
// First output line of a failed walk. A successful walk prints "pnp result=1 err=" with empty text
// instead.
std::string pnpFailed(const std::string &text) { return "pnp result=0 err=" + text; }
// Second output line. It echoes the enumeration id and bus the walk was given, then the number of
// instances in the list. For example, listLine(kPci1553, 5, 2) gives "list enum=VEN_1AE5&DEV_0256
// bus=5 count=2".
std::string listLine(const std::string &enum_id, int bus, int count) {
  return "list enum=" + enum_id + " bus=" + std::to_string(bus) + " count=" + std::to_string(count);
}

// Each test starts from a machine reset in SetUp. The members are built before SetUp runs and
// destroyed after each test.
class PnpWalk : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qavsim::resetMachine()); }
  // Clears the trace log first, so log_.messages() afterwards holds only this walk's lines. It
  // then runs "pnp <enum> <bus>" in the helper under the named Windows and returns the helper's
  // output lines. PCI cases pass bus 5 and PCMCIA cases pass bus 8.
  std::vector<std::string> walk(const std::string &enum_id, int bus, const std::string &windows = "winxp") {
    log_.clear();
    return runOpenHelper(windows, "pnp " + enum_id + " " + std::to_string(bus));
  }
  CleanMakerRoots clean_;
  PnpMachine pnp_;
  // Trace lines are read back through messages() from this file in the native registry view.
  TraceLog log_{View::Native, "c:\\qav_trace_pnp.txt"};
};

// The two matching devices are added in reverse order, yet both the trace and the instances list
// 2:3.0 first: the walk follows the order of the interfaces, not the order of the add calls.
TEST_F(PnpWalk, MatchesOnServiceAndHardwareIdInInterfaceOrder) {
  const std::string second = pnp_.add(pciDevice(kPci1553, 2, 4, 0));
  const std::string first = pnp_.add(pciDevice(kPci1553, 2, 3, 0));
  PnpDevice other_service = pciDevice(kPci1553, 3, 1, 0);
  other_service.service = "arvendaledev";   // compared byte by byte
  const std::string skipped = pnp_.add(other_service);
  // Another device id: this interface passes the service test and is skipped at the hardware-id
  // test.
  const std::string norwynd = pnp_.add(pciDevice(kNorwynd, 1, 0, 0));

  // count=2: the two skipped interfaces leave no instance line, and the matching ones are numbered
  // 0 and 1 in walk order.
  EXPECT_EQ(walk(kPci1553, 5), (std::vector<std::string>{"pnp result=1 err=", listLine(kPci1553, 5, 2),
                                                         instanceLine(0, first, 2, 3, 0),
                                                         instanceLine(1, second, 2, 4, 0)}));
  // Every interface gets one detected line and exactly one decision line. Norwynd's skip line
  // shows its whole hardware-id list.
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                detected(first), pciMatch(2, 3, 0), detected(second), pciMatch(2, 4, 0), detected(skipped),
                kOtherService, detected(norwynd),
                "skipping this device since the hardware ID doesn't contain 'VEN_1AE5&DEV_0256' (hardware ID = "
                "'PCI\\VEN_1AE5&DEV_0274&SUBSYS_00011AE5*PCI\\VEN_1AE5&DEV_0274')"}));

  // The enumeration string is searched case-sensitively: Windows reports
  // hardware ids in upper case.
  EXPECT_EQ(walk("ven_1ae5&dev_0256", 5),
            (std::vector<std::string>{"pnp result=1 err=", listLine("ven_1ae5&dev_0256", 5, 0)}));
  // The ids are tested as one text joined with '*'.
  EXPECT_EQ(walk("DEV_0256&SUBSYS_00011AE5*PCI", 5)[1], listLine("DEV_0256&SUBSYS_00011AE5*PCI", 5, 2));
}

TEST_F(PnpWalk, NoInterfaceIsAnEmptyListAndPcCardsHaveNoLocation) {
  // With no interface at all, the walk succeeds with an empty list and writes no trace line.
  EXPECT_EQ(walk(kPcc1553, 8), (std::vector<std::string>{"pnp result=1 err=", listLine(kPcc1553, 8, 0)}));
  EXPECT_EQ(log_.messages(), std::vector<std::string>{});

  const std::string card = pnp_.add(pcmciaDevice(kPcc1553, 1));
  // A PCMCIA instance has no PCI location, so it is reported at 0:0.0.
  EXPECT_EQ(walk(kPcc1553, 8), (std::vector<std::string>{"pnp result=1 err=", listLine(kPcc1553, 8, 1),
                                                         instanceLine(0, card, 0, 0, 0)}));
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{
                                 detected(card), "this PCMCIA device matches the desired hardware ID '" +
                                                     std::string(kPcc1553) + "'"}));
  // A bus the walk cannot place fails at the first match.
  EXPECT_EQ(walk(kPcc1553, 6),
            (std::vector<std::string>{pnpFailed("unsupported physical device bus type '6' detected"),
                                      listLine(kPcc1553, 6, 0)}));
}

TEST_F(PnpWalk, ThirtyTwoMatchesFillTheListAndAThirtyThirdFails) {
  std::vector<std::string> paths;
  // Thirty-two matching PCI devices on bus 1, at devices 0 to 31.
  for (int dev = 0; dev < 32; ++dev) paths.push_back(pnp_.add(pciDevice(kPci1553, 1, dev, 0)));
  // Interfaces after the 32nd match that the walk skips do not fail it.
  PnpDevice other_service = pciDevice(kPci1553, 9, 0, 0);
  other_service.service = "OtherDriver";
  pnp_.add(other_service);
  pnp_.add(pciDevice(kNorwynd, 9, 1, 0));
  std::vector<std::string> out = walk(kPci1553, 5);
  // 34 = the result line + the list line + 32 instance lines.
  ASSERT_EQ(out.size(), 34u);
  EXPECT_EQ(out[0], "pnp result=1 err=");
  EXPECT_EQ(out[1], listLine(kPci1553, 5, 32));

  // The 33rd matching device fails the walk, but the list keeps the first 32 instances, so the
  // output is still 34 lines long.
  pnp_.add(pciDevice(kPci1553, 9, 2, 0));
  out = walk(kPci1553, 5);
  ASSERT_EQ(out.size(), 34u);
  EXPECT_EQ(out[0], pnpFailed("number of detected QAV devices exceeds maximum"));
  EXPECT_EQ(out[1], listLine(kPci1553, 5, 32));
}

TEST_F(PnpWalk, PciLocationMissingFromTheDevice) {
  PnpDevice no_bus = pciDevice(kPci1553, 2, 3, 0);
  // Without a bus number the walk fails at this device, and no instance is kept (count 0).
  no_bus.has_bus = false;
  const std::string path = pnp_.add(no_bus);
  EXPECT_EQ(walk(kPci1553, 5),
            (std::vector<std::string>{
                pnpFailed("failed to obtain PCI bus number associated with device '" + path + "' (last error = 13)"),
                listLine(kPci1553, 5, 0)}));
  // This path must be the Enum key that pnp_.add made for this device. Writing BusNumber lets the
  // bus read pass, so the next property read, the address, is the one that fails.
  regSetDword(View::Native, "System\\CurrentControlSet\\Enum\\PCI\\VEN_1AE5&DEV_0256&SUBSYS_00011AE5\\4&B2D3F0",
              "BusNumber", 2);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                          "System\\CurrentControlSet\\Enum\\PCI\\VEN_1AE5&DEV_0256&SUBSYS_00011AE5\\4&B2D3F0", 0,
                          KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  RegDeleteValueA(key, "Address");
  RegCloseKey(key);
  // Only the result line is checked here.
  EXPECT_EQ(walk(kPci1553, 5)[0], pnpFailed("failed to obtain PCI device/function associated with device '" + path +
                                            "' (last error = 13)"));
}

TEST_F(PnpWalk, HardwareIdsWithoutTerminatorOrLongerThanTheBuffer) {
  // Hardware ids with no NUL at all: the join stops at the bytes returned.
  PnpDevice full = pciDevice(kPci1553, 2, 3, 0);
  // "PCI\\VEN_1AE5&DEV_0256" is 21 characters, so the id is 21 + 3979 = 4000 bytes long, still
  // under the 4096 limit.
  full.hardware_ids = "PCI\\VEN_1AE5&DEV_0256" + std::string(4000 - 21, 'X');
  const std::string full_path = pnp_.add(full);
  // A service name stored without its terminator still names the service.
  PnpDevice bare_service = pciDevice(kPci1553, 2, 4, 0);
  // The service is cleared at add time and then written directly. Its 12 bytes are exactly
  // "ArvendaleDev" with no NUL. The key path must be the instance key of the device at 2:4.0.
  bare_service.service.clear();
  const std::string bare_path = pnp_.add(bare_service);
  regSetBinary(View::Native, "System\\CurrentControlSet\\Enum\\PCI\\VEN_1AE5&DEV_0256&SUBSYS_00011AE5\\4&B2D4F0",
               "Service", REG_SZ, "ArvendaleDev", 12);
  EXPECT_EQ(walk(kPci1553, 5),
            (std::vector<std::string>{"pnp result=1 err=", listLine(kPci1553, 5, 2),
                                      instanceLine(0, full_path, 2, 3, 0), instanceLine(1, bare_path, 2, 4, 0)}));

  // 4096 bytes and more do not fit into the buffer with their terminators:
  // the property cannot be read.
  PnpDevice too_long = pciDevice(kPci1553, 2, 1, 0);
  // Here 21 + 4075 = 4096 bytes. The walk fails on this interface with 122, the Win32 code for a
  // buffer too small.
  too_long.hardware_ids = "PCI\\VEN_1AE5&DEV_0256" + std::string(4096 - 21, 'X');
  const std::string long_path = pnp_.add(too_long);
  EXPECT_EQ(walk(kPci1553, 5)[0],
            pnpFailed("failed to obtain hardware ID associated with device '" + long_path + "' (last error = 122)"));
}

TEST_F(PnpWalk, EachSetupCallFailing) {
  const std::string path = pnp_.add(pciDevice(kPci1553, 2, 3, 0));
  const std::string found = instanceLine(0, path, 2, 3, 0);
  // A failure to enumerate interfaces and a failure to read interface detail both produce this one
  // message.
  const std::string context = "failed to obtain device interface context structure (last error = 5)";
  struct Row {
    const char *what;
    DWORD code;
    std::vector<std::string> out;
  };
  // Each row makes one SetupAPI request fail with access denied (5). A failed service read is not
  // an error: the device is skipped and the walk succeeds with zero instances.
  const Row rows[] = {
      {"info set", qavsim::kSetupGetClassDevs,
       {pnpFailed("failed to obtain device info set (last error = 5)"), listLine(kPci1553, 5, 0)}},
      {"interface", qavsim::kSetupEnumInterfaces, {pnpFailed(context), listLine(kPci1553, 5, 0)}},
      {"detail", qavsim::kSetupInterfaceDetail, {pnpFailed(context), listLine(kPci1553, 5, 0)}},
      {"service", qavsim::setupPropertyCode(SPDRP_SERVICE), {"pnp result=1 err=", listLine(kPci1553, 5, 0)}},
      {"hardware id", qavsim::setupPropertyCode(SPDRP_HARDWAREID),
       {pnpFailed("failed to obtain hardware ID associated with device '" + path + "' (last error = 5)"),
        listLine(kPci1553, 5, 0)}},
      {"bus number", qavsim::setupPropertyCode(SPDRP_BUSNUMBER),
       {pnpFailed("failed to obtain PCI bus number associated with device '" + path + "' (last error = 5)"),
        listLine(kPci1553, 5, 0)}},
      {"address", qavsim::setupPropertyCode(SPDRP_ADDRESS),
       {pnpFailed("failed to obtain PCI device/function associated with device '" + path + "' (last error = 5)"),
        listLine(kPci1553, 5, 0)}},
      // The list is destroyed after a complete walk: its instances stay.
      {"destroy", qavsim::kSetupDestroyList,
       {pnpFailed("failed to destroy device info set (last error = 5)"), listLine(kPci1553, 5, 1), found}},
      {"library", qavsim::kSetupLoadLibrary,
       {pnpFailed("failed to load setup utility library (last error = 5)"), listLine(kPci1553, 5, 0)}},
      {"binding", qavsim::setupBindCode(qavsim::kSetupDestroyList),
       {pnpFailed("failed to resolve setup utility library function 'SetupDiDestroyDeviceInfoList' (last error = 5)"),
        listLine(kPci1553, 5, 0)}},
  };
  for (const Row &row : rows) {
    // Faults are cleared before each row, so each walk meets only that row's fault.
    qavsim::clearFaults();
    ASSERT_TRUE(qavsim::failRequest(row.code, 0, ERROR_ACCESS_DENIED));
    EXPECT_EQ(walk(kPci1553, 5), row.out) << row.what;
  }
  // A failed binding is tried again at the next walk of the process.
  qavsim::clearFaults();
  // The binding of SetupDiGetClassDevsA fails once with 127. The helper runs two walks in one
  // process, separated by ';'. The first fails with an empty list and the second succeeds with one
  // instance.
  ASSERT_TRUE(qavsim::failRequest(qavsim::setupBindCode(qavsim::kSetupGetClassDevs), 1, ERROR_PROC_NOT_FOUND));
  // Cleared by hand because this call bypasses walk().
  log_.clear();
  EXPECT_EQ(runOpenHelper("winxp", std::string("pnp ") + kPci1553 + " 5 ; pnp " + kPci1553 + " 5"),
            (std::vector<std::string>{
                pnpFailed("failed to resolve setup utility library function 'SetupDiGetClassDevsA' (last error = 127)"),
                listLine(kPci1553, 5, 0), "pnp result=1 err=", listLine(kPci1553, 5, 1), found}));
}

// Once loaded, setupapi.dll stays for the life of the process, also after a
// binding that failed.
TEST_F(PnpWalk, AFailedBindingLeavesSetupApiLoaded) {
  pnp_.add(pciDevice(kPci1553, 2, 3, 0));
  ASSERT_TRUE(qavsim::failRequest(qavsim::setupBindCode(qavsim::kSetupDestroyList), 1, ERROR_PROC_NOT_FOUND));
  // The helper's "loaded setupapi.dll" query prints 0 before the walk and 1 after it, even though
  // the walk failed at the binding.
  EXPECT_EQ(runOpenHelper("winxp", std::string("loaded setupapi.dll ; pnp ") + kPci1553 + " 5 ; loaded setupapi.dll"),
            (std::vector<std::string>{"loaded setupapi.dll=0",
                                      pnpFailed("failed to resolve setup utility library function "
                                                "'SetupDiDestroyDeviceInfoList' (last error = 127)"),
                                      listLine(kPci1553, 5, 0), "loaded setupapi.dll=1"}));
}

TEST_F(PnpWalk, SixtyFourBitWindowsIsRefusedBeforeSetupApiIsLoaded) {
  pnp_.add(pciDevice(kPci1553, 2, 3, 0));
  // A load failure is armed so that 32-bit editions show it, which sets them apart from the
  // refusal.
  ASSERT_TRUE(qavsim::failRequest(qavsim::kSetupLoadLibrary, 0, ERROR_ACCESS_DENIED));
  // The 32-bit editions of Vista and 7 do load it.
  const std::vector<std::string> refused = {pnpFailed(kWinRTOn64), listLine("", 0, 0)};
  const std::vector<std::string> loaded = {pnpFailed("failed to load setup utility library (last error = 5)"),
                                           listLine(kPci1553, 5, 0)};
  for (const char *windows : {kDefaultWindows, "vista", "winxp64"}) {
    const int bits = windowsBits(windows);
    // Names for which windowsBits gives 0 are skipped.
    if (bits == 0) continue;
    EXPECT_EQ(walk(kPci1553, 5, windows), bits == 64 ? refused : loaded) << windows;
  }
}

}  // namespace
