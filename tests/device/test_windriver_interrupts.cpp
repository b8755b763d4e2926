// WinDriver interrupts through the simulated kernel plug-in: every record the
// prepare, hook and unhook send (against bytes written out here from the
// plug-in interface), the flags that decide what an unhook undoes, the
// master and a later hooker of one device, the refused plug-in versions, and
// the interrupt capability under this 64-bit Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "qav_install.h"
#include "simmachine.h"
#include "wdcard.h"
#include "windriver.h"

namespace {

// The request codes as the 32-bit layout numbers them. code() adds the fixture parameter, so under
// the 64-bit layout kPluginOpen is sent as 0x9538346F and kIntEnable as 0x953836DB.
constexpr DWORD kPluginOpen = 0x9538246F, kPluginClose = 0x95382473, kPluginCall = 0x95382477,
                kIntEnable = 0x953826DB, kIntDisable = 0x953826EF;
// The base of the card's single 0x1000-byte memory section. The tests reach the status registers
// at +0x10 and +0x14 and the disable register at +0x40 as offsets from it.
constexpr uint32_t kSection = 0xF0000000;
// The unique id the opened card carries. It is expected right after the version word in several
// plug-in payloads, and it is the key for pluginDevice lookups.
const char kUniqueId[] = "qav_wdsim_dev2";

// Copies four bytes starting at offset `at` in host byte order. The caller must keep at + 4 within
// b.size().
uint32_t u32Of(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v = 0;
  memcpy(&v, &b[at], 4);
  return v;
}

// What a 32-bit address field points at in this process.
const uint8_t *at(uint32_t field) {
  // Goes through int32_t and int64_t so the field is sign-extended, not zero-extended, before it
  // becomes a pointer. On a 64-bit build a field of 0x80000000 gives 0xFFFFFFFF80000000; on a
  // 32-bit build the value is unchanged.
  return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(static_cast<int64_t>(static_cast<int32_t>(field))));
}

// Writes each value as four bytes, low byte first, so words({1, 0}) is 01 00 00 00 00 00 00 00.
// The expected records are built this way and then padded with zeros by resize.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// The device object's address is itself the handle that the LL_ functions take.
DeviceHandle h(qav::CDriver *device) { return reinterpret_cast<DeviceHandle>(device); }

// The parameter is the request-code offset: 0 selects the 32-bit layout and 0x1000 the 64-bit one.
// The same value decides which types flags() and setHandlerExists() cast to.
class WinDriverInterrupts : public ::testing::TestWithParam<DWORD> {
 protected:
  // Messages are cut to QAV_ERROR_TEXT_SIZE - 1 characters, and OddPluginAnswers checks exactly
  // that cut.
  char err[QAV_ERROR_TEXT_SIZE] = "";
  DWORD offset = GetParam();
  int card = -1;
  DevMem mem;
  // Built from the mapped memory by open() and reassigned on every open(). A test that needs an
  // earlier device's control must copy it first.
  QAV_INT_CONTROL ctl;
  HANDLE master = nullptr;
  // Only events[0] and events[1] are created. The rest stay null, and TearDown skips them. The
  // add-listener payload carries these two after the master event.
  HANDLE events[32] = {};

