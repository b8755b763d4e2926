// Global named objects: the per-process table, naming per Windows family,
// shared memory modes and what a second process sees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "namedobj.h"
#include "process.h"
#include "regfixture.h"
#include "text.h"

using namespace qav;

namespace {

// Tests the per-process table of global named objects through openGlobalNamedObject and
// closeGlobalNamedObject, checking both what the calls return and the table entries themselves.
// Many cases start a helper executable under a chosen Windows family, either to hold an object
// while this process probes it or to open one and print key=value lines that field() reads back.
// This shows naming, persistence and shared block contents from a second process. The fixture
// requires an empty table before and after each test, so every test must close each handle it
// opens. The terminal services registry option switches shared memory between a per-session
// mapping guarded by a global existence mutex and a single "Global\" mapping.
static_assert(kGlobalNamedObjectCapacity == 1024, "the table holds 1024 objects");
// The table is a plain array, so dividing its size by the size of one element gives its length;
// this ties the array to the capacity constant.
static_assert(sizeof globalNamedObjectTable / sizeof globalNamedObjectTable[0] == 1024,
              "the table holds 1024 objects");
// A longer caller name is cut to 259 characters plus the terminator, as OverlongNamesAreCut
// checks.
static_assert(sizeof(GlobalNamedObjectEntry::name) == 260, "caller names keep 260 characters");
// The 256 includes the terminator and any "Global\" prefix, so the kernel sees at most 255
// characters.
static_assert(kKernelObjectNameSize == 256, "kernel names are cut to 256 characters");

const char kHelper[] = "namedobj_helper.exe";
const char kSupportMail[] = "support@tolvaren.com";
constexpr uint32_t kBlockSize = 4096;

// A slot counts as taken exactly when its pointer is non-null.
int usedSlots() {
  int n = 0;
  for (GlobalNamedObjectEntry *e : globalNamedObjectTable) n += e != nullptr;
  return n;
}

// Opening with SYNCHRONIZE never creates the mutex, and the handle is closed at once so the probe
// itself does not keep the object alive.
bool mutexExists(const std::string &name) {
  HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
  if (h) CloseHandle(h);
  return h != nullptr;
}

// Same probe for file mappings; read access is enough to find the object.
bool mappingExists(const std::string &name) {
  HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  if (h) CloseHandle(h);
  return h != nullptr;
}

// Names the existence mutex of a shared memory block; callers add "Global\" themselves where the
// kernel name has it.
std::string lockName(const std::string &name) { return "qav_install_shmem_lock_" + name; }

// Returns the text after the first "key=" up to the line end or the end of output. For example,
// key "persists" in "preexisted=1\r\npersists=0" gives "0". "<absent>" makes a missing key fail
// comparisons visibly instead of matching an empty string.
std::string field(const std::string &output, const std::string &key) {
  std::string tag = key + "=";
  size_t at = output.find(tag);
  if (at == std::string::npos) return "<absent>";
  at += tag.size();
  size_t end = output.find_first_of("\r\n", at);
  return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Builds the exact message a close of an unknown handle leaves; formatting with %p keeps it
// matching for a null handle too.
std::string locateFailure(HANDLE h) {
  char text[kErrorTextSize];
  formatText(text, sizeof text,
             "failed to locate parameter structure associated with shared global named object "
             "handle 0x%p (possible causes: handle is not currently open or handle was not opened "
             "using QAV_DLL_OpenGlobalNamedObject)",
             h);
  return text;
}

// Writes the option in the 32-bit registry view under the maker root; CleanMakerRoots::wipe
// removes it again between cases.
void setTerminalServicesOption() {
  ASSERT_TRUE(qavtest::regSetDword(qavtest::View::Reg32, qavtest::kArvendaleRoot,
                                   "SupportSharedMemTerminalServices", 1));
}

// A helper process that opens an object (command "hold") or a plain mutex
// under an exact kernel name (command "rawhold") and keeps it until release()
// or destruction.
class HeldByHelper {
 public:
  // The token joins the process id and a per-process counter, so two holders, or two test runs,
  // never share event names. The helper is given the token and opens the two manual-reset events
  // by name. The wait ends on the ready event or on the helper's exit, whichever comes first,
  // within 30 seconds; only the ready event counts as held, so a helper that exits early leaves
  // held() false.
  HeldByHelper(const std::string &windows, const std::string &command, const std::string &args) {
    static int counter = 0;
    token_ = "qavtest_hold_" + std::to_string(GetCurrentProcessId()) + "_" +
             std::to_string(++counter);
    ready_ = CreateEventA(nullptr, TRUE, FALSE, (token_ + "_ready").c_str());
    quit_ = CreateEventA(nullptr, TRUE, FALSE, (token_ + "_quit").c_str());
    helper_ = new qavtest::RunningHelper(kHelper, windows, command + " " + token_ + " " + args);
    if (!helper_->started()) return;
    HANDLE waits[2] = {ready_, helper_->process()};
    held_ = WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
  }
  // Releasing first lets the helper close its object before the events it waits on are closed.
  ~HeldByHelper() {
    release();
    delete helper_;
    CloseHandle(ready_);
    CloseHandle(quit_);
  }
  bool held() const { return held_; }
  // Lets go of the object; true when the helper closed it and ended well.
  bool release() {
    if (released_) return true;
    released_ = true;
    SetEvent(quit_);
    DWORD code = 0xFFFFFFFF;
    return helper_->wait(30000, &code) && code == 0;
  }

 private:
  std::string token_;
  HANDLE ready_ = nullptr;
  HANDLE quit_ = nullptr;
  qavtest::RunningHelper *helper_ = nullptr;
  bool held_ = false;
  bool released_ = false;
};

// preexisted starts at -1 so tests can tell that a failing open never wrote it.
struct Opened {
  int ok = 0;
  int preexisted = -1;
  void *block = nullptr;
  HANDLE handle = nullptr;
  char err[kErrorTextSize] = "";
};

// low and high are the type's parameters: mutex initial ownership, event initial state and manual
// reset, or shared memory size.
Opened openObject(int type, uint32_t low, uint32_t high, const std::string &name) {
  Opened o;
  o.ok = openGlobalNamedObject(type, low, high, name.c_str(), &o.preexisted, &o.block, &o.handle,
                               o.err);
  return o;
}

// Closes with the persistence test; -1 when the close failed.
int closeAndAskPersists(HANDLE h) {
  char err[kErrorTextSize] = "";
  int persists = -1;
  if (!closeGlobalNamedObject(h, 1, &persists, err)) {
    ADD_FAILURE() << err;
    return -1;
  }
  return persists;
}

class NamedObjects : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(usedSlots(), 0); }
  void TearDown() override { EXPECT_EQ(usedSlots(), 0) << "a test left table slots taken"; }
  // Restores the maker registry roots around each test, so options set here do not leak into later
  // tests.
  qavtest::CleanMakerRoots clean_;
};

