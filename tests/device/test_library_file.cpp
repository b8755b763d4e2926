// The device interface as a board library meets it: the library file loaded
// by name, every device export found by name and called through it. The
// frame over all 21 exports (before initialisation, each NULL pointer, the
// error buffer), handles that are not on this process's open-device list,
// the full list, and the library lock across processes.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libraryfile.h"
#include "opentest.h"
#include "pnpfixture.h"
#include "productfixture.h"
#include "simmachine.h"
#include "usbapi.h"
#include "winrt_interrupts.h"

using namespace qavtest;

namespace {

const char kInit[] = "call QAV_DLL_InitLibrary before using this routine";
const char kNoErrBuffer[] = "error description buffer address must be non-null";
const char kNotOpen[] = "the supplied device handle is not currently open";

// Arguments the table's calls pass where a pointer is not NULL.
DevMem mem;
long flag;
unsigned int u32value;
unsigned long long u64value;
QAV_INT_CONTROL ctl;
void *address;
DeviceHandle opened;
DeviceSerialList serials;
DriverPackageData package;
unsigned char request[64];
char data[16];

// A pointer argument: NULL when its bit is set in `nulls`.
template <typename T>
T *arg(unsigned nulls, int index, T *value) {
  return nulls & (1u << index) ? nullptr : value;
}

struct ExportRow {
  const char *name;
  int pointers;             // pointer parameters the frame tests for NULL, err not counted
  bool takes_handle;        // a device handle, tested by comparison with the open-device list
  std::function<int(LibraryFile &, DeviceHandle, unsigned nulls, char *err)> call;
};

// Every device export, with arguments a caller could pass.
const std::vector<ExportRow> &exportRows() {
  static const std::vector<ExportRow> rows = {
      {"QAV_DLL_CloseLogicalDeviceWindows", 1, false,
       [](LibraryFile &f, DeviceHandle, unsigned n, char *e) {
         return f.QAV_DLL_CloseLogicalDeviceWindows(arg(n, 0, &address), 0, e);
       }},
      {"QAV_DLL_OpenLogicalDeviceWindows", 1, false,
       [](LibraryFile &f, DeviceHandle, unsigned n, char *e) {
         return f.QAV_DLL_OpenLogicalDeviceWindows(99, 0, arg(n, 0, &address), e);
       }},
      {"QAV_DLL_ReadDriverPackageDataFile", 2, false,
       [](LibraryFile &f, DeviceHandle, unsigned n, char *e) {
         return f.QAV_DLL_ReadDriverPackageDataFile(arg(n, 0, "c:\\qav_no_package.dat"), 2, arg(n, 1, &package), e);
       }},
      {"LL_CloseDevice", 1, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) { return f.LL_CloseDevice(n ? nullptr : h, e); }},
      {"LL_DmaTransferBegin", 1, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) {
         return f.LL_DmaTransferBegin(h, arg(n, 0, static_cast<void *>(&mem)), e);
       }},
      {"LL_DmaTransferEnd", 1, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) {
         return f.LL_DmaTransferEnd(h, arg(n, 0, static_cast<void *>(&mem)), e);
       }},
      {"LL_EnumDeviceInstancesSerial", 2, false,
       [](LibraryFile &f, DeviceHandle, unsigned n, char *e) {
         return f.LL_EnumDeviceInstancesSerial(296, arg(n, 0, "c:\\qav_no_package.dat"), 1, arg(n, 1, &serials), e);
       }},
      {"LL_ExecuteReadWriteRequest", 1, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) {
         return f.LL_ExecuteReadWriteRequest(h, 1, arg(n, 0, reinterpret_cast<ReadWriteRequest *>(request)), 1, e);
       }},
      {"LL_GetCapability", 1, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) {
         return f.LL_GetCapability(h, QAV_CAP_HW_INTS, arg(n, 0, &flag), e);
       }},
      {"LL_GetDeviceAttribute", 1, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) {
         return f.LL_GetDeviceAttribute(h, QAV_DAT_BUS_TYPE, arg(n, 0, static_cast<void *>(&u32value)), 4, e);
       }},
      {"LL_HookInterrupt", 2, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) {
         return f.LL_HookInterrupt(h, arg(n, 0, &ctl), arg(n, 1, &flag), e);
       }},
      {"LL_InitInterruptControlStruct", 1, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) {
         return f.LL_InitInterruptControlStruct(h, 1, sizeof ctl, arg(n, 0, &ctl), e);
       }},
      {"LL_InitReadWriteRequestStruct", 2, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) {
         return f.LL_InitReadWriteRequestStruct(h, 1, 0, 0, sizeof data, arg(n, 0, static_cast<void *>(data)), 1,
                                                arg(n, 1, reinterpret_cast<ReadWriteRequest *>(request)), e);
       }},
      {"LL_MapContiguousDmaBuffer", 5, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) {
         return f.LL_MapContiguousDmaBuffer(h, 4096, 0, arg(n, 0, "qav_file_buffer"), arg(n, 1, &address),
                                            arg(n, 2, &u64value), arg(n, 3, &flag), arg(n, 4, &flag), e);
       }},
      {"LL_MapMemoryRegions", 2, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) {
         return f.LL_MapMemoryRegions(h, 1, 0, arg(n, 0, &mem), arg(n, 1, &flag), e);
       }},
      {"LL_OpenDeviceByLogicalId", 1, false,
       [](LibraryFile &f, DeviceHandle, unsigned n, char *e) {
         return f.LL_OpenDeviceByLogicalId(99, arg(n, 0, &opened), e);
       }},
      {"LL_ReadConfigSpace", 1, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) {
         return f.LL_ReadConfigSpace(h, 0, 4, arg(n, 0, &u32value), e);
       }},
      {"LL_UnhookInterrupt", 1, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) { return f.LL_UnhookInterrupt(h, arg(n, 0, &flag), e); }},
      {"LL_UnmapContiguousDmaBuffer", 2, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) {
         return f.LL_UnmapContiguousDmaBuffer(h, arg(n, 0, static_cast<void *>(&mem)), arg(n, 1, &flag), e);
       }},
      {"LL_UnmapMemoryRegions", 1, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) { return f.LL_UnmapMemoryRegions(h, arg(n, 0, &flag), e); }},
      {"LL_WaitForInterrupt", 2, true,
       [](LibraryFile &f, DeviceHandle h, unsigned n, char *e) {
         return f.LL_WaitForInterrupt(h, 0x1, arg(n, 0, &flag), arg(n, 1, &u64value), 0, e);
       }},
  };
  return rows;
}

