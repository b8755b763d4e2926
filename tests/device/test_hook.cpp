// The interrupt hook, wait and unhook frame over a back-end that the test
// drives itself: the hook's check order and clean-up, waits on real threads
// (wake order, overlap, aborts, a waiter that does not answer the abort),
// the existence marker across hooks, and the register accessors.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakedevice.h"
#include "hookmarker.h"
#include "namedobj.h"
#include "qav_install.h"

using namespace qavtest;

namespace {

DeviceHandle h(void *device) { return reinterpret_cast<DeviceHandle>(device); }

constexpr uint32_t kBase = 0x10000000, kRegionSize = 0x1000;
constexpr uint64_t kPhys = 0xFEB00000;

// A back-end with interrupts whose answers and failures the test chooses.
// Its "interrupts" are the test's own SetEvent on the events it was handed.
class CIntFake : public CFakeDriver {
 public:
  CIntFake() : CFakeDriver("qav_hookfake_dev1") {}
  int GetCapability(long cap_type, long *cap_value, char *err) override {
    if (cap_type == QAV_CAP_HW_INTS) {
      *cap_value = hw_ints;
      return 1;
    }
    if (cap_type == QAV_CAP_HW_INTS_MULTI_PROC) {
      *cap_value = multi_process;
      return 1;
    }
    return CFakeDriver::GetCapability(cap_type, cap_value, err);
  }
  int PrepareInterrupt(uint32_t *max_ver, long *handler_exists, QAV_INT_CONTROL *installed, char *) override {
    *max_ver = 1;
    *handler_exists = installed_handler ? 1 : 0;
    if (installed_handler) *installed = *installed_handler;
    return 1;
  }
  int HookInterrupt(const QAV_INT_CONTROL *, HANDLE master, const HANDLE events[32], char *err) override {
    ++hooks;
    master_seen = master;
    memcpy(events_seen, events, sizeof events_seen);
    if (!hook_failure.empty()) return qav::setErrorText(err, "%s", hook_failure.c_str());
    return 1;
  }
  int UnhookInterrupt(const QAV_INT_CONTROL *, char *err) override {
    ++unhooks;
    if (unhook_refusals > 0) {
      --unhook_refusals;
      return qav::setErrorText(err, "board kept its handler");
    }
    return 1;
  }
  // What this process still held of the hook when its driver handle went.
  struct AtClose {
    bool closed = false;
    bool marker = false;
    int open_events = 0;
    int unhooks = 0;
  };
  int CloseDriver(char *err) override {
    if (at_close) {
      at_close->closed = true;
      at_close->unhooks = unhooks;
      at_close->marker = handlerMarkerExists(unique_id);
      for (HANDLE e : {unhook_event, master_unhook_event, status_events[0], status_events[1]})
        if (e && WaitForSingleObject(e, 0) != WAIT_FAILED) ++at_close->open_events;
    }
    return CFakeDriver::CloseDriver(err);
  }