// Each open takes its own slot and handle even for the same name. The first close reports
// persistence because the second handle still keeps the kernel object alive.
TEST_F(NamedObjects, OpeningOneNameTwiceGivesTwoHandlesInTwoSlots) {
  Opened first = openObject(kGsoMutex, 0, 0, "x");
  Opened second = openObject(kGsoMutex, 0, 0, "x");
  ASSERT_TRUE(first.ok) << first.err;
  ASSERT_TRUE(second.ok) << second.err;
  EXPECT_EQ(first.preexisted, 0);
  EXPECT_EQ(second.preexisted, 1);
  EXPECT_NE(first.handle, second.handle);
  EXPECT_EQ(first.block, nullptr);  // untouched for mutexes
  ASSERT_EQ(usedSlots(), 2);
  // Slots fill from the front, so the entries sit at 0 and 1 in open order.
  for (int i = 0; i < 2; ++i) {
    const GlobalNamedObjectEntry *e = globalNamedObjectTable[i];
    EXPECT_EQ(e->in_use, 1);
    EXPECT_EQ(e->obj_handle, i == 0 ? first.handle : second.handle);
    EXPECT_EQ(e->type, kGsoMutex);
    EXPECT_STREQ(e->name, "x");
    EXPECT_EQ(e->block_ptr, nullptr);
    EXPECT_EQ(e->existence_mutex, nullptr);
  }
  EXPECT_TRUE(mutexExists("Global\\x"));
  EXPECT_FALSE(mutexExists("x"));
  EXPECT_EQ(closeAndAskPersists(first.handle), 1);
  EXPECT_EQ(closeAndAskPersists(second.handle), 0);
  EXPECT_FALSE(mutexExists("Global\\x"));
}