// A handle that no open ever gave out.
DeviceHandle neverOpened() {
  static QAV_INT_CONTROL nothing;
  return reinterpret_cast<DeviceHandle>(&nothing);
}

// The trace log of this process (64-bit Windows: the 32-bit view).
class Logging {
 public:
  explicit Logging(const std::string &path) : log_(View::Reg32, path), path_(path) {}
  std::vector<std::string> messages() const { return withoutPointers(log_.messages()); }
  bool written() const { return fileExists(path_); }
  void clear() { log_.clear(); }

 private:
  CleanMakerRoots clean_;
  TraceLog log_;
  std::string path_;
};

TEST(LibraryFile, EveryDeviceExportIsFoundByName) {
  LibraryFile lib;
  ASSERT_TRUE(lib.load()) << lib.problem();
  EXPECT_EQ(exportRows().size(), 21u);
  // The file in this folder is the test build, bound to the simulated machine.
  char path[MAX_PATH] = "";
  GetModuleFileNameA(lib.module(), path, sizeof path);
  EXPECT_EQ(std::string(path), programFolder() + "\\" + kLibraryFileName);
}

TEST(LibraryFile, BeforeInitialisationEveryExportFailsAndTracesNothing) {
  Logging log("c:\\qav_trace_file_uninit.txt");
  LibraryFile lib;
  ASSERT_TRUE(lib.load()) << lib.problem();
  for (const ExportRow &row : exportRows()) {
    const unsigned all = (1u << row.pointers) - 1;
    for (DeviceHandle handle : {static_cast<DeviceHandle>(nullptr), neverOpened()}) {
      for (unsigned nulls = 0; nulls <= all; ++nulls) {   // every set of NULL pointers
        char err[QAV_ERROR_TEXT_SIZE] = "untouched";
        EXPECT_EQ(row.call(lib, handle, nulls, err), 0) << row.name;
        EXPECT_STREQ(err, kInit) << row.name;
        EXPECT_EQ(lib.lastError(), kInit) << row.name;
      }
      EXPECT_EQ(row.call(lib, handle, all, nullptr), 0) << row.name;
      EXPECT_EQ(lib.lastError(), kNoErrBuffer) << row.name;
    }
  }
  EXPECT_FALSE(log.written());
}