  long hw_ints = 1;
  long multi_process = 0;
  const QAV_INT_CONTROL *installed_handler = nullptr;
  std::string hook_failure;
  int unhook_refusals = 0;   // the next so many back-end unhooks are refused
  int hooks = 0, unhooks = 0;
  HANDLE master_seen = nullptr;
  HANDLE events_seen[32] = {};
  AtClose *at_close = nullptr;
};

// `count` status registers, one word each, set-to-clear.
QAV_INT_CONTROL control(int count) {
  QAV_INT_CONTROL ctl;
  memset(&ctl, 0, sizeof ctl);
  ctl.struct_ver = 1;
  ctl.num_status_reg = static_cast<unsigned long long>(count);
  for (int i = 0; i < count; ++i) {
    StatusRegEntry &e = ctl.status_reg[i];
    e.chk_reg.rgn_usr_addr = kBase;
    e.chk_reg.offset_bytes = static_cast<unsigned>(4 * i);
    e.chk_reg.len_bytes = 4;
    e.chk_reg_mask = 1;
    e.clr_reg_opt = QAV_CRO_SET | QAV_CRO_USE_CHK_REG;
    e.clr_reg_mask = 1;
  }
  return ctl;
}

struct WaitResult {
  int rc = -1;
  long aborted = -1;
  unsigned long long regs = ~0ull;
  std::string err;
  std::atomic<DWORD> thread_id{0};
};

class Hook : public ::testing::Test {
 protected:
  CIntFake *device = new CIntFake;
  char err[QAV_ERROR_TEXT_SIZE] = "";
  void SetUp() override {
    ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
    device->mem_mapped = 1;
    device->dev_mem.num_regions = 1;
    device->dev_mem.user_addr[0] = kBase;
    device->dev_mem.size[0] = kRegionSize;
    device->rgn_phy_addr[0] = kPhys;
    ASSERT_EQ(qav::addOpenDevice(device, err), 1);
  }
  void TearDown() override {
    if (!device) return;   // closed by the test
    long persists = 0;
    if (device->int_hooked) LL_UnhookInterrupt(h(device), &persists, err);
    qav::removeOpenDevice(device, err);
    delete device;
  }
  int hook(int count = 2, long *preexisted = nullptr) {
    QAV_INT_CONTROL ctl = control(count);
    long ignored = -1;
    return LL_HookInterrupt(h(device), &ctl, preexisted ? preexisted : &ignored, err);
  }
  // A wait on its own thread; the result is filled when it returns.
  std::thread waitOn(unsigned long long regs, WaitResult *out) {
    return std::thread([this, regs, out] {
      char text[QAV_ERROR_TEXT_SIZE] = "";
      out->thread_id = GetCurrentThreadId();
      out->rc = LL_WaitForInterrupt(h(device), regs, &out->aborted, &out->regs, 0, text);
      out->err = text;
    });
  }
  struct Now {
    int rc;
    long aborted;
    unsigned long long regs;
    std::string err;
  };
  Now waitNow(unsigned long long regs) {
    Now r = {-1, -1, ~0ull, ""};
    char text[QAV_ERROR_TEXT_SIZE] = "";
    r.rc = LL_WaitForInterrupt(h(device), regs, &r.aborted, &r.regs, 0, text);
    r.err = text;
    return r;
  }
  // Until the device shows `mask` as waited on, bits 32 to 63 counting the
  // waits that name no register below 32.
  bool waitersReady(uint64_t mask) {
    for (int i = 0; i < 500; ++i) {
      if ((device->GetWaitMask() | device->GetRegisterlessWaitMask()) == mask) return true;
      Sleep(2);
    }
    return false;
  }
};

TEST_F(Hook, RefusalsNameTheirFaultAndChangeNothing) {
  const std::string not_hooked = "the device interrupt is not currently hooked by the calling process";
  long persists = -1;
  // Not hooked: unhook and wait are refused.
  EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 0);
  EXPECT_EQ(err, not_hooked);
  EXPECT_EQ(waitNow(1).err, not_hooked);
  // Not mapped.
  device->mem_mapped = 0;
  EXPECT_EQ(hook(), 0);
  EXPECT_STREQ(err, "device memory region(s) must be mapped before hooking the device interrupt");
  device->mem_mapped = 1;
  // No interrupt support (a PC Card WinRT board answers so).
  device->hw_ints = 0;
  EXPECT_EQ(hook(), 0);
  EXPECT_STREQ(err, "hardware interrupt support is not currently available");
  device->hw_ints = 1;
  // A structure of an unknown version.
  QAV_INT_CONTROL ctl = control(1);
  ctl.struct_ver = 2;
  long preexisted = -1;
  EXPECT_EQ(LL_HookInterrupt(h(device), &ctl, &preexisted, err), 0);
  EXPECT_STREQ(err,
               "failed to map the supplied interrupt control structure - verify that the structure has already "
               "been initialized with LL_InitInterruptControlStruct (details: unknown or invalid interrupt control "
               "structure source version 2)");
  // A structure that does not validate.
  ctl = control(1);
  ctl.status_reg[0].chk_reg.rgn_usr_addr = kBase + 4;
  EXPECT_EQ(LL_HookInterrupt(h(device), &ctl, &preexisted, err), 0);
  EXPECT_EQ(std::string(err).rfind("failed to validate supplied interrupt control structure contents (details: "
                                   "failed to validate status_reg[0] contents",
                                   0),
            0u)
      << err;
  EXPECT_EQ(device->hooks, 0);
  EXPECT_EQ(device->int_hooked, 0u);
  EXPECT_FALSE(handlerMarkerExists(device->unique_id));