// For each type a helper holds the object while this process and a third process open it, both
// seeing it as preexisting. After the helper exits, this process creates it anew, while another
// process still finds it through this process's handle.
TEST_F(NamedObjects, PersistenceIsSeenAcrossProcesses) {
  struct Case {
    int type;
    uint32_t param;
  };
  const Case cases[] = {{kGsoMutex, 0}, {kGsoEvent, 0}, {kGsoSharedMem, kBlockSize}};
  for (const Case &c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    const std::string name = "qavtest_persist_" + std::to_string(c.type);
    const std::string open_args =
        "open " + std::to_string(c.type) + " " + std::to_string(c.param) + " " + name;
    {
      HeldByHelper holder(qavtest::kDefaultWindows, "hold",
                          std::to_string(c.type) + " " + std::to_string(c.param) + " " + name);
      ASSERT_TRUE(holder.held());
      Opened mine = openObject(c.type, c.param, 0, name);
      ASSERT_TRUE(mine.ok) << mine.err;
      EXPECT_EQ(mine.preexisted, 1);

      qavtest::ProcessResult third = qavtest::runHelper(kHelper, qavtest::kDefaultWindows, open_args);
      EXPECT_EQ(third.exit_code, 0u) << third.output;
      EXPECT_EQ(field(third.output, "preexisted"), "1");
      EXPECT_EQ(field(third.output, "persists"), "1");

      EXPECT_EQ(closeAndAskPersists(mine.handle), 1);
      EXPECT_TRUE(holder.release());
    }
    Opened last = openObject(c.type, c.param, 0, name);
    ASSERT_TRUE(last.ok) << last.err;
    EXPECT_EQ(last.preexisted, 0);
    qavtest::ProcessResult other = qavtest::runHelper(kHelper, qavtest::kDefaultWindows, open_args);
    EXPECT_EQ(field(other.output, "preexisted"), "1") << other.output;
    EXPECT_EQ(field(other.output, "persists"), "1");
    EXPECT_EQ(closeAndAskPersists(last.handle), 0);

    // Nothing of the object is left anywhere.
    Opened probe = openObject(c.type, c.param, 0, name);
    ASSERT_TRUE(probe.ok) << probe.err;
    EXPECT_EQ(probe.preexisted, 0);
    EXPECT_EQ(closeAndAskPersists(probe.handle), 0);
    EXPECT_FALSE(mutexExists("Global\\" + lockName(name)));
    EXPECT_FALSE(mappingExists(name));
  }
}

