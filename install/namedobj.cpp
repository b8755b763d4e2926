/*
 * Creates and tracks the mutexes, events and shared memory blocks that several processes open by
 * the same name. openGlobalNamedObject gets its security attributes from getSharedObjectSecurity,
 * which builds them once per process. It then claims a slot in the process-wide table and creates
 * the kernel object, with a "Global\" prefix where sessions exist. The entry is marked in use only
 * once it is complete. closeGlobalNamedObject finds an entry by its handle, takes it out of the
 * table and closes its parts. In session-local mode a shared memory block also opens an existence
 * mutex through the same path, so open and close call themselves, and releaseSharedMemParts undoes
 * both parts. StateLock guards the table and the security state; the Windows calls run outside it.
 */
#include "namedobj.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "osinfo.h"
#include "registry.h"
#include "statelock.h"
#include "text.h"

namespace qav {

const char supportMailAddress[] = "support@tolvaren.com";

// claimSlot fills slots, and dropEntry or closeGlobalNamedObject empties them. Each non-null slot
// holds a calloc'd entry, and whichever function removes it from the table frees it.
GlobalNamedObjectEntry *globalNamedObjectTable[kGlobalNamedObjectCapacity];

static_assert(sizeof globalNamedObjectTable / sizeof globalNamedObjectTable[0] == 1024,
              "the table holds 1024 open objects");
static_assert(kGlobalObjectNameSize == 260 && kKernelObjectNameSize == 256,
              "caller names keep 260 characters, kernel names 256");
#ifndef _WIN64
static_assert(sizeof(SECURITY_ATTRIBUTES) == 12, "the 32-bit security attributes are 12 bytes");
#endif

namespace {

const char kEveryoneFullAccess[] = "D:(A;OICI;GA;;;WD)";
constexpr DWORD kSddlRevision1 = 1;

// Filled once by getSharedObjectSecurity and then handed out by address to every caller; nothing
// shown ever frees its descriptor.
SECURITY_ATTRIBUTES sharedObjectSecurity;
bool sharedObjectSecurityReady = false;  // read and written under StateLock

// Windows 2000 and later keep one namespace per terminal-services session;
// "Global\" reaches the one all sessions share.
bool hasSessionNamespaces(OsVersionMask mask) {
  // The high word carries the family and bitness flags. For example, a mask with the NT6 family
  // set gives kernel names the "Global\" prefix.
  return (mask.high & (QAV_OS_FAMILY_NT5 | QAV_OS_FAMILY_NT6)) != 0;
}

// 9x and NT 4 know neither sessions nor the security descriptor text.
bool isPreSessionFamily(OsVersionMask mask) {
  return (mask.high & (QAV_OS_FAMILY_9X | QAV_OS_FAMILY_NT4)) != 0;
}

// Puts the entry into the first free slot; -1 when the table is full.
int claimSlot(GlobalNamedObjectEntry *entry) {
  // The scan and the store happen under one lock, so two threads never claim the same free slot.
  StateLock lock;
  for (int i = 0; i < kGlobalNamedObjectCapacity; ++i)
    if (globalNamedObjectTable[i] == nullptr) {
      globalNamedObjectTable[i] = entry;
      return i;
    }
  return -1;
}

// A partly opened entry goes away and its slot is free again; returns 0 so
// that a failing step can end with it once its text is set.
int dropEntry(int slot) {
  // The slot is cleared under the lock and the entry is freed after it. The caller's entry pointer
  // is dangling from then on.
  GlobalNamedObjectEntry *entry;
  {
    StateLock lock;
    entry = globalNamedObjectTable[slot];
    globalNamedObjectTable[slot] = nullptr;
  }
  free(entry);
  return 0;
}

}  // namespace

// Only the pointers are cleared; any entry still referenced is not freed.
void clearGlobalNamedObjectTable() {
  StateLock lock;
  for (GlobalNamedObjectEntry *&entry : globalNamedObjectTable) entry = nullptr;
}

int getSharedObjectSecurity(SECURITY_ATTRIBUTES **sa, char *err) {
  if (isPreSessionFamily(getOsVersionMask())) {
    // The caller gets a null pointer, which the create calls take as default security.
    if (sa) *sa = nullptr;
    return 1;
  }
  bool ready;
  {
    StateLock lock;
    ready = sharedObjectSecurityReady;
  }
  // Two threads that both see "not ready" each convert a descriptor. The second to take the lock
  // frees its own copy, so only one descriptor is ever kept.
  if (!ready) {
    // Converted without the state lock: binding the function may load a library.
    using ConvertFn = BOOL(WINAPI *)(LPCSTR, DWORD, PSECURITY_DESCRIPTOR *, PULONG);
    auto convert = reinterpret_cast<ConvertFn>(
        loadFunction("advapi32.dll", "ConvertStringSecurityDescriptorToSecurityDescriptorA"));
    if (!convert)
      return setErrorText(err, "failed to initialize shared object security struct (details: %s)",
                          lastErrorText());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!convert(kEveryoneFullAccess, kSddlRevision1, &descriptor, nullptr))
      return setErrorText(err, "failed to convert shared object security struct (last error = %ld)",
                          static_cast<long>(GetLastError()));
    StateLock lock;
    if (sharedObjectSecurityReady) {
      LocalFree(descriptor);  // another thread was first
    } else {
      // The descriptor lives as long as the process.
      sharedObjectSecurity.nLength = sizeof(SECURITY_ATTRIBUTES);
      sharedObjectSecurity.lpSecurityDescriptor = descriptor;
      sharedObjectSecurity.bInheritHandle = FALSE;
      sharedObjectSecurityReady = true;
    }
  }
  // sa may be null when a caller only wants the security built.
  if (sa) *sa = &sharedObjectSecurity;
  return 1;
}