TEST(LibraryFile, EachNullPointerIsNamedBeforeAnyLockOrTrace) {
  Logging log("c:\\qav_trace_file_nulls.txt");
  LibraryFile lib;
  ASSERT_TRUE(lib.load()) << lib.problem();
  ASSERT_EQ(lib.QAV_DLL_InitLibrary(QAV_LIBRARY_VERSION), 1) << lib.lastError();
  log.clear();
  for (const ExportRow &row : exportRows()) {
    const std::string text = std::string("invalid null parameter was supplied to ") + row.name;
    for (int i = 0; i < row.pointers; ++i) {
      char err[QAV_ERROR_TEXT_SIZE] = "untouched";
      EXPECT_EQ(row.call(lib, neverOpened(), 1u << i, err), 0) << row.name << " pointer " << i;
      EXPECT_EQ(std::string(err), text) << row.name << " pointer " << i;
      EXPECT_EQ(lib.lastError(), text) << row.name << " pointer " << i;
    }
    // Without an error buffer: the exports that test it refuse the call, the
    // read/write requests (which do not) fail on the handle; either way
    // only the library's last-error text tells.
    EXPECT_EQ(row.call(lib, neverOpened(), 0, nullptr), 0) << row.name;
    EXPECT_EQ(lib.lastError(), kNoErrBuffer) << row.name;
  }
  // Nothing got as far as the lock: no trace line at all.
  EXPECT_EQ(log.messages(), std::vector<std::string>{});
}

// Two WinDriver cards of one board type, logical ids 0 and 1, opened by this
// process under its own Windows (64-bit).
class WinDriverMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qavsim::resetMachine());
    ASSERT_TRUE(qavsim::installWinDriver("wdsim"));
    qavsim::addWinDriverCard(qavsim::WinDriverCard(0x1AE5, 0x0284, 1, 7, 0).section(0xF1000000, 0x1000));
    qavsim::addWinDriverCard(qavsim::WinDriverCard(0x1AE5, 0x0284, 4, 2, 0).section(0xF2000000, 0x1000));
    const std::map<std::string, std::string> windriver = {
        {"DriverType", "windriver_64"}, {"DriverVer", "10.10"}, {"DriverNamePrimary", "wdsim"}};
    // Logical id 2 is a USB device by serial, for tests that set one up.
    products_.hardware("Vantrel-1553-API", "6.40",
                       {board("Board0", "Tumsley-1553", "0", windriver), board("Board1", "Tumsley-1553", "1", windriver),
                        usbBoard("Board2", "2", "ZF-1")});
    ASSERT_TRUE(lib.load()) << lib.problem();
    ASSERT_EQ(lib.QAV_DLL_InitLibrary(QAV_LIBRARY_VERSION), 1) << lib.lastError();
  }
  DeviceHandle open(long id) {
    DeviceHandle handle = nullptr;
    EXPECT_EQ(lib.LL_OpenDeviceByLogicalId(id, &handle, err), 1) << err;
    return handle;
  }

  ProductMachine products_{View::Reg32};
  LibraryFile lib;
  char err[QAV_ERROR_TEXT_SIZE] = "";
};

