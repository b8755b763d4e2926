// The shared state of the test USB API library: what a test sets (results,
// the device list, the mutex count, the handle form), the library's journal
// of every call, and the gate that holds TOLV_USB_Execute_RWR. It lives in a
// named mapping of its own, apart from the simulated machine's block, so
// that the library DLL and every test process see one state.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qavsim {
namespace usbapi {

constexpr char kStateMappingName[] = "qavsim_usbapi_state_v1";
constexpr char kStateMutexName[] = "qavsim_usbapi_state_lock_v1";
constexpr char kGateEventName[] = "qavsim_usbapi_gate_v1";

constexpr int kFunctions = 6;
constexpr uint32_t kInitLibrary = 0, kListDevices = 1, kOpenDevice = 2, kCloseDevice = 3, kInitRwr = 4,
                   kExecuteRwr = 5;

constexpr int kSerials = 8;
constexpr int kSerialSize = 32;
constexpr int kJournalCapacity = 1024;
constexpr int kHandleSlots = 64;
constexpr int kDeviceMemorySize = 4096;

// Errors the library gives for requests it cannot run.
constexpr uint32_t kBadRequest = 0xE0000001;
constexpr uint32_t kUnknownHandle = 0xE0000002;

// The request layout of this library (rwr_ver 1).
struct Request {
  uint32_t direction;   // 0 read from the device, 1 write to it
  uint32_t request_arg;
  uint32_t byte_offset;
  uint32_t length;
  uint64_t data_ptr;
};

struct Call {
  uint32_t function;
  uint32_t pid;
  uint64_t args[8];
  uint8_t guid[16];       // list and open: the GUID the pointer named
  char text[kSerialSize]; // open: the serial text
  uint32_t mutex_count;   // open: the count passed
  uint32_t mutexes_valid; // open: 1 when every device mutex handle was a live object
};

struct State {
  uint32_t results[kFunctions];   // what each function returns; 0 succeeds
  // One call of a function answers `fail_result`: the `fail_nth`th (1 = the
  // first) counted from when it was set; 0 fails none.
  uint32_t fail_nth[kFunctions];
  uint32_t fail_result[kFunctions];
  volatile LONG calls_seen[kFunctions];
  uint32_t list_count;            // the count TOLV_USB_List_Devices reports
  char serials[kSerials][kSerialSize];
  uint32_t mutex_count;           // the device-mutex count it reports
  uint32_t wide_handle;           // 1: the next open hands out a handle above 32 bits
  uint32_t handles_issued;
  uint64_t open_handles[kHandleSlots];  // 0 marks a free slot
  volatile LONG inside_execute;   // threads inside TOLV_USB_Execute_RWR
  volatile LONG gate_closed;      // 1 while the gate event holds TOLV_USB_Execute_RWR
  volatile LONG journal_count;    // calls since the last clear (those past the capacity are not kept)
  Call journal[kJournalCapacity];
  uint8_t device_memory[kDeviceMemorySize];
};

// The state block of this process, mapped once (NULL when it cannot be).
inline State *attachState() {
  static State *volatile attached = nullptr;
  if (attached) return attached;
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(State),
                                      kStateMappingName);
  if (!mapping) return nullptr;
  void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(State));
  if (!view) return nullptr;
  // A thread that lost the race keeps its own view of the same block.
  InterlockedCompareExchangePointer(reinterpret_cast<void *volatile *>(&attached), view, nullptr);
  return attached;
}

// What this call of `function` answers: the failed call's result when it is
// the one chosen, else the function's set result. Every call counts.
inline uint32_t resultOf(State *s, uint32_t function) {
  const LONG seen = InterlockedIncrement(&s->calls_seen[function]);
  if (s->fail_nth[function] != 0 && static_cast<uint32_t>(seen) == s->fail_nth[function])
    return s->fail_result[function];
  return s->results[function];
}

// The gate event (manual reset, open when first made), kept for the process.
inline HANDLE gateEvent() {
  static volatile HANDLE gate = nullptr;
  if (!gate) {
    HANDLE made = CreateEventA(nullptr, TRUE, TRUE, kGateEventName);
    if (InterlockedCompareExchangePointer(&gate, made, nullptr) != nullptr) CloseHandle(made);
  }
  return gate;
}

}  // namespace usbapi
}  // namespace qavsim