  ASSERT_EQ(hook(), 1) << err;
  EXPECT_EQ(hook(), 0);
  EXPECT_STREQ(err, "the device interrupt has already been hooked by the calling process");
  EXPECT_EQ(device->hooks, 1);
  // A hooked device is neither unmapped nor closed.
  EXPECT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 0);
  EXPECT_STREQ(err, "unhook the device interrupt before unmapping device memory");
  EXPECT_EQ(LL_CloseDevice(h(device), err), 0);
  EXPECT_STREQ(err, "unhook the device interrupt before closing the device");
  EXPECT_EQ(waitNow(0).err, "at least one status register must be specified (wait_on_regs must be non-zero)");
}

TEST_F(Hook, HookHandsTheBackEndOneEventPerUsedRegisterAndUnhookClosesThem) {
  long preexisted = -1;
  ASSERT_EQ(hook(3, &preexisted), 1) << err;
  EXPECT_EQ(preexisted, 0);
  EXPECT_TRUE(handlerMarkerExists(device->unique_id));
  EXPECT_NE(device->master_seen, nullptr);
  EXPECT_EQ(device->master_seen, device->master_unhook_event);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(device->events_seen[i] != nullptr, i < 3) << i;
  // The hook works on its validated copy: the device id is filled in.
  EXPECT_STREQ(device->int_ctl.device_id, "qav_hookfake_dev1");
  long persists = -1;
  ASSERT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << err;
  EXPECT_EQ(persists, 0);
  EXPECT_EQ(device->unhooks, 1);
  EXPECT_EQ(device->unhook_event, nullptr);
  EXPECT_EQ(device->master_unhook_event, nullptr);
  for (HANDLE e : device->status_events) EXPECT_EQ(e, nullptr);
  EXPECT_FALSE(handlerMarkerExists(device->unique_id));
  // The handles given to the back-end are closed.
  EXPECT_EQ(WaitForSingleObject(device->events_seen[0], 0), WAIT_FAILED);
}

TEST_F(Hook, AFailedHookLeavesNoEventNoMarkerAndKeepsTheBackEndText) {
  device->hook_failure = "board refused the handler";
  ASSERT_EQ(hook(), 0);
  EXPECT_STREQ(err, "device interrupt hook operation failed (details: board refused the handler)");
  EXPECT_EQ(device->unhooks, 1) << "the half-made hook is undone through the back-end";
  EXPECT_EQ(device->int_hooked, 0u);
  EXPECT_EQ(device->unhook_event, nullptr);
  EXPECT_EQ(device->master_unhook_event, nullptr);
  for (HANDLE e : device->status_events) EXPECT_EQ(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(device->events_seen[0], 0), WAIT_FAILED);
  EXPECT_FALSE(handlerMarkerExists(device->unique_id));
  // The caller may hook again once the cause is gone.
  device->hook_failure.clear();
  EXPECT_EQ(hook(), 1) << err;
}

TEST_F(Hook, AnotherProcessesHandlerRefusesASingleProcessBackEnd) {
  // Another process's marker, as its hook leaves it.
  char local[512];
  int existed = 0;
  HANDLE other = nullptr;
  std::string name = std::string("qav_int_handler_exists_") + device->unique_id;
  ASSERT_EQ(qav::openGlobalNamedObject(qav::kGsoMutex, 0, 0, name.c_str(), &existed, nullptr, &other, local), 1);
  long preexisted = -1;
  EXPECT_EQ(hook(2, &preexisted), 0);
  EXPECT_EQ(preexisted, 1);
  EXPECT_STREQ(err,
               "another process has already hooked the device interrupt and the associated driver only supports "
               "single-process hardware interrupts");
  EXPECT_EQ(device->hooks, 0);

  // A multi-process back-end compares with the installed handler's
  // structure, and only when it reports one.
  device->multi_process = 1;
  EXPECT_EQ(hook(2, &preexisted), 1) << "a marker without a handler has nothing to compare";
  long persists = -1;
  ASSERT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1);
  EXPECT_EQ(persists, 1) << "the other process still holds the marker";
  QAV_INT_CONTROL installed = device->int_ctl;
  installed.status_reg[1].chk_reg_mask = 3;
  device->installed_handler = &installed;
  EXPECT_EQ(hook(2, &preexisted), 0);
  EXPECT_STREQ(err,
               "an int handler with conflicting int control parameters is currently installed for the device "
               "(details: status_reg[1] contents do not match (details: chk_reg_mask values do not match "
               "(existing: 0x0000000000000003, new: 0x0000000000000001)))");
  installed.status_reg[1].chk_reg_mask = 1;
  EXPECT_EQ(hook(2, &preexisted), 1) << err;
  qav::closeGlobalNamedObject(other, 0, nullptr, local);
}