TEST_F(WinDriverMachine, HandlesOffTheOpenDeviceListAreRefusedByComparisonAlone) {
  DeviceHandle mine = open(0);
  ASSERT_NE(mine, nullptr);
  DeviceHandle closed = open(0);
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(lib.LL_CloseDevice(closed, err), 1) << err;

  // Another process holds logical device 1 open and tells its handle value.
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "qav_file_hold_ready");
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "qav_file_hold_go");
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(uint64_t), "qav_file_hold_handle");
  ASSERT_TRUE(ready && go && mapping);
  RunningHelper other("fileclient.exe", kDefaultWindows, "hold 1 qav_file_hold");
  ASSERT_TRUE(other.started());
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  uint64_t foreign_value = 0;
  void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof foreign_value);
  ASSERT_NE(view, nullptr);
  memcpy(&foreign_value, view, sizeof foreign_value);
  UnmapViewOfFile(view);
  ASSERT_NE(foreign_value, 0u);
  const DeviceHandle foreign = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(foreign_value));

  // Addresses that cannot be read at all: the list is compared, never the handle read.
  const DeviceHandle unmapped = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x10));
  const DeviceHandle kernel_half = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0xFFFF800000001000ull));
  const std::pair<const char *, DeviceHandle> handles[] = {
      {"another process's", foreign}, {"closed", closed}, {"never opened", neverOpened()},
      {"unmapped", unmapped}, {"kernel half", kernel_half}};
  for (const auto &handle : handles) {
    for (const ExportRow &row : exportRows()) {
      if (!row.takes_handle) continue;
      char text[QAV_ERROR_TEXT_SIZE] = "untouched";
      EXPECT_EQ(row.call(lib, handle.second, 0, text), 0) << row.name << " " << handle.first;
      EXPECT_STREQ(text, kNotOpen) << row.name << " " << handle.first;
    }
  }
  // The open handle still works; the other process's device too.
  long value = -1;
  EXPECT_EQ(lib.LL_GetCapability(mine, QAV_CAP_CONTIG_DMA, &value, err), 1) << err;
  SetEvent(go);
  DWORD code = 99;
  ASSERT_TRUE(other.wait(30000, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(lib.LL_CloseDevice(mine, err), 1) << err;
  // A second close of the same handle.
  EXPECT_EQ(lib.LL_CloseDevice(mine, err), 0);
  EXPECT_STREQ(err, kNotOpen);
  for (HANDLE hd : {ready, go, mapping}) CloseHandle(hd);
}

TEST_F(WinDriverMachine, TheOpenDeviceListTakes1024DevicesThroughTheFile) {
  std::vector<DeviceHandle> handles;
  for (int i = 0; i < 1024; ++i) {
    DeviceHandle handle = nullptr;
    if (lib.LL_OpenDeviceByLogicalId(i % 2, &handle, err) != 1) break;
    handles.push_back(handle);
  }
  EXPECT_EQ(handles.size(), 1024u) << err;
  DeviceHandle extra = nullptr;
  EXPECT_EQ(lib.LL_OpenDeviceByLogicalId(0, &extra, err), 0);
  EXPECT_STREQ(err, "too many open devices (maximum is 1024)");
  // The device in the last slot answers like the first.
  long value = -1;
  EXPECT_EQ(lib.LL_GetCapability(handles.back(), QAV_CAP_CONTIG_DMA, &value, err), 1) << err;
  for (DeviceHandle handle : handles) EXPECT_EQ(lib.LL_CloseDevice(handle, err), 1) << err;
  // A freed slot takes the next open.
  ASSERT_EQ(lib.LL_OpenDeviceByLogicalId(0, &extra, err), 1) << err;
  EXPECT_EQ(lib.LL_CloseDevice(extra, err), 1) << err;
}

TEST_F(WinDriverMachine, ArgumentsOutOfRangeThroughTheFile) {
  TraceLog log(View::Reg32, "c:\\qav_trace_file_ranges.txt");
  DeviceHandle device = open(0);
  ASSERT_NE(device, nullptr);
  log.clear();
  long value = -1;
  unsigned int attr = 0;
  struct Row {
    std::function<int(char *)> call;
    std::string text;
  };
  const Row rows[] = {
      {[&](char *e) { return lib.LL_MapMemoryRegions(device, 0, 0, &mem, &flag, e); },
       "invalid or unknown dev_mem_ver parameter value '0' was supplied to LL_MapMemoryRegions"},
      {[&](char *e) { return lib.LL_MapMemoryRegions(device, 2, 0, nullptr, &flag, e); },
       "invalid or unknown dev_mem_ver parameter value '2' was supplied to LL_MapMemoryRegions"},
      {[&](char *e) { return lib.LL_MapMemoryRegions(device, 1, 1, &mem, &flag, e); },
       "invalid 'options' parameter value was supplied to LL_MapMemoryRegions - must be zero"},
      {[&](char *e) { return lib.LL_MapMemoryRegions(device, 1, 1ull << 32, &mem, &flag, e); },
       "invalid 'options' parameter value was supplied to LL_MapMemoryRegions - must be zero"},
      {[&](char *e) { return lib.LL_GetCapability(device, 6, &value, e); }, "invalid cap_type flag '6'"},
      {[&](char *e) { return lib.LL_GetDeviceAttribute(device, 3, &attr, 4, e); }, "invalid device attribute type '3'"},
      {[&](char *e) {
         DeviceHandle h = nullptr;
         return lib.LL_OpenDeviceByLogicalId(-1, &h, e);
       },
       "failed to detect a product installation associated with logical device id '-1'"},
      {[&](char *e) {
         DeviceHandle h = nullptr;
         return lib.LL_OpenDeviceByLogicalId(0x7FFFFFFF, &h, e);
       },
       "failed to detect a product installation associated with logical device id '2147483647'"},
  };
  for (const Row &row : rows) {
    char text[QAV_ERROR_TEXT_SIZE] = "untouched";
    EXPECT_EQ(row.call(text), 0) << row.text;
    EXPECT_EQ(std::string(text), row.text);
  }
  // Constants without a name are traced as such.
  const std::vector<std::string> lines = withoutPointers(log.messages());
  auto traced = [&](const std::string &line) {
    for (const std::string &l : lines)
      if (l == line) return true;
    return false;
  };
  EXPECT_TRUE(traced("-> LL_GetCapability (handle=0xP,cap_type=< unknown >,ver=4.10)"));
  EXPECT_TRUE(traced("-> LL_GetDeviceAttribute (handle=0xP,attr_type=< unknown >,attr_value_size=4,ver=4.10)"));
  EXPECT_EQ(lib.LL_CloseDevice(device, err), 1) << err;
}

}  // namespace

