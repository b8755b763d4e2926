// The device object and the export frame: the frame's check order and texts
// over the seven device exports, before and after initialisation, its trace
// lines, the base behaviour of the operations, closing, the bus type cache,
// attributes and the checked conversion into 32-bit interface fields.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fakedevice.h"
#include "frame.h"
#include "logfile.h"
#include "qav_install.h"
#include "regfixture.h"
#include "simmachine.h"
#include "text.h"
#include "threadstart.h"
#include "winrt.h"

using namespace qavtest;

namespace {

// Device handles are the addresses of the device objects, as the trace test shows: its handle=
// field prints the same text as ptr of the object. So a handle is made by a plain cast.
DeviceHandle h(void *device) { return reinterpret_cast<DeviceHandle>(device); }

// %p as the library's formatter writes it.
std::string ptr(const void *p) {
  // Upper-case digits, because the library prints them that way.
  static const char digits[] = "0123456789ABCDEF";
  uintptr_t v = reinterpret_cast<uintptr_t>(p);
  // The width is two hex digits per pointer byte, padded with zeros. So on a 64-bit build the
  // pointer 0x60 becomes "0x0000000000000060", and on a 32-bit build it becomes "0x00000060".
  std::string out(sizeof(void *) * 2, '0');
  // The digits are filled from the last place backwards, taking the low four bits each time. `i--
  // > 0` lets i run from size-1 down to 0 without wrapping below zero.
  for (size_t i = out.size(); i-- > 0; v >>= 4) out[i] = digits[v & 0xF];
  return "0x" + out;
}

std::string lastError() {
  char text[QAV_ERROR_TEXT_SIZE];
  // The library keeps the text of its latest failure. The tests compare it with the text written
  // into the caller's buffer, and use it where no buffer was passed.
  QAV_DLL_GetLastError(text, sizeof text);
  return text;
}

// The messages of the log file without their stamps.
std::vector<std::string> logMessages(const std::string &path) {
  std::string text = readFileBytes(path);
  std::vector<std::string> messages;
  // Only lines ended by CRLF are taken, so an unfinished last line is dropped.
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) break;
    // Every line starts with a 30-character stamp. For a line "<30 stamp chars>hello\r\n", pos+30
    // starts at 'h' and the length end-pos-30 is 5, giving "hello".
    messages.push_back(text.substr(pos + 30, end - pos - 30));   // "MM/DD/YY HH:MM:SS PIDxxxxxxxx "
    pos = end + 2;
  }
  return messages;
}

// The library reads its log settings once per process, at its first event;
// an earlier test of this program may have had that event with logging off.
// So the settings are read afresh from here on, and again after the test.
class LogOn {
 public:
  // Any old file is removed first, so that the existence checks and message lists see only this
  // test's lines.
  explicit LogOn(const std::string &path) : path_(path) {
    removeFile(path_);
    regSetDword(View::Reg32, kArvendaleRoot, "EnableInstallationLibraryLogging", 1);
    regSetString(View::Reg32, kArvendaleRoot, "InstallationLibraryLogPath", path_);
    // Without this reset, settings read earlier in the process, perhaps with logging off, would
    // still be in force.
    qav::resetTextStateForTests();
  }
  // The state is reset again so later tests read the settings afresh, without this test's registry
  // values.
  ~LogOn() {
    removeFile(path_);
    qav::resetTextStateForTests();
  }

 private:
  // clean_ is declared before path_, so it is built before the constructor body writes the
  // registry values. It is destroyed after the destructor body has run.
  CleanMakerRoots clean_;
  std::string path_;
};

// The seven exports, each called with every pointer NULL or with usable
// arguments, on one handle.
struct ExportCall {
  const char *name;
  // For LL_CloseDevice the handle is the only pointer, so its nulls entry passes nullptr as the
  // handle and ignores the one it is given.
  std::function<int(DeviceHandle, char *)> nulls;   // every pointer but the handle NULL
  std::function<int(DeviceHandle, char *)> usable;
};

// These out-arguments live at fixed static addresses. The trace test prints ptr(&mem) and
// ptr(&ctl) and expects the same text the library logged.
DevMem mem;
long flag;
unsigned int u32value;
QAV_INT_CONTROL ctl;