  // Resets the machine first so each test starts with no driver, plug-in or card left over.
  // Version 2 of the plug-in is the only one prepare accepts (see
  // UnsupportedPluginVersionsAreRefusedAndClosed). The card gets interrupt item 5.
  void SetUp() override {
    ASSERT_TRUE(qavsim::resetMachine());
    ASSERT_TRUE(qavsim::installWinDriver("wdsim"));
    ASSERT_TRUE(qavsim::installKernelPlugin("QAVKP", 2));
    // The "4.10" passed here reappears as "v4.10" in the version-refusal messages.
    ASSERT_EQ(QAV_DLL_InitLibrary("4.10"), 1);
    card = qavsim::addWinDriverCard(qavsim::WinDriverCard(wdcard::kVendor, wdcard::kDevice, wdcard::kBus, wdcard::kSlot, wdcard::kFunc).section(kSection, 0x1000).interrupt(5));
    // The master event is manual-reset, so it stays signalled until a test looks at it. The
    // per-register events auto-reset.
    master = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (int i = 0; i < 2; ++i) events[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  void TearDown() override {
    // Walks the global list of open devices so that a test which stopped at a failed ASSERT still
    // unmaps and closes its devices before the next test. The persists output is not looked at.
    for (qav::CDriver *&slot : qav::openDeviceList) {
      if (!slot) continue;
      long persists = 0;
      slot->UnmapMemory(&persists, err);
      slot->CloseDevice(err, nullptr);
    }
    CloseHandle(master);
    for (HANDLE e : events)
      if (e) CloseHandle(e);
  }
  DWORD code(DWORD layout32) const { return layout32 + offset; }
  // Passes true to wdcard::open for the 64-bit layout. It then maps region 1 into mem, builds ctl
  // from that mapping and validates it; the control can only be built after the mapping. nullptr
  // is returned only when the open fails; a failed map or validation is recorded but the device is
  // still returned.
  qav::CDriver *open() {
    qav::CDriver *device = nullptr;
    const int opened = wdcard::open(offset != 0, 2, &device, err);
    EXPECT_EQ(opened, 1) << err;
    if (!opened) return nullptr;
    long preexisted = 0;
    EXPECT_EQ(LL_MapMemoryRegions(h(device), 1, 0, &mem, &preexisted, err), 1) << err;
    ctl = wdcard::control(mem);
    EXPECT_EQ(device->ValidateIntControl(&ctl, err), 1) << err;
    return device;
  }
  // As if the plug-in had answered the query otherwise.
  void setHandlerExists(qav::CDriver *device, uint32_t exists) {
    // Writes the flag straight into the driver-side state, bypassing the plug-in. This makes the
    // hook act on a belief the plug-in does not share.
    if (offset) {
      static_cast<qav::CWinDriver64 *>(device)->wd()->handler_exists = exists;
    } else {
      static_cast<qav::CWinDriver32 *>(device)->wd()->handler_exists = exists;
    }
  }
  template <class P>
  static P *paramsOf(qav::CDriver *device) {
    // Unchecked cast: P must match the layout chosen by offset, as flags() ensures.
    return static_cast<P *>(device->params);
  }
  // The flags of either layout's params record.
  std::vector<uint32_t> flags(qav::CDriver *device) {
    // The order is kp_open, kp_versions_valid, handler_exists, int_enabled, listeners_added. Tests
    // compare the whole vector; {1, 1, 0, 1, 1}, for instance, means open, versions accepted,
    // handler not found at prepare, enabled by this device, and listening.
    if (offset) {
      auto *p = paramsOf<qav::WinDriverParams<qav::WinDriverLayout64>>(device);
      return {p->kp_open, p->kp_versions_valid, p->handler_exists, p->int_enabled, p->listeners_added};
    }
    auto *p = paramsOf<qav::WinDriverParams<qav::WinDriverLayout32>>(device);
    return {p->kp_open, p->kp_versions_valid, p->handler_exists, p->int_enabled, p->listeners_added};
  }
  // Keeps only the request records, so the counts in the tests leave out every other kind of
  // journal entry.
  std::vector<qavsim::JournalRecord> requests() {
    std::vector<qavsim::JournalRecord> out;
    for (const qavsim::JournalRecord &r : qavsim::journal())
      if (r.kind == qavsim::JournalRecord::kRequest) out.push_back(r);
    return out;
  }
  // PrepareInterrupt reports through max_ver the highest int-control version it handles. Every
  // successful prepare in these tests must report 1; after a failure max_ver is not checked.
  int prepare(qav::CDriver *device, long *handler_exists, QAV_INT_CONTROL *installed) {
    uint32_t max_ver = 0;
    const int result = device->PrepareInterrupt(&max_ver, handler_exists, installed, err);
    if (result) {
      EXPECT_EQ(max_ver, 1u);
    }
    return result;
  }
};

INSTANTIATE_TEST_SUITE_P(Layouts, WinDriverInterrupts, ::testing::Values(0u, 0x1000u),
                         [](const ::testing::TestParamInfo<DWORD> &info) {
                           // Names each instance after its layout, e.g.
                           // Layouts/WinDriverInterrupts.OddPluginAnswers/layout64.
                           return std::string(info.param ? "layout64" : "layout32");
                         });

TEST_P(WinDriverInterrupts, TheMasterSendsEveryRecordAndUndoesItInOrder) {
  qav::CDriver *device = open();
  ASSERT_NE(device, nullptr);
  // Cleared after open() so that only prepare's requests are counted below.
  qavsim::clearJournal();
  long handler_exists = -1;
  static QAV_INT_CONTROL installed;
  ASSERT_EQ(prepare(device, &handler_exists, &installed), 1) << err;
  EXPECT_EQ(handler_exists, 0);
  EXPECT_EQ(flags(device), (std::vector<uint32_t>{1, 1, 0, 0, 0}));
  std::vector<qavsim::JournalRecord> r = requests();
  // Three requests: the plug-in open, then two plug-in calls. Each is sent overlapped with 16
  // bytes in and 4 out.
  ASSERT_EQ(r.size(), 3u);
  for (const qavsim::JournalRecord &req : r) {
    EXPECT_EQ(req.in_size, 16u);
    EXPECT_EQ(req.out_size, 4u);
    EXPECT_TRUE(req.overlapped);
    EXPECT_EQ(req.error, 0u);
  }
  // Open: handle 0, the upper-cased name, 0, the open data (version 1, unique id).
  EXPECT_EQ(r[0].code, code(kPluginOpen));
  EXPECT_EQ(u32Of(r[0].record, 0), 0u);
  EXPECT_STREQ(reinterpret_cast<const char *>(at(u32Of(r[0].record, 4))), "QAVKP");
  EXPECT_EQ(u32Of(r[0].record, 8), 0u);
  const uint8_t *open_data = at(u32Of(r[0].record, 12));
  std::vector<uint8_t> expected_open = words({1});
  expected_open.resize(68, 0);
  memcpy(&expected_open[4], kUniqueId, strlen(kUniqueId));
  EXPECT_EQ(std::vector<uint8_t>(open_data, open_data + 68), expected_open) << "the open data lives on";
  // Offset 0 of a call record carries this handle, and offset 4 the plug-in message number.
  // pluginMessage takes that same number and returns its payload.
  const uint32_t plugin = 1;   // the simulated plug-in's first handle
  EXPECT_EQ(r[1].code, code(kPluginCall));
  EXPECT_EQ(u32Of(r[1].record, 0), plugin);
  EXPECT_EQ(u32Of(r[1].record, 4), 0u) << "version";
  EXPECT_EQ(u32Of(r[2].record, 4), 4u) << "is-hooked";
  EXPECT_EQ(qavsim::pluginMessage(0), words({1, 0}));
  // The is-hooked query payload is 9456 bytes: the version word, the unique id from byte 4, and
  // zeros after it.
  std::vector<uint8_t> query = words({1});
  query.resize(9456, 0);
  memcpy(&query[4], kUniqueId, strlen(kUniqueId));
  EXPECT_EQ(qavsim::pluginMessage(4), query);

  qavsim::clearJournal();
  // After the hook, handler_exists stays 0 while int_enabled and listeners_added become 1: this
  // device installed the handler itself.
  ASSERT_EQ(device->HookInterrupt(&ctl, master, events, err), 1) << err;
  EXPECT_EQ(flags(device), (std::vector<uint32_t>{1, 1, 0, 1, 1}));
  r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].code, code(kIntEnable));
  EXPECT_EQ(r[0].in_size, 56u);
  // With card index 0 the expected handle is 0x7000.
  const uint32_t kernel_handle = 0x7000 + static_cast<uint32_t>(card);   // the simulated driver's interrupt handle
  // The enable record's layout: kernel handle, three zero words, plug-in handle, a zero word, then
  // at byte 24 the address of the copied control. That address is read back from the record
  // because its value cannot be known in advance. The record is zero-padded to 56 bytes.
  std::vector<uint8_t> enable = words({kernel_handle, 0, 0, 0, plugin, 0, u32Of(r[0].record, 24)});
  enable.resize(56, 0);
  EXPECT_EQ(r[0].record, enable);
  EXPECT_EQ(memcmp(at(u32Of(r[0].record, 24)), &ctl, sizeof ctl), 0) << "the copy stays while the handler is enabled";
  qavsim::PluginDevice state = qavsim::pluginDevice(kUniqueId);
  EXPECT_TRUE(state.hooked);
  EXPECT_EQ(state.master_pid, GetCurrentProcessId());
  EXPECT_EQ(state.listener_pids, std::vector<DWORD>{GetCurrentProcessId()});
  EXPECT_EQ(r[1].code, code(kPluginCall));
  EXPECT_EQ(u32Of(r[1].record, 4), 2u) << "add listener";
  // The add-listener payload is 856 bytes: the version word, 4 at byte 516, the unique id at 520,
  // the master event at 584, the event count 2 at 596, and both events at 600. Each handle takes
  // eight bytes under both layouts.
  std::vector<uint8_t> add = words({1});
  add.resize(856, 0);
  const uint32_t four = 4, two = 2;
  memcpy(&add[516], &four, 4);
  memcpy(&add[520], kUniqueId, strlen(kUniqueId));
  const int64_t handles[3] = {reinterpret_cast<intptr_t>(master), reinterpret_cast<intptr_t>(events[0]),
                              reinterpret_cast<intptr_t>(events[1])};
  memcpy(&add[584], &handles[0], 8);
  memcpy(&add[596], &two, 4);
  memcpy(&add[600], &handles[1], 16);
  EXPECT_EQ(qavsim::pluginMessage(2), add);