// The library lock across processes. A WinRT PCI board hooked by a client
// under Windows XP while this process holds the lock: the interrupt wait and
// the read/write requests return, every export that takes the lock waits.
TEST(LibraryLock, OnlyTheExportsThatTakeItWaitForAnotherProcessesLock) {
  ASSERT_TRUE(qavsim::resetMachine());
  constexpr uint32_t kPhys = 0x0FEB0000;
  PnpMachine pnp;
  const std::string path = pnp.add(pciDevice("VEN_1AE5&DEV_0256", 2, 3, 0));
  const int device = qavsim::addBoard(qavsim::winrtPciBoard(7).section(kPhys, 0x1000).interfacePath(path).withoutLegacyName());
  ASSERT_GE(device, 0);
  qavsim::DeviceModel model;
  qavsim::ModelRegister status;
  status.physical = kPhys + 0x100;
  model.registers.push_back(status);
  ASSERT_TRUE(qavsim::setDeviceModel(device, model));
  ProductMachine products(View::Native);
  products.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Lomberth-1553", "0")});

  std::map<std::string, HANDLE> events;
  for (const char *name : {"ready", "held", "checked", "waiting", "woken"})
    events[name] = CreateEventA(nullptr, TRUE, FALSE, (std::string("qav_file_locks_") + name).c_str());
  ProcessResult client;
  std::thread running([&] { client = runHelper("fileclient.exe", "winxp", "locks 0 qav_file_locks 100", 120000); });
  // Joined on every way out, early ones included.
  struct Join {
    std::thread &t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{running};
  ASSERT_EQ(WaitForSingleObject(events["ready"], 60000), WAIT_OBJECT_0);

  HANDLE lock = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, "Global\\qav_install_library_mutex");
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(WaitForSingleObject(lock, 30000), WAIT_OBJECT_0);
  SetEvent(events["held"]);
  // Raise until the client's wait has returned (no early return while the
  // lock is held: the client would wait for it).
  EXPECT_EQ(WaitForSingleObject(events["waiting"], 30000), WAIT_OBJECT_0);
  for (int i = 0; i < 1000 && WaitForSingleObject(events["woken"], 0) != WAIT_OBJECT_0; ++i) {
    qavsim::raiseInterrupt(device, kPhys + 0x100, 4, 0x1);
    Sleep(10);
  }
  const DWORD checked = WaitForSingleObject(events["checked"], 60000);
  ReleaseMutex(lock);
  CloseHandle(lock);
  ASSERT_EQ(checked, WAIT_OBJECT_0);
  running.join();
  for (auto &e : events) CloseHandle(e.second);

  const std::string not_open = std::string(" result=0 err=") + kNotOpen;
  const std::string no_package = "failed to open driver package data file 'c:\\qav_no_such_package.dat' (last error = 2)";
  const std::string no_product = " result=0 err=failed to detect a product installation associated with logical device id '99'";
  const std::string no_requests =
      " result=0 err=read/write requests are not supported by the current driver 'winrt_wdm_4.00@path=" + path + "'";
  EXPECT_EQ(client.exit_code, 0u) << client.output;
  EXPECT_EQ(withoutPointers(splitLines(client.output)),
            (std::vector<std::string>{
                "LL_OpenDeviceByLogicalId result=1 err=",
                // Returned while the lock was held.
                "LL_WaitForInterrupt result=1 err= aborted=0 int_regs=0x1",
                "LL_InitReadWriteRequestStruct" + no_requests,
                "LL_ExecuteReadWriteRequest" + no_requests,
                "returned while held: 0 of 18",
                // Returned once it was released.
                "LL_CloseDevice" + not_open,
                "LL_MapMemoryRegions" + not_open,
                "LL_UnmapMemoryRegions" + not_open,
                "LL_ReadConfigSpace result=1 err=",
                "LL_GetCapability result=1 err=",
                "LL_GetDeviceAttribute result=1 err=",
                "LL_InitInterruptControlStruct result=1 err=",
                "LL_HookInterrupt" + not_open,
                "LL_UnhookInterrupt" + not_open,
                "LL_MapContiguousDmaBuffer" + not_open,
                "LL_UnmapContiguousDmaBuffer" + not_open,
                "LL_DmaTransferBegin" + not_open,
                "LL_DmaTransferEnd" + not_open,
                "LL_OpenDeviceByLogicalId" + no_product,
                "QAV_DLL_OpenLogicalDeviceWindows" + no_product,
                "QAV_DLL_CloseLogicalDeviceWindows result=0 err=no device associated with driver handle 0xP was found on "
                "the open device list",
                "LL_EnumDeviceInstancesSerial result=0 err=failed to read driver items for device type id 296 from driver "
                "package data file (details: " + no_package + ")",
                "QAV_DLL_ReadDriverPackageDataFile result=0 err=" + no_package,
                "LL_UnhookInterrupt result=1 err=",
                "LL_UnmapMemoryRegions result=1 err=",
                "LL_CloseDevice result=1 err=",
            })) << client.output;
}