const std::vector<ExportCall> &exportCalls() {
  // Built once, on the first call, and shared by every test that loops over the exports.
  static const std::vector<ExportCall> calls = {
      {"LL_CloseDevice", [](DeviceHandle, char *e) { return LL_CloseDevice(nullptr, e); },   // its pointer is the handle
       [](DeviceHandle d, char *e) { return LL_CloseDevice(d, e); }},
      {"LL_MapMemoryRegions", [](DeviceHandle d, char *e) { return LL_MapMemoryRegions(d, 1, 0, nullptr, nullptr, e); },
       [](DeviceHandle d, char *e) { return LL_MapMemoryRegions(d, 1, 0, &mem, &flag, e); }},
      {"LL_UnmapMemoryRegions", [](DeviceHandle d, char *e) { return LL_UnmapMemoryRegions(d, nullptr, e); },
       [](DeviceHandle d, char *e) { return LL_UnmapMemoryRegions(d, &flag, e); }},
      {"LL_ReadConfigSpace", [](DeviceHandle d, char *e) { return LL_ReadConfigSpace(d, 0, 4, nullptr, e); },
       [](DeviceHandle d, char *e) { return LL_ReadConfigSpace(d, 0, 4, &u32value, e); }},
      {"LL_GetCapability", [](DeviceHandle d, char *e) { return LL_GetCapability(d, 1, nullptr, e); },
       [](DeviceHandle d, char *e) { return LL_GetCapability(d, 1, &flag, e); }},
      {"LL_GetDeviceAttribute", [](DeviceHandle d, char *e) { return LL_GetDeviceAttribute(d, 0, nullptr, 4, e); },
       [](DeviceHandle d, char *e) { return LL_GetDeviceAttribute(d, 0, &u32value, 4, e); }},
      {"LL_InitInterruptControlStruct",
       [](DeviceHandle d, char *e) { return LL_InitInterruptControlStruct(d, 1, 9384, nullptr, e); },
       [](DeviceHandle d, char *e) { return LL_InitInterruptControlStruct(d, 1, 9384, &ctl, e); }},
  };
  return calls;
}

// Runs without the fixture, so QAV_DLL_InitLibrary has not been called here. Every export must
// refuse before it looks at the handle or its arguments.
TEST(DeviceFrame, BeforeInitialisationEveryExportFailsAndTracesNothing) {
  LogOn log("c:\\qav_trace_device_uninit.txt");
  // The device is put on the open list, so the refusal also holds for a handle the library would
  // otherwise accept.
  CFakeDriver *device = new CFakeDriver();
  char err[QAV_ERROR_TEXT_SIZE];
  ASSERT_EQ(qav::addOpenDevice(device, err), 1);
  for (const ExportCall &call : exportCalls()) {
    for (DeviceHandle handle : {h(nullptr), h(device)}) {
      for (bool usable : {false, true}) {
        strcpy(err, "untouched");
        // The return value is 0 and the error text is the initialisation text. This holds whether
        // the handle is null or listed and whether the pointers are null or usable, so the
        // initialisation check comes first.
        EXPECT_EQ((usable ? call.usable : call.nulls)(handle, err), 0) << call.name;
        EXPECT_STREQ(err, "call QAV_DLL_InitLibrary before using this routine") << call.name;
        EXPECT_EQ(lastError(), "call QAV_DLL_InitLibrary before using this routine") << call.name;
      }
      // A null error buffer is detected before the initialisation check. Its text reaches the
      // caller only through the last-error text.
      EXPECT_EQ(call.nulls(handle, nullptr), 0) << call.name;
      EXPECT_EQ(lastError(), "error description buffer address must be non-null") << call.name;
    }
  }
  // An unknown dev_mem_ver of 2 is still reported as the initialisation failure, so the version
  // check comes after that one.
  EXPECT_EQ(LL_MapMemoryRegions(h(device), 2, 1, nullptr, nullptr, err), 0);
  EXPECT_STREQ(err, "call QAV_DLL_InitLibrary before using this routine");
  // bus_asked stays 0, so none of the calls reached the device object.
  EXPECT_EQ(device->bus_asked, 0);
  // Nothing was traced, so the log file was never created.
  EXPECT_FALSE(fileExists("c:\\qav_trace_device_uninit.txt"));
}

// Each test gets an initialised library at "4.10", the ver= value seen in the trace lines. Its
// first device is on the open list.
class DeviceExports : public ::testing::Test {
 protected:
  char err[QAV_ERROR_TEXT_SIZE] = "";
  CFakeDriver *device = nullptr;
  void SetUp() override {
    ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
    device = new CFakeDriver("qav_fake_dev7", QAV_BUS_ISA);
    ASSERT_EQ(qav::addOpenDevice(device, err), 1);
  }
  void TearDown() override {
    // Every device still on the list is deleted, including ones a test added. A device removed
    // from the list by a successful close is not deleted here.
    for (qav::CDriver *&slot : qav::openDeviceList) {
      delete slot;
      slot = nullptr;
    }
  }
};