  // A raised interrupt on register 1 is recognised and cleared through the
  // kernel addresses and wakes this process on that register.
  EXPECT_EQ(qavsim::raiseWinDriverInterrupt(card, kSection + 0x14, 4, 0x1), 1);
  // The status register at +0x14 belongs to events[1], just as +0x10 belongs to events[0]. So only
  // events[1] is signalled, and the raise returns 1, one listener woken.
  EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(events[0], 0), static_cast<DWORD>(WAIT_TIMEOUT));
  uint32_t status = 0xFFFFFFFF;
  ASSERT_TRUE(qavsim::readDeviceMemory(card, kSection + 0x14, &status, 4));
  EXPECT_EQ(status, 0u) << "cleared";
  // +0x20 is not a status register in the validated control, so the raise returns -1.
  EXPECT_EQ(qavsim::raiseWinDriverInterrupt(card, kSection + 0x20, 4, 0x1), -1) << "not a status register";

  // A known value is put in the disable register so the unhook's masked write shows in
  // disable_values.
  const uint32_t before = 0x1234;
  ASSERT_TRUE(qavsim::writeDeviceMemory(card, kSection + 0x40, &before, 4));
  qavsim::clearJournal();
  // The unhook sends three requests in order: remove listener, disable, then close the plug-in.
  // Afterwards every flag is back to 0.
  ASSERT_EQ(device->UnhookInterrupt(&ctl, err), 1) << err;
  EXPECT_EQ(flags(device), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
  r = requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(u32Of(r[0].record, 4), 3u) << "remove listener";
  std::vector<uint8_t> remove = words({1});
  remove.resize(68, 0);
  memcpy(&remove[4], kUniqueId, strlen(kUniqueId));
  EXPECT_EQ(qavsim::pluginMessage(3), remove);
  EXPECT_EQ(r[1].code, code(kIntDisable));
  enable[32] = 1;   // the enable's output travels back unchanged
  EXPECT_EQ(r[1].record, enable);
  EXPECT_EQ(r[2].code, code(kPluginClose));
  EXPECT_EQ(u32Of(r[2].record, 0), plugin);
  state = qavsim::pluginDevice(kUniqueId);
  EXPECT_FALSE(state.hooked);
  // The disable register was written (0x1234 AND 0xFF00) before the disable arrived.
  EXPECT_EQ(state.disable_values, std::vector<uint64_t>{0x1200});

  // A second unhook succeeds and sends nothing, because every flag that would call for a request
  // is already clear.
  qavsim::clearJournal();
  EXPECT_EQ(device->UnhookInterrupt(&ctl, err), 1) << err;
  EXPECT_TRUE(requests().empty()) << "nothing left to undo";
}