int openGlobalNamedObject(int type, uint32_t param_low, uint32_t param_high, const char *name,
                          int *preexisted, void **block_ptr, HANDLE *obj_handle, char *err) {
  SECURITY_ATTRIBUTES *sa = nullptr;
  // Security is resolved before anything is allocated, so its failure leaves no entry or slot
  // behind.
  if (!getSharedObjectSecurity(&sa, err)) return 0;

  auto *entry = static_cast<GlobalNamedObjectEntry *>(calloc(1, sizeof(GlobalNamedObjectEntry)));
  if (!entry)
    return setErrorText(err,
                        "failed to allocate shared global named object parameter structure (last "
                        "error = %ld)",
                        static_cast<long>(GetLastError()));
  // Taken now, so that the existence mutex of a shared memory block (opened
  // through here too) lands in another slot. The entry stays unused (not
  // found by a close) until it is complete.
  const int slot = claimSlot(entry);
  if (slot < 0)
    return freeAndSetErrorText(err, entry,
                               "too many open shared global named objects (maximum is %ld)",
                               static_cast<long>(kGlobalNamedObjectCapacity));

  const OsVersionMask mask = getOsVersionMask();
  char kernel_name[kKernelObjectNameSize];
  // For example, name "foo" becomes "Global\foo" on 2000 and later and stays "foo" on 9x and NT 4.
  // formatText bounds the result to 256 characters.
  formatText(kernel_name, sizeof kernel_name, hasSessionNamespaces(mask) ? "Global\\%s" : "%s",
             name);

  HANDLE handle = nullptr;
  void *view = nullptr;
  HANDLE existence_mutex = nullptr;
  int existed = 0;
  switch (type) {
    case kGsoMutex: {
      // A non-zero param_low asks for initial ownership of the mutex.
      handle = CreateMutexA(sa, param_low != 0, kernel_name);
      DWORD code = GetLastError();
      if (!handle) {
        setErrorText(err, "failed to create mutex object '%s' (last error = %ld)", name,
                     static_cast<long>(code));
        return dropEntry(slot);
      }
      // GetLastError is read straight after the create, because creating an existing name still
      // returns a handle and reports ERROR_ALREADY_EXISTS.
      existed = code == ERROR_ALREADY_EXISTS;
      break;
    }
    case kGsoEvent: {
      // param_high is the manual-reset flag and param_low the initial signalled state.
      handle = CreateEventA(sa, param_high != 0, param_low != 0, kernel_name);
      DWORD code = GetLastError();
      if (!handle) {
        setErrorText(err, "failed to create event object '%s' (last error = %ld)", name,
                     static_cast<long>(code));
        return dropEntry(slot);
      }
      existed = code == ERROR_ALREADY_EXISTS;
      break;
    }
    case kGsoSharedMem: {
      // The block goes into the one shared namespace when the system has no sessions, or when the
      // registry option asks for cross-session shared memory.
      const bool cross_session =
          isPreSessionFamily(mask) || isRegOptionPresent(kOptSupportSharedMemTerminalServices);
      if (cross_session) {
        // param_high and param_low are the high and low halves of the size of the block, which the
        // paging file backs. For example, 0 and 4096 ask for 4096 bytes.
        handle = CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, param_high, param_low,
                                    kernel_name);
        DWORD code = GetLastError();
        if (!handle) {
          setErrorText(err,
                       "failed to create file mapping object '%s' (last error = %ld) - verify that "
                       "the calling process is running as administrator (terminal services "
                       "support mode is active and the calling process must therefore be running "
                       "as administrator, contact our technical support group at '%s' for details)",
                       name, static_cast<long>(code), supportMailAddress);
          return dropEntry(slot);
        }
        existed = code == ERROR_ALREADY_EXISTS;
        if (preexisted) *preexisted = existed;
      } else {
        // The block itself lives in this session's namespace; the existence
        // mutex in the global one tells whether a block of this name exists
        // in any session.
        char lock_name[kGlobalObjectNameSize];
        formatText(lock_name, sizeof lock_name, "qav_install_shmem_lock_%s", name);
        char lock_err[kErrorTextSize];
        int lock_existed = 0;
        // This recursive open gives the mutex its own table slot. The mutex stays open as long as
        // the block and marks, across all sessions, that a block of this name is live.
        if (!openGlobalNamedObject(kGsoMutex, 0, 0, lock_name, &lock_existed, nullptr,
                                   &existence_mutex, lock_err)) {
          setErrorText(err, "failed to open existence mutex for shared memory object \"%s\" "
                            "(details: %s)",
                       name, lastErrorText());
          return dropEntry(slot);
        }
        char plain_name[kKernelObjectNameSize];
        formatText(plain_name, sizeof plain_name, "%s", name);
        // The mapping is created with default security and no prefix, so it lives in the caller's
        // session namespace.
        handle = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, param_high,
                                    param_low, plain_name);
        DWORD code = GetLastError();
        if (!handle) {
          releaseSharedMemParts(name, existence_mutex, nullptr, nullptr, err,
                                "failed to create file mapping object '%s' (last error = %ld)",
                                name, static_cast<long>(code));
          return dropEntry(slot);
        }
        // The caller learns whether the mapping existed even when the block
        // is then refused or cannot be mapped.
        existed = code == ERROR_ALREADY_EXISTS;
        if (preexisted) *preexisted = existed;
        // The existence mutex already existed but the mapping is new in this session, so another
        // session holds a block of this name. The open is refused, and the new mapping and the
        // mutex are closed again.
        if (lock_existed && !existed) {
          releaseSharedMemParts(name, existence_mutex, handle, nullptr, err,
                                "failed to open shared memory block \"%s\" since it already exists "
                                "within another terminal services session - to enable support for "
                                "shared memory across terminal services sessions, contact our "
                                "support group at '%s'",
                                name, supportMailAddress);
          return dropEntry(slot);
        }
      }
      // A size of 0 maps the whole object.
      view = MapViewOfFile(handle, FILE_MAP_WRITE, 0, 0, 0);
      if (block_ptr) *block_ptr = view;
      if (!view) {
        DWORD code = GetLastError();
        releaseSharedMemParts(name, existence_mutex, handle, nullptr, err,
                              "failed to obtain user pointer to file mapping object '%s' (last "
                              "error = %ld)",
                              name, static_cast<long>(code));
        return dropEntry(slot);
      }
      break;
    }
    default:
      setErrorText(err, "invalid QAV_GSO_xxx object type value '%ld'", static_cast<long>(type));
      return dropEntry(slot);
  }

  // The entry is filled in before in_use is set under the lock, so a close that scans the table
  // never matches a half-written entry.
  formatText(entry->name, sizeof entry->name, "%s", name);
  entry->obj_handle = handle;
  entry->type = type;
  entry->param_low = param_low;
  entry->param_high = param_high;
  entry->block_ptr = view;
  entry->existence_mutex = existence_mutex;
  {
    StateLock lock;
    entry->in_use = 1;
  }

  // Shared memory has already reported preexisted above, so only the other types report it here.
  if (type != kGsoSharedMem && preexisted) *preexisted = existed;
  if (obj_handle) *obj_handle = handle;
  return 1;
}

