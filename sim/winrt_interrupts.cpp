// The simulated WinRT driver's interrupt processing: the installed lists, the
// list interpreter, the device model and the access log. The state lives in
// a named mapping of its own beside the machine's, under the machine's lock,
// and belongs to the machine generation that installed it.
#include "winrt_interrupts.h"

#include <cstring>

#include "driver.h"

namespace qavsim {

namespace {

constexpr uint32_t kItemSize = 12;
constexpr uint32_t kMaxItems = kStateRecordCapacity / kItemSize;
constexpr int kModelRegisters = 64;
constexpr int kLogEntries = 8192;
// Distinct events one list may name.
constexpr int kListEvents = 64;

constexpr uint32_t kDeclare = 0x10001, kIf = 0x10000, kWhile = 0x10004, kJumpTo = 0x10002, kMath = 0x10003,
                   kArrayMove = 0x10005, kSetEvent = 0x10013, kSetupSection = 0x1000A, kIsrSection = 0x1000B,
                   kDeferredSection = 0x1000C, kClaim = 0x10014, kReject = 0x10015, kStop = 0x10016;
constexpr uint32_t kArrayFlag = 0x20000000;

struct Item {
  uint32_t command, port, value;
};

struct ModelState {
  uint32_t physical, width, w1c, paged, page;
};

struct BoardInterrupts {
  uint32_t installed;
  uint32_t owner_pid;
  uint64_t owner_handle;   // the driver handle of the owner the list came through
  uint32_t install_id;
  uint32_t item_count;
  Item items[kMaxItems];
  uint32_t model_count;
  ModelState model[kModelRegisters];
  uint32_t paging_register, paging_width;
  // The installing process's references to the events the list's SetEvent
  // items name, by the value the items carry (see holdObject): the driver
  // reaches the objects it was given, whatever the process does with the
  // values later. Only that process can let go of them.
  uint32_t event_count;
  uint32_t event_source[kListEvents];
  uint64_t event_reference[kListEvents];
  uint32_t duplications;
  uint32_t log_count;
  RegisterAccess log[kLogEntries];
};

struct InterruptState {
  uint32_t generation;
  uint32_t next_install_id;
  BoardInterrupts boards[kStateBoards];
};

// The installing process lets go of its references to the list's events.
// Another process cannot (they are handles of that process): a list stopped
// from elsewhere leaves them to the installer's clean-up.
void releaseListEvents(BoardInterrupts &board) {
  if (board.owner_pid != GetCurrentProcessId()) return;
  for (uint32_t i = 0; i < board.event_count; ++i) releaseObject(board.event_reference[i]);
  board.event_count = 0;
}

InterruptState *interruptState(const MachineState *machine) {
  static InterruptState *view = nullptr;
  if (!view) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(InterruptState),
                                        "qavsim_winrt_interrupts");
    if (!mapping) return nullptr;
    view = static_cast<InterruptState *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(InterruptState)));
    if (!view) return nullptr;   // the mapping handle stays open for the process's lifetime
  }
  // A reset machine starts without lists, models or logs.
  if (view->generation != machine->generation) {
    const uint32_t next = view->next_install_id;
    memset(view, 0, sizeof *view);
    view->generation = machine->generation;
    view->next_install_id = next;
  }
  return view;
}

uint32_t widthMask(uint32_t width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

// The board's device memory as this process maps it for running sections:
// mapped at the first run and kept for the machine generation, so that a
// run makes no mapping calls of its own.
class BoardMemory {
 public:
  BoardMemory(const MachineState *machine, int device) : board_(machine->boards[device]) {
    View &view = views_[device];
    if (view.base && view.generation != machine->generation) {
      UnmapViewOfFile(view.base);
      view.base = nullptr;
    }
    if (!view.base) {
      HANDLE mapping = openBoardMemory(machine, device, false);
      if (!mapping) return;
      view.base = static_cast<uint8_t *>(
          MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(board_.memory_size)));
      view.generation = machine->generation;
      CloseHandle(mapping);
    }
    base_ = view.base;
  }
  BoardMemory(const BoardMemory &) = delete;
  BoardMemory &operator=(const BoardMemory &) = delete;
  uint8_t *at(uint32_t physical, uint32_t width) const {
    if (!base_) return nullptr;
    const int section = sectionHolding(board_, physical, width);
    if (section < 0) return nullptr;
    const uint32_t first_page = board_.physical[section] & ~(kPageSize - 1);
    return base_ + board_.memory_offset[section] + (physical - first_page);
  }

 private:
  struct View {
    uint32_t generation;
    uint8_t *base;
  };
  static View views_[kStateBoards];
  const BoardState &board_;
  uint8_t *base_ = nullptr;
};
BoardMemory::View BoardMemory::views_[kStateBoards] = {};

