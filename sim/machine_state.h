// The simulated machine's shared state: one block in a named mapping, guarded
// by a named mutex, so that every process of a test works on one machine.
// Only fixed-width fields: the block means the same to every process.
#pragma once

#include <windows.h>

#include <cstdint>

#include "windriver_state.h"

namespace qavsim {

constexpr int kStateBoards = 16;
constexpr int kStateSections = 6;
constexpr int kStateConfigSpace = 256;
constexpr int kStatePathSize = 260;
constexpr int kStateFaults = 32;
// Room for the library's 1024 open devices and some.
constexpr int kStateHandles = 2048;
constexpr int kStateViews = 512;
// Room for a full open-device list (1024 opens and their closes) and more.
constexpr int kStateJournal = 4096;
// Large enough for the biggest record a driver takes (a WinRT interrupt
// processing list of 6768 bytes).
constexpr int kStateRecordCapacity = 8192;

constexpr uint32_t kDriverNone = 0;
constexpr uint32_t kDriverWinRT = 1;
constexpr uint32_t kDriverWinDriver = 2;
constexpr uint32_t kNameLegacy = 1;
constexpr uint32_t kNameNamedWdm = 2;
constexpr uint32_t kFaultFail = 1;
constexpr uint32_t kFaultAnswer = 2;
constexpr uint32_t kFaultAnswerRecord = 3;   // a field of the input record, written by the driver
constexpr uint32_t kFaultDelay = 4;          // the request completes only when its result is waited for
constexpr uint32_t kFaultDeadDevice = 5;     // every request to the device `value` fails, from the nth on
// The device number of handles to the WinDriver kernel driver, which serves
// every WinDriver card through one device.
constexpr int32_t kWinDriverDeviceNumber = 100;

struct BoardState {
  uint32_t in_use;
  uint32_t driver;
  int32_t winrt_dev_id;
  uint32_t names;
  uint32_t bus_type;
  uint32_t interrupt;
  uint32_t section_count;
  uint32_t physical[kStateSections];
  uint32_t length[kStateSections];
  // Where each section's first page lies in the board's memory mapping
  // (a multiple of the allocation granularity, so views can start there).
  uint64_t memory_offset[kStateSections];
  uint64_t memory_size;
  char interface_path[kStatePathSize];
  uint8_t config[kStateConfigSpace];
};

struct FaultState {
  uint32_t kind;
  uint32_t code;
  uint32_t nth;
  uint32_t seen;
  uint32_t error;
  uint32_t offset;
  uint32_t value;
};

// A device handle some process opened; `pid` 0 marks a free entry.
// `reference` is the machine's own hold on the handle's object in `pid`
// (see holdObject): the value alone does not tell the handle from an object
// that took the value after a close past the port.
struct HandleState {
  uint32_t pid;
  int32_t device;
  uint64_t handle;
  uint64_t reference;
};

// A view the map request made in some process; `pid` 0 marks a free entry.
// The driver lets it go when the handle it was made through closes.
struct ViewState {
  uint32_t pid;
  int32_t device;
  uint32_t user_address;  // what the driver answered: the page holding the physical address
  uint64_t view_base;
  uint64_t owner_handle;  // the driver handle of `pid` the request came through
};

struct JournalEntry {
  uint32_t kind;
  uint32_t pid;
  int32_t device;
  uint32_t code;
  uint64_t handle;
  uint32_t access, share, creation, flags;
  uint32_t in_size, out_size;
  uint32_t overlapped;
  uint32_t malformed;
  uint32_t error;
  uint32_t record_size;
  char path[kStatePathSize];
  uint8_t record[kStateRecordCapacity];
};

struct MachineState {
  uint32_t generation;  // bumped by every reset; names the device memory of its boards
  uint32_t journal_count;
  uint32_t journal_dropped;
  BoardState boards[kStateBoards];
  FaultState faults[kStateFaults];
  HandleState handles[kStateHandles];
  ViewState views[kStateViews];
  WinDriverState windriver;
  JournalEntry journal[kStateJournal];
};

// Holds the machine's lock for its lifetime; `state` is NULL when the shared
// machine could not be reached.
class MachineLock {
 public:
  MachineLock();
  ~MachineLock();
  MachineLock(const MachineLock &) = delete;
  MachineLock &operator=(const MachineLock &) = delete;
  MachineState *state;

 private:
  bool held_;
};

// A named mapping of one board's device memory in this generation.
HANDLE openBoardMemory(const MachineState *machine, int device, bool create);

// Maps `size` bytes of `mapping` from `offset` at a free address below 2 GB,
// since drivers answer 32-bit user addresses.
void *mapViewBelow2G(HANDLE mapping, uint64_t offset, SIZE_T size);

// Appends a journal entry (the caller holds the lock) and returns it, or NULL
// when the journal is full (the record is counted as dropped).
JournalEntry *appendJournal(MachineState *machine, uint32_t kind, int device, uint64_t handle);
void copyRecord(JournalEntry *entry, const void *data, DWORD size);

constexpr uint32_t kPageSize = 0x1000;

// The simulated drivers hold what a caller gives them (its driver handles,
// its events) as a kernel holds objects: by reference, not by the caller's
// value, which the process may close and hand to another object at once.
// A reference is a duplicate handle of the machine's own in the process
// that gave the object, valid there only; 0 when `handle` names nothing.
uint64_t holdObject(HANDLE handle);
// Lets go of a reference this process holds (0: none).
void releaseObject(uint64_t reference);
// Whether `handle` names, in this process, the object `reference` holds.
bool sameObject(HANDLE handle, uint64_t reference);
// A handle of this process that sets the event `reference` holds in process
// `pid`, or NULL when that process or reference cannot be reached.
HANDLE eventFrom(DWORD pid, uint64_t reference);
inline HANDLE asHandle(uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)); }

}  // namespace qavsim