TEST_F(Hook, WaitsWakeLowestRegisterFirstAndRefuseOverlaps) {
  ASSERT_EQ(hook(8), 1) << err;
  SetEvent(device->status_events[5]);
  SetEvent(device->status_events[2]);
  Now first = waitNow((1ull << 2) | (1ull << 5));
  EXPECT_EQ(first.rc, 1);
  EXPECT_EQ(first.aborted, 0);
  EXPECT_EQ(first.regs, 1ull << 2);
  Now second = waitNow((1ull << 2) | (1ull << 5));
  EXPECT_EQ(second.regs, 1ull << 5);
  EXPECT_EQ(device->GetWaitMask(), 0u);

  WaitResult on_one;
  std::thread waiter = waitOn(1ull << 1, &on_one);
  ASSERT_TRUE(waitersReady(0x2));
  Now overlap = waitNow(0x3);
  EXPECT_EQ(overlap.rc, 0);
  EXPECT_EQ(overlap.err,
            "a thread within the current process is already waiting for an interrupt on an interrupt status "
            "register specified in wait_on_regs (current wait mask: 0x2, wait_on_regs: 0x3)");
  SetEvent(device->status_events[1]);
  waiter.join();
  EXPECT_EQ(on_one.rc, 1);
  EXPECT_EQ(on_one.regs, 0x2u);
}

TEST_F(Hook, UnhookWakesEveryWaiterWithAnAbort) {
  ASSERT_EQ(hook(4), 1) << err;
  WaitResult a, b, high;
  std::thread ta = waitOn(0x1, &a);
  std::thread tb = waitOn(0x6, &b);
  // Bit 40 names no register: only an abort ends this wait.
  std::thread th = waitOn(1ull << 40, &high);
  ASSERT_TRUE(waitersReady(0x7 | (1ull << 40)));
  long persists = -1;
  EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << err;
  ta.join();
  tb.join();
  th.join();
  for (const WaitResult *r : {&a, &b, &high}) {
    EXPECT_EQ(r->rc, 1) << r->err;
    EXPECT_EQ(r->aborted, 1);
    EXPECT_EQ(r->regs, 0u);
  }
  EXPECT_EQ(persists, 0);
  EXPECT_EQ(device->GetRegisterlessWaitMask(), 0u);
}