// Events named by the SetEvent items of one installed list, duplicated from
// the installing process's references once per list.
struct EventCache {
  uint32_t generation = 0;
  uint32_t install_id = 0;
  int device = -1;
  uint32_t source[kListEvents] = {};
  HANDLE duplicate[kListEvents] = {};
  int count = 0;
  void clear() {
    for (int i = 0; i < count; ++i)
      if (duplicate[i]) CloseHandle(duplicate[i]);
    count = 0;
    install_id = 0;
  }
};
EventCache eventCache[kStateBoards];

volatile int64_t setEventTicks = 0;

bool cacheEvents(const MachineState *machine, int device, BoardInterrupts &board) {
  EventCache &cache = eventCache[device];
  if (cache.generation == machine->generation && cache.install_id == board.install_id && cache.device == device)
    return true;
  cache.clear();
  bool ok = true;
  for (uint32_t i = 0; i < board.event_count && ok; ++i) {
    HANDLE dup = eventFrom(board.owner_pid, board.event_reference[i]);
    ok = dup != nullptr;
    if (ok) board.duplications++;
    cache.source[cache.count] = board.event_source[i];
    cache.duplicate[cache.count++] = dup;
  }
  cache.generation = machine->generation;
  cache.install_id = board.install_id;
  cache.device = device;
  if (!ok) cache.clear();
  return ok;
}

HANDLE cachedEvent(int device, uint32_t source) {
  const EventCache &cache = eventCache[device];
  for (int c = 0; c < cache.count; ++c)
    if (cache.source[c] == source) return cache.duplicate[c];
  return nullptr;
}

