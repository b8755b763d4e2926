// Whole runs of a board library's program (client_helper) that loads the
// library file by name, under the Windows version each back-end needs: every
// result it printed, and at the end nothing left behind, neither on the
// simulated machine (the leftovers report) nor as a named object of the
// device. The WinRT run's trace log is compared line for line.
#include <gtest/gtest.h>
#include <windows.h>

#include <regex>
#include <string>
#include <vector>

#include "clientrun.h"
#include "pefile.h"
#include "simmachine.h"
#include "usbapi.h"
#include "winrt_interrupts.h"

using namespace qavtest;

namespace {

constexpr char kNotInitialised[] = "call QAV_DLL_InitLibrary before using this routine";
constexpr char kNotOpen[] = "the supplied device handle is not currently open";
constexpr char kTracePath[] = "c:\\qav_trace_client.txt";
constexpr char kDefaultLogPath[] = "c:\\qav_install_log.txt";
// A pointer as the library prints one (%p): upper-case hex digits, two per
// byte of the build's pointers.
const std::string kPointerPattern = "0x[0-9A-F]{" + std::to_string(2 * sizeof(void *)) + "}";
const size_t kPointerTextSize = 2 + 2 * sizeof(void *);

// Whether a named object of a device exists while a client holds it (in the
// global namespace on NT, the session's on Windows 9x).
bool objectExists(const std::string &name) {
  for (const std::string &full : {"Global\\" + name, name}) {
    if (HANDLE handle = OpenMutexA(SYNCHRONIZE, FALSE, full.c_str())) {
      CloseHandle(handle);
      return true;
    }
  }
  return false;
}

// A named object of a device is gone when no process holds it any more: its
// name opens nothing, in the global namespace or the session's.
void expectNoObject(const std::string &name) {
  for (const std::string &full : {"Global\\" + name, name}) {
    HANDLE handle = OpenMutexA(SYNCHRONIZE, FALSE, full.c_str());
    const DWORD error = GetLastError();
    EXPECT_EQ(handle, nullptr) << full;
    if (handle) {
      CloseHandle(handle);
    } else {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << full;
    }
  }
}

// Whether the leftovers report has a line that matches `pattern`.
bool leftOver(const std::string &pattern) {
  for (const std::string &line : qavsim::leftovers())
    if (std::regex_match(line, std::regex(pattern))) return true;
  return false;
}

void expectNothingLeft(const std::vector<std::string> &objects) {
  EXPECT_EQ(qavsim::leftovers(), std::vector<std::string>{});
  for (const std::string &name : objects) expectNoObject(name);
}

// The line a client prints for a step that failed with `err`.
std::string failed(const std::string &step, const std::string &err) { return step + " result=0 err=" + err; }

class ClientRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qavsim::resetMachine());
    ASSERT_TRUE(qavsim::usbapi::reset());
    removeFile(kTracePath);
    removeFile(kDefaultLogPath);
  }
  void TearDown() override {
    qavsim::usbapi::openGate();
    removeFile(kTracePath);
  }
  // A WinRT PCI board at 2:3.0 found through Plug and Play as logical
  // device 0 (a Lomberth-1553), with a configuration space that names it.
  int addWinRTPciBoard() {
    path_ = pnp_.add(pciDevice(kPci1553, 2, 3, 0));
    const int device = qavtest::addWinRTPciBoard(path_);
    native_.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Lomberth-1553", "0")});
    return device;
  }

  PnpMachine pnp_;
  ProductMachine native_{View::Native};
  std::string path_;   // the WinRT PCI board's interface path
};

// Raises the board's WinRT interrupt once with bit 0 of its status register;
// the number of events signalled, or -1 when no list claimed it.
int raise(int board, uint32_t status) {
  int signalled = 0;
  return qavsim::raiseInterrupt(board, status, 4, 0x1, &signalled) == qavsim::IsrOutcome::kClaimed ? signalled : -1;
}

