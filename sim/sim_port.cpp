// The driver port bound to the simulated machine. Opens hand out real event
// handles owned by the simulator, so a handle the simulator never gave out,
// or one already closed, is told apart from a live one. Every open, request,
// overlapped result and close is journaled, including the refused ones.
#include <cstring>

#include "driverport.h"
#include "driver.h"

namespace qavsim {

namespace {

uint64_t handleValue(HANDLE handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }

HandleState *findHandle(MachineState *machine, HANDLE handle) {
  DWORD pid = GetCurrentProcessId();
  for (HandleState &entry : machine->handles) {
    if (entry.pid == pid && entry.handle == handleValue(handle)) return &entry;
  }
  return nullptr;
}

const RequestShape *shapeFor(const MachineState *machine, int device, DWORD code) {
  if (device == kWinDriverDeviceNumber) return windriverRequestShape(code);
  switch (machine->boards[device].driver) {
    case kDriverWinRT: return winrtRequestShape(code);
    default: return nullptr;
  }
}

bool shapeMatches(const RequestShape &shape, const void *in, DWORD in_size, const void *out, DWORD out_size) {
  if (in_size != shape.in_size || out_size != shape.out_size) return false;
  if ((in_size != 0) != (in != nullptr)) return false;
  if ((out_size != 0) != (out != nullptr)) return false;
  return true;
}

void applyAnswers(MachineState *machine, const Request &request) {
  for (const FaultState &fault : machine->faults) {
    if (fault.code != request.code) continue;
    if (fault.kind == kFaultAnswer && fault.offset <= request.returned && request.returned - fault.offset >= 4) {
      memcpy(static_cast<uint8_t *>(request.out) + fault.offset, &fault.value, 4);
    }
    if (fault.kind == kFaultAnswerRecord && fault.offset <= request.in_size && request.in_size - fault.offset >= 4) {
      memcpy(static_cast<uint8_t *>(request.in) + fault.offset, &fault.value, 4);
    }
  }
}

// Whether a delay fault holds this request back until its result is asked for.
bool delayedByFault(MachineState *machine, DWORD code) {
  bool delayed = false;
  for (FaultState &fault : machine->faults) {
    if (fault.kind != kFaultDelay || fault.code != code) continue;
    fault.seen++;
    if (fault.nth == 0 || fault.nth == fault.seen) delayed = true;
  }
  return delayed;
}

// Requests of this process held back by a delay fault: the driver writes
// their outputs only when the caller waits for the result.
struct PendingRequest {
  OVERLAPPED *overlapped;
  HANDLE device;
  const RequestShape *shape;
  Request request;
};
PendingRequest pendingRequests[16];

void completeOverlapped(OVERLAPPED *overlapped, DWORD error, DWORD returned) {
  overlapped->Internal = error;
  overlapped->InternalHigh = returned;
  if (overlapped->hEvent) SetEvent(overlapped->hEvent);
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

DWORD failingFault(MachineState *machine, DWORD code) {
  DWORD error = 0;
  for (FaultState &fault : machine->faults) {
    if (fault.kind != kFaultFail || fault.code != code) continue;
    fault.seen++;
    if (!error && (fault.nth == 0 || fault.nth == fault.seen)) error = fault.error;
  }
  return error;
}

}  // namespace qavsim

namespace qav {
namespace port {

using namespace qavsim;

HANDLE openDevicePath(const char *path, DWORD access, DWORD share, DWORD creation, DWORD flags) {
  MachineLock lock;
  if (!lock.state) {
    SetLastError(ERROR_NOT_READY);
    return INVALID_HANDLE_VALUE;
  }
  MachineState *machine = lock.state;
  int device = path ? winrtBoardForPath(machine, path) : -1;
  if (device < 0 && path && isWinDriverPath(machine, path)) device = kWinDriverDeviceNumber;
  JournalEntry *entry = appendJournal(machine, JournalRecord::kOpen, device, 0);
  if (entry) {
    if (path) {
      strncpy(entry->path, path, sizeof entry->path - 1);
      entry->path[sizeof entry->path - 1] = '\0';
    }
    entry->access = access;
    entry->share = share;
    entry->creation = creation;
    entry->flags = flags;
  }
  DWORD error = failingFault(machine, kDriverOpen);
  HandleState *slot = nullptr;
  if (!error && device < 0) {
    error = kNoSuchDeviceError;
  } else if (!error) {
    for (HandleState &candidate : machine->handles) {
      if (!candidate.pid) {
        slot = &candidate;
        break;
      }
    }
    if (!slot) error = ERROR_TOO_MANY_OPEN_FILES;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (!error) {
    handle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!handle) {
      error = GetLastError();
      handle = INVALID_HANDLE_VALUE;
    }
  }
  if (error) {
    if (entry) entry->error = error;
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // A handle value of a process that ended long ago may come back: the new
  // open replaces any stale entry of this process with that value.
  if (HandleState *stale = findHandle(machine, handle)) memset(stale, 0, sizeof *stale);
  slot->pid = GetCurrentProcessId();
  slot->device = device;
  slot->handle = handleValue(handle);
  if (entry) entry->handle = slot->handle;
  SetLastError(0);
  return handle;
}

BOOL controlRequest(HANDLE device, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size,
                    DWORD *returned, OVERLAPPED *overlapped) {
  MachineLock lock;
  if (!lock.state) return fail(ERROR_NOT_READY);
  MachineState *machine = lock.state;
  if (returned) *returned = 0;
  HandleState *opened = findHandle(machine, device);
  int board = opened ? opened->device : -1;
  JournalEntry *entry = appendJournal(machine, JournalRecord::kRequest, board, handleValue(device));
  const RequestShape *shape = nullptr;
  if (opened) shape = shapeFor(machine, board, code);
  if (entry) {
    entry->code = code;
    entry->in_size = in_size;
    entry->out_size = out_size;
    entry->overlapped = overlapped != nullptr;
    if (shape && shape->record_in_output) {
      copyRecord(entry, out, out ? out_size : 0);
    } else {
      copyRecord(entry, in, in ? in_size : 0);
    }
  }
  DWORD error = 0;
  bool malformed = false;
  Request request = {machine, board, code, in, in_size, out, out_size, 0, false};
  if (!opened) {
    error = kUnknownHandleError;
  } else if (!shape || (overlapped != nullptr) != shape->takes_overlapped || (overlapped && !overlapped->hEvent) ||
             !returned || !shapeMatches(*shape, in, in_size, out, out_size)) {
    malformed = true;
  } else if ((error = failingFault(machine, code)) == 0) {
    if (overlapped && delayedByFault(machine, code)) {
      for (PendingRequest &slot : pendingRequests) {
        if (!slot.overlapped) {
          slot = {overlapped, device, shape, request};
          ResetEvent(overlapped->hEvent);
          overlapped->Internal = STATUS_PENDING;
          if (entry) entry->error = ERROR_IO_PENDING;
          return fail(ERROR_IO_PENDING);
        }
      }
    }
    error = shape->run(request);
    malformed = request.malformed;
    if (!error) applyAnswers(machine, request);
  }
  if (malformed) error = kMalformedRequestError;
  if (entry) {
    entry->malformed = malformed;
    entry->error = error;
  }
  if (overlapped) completeOverlapped(overlapped, error, error ? 0 : request.returned);
  if (error) return fail(error);
  *returned = request.returned;
  SetLastError(0);
  return TRUE;
}

// A request held back by a delay fault completes here: its handler runs now,
// so its outputs appear only once the caller waits. Asking without waiting
// gives ERROR_IO_INCOMPLETE.
BOOL overlappedResult(HANDLE device, OVERLAPPED *overlapped, DWORD *transferred, BOOL wait) {
  MachineLock lock;
  if (!lock.state) return fail(ERROR_NOT_READY);
  MachineState *machine = lock.state;
  if (transferred) *transferred = 0;
  HandleState *opened = findHandle(machine, device);
  JournalEntry *entry = appendJournal(machine, JournalRecord::kOverlappedResult, opened ? opened->device : -1,
                                      handleValue(device));
  for (PendingRequest &slot : pendingRequests) {
    if (!opened || !overlapped || slot.overlapped != overlapped || slot.device != device) continue;
    if (!wait) {
      if (entry) entry->error = ERROR_IO_INCOMPLETE;
      return fail(ERROR_IO_INCOMPLETE);
    }
    Request request = slot.request;
    request.machine = machine;
    DWORD error = slot.shape->run(request);
    if (request.malformed) error = kMalformedRequestError;
    if (!error) applyAnswers(machine, request);
    slot = PendingRequest();
    completeOverlapped(overlapped, error, error ? 0 : request.returned);
    if (entry) {
      entry->code = request.code;
      entry->error = error;
    }
    if (error) return fail(error);
    if (transferred) *transferred = request.returned;
    SetLastError(0);
    return TRUE;
  }
  DWORD error = opened ? kMalformedRequestError : kUnknownHandleError;
  if (entry) {
    entry->malformed = opened != nullptr;
    entry->error = error;
  }
  return fail(error);
}

BOOL closeDevice(HANDLE device) {
  MachineLock lock;
  if (!lock.state) return fail(ERROR_NOT_READY);
  MachineState *machine = lock.state;
  HandleState *opened = findHandle(machine, device);
  JournalEntry *entry = appendJournal(machine, JournalRecord::kClose, opened ? opened->device : -1, handleValue(device));
  const DWORD refused = failingFault(machine, kDriverClose);
  if (!opened) {
    if (entry) entry->error = kUnknownHandleError;
    return fail(kUnknownHandleError);
  }
  if (refused) {
    if (entry) entry->error = refused;
    return fail(refused);
  }
  memset(opened, 0, sizeof *opened);
  if (!CloseHandle(device)) {
    DWORD error = GetLastError();
    if (entry) entry->error = error;
    return fail(error);
  }
  SetLastError(0);
  return TRUE;
}

// The platform's own Plug and Play walk, with the machine's answers and faults.
BOOL bindSetupApi(SetupApiFunctions *functions, const char **missing) {
  return bindSimulatedSetupApi(functions, missing);
}

}  // namespace port
}  // namespace qav
