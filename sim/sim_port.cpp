// The driver port bound to the simulated machine. Opens hand out real event
// handles owned by the simulator, so a handle the simulator never gave out,
// or one already closed, is told apart from a live one. Every open, request,
// overlapped result and close is journaled, including the refused ones.
//
// A driver handle is known by its object, not by its value: the machine
// holds a reference to each handle it opens, and a value that names any
// other object now (the handle was closed past the port and the process
// gave the value to something else) is no driver handle. Requests on it
// fail as Windows fails them on an object that is no device.
//
// A close behaves as CloseHandle does: no driver can refuse it. A value the
// machine does not know goes to the platform as it is, so a repeated close of
// a value that another object of the process has taken since closes that
// object. Closing a driver handle runs the drivers' clean-up: whatever the
// process took through that handle goes with it.
#include <cstring>

#include "driverport.h"
#include "driver.h"

namespace qavsim {

namespace {

uint64_t handleValue(HANDLE handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }

// The machine's record of a driver handle of this process with this value,
// whether or not the value still names that handle's object.
HandleState *recordOf(MachineState *machine, HANDLE handle) {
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

// The error of a dead-device fault that takes this request to `device`, or
// 0; every such fault of the device counts the request.
DWORD deadDeviceFault(MachineState *machine, int device) {
  DWORD error = 0;
  for (FaultState &fault : machine->faults) {
    if (fault.kind != kFaultDeadDevice || static_cast<int32_t>(fault.value) != device) continue;
    fault.seen++;
    if (!error && fault.seen >= fault.nth) error = fault.error;
  }
  return error;
}

// The driver's answer to a well-formed request, or the refusal of a device
// that has stopped working (`dead`): the WinRT driver fails the request with
// that error, WinDriver completes it and answers that status word, and
// neither touches anything else.
DWORD serve(Request &request, const RequestShape &shape, DWORD dead) {
  if (dead && request.device != kWinDriverDeviceNumber) return dead;
  if (dead) {
    memcpy(request.out, &dead, 4);
    request.returned = 4;
    return 0;
  }
  DWORD error = shape.run(request);
  if (request.malformed) error = kMalformedRequestError;
  if (!error) applyAnswers(request.machine, request);
  return error;
}

// Requests of this process held back by a delay fault: the driver writes
// their outputs only when the caller waits for the result.
struct PendingRequest {
  OVERLAPPED *overlapped;
  HANDLE device;
  const RequestShape *shape;
  Request request;
  DWORD dead;   // the dead-device error the request met when it was sent
};
PendingRequest pendingRequests[16];

bool pendingOn(HANDLE device, const OVERLAPPED *overlapped) {
  for (const PendingRequest &slot : pendingRequests)
    if (slot.overlapped == overlapped && slot.device == device) return true;
  return false;
}

void completeOverlapped(OVERLAPPED *overlapped, DWORD error, DWORD returned) {
  overlapped->Internal = error;
  overlapped->InternalHigh = returned;
  if (overlapped->hEvent) SetEvent(overlapped->hEvent);
}

// What the drivers do when a driver handle of this process closes: the
// requests still pending on it are cancelled, and the maps, registrations,
// DMA locks, interrupt processing lists and plug-in state taken through it
// are let go. This is the drivers' own doing, so none of it is journaled.
void releaseHeldThrough(MachineState *machine, HANDLE device) {
  const uint64_t value = handleValue(device);
  const DWORD pid = GetCurrentProcessId();
  for (PendingRequest &slot : pendingRequests) {
    if (!slot.overlapped || slot.device != device) continue;
    completeOverlapped(slot.overlapped, ERROR_OPERATION_ABORTED, 0);
    slot = PendingRequest();
  }
  for (ViewState &view : machine->views) {
    if (view.pid != pid || view.owner_handle != value) continue;
    UnmapViewOfFile(reinterpret_cast<void *>(static_cast<uintptr_t>(view.view_base)));
    memset(&view, 0, sizeof view);
  }
  releaseInterruptListOf(machine, value);
  releasePluginStateOf(machine, value);
}

// A driver handle the machine lets go of: what was held through it, and the
// machine's reference to its object.
void forget(MachineState *machine, HandleState *record) {
  releaseHeldThrough(machine, asHandle(record->handle));
  releaseObject(record->reference);
  memset(record, 0, sizeof *record);
}

// The driver handle `handle` names in this process, or NULL. A record whose
// value names another object now, or nothing, is of a handle closed past the
// port (CloseHandle elsewhere in the process): that close was real, so what
// the handle held goes now, as the drivers' clean-up took it then.
HandleState *driverHandle(MachineState *machine, HANDLE handle) {
  HandleState *record = recordOf(machine, handle);
  if (!record || sameObject(handle, record->reference)) return record;
  forget(machine, record);
  return nullptr;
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
  uint64_t reference = 0;
  if (!error) {
    handle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The value may still name a driver handle the machine thinks open: one
    // a process that ended long ago held, or one closed with CloseHandle past
    // the port. That handle was closed for real, so what it held goes now.
    if (HandleState *stale = handle ? recordOf(machine, handle) : nullptr) forget(machine, stale);
    reference = handle ? holdObject(handle) : 0;
    if (!reference) {
      error = GetLastError();
      if (handle) CloseHandle(handle);
      handle = INVALID_HANDLE_VALUE;
    }
  }
  if (error) {
    if (entry) entry->error = error;
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  slot->pid = GetCurrentProcessId();
  slot->device = device;
  slot->handle = handleValue(handle);
  slot->reference = reference;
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
  HandleState *opened = driverHandle(machine, device);
  int board = opened ? opened->device : -1;
  JournalEntry *entry = appendJournal(machine, JournalRecord::kRequest, board, handleValue(device));
  const RequestShape *shape = opened ? shapeFor(machine, board, code) : nullptr;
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
  if (!opened) {
    // DeviceIoControl reaches a driver through a file object only: a value
    // that names an event (or anything else that is no file) fails the
    // kernel's object type check, STATUS_OBJECT_TYPE_MISMATCH, which Windows
    // reports as ERROR_INVALID_HANDLE, as it does for a value that names
    // nothing. (ERROR_INVALID_FUNCTION is a device's refusal of a code it
    // does not take: no device sees this request.) The request fails before
    // any I/O starts: DeviceIoControl has marked the OVERLAPPED pending, and
    // nothing completes it or sets its event.
    if (entry) entry->error = kUnknownHandleError;
    if (overlapped) {
      overlapped->Internal = STATUS_PENDING;
      overlapped->InternalHigh = 0;
    }
    return fail(kUnknownHandleError);
  }
  DWORD error = 0;
  bool malformed = false;
  Request request = {machine, board, code, in, in_size, out, out_size, 0, false, handleValue(device)};
  if (!shape || (overlapped != nullptr) != shape->takes_overlapped || (overlapped && !overlapped->hEvent) ||
      !returned || !shapeMatches(*shape, in, in_size, out, out_size)) {
    malformed = true;
  } else {
    // A fail fault of the code stops the request before the device; a dead
    // device refuses what reaches it. Both count every well-formed request.
    const DWORD dead = deadDeviceFault(machine, board);
    error = failingFault(machine, code);
    if (!error && overlapped && delayedByFault(machine, code)) {
      for (PendingRequest &slot : pendingRequests) {
        if (!slot.overlapped) {
          slot = {overlapped, device, shape, request, dead};
          ResetEvent(overlapped->hEvent);
          overlapped->Internal = STATUS_PENDING;
          if (entry) entry->error = ERROR_IO_PENDING;
          return fail(ERROR_IO_PENDING);
        }
      }
    }
    if (!error) {
      error = serve(request, *shape, dead);
      malformed = request.malformed;
    }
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
//
// GetOverlappedResult reads the OVERLAPPED; the handle matters only for an
// OVERLAPPED without an event, which these drivers never take. So a request
// that was pending on a handle closed past the port answers what that close
// made of it, ERROR_OPERATION_ABORTED, whatever the value names now.
BOOL overlappedResult(HANDLE device, OVERLAPPED *overlapped, DWORD *transferred, BOOL wait) {
  MachineLock lock;
  if (!lock.state) return fail(ERROR_NOT_READY);
  MachineState *machine = lock.state;
  if (transferred) *transferred = 0;
  const bool was_pending = overlapped && pendingOn(device, overlapped);
  HandleState *opened = driverHandle(machine, device);
  JournalEntry *entry = appendJournal(machine, JournalRecord::kOverlappedResult, opened ? opened->device : -1,
                                      handleValue(device));
  if (was_pending && !pendingOn(device, overlapped)) {
    if (entry) entry->error = static_cast<DWORD>(overlapped->Internal);
    return fail(static_cast<DWORD>(overlapped->Internal));
  }
  for (PendingRequest &slot : pendingRequests) {
    if (!opened || !overlapped || slot.overlapped != overlapped || slot.device != device) continue;
    if (!wait) {
      if (entry) entry->error = ERROR_IO_INCOMPLETE;
      return fail(ERROR_IO_INCOMPLETE);
    }
    Request request = slot.request;
    request.machine = machine;
    const DWORD error = serve(request, *slot.shape, slot.dead);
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

// A close fault stands for a close of the same value somewhere else in the
// process just before this one: the object goes (a driver handle with all it
// held) and this close finds the value no longer the process's handle. A
// value whose driver handle was closed past the port is a plain CloseHandle
// of whatever object has it now.
BOOL closeDevice(HANDLE device) {
  MachineLock lock;
  if (!lock.state) return fail(ERROR_NOT_READY);
  MachineState *machine = lock.state;
  HandleState *opened = driverHandle(machine, device);
  JournalEntry *entry = appendJournal(machine, JournalRecord::kClose, opened ? opened->device : -1, handleValue(device));
  const bool closed_elsewhere = failingFault(machine, kDriverClose) != 0;
  if (opened) forget(machine, opened);
  DWORD error = CloseHandle(device) ? 0 : GetLastError();
  if (closed_elsewhere) error = kUnknownHandleError;
  if (entry) entry->error = error;
  if (error) return fail(error);
  SetLastError(0);
  return TRUE;
}

// The platform's own Plug and Play walk, with the machine's answers and faults.
BOOL bindSetupApi(SetupApiFunctions *functions, const char **missing) {
  return bindSimulatedSetupApi(functions, missing);
}

}  // namespace port
}  // namespace qav