// The USB device of logical id 2 connected, for the close that waits for
// the requests in flight.
class UsbBesideWinDriver : public WinDriverMachine {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qavsim::usbapi::reset());
    qavsim::usbapi::setDevices({"ZF-1"}, 1);
    WinDriverMachine::SetUp();
  }
  void TearDown() override { qavsim::usbapi::openGate(); }
};

TEST_F(UsbBesideWinDriver, AnotherProcessMapsWhileACloseWaitsForARequest) {
  DeviceHandle usb = open(2);
  ASSERT_NE(usb, nullptr);
  char out[8] = "payload";
  unsigned char held[64] = {};
  ReadWriteRequest *held_request = reinterpret_cast<ReadWriteRequest *>(held);
  ASSERT_EQ(lib.LL_InitReadWriteRequestStruct(usb, 1, 0, 0, sizeof out, out, 1, held_request, err), 1) << err;
  qavsim::usbapi::closeGate();
  std::atomic<int> request_result{-1};
  std::atomic<int> close_result{-1};
  char request_err[QAV_ERROR_TEXT_SIZE] = "";
  char close_err[QAV_ERROR_TEXT_SIZE] = "";
  std::thread requester([&] { request_result = lib.LL_ExecuteReadWriteRequest(usb, 1, held_request, 1, request_err); });
  for (int i = 0; i < 2000 && qavsim::usbapi::insideExecute() != 1; ++i) Sleep(5);
  ASSERT_EQ(qavsim::usbapi::insideExecute(), 1);
  std::thread closer([&] { close_result = lib.LL_CloseDevice(usb, close_err); });
  // Once the close has cleared the open flag, new requests are refused.
  unsigned char late[64] = {};
  for (int i = 0; i < 2000; ++i) {
    if (!lib.LL_InitReadWriteRequestStruct(usb, 1, 0, 0, sizeof out, out, 1, reinterpret_cast<ReadWriteRequest *>(late),
                                           err))
      break;
    Sleep(5);
  }
  EXPECT_STREQ(err, kNotOpen);

  // The close waits without the library lock: another process maps a card.
  const ProcessResult other =
      runHelper("client_helper.exe", kDefaultWindows, "init 4.10 ; open 0 ; map ; unmap ; close", 60000);
  EXPECT_EQ(splitLines(other.output),
            (std::vector<std::string>{"init result=1 err=", "open result=1 err=",
                                      "map result=1 preexisted=0 regions=1 size0=0x1000 err=",
                                      "unmap result=1 persists=0 err=", "close result=1 err="}));
  EXPECT_EQ(close_result.load(), -1) << "the close is still waiting";
  EXPECT_EQ(qavsim::usbapi::insideExecute(), 1);

  qavsim::usbapi::openGate();
  requester.join();
  closer.join();
  EXPECT_EQ(request_result.load(), 1) << request_err;
  EXPECT_EQ(close_result.load(), 1) << close_err;
  EXPECT_EQ(qavsim::usbapi::openHandles(), std::vector<uint64_t>{});
  // Closed once: a second close is refused.
  EXPECT_EQ(lib.LL_CloseDevice(usb, err), 0);
  EXPECT_STREQ(err, kNotOpen);
}

