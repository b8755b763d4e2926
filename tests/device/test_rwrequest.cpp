// Read/write requests on a USB device: what reaches the USB API library
// unchanged, the argument checks, requests on several threads at once, and
// the close that waits for the requests in flight (with real threads held
// inside the library by its gate).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "frame.h"
#include "qav_install.h"
#include "usb.h"
#include "usbapi.h"

namespace usbapi = qavsim::usbapi;

namespace {

// Handed unchanged to ZelkUsbOpenInstance by open() as its interface string.
const char kGuid[] = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
// Exact texts the library writes for a handle that is not open and for a close refused while calls
// are pending; tests compare them whole with EXPECT_STREQ.
const char kNotOpen[] = "the supplied device handle is not currently open";
const char kPending[] = "pending external unsynchronized driver call(s) must complete before closing the device";

// The test library's request layout (rwr_ver 1), written out here.
struct TestRequest {
  // Four 32-bit fields put the 64-bit pointer at offset 16, so one request is 24 bytes and the
  // two-request array in the first test spans 48.
  uint32_t direction, request_arg, byte_offset, length;
  uint64_t data_ptr;
};

// Both helpers only reinterpret pointers: the library's device handle is the CDriver address,
// which is why tests can read device->pending_calls after calls made through h(device).
DeviceHandle h(qav::CDriver *device) { return reinterpret_cast<DeviceHandle>(device); }
ReadWriteRequest *rwr(TestRequest *r) { return reinterpret_cast<ReadWriteRequest *>(r); }

// Polls every 5 ms, so the default 10000 ms allows up to 2000 polls. A last check after the loop
// still counts a condition that became true at the deadline. Returns false on timeout; callers
// wrap it in ASSERT or EXPECT.
bool waitFor(const std::function<bool()> &condition, DWORD ms = 10000) {
  for (DWORD waited = 0; waited < ms; waited += 5) {
    if (condition()) return true;
    Sleep(5);
  }
  return condition();
}

class ReadWrite : public ::testing::Test {
 protected:
  char err[QAV_ERROR_TEXT_SIZE] = "";
  qav::CDriver *device = nullptr;

  void SetUp() override {
    ASSERT_TRUE(usbapi::reset());
    ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
    device = open("SN0001");
    ASSERT_NE(device, nullptr);
    // Cleared after the open, so calls() lists only what the test itself sends; the first test
    // counts exactly three.
    usbapi::clearCalls();
  }
  void TearDown() override {
    // The gate is opened before the join. If a test fails while a request is held, the requester
    // thread stays blocked inside the library and join would never return. joinable() skips
    // threads that releaseHeldRequest already joined.
    usbapi::openGate();
    if (requester.joinable()) requester.join();
  }

  // Any open failure is reported with err and yields the pointer as left by the call; SetUp's
  // ASSERT_NE stops the test on nullptr.
  qav::CDriver *open(const char *serial) {
    qav::DeviceTypeInfo type;
    EXPECT_EQ(qav::getDeviceTypeInfo(296, &type), 1);
    ProductRecord record = {};
    strcpy(record.driver_type, "tolvusb");
    strcpy(record.driver_version, "3.4.5");
    qav::DeviceInstance instance = {};
    strcpy(instance.name, serial);
    instance.resolved_type = 1;
    qav::CDriver *opened = nullptr;
    EXPECT_EQ(qav::ZelkUsbOpenInstance(&type, &record, &instance, usbapi::kStem, kGuid, &opened, err), 1) << err;
    return opened;
  }
  // Widened to 64 bits so it compares directly with the recorded call arguments.
  uint64_t apiHandle() const { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(device->driver_handle)); }

  // A request on its own thread, held inside the library by the closed gate.
  TestRequest held_request;
  // These are members rather than locals because the requester thread writes them and TearDown may
  // join it after the test body has returned.
  char held_data[4] = "abc";
  int held_result = -1;
  char held_err[QAV_ERROR_TEXT_SIZE] = "";
  std::thread requester;
  // The request is initialised before the gate closes. The wait for insideExecute() == 1 makes
  // sure the call is really inside the library before the caller goes on. A failed ASSERT here
  // returns only from this helper, so the test body continues.
  void startHeldRequest() {
    ASSERT_EQ(LL_InitReadWriteRequestStruct(h(device), 1, 0, 0, 4, held_data, 1, rwr(&held_request), err), 1) << err;
    usbapi::closeGate();
    requester = std::thread([this] { held_result = LL_ExecuteReadWriteRequest(h(device), 1, rwr(&held_request), 1, held_err); });
    ASSERT_TRUE(waitFor([] { return usbapi::insideExecute() == 1; }));
  }
  // The held request is valid, so once the gate opens it must succeed.
  void releaseHeldRequest() {
    usbapi::openGate();
    requester.join();
    EXPECT_EQ(held_result, 1) << held_err;
  }
};