// Each row differs from a passing call in one argument only, so the text shows which check ran
// first. Version, null pointers, options and a null handle are checked before the handle is looked
// up. Whether the handle is open is checked before argument values.
TEST_F(DeviceExports, ArgumentsAreCheckedInTheFramesOrder) {
  // A handle that was never opened, one on the list but no longer open, and
  // one that points at nothing at all: refused without being read.
  CFakeDriver never;
  CFakeDriver *closing = new CFakeDriver("qav_fake_dev8");
  ASSERT_EQ(qav::addOpenDevice(closing, err), 1);
  closing->pending_calls = 1;
  // With a pending call the close fails, yet the device is marked closed and stays listed. That is
  // the "listed but no longer open" handle used below.
  ASSERT_EQ(LL_CloseDevice(h(closing), err), 0);
  EXPECT_STREQ(err, "pending external unsynchronized driver call(s) must complete before closing the device");
  // 0x10 is on no list. The library must reject it by lookup, without reading through it.
  const DeviceHandle nowhere = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x10));

  struct Row {
    std::function<int(char *)> call;
    std::string text;
  };
  const std::string not_open = "the supplied device handle is not currently open";
  // Reading the MapMemoryRegions rows in order gives the sequence dev_mem_ver, then null pointers,
  // then options, then the handle. 1ull<<32 shows that a non-zero options value is refused even
  // when its low 32 bits are zero.
  const Row rows[] = {
      {[&](char *e) { return LL_MapMemoryRegions(nullptr, 2, 1, nullptr, nullptr, e); },
       "invalid or unknown dev_mem_ver parameter value '2' was supplied to LL_MapMemoryRegions"},
      {[&](char *e) { return LL_MapMemoryRegions(nullptr, 1, 1, nullptr, &flag, e); },
       "invalid null parameter was supplied to LL_MapMemoryRegions"},
      {[&](char *e) { return LL_MapMemoryRegions(nullptr, 1, 1ull << 32, &mem, &flag, e); },
       "invalid 'options' parameter value was supplied to LL_MapMemoryRegions - must be zero"},
      {[&](char *e) { return LL_MapMemoryRegions(nullptr, 1, 0, &mem, &flag, e); },
       "the supplied device handle must be non-null"},
      {[&](char *e) { return LL_CloseDevice(nullptr, e); }, "invalid null parameter was supplied to LL_CloseDevice"},
      {[&](char *e) { return LL_UnmapMemoryRegions(nullptr, &flag, e); }, "the supplied device handle must be non-null"},
      {[&](char *e) { return LL_ReadConfigSpace(h(&never), 0, 3, &u32value, e); }, not_open},
      {[&](char *e) { return LL_ReadConfigSpace(h(device), 0, 3, &u32value, e); },
       "invalid byte count '3' - must be 1, 2, or 4"},
      {[&](char *e) { return LL_GetCapability(nowhere, 0, &flag, e); }, not_open},
      {[&](char *e) { return LL_GetCapability(h(device), 0, &flag, e); }, "invalid cap_type flag '0'"},
      {[&](char *e) { return LL_GetDeviceAttribute(h(closing), 0, &u32value, 4, e); }, not_open},
      {[&](char *e) { return LL_GetDeviceAttribute(h(device), 0, &u32value, 8, e); },
       "detected invalid attr_value_size=8, expected attr_value_size=4"},
      {[&](char *e) { return LL_GetDeviceAttribute(h(device), -1, &u32value, 8, e); },
       "invalid device attribute type '-1'"},
      {[&](char *e) { return LL_InitInterruptControlStruct(h(closing), 1, 9384, &ctl, e); }, not_open},
      {[&](char *e) { return LL_InitInterruptControlStruct(h(device), 2, 9384, &ctl, e); },
       "unknown or invalid interrupt control structure version constant '2'"},
      {[&](char *e) { return LL_InitInterruptControlStruct(h(device), 1, 9383, &ctl, e); },
       "invalid size supplied for interrupt control structure version '1' (expected: 9384, actual: 9383)"},
      {[&](char *e) { return LL_CloseDevice(h(closing), e); }, not_open},
      {[&](char *e) { return LL_UnmapMemoryRegions(nowhere, &flag, e); }, not_open},
  };
  // err is set to "untouched" first, so a refusal that wrote no text would fail the comparison.
  for (const Row &row : rows) {
    strcpy(err, "untouched");
    EXPECT_EQ(row.call(err), 0) << row.text;
    EXPECT_EQ(err, row.text);
    EXPECT_EQ(lastError(), row.text);
  }
  // On an open handle every export reports its null pointer by name. A null error buffer beats the
  // unknown-handle check, and usable arguments on the closed handle give the not-open text.
  for (const ExportCall &call : exportCalls()) {
    strcpy(err, "untouched");
    EXPECT_EQ(call.nulls(h(device), err), 0) << call.name;
    EXPECT_EQ(std::string(err), std::string("invalid null parameter was supplied to ") + call.name);
    EXPECT_EQ(call.usable(h(&never), nullptr), 0) << call.name;
    EXPECT_EQ(lastError(), "error description buffer address must be non-null") << call.name;
    strcpy(err, "untouched");
    EXPECT_EQ(call.usable(h(closing), err), 0) << call.name;
    EXPECT_EQ(std::string(err), not_open) << call.name;
  }
  // The message is the reason: all these refusals happened before the device object was asked for
  // anything.
  EXPECT_EQ(device->bus_asked, 0) << "no check reached the device";
}