// Each case holds an object of another kind under the kernel name the requested object would use,
// so creation fails and the exact message is checked. In terminal services mode the mapping
// message adds an administrator hint.
TEST_F(NamedObjects, NameTakenByAnotherObjectTypeFails) {
  const std::string mapping_text =
      std::string("failed to create file mapping object 'qavtest_conflict_3' (last error = 6) - "
                  "verify that the calling process is running as administrator (terminal services "
                  "support mode is active and the calling process must therefore be running as "
                  "administrator, contact our technical support group at '") +
      kSupportMail + "' for details)";
  struct Case {
    const char *held;  // helper command and arguments after the token
    int type;
    bool terminal_services;
    const char *name;
    std::string text;
  };
  const Case cases[] = {
      {"hold 1 0 qavtest_conflict_1", kGsoEvent, false, "qavtest_conflict_1",
       "failed to create event object 'qavtest_conflict_1' (last error = 6)"},
      {"hold 2 0 qavtest_conflict_2", kGsoMutex, false, "qavtest_conflict_2",
       "failed to create mutex object 'qavtest_conflict_2' (last error = 6)"},
      {"hold 1 0 qavtest_conflict_3", kGsoSharedMem, true, "qavtest_conflict_3", mapping_text},
      // Per-session blocks use the plain name for the mapping.
      {"rawhold qavtest_conflict_4", kGsoSharedMem, false, "qavtest_conflict_4",
       "failed to create file mapping object 'qavtest_conflict_4' (last error = 6)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Wiping before setting the option keeps case three's terminal services mode from reaching
    // case four.
    qavtest::CleanMakerRoots::wipe();
    if (c.terminal_services) setTerminalServicesOption();
    std::string held(c.held);
    // Splits the helper command word from its arguments.
    size_t space = held.find(' ');
    HeldByHelper holder(qavtest::kDefaultWindows, held.substr(0, space), held.substr(space + 1));
    ASSERT_TRUE(holder.held());
    Opened o = openObject(c.type, kBlockSize, 0, c.name);
    EXPECT_EQ(o.ok, 0);
    EXPECT_EQ(o.preexisted, -1);  // nothing was created to tell about
    EXPECT_EQ(o.err, c.text);
    EXPECT_EQ(lastErrorText(), c.text);
    EXPECT_EQ(usedSlots(), 0);
    // A failed per-session block gives its existence mutex back.
    EXPECT_FALSE(mutexExists("Global\\" + lockName(c.name)));
  }
}

// Every value outside the known object types is refused; %ld prints -1 with its sign.
TEST_F(NamedObjects, UnknownTypeFailsAndTakesNoSlot) {
  for (int type : {4, 0, -1}) {
    Opened o = openObject(type, 0, 0, "qavtest_badtype");
    char expected[kErrorTextSize];
    formatText(expected, sizeof expected, "invalid QAV_GSO_xxx object type value '%ld'",
               static_cast<long>(type));
    EXPECT_EQ(o.ok, 0);
    EXPECT_STREQ(o.err, expected);
    EXPECT_STREQ(lastErrorText(), expected);
    EXPECT_EQ(usedSlots(), 0);
  }
}

// The same name is opened 1024 times because each open takes a slot of its own; the 1025th open
// fails and takes none.
TEST_F(NamedObjects, TableHolds1024ObjectsAndReusesAFreedSlot) {
  std::vector<HANDLE> handles;
  for (int i = 0; i < 1024; ++i) {
    Opened o = openObject(kGsoMutex, 0, 0, "qavtest_capacity");
    ASSERT_TRUE(o.ok) << i << ": " << o.err;
    handles.push_back(o.handle);
  }
  Opened over = openObject(kGsoMutex, 0, 0, "qavtest_capacity");
  EXPECT_EQ(over.ok, 0);
  EXPECT_STREQ(over.err, "too many open shared global named objects (maximum is 1024)");
  EXPECT_EQ(usedSlots(), 1024);

  char err[kErrorTextSize];
  // A close with persistence test 0 takes a null persists pointer.
  ASSERT_TRUE(closeGlobalNamedObject(handles[500], 0, nullptr, err)) << err;
  Opened again = openObject(kGsoMutex, 0, 0, "qavtest_capacity");
  ASSERT_TRUE(again.ok) << again.err;
  ASSERT_NE(globalNamedObjectTable[500], nullptr);
  EXPECT_EQ(globalNamedObjectTable[500]->obj_handle, again.handle);  // the first free slot
  handles[500] = again.handle;

  // Closes the reused slot too, so TearDown finds the table empty.
  for (HANDLE h : handles) EXPECT_TRUE(closeGlobalNamedObject(h, 0, nullptr, err)) << err;
}

// The helper creates a plain mutex under the exact existence mutex name, which looks like a block
// living in another session.
TEST_F(NamedObjects, PerSessionBlockRefusedWhereOnlyItsExistenceMutexExists) {
  // Every Wine process is in one session: a block in another session looks
  // like its existence mutex without a mapping in this session.
  const std::string name = "qavtest_elsewhere";
  HeldByHelper other_session(qavtest::kDefaultWindows, "rawhold", "Global\\" + lockName(name));
  ASSERT_TRUE(other_session.held());

  Opened refused = openObject(kGsoSharedMem, kBlockSize, 0, name);
  const std::string text =
      "failed to open shared memory block \"" + name +
      "\" since it already exists within another terminal services session - to enable support "
      "for shared memory across terminal services sessions, contact our support group at '" +
      kSupportMail + "'";
  EXPECT_EQ(refused.ok, 0);
  // The mapping was created anew here before the block was refused, and the
  // caller is told so.
  EXPECT_EQ(refused.preexisted, 0);
  EXPECT_EQ(refused.block, nullptr);
  EXPECT_EQ(refused.err, text);
  EXPECT_EQ(lastErrorText(), text);
  EXPECT_EQ(usedSlots(), 0);
  // The refused open also removes the mapping it had just created.
  EXPECT_FALSE(mappingExists(name));

  // Across sessions the existence mutex is not consulted.
  setTerminalServicesOption();
  Opened reached = openObject(kGsoSharedMem, kBlockSize, 0, name);
  ASSERT_TRUE(reached.ok) << reached.err;
  EXPECT_EQ(reached.preexisted, 0);
  EXPECT_TRUE(mappingExists("Global\\" + name));
  EXPECT_EQ(closeAndAskPersists(reached.handle), 0);
}

TEST_F(NamedObjects, SharedMemoryIsOneBlockForTwoProcesses) {
  struct Case {
    bool terminal_services;
    // Per-session mode takes two slots, one for the block and one for its existence mutex;
    // cross-session mode takes one.
    int slots;                    // the block's entry, and its existence mutex's
    const char *mapping_prefix;   // where its mapping lies
    const char *other_prefix;     // where it must not
  };
  const Case cases[] = {{false, 2, "", "Global\\"}, {true, 1, "Global\\", ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.terminal_services ? "cross-session" : "per-session");
    qavtest::CleanMakerRoots::wipe();
    if (c.terminal_services) setTerminalServicesOption();
    const std::string name = "qavtest_block";
    Opened mine = openObject(kGsoSharedMem, kBlockSize, 0, name);
    ASSERT_TRUE(mine.ok) << mine.err;
    EXPECT_EQ(mine.preexisted, 0);
    ASSERT_NE(mine.block, nullptr);
    EXPECT_EQ(usedSlots(), c.slots);
    EXPECT_TRUE(mappingExists(c.mapping_prefix + name));
    EXPECT_FALSE(mappingExists(c.other_prefix + name));
    EXPECT_EQ(mutexExists("Global\\" + lockName(name)), !c.terminal_services);
    // The helper reads this text through its own view and writes its own text back; reading that
    // text here proves both views map one block.
    strcpy(static_cast<char *>(mine.block), "written by the test");

    qavtest::ProcessResult other = qavtest::runHelper(
        kHelper, qavtest::kDefaultWindows,
        "open 3 " + std::to_string(kBlockSize) + " " + name + " written_by_the_helper");
    EXPECT_EQ(other.exit_code, 0u) << other.output;
    EXPECT_EQ(field(other.output, "preexisted"), "1");
    EXPECT_EQ(field(other.output, "content"), "written by the test");
    // The helper sees the block persist because this process still holds it.
    EXPECT_EQ(field(other.output, "persists"), "1");
    EXPECT_STREQ(static_cast<const char *>(mine.block), "written_by_the_helper");

    EXPECT_EQ(closeAndAskPersists(mine.handle), 0);
    EXPECT_EQ(usedSlots(), 0);
    EXPECT_FALSE(mappingExists(c.mapping_prefix + name));
    // Closing the block also frees its existence mutex entry and removes the mutex.
    EXPECT_FALSE(mutexExists("Global\\" + lockName(name)));
  }
}

// On win98 and nt40 objects use plain names, later families use "Global\" names. A shared memory
// mapping always keeps the plain name, and only the later families add a global existence mutex.
TEST_F(NamedObjects, NamesFollowTheWindowsFamily) {
  struct Case {
    const char *windows;
    int type;
    bool global;  // "Global\" names on this family
  };
  const Case cases[] = {
      {"win98", kGsoMutex, false},     {"nt40", kGsoMutex, false},
      {"win2k", kGsoMutex, true},      {"winxp", kGsoMutex, true},
      {qavtest::kDefaultWindows, kGsoMutex, true},
      // 9x has one namespace: blocks go there under their own name, without
      // an existence mutex.
      {"win98", kGsoSharedMem, false}, {"winxp", kGsoSharedMem, true},
  };
  int row = 0;
  for (const Case &c : cases) {
    // Each row gets its own name, so objects from earlier rows cannot affect later ones.
    const std::string name = "qavtest_naming_" + std::to_string(++row);
    SCOPED_TRACE(std::string(c.windows) + " " + name);
    HeldByHelper holder(c.windows, "hold",
                        std::to_string(c.type) + " " + std::to_string(kBlockSize) + " " + name);
    ASSERT_TRUE(holder.held());
    const std::string global = "Global\\" + name;
    if (c.type == kGsoMutex) {
      EXPECT_EQ(mutexExists(global), c.global);
      EXPECT_EQ(mutexExists(name), !c.global);
    } else {
      // The block itself always uses the plain name here (per-session on
      // Windows 2000 and later); the families differ in the existence mutex.
      EXPECT_TRUE(mappingExists(name));
      EXPECT_FALSE(mappingExists(global));
      EXPECT_EQ(mutexExists("Global\\" + lockName(name)), c.global);
      EXPECT_FALSE(mutexExists(lockName(name)));
    }
    EXPECT_TRUE(holder.release());
  }
}

// The attributes are built once and the same pointer is handed out on every call. The helper
// reports "null" on win98 and nt40 and filled attributes on later families.
TEST_F(NamedObjects, SecurityAttributesPerFamily) {
  SECURITY_ATTRIBUTES *sa = nullptr;
  char err[kErrorTextSize] = "";
  ASSERT_TRUE(getSharedObjectSecurity(&sa, err)) << err;
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_NE(sa->lpSecurityDescriptor, nullptr);
  EXPECT_FALSE(sa->bInheritHandle);
  SECURITY_ATTRIBUTES *again = nullptr;
  ASSERT_TRUE(getSharedObjectSecurity(&again, err));
  EXPECT_EQ(again, sa);  // built once per process

  struct Case {
    const char *windows;
    const char *sa;
  };
  const Case cases[] = {{"win98", "null"}, {"nt40", "null"}, {"win2k", "set"}, {"winxp", "set"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.windows);
    qavtest::ProcessResult r = qavtest::runHelper(kHelper, c.windows, "security");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(field(r.output, "sa"), c.sa);
    if (std::string(c.sa) == "set") {
      EXPECT_EQ(field(r.output, "length"), std::to_string(sizeof(SECURITY_ATTRIBUTES)));
    }
  }
}

TEST_F(NamedObjects, ParametersSetOwnershipAndEventKind) {
  struct MutexCase {
    uint32_t low;
    const char *seen_by_other;
  };
  // A mutex created with low 1 is owned by its creator, so the helper's try-wait times out; with
  // low 0 the helper acquires it.
  for (const MutexCase &c : {MutexCase{1, "timeout"}, MutexCase{0, "acquired"}}) {
    const std::string name = "qavtest_owner_" + std::to_string(c.low);
    Opened o = openObject(kGsoMutex, c.low, 0, name);
    ASSERT_TRUE(o.ok) << o.err;
    qavtest::ProcessResult r =
        qavtest::runHelper(kHelper, qavtest::kDefaultWindows, "trywait Global\\" + name);
    EXPECT_EQ(field(r.output, "mutex"), c.seen_by_other) << "param_low " << c.low;
    char err[kErrorTextSize];
    EXPECT_TRUE(closeGlobalNamedObject(o.handle, 0, nullptr, err)) << err;
  }

  struct EventCase {
    uint32_t high, low;  // manual reset, initially signalled
    DWORD first, second;
  };
  // Trace for high 0, low 1: an auto-reset event starts signalled, the first wait consumes the
  // signal and the second times out. With high 1 the state never changes on a wait.
  const EventCase events[] = {
      {1, 1, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {0, 1, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {1, 0, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const EventCase &c : events) {
    SCOPED_TRACE("high " + std::to_string(c.high) + " low " + std::to_string(c.low));
    // Reusing one name works because each case closes the event, so the next open creates it fresh
    // in slot 0.
    Opened o = openObject(kGsoEvent, c.low, c.high, "qavtest_event");
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(WaitForSingleObject(o.handle, 0), c.first);
    EXPECT_EQ(WaitForSingleObject(o.handle, 0), c.second);
    EXPECT_EQ(globalNamedObjectTable[0]->param_low, c.low);
    EXPECT_EQ(globalNamedObjectTable[0]->param_high, c.high);
    char err[kErrorTextSize];
    EXPECT_TRUE(closeGlobalNamedObject(o.handle, 0, nullptr, err)) << err;
  }
}

TEST_F(NamedObjects, ClosingAHandleTheTableDoesNotKnowFails) {
  HANDLE foreign = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(foreign, nullptr);
  Opened closed_before = openObject(kGsoMutex, 0, 0, "qavtest_closed");
  ASSERT_TRUE(closed_before.ok);
  char err[kErrorTextSize];
  ASSERT_TRUE(closeGlobalNamedObject(closed_before.handle, 0, nullptr, err));

  // A handle the table never had, one it already closed, and null all fail the same way, and
  // persists is left untouched.
  for (HANDLE h : {foreign, closed_before.handle, static_cast<HANDLE>(nullptr)}) {
    int persists = -1;
    EXPECT_EQ(closeGlobalNamedObject(h, 1, &persists, err), 0);
    EXPECT_EQ(err, locateFailure(h));
    EXPECT_EQ(lastErrorText(), locateFailure(h));
    EXPECT_EQ(persists, -1);
  }
  // Not the table's, so not closed by it either.
  EXPECT_EQ(WaitForSingleObject(foreign, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(foreign);
}

TEST_F(NamedObjects, ReleasingSharedMemoryPartsReportsTheFirstFailure) {
  HANDLE unknown = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE spare = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE stale = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(stale);
  int not_a_view = 0;
  // 600 characters exceed the error buffer, so the pending text is cut to 511.
  const std::string long_pending(600, 'p');

  struct Case {
    HANDLE existence_mutex;
    HANDLE mapping;
    void *view;
    const char *pending;  // used as "%s" text
    int result;
    std::string text;     // expected err; prefix match when ending in '*'
  };
  // All null parts and no pending error give success with an empty message; otherwise the first
  // failure is reported together with the pending text. A closed handle stands in for a stale
  // mapping, and the address of an int stands in for a view that was never mapped. The existence
  // mutex is closed through the table, so an unknown handle fails with the locate message. The
  // unmap error code varies, hence the prefix match.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, 1, ""},
      {nullptr, nullptr, nullptr, "failed earlier", 0, "failed earlier"},
      {nullptr, nullptr, nullptr, long_pending.c_str(), 0, long_pending.substr(0, 511)},
      {nullptr, stale, nullptr, nullptr, 0,
       "failed to close mapping handle for shared memory object \"blk\" (pending error: <none>, "
       "handle close error: 6)"},
      {nullptr, nullptr, &not_a_view, "boom", 0,
       "failed to unmap block for shared memory object \"blk\" (pending error: boom, unmap "
       "error: *"},
      {unknown, spare, nullptr, "boom", 0,
       "failed to close existence mutex for shared memory object \"blk\" (pending error: boom, "
       "details: " + locateFailure(unknown) + ")"},
  };
  for (const Case &c : cases) {
    char err[kErrorTextSize] = "";
    int result = c.pending ? releaseSharedMemParts("blk", c.existence_mutex, c.mapping, c.view,
                                                   err, "%s", c.pending)
                           : releaseSharedMemParts("blk", c.existence_mutex, c.mapping, c.view,
                                                   err, nullptr);
    EXPECT_EQ(result, c.result) << c.text;
    if (!c.text.empty() && c.text.back() == '*')
      EXPECT_EQ(std::string(err).substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1));
    else
      EXPECT_EQ(err, c.text);
  }
  // The failed existence mutex ended the release: the mapping after it is still open.
  EXPECT_NE(WaitForSingleObject(spare, 0), WAIT_FAILED);
  CloseHandle(spare);
  CloseHandle(unknown);
}

TEST_F(NamedObjects, OverlongNamesAreCut) {
  // 300 characters: the table keeps 259, and the kernel mutex name "Global\" plus name is cut to
  // 255.
  const std::string name(300, 'n');
  Opened mutex = openObject(kGsoMutex, 0, 0, name);
  ASSERT_TRUE(mutex.ok) << mutex.err;
  EXPECT_EQ(strlen(globalNamedObjectTable[0]->name), 259u);
  EXPECT_TRUE(mutexExists(("Global\\" + name).substr(0, 255)));
  EXPECT_EQ(closeAndAskPersists(mutex.handle), 0);

  Opened block = openObject(kGsoSharedMem, kBlockSize, 0, name);
  ASSERT_TRUE(block.ok) << block.err;
  EXPECT_TRUE(mappingExists(name.substr(0, 255)));
  // The 23-character lock prefix plus 300 gives 323, cut to 259; adding the 7-character "Global\"
  // gives 266, cut to 255.
  const std::string lock = ("Global\\" + lockName(name).substr(0, 259)).substr(0, 255);
  EXPECT_TRUE(mutexExists(lock));
  EXPECT_EQ(closeAndAskPersists(block.handle), 0);
  EXPECT_FALSE(mutexExists(lock));
}

}  // namespace