bool isEventHandle(HANDLE handle) {
  typedef LONG(WINAPI * QueryObject)(HANDLE, int, void *, ULONG, ULONG *);
  // Looked up each time: a guarded static would make the runtime create an
  // event and a thread handle in the calling process for its lifetime, which
  // whole runs would count as handles the library left.
  const QueryObject query =
      reinterpret_cast<QueryObject>(reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  if (!query) return false;
  struct TypeInformation {
    USHORT length;
    USHORT maximum;
    WCHAR *buffer;
  };
  alignas(8) uint8_t info[1024];
  ULONG returned = 0;
  if (query(handle, 2, info, sizeof info, &returned) != 0) return false;   // ObjectTypeInformation
  const TypeInformation *name = reinterpret_cast<const TypeInformation *>(info);
  return name->length == 10 && memcmp(name->buffer, L"Event", 10) == 0;
}

// One run of a list section, on the driver's copy of the list.
class Interpreter {
 public:
  Interpreter(const MachineState *machine, int device, BoardInterrupts &board)
      : machine_(machine), device_(device), board_(board), memory_(machine, device) {}

  enum Stop { kSectionEnd, kClaimed, kRejected, kLimit, kBad };

  // Runs from `pc` until a section marker or the list's end.
  Stop run(uint32_t pc, unsigned limit, int *signalled) {
    Stop claim = kSectionEnd;
    unsigned executed = 0;
    while (pc < board_.item_count) {
      if (++executed > limit) return kLimit;
      Item &item = board_.items[pc];
      switch (item.command) {
        case kSetupSection:
        case kIsrSection:
        case kDeferredSection: return claim;
        case kDeclare: {
          uint32_t next = pc + 1;
          if (item.port & kArrayFlag) next += ((item.port & 0xFFFF) + 1) / 3;   // the array's extra items
          pc = next;
          continue;
        }
        case kIf:
        case kWhile: {
          uint32_t a, b;
          if (!var(item.value >> 16, 0, &a) || !var(item.value & 0xFFFF, 0, &b)) return kBad;
          pc += condition(item.port >> 16, a, b) ? 1 : (item.port & 0xFFFF);
          continue;
        }
        case kJumpTo: pc += item.port; continue;
        case kMath:
          if (!math(pc)) return kBad;
          break;
        case kArrayMove: {
          uint32_t value;
          if (!element(item.value & 0xFFFF, item.value >> 16, &value) || !setElement(item.port & 0xFFFF, item.port >> 16, value))
            return kBad;
          break;
        }
        case 19: case 20: case 21:
          item.value = readRegister(item.port, item.command == 19 ? 1 : item.command == 20 ? 2 : 4);
          break;
        case 22: case 23: case 24:
          writeRegister(item.port, item.command == 22 ? 1 : item.command == 23 ? 2 : 4, item.value);
          break;
        case kSetEvent: {
          // Signalled once the section has run and the machine is let go,
          // so that the waiter's wake-up does not queue behind the
          // simulator's own unlocking and unmapping.
          HANDLE event = cachedEvent(device_, item.port);
          if (!event || to_signal_count_ == kMaxSignals) return kBad;
          to_signal_[to_signal_count_++] = event;
          if (signalled) ++*signalled;
          break;
        }
        case kClaim: claim = kClaimed; break;
        case kReject: claim = kRejected; break;
        default: return kBad;
      }
      ++pc;
    }
    return claim;
  }

 private:
  static bool condition(uint32_t op, uint32_t a, uint32_t b) {
    const bool invert = (op & 0x1000) != 0;
    const bool is_signed = (op & 0x2000) != 0;
    bool result;
    switch (op & 0xFFF) {
      case 0: result = a == b; break;
      case 1: result = a != b; break;
      case 2: result = is_signed ? static_cast<int32_t>(a) > static_cast<int32_t>(b) : a > b; break;
      case 4: result = is_signed ? static_cast<int32_t>(a) < static_cast<int32_t>(b) : a < b; break;
      case 8: result = (a & b) != 0; break;
      default: result = false; break;
    }
    return invert ? !result : result;
  }

  // Variable v's element e (0 for a scalar); an element number with bit 15
  // set names the variable that holds it.
  uint32_t *slot(uint32_t v, uint32_t e) {
    if (e & 0x8000) {
      uint32_t index;
      if (!var(e & 0x7FFF, 0, &index)) return nullptr;
      e = index;
    }
    if (v >= board_.item_count || board_.items[v].command != kDeclare) return nullptr;
    const uint32_t count = board_.items[v].port & 0xFFFF;
    if (e >= (count ? count : 1)) return nullptr;
    if (e == 0) return &board_.items[v].value;
    uint32_t *words = &board_.items[v + 1].command;
    return &words[e - 1];
  }
  bool var(uint32_t v, uint32_t e, uint32_t *value) {
    uint32_t *at = slot(v, e);
    if (!at) return false;
    *value = *at;
    return true;
  }
  bool element(uint32_t v, uint32_t e, uint32_t *value) { return var(v, e, value); }
  bool setElement(uint32_t v, uint32_t e, uint32_t value) {
    uint32_t *at = slot(v, e);
    if (!at || (board_.items[v].port & 0x10000000)) return false;   // constants stay constant
    *at = value;
    return true;
  }

  // The item a move form reaches: the next one that is not MATH, DECLARE or ARRAY_MOVE.
  Item *nextOperand(uint32_t pc) {
    for (uint32_t i = pc + 1; i < board_.item_count; ++i) {
      const uint32_t c = board_.items[i].command;
      if (c != kMath && c != kDeclare && c != kArrayMove) return &board_.items[i];
    }
    return nullptr;
  }

  bool math(uint32_t pc) {
    const Item &item = board_.items[pc];
    const uint32_t op = item.port >> 16, dest = item.port & 0xFFFF;
    const uint32_t first = item.value >> 16, second = item.value & 0xFFFF;
    uint32_t a, b;
    if (op == 13) {
      if (second == 0) return var(first, 0, &a) && setElement(dest, 0, a);
      if (second == 0x1000 || second == 0x2000) {
        Item *target = nextOperand(pc);
        if (!target || !var(dest, 0, &a)) return false;
        (second == 0x1000 ? target->port : target->value) = a;
        return true;
      }
      if (second == 0x4000) return pc > 0 && setElement(dest, 0, board_.items[pc - 1].value);
      return false;
    }
    if (!var(first, 0, &a) || !var(second, 0, &b)) return false;
    uint32_t result;
    switch (op) {
      case 8: result = a & b; break;
      case 0x1008: result = ~(a & b); break;
      case 14: result = a + b; break;
      case 15: result = a - b; break;
      default: result = condition(op, a, b) ? 1 : 0; break;
    }
    return setElement(dest, 0, result);
  }

  void log(bool write, uint32_t physical, uint32_t width, uint32_t value) {
    if (board_.log_count < static_cast<uint32_t>(kLogEntries)) board_.log[board_.log_count++] = {write, physical, width, value};
  }
  uint32_t load(uint32_t physical, uint32_t width) {
    uint8_t *at = memory_.at(physical, width);
    uint32_t value = 0;
    if (at) memcpy(&value, at, width);
    return value;
  }
  uint32_t readRegister(uint32_t physical, uint32_t width) {
    const uint32_t value = load(physical, width);
    log(false, physical, width, value);
    return value;
  }
  void writeRegister(uint32_t physical, uint32_t width, uint32_t value) {
    value &= widthMask(width);
    log(true, physical, width, value);
    uint8_t *at = memory_.at(physical, width);
    if (!at) return;
    uint32_t stored = load(physical, width);
    for (uint32_t i = 0; i < board_.model_count; ++i) {
      const ModelState &r = board_.model[i];
      if (r.physical != physical) continue;
      if (r.paged && (!board_.paging_register || load(board_.paging_register, board_.paging_width) != r.page))
        return;   // the bank is not selected: the write goes nowhere
      if (r.w1c) {
        stored &= ~value;
        memcpy(at, &stored, width);
        return;
      }
    }
    memcpy(at, &value, width);
  }

  static constexpr int kMaxSignals = 64;

 public:
  HANDLE to_signal_[kMaxSignals] = {};
  int to_signal_count_ = 0;

 private:
  const MachineState *machine_;
  int device_;
  BoardInterrupts &board_;
  BoardMemory memory_;
};

uint32_t findSection(const BoardInterrupts &board, uint32_t command) {
  for (uint32_t i = 0; i < board.item_count; ++i)
    if (board.items[i].command == command) return i;
  return board.item_count;
}

BoardInterrupts *boardInterrupts(MachineLock &lock, int device) {
  if (!lock.state || device < 0 || device >= kStateBoards || !lock.state->boards[device].in_use) return nullptr;
  InterruptState *state = interruptState(lock.state);
  return state ? &state->boards[device] : nullptr;
}

}  // namespace