// The trace log's lines as written: each a stamp, a blank and the message,
// ended by a carriage return and a line feed.
std::vector<std::string> logLines(const std::string &path, bool *exists) {
  const std::string bytes = readFileBytes(path, exists);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(bytes.substr(start, end - start));
  if (start != bytes.size()) lines.push_back("unended: " + bytes.substr(start));
  return lines;
}

// A log line whose message is `message`, where "0xP" stands for a pointer
// as the library prints one.
std::regex logLinePattern(const std::string &message) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern = std::regex_replace(message, special, R"(\$&)");
  pattern = std::regex_replace(pattern, std::regex("0xP"), kPointerPattern);
  return std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d PID[0-9A-F]{8} )" + pattern);
}

// The client's program file imports nothing of the library: it finds the
// file and its exports at run time only.
TEST(ClientProgram, LoadsTheLibraryFileAtRunTimeOnly) {
  for (const char *program : {"client_helper.exe", "fileclient.exe"}) {
    const PeTables tables = readPeTables(programFolder() + "\\" + program);
    ASSERT_TRUE(tables.ok) << program;
    EXPECT_EQ(tables.imports.count("QAV_INSTALL_64.DLL"), 0u) << program;
    EXPECT_EQ(tables.imports.count("QAV_INSTALL.DLL"), 0u) << program;
    ASSERT_EQ(tables.imports.count("KERNEL32.DLL"), 1u) << program;
    EXPECT_EQ(tables.imports.at("KERNEL32.DLL").count("LoadLibraryA"), 1u) << program;
    EXPECT_EQ(tables.imports.at("KERNEL32.DLL").count("GetProcAddress"), 1u) << program;
  }
}