// The first device installs and enables the handler as master. A second device on the same card
// prepares against it and only adds a listener.
TEST_P(WinDriverInterrupts, ALaterHookerOnlyListensAndLeavesTheHandler) {
  qav::CDriver *first = open();
  ASSERT_NE(first, nullptr);
  long handler_exists = -1;
  static QAV_INT_CONTROL installed;
  ASSERT_EQ(prepare(first, &handler_exists, &installed), 1) << err;
  ASSERT_EQ(first->HookInterrupt(&ctl, master, events, err), 1) << err;
  // The copy is needed because open() for the later device overwrites ctl.
  static QAV_INT_CONTROL first_ctl;
  first_ctl = ctl;

  qav::CDriver *later = open();
  ASSERT_NE(later, nullptr);
  HANDLE later_master = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE later_events[32] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  qavsim::clearJournal();
  // prepare on the later device finds the handler: handler_exists becomes 1 and installed receives
  // the master's control.
  ASSERT_EQ(prepare(later, &handler_exists, &installed), 1) << err;
  EXPECT_EQ(handler_exists, 1);
  EXPECT_EQ(memcmp(&installed, &first_ctl, sizeof ctl), 0) << "the installed structure, in the latest version";
  ASSERT_EQ(later->HookInterrupt(&ctl, later_master, later_events, err), 1) << err;
  // {1, 1, 1, 0, 1}: the handler was already installed, so this device never enables it but does
  // listen.
  EXPECT_EQ(flags(later), (std::vector<uint32_t>{1, 1, 1, 0, 1}));
  for (const qavsim::JournalRecord &r : requests()) EXPECT_NE(r.code, code(kIntEnable));
  // Both listeners are woken by one raise on +0x10, so the count is 2.
  EXPECT_EQ(qavsim::raiseWinDriverInterrupt(card, kSection + 0x10, 4, 0x1), 2) << "both listeners";
  EXPECT_EQ(WaitForSingleObject(later_events[0], 0), WAIT_OBJECT_0);

  // The master's removal tells the later listener.
  ASSERT_EQ(first->UnhookInterrupt(&ctl, err), 1) << err;
  EXPECT_EQ(WaitForSingleObject(later_master, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(master, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "its own listener was removed first";

  const uint32_t before = 0x1234;
  ASSERT_TRUE(qavsim::writeDeviceMemory(card, kSection + 0x40, &before, 4));
  qavsim::clearJournal();
  // The later device never enabled the handler, so its unhook sends only remove-listener and
  // close. The disable register keeps 0x1234.
  ASSERT_EQ(later->UnhookInterrupt(&ctl, err), 1) << err;
  std::vector<qavsim::JournalRecord> r = requests();
  ASSERT_EQ(r.size(), 2u) << "remove listener and close, no disable";
  EXPECT_EQ(u32Of(r[0].record, 4), 3u);
  EXPECT_EQ(r[1].code, code(kPluginClose));
  uint32_t after = 0;
  ASSERT_TRUE(qavsim::readDeviceMemory(card, kSection + 0x40, &after, 4));
  EXPECT_EQ(after, before) << "no disable register written";
  CloseHandle(later_master);
  CloseHandle(later_events[0]);
  CloseHandle(later_events[1]);
}

// The plug-in holds a listener's events from the add-listener on, as a
// kernel holds objects. The host closes a status register's event behind the
// hooker's back and its next event takes the value: an interrupt still
// signals the event the listener was given (seen here through a handle the
// test kept to it), or, when nothing else holds that event, signals it
// alone, and never the host's new event.
TEST_P(WinDriverInterrupts, AnInterruptSignalsTheEventsGivenAtTheHookWhateverTheirValuesNameNow) {
  // Two passes. In the first, a duplicated handle keeps the original event alive after the close;
  // in the second, closing the value ends it for this process.
  for (bool kept : {true, false}) {
    const char *what = kept ? "event still held by the test" : "event closed for good";
    qav::CDriver *device = open();
    ASSERT_NE(device, nullptr) << what;
    long handler_exists = -1;
    static QAV_INT_CONTROL installed;
    ASSERT_EQ(prepare(device, &handler_exists, &installed), 1) << what << ": " << err;
    ASSERT_EQ(device->HookInterrupt(&ctl, master, events, err), 1) << what << ": " << err;
    // The hook's value is kept so the new event can be checked to reuse it. The test assumes the
    // process hands out the same value again and fails otherwise.
    const HANDLE value = events[0];
    HANDLE given = nullptr;
    if (kept) {
      ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), value, GetCurrentProcess(), &given, 0, FALSE, DUPLICATE_SAME_ACCESS));
    }
    ASSERT_TRUE(CloseHandle(value)) << what;
    events[0] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(events[0], value) << "the process handed the value out again";
    // The raise still counts one listener, whether or not the original event survives in this
    // process.
    EXPECT_EQ(qavsim::raiseWinDriverInterrupt(card, kSection + 0x10, 4, 0x1), 1) << what;
    EXPECT_EQ(WaitForSingleObject(events[0], 0), static_cast<DWORD>(WAIT_TIMEOUT)) << what;
    if (kept) {
      EXPECT_EQ(WaitForSingleObject(given, 0), WAIT_OBJECT_0) << what;
      CloseHandle(given);
    }
    // Unhook, unmap and close in that order, so the next pass opens the device as new.
    ASSERT_EQ(device->UnhookInterrupt(&ctl, err), 1) << what << ": " << err;
    long persists = -1;
    ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << what << ": " << err;
    ASSERT_EQ(LL_CloseDevice(h(device), err), 1) << what << ": " << err;
  }
}

