// Read/write requests run outside the library lock. Each call is counted on
// its device while it runs, so that a close can wait for the calls in flight
// instead of freeing the object under them.
#pragma once

#include <windows.h>

#include "device.h"

namespace qav {

// Checks the handle and counts the call, under the interrupt lock.
int BeginPendingCall(const void *device, CRITICAL_SECTION *interrupt_lock, char *err);
void EndPendingCall(CDriver *device, CRITICAL_SECTION *interrupt_lock);

// The close wait, entered with both locks held: leaves the interrupt lock,
// releases the library lock, polls the pending count every 10 ms for up to
// 30 s, then takes the library lock and the interrupt lock again. On every
// return the interrupt lock is held again; *library_lock_held tells whether
// the library lock is (it is not when taking it back failed).
int WaitForPendingCalls(CDriver *device, CRITICAL_SECTION *interrupt_lock, HANDLE library_lock, char *err,
                        int *library_lock_held);

constexpr int kPendingPolls = 3000;
constexpr DWORD kPendingPollMs = 10;

}  // namespace qav