// WinRT PCI under Windows XP with the trace log on: open by logical id, map,
// read the configuration, hook, two interrupts raised by the test while the
// client waits, unhook, unmap, close; closing the handle once more is
// refused. The log holds every line of the run, in order.
TEST_F(ClientRuns, WinRTPciBoardFromOpenToCloseWithItsTraceLog) {
  const int device = addWinRTPciBoard();
  TraceLog log(View::Native, kTracePath);
  Event hooked("qav_client_pci_hooked"), waiting("qav_client_pci_waiting");
  BackgroundClient client("winxp", "init 4.10 ; open 0 ; map ; config 0 4 ; cap 1 ; attr 0 ; hook 100 ; signal " +
                                       hooked.name() + " ; wait 1 ; signal " + waiting.name() +
                                       " ; wait 1 ; unhook ; unmap ; close ; close");
  ASSERT_TRUE(hooked.wait());
  EXPECT_TRUE(leftOver("device " + std::to_string(device) + " has the interrupt processing list of process \\d+ installed"));
  EXPECT_TRUE(leftOver("process \\d+ holds a WinRT memory map of device " + std::to_string(device) + " at 0x[0-9a-f]{8}"));
  const std::vector<std::string> objects = {"qav_winrt_wdm_dev0_mem", "qav_int_handler_exists_qav_winrt_wdm_dev0"};
  for (const std::string &name : objects) EXPECT_TRUE(objectExists(name)) << name;
  EXPECT_EQ(raise(device, kWinRTSection + 0x100), 1);
  ASSERT_TRUE(waiting.wait());
  EXPECT_EQ(raise(device, kWinRTSection + 0x100), 1);
  EXPECT_EQ(client.lines(), (std::vector<std::string>{
                                "init result=1 err=",
                                "open result=1 err=",
                                "map result=1 preexisted=0 regions=1 size0=0x1000 err=",
                                "config result=1 value=0x2561ae5 err=",
                                "cap result=1 value=1 err=",
                                "attr result=1 value=0x5 err=",
                                "hook result=1 preexisted=0 err=",
                                "wait result=1 aborted=0 regs=0x1 err=",
                                "wait result=1 aborted=0 regs=0x1 err=",
                                "unhook result=1 persists=0 err=",
                                "unmap result=1 persists=0 err=",
                                "close result=1 err=",
                                failed("close", kNotOpen),
                            }));
  expectNothingLeft(objects);

  const std::string name = "winrt_wdm_4.00@path=" + path_;
  const std::vector<std::string> expected = {
      "-> LL_OpenDeviceByLogicalId (id=0,ver=4.10)",
      "logical device id 0 type was specified by the user to be Lomberth-1553",
      "logical device id 0 resolves to instance 0 (0=first) of device type Lomberth-1553 (enum ID = 'VEN_1AE5&DEV_0256')",
      "detected device '" + path_ + "'",
      "this PCI device (located at bus 2, dev 3, func 0) matches the desired hardware ID 'VEN_1AE5&DEV_0256'",
      "detected 1 physical instance(s) of the device associated with enum ID 'VEN_1AE5&DEV_0256':",
      "instance 0: device '" + path_ + "' located at (bus 2, dev 3, func 0)",
      "successfully opened device driver '" + name + "' (handle = 0xP)",
      "<- LL_OpenDeviceByLogicalId (result=success,handle=0xP)",
      "-> LL_MapMemoryRegions (handle=0xP,dev_mem_ver=1,dev_mem_ptr=0xP,ver=4.10)",
      "mapped 1 memory region(s) for device '" + name + "':",
      "region 0: user addr = 0xP, phys addr = 0x000000000feb0000, size = 4096 bytes",
      "<- LL_MapMemoryRegions (result=success,preexisted=0)",
      "-> LL_ReadConfigSpace (handle=0xP,offset=0,num_bytes=4,ver=4.10)",
      "<- LL_ReadConfigSpace (result=success,value=0x2561ae5)",
      "-> LL_GetCapability (handle=0xP,cap_type=QAV_CAP_HW_INTS,ver=4.10)",
      "<- LL_GetCapability (result=success,cap_value=1)",
      "-> LL_GetDeviceAttribute (handle=0xP,attr_type=QAV_DAT_BUS_TYPE,attr_value_size=4,ver=4.10)",
      "<- LL_GetDeviceAttribute (result=success,attr_value=0x5)",
      "-> LL_HookInterrupt (handle=0xP,int_ctl_ptr=0xP,ver=4.10)",
      "<- LL_HookInterrupt (result=success,preexisted=0)",
      "-> LL_UnhookInterrupt (handle=0xP,ver=4.10)",
      "<- LL_UnhookInterrupt (result=success,persists=0)",
      "-> LL_UnmapMemoryRegions (handle=0xP,ver=4.10)",
      "<- LL_UnmapMemoryRegions (result=success,persists=0)",
      "-> LL_CloseDevice (handle=0xP,ver=4.10)",
      "<- LL_CloseDevice (result=success)",
      "-> LL_CloseDevice (handle=0xP,ver=4.10)",
      std::string("<- LL_CloseDevice (result=fail,error='") + kNotOpen + "')",
  };
  bool exists = false;
  const std::vector<std::string> lines = logLines(kTracePath, &exists);
  ASSERT_TRUE(exists);
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], logLinePattern(expected[i]))) << lines[i] << "\n is not\n" << expected[i];
  // One process wrote it all: every line carries the same process id, and
  // every pointer that names the device is the handle the open gave.
  const std::string pid = lines[0].substr(18, 12);
  const std::string handle = lines[8].substr(lines[8].find("handle=") + 7, kPointerTextSize);
  for (const std::string &line : lines) {
    EXPECT_EQ(line.substr(18, 12), pid) << line;
    const size_t at = line.find("(handle=");
    if (at != std::string::npos) {
      EXPECT_EQ(line.substr(at + 8, kPointerTextSize), handle) << line;
    }
  }
}