int releaseSharedMemParts(const char *name, HANDLE existence_mutex, HANDLE mapping, void *view,
                          char *err, const char *pending_fmt, ...) {
  char pending[kPendingTextSize];
  va_list args;
  va_start(args, pending_fmt);
  // The pending text is formatted first and carried into any close failure text, so the failure
  // being unwound is never lost.
  formatPendingText(pending, sizeof pending, pending_fmt, args);
  va_end(args);

  if (existence_mutex) {
    char close_err[kErrorTextSize];
    // The existence mutex was opened through the table, so it is closed through it too.
    if (!closeGlobalNamedObject(existence_mutex, 0, nullptr, close_err))
      return setErrorText(err,
                          "failed to close existence mutex for shared memory object \"%s\" "
                          "(pending error: %s, details: %s)",
                          name, pending, lastErrorText());
  }
  if (mapping && !CloseHandle(mapping))
    return setErrorText(err,
                        "failed to close mapping handle for shared memory object \"%s\" (pending "
                        "error: %s, handle close error: %ld)",
                        name, pending, static_cast<long>(GetLastError()));
  if (view && !UnmapViewOfFile(view))
    return setErrorText(err,
                        "failed to unmap block for shared memory object \"%s\" (pending error: %s, "
                        "unmap error: %ld)",
                        name, pending, static_cast<long>(GetLastError()));
  // Without pending_fmt a release where every close succeeds returns 1. With it, the failure being
  // unwound is reported and 0 returned even when every part closed.
  if (pending_fmt) return setErrorText(err, "%s", pending);
  return 1;
}