TEST_F(DeviceExports, EveryExportWorksOnAnOpenHandle) {
  for (const ExportCall &call : exportCalls()) {
    // Close is left to the end, because it empties the slot. Config-space reads are not supported
    // by the fake and are checked separately.
    if (std::string(call.name) == "LL_CloseDevice" || std::string(call.name) == "LL_ReadConfigSpace") continue;
    EXPECT_EQ(call.usable(h(device), err), 1) << call.name << ": " << err;
  }
  EXPECT_EQ(LL_ReadConfigSpace(h(device), 0, 4, &u32value, err), 0);
  // The base driver refuses config-space reads and names the driver, here fake_device_1.00@slot=7.
  EXPECT_STREQ(err, "reading configuration space is not supported by the current driver 'fake_device_1.00@slot=7'");
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  // After a successful close the slot is emptied, so TearDown no longer sees it.
  EXPECT_EQ(qav::openDeviceList[0], nullptr);
}

TEST_F(DeviceExports, TraceLinesOfTheSevenExports) {
  LogOn log("c:\\qav_trace_device.txt");
  // The simulated machine gets one board with id 3 and a single memory section at physical
  // 0x0FEB0010 of 0x10000 bytes. The mapped-region line expects exactly these values, as 65536
  // bytes.
  ASSERT_TRUE(qavsim::resetMachine());
  ASSERT_GE(qavsim::addBoard(qavsim::winrtPciBoard(3).section(0x0FEB0010, 0x10000)), 0);
  const uint8_t ids[] = {0x34, 0x12};
  // The bytes 0x34, 0x12 at offset 0 are read back as the two-byte value 0x1234, low byte first.
  ASSERT_TRUE(qavsim::writeConfigSpace(0, 0, ids, sizeof ids));
  qav::CDriver *winrt = nullptr;
  ASSERT_EQ(qav::OpenWinRTNonWdmDevice(3, &winrt, err), 1) << err;
  const DeviceHandle d = h(winrt);
  EXPECT_EQ(LL_InitInterruptControlStruct(d, 1, 9384, &ctl, err), 1);
  EXPECT_EQ(LL_InitInterruptControlStruct(d, 2, 9384, &ctl, err), 0);
  EXPECT_EQ(LL_GetCapability(d, QAV_CAP_QUERY_HW_INT_NUM, &flag, err), 1);
  EXPECT_EQ(LL_GetCapability(d, 9, &flag, err), 0);
  EXPECT_EQ(LL_GetDeviceAttribute(d, QAV_DAT_BUS_TYPE, &u32value, 4, err), 1);
  EXPECT_EQ(LL_GetDeviceAttribute(d, 3, &u32value, 4, err), 0);
  EXPECT_EQ(LL_ReadConfigSpace(d, 0, 2, &u32value, err), 1);
  // The version check comes before the library lock and before tracing, so this call leaves no
  // lines. The later not-open close is traced, so that check runs after tracing starts.
  EXPECT_EQ(LL_MapMemoryRegions(d, 2, 0, &mem, &flag, err), 0);   // refused before the lock: no lines
  EXPECT_EQ(LL_MapMemoryRegions(d, 1, 0, &mem, &flag, err), 1);
  // The user address is taken from the first mapping. The expected region line prints it widened
  // back to a pointer.
  const uint32_t user = mem.user_addr[0];
  // The second map finds the regions already mapped and reports preexisted=1 rather than mapping
  // again.
  EXPECT_EQ(LL_MapMemoryRegions(d, 1, 0, &mem, &flag, err), 1);
  EXPECT_EQ(LL_UnmapMemoryRegions(d, &flag, err), 1);
  // A second unmap finds nothing mapped and still succeeds, logging that there is nothing to do.
  EXPECT_EQ(LL_UnmapMemoryRegions(d, &flag, err), 1);
  // The driver handle is read here, while the device is still open, for the second expected line.
  // The ptr(winrt) use below only formats the address.
  const std::string handle = ptr(winrt->driver_handle);
  EXPECT_EQ(LL_CloseDevice(d, err), 1);
  EXPECT_EQ(LL_CloseDevice(d, err), 0);

  const std::string dev = ptr(winrt);
  const std::string name = "winrt_nonwdm_4.00@winrt_dev_id=3";
  const std::vector<std::string> expected = {
      "attempting to open legacy non-WDM WinRT driver for WinRT device id '3'",
      "successfully opened legacy non-WDM WinRT driver '" + name + "' for WinRT device id '3' (winrt handle = " +
          handle + ")",
      "-> LL_InitInterruptControlStruct (handle=" + dev + ",int_ctl_ver=1,int_ctl_size=9384,int_ctl_ptr=" +
          ptr(&ctl) + ",ver=4.10)",
      "<- LL_InitInterruptControlStruct (result=success)",
      "-> LL_InitInterruptControlStruct (handle=" + dev + ",int_ctl_ver=2,int_ctl_size=9384,int_ctl_ptr=" +
          ptr(&ctl) + ",ver=4.10)",
      "<- LL_InitInterruptControlStruct (result=fail,error='unknown or invalid interrupt control structure version "
      "constant '2'')",
      "-> LL_GetCapability (handle=" + dev + ",cap_type=QAV_CAP_QUERY_HW_INT_NUM,ver=4.10)",
      "<- LL_GetCapability (result=success,cap_value=0)",
      "-> LL_GetCapability (handle=" + dev + ",cap_type=< unknown >,ver=4.10)",
      "<- LL_GetCapability (result=fail,error='invalid cap_type flag '9'')",
      "-> LL_GetDeviceAttribute (handle=" + dev + ",attr_type=QAV_DAT_BUS_TYPE,attr_value_size=4,ver=4.10)",
      "<- LL_GetDeviceAttribute (result=success,attr_value=0x5)",
      "-> LL_GetDeviceAttribute (handle=" + dev + ",attr_type=< unknown >,attr_value_size=4,ver=4.10)",
      "<- LL_GetDeviceAttribute (result=fail,error='invalid device attribute type '3'')",
      "-> LL_ReadConfigSpace (handle=" + dev + ",offset=0,num_bytes=2,ver=4.10)",
      "<- LL_ReadConfigSpace (result=success,value=0x1234)",
      "-> LL_MapMemoryRegions (handle=" + dev + ",dev_mem_ver=1,dev_mem_ptr=" + ptr(&mem) + ",ver=4.10)",
      "mapped 1 memory region(s) for device '" + name + "':",
      "region 0: user addr = " + ptr(reinterpret_cast<void *>(static_cast<uintptr_t>(user))) +
          ", phys addr = 0x000000000feb0010, size = 65536 bytes",
      "<- LL_MapMemoryRegions (result=success,preexisted=0)",
      "-> LL_MapMemoryRegions (handle=" + dev + ",dev_mem_ver=1,dev_mem_ptr=" + ptr(&mem) + ",ver=4.10)",
      "memory region(s) for device '" + name +
          "' are already mapped - returning current memory region mapping without re-mapping any region(s)",
      "<- LL_MapMemoryRegions (result=success,preexisted=1)",
      "-> LL_UnmapMemoryRegions (handle=" + dev + ",ver=4.10)",
      "<- LL_UnmapMemoryRegions (result=success,persists=0)",
      "-> LL_UnmapMemoryRegions (handle=" + dev + ",ver=4.10)",
      "attempting to unmap memory region(s) for device '" + name +
          "', but no memory regions are currently mapped - nothing to do",
      "<- LL_UnmapMemoryRegions (result=success,persists=0)",
      "-> LL_CloseDevice (handle=" + dev + ",ver=4.10)",
      "<- LL_CloseDevice (result=success)",
      "-> LL_CloseDevice (handle=" + dev + ",ver=4.10)",
      "<- LL_CloseDevice (result=fail,error='the supplied device handle is not currently open')",
  };
  // The whole sequence must match in order: opening, then one -> line with the arguments and one
  // <- line with the result per export, with the map and unmap details in between.
  EXPECT_EQ(logMessages("c:\\qav_trace_device.txt"), expected);
}

