// What tests do to the simulated machine: build it, look into a board's
// memory and configuration space, read the journal and set faults.
#include <cstring>

#include "driver.h"
#include "simmachine.h"

namespace qavsim {

namespace {

// Device memory of the boards this process added; the mappings live while
// these handles are open.
HANDLE boardMemory[kStateBoards] = {};

// Closes the handles this process keeps on its boards' named memory and clears each slot, so a
// later addBoardState in the same slot starts from nullptr.
void closeBoardMemory() {
  for (HANDLE &mapping : boardMemory) {
    if (mapping) CloseHandle(mapping);
    mapping = nullptr;
  }
}

// Rounds up to a multiple of unit, e.g. roundUp(0x1300, 0x10000) = (0x1300 + 0xFFFF) / 0x10000 *
// 0x10000 = 0x10000.
uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Null for an unreachable machine, a device number out of range or a slot not in use, so callers
// can index boards only after this check.
const BoardState *boardOf(const MachineState *machine, int device) {
  if (!machine || device < 0 || device >= kStateBoards || !machine->boards[device].in_use) return nullptr;
  return &machine->boards[device];
}

// Copies between the test's buffer and a board's device memory.
bool accessDeviceMemory(int device, uint32_t physical, void *data, size_t size, bool write) {
  MachineLock lock;
  const BoardState *board = boardOf(lock.state, device);
  // The size must fit in 32 bits because sectionHolding takes a uint32_t length; a size of 0 is
  // refused rather than copying nothing.
  if (!board || size == 0 || size > 0xFFFFFFFFu) return false;
  int section = sectionHolding(*board, physical, static_cast<uint32_t>(size));
  if (section < 0) return false;
  // Opens the generation's existing mapping by name (create is false), so this works in any
  // process while the board's creator still holds its handle.
  HANDLE mapping = openBoardMemory(lock.state, device, false);
  if (!mapping) return false;
  // The view starts at the page holding the section's start, which memory_offset places in the
  // mapping. Example: section at 0xFE001200, access at 0xFE001300 of 16 bytes gives first_page
  // 0xFE001000, view_size 0x310 and at = view + 0x300.
  uint32_t first_page = board->physical[section] & ~(kPageSize - 1);
  SIZE_T view_size = static_cast<SIZE_T>(physical - first_page) + size;
  uint64_t offset = board->memory_offset[section];
  uint8_t *view = static_cast<uint8_t *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, static_cast<DWORD>(offset >> 32),
                                                       static_cast<DWORD>(offset), view_size));
  // The mapping handle can close at once: the mapped view keeps the section object alive until
  // UnmapViewOfFile.
  CloseHandle(mapping);
  if (!view) return false;
  uint8_t *at = view + (physical - first_page);
  if (write) {
    memcpy(at, data, size);
  } else {
    memcpy(data, at, size);
  }
  UnmapViewOfFile(view);
  return true;
}

bool accessConfigSpace(int device, uint32_t offset, void *data, size_t size, bool write) {
  MachineLock lock;
  // The size test is written as a subtraction after offset is known to be at most
  // kConfigSpaceSize, so offset + size cannot overflow; offset 256 with size 0 is accepted.
  if (!boardOf(lock.state, device) || offset > static_cast<uint32_t>(kConfigSpaceSize) ||
      size > kConfigSpaceSize - offset) {
    return false;
  }
  uint8_t *config = lock.state->boards[device].config;
  if (write) {
    memcpy(config + offset, data, size);
  } else {
    memcpy(data, config + offset, size);
  }
  return true;
}

// The first slot with kind 0 takes the fault; with every slot of the table taken the fault is
// refused and false returned.
bool addFault(const FaultState &fault) {
  MachineLock lock;
  if (!lock.state) return false;
  for (FaultState &slot : lock.state->faults) {
    if (!slot.kind) {
      slot = fault;
      return true;
    }
  }
  return false;
}

}  // namespace

static_assert(kMaxBoards == kStateBoards && kMaxSections == kStateSections && kConfigSpaceSize == kStateConfigSpace &&
                  kWinDriverDevice == kWinDriverDeviceNumber && sizeof(WinDriverState::cards) / sizeof(WinDriverCardState) == kStateBoards,
              "the test-facing limits are the machine's");

// physical_ and length_ are always pushed together, so addBoardState can read length[i] for every
// index of physical.
WinRTBoard &WinRTBoard::section(uint32_t physical, uint32_t length) {
  physical_.push_back(physical);
  length_.push_back(length);
  return *this;
}

WinRTBoard &WinRTBoard::interrupt(uint32_t number) {
  interrupt_ = number;
  return *this;
}

