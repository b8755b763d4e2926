#include "statelock.h"

#include <windows.h>

namespace qav {

namespace {

CRITICAL_SECTION *stateLock = nullptr;

CRITICAL_SECTION *getStateLock() {
  CRITICAL_SECTION *lock = __atomic_load_n(&stateLock, __ATOMIC_ACQUIRE);
  if (lock) return lock;
  CRITICAL_SECTION *fresh = nullptr;
  while (!(fresh = static_cast<CRITICAL_SECTION *>(
               HeapAlloc(GetProcessHeap(), 0, sizeof(CRITICAL_SECTION)))))
    Sleep(10);
  InitializeCriticalSection(fresh);
  // Concurrent first users each make one; the first to publish wins and the
  // others throw theirs away.
  CRITICAL_SECTION *expected = nullptr;
  if (__atomic_compare_exchange_n(&stateLock, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    return fresh;
  DeleteCriticalSection(fresh);
  HeapFree(GetProcessHeap(), 0, fresh);
  return expected;
}

}  // namespace

StateLock::StateLock() { EnterCriticalSection(getStateLock()); }
StateLock::~StateLock() { LeaveCriticalSection(getStateLock()); }

}  // namespace qav