bool setDeviceModel(int device, const DeviceModel &model) {
  MachineLock lock;
  BoardInterrupts *board = boardInterrupts(lock, device);
  if (!board || model.registers.size() > static_cast<size_t>(kModelRegisters)) return false;
  board->model_count = 0;
  for (const ModelRegister &r : model.registers)
    board->model[board->model_count++] = {r.physical, r.width, r.write_one_to_clear ? 1u : 0u, r.paged ? 1u : 0u, r.page};
  board->paging_register = model.paging_register;
  board->paging_width = model.paging_width;
  board->log_count = 0;
  return true;
}

std::vector<RegisterAccess> accessLog(int device) {
  MachineLock lock;
  BoardInterrupts *board = boardInterrupts(lock, device);
  if (!board) return {};
  return std::vector<RegisterAccess>(board->log, board->log + board->log_count);
}

void clearAccessLog(int device) {
  MachineLock lock;
  if (BoardInterrupts *board = boardInterrupts(lock, device)) board->log_count = 0;
}

int64_t lastSetEventTicks() { return setEventTicks; }

unsigned eventDuplications(int device) {
  MachineLock lock;
  BoardInterrupts *board = boardInterrupts(lock, device);
  return board ? board->duplications : 0;
}

std::vector<uint8_t> installedList(int device) {
  MachineLock lock;
  BoardInterrupts *board = boardInterrupts(lock, device);
  if (!board || !board->installed) return {};
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(board->items);
  return std::vector<uint8_t>(bytes, bytes + board->item_count * kItemSize);
}

IsrOutcome runInterruptSection(int device, unsigned item_limit) {
  MachineLock lock;
  BoardInterrupts *board = boardInterrupts(lock, device);
  if (!board || !board->installed) return IsrOutcome::kNoList;
  const uint32_t start = findSection(*board, kIsrSection);
  if (start >= board->item_count) return IsrOutcome::kBadList;
  Interpreter interpreter(lock.state, device, *board);
  switch (interpreter.run(start + 1, item_limit, nullptr)) {
    case Interpreter::kClaimed: return IsrOutcome::kClaimed;
    case Interpreter::kRejected: return IsrOutcome::kRejected;
    case Interpreter::kLimit: return IsrOutcome::kItemLimit;
    default: return IsrOutcome::kBadList;
  }
}

int runDeferredSection(int device, unsigned item_limit) {
  HANDLE events[64];
  int count = 0;
  int signalled = 0;
  {
    MachineLock lock;
    BoardInterrupts *board = boardInterrupts(lock, device);
    if (!board || !board->installed) return -1;
    const uint32_t start = findSection(*board, kDeferredSection);
    if (start >= board->item_count || !cacheEvents(lock.state, device, *board)) return -1;
    Interpreter interpreter(lock.state, device, *board);
    const Interpreter::Stop stop = interpreter.run(start + 1, item_limit, &signalled);
    if (stop != Interpreter::kSectionEnd) return -1;
    count = interpreter.to_signal_count_;
    memcpy(events, interpreter.to_signal_, sizeof(HANDLE) * static_cast<size_t>(count));
  }
  for (int i = 0; i < count; ++i) {
    LARGE_INTEGER ticks;
    QueryPerformanceCounter(&ticks);
    setEventTicks = ticks.QuadPart;
    if (!SetEvent(events[i])) return -1;
  }
  return signalled;
}