// The README's example of a board library (examples/board_session.c), which
// imports the library by the import library, on a WinRT PCI board under
// Windows XP: the interrupt raised while it is hooked ends its wait, and it
// lets go of everything it held.
TEST_F(ClientRuns, TheReadmeExampleRunsItsWholeSessionOnAWinRTPciBoard) {
  const PeTables tables = readPeTables(programFolder() + "\\board_session.exe");
  ASSERT_TRUE(tables.ok);
  const char *library = kBuild64 ? "QAV_INSTALL_64.DLL" : "QAV_INSTALL.DLL";
  ASSERT_EQ(tables.imports.count(library), 1u);
  EXPECT_EQ(tables.imports.at(library).count("LL_OpenDeviceByLogicalId"), 1u);

  const int device = addWinRTPciBoard();
  BackgroundClient example("winxp", "", "board_session.exe");
  EXPECT_TRUE(waitFor([&] {
    return leftOver("device " + std::to_string(device) + " has the interrupt processing list of process \\d+ installed");
  }));
  EXPECT_EQ(raise(device, kWinRTSection + 0x100), 1);
  EXPECT_EQ(example.lines(), (std::vector<std::string>{
                                 "open: ok",
                                 "map: ok",
                                 "hook: ok",
                                 "wait: ok",
                                 "interrupt: registers 0x1, aborted 0",
                                 "unhook: ok",
                                 "unmap: ok",
                                 "close: ok",
                             }));
  EXPECT_EQ(example.exitCode(), 0u);
  expectNothingLeft({"qav_winrt_wdm_dev0_mem", "qav_int_handler_exists_qav_winrt_wdm_dev0"});
}

// WinRT ISA under Windows 98 through the same export, which opens the
// legacy device by its WinRT number there; the interrupt number can be
// asked. With the trace log's path set but logging not enabled, no log
// file is written, neither there nor at the default path.
TEST_F(ClientRuns, WinRTIsaBoardUnderWindows98WithoutATraceLog) {
  const int device = qavsim::addBoard(qavsim::winrtIsaBoard(6).section(0xD0000, 0x1000).interrupt(5));
  regSetString(View::Native, kArvendaleRoot, "InstallationLibraryLogPath", kTracePath);
  Event hooked("qav_client_isa_hooked");
  BackgroundClient client("win98", "init 4.10 ; open 6 ; map ; attr 0 ; cap 4 ; attr 1 ; hook 10 ; signal " +
                                       hooked.name() + " ; wait 1 ; unhook ; unmap ; close");
  ASSERT_TRUE(hooked.wait());
  const std::vector<std::string> objects = {"qav_winrt_nonwdm_wrtdev6_mem",
                                            "qav_int_handler_exists_qav_winrt_nonwdm_wrtdev6"};
  for (const std::string &name : objects) EXPECT_TRUE(objectExists(name)) << name;
  EXPECT_EQ(raise(device, 0xD0010), 1);
  EXPECT_EQ(client.lines(), (std::vector<std::string>{
                                "init result=1 err=",
                                "open result=1 err=",
                                "map result=1 preexisted=0 regions=1 size0=0x1000 err=",
                                "attr result=1 value=0x1 err=",
                                "cap result=1 value=1 err=",
                                "attr result=1 value=0x5 err=",
                                "hook result=1 preexisted=0 err=",
                                "wait result=1 aborted=0 regs=0x1 err=",
                                "unhook result=1 persists=0 err=",
                                "unmap result=1 persists=0 err=",
                                "close result=1 err=",
                            }));
  expectNothingLeft(objects);
  EXPECT_FALSE(fileExists(kTracePath));
  EXPECT_FALSE(fileExists(kDefaultLogPath));
}

// The Windows-handle exports on the WinRT PCI board: the open hands out the
// driver handle, the close takes it back; a second close finds no device
// for it.
TEST_F(ClientRuns, WindowsHandleExportsOnAWinRTBoard) {
  addWinRTPciBoard();
  const std::vector<std::string> lines = runClient("winxp", "init 4.10 ; windows 0 ; winclose ; winclose");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "init result=1 err=");
  EXPECT_EQ(lines[1], "windows result=1 err=");
  EXPECT_EQ(lines[2], "winclose result=1 err=");
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex("winclose result=0 err=no device associated with driver handle " + kPointerPattern +
                           " was found on the open device list")))
      << lines[3];
  expectNothingLeft({"qav_winrt_wdm_dev0_mem"});
}