// The exports that tear down what the lock-free exports read take the
// interrupt lock as well; the others take the library lock alone.
// A device whose capability worker lets go of the library lock, so the
// frame's own release fails afterwards.
class CLockDroppingDriver : public CFakeDriver {
 public:
  CLockDroppingDriver() : CFakeDriver("qav_fake_dev9") {}
  // The worker gives up the library mutex this thread holds. When the frame then calls
  // ReleaseMutex, the thread no longer owns the mutex and the release fails.
  int GetCapability(long cap_type, long *cap_value, char *err) override {
    ReleaseMutex(qav::libraryMutex);
    return CFakeDriver::GetCapability(cap_type, cap_value, err);
  }
};

TEST_F(DeviceExports, AFailedLockReleaseTurnsOnlyASuccessIntoAFailure) {
  CLockDroppingDriver *dropping = new CLockDroppingDriver();
  ASSERT_EQ(qav::addOpenDevice(dropping, err), 1);
  long value = -1;
  // The worker succeeded, but the failed release turns the result into 0 with the release text.
  EXPECT_EQ(LL_GetCapability(h(dropping), QAV_CAP_HW_INTS, &value, err), 0);
  EXPECT_STREQ(err, "failed to release installation library lock (last error = 288)");
  EXPECT_EQ(value, 0) << "the worker's effect stays";
  // A call that already failed keeps its own text. The release failure replaces only a success.
  EXPECT_EQ(LL_GetCapability(h(dropping), 9, &value, err), 0);
  EXPECT_STREQ(err, "invalid cap_type flag '9'");
  // The lock is free again for everyone.
  EXPECT_EQ(LL_GetCapability(h(device), QAV_CAP_HW_INTS, &value, err), 1) << err;
}