int closeGlobalNamedObject(HANDLE obj_handle, int check_persist, int *persists, char *err) {
  // The entry leaves the table before anything is closed: a handle whose
  // close fails is no longer this table's.
  GlobalNamedObjectEntry *found = nullptr;
  {
    StateLock lock;
    for (GlobalNamedObjectEntry *&e : globalNamedObjectTable) {
      if (e && e->in_use && e->obj_handle == obj_handle) {
        found = e;
        e = nullptr;
        break;
      }
    }
  }
  if (!found)
    return setErrorText(err,
                        "failed to locate parameter structure associated with shared global named "
                        "object handle 0x%p (possible causes: handle is not currently open or "
                        "handle was not opened using QAV_DLL_OpenGlobalNamedObject)",
                        obj_handle);
  // A copy is kept so that the name, handles and parameters outlive the freed table entry.
  const GlobalNamedObjectEntry entry = *found;
  free(found);

  if (entry.type == kGsoSharedMem) {
    if (!releaseSharedMemParts(entry.name, entry.existence_mutex, entry.obj_handle,
                               entry.block_ptr, err, nullptr))
      return 0;
  } else if (!CloseHandle(entry.obj_handle)) {
    return setErrorText(err, "failed to close object handle 0x%p (last error = %ld)",
                        entry.obj_handle, static_cast<long>(GetLastError()));
  }

  if (check_persist) {
    // Opening the name again tells whether anyone else still holds it.
    char probe_err[kErrorTextSize];
    int existed = 0;
    void *probe_view = nullptr;
    HANDLE probe = nullptr;
    // The probe reopens the object with the same type and parameters. existed then tells whether
    // the kernel object survived this process's close, meaning some other holder still has it
    // open.
    if (!openGlobalNamedObject(entry.type, entry.param_low, entry.param_high, entry.name, &existed,
                               &probe_view, &probe, probe_err))
      return setErrorText(err,
                          "failed to re-open another instance of object \"%s\" to check for "
                          "persistence (details: %s)",
                          entry.name, lastErrorText());
    if (persists) *persists = existed;
    // The probe is closed without a persistence check, so the recursion stops after one level.
    if (!closeGlobalNamedObject(probe, 0, nullptr, probe_err))
      return setErrorText(err,
                          "failed to close re-opened instance of object \"%s\" created to check "
                          "for persistence (details: %s)",
                          entry.name, lastErrorText());
  }
  return 1;
}

}  // namespace qav