// A client that never initialised the library: every export it calls
// fails with the same text, and nothing is traced although logging is on.
TEST_F(ClientRuns, AClientThatNeverInitialisedIsRefusedEverywhere) {
  addWinRTPciBoard();
  TraceLog log(View::Native, kTracePath);
  EXPECT_EQ(runClient("winxp", "open 0 ; map ; cap 1 ; hook 100 ; wait 1 ; rw 1 1 ; dma a 4096 ; windows 0 ; "
                               "winclose ; close"),
            (std::vector<std::string>{
                failed("open", kNotInitialised),
                "map result=0 preexisted=-1 regions=0 err=" + std::string(kNotInitialised),
                "cap result=0 value=-1 err=" + std::string(kNotInitialised),
                "hook result=0 preexisted=-1 err=" + std::string(kNotInitialised),
                "wait result=0 aborted=-1 regs=0x0 err=" + std::string(kNotInitialised),
                "rw result=0 requests=0 err=" + std::string(kNotInitialised),
                "dma result=0 size=0x0 preexisted=-1 err=" + std::string(kNotInitialised),
                failed("windows", kNotInitialised),
                failed("winclose", kNotInitialised),
                failed("close", kNotInitialised),
            }));
  EXPECT_FALSE(fileExists(kTracePath));
  expectNothingLeft({});
}

// The WinDriver card of a Tumsley-1553 as logical device 0 and the named
// objects of its runs.
class WinDriverClientRuns : public ClientRuns {
 protected:
  const std::vector<std::string> objects_ = {"qav_wdsim_dev0_mem", "qav_int_handler_exists_qav_wdsim_dev0",
                                             "qav_wdsim_dev0_dma_a", "qav_wdsim_dev0_dma_b"};
};

// Under Windows XP, two clients of the card, each with its own mapping and
// DMA buffer: the first installs the interrupt handler, the second listens,
// one interrupt wakes both. The unhooks come in either order; whoever lets
// go last finds nothing persisting.
TEST_F(WinDriverClientRuns, TwoProcessesShareTheInterruptAndUnhookInEitherOrder) {
  native_.hardware("Vantrel-1553-API", "6.40", {winDriverCardEntry("windriver_32")});
  for (bool master_first : {false, true}) {
    SCOPED_TRACE(master_first ? "the master unhooks first" : "the listener unhooks first");
    ASSERT_TRUE(qavsim::resetMachine());
    const int card = addWinDriverCard();
    ASSERT_GE(card, 0);
    const std::string prefix = std::string("qav_client_wd_") + (master_first ? "m" : "l");
    Event a_hooked(prefix + "_a_hooked"), b_hooked(prefix + "_b_hooked"), a_done(prefix + "_a_done"),
        b_done(prefix + "_b_done");
    BackgroundClient master("winxp", "init 4.10 ; open 0 ; map ; dma a 0x1000 ; dmabegin a ; dmaend a ; hook 10 14 ; "
                                     "signal " + a_hooked.name() + " ; wait 1 ; " +
                                         (master_first ? "" : "await " + b_done.name() + " ; ") +
                                         "unhook ; dmaunmap a ; unmap ; close ; signal " + a_done.name());
    BackgroundClient listener("winxp", "init 4.10 ; await " + a_hooked.name() +
                                           " ; open 0 ; map ; dma b 0x1000 ; hook 10 14 ; signal " + b_hooked.name() +
                                           " ; wait 1 ; " + (master_first ? "await " + a_done.name() + " ; " : "") +
                                           "unhook ; dmaunmap b ; unmap ; close ; signal " + b_done.name());
    ASSERT_TRUE(a_hooked.wait());
    ASSERT_TRUE(b_hooked.wait());
    EXPECT_TRUE(leftOver("the kernel plug-in handler of 'qav_wdsim_dev0' is hooked by process \\d+"));
    EXPECT_TRUE(leftOver("process \\d+ listens to the kernel plug-in handler of 'qav_wdsim_dev0'"));
    EXPECT_TRUE(leftOver("process \\d+ holds a locked DMA buffer at 0x[0-9a-f]{8}"));
    for (const std::string &name : objects_) EXPECT_TRUE(objectExists(name)) << name;
    EXPECT_EQ(qavsim::raiseWinDriverInterrupt(card, kWinDriverSection + 0x10, 4, 0x1), 2);
    const std::string first_persists = master_first ? "1" : "0";
    const std::string last_persists = master_first ? "0" : "1";
    EXPECT_EQ(master.lines(), (std::vector<std::string>{
                                  "init result=1 err=",
                                  "open result=1 err=",
                                  "map result=1 preexisted=0 regions=1 size0=0x1000 err=",
                                  "dma result=1 size=0x1000 preexisted=0 err=",
                                  "dmabegin result=1 err=",
                                  "dmaend result=1 err=",
                                  "hook result=1 preexisted=0 err=",
                                  "wait result=1 aborted=0 regs=0x1 err=",
                                  "unhook result=1 persists=" + first_persists + " err=",
                                  "dmaunmap result=1 persists=0 err=",
                                  "unmap result=1 persists=" + first_persists + " err=",
                                  "close result=1 err=",
                              }));
    EXPECT_EQ(listener.lines(), (std::vector<std::string>{
                                    "init result=1 err=",
                                    "open result=1 err=",
                                    "map result=1 preexisted=1 regions=1 size0=0x1000 err=",
                                    "dma result=1 size=0x1000 preexisted=0 err=",
                                    "hook result=1 preexisted=1 err=",
                                    "wait result=1 aborted=0 regs=0x1 err=",
                                    "unhook result=1 persists=" + last_persists + " err=",
                                    "dmaunmap result=1 persists=0 err=",
                                    "unmap result=1 persists=" + last_persists + " err=",
                                    "close result=1 err=",
                                }));
    expectNothingLeft(objects_);
  }
}