TEST_F(Hook, AWaiterThatDoesNotAnswerKeepsTheDeviceHookedUntilARetry) {
  const std::string prefix =
      "one or more threads within the current process failed to respond to 'abort wait' event prior to interrupt "
      "unhook ";
  struct Case {
    unsigned long long regs;   // what the stuck thread waits on
    const char *text;          // the unhook's text after the poll
  } cases[] = {
      {0x1, "(current wait mask: 0x1)"},
      // A wait that names only registers above 31 marks no wait flag, yet it
      // waits on this process's events all the same.
      {1ull << 40, "(current wait mask: 0x0, waits on status registers above 31 only: 0x10000000000)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(hook(2), 1) << err;
    WaitResult stuck;
    std::thread waiter = waitOn(c.regs, &stuck);
    ASSERT_TRUE(waitersReady(c.regs));
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, stuck.thread_id);
    ASSERT_NE(thread, nullptr);
    ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
    // Suspended after marking its flag: the abort cannot reach it in time.
    long persists = -1;
    const DWORD start = GetTickCount();
    EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 0);
    const DWORD took = GetTickCount() - start;
    EXPECT_GE(took, 4900u);
    EXPECT_LE(took, 6000u);
    EXPECT_EQ(std::string(err), prefix + c.text);
    // Still hooked: nothing was released, close and unmap refuse, and a wait
    // begun meanwhile returns the abort at once.
    EXPECT_EQ(device->int_hooked, 1u);
    EXPECT_EQ(LL_CloseDevice(h(device), err), 0);
    EXPECT_STREQ(err, "unhook the device interrupt before closing the device");
    Now meanwhile = waitNow(0x2);
    EXPECT_EQ(meanwhile.rc, 1);
    EXPECT_EQ(meanwhile.aborted, 1);
    EXPECT_EQ(device->unhooks, 0);
    ResumeThread(thread);
    CloseHandle(thread);
    waiter.join();
    EXPECT_EQ(stuck.aborted, 1);
    EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << err;
    EXPECT_EQ(device->unhooks, 1);
    EXPECT_EQ(device->int_hooked, 0u);
    device->unhooks = 0;
  }
}

// A back-end that refuses to let go of its handler: the device stays hooked
// with everything it holds, and the next unhook finishes the job.
TEST_F(Hook, ARefusedBackEndUnhookKeepsTheDeviceHookedUntilARepeatFinishes) {
  long preexisted = -1;
  ASSERT_EQ(hook(2, &preexisted), 1) << err;
  const HANDLE events[] = {device->unhook_event, device->master_unhook_event, device->status_events[0],
                           device->status_events[1]};
  device->unhook_refusals = 2;
  long persists = -1;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 0) << attempt;
    EXPECT_STREQ(err,
                 "failed to unhook device interrupt (pending error: <none>, unhook error: board kept its handler)");
    EXPECT_EQ(device->unhooks, attempt);
    EXPECT_EQ(device->int_hooked, 1u);
    for (HANDLE e : events) EXPECT_NE(WaitForSingleObject(e, 0), WAIT_FAILED) << "the events stay open";
    EXPECT_EQ(device->unhook_event, events[0]);
    // Other processes still see a handler installed, as the board has one.
    EXPECT_TRUE(handlerMarkerExists(device->unique_id));
    // Nothing may be made anew over it, and no wait may begin.
    EXPECT_EQ(hook(2), 0);
    EXPECT_STREQ(err, "the device interrupt has already been hooked by the calling process");
    EXPECT_EQ(device->hooks, 1);
    EXPECT_EQ(waitNow(0x1).err, "the device interrupt is not currently hooked by the calling process");
  }
  ASSERT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << err;
  EXPECT_EQ(persists, 0);
  EXPECT_EQ(device->unhooks, 3);
  EXPECT_EQ(device->int_hooked, 0u);
  for (HANDLE e : events) EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED) << "closed once the handler is gone";
  EXPECT_FALSE(handlerMarkerExists(device->unique_id));
  // Unhooked for good: a second unhook has nothing to do, and a new hook starts afresh.
  EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 0);
  EXPECT_STREQ(err, "the device interrupt is not currently hooked by the calling process");
  EXPECT_EQ(hook(2), 1) << err;
}

// Another process keeps the marker: the repeat that finishes reports what
// closing the marker found, though the marker was let go of the first time.
TEST_F(Hook, TheRepeatThatFinishesAnUnhookReportsTheMarkersPersistence) {
  char local[512];
  int existed = 0;
  HANDLE other = nullptr;
  const std::string name = std::string("qav_int_handler_exists_") + device->unique_id;
  device->multi_process = 1;
  ASSERT_EQ(hook(2), 1) << err;
  ASSERT_EQ(qav::openGlobalNamedObject(qav::kGsoMutex, 0, 0, name.c_str(), &existed, nullptr, &other, local), 1);
  device->unhook_refusals = 1;
  long persists = -1;
  EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 0);
  EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << err;
  EXPECT_EQ(persists, 1);
  qav::closeGlobalNamedObject(other, 0, nullptr, local);
}