// This thread holds the interrupt lock while each call runs on a second thread. A call that needs
// the lock is still waiting after 500 ms, and the others have finished.
TEST_F(DeviceExports, OnlyCloseAndUnmapWaitForTheInterruptLock) {
  struct Call {
    const char *name;
    bool waits;
    std::function<int()> run;
  };
  char e[QAV_ERROR_TEXT_SIZE];
  long value = 0;
  // Close comes last because it ends the device. The threads run one after another, so the calls
  // see each other's effects in this order.
  const Call calls[] = {
      {"LL_GetCapability", false, [&] { return LL_GetCapability(h(device), 1, &value, e); }},
      {"LL_MapMemoryRegions", false, [&] { return LL_MapMemoryRegions(h(device), 1, 0, &mem, &value, e); }},
      {"LL_UnmapMemoryRegions", true, [&] { return LL_UnmapMemoryRegions(h(device), &value, e); }},
      {"LL_CloseDevice", true, [&] { return LL_CloseDevice(h(device), e); }},
  };
  for (const Call &call : calls) {
    EnterCriticalSection(&qav::interruptLock);
    // The thread runs the std::function given as its argument, and its result becomes the thread's
    // exit code. call.run outlives the thread because the loop joins before moving on.
    HANDLE thread = qavtest::startThread(
        [](void *arg) -> DWORD { return static_cast<DWORD>((*static_cast<const std::function<int()> *>(arg))()); },
        const_cast<std::function<int()> *>(&call.run));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 500), call.waits ? static_cast<DWORD>(WAIT_TIMEOUT) : WAIT_OBJECT_0)
        << call.name;
    // Releasing the lock lets a waiting call go ahead. The 10-second wait then joins every thread,
    // whether it waited or not.
    LeaveCriticalSection(&qav::interruptLock);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << call.name;
    DWORD result = 0;
    GetExitCodeThread(thread, &result);
    // e is written by the worker thread and only read after that thread has ended.
    EXPECT_EQ(result, 1u) << call.name << ": " << e;
    CloseHandle(thread);
  }
  // LL_CloseDevice succeeded on the other thread, so the device is no longer open or listed.
  device = nullptr;   // closed
}

TEST_F(DeviceExports, ClosingRefusesWhileHookedAndLeavesAPendingDeviceListedButClosed) {
  // A hooked interrupt blocks closing and unmapping, but not other calls on the handle.
  device->int_hooked = 1;
  EXPECT_EQ(LL_CloseDevice(h(device), err), 0);
  EXPECT_STREQ(err, "unhook the device interrupt before closing the device");
  EXPECT_EQ(LL_GetCapability(h(device), 1, &flag, err), 1) << "the handle stays usable";
  device->mem_mapped = 1;
  EXPECT_EQ(LL_UnmapMemoryRegions(h(device), &flag, err), 0);
  EXPECT_STREQ(err, "unhook the device interrupt before unmapping device memory");
  // The refused unmap leaves the mapping in place.
  EXPECT_EQ(device->mem_mapped, 1u);
  // Both flags are cleared so that the close below is held back only by the pending call.
  device->mem_mapped = 0;
  device->int_hooked = 0;

  device->pending_calls = 1;
  long pending = -1;
  // Called on the object directly, a close with a pending call returns 0 and reports the count.
  // The device stays in slot 0 with is_open cleared.
  EXPECT_EQ(device->CloseDevice(err, &pending), 0);
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(qav::openDeviceList[0], device);
  EXPECT_EQ(device->is_open, 0u);
  // Only the driver handle still finds it.
  device->driver_handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5C));
  qav::CDriver *found = nullptr;
  // Lookup by driver handle still finds a listed device that is closed, while lookup by device
  // handle reports it not open.
  EXPECT_EQ(qav::findDeviceByDriverHandle(device->driver_handle, &found, err), 1);
  EXPECT_EQ(found, device);
  // An unknown driver handle fails, and the message prints it with the library's %p form.
  EXPECT_EQ(qav::findDeviceByDriverHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x60)), &found, err), 0);
  EXPECT_EQ(std::string(err), "no device associated with driver handle " +
                                  ptr(reinterpret_cast<void *>(static_cast<uintptr_t>(0x60))) +
                                  " was found on the open device list");
  device->pending_calls = 0;
  // With no pending calls the close succeeds and the slot is emptied.
  EXPECT_EQ(device->CloseDevice(err, &pending), 1);
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(qav::openDeviceList[0], nullptr);
  CFakeDriver unlisted;
  // Removing a device that was never listed fails and names its address.
  EXPECT_EQ(qav::removeOpenDevice(&unlisted, err), 0);
  EXPECT_EQ(std::string(err), "the device being marked as closed (" + ptr(&unlisted) +
                                  ") was not found on the open device list");
}