// A second device is prepared while the first holds the handler. Its handler_exists is then forced
// back to 0, so its hook asks to enable a handler the plug-in already has.
TEST_P(WinDriverInterrupts, ARefusedEnableNamesThePluginsReason) {
  qav::CDriver *first = open();
  ASSERT_NE(first, nullptr);
  long handler_exists = -1;
  static QAV_INT_CONTROL installed;
  ASSERT_EQ(prepare(first, &handler_exists, &installed), 1) << err;
  ASSERT_EQ(first->HookInterrupt(&ctl, master, events, err), 1) << err;
  qav::CDriver *second = open();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(prepare(second, &handler_exists, &installed), 1) << err;
  // As if the handler had appeared after the query.
  setHandlerExists(second, 0);
  EXPECT_EQ(second->HookInterrupt(&ctl, master, events, err), 0);
  EXPECT_STREQ(err, "failed to enable kernel plugin interrupt handler (details: an interrupt handler is already "
                    "installed for 'qav_wdsim_dev2')");
  // int_enabled stays 0 after the refused enable, so the unhook below sends no disable for this
  // device.
  EXPECT_EQ(flags(second), (std::vector<uint32_t>{1, 1, 0, 0, 0}));
  ASSERT_EQ(second->UnhookInterrupt(&ctl, err), 1) << err;
  ASSERT_EQ(first->UnhookInterrupt(&ctl, err), 1) << err;
}

TEST_P(WinDriverInterrupts, OddPluginAnswers) {
  qav::CDriver *first = open();
  ASSERT_NE(first, nullptr);
  long handler_exists = -1;
  static QAV_INT_CONTROL installed;
  // Add-listener refused with a details text that fills its field.
  ASSERT_TRUE(qavsim::setPluginAnswers(0, std::string(512, 'd')));
  ASSERT_EQ(prepare(first, &handler_exists, &installed), 1) << err;
  EXPECT_EQ(first->HookInterrupt(&ctl, master, events, err), 0);
  // The whole field and nothing past it; the error text then cuts the message.
  const std::string full =
      "failed to register for interrupt event notifications from the driver (details: " + std::string(512, 'd') + ")";
  // The error is the full text cut to QAV_ERROR_TEXT_SIZE - 1 characters, which leaves room for
  // the terminating null.
  EXPECT_EQ(std::string(err), full.substr(0, QAV_ERROR_TEXT_SIZE - 1));
  // The enable succeeded before the listener was refused, so int_enabled is 1 and listeners_added
  // 0. The unhook then clears both.
  EXPECT_EQ(flags(first), (std::vector<uint32_t>{1, 1, 0, 1, 0})) << "the handler stays installed until the unhook";
  ASSERT_EQ(first->UnhookInterrupt(&ctl, err), 1) << err;
  EXPECT_EQ(flags(first), (std::vector<uint32_t>{0, 0, 0, 0, 0}));

  // An installed structure that claims version 2 cannot be taken over.
  ASSERT_TRUE(qavsim::setPluginAnswers(0, ""));
  ASSERT_EQ(prepare(first, &handler_exists, &installed), 1) << err;
  ASSERT_EQ(first->HookInterrupt(&ctl, master, events, err), 1) << err;
  ASSERT_TRUE(qavsim::setPluginAnswers(2, ""));
  qav::CDriver *second = open();
  ASSERT_NE(second, nullptr);
  // With the first device hooked and the changed answer in place, prepare on a second device
  // fails. The rfind(..., 0) == 0 test is a starts-with check on the message prefix.
  EXPECT_EQ(prepare(second, &handler_exists, &installed), 0);
  EXPECT_EQ(std::string(err).rfind("failed to map existing kernel plugin int control structure to the latest version "
                                   "(details: ",
                                   0),
            0u)
      << err;
  ASSERT_EQ(second->UnhookInterrupt(&ctl, err), 1) << err;
  ASSERT_EQ(first->UnhookInterrupt(&ctl, err), 1) << err;
}