// A driver that refuses one step of the unhook: the device stays hooked
// (unmap and close refuse), and the unhook asked for again carries on with
// what remains, until nothing is left on the machine.
TEST_F(WinDriverClientRuns, ARefusedUnhookStepIsFinishedByTheNextUnhook) {
  native_.hardware("Vantrel-1553-API", "6.40", {winDriverCardEntry("windriver_32")});
  constexpr DWORD kPluginCall = 0x95382477, kPluginClose = 0x95382473, kIntDisable = 0x953826EF;
  const std::string refused = "failed to unhook device interrupt (pending error: <none>, unhook error: ";
  struct Row {
    DWORD code;
    unsigned nth;   // the version and is-hooked queries and the add-listener come first
    std::string text;
  } rows[] = {
      {kPluginCall, 4,
       "failed to execute kernel plugin call to remove interrupt listeners (status: 0x20000000, result = 0x0)"},
      {kIntDisable, 1, "failed to disable interrupt (status: 0x20000000)"},
      {kPluginClose, 1, "failed to close kernel plugin (status: 0x20000000)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    ASSERT_TRUE(qavsim::resetMachine());
    addWinDriverCard();
    ASSERT_TRUE(qavsim::failRequest(row.code, row.nth, ERROR_ACCESS_DENIED));
    EXPECT_EQ(runClient("winxp", "init 4.10 ; open 0 ; map ; hook 10 ; unhook ; hook 10 ; unhook ; unmap ; close ; "
                                 "open 0 ; map ; hook 10 ; unhook ; unmap ; close"),
              (std::vector<std::string>{
                  "init result=1 err=",
                  "open result=1 err=",
                  "map result=1 preexisted=0 regions=1 size0=0x1000 err=",
                  "hook result=1 preexisted=0 err=",
                  "unhook result=0 persists=0 err=" + refused + row.text + ")",
                  "hook result=0 preexisted=0 err=the device interrupt has already been hooked by the calling "
                  "process",
                  "unhook result=1 persists=0 err=",
                  "unmap result=1 persists=0 err=",
                  "close result=1 err=",
                  "open result=1 err=",
                  "map result=1 preexisted=0 regions=1 size0=0x1000 err=",
                  "hook result=1 preexisted=0 err=",
                  "unhook result=1 persists=0 err=",
                  "unmap result=1 persists=0 err=",
                  "close result=1 err=",
              }));
    expectNothingLeft(objects_);
  }
}

// A step the driver refuses every time never keeps the card from closing:
// once the unhook has begun, the unmap and the close let go of what the
// process holds, and the driver gives back the rest with the handle. A card
// hooked with no unhook begun still refuses.
TEST_F(WinDriverClientRuns, AnUnhookStepRefusedForGoodEndsWithTheClose) {
  native_.hardware("Vantrel-1553-API", "6.40", {winDriverCardEntry("windriver_32")});
  constexpr DWORD kPluginClose = 0x95382473, kIntDisable = 0x953826EF;
  const std::string refused = "failed to unhook device interrupt (pending error: <none>, unhook error: ";
  struct Row {
    DWORD code;
    std::string text;
  } rows[] = {
      {kIntDisable, "failed to disable interrupt (status: 0x20000000)"},
      {kPluginClose, "failed to close kernel plugin (status: 0x20000000)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    ASSERT_TRUE(qavsim::resetMachine());
    addWinDriverCard();
    ASSERT_TRUE(qavsim::failRequest(row.code, 0, ERROR_ACCESS_DENIED));
    EXPECT_EQ(runClient("winxp", "init 4.10 ; open 0 ; map ; hook 10 ; close ; unmap ; unhook ; unhook ; unmap ; "
                                 "close"),
              (std::vector<std::string>{
                  "init result=1 err=",
                  "open result=1 err=",
                  "map result=1 preexisted=0 regions=1 size0=0x1000 err=",
                  "hook result=1 preexisted=0 err=",
                  failed("close", "unhook the device interrupt before closing the device"),
                  "unmap result=0 persists=-1 err=unhook the device interrupt before unmapping device memory",
                  "unhook result=0 persists=0 err=" + refused + row.text + ")",
                  "unhook result=0 persists=0 err=" + refused + row.text + ")",
                  "unmap result=1 persists=0 err=",
                  "close result=1 err=",
              }));
    expectNothingLeft(objects_);
  }
}

// The disable refused for good: the unmap gives the release up, and the
// driver keeps the handler until the card's handle closes. Until then the
// process keeps the existence marker, so a process that joins meanwhile
// still compares its structure with the installed one.
TEST_F(WinDriverClientRuns, AProcessThatJoinsAfterAGivenUpUnhookMeetsTheHandlerTheDriverKept) {
  native_.hardware("Vantrel-1553-API", "6.40", {winDriverCardEntry("windriver_32")});
  constexpr DWORD kIntDisable = 0x953826EF;
  ASSERT_TRUE(qavsim::resetMachine());
  addWinDriverCard();
  ASSERT_TRUE(qavsim::failRequest(kIntDisable, 0, ERROR_ACCESS_DENIED));
  Event gave_up("qav_client_wd_gave_up"), joined("qav_client_wd_joined");
  BackgroundClient first("winxp", "init 4.10 ; open 0 ; map ; hook 10 ; unhook ; unmap ; signal " + gave_up.name() +
                                      " ; await " + joined.name() + " ; close");
  ASSERT_TRUE(gave_up.wait());
  EXPECT_TRUE(objectExists("qav_int_handler_exists_qav_wdsim_dev0"));
  const std::vector<std::string> second = runClient("winxp", "init 4.10 ; open 0 ; map ; hook 20 ; unmap ; close");
  joined.set();
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[3].rfind("hook result=0 preexisted=1 err=an int handler with conflicting int control parameters is "
                            "currently installed for the device (details: status_reg[0] contents do not match",
                            0),
            0u)
      << second[3];
  EXPECT_EQ(second[5], "close result=1 err=");
  const std::vector<std::string> lines = first.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "unmap result=1 persists=0 err=");
  EXPECT_EQ(lines[6], "close result=1 err=");
  expectNothingLeft(objects_);
}