TEST_F(UsbBesideWinDriver, TheWindowsHandleCloseTakesAnyListedDeviceByItsDriverHandle) {
  DeviceHandle usb = open(2);
  ASSERT_NE(usb, nullptr);
  // A handle no listed device has.
  void *unknown = reinterpret_cast<void *>(static_cast<uintptr_t>(0x4D2));
  EXPECT_EQ(lib.QAV_DLL_CloseLogicalDeviceWindows(&unknown, 0, err), 0);
  EXPECT_STREQ(err, sizeof(void *) == 8
                        ? "no device associated with driver handle 0x00000000000004D2 was found on the open device list"
                        : "no device associated with driver handle 0x000004D2 was found on the open device list");
  // The USB API handle of a device this process opened by logical id: the
  // close looks at every listed device's driver handle, so it closes that
  // device, and its device handle is refused from then on.
  unsigned int api_handle = 0;
  ASSERT_EQ(lib.LL_GetDeviceAttribute(usb, QAV_DAT_DRIVER_HANDLE, &api_handle, 4, err), 1) << err;
  void *driver_handle = reinterpret_cast<void *>(static_cast<uintptr_t>(api_handle));
  EXPECT_EQ(lib.QAV_DLL_CloseLogicalDeviceWindows(&driver_handle, 0, err), 1) << err;
  EXPECT_EQ(qavsim::usbapi::openHandles(), std::vector<uint64_t>{});
  long value = -1;
  EXPECT_EQ(lib.LL_GetCapability(usb, QAV_CAP_HW_INTS, &value, err), 0);
  EXPECT_STREQ(err, kNotOpen);
  EXPECT_EQ(lib.LL_CloseDevice(usb, err), 0);
  EXPECT_STREQ(err, kNotOpen);
  // Its handle is no longer known either.
  EXPECT_EQ(lib.QAV_DLL_CloseLogicalDeviceWindows(&driver_handle, 0, err), 0);
  EXPECT_EQ(std::string(err).rfind("no device associated with driver handle 0x", 0), 0u) << err;
}