// The base driver's optional operations each fail with a text naming the missing feature and the
// driver. The cases with nothing to do succeed.
TEST(DeviceObject, BaseOperationsNameTheDriverTheyLack) {
  CFakeDriver device;
  char err[QAV_ERROR_TEXT_SIZE] = "";
  const std::string name = "'fake_device_1.00@slot=7'";
  const std::string dma = "contiguous buffer DMA is not supported by the current driver " + name;
  const std::string ints = "interrupt handling is not supported by the current driver " + name;
  const std::string rw = "read/write requests are not supported by the current driver " + name;
  void *addr = nullptr;
  uint64_t phys = 0;
  long size = 0;
  qav::DmaBufferContext *context = nullptr;
  uint32_t value = 0;
  uint32_t ver = 0;
  long exists = 0;
  HANDLE events[32] = {};
  QAV_INT_CONTROL control;
  struct Row {
    std::function<int()> call;
    std::string text;
  };
  const Row rows[] = {
      {[&] { return device.ReadConfigSpace(0, 4, &value, err); },
       "reading configuration space is not supported by the current driver " + name},
      {[&] { return device.PrepareInterrupt(&ver, &exists, &control, err); }, ints},
      {[&] { return device.HookInterrupt(&control, nullptr, events, err); }, ints},
      {[&] { return device.UnhookInterrupt(&control, err); }, ints},
      {[&] { return device.ReservedDmaOperation(4096, 0, &addr, &phys, &size, &context, err); }, dma},
      {[&] { return device.MapContiguousDmaBuffer(4096, 0, &addr, &phys, &size, &context, err); }, dma},
      {[&] { return device.UnmapContiguousDmaBuffer(context, err); }, dma},
      {[&] { return device.DmaTransferBegin(context, err); }, dma},
      {[&] { return device.DmaTransferEnd(context, err); }, dma},
      {[&] { return device.InitReadWriteRequestStruct(0, 0, 0, 4, &value, 1, nullptr, err); }, rw},
      {[&] { return device.ExecuteReadWriteRequest(1, nullptr, 1, err); }, rw},
      {[&] {
         // Unmapping is refused only when there are regions to unmap. With zero regions, the same
         // call succeeds, as checked after the loop.
         device.dev_mem.num_regions = 1;
         return device.UnmapMemoryRegions(err);
       },
       "memory region unmapping is not supported by the current driver " + name},
  };
  for (const Row &row : rows) {
    err[0] = '\0';
    EXPECT_EQ(row.call(), 0) << row.text;
    EXPECT_EQ(err, row.text);
  }
  device.dev_mem.num_regions = 0;
  EXPECT_EQ(device.UnmapMemoryRegions(err), 1);
  DevMem mapped;
  mapped.num_regions = 5;
  uint64_t phy[32], krn[32];
  // The base map reports no regions and resets the count, here from 5 to 0.
  EXPECT_EQ(device.MapMemoryRegions(&mapped, phy, krn, 0xFFFFFFFF, err), 1);
  EXPECT_EQ(mapped.num_regions, 0u);
  long supported = -1, number = -1;
  // The base answers that no hardware interrupt number is supported, rather than failing.
  EXPECT_EQ(device.QueryHwIntNum(&supported, &number, err), 1);
  EXPECT_EQ(supported, 0);
  EXPECT_EQ(device.IsWinRT(), 0);
}

TEST(DeviceObject, TheBusTypeIsCachedOnceTheBackEndNamedOne) {
  char err[QAV_ERROR_TEXT_SIZE] = "";
  long bus = 0;
  CFakeDriver pci("qav_fake_a", QAV_BUS_PCI);
  // The PCI fake is asked once, then the cached 5 is returned: three calls, one ask.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pci.GetCachedBusType(&bus, err), 1);
  EXPECT_EQ(bus, 5);
  EXPECT_EQ(pci.bus_asked, 1);
  CFakeDriver none("qav_fake_b", QAV_BUS_NONE);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(none.GetCachedBusType(&bus, err), 1);
  // A bus type of 32 from the none fake is not cached, so each of the three calls asks again.
  EXPECT_EQ(bus, 32);
  EXPECT_EQ(none.bus_asked, 3) << "a bus type of none is asked again";
}