TEST_P(WinDriverInterrupts, UnsupportedPluginVersionsAreRefusedAndClosed) {
  struct Row {
    uint32_t version;
    std::string message;
  };
  // The text names the library file of the build.
  const std::string file = qavtest::kBuild64 ? "qav_install_64.dll" : "qav_install.dll";
  const Row rows[] = {
      {0, "failed to initialize interface to kernel plugin 'QAVKP' (details: detected unexpected kernel plugin version 0)"},
      {1, "detected version 1 of kernel plugin 'QAVKP' - this version is not supported by the currently-executing "
          "version v4.10 of " + file + " (minimum supported version: 2, maximum supported version: 2)"},
      {3, "detected version 3 of kernel plugin 'QAVKP' - this version is not supported by the currently-executing "
          "version v4.10 of " + file + " (minimum supported version: 2, maximum supported version: 2)"},
  };
  qav::CDriver *device = open();
  ASSERT_NE(device, nullptr);
  // Each row replaces the installed plug-in and reuses the same open device.
  for (const Row &row : rows) {
    ASSERT_TRUE(qavsim::installKernelPlugin("QAVKP", row.version));
    long handler_exists = -1;
    static QAV_INT_CONTROL installed;
    EXPECT_EQ(prepare(device, &handler_exists, &installed), 0);
    EXPECT_EQ(err, row.message);
    // The plug-in was opened (kp_open 1) but its version was refused (kp_versions_valid 0). That
    // is why the unhook below still owes a close.
    EXPECT_EQ(flags(device), (std::vector<uint32_t>{1, 0, 0, 0, 0})) << row.version;
    // The frame's clean-up closes the plug-in again.
    qavsim::clearJournal();
    ASSERT_EQ(device->UnhookInterrupt(&ctl, err), 1) << err;
    std::vector<qavsim::JournalRecord> r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, code(kPluginClose));
    EXPECT_EQ(flags(device)[0], 0u);
  }
}

// Each refusal is checked for the flags it leaves behind and for what the following unhook sends.
TEST_P(WinDriverInterrupts, HookRefusalsLeaveOnlyWhatTheUnhookUndoes) {
  qav::CDriver *device = open();
  ASSERT_NE(device, nullptr);
  // The plug-in is not open yet.
  EXPECT_EQ(device->HookInterrupt(&ctl, master, events, err), 0);
  EXPECT_STREQ(err, "the device kernel plugin has not been loaded");
  // A plug-in of another name cannot be opened.
  ASSERT_TRUE(qavsim::installKernelPlugin("OTHER", 2));
  long handler_exists = -1;
  static QAV_INT_CONTROL installed;
  EXPECT_EQ(prepare(device, &handler_exists, &installed), 0);
  char expected[200];
  // Only a plug-in named OTHER exists, so opening QAVKP fails. The status is printed in hex and
  // the last error is 0. No flag is set, so nothing is left for an unhook to undo.
  snprintf(expected, sizeof expected, "failed to open kernel plugin 'QAVKP' (status: 0x%lx, last error: 0)", 0x2000000BUL);
  EXPECT_STREQ(err, expected);
  EXPECT_EQ(flags(device), (std::vector<uint32_t>{0, 0, 0, 0, 0}));

  // Listeners refused: the handler went away between the query and the add.
  ASSERT_TRUE(qavsim::installKernelPlugin("QAVKP", 2));
  ASSERT_EQ(prepare(device, &handler_exists, &installed), 1) << err;
  // Forcing handler_exists to 1 makes the hook skip the enable and go straight to add-listener.
  // The plug-in refuses it because no handler is installed.
  setHandlerExists(device, 1);
  EXPECT_EQ(device->HookInterrupt(&ctl, master, events, err), 0);
  EXPECT_STREQ(err, "failed to register for interrupt event notifications from the driver (details: no interrupt "
                    "handler is installed)");
  qavsim::clearJournal();
  ASSERT_EQ(device->UnhookInterrupt(&ctl, err), 1) << err;
  // Neither the enable nor the listener took effect, so the unhook sends only the plug-in close.
  ASSERT_EQ(requests().size(), 1u) << "only the close";

  // Without a registration nothing is sent.
  long persists = 0;
  // After the unmap, the hook fails on the missing registration before any other check.
  ASSERT_EQ(LL_UnmapMemoryRegions(h(device), &persists, err), 1) << err;
  EXPECT_EQ(device->HookInterrupt(&ctl, master, events, err), 0);
  EXPECT_STREQ(err, "device resources have not been registered");
}