// Pointers in the library's texts: upper-case hex, two digits per byte of the
// build's pointers.
constexpr int kPointerDigits = 2 * sizeof(void *);
uint64_t u(const void *p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// The write and the read use the same byte offset 100 and run as one two-request array. The read
// getting back "fifteen bytes!!" shows the simulated device keeps written data by offset.
TEST_F(ReadWrite, RequestsReachTheLibraryUnchangedAndMoveTheData) {
  char out[16] = "fifteen bytes!!";
  char in[16] = {};
  TestRequest requests[2];
  ASSERT_EQ(LL_InitReadWriteRequestStruct(h(device), 1, 0x5A5A, 100, 15, out, 1, rwr(&requests[0]), err), 1) << err;
  ASSERT_EQ(LL_InitReadWriteRequestStruct(h(device), 0, -7, 100, 15, in, 1, rwr(&requests[1]), err), 1) << err;
  ASSERT_EQ(LL_ExecuteReadWriteRequest(h(device), 1, rwr(requests), 2, err), 1) << err;
  EXPECT_STREQ(in, "fifteen bytes!!");

  const std::vector<usbapi::Call> calls = usbapi::calls();
  // Two inits and one execute: a count of 2 is still a single library call.
  ASSERT_EQ(calls.size(), 3u);
  // The init call: its seven values in order and no device handle.
  EXPECT_EQ(calls[0].function, usbapi::kInitRwr);
  // The seven init values in order: direction 1, argument 0x5A5A, offset 100, length 15, data
  // pointer, rwr_ver 1, request pointer. The eighth slot is 0 because init takes no device handle.
  const uint64_t init[8] = {1, 0x5A5A, 100, 15, u(out), 1, u(&requests[0]), 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[0].args[i], init[i]) << i;
  // The argument -7 must reach the library sign-extended, as 0xFFFFFFFFFFFFFFF9, not as
  // 0x00000000FFFFFFF9.
  EXPECT_EQ(calls[1].args[1], static_cast<uint64_t>(static_cast<int64_t>(-7)));
  // The execute call: the API handle, the version, the request and count as given, 0.
  EXPECT_EQ(calls[2].function, usbapi::kExecuteRwr);
  const uint64_t execute[5] = {apiHandle(), 1, u(requests), 2, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(calls[2].args[i], execute[i]) << i;
  // ASSERT on the close also proves no call was left counted as pending.
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
}

TEST_F(ReadWrite, ArgumentsAndLibraryFailuresAreReported) {
  TestRequest request;
  char data[4];
  char expected[512];
  struct Row {
    const char *what;
    std::function<int(char *)> call;
    std::string text;
  };
  // Each row is a lambda so it can run twice, once with err and once with a null err.
  const std::vector<Row> rows = {
      {"direction 2", [&](char *e) { return LL_InitReadWriteRequestStruct(h(device), 2, 0, 0, 4, data, 1, rwr(&request), e); },
       "invalid direction '2'"},
      {"direction -1", [&](char *e) { return LL_InitReadWriteRequestStruct(h(device), -1, 0, 0, 4, data, 1, rwr(&request), e); },
       "invalid direction '-1'"},
      {"init rwr_ver 2", [&](char *e) { return LL_InitReadWriteRequestStruct(h(device), 0, 0, 0, 4, data, 2, rwr(&request), e); },
       "read/write request structure version '2' is invalid or not supported"},
      {"execute rwr_ver 2", [&](char *e) { return LL_ExecuteReadWriteRequest(h(device), 2, rwr(&request), 1, e); },
       "read/write request structure version '2' is invalid or not supported"},
      {"init NULL rwr_ptr", [&](char *e) { return LL_InitReadWriteRequestStruct(h(device), 0, 0, 0, 4, data, 1, nullptr, e); },
       "invalid null parameter was supplied to LL_InitReadWriteRequestStruct"},
      {"init NULL data_ptr", [&](char *e) { return LL_InitReadWriteRequestStruct(h(device), 0, 0, 0, 4, nullptr, 1, rwr(&request), e); },
       "invalid null parameter was supplied to LL_InitReadWriteRequestStruct"},
      {"execute NULL rwr_ptr", [&](char *e) { return LL_ExecuteReadWriteRequest(h(device), 1, nullptr, 1, e); },
       "invalid null parameter was supplied to LL_ExecuteReadWriteRequest"},
      {"NULL handle", [&](char *e) { return LL_ExecuteReadWriteRequest(nullptr, 1, rwr(&request), 1, e); },
       "the supplied device handle must be non-null"},
  };
  for (const Row &row : rows) {
    // Cleared so a text left by the previous row cannot pass.
    strcpy(err, "");
    EXPECT_EQ(row.call(err), 0) << row.what;
    EXPECT_EQ(err, row.text) << row.what;
    // A NULL err is not refused: the text goes to the last error alone.
    EXPECT_EQ(row.call(nullptr), 0) << row.what;
    char last[QAV_ERROR_TEXT_SIZE];
    // With a null err the last error names the missing buffer instead of the row's own text.
    EXPECT_STREQ(QAV_DLL_GetLastError(last, sizeof last), "error description buffer address must be non-null");
  }
  // Nothing of the above reached the library, and no call stays counted.
  EXPECT_TRUE(usbapi::calls().empty());
  // A refused call leaves no pending count that could later block a close.
  EXPECT_EQ(device->pending_calls, 0u);

  // A result of 0x21 is shown in decimal as 33. Pointers print as %0*llX with kPointerDigits
  // width: 16 digits in a 64-bit build, 8 in a 32-bit one.
  usbapi::setResult(usbapi::kInitRwr, 0x21);
  EXPECT_EQ(LL_InitReadWriteRequestStruct(h(device), 1, 99, 8, 4, data, 1, rwr(&request), err), 0);
  snprintf(expected, sizeof expected,
           "TOLV_USB_Init_RWR failed (result = 33, direction = 1, byte offset = 8, length = 4 bytes, data_ptr = "
           "0x%0*llX, rwr_ver = 1, rwr_ptr = 0x%0*llX)",
           kPointerDigits, static_cast<unsigned long long>(u(data)), kPointerDigits,
           static_cast<unsigned long long>(u(&request)));
  EXPECT_STREQ(err, expected);
  usbapi::setResult(usbapi::kExecuteRwr, 0x22);
  // The count 3 is echoed as given even though only one request exists.
  EXPECT_EQ(LL_ExecuteReadWriteRequest(h(device), 1, rwr(&request), 3, err), 0);
  snprintf(expected, sizeof expected,
           "TOLV_USB_Execute_RWR failed (result = 34, TOLVUSB-API handle = 0x%0*llX, rwr_ver = 1, rwr_ptr = "
           "0x%0*llX, rwr_count = 3)",
           kPointerDigits, static_cast<unsigned long long>(apiHandle()), kPointerDigits,
           static_cast<unsigned long long>(u(&request)));
  EXPECT_STREQ(err, expected);
  // A failed execute also releases its pending count.
  EXPECT_EQ(device->pending_calls, 0u);
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  EXPECT_EQ(LL_ExecuteReadWriteRequest(h(device), 1, rwr(&request), 1, err), 0);
  EXPECT_STREQ(err, kNotOpen);
}

TEST_F(ReadWrite, TwoThreadsAreInsideTheExecuteCallAtOnce) {
  char data[2][8] = {"thread0", "thread1"};
  TestRequest requests[2];
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(LL_InitReadWriteRequestStruct(h(device), 1, 0, 8 * i, 8, data[i], 1, rwr(&requests[i]), err), 1);
  usbapi::closeGate();
  int results[2] = {-1, -1};
  char errs[2][QAV_ERROR_TEXT_SIZE];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { results[i] = LL_ExecuteReadWriteRequest(h(device), 1, rwr(&requests[i]), 1, errs[i]); });
  // EXPECT rather than ASSERT: on a timeout the test still opens the gate and joins. Returning
  // early would destroy joinable threads, which calls std::terminate.
  EXPECT_TRUE(waitFor([] { return usbapi::insideExecute() == 2; })) << usbapi::insideExecute();
  EXPECT_EQ(device->pending_calls, 2u);
  usbapi::openGate();
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(results[0], 1) << errs[0];
  EXPECT_EQ(results[1], 1) << errs[1];
  EXPECT_EQ(device->pending_calls, 0u);
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
}

TEST_F(ReadWrite, CloseWaitsForARequestInFlightThenCloses) {
  // Opened before the request is held, so it can show the library lock stays free while the close
  // waits.
  qav::CDriver *other = open("SN0002");
  startHeldRequest();
  TestRequest request;

  std::atomic<int> close_result{-1};
  char close_err[QAV_ERROR_TEXT_SIZE] = "";
  std::thread closer([&] { close_result = LL_CloseDevice(h(device), close_err); });
  ASSERT_TRUE(waitFor([&] { return device->close_waiting == 1; }));
  // Gives a close that did not wait time to return; -1 afterwards shows it is still blocked.
  Sleep(100);
  EXPECT_EQ(close_result.load(), -1);   // still waiting

  // Meanwhile: new requests and closes of this handle are refused, and the
  // library lock is free for other devices.
  char e[QAV_ERROR_TEXT_SIZE];
  EXPECT_EQ(LL_ExecuteReadWriteRequest(h(device), 1, rwr(&request), 1, e), 0);
  EXPECT_STREQ(e, kNotOpen);
  EXPECT_EQ(LL_CloseDevice(h(device), e), 0);
  EXPECT_STREQ(e, kNotOpen);
  // With the library lock taken by hand, the member CloseDevice refuses with kPending instead of
  // waiting. The lock is released straight after so the other device's call can proceed.
  ASSERT_TRUE(qav::setLibraryLock(qav::libraryMutex, 1));
  EXPECT_EQ(device->CloseDevice(e, nullptr), 0);   // how the Windows-handle close reaches it
  EXPECT_STREQ(e, kPending);
  ASSERT_TRUE(qav::setLibraryLock(qav::libraryMutex, 0));
  long cap = 0;
  EXPECT_EQ(LL_GetCapability(h(other), QAV_CAP_READ_WRITE_REQ, &cap, e), 1) << e;

  releaseHeldRequest();
  closer.join();
  EXPECT_EQ(close_result.load(), 1) << close_err;
  // Only the other device's API handle is left, and no list slot still names the closed device.
  ASSERT_EQ(usbapi::openHandles().size(), 1u);   // the other device's
  for (qav::CDriver *slot : qav::openDeviceList) EXPECT_TRUE(slot == nullptr || slot == other);
  ASSERT_EQ(LL_CloseDevice(h(other), err), 1) << err;
}

TEST_F(ReadWrite, ARequestHeldBeyondThirtySecondsFailsTheCloseForGood) {
  startHeldRequest();
  TestRequest request;
  char data[4] = "abc";

  const DWORD start = GetTickCount();
  EXPECT_EQ(LL_CloseDevice(h(device), err), 0);
  // Unsigned DWORD subtraction stays correct across a GetTickCount wrap. The 29–60 s bounds allow
  // for timer granularity around the thirty-second wait.
  const DWORD waited = GetTickCount() - start;
  EXPECT_STREQ(err, kPending);
  EXPECT_GE(waited, 29000u);
  EXPECT_LT(waited, 60000u);
  // Back to 0 after the close gives up, yet the handle stays refused below.
  EXPECT_EQ(device->close_waiting, 0u);

  // Every export now refuses the handle.
  long value = 0;
  unsigned int attr = 0;
  DevMem mem;
  EXPECT_EQ(LL_CloseDevice(h(device), err), 0);
  EXPECT_STREQ(err, kNotOpen);
  EXPECT_EQ(LL_GetCapability(h(device), QAV_CAP_READ_WRITE_REQ, &value, err), 0);
  EXPECT_STREQ(err, kNotOpen);
  EXPECT_EQ(LL_GetDeviceAttribute(h(device), QAV_DAT_BUS_TYPE, &attr, 4, err), 0);
  EXPECT_STREQ(err, kNotOpen);
  EXPECT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &value, err), 0);
  EXPECT_STREQ(err, kNotOpen);
  EXPECT_EQ(LL_InitReadWriteRequestStruct(h(device), 1, 0, 0, 4, data, 1, rwr(&request), err), 0);
  EXPECT_STREQ(err, kNotOpen);

  releaseHeldRequest();
  // Only the Windows-handle close can still close it, once nothing is pending.
  ASSERT_EQ(device->CloseDevice(err, nullptr), 1) << err;
  EXPECT_TRUE(usbapi::openHandles().empty());
}

}  // namespace