// The same card under Windows 7 64-bit: no back-end offers interrupts
// there, so the hook is refused; mapping and DMA work.
TEST_F(WinDriverClientRuns, UnderWindows7TheCardHasNoInterrupts) {
  if (windowsBits(kDefaultWindows) != 64) GTEST_SKIP() << "Windows 7 is the 32-bit edition here";
  ProductMachine reg32(View::Reg32);
  reg32.hardware("Vantrel-1553-API", "6.40", {winDriverCardEntry("windriver_64")});
  ASSERT_GE(addWinDriverCard(), 0);
  std::vector<std::string> lines = runClient(kDefaultWindows, "init 4.10 ; open 0 ; cap 1 ; cap 2 ; map ; hook 10 ; "
                                                             "dma a 0x1000 ; dmaunmap a ; unmap ; close");
  // What a refused hook leaves in *preexisted is the back-end's affair.
  if (lines.size() > 5) lines[5] = std::regex_replace(lines[5], std::regex(" preexisted=-?\\d+"), "");
  EXPECT_EQ(lines, (std::vector<std::string>{
                "init result=1 err=",
                "open result=1 err=",
                "cap result=1 value=0 err=",
                "cap result=1 value=1 err=",
                "map result=1 preexisted=0 regions=1 size0=0x1000 err=",
                "hook result=0 err=hardware interrupt support is not currently available",
                "dma result=1 size=0x1000 preexisted=0 err=",
                "dmaunmap result=1 persists=0 err=",
                "unmap result=1 persists=0 err=",
                "close result=1 err=",
            }));
  expectNothingLeft(objects_);
}