TEST_P(WinDriverInterrupts, ACardWithoutAnInterruptItemCannotBeHooked) {
  // The machine is reset again so that the card SetUp added, which has an interrupt, is replaced
  // by one without it. card is overwritten to match.
  ASSERT_TRUE(qavsim::resetMachine());
  ASSERT_TRUE(qavsim::installWinDriver("wdsim"));
  ASSERT_TRUE(qavsim::installKernelPlugin("QAVKP", 2));
  card = qavsim::addWinDriverCard(
      qavsim::WinDriverCard(wdcard::kVendor, wdcard::kDevice, wdcard::kBus, wdcard::kSlot, wdcard::kFunc).section(kSection, 0x1000));
  qav::CDriver *device = open();
  ASSERT_NE(device, nullptr);
  long handler_exists = -1;
  static QAV_INT_CONTROL installed;
  ASSERT_EQ(prepare(device, &handler_exists, &installed), 1) << err;
  qavsim::clearJournal();
  // The hook fails before any request is sent, and the unhook afterwards still returns 1.
  EXPECT_EQ(device->HookInterrupt(&ctl, master, events, err), 0);
  EXPECT_STREQ(err, "the device does not support an interrupt");
  EXPECT_TRUE(requests().empty());
  ASSERT_EQ(device->UnhookInterrupt(&ctl, err), 1) << err;
}

TEST_P(WinDriverInterrupts, ThisSixtyFourBitWindowsOffersNoInterrupts) {
  // Runs only on 64-bit Windows. There, LL_HookInterrupt refuses with the message below even
  // though the card has an interrupt.
  if (!qavtest::onWindows64()) GTEST_SKIP() << "this Windows is 32-bit";
  qav::CDriver *device = open();
  ASSERT_NE(device, nullptr);
  long preexisted = -1;
  EXPECT_EQ(LL_HookInterrupt(h(device), &ctl, &preexisted, err), 0);
  EXPECT_STREQ(err, "hardware interrupt support is not currently available");
}

// One hooking process, driven a step at a time through its named events.
class Hooker {
 public:
  // The three named auto-reset events are created before the helper starts, and the old log is
  // deleted, so lines() sees only this run. The helper gets the log path, the event-name prefix
  // and the step letters on its command line.
  Hooker(const std::string &name, const std::string &steps)
      : prefix_("qav_wdint_" + name), log_(qavtest::programFolder() + "\\wdint_" + name + ".log") {
    go_ = CreateEventA(nullptr, FALSE, FALSE, (prefix_ + "_go").c_str());
    done_ = CreateEventA(nullptr, FALSE, FALSE, (prefix_ + "_done").c_str());
    woke_ = CreateEventA(nullptr, FALSE, FALSE, (prefix_ + "_woke").c_str());
    DeleteFileA(log_.c_str());
    process_.reset(new qavtest::RunningHelper("wdint_helper.exe", "winxp", log_ + " " + prefix_ + " " + steps));
  }
  // The helper is released before its events are closed.
  ~Hooker() {
    process_.reset();
    CloseHandle(go_);
    CloseHandle(done_);
    CloseHandle(woke_);
  }
  // Releases one step with go, then waits up to 20 seconds for done. It returns false on a
  // timeout.
  bool step() {
    SetEvent(go_);
    return WaitForSingleObject(done_, 20000) == WAIT_OBJECT_0;
  }
  // Waits up to 20 seconds for the helper to signal woke.
  bool woken() { return WaitForSingleObject(woke_, 20000) == WAIT_OBJECT_0; }
  DWORD pid() const { return process_->pid(); }
  bool finish() {
    // Starts at 1, so finish() is true only if the wait succeeds and the exit code really is 0.
    DWORD code = 1;
    return process_->wait(20000, &code) && code == 0;
  }
  // An absent log gives no lines. Trailing newlines, carriage returns and spaces are stripped from
  // each line, so comparisons ignore line endings.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    FILE *file = fopen(log_.c_str(), "r");
    if (!file) return out;
    char line[1024];
    while (fgets(line, sizeof line, file)) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
      out.push_back(text);
    }
    fclose(file);
    return out;
  }

 private:
  std::string prefix_, log_;
  HANDLE go_, done_, woke_;
  std::unique_ptr<qavtest::RunningHelper> process_;
};