// The clean-up of a failed hook that cannot undo the back-end's half of it:
// the device counts as hooked, so that an unhook can finish the clean-up.
TEST_F(Hook, AFailedHookWhoseCleanUpIsRefusedIsFinishedByAnUnhook) {
  device->hook_failure = "board refused the handler";
  device->unhook_refusals = 1;
  ASSERT_EQ(hook(), 0);
  EXPECT_STREQ(err,
               "failed to unhook device interrupt (pending error: device interrupt hook operation failed (details: "
               "board refused the handler), unhook error: board kept its handler)");
  EXPECT_EQ(device->int_hooked, 1u);
  EXPECT_NE(device->unhook_event, nullptr);
  long persists = -1;
  ASSERT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << err;
  EXPECT_EQ(device->unhooks, 2);
  EXPECT_EQ(device->int_hooked, 0u);
  EXPECT_EQ(device->unhook_event, nullptr);
  for (HANDLE e : device->status_events) EXPECT_EQ(e, nullptr);
  EXPECT_FALSE(handlerMarkerExists(device->unique_id));
  device->hook_failure.clear();
  EXPECT_EQ(hook(), 1) << err;
}

// A board whose driver never lets go of the handler: the release that has
// begun no longer keeps the device open. A careful board library's
// tear-down ends with nothing of the device left in the process, while a
// device hooked with no release begun still refuses to close.
TEST_F(Hook, AReleaseTheDriverRefusesForGoodEndsWithTheClose) {
  ASSERT_EQ(hook(2), 1) << err;
  const HANDLE events[] = {device->unhook_event, device->master_unhook_event, device->status_events[0],
                           device->status_events[1]};
  EXPECT_EQ(LL_CloseDevice(h(device), err), 0);
  EXPECT_STREQ(err, "unhook the device interrupt before closing the device");
  device->unhook_refusals = 1000;
  long persists = -1;
  EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 0);
  EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 0);
  const int attempts = device->unhooks;
  CIntFake::AtClose at_close;
  device->at_close = &at_close;
  ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << err;
  // The object is freed by the close: what it saw is read from `at_close`.
  EXPECT_EQ(at_close.unhooks, attempts + 1) << "the close tries the release once more";
  // The driver keeps its half of the handler until its handle closes: until
  // then the marker and the events it may signal stay.
  EXPECT_TRUE(at_close.closed);
  EXPECT_TRUE(at_close.marker);
  EXPECT_EQ(at_close.open_events, 4);
  for (HANDLE e : events) EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED) << "every event is closed";
  EXPECT_FALSE(handlerMarkerExists(device->unique_id));
  const DeviceHandle closed = h(device);
  device = nullptr;   // freed by the close
  EXPECT_EQ(LL_GetCapability(closed, QAV_CAP_HW_INTS, &persists, err), 0);
  EXPECT_STREQ(err, "the supplied device handle is not currently open");
}

// Handles that the host program closed behind the library's back: the
// release reports the failed close, and never closes that value again,
// whatever the process has since put there.
TEST_F(Hook, AHandleWhoseCloseFailedIsNeverClosedAgain) {
  struct Case {
    const char *what;
    HANDLE CIntFake::*single;   // the handle the host closes, or
    int status_index;           // the status register event of this index
    std::string text_start, text_end;
  } cases[] = {
      {"existence marker", &CIntFake::int_handler_mutex, -1,
       "failed to close interrupt handler existence mutex (pending error: <none>, close error: failed to close object "
       "handle 0x",
       " (last error = 6))"},
      {"abort event", &CIntFake::unhook_event, -1,
       "failed to close current process interrupt unhook notification event (pending error: <none>, close error: 6)",
       ""},
      {"master abort event", &CIntFake::master_unhook_event, -1,
       "failed to close master process interrupt unhook notification event (pending error: <none>, close error: 6)",
       ""},
      {"status register event", nullptr, 1,
       "failed to close interrupt notification event for status register index 1 (pending error: <none>, close "
       "error: 6)",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(hook(2), 1) << err;
    HANDLE &slot = c.single ? device->*c.single : device->status_events[c.status_index];
    const HANDLE lost = slot;
    ASSERT_TRUE(CloseHandle(lost));
    long persists = -1;
    EXPECT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 0);
    const std::string text = err;
    EXPECT_EQ(text.rfind(c.text_start, 0), 0u) << text;
    EXPECT_EQ(text.size() >= c.text_end.size() && text.compare(text.size() - c.text_end.size(), std::string::npos,
                                                               c.text_end) == 0,
              true)
        << text;
    EXPECT_EQ(slot, nullptr);
    // The host's next objects take the freed values, the lost one among them.
    std::vector<HANDLE> decoys;
    for (int i = 0; i < 8; ++i) decoys.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    bool taken = false;
    for (HANDLE d : decoys) taken = taken || d == lost;
    ASSERT_TRUE(taken) << "the value was handed out again";
    // The repeat finishes with what is left and touches none of them.
    ASSERT_EQ(LL_UnhookInterrupt(h(device), &persists, err), 1) << err;
    EXPECT_EQ(device->int_hooked, 0u);
    for (HANDLE d : decoys) EXPECT_NE(WaitForSingleObject(d, 0), WAIT_FAILED) << "the host's objects stay";
    EXPECT_FALSE(handlerMarkerExists(device->unique_id));
    for (HANDLE d : decoys) CloseHandle(d);
  }
  EXPECT_EQ(hook(2), 1) << "no marker of the device outlived its hook";
}