IsrOutcome raiseInterrupt(int device, uint32_t physical, uint32_t width, uint32_t bits, int *signalled) {
  uint32_t value = 0;
  if (!readDeviceMemory(device, physical, &value, width)) return IsrOutcome::kBadList;
  value |= bits;
  if (!writeDeviceMemory(device, physical, &value, width)) return IsrOutcome::kBadList;
  const IsrOutcome outcome = runInterruptSection(device);
  if (outcome == IsrOutcome::kClaimed) {
    const int count = runDeferredSection(device);
    if (signalled) *signalled = count;
  }
  return outcome;
}

int installedInterruptLists(const MachineState *machine, InstalledList *lists, int capacity) {
  InterruptState *state = interruptState(machine);
  int count = 0;
  for (int device = 0; state && device < kStateBoards; ++device) {
    const BoardInterrupts &board = state->boards[device];
    if (!board.installed || !machine->boards[device].in_use) continue;
    if (count < capacity) lists[count] = {device, board.owner_pid};
    count++;
  }
  return count;
}

// The event a SetEvent item names: a 32-bit handle value of the installing
// process, widened as that process widens it.
HANDLE itemEvent(const Item &item) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(item.port)));
}

// The driver takes one list per board; every SetEvent item must name an
// event of the installing process.
DWORD installInterruptList(Request &r) {
  InterruptState *state = interruptState(r.machine);
  if (!state) return ERROR_NOT_ENOUGH_MEMORY;
  BoardInterrupts &board = state->boards[r.device];
  if (board.installed) return ERROR_BUSY;
  const uint32_t count = r.out_size / kItemSize;
  const Item *items = static_cast<const Item *>(r.out);
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i].command == kSetEvent && !isEventHandle(itemEvent(items[i]))) return ERROR_INVALID_HANDLE;
  }
  // The events are taken now, as the objects the values name at the
  // install. References of an earlier list that another process installed
  // and that was stopped from elsewhere stay that process's.
  releaseListEvents(board);
  board.event_count = 0;
  board.owner_pid = GetCurrentProcessId();
  board.owner_handle = r.handle;
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i].command != kSetEvent) continue;
    bool known = false;
    for (uint32_t e = 0; e < board.event_count; ++e) known = known || board.event_source[e] == items[i].port;
    if (known) continue;
    const uint64_t reference =
        board.event_count < static_cast<uint32_t>(kListEvents) ? holdObject(itemEvent(items[i])) : 0;
    if (!reference) {
      releaseListEvents(board);
      return ERROR_NO_SYSTEM_RESOURCES;
    }
    board.event_source[board.event_count] = items[i].port;
    board.event_reference[board.event_count++] = reference;
  }
  memcpy(board.items, items, count * kItemSize);
  board.item_count = count;
  board.install_id = ++state->next_install_id;
  board.installed = 1;
  r.returned = 0;
  return 0;
}

DWORD stopInterruptList(Request &r) {
  InterruptState *state = interruptState(r.machine);
  if (!state) return ERROR_NOT_ENOUGH_MEMORY;
  BoardInterrupts &board = state->boards[r.device];
  if (!board.installed) return ERROR_INVALID_PARAMETER;   // nothing to stop
  board.installed = 0;
  releaseListEvents(board);
  memmove(r.out, r.in, kItemSize);
  r.returned = kItemSize;
  return 0;
}

// Closing the handle a list was installed through stops its processing and
// lets go of its events, as the driver's clean-up does.
void releaseInterruptListOf(const MachineState *machine, uint64_t handle) {
  InterruptState *state = interruptState(machine);
  const DWORD pid = GetCurrentProcessId();
  for (int device = 0; state && device < kStateBoards; ++device) {
    BoardInterrupts &board = state->boards[device];
    if (board.owner_pid != pid || board.owner_handle != handle) continue;
    board.installed = 0;
    releaseListEvents(board);
  }
}

void releaseInterruptEventsAtReset(const MachineState *machine) {
  InterruptState *state = interruptState(machine);
  for (int device = 0; state && device < kStateBoards; ++device) releaseListEvents(state->boards[device]);
}

}  // namespace qavsim