WinRTBoard &WinRTBoard::interfacePath(const std::string &path) {
  interface_path_ = path;
  return *this;
}

WinRTBoard &WinRTBoard::withoutLegacyName() {
  legacy_name_ = false;
  return *this;
}

WinRTBoard &WinRTBoard::withoutNamedWdmName() {
  wdm_name_ = false;
  return *this;
}

// Before the state is wiped, this process unmaps its own views, drops its handle and event
// references and closes its board memory; what other processes hold stays with them.
bool resetMachine() {
  MachineLock lock;
  MachineState *machine = lock.state;
  if (!machine) return false;
  DWORD pid = GetCurrentProcessId();
  for (const ViewState &view : machine->views) {
    if (view.pid == pid) UnmapViewOfFile(reinterpret_cast<void *>(static_cast<uintptr_t>(view.view_base)));
  }
  for (const HandleState &handle : machine->handles) {
    if (handle.pid == pid) releaseObject(handle.reference);
  }
  releaseInterruptEventsAtReset(machine);
  releaseListenerEventsAtReset(machine);
  closeBoardMemory();
  // Bumping the generation gives the new boards' memory mappings new names, so a mapping of the
  // old generation still open somewhere is never reopened as a new board's memory.
  uint32_t generation = machine->generation + 1;
  // Listener serials go on across resets: a process that raises interrupts
  // keeps the events it duplicated by serial, and a serial given out again
  // would name a listener of a process gone since.
  const uint32_t listener_serial = machine->windriver.next_listener_serial;
  // Zeroes every field before the journal array, generation, journal_count and journal_dropped
  // included, so the journal reads empty though its entries' bytes are not rewritten; generation
  // and the listener serial are then put back.
  memset(machine, 0, offsetof(MachineState, journal));
  machine->generation = generation;
  machine->windriver.next_listener_serial = listener_serial;
  return true;
}

namespace {

// Lays out a board's sections in its device memory mapping and adds it;
// returns its device number or -1.
int addBoardState(BoardState board, const std::vector<uint32_t> &physical, const std::vector<uint32_t> &length) {
  // Too many sections are refused before the lock is taken.
  if (physical.size() > static_cast<size_t>(kMaxSections)) return -1;
  MachineLock lock;
  MachineState *machine = lock.state;
  if (!machine) return -1;
  int device = 0;
  while (device < kStateBoards && machine->boards[device].in_use) device++;
  if (device == kStateBoards) return -1;
  board.in_use = 1;
  board.section_count = static_cast<uint32_t>(physical.size());
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  uint64_t offset = 0;
  for (uint32_t i = 0; i < board.section_count; ++i) {
    board.physical[i] = physical[i];
    board.length[i] = length[i];
    board.memory_offset[i] = offset;
    // Each section takes its in-page offset plus its length, rounded to the allocation
    // granularity, so every memory_offset is a valid view offset. Example: physical 0x1200, length
    // 0x100 gives span 0x300, and offset advances by 0x10000 with 64 KB granularity.
    uint64_t span = (physical[i] & (kPageSize - 1)) + static_cast<uint64_t>(length[i]);
    offset += roundUp(span, info.dwAllocationGranularity);
  }
  board.memory_size = offset;
  machine->boards[device] = board;
  // A board without sections has memory_size 0 and gets no mapping.
  if (board.memory_size) {
    HANDLE mapping = openBoardMemory(machine, device, true);
    if (!mapping) {
      // When the mapping cannot be made, the slot is zeroed back to free and no device number is
      // given out.
      memset(&machine->boards[device], 0, sizeof(BoardState));
      return -1;
    }
    boardMemory[device] = mapping;
  }
  return device;
}

}  // namespace

int addBoard(const WinRTBoard &spec) {
  // The interface path must leave room for its NUL in kStatePathSize bytes; the memcpy below
  // copies that NUL too.
  if (spec.winrt_dev_id_ < 0 || spec.interface_path_.size() >= static_cast<size_t>(kStatePathSize)) return -1;
  BoardState board = {};
  board.driver = kDriverWinRT;
  board.winrt_dev_id = static_cast<int32_t>(spec.winrt_dev_id_);
  board.names = (spec.legacy_name_ ? kNameLegacy : 0) | (spec.wdm_name_ ? kNameNamedWdm : 0);
  board.bus_type = spec.bus_type_;
  board.interrupt = spec.interrupt_;
  memcpy(board.interface_path, spec.interface_path_.c_str(), spec.interface_path_.size() + 1);
  return addBoardState(board, spec.physical_, spec.length_);
}

WinDriverCard &WinDriverCard::section(uint32_t physical, uint32_t length) {
  physical_.push_back(physical);
  length_.push_back(length);
  return *this;
}

