// Reaching the shared machine: its mapping, its lock, device memory views
// and the journal.
#include "machine_state.h"

#include <cstdio>
#include <cstring>

namespace qavsim {

namespace {

const char kStateName[] = "qavsim_machine_state";
const char kLockName[] = "qavsim_machine_lock";

// This process's handles to the machine, kept for its lifetime so the
// machine outlives any single test step. Set once; a thread that loses the
// race to set them closes its own.
struct Attachment {
  HANDLE lock;
  HANDLE mapping;
  MachineState *view;
};
Attachment *volatile attachment = nullptr;

const Attachment *attachMachine() {
  if (attachment) return attachment;
  HANDLE lock = CreateMutexA(nullptr, FALSE, kLockName);
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      sizeof(MachineState), kStateName);
  // A new mapping is zero-filled: an empty machine of generation 0.
  void *view = mapping ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(MachineState)) : nullptr;
  auto *made = static_cast<Attachment *>(HeapAlloc(GetProcessHeap(), 0, sizeof(Attachment)));
  if (lock && view && made) {
    *made = {lock, mapping, static_cast<MachineState *>(view)};
    if (!InterlockedCompareExchangePointer(reinterpret_cast<void *volatile *>(&attachment), made, nullptr)) {
      return made;
    }
  }
  if (made) HeapFree(GetProcessHeap(), 0, made);
  if (view) UnmapViewOfFile(view);
  if (mapping) CloseHandle(mapping);
  if (lock) CloseHandle(lock);
  return attachment;
}

}  // namespace

MachineLock::MachineLock() : state(nullptr), held_(false) {
  const Attachment *machine = attachMachine();
  if (!machine) return;
  DWORD wait = WaitForSingleObject(machine->lock, 30000);
  // An abandoned lock means a test process died inside a call; the machine
  // itself stays usable.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return;
  held_ = true;
  state = machine->view;
}

MachineLock::~MachineLock() {
  if (held_) ReleaseMutex(attachment->lock);
}

HANDLE openBoardMemory(const MachineState *machine, int device, bool create) {
  char name[64];
  snprintf(name, sizeof name, "qavsim_memory_%u_%d", machine->generation, device);
  if (!create) return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  uint64_t size = machine->boards[device].memory_size;
  return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                            static_cast<DWORD>(size), name);
}

void *mapViewBelow2G(HANDLE mapping, uint64_t offset, SIZE_T size) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const uintptr_t granularity = info.dwAllocationGranularity;
  const uintptr_t limit = 0x80000000u;
  uintptr_t address = granularity;
  while (address < limit && size <= limit - address) {
    MEMORY_BASIC_INFORMATION region;
    if (!VirtualQuery(reinterpret_cast<void *>(address), &region, sizeof region)) break;
    uintptr_t region_end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    if (region.State == MEM_FREE) {
      uintptr_t start = (address + granularity - 1) & ~(granularity - 1);
      if (start < region_end && size <= region_end - start && size <= limit - start) {
        void *view = MapViewOfFileEx(mapping, FILE_MAP_ALL_ACCESS, static_cast<DWORD>(offset >> 32),
                                     static_cast<DWORD>(offset), size, reinterpret_cast<void *>(start));
        if (view) return view;
      }
    }
    if (region_end <= address) break;
    address = region_end;
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

JournalEntry *appendJournal(MachineState *machine, uint32_t kind, int device, uint64_t handle) {
  if (machine->journal_count >= static_cast<uint32_t>(kStateJournal)) {
    machine->journal_dropped++;
    return nullptr;
  }
  JournalEntry *entry = &machine->journal[machine->journal_count++];
  memset(entry, 0, offsetof(JournalEntry, record));
  entry->kind = kind;
  entry->pid = GetCurrentProcessId();
  entry->device = device;
  entry->handle = handle;
  return entry;
}

void copyRecord(JournalEntry *entry, const void *data, DWORD size) {
  if (!entry || !data) return;
  DWORD kept = size < static_cast<DWORD>(kStateRecordCapacity) ? size : static_cast<DWORD>(kStateRecordCapacity);
  memcpy(entry->record, data, kept);
  entry->record_size = kept;
}

uint64_t holdObject(HANDLE handle) {
  HANDLE reference = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &reference, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return 0;
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reference));
}

void releaseObject(uint64_t reference) {
  if (reference) CloseHandle(asHandle(reference));
}

HANDLE eventFrom(DWORD pid, uint64_t reference) {
  if (!reference) return nullptr;
  const bool own = pid == GetCurrentProcessId();
  HANDLE process = own ? GetCurrentProcess() : OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (!process) return nullptr;
  HANDLE mine = nullptr;
  if (!DuplicateHandle(process, asHandle(reference), GetCurrentProcess(), &mine, EVENT_MODIFY_STATE, FALSE, 0))
    mine = nullptr;
  if (!own) CloseHandle(process);
  return mine;
}

bool sameObject(HANDLE handle, uint64_t reference) {
  typedef BOOL(WINAPI * CompareObjects)(HANDLE, HANDLE);
  // Looked up each time: a guarded static would make the runtime create
  // handles of its own in the calling process, which whole runs count.
  HMODULE kernelbase = GetModuleHandleA("kernelbase.dll");
  const CompareObjects compare = kernelbase ? reinterpret_cast<CompareObjects>(reinterpret_cast<void *>(
                                                  GetProcAddress(kernelbase, "CompareObjectHandles")))
                                            : nullptr;
  if (!compare) {
    // Without it no driver handle could be told from an object that took
    // its value: no answer of the machine would mean anything.
    fprintf(stderr, "qavsim: kernelbase.dll exports no CompareObjectHandles; the simulated machine cannot run\n");
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), ERROR_PROC_NOT_FOUND);
  }
  return reference && compare(handle, asHandle(reference));
}

}  // namespace qavsim
