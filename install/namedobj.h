// Global named objects: mutexes, events and shared memory blocks that work
// across processes (and terminal-services sessions), with a per-process
// table of what this process opened.
#pragma once

#include <windows.h>
#include <cstdint>

#include "qav_install.h"

namespace qav {

// Object types (QAV_GSO_MUTEX, QAV_GSO_EVENT, QAV_GSO_SHARED_MEM).
constexpr int kGsoMutex = QAV_GSO_MUTEX;
constexpr int kGsoEvent = QAV_GSO_EVENT;
constexpr int kGsoSharedMem = QAV_GSO_SHARED_MEM;

constexpr int kGlobalNamedObjectCapacity = 1024;
constexpr int kGlobalObjectNameSize = 260;
constexpr int kKernelObjectNameSize = 256;
constexpr int kPendingTextSize = 512;

// The support address that failure texts send users to; one for the library.
extern const char supportMailAddress[];

struct GlobalNamedObjectEntry {
  int in_use;
  HANDLE obj_handle;
  int type;
  uint32_t param_low;
  uint32_t param_high;
  char name[kGlobalObjectNameSize];
  void *block_ptr;
  HANDLE existence_mutex;
};

// The process's open objects; NULL is a free slot.
extern GlobalNamedObjectEntry *globalNamedObjectTable[kGlobalNamedObjectCapacity];

// Empties the table (library load).
void clearGlobalNamedObjectTable();

int openGlobalNamedObject(int type, uint32_t param_low, uint32_t param_high, const char *name,
                          int *preexisted, void **block_ptr, HANDLE *obj_handle, char *err);
int closeGlobalNamedObject(HANDLE obj_handle, int check_persist, int *persists, char *err);
int getSharedObjectSecurity(SECURITY_ATTRIBUTES **sa, char *err);
// Closes the given (non-NULL) parts of a shared memory object in the order
// existence mutex, mapping, view; the first part that fails ends it. With
// pending_fmt the filled text is the failure being unwound: it is reported
// (and 0 returned) once the parts are closed.
int releaseSharedMemParts(const char *name, HANDLE existence_mutex, HANDLE mapping, void *view,
                          char *err, const char *pending_fmt, ...)
    __attribute__((format(ms_printf, 6, 7)));

}  // namespace qav