WinDriverCard &WinDriverCard::interrupt(uint32_t number) {
  interrupt_ = number;
  return *this;
}

bool installWinDriver(const std::string &name) {
  if (name.size() >= static_cast<size_t>(kWinDriverNameSize)) return false;
  MachineLock lock;
  if (!lock.state) return false;
  memcpy(lock.state->windriver.driver_name, name.c_str(), name.size() + 1);
  return true;
}

int addWinDriverCard(const WinDriverCard &spec) {
  BoardState board = {};
  board.driver = kDriverWinDriver;
  board.winrt_dev_id = -1;
  board.bus_type = kBusPci;
  board.interrupt = spec.interrupt_;
  int device = addBoardState(board, spec.physical_, spec.length_);
  if (device < 0) return -1;
  // addBoardState has released its lock by now, so a second lock is taken; the card's PCI identity
  // goes in the cards entry with the board's own device number, the same range the static_assert
  // checks.
  MachineLock lock;
  lock.state->windriver.cards[device] = {spec.ven_id_, spec.dev_id_, spec.bus_, spec.slot_, spec.func_};
  return device;
}

bool writeDeviceMemory(int device, uint32_t physical, const void *data, size_t size) {
  return accessDeviceMemory(device, physical, const_cast<void *>(data), size, true);
}

bool readDeviceMemory(int device, uint32_t physical, void *data, size_t size) {
  return accessDeviceMemory(device, physical, data, size, false);
}

bool writeConfigSpace(int device, uint32_t offset, const void *data, size_t size) {
  return accessConfigSpace(device, offset, const_cast<void *>(data), size, true);
}

bool readConfigSpace(int device, uint32_t offset, void *data, size_t size) {
  return accessConfigSpace(device, offset, data, size, false);
}

std::vector<JournalRecord> journal() {
  std::vector<JournalRecord> records;
  MachineLock lock;
  if (!lock.state) return records;
  for (uint32_t i = 0; i < lock.state->journal_count; ++i) {
    const JournalEntry &entry = lock.state->journal[i];
    JournalRecord record;
    record.kind = static_cast<JournalRecord::Kind>(entry.kind);
    record.pid = entry.pid;
    record.device = entry.device;
    record.handle = entry.handle;
    record.path = entry.path;
    record.access = entry.access;
    record.share = entry.share;
    record.creation = entry.creation;
    record.flags = entry.flags;
    record.code = entry.code;
    record.in_size = entry.in_size;
    record.out_size = entry.out_size;
    record.overlapped = entry.overlapped != 0;
    record.record.assign(entry.record, entry.record + entry.record_size);
    record.malformed = entry.malformed != 0;
    record.error = entry.error;
    records.push_back(record);
  }
  return records;
}

void clearJournal() {
  MachineLock lock;
  if (!lock.state) return;
  lock.state->journal_count = 0;
  lock.state->journal_dropped = 0;
}

unsigned journalDropped() {
  MachineLock lock;
  return lock.state ? lock.state->journal_dropped : 0;
}

// Fault fields: kind, code, nth, seen, error, offset, value.
bool failRequest(DWORD code, unsigned nth, DWORD error) {
  // An error of 0 is refused, since a fail fault must give a real error for the call it takes.
  return error != 0 && addFault({kFaultFail, code, nth, 0, error, 0, 0});
}

bool answerField(DWORD code, uint32_t offset, uint32_t value) {
  return addFault({kFaultAnswer, code, 0, 0, 0, offset, value});
}

bool answerRecordField(DWORD code, uint32_t offset, uint32_t value) {
  return addFault({kFaultAnswerRecord, code, 0, 0, 0, offset, value});
}

bool delayRequest(DWORD code, unsigned nth) { return addFault({kFaultDelay, code, nth, 0, 0, 0, 0}); }

// The device is checked under a lock that ends before addFault takes the lock again: it must be a
// WinRT board in use or the kernel driver's device, and it is stored in the fault's value field.
bool failDeviceFrom(int device, unsigned nth, DWORD error) {
  {
    MachineLock lock;
    if (!lock.state || error == 0) return false;
    const bool winrt_board = device >= 0 && device < kStateBoards && lock.state->boards[device].in_use &&
                             lock.state->boards[device].driver == kDriverWinRT;
    if (!winrt_board && device != kWinDriverDeviceNumber) return false;
  }
  return addFault({kFaultDeadDevice, 0, nth, 0, error, 0, static_cast<uint32_t>(device)});
}

void clearFaults() {
  MachineLock lock;
  if (lock.state) memset(lock.state->faults, 0, sizeof lock.state->faults);
}

}  // namespace qavsim