// Two real processes under 32-bit Windows, where WinDriver offers
// interrupts: the master installs the handler, a later process only listens.
TEST(WinDriverInterruptProcesses, MasterAndListenerShareOneHandler) {
  // The same machine setup as the fixture, built here because this test runs real helper processes
  // instead of one device per process.
  ASSERT_TRUE(qavsim::resetMachine());
  ASSERT_TRUE(qavsim::installWinDriver("wdsim"));
  ASSERT_TRUE(qavsim::installKernelPlugin("QAVKP", 2));
  const int card = qavsim::addWinDriverCard(qavsim::WinDriverCard(wdcard::kVendor, wdcard::kDevice, wdcard::kBus, wdcard::kSlot, wdcard::kFunc).section(kSection, 0x1000).interrupt(5));
  ASSERT_GE(card, 0);

  // Each process runs its own step letters; the comments beside each step() say what that step is.
  Hooker master("master", "hwwu");
  Hooker listener("listener", "hwwuhwu");
  Hooker conflicting("conflicting", "c");
  ASSERT_TRUE(master.step());     // hook
  ASSERT_TRUE(master.step());     // wait
  // The conflicting process runs its single step and exits with code 0 even though its hook was
  // refused, as its log line shows.
  ASSERT_TRUE(conflicting.step());
  ASSERT_TRUE(conflicting.finish());
  ASSERT_TRUE(listener.step());   // hook
  ASSERT_TRUE(listener.step());   // wait
  // The listener ids are kept in hook order: the master first, then the listener.
  EXPECT_EQ(qavsim::pluginDevice(kUniqueId).listener_pids, (std::vector<DWORD>{master.pid(), listener.pid()}));

  // One raise wakes both.
  EXPECT_EQ(qavsim::raiseWinDriverInterrupt(card, kSection + 0x10, 4, 0x1), 2);
  EXPECT_TRUE(master.woken());
  EXPECT_TRUE(listener.woken());
  // Each process goes back to waiting for the next raise.
  ASSERT_TRUE(master.step());     // wait again
  ASSERT_TRUE(listener.step());

  // The listener's unhook removes its listener and writes no register.
  const uint32_t before = 0x1234;
  ASSERT_TRUE(qavsim::writeDeviceMemory(card, kSection + 0x40, &before, 4));
  ASSERT_TRUE(listener.step());   // unhook
  // Only the master's listener is left after the listener's unhook, and the disable register keeps
  // 0x1234.
  EXPECT_EQ(qavsim::pluginDevice(kUniqueId).listener_pids, std::vector<DWORD>{master.pid()});
  uint32_t after = 0;
  ASSERT_TRUE(qavsim::readDeviceMemory(card, kSection + 0x40, &after, 4));
  EXPECT_EQ(after, before);
  ASSERT_TRUE(listener.step());   // hook again
  ASSERT_TRUE(listener.step());   // wait

  // The master's unhook disables the device first, then removes the handler;
  // the listener's wait learns of it.
  ASSERT_TRUE(master.step());     // unhook
  EXPECT_TRUE(listener.woken());
  // The master's unhook left disable_values at a single 0x1200; the listener's unhooks added none.
  qavsim::PluginDevice state = qavsim::pluginDevice(kUniqueId);
  EXPECT_FALSE(state.hooked);
  EXPECT_EQ(state.disable_values, std::vector<uint64_t>{0x1200});
  ASSERT_TRUE(listener.step());   // unhook
  EXPECT_TRUE(master.finish());
  EXPECT_TRUE(listener.finish());

  // The listener is still hooked when the master lets go.
  EXPECT_EQ(master.lines(), (std::vector<std::string>{"hook 1 0", "wait 1 0 1", "wait 1 1 0", "unhook 1 1"}));
  // The listener's pending wait fails with this text, which gives the listener's own process id as
  // eight uppercase hex digits.
  char master_text[1024];
  snprintf(master_text, sizeof master_text,
           "wait 0 -1 0 the process which first installed the int handler for the associated device (the device "
           "\"master\" process) has uninstalled the int handler - the \"master\" process must not uninstall the "
           "handler until each process that subsequently installed an int handler for the device (like the current "
           "process, PID 0x%08lX) has uninstalled its handler (common solution: restart and leave the first process "
           "that installs the device int handler running until all subsequent processes that hook the device int have "
           "terminated)",
           static_cast<unsigned long>(listener.pid()));
  std::vector<std::string> lines = listener.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "hook 1 1");
  EXPECT_EQ(lines[1], "wait 1 0 1");
  EXPECT_EQ(lines[2], "wait 1 1 0");
  EXPECT_EQ(lines[3], "unhook 1 1") << "the master still has it hooked";
  EXPECT_EQ(lines[4], "hook 1 1");
  EXPECT_EQ(lines[5], master_text);
  EXPECT_EQ(lines[6], "unhook 1 0");
  std::vector<std::string> refused = conflicting.lines();
  ASSERT_EQ(refused.size(), 1u);
  // The refused hook's log line starts with this prefix; rfind(..., 0) == 0 is a starts-with
  // check.
  EXPECT_EQ(refused[0].rfind("hook 0 1 an int handler with conflicting int control parameters is currently installed "
                             "for the device (details: status_reg[1] contents do not match (details: chk_reg_mask",
                             0),
            0u)
      << refused[0];
}

}  // namespace