// A USB device found by its serial number: requests from two threads at
// once, then a close while a request is held inside the USB API library,
// which waits for it; closing again is refused.
TEST_F(ClientRuns, UsbDeviceBySerialWithRequestsFromTwoThreadsAndACloseThatWaits) {
  namespace usbapi = qavsim::usbapi;
  usbapi::setDevices({"ZF-1"}, 1);
  native_.hardware("Vantrel-1553-API", "6.40",
                   {board("Board2", "Zoffey-1553", "2",
                          {{"DriverType", "tolvusb"},
                           {"DriverVer", "3.4.5"},
                           {"DriverNamePrimary", usbapi::kStem},
                           {"DriverNameSecondary", kUsbGuid},
                           {"ExpectedSerial", "ZF-1"}})});
  Event requested("qav_client_usb_requested"), gate("qav_client_usb_gate"), inside("qav_client_usb_inside"),
      closing("qav_client_usb_closing");
  BackgroundClient client("winxp", "init 4.10 ; open 2 ; cap 5 ; rw 2 20 ; signal " + requested.name() + " ; await " +
                                       gate.name() + " ; rwheld ; await " + inside.name() + " ; signal " +
                                       closing.name() + " ; close ; rwjoin ; close");
  ASSERT_TRUE(requested.wait());
  usbapi::closeGate();
  gate.set();
  EXPECT_TRUE(waitFor([] { return usbapi::insideExecute() == 1; }));
  inside.set();
  ASSERT_TRUE(closing.wait());
  // The close has had time to reach its wait: the device must still be open.
  Sleep(300);
  EXPECT_TRUE(leftOver("USB API device handle 0x[0-9a-f]+ is open"));
  const std::vector<std::string> objects = {kUsbMaster, "tolvusb_vid2a7c_pid296_serZF-1_mutex0"};
  for (const std::string &name : objects) EXPECT_TRUE(objectExists(name)) << name;
  for (const usbapi::Call &call : usbapi::calls()) EXPECT_NE(call.function, usbapi::kCloseDevice);
  usbapi::openGate();
  EXPECT_EQ(client.lines(), (std::vector<std::string>{
                                "init result=1 err=",
                                "open result=1 err=",
                                "cap result=1 value=1 err=",
                                "rw result=1 requests=42 err=",
                                "close result=1 err=",
                                "rwheld result=1 err=",
                                failed("close", kNotOpen),
                            }));
  int executes = 0;
  for (const usbapi::Call &call : usbapi::calls()) executes += call.function == usbapi::kExecuteRwr;
  EXPECT_EQ(executes, 43);
  ASSERT_FALSE(usbapi::calls().empty());
  EXPECT_EQ(usbapi::calls().back().function, usbapi::kCloseDevice);
  expectNothingLeft(objects);
}

}  // namespace