TEST_F(Hook, TheMastersRemovalFailsTheWaitAndLeavesTheDeviceHooked) {
  device->multi_process = 1;
  ASSERT_EQ(hook(2), 1) << err;
  WaitResult w;
  std::thread waiter = waitOn(0x1, &w);
  ASSERT_TRUE(waitersReady(0x1));
  // The back-end signals the event it was handed when the first process removes its handler.
  SetEvent(device->master_seen);
  waiter.join();
  EXPECT_EQ(w.rc, 0);
  char pid[16];
  snprintf(pid, sizeof pid, "0x%08lX", GetCurrentProcessId());
  EXPECT_EQ(w.err,
            std::string("the process which first installed the int handler for the associated device (the device "
                        "\"master\" process) has uninstalled the int handler - the \"master\" process must not "
                        "uninstall the handler until each process that subsequently installed an int handler for the "
                        "device (like the current process, PID ") +
                pid +
                ") has uninstalled its handler (common solution: restart and leave the first process that installs "
                "the device int handler running until all subsequent processes that hook the device int have "
                "terminated)");
  EXPECT_EQ(device->int_hooked, 1u);
  EXPECT_EQ(device->GetWaitMask(), 0u);
}

TEST(RegisterAccess, EachWidthReadsAndWritesOnlyItsOwnBytes) {
  CFakeDriver device;
  alignas(8) uint8_t memory[16];
  struct Case {
    uint32_t width;
    uint64_t written;   // what a write of 0x8877665544332211 leaves in the 8 bytes at offset 4
    uint64_t read;      // what a read of 0x0807060504030201 gives
  } cases[] = {
      {1, 0xAAAAAAAAAAAAAA11ull, 0x01},
      {2, 0xAAAAAAAAAAAA2211ull, 0x0201},
      {4, 0xAAAAAAAA44332211ull, 0x04030201},
      {8, 0x8877665544332211ull, 0x0807060504030201ull},
      {3, 0xAAAAAAAAAAAAAAAAull, 0},
  };
  for (const Case &c : cases) {
    RegisterDesc reg = {};
    reg.rgn_usr_addr = reinterpret_cast<uintptr_t>(memory);
    reg.offset_bytes = 4;
    reg.len_bytes = c.width;
    memset(memory, 0xAA, sizeof memory);
    device.WriteRegister(&reg, 0x8877665544332211ull);
    uint64_t at = 0;
    memcpy(&at, memory + 4, 8);
    EXPECT_EQ(at, c.written) << c.width;
    EXPECT_EQ(memory[3], 0xAA);
    EXPECT_EQ(memory[12], 0xAA);
    const uint64_t pattern = 0x0807060504030201ull;
    memcpy(memory + 4, &pattern, 8);
    EXPECT_EQ(device.ReadRegister(&reg), c.read) << c.width;
  }
}

}  // namespace