// Handles and addresses of a 64-bit process reach 32-bit interface fields
// only when a 32-bit reader gets them back whole; a 32-bit process holds
// nothing else, so every value of its own fits.
TEST(DeviceObject, ThirtyTwoBitFieldsTakeOnlyValuesTheyGiveBack) {
  char err[QAV_ERROR_TEXT_SIZE] = "";
  struct Row {
    uint64_t value;  // as a 64-bit process holds it
    bool fits_64bit;
    uint32_t field;
  };
  // On a 64-bit build a row fits when sign-extending its low 32 bits gives back the whole value.
  // 0xFFFFFFFF80000000 and all-ones pass. 0x80000000 fails, because its low half sign-extends to
  // 0xFFFFFFFF80000000.
  const Row rows[] = {
      {0x7FFFF000, true, 0x7FFFF000},
      {~0ull, true, 0xFFFFFFFF},  // INVALID_HANDLE_VALUE
      {static_cast<uint64_t>(-0x80000000LL), true, 0x80000000},
      {0x80000000, false, 0x80000000},
      {0x100000000ull, false, 0},
      {0x7FFE00010000ull, false, 0},
  };
  const bool x64 = sizeof(void *) == 8;
  for (const Row &row : rows) {
    // On a 32-bit build, a row is skipped when neither zero-extending nor sign-extending a 32-bit
    // value gives it back. 0x100000000 and 0x7FFE00010000 are skipped.
    if (!x64 && static_cast<uint64_t>(static_cast<uintptr_t>(row.value)) != row.value &&
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<intptr_t>(row.value))) != row.value)
      continue;  // no 32-bit process holds this value
    const uintptr_t value = static_cast<uintptr_t>(row.value);
    const bool fits = x64 ? row.fits_64bit : true;
    // The sentinel shows whether a failed conversion wrote to the field.
    uint32_t field = 0x5A5A5A5A;
    EXPECT_EQ(qav::toField32(value, "device user address", &field, err), fits ? 1 : 0);
    if (fits) {
      EXPECT_EQ(field, row.field);
    } else {
      EXPECT_EQ(field, 0x5A5A5A5Au) << "nothing written on failure";
      EXPECT_EQ(std::string(err), "the device user address " + ptr(reinterpret_cast<void *>(value)) +
                                      " does not fit into its 32-bit interface field");
    }
  }
  // On 64-bit the last failing row, 0x7FFE00010000, left its text in err. On 32-bit no call
  // failed, so err keeps its initial text.
  EXPECT_STREQ(err, x64 ? "the device user address 0x00007FFE00010000 does not fit into its 32-bit interface field"
                        : "");
}

TEST(DeviceObject, TheDriverHandleAttributeIsForUsbDevicesAndMustFit) {
  char err[QAV_ERROR_TEXT_SIZE] = "";
  unsigned int value = 0;
  CFakeDriver usb_small("qav_usb_a", QAV_BUS_USB, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7C)));
  // For USB the driver handle is the attribute value, 0x7C here.
  ASSERT_EQ(usb_small.GetDeviceAttribute(QAV_DAT_DRIVER_HANDLE, &value, 4, err), 1) << err;
  EXPECT_EQ(value, 0x7Cu);
  // Only a 64-bit process holds a handle above 32 bits.
  if (sizeof(void *) == 8) {
    CFakeDriver usb_high("qav_usb_b", QAV_BUS_USB,
                         reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x123456789ull)));
    value = 0xABCD;
    // A handle of 0x123456789 does not survive the 32-bit field, so the call fails and leaves
    // value unchanged.
    EXPECT_EQ(usb_high.GetDeviceAttribute(QAV_DAT_DRIVER_HANDLE, &value, 4, err), 0);
    EXPECT_STREQ(err, "the driver handle 0x0000000123456789 does not fit into its 32-bit interface field");
    EXPECT_EQ(value, 0xABCDu);
  }
  CFakeDriver pci("qav_pci", QAV_BUS_PCI, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7C)));
  // For PCI the attribute is refused, with the bus type given as the number 5.
  EXPECT_EQ(pci.GetDeviceAttribute(QAV_DAT_DRIVER_HANDLE, &value, 4, err), 0);
  EXPECT_STREQ(err, "operation not supported for bus type 5");
}

}  // namespace

namespace {

TEST(DeviceObject, NamesAreCutToTheirFields) {
  // The first argument is the unique id and the fourth is the name, both longer than their fields.
  CFakeDriver device(std::string(100, 'u').c_str(), QAV_BUS_PCI, nullptr, std::string(600, 'n').c_str());
  // The 600-character name is cut to 511 characters and the 100-character id to 63.
  EXPECT_EQ(std::string(device.device_name), std::string(511, 'n'));
  EXPECT_EQ(std::string(device.unique_id), std::string(63, 'u'));
}

}  // namespace
