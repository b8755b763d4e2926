// The frame that every locking device export runs: initialisation test,
// argument tests, library lock, trace lines, the interrupt lock where state
// is torn down, the handle test and the worker. Each export names only its
// checks, traces and worker.
#pragma once

#include <windows.h>

#include <initializer_list>

#include "device.h"
#include "frame.h"
#include "text.h"

namespace qav {

enum class Lock { LibraryOnly, WithInterruptLock };

// Argument tests of an export beyond its NULL tests: `before` runs between
// the initialisation test and the NULL tests, `after` behind them. Each
// returns 1 to go on or the 0 of its error setter.
struct NoCheck {
  int operator()() const { return 1; }
};

// The locked part of the frame: library lock, entry trace, the interrupt
// lock where asked, `body()`, exit trace, release. A body that lets go of the
// library lock and could not take it back clears *library_lock_held, and the
// frame then releases nothing.
template <typename Entry, typename Body, typename ExitTrace>
int runExportFrame(Lock lock, char *err, Entry &&entry, Body &&body, ExitTrace &&exitTrace,
                   const int *library_lock_held = nullptr) {
  if (!setLibraryLock(libraryMutex, 1)) return reportLockAcquireFailure(err);
  entry();
  if (lock == Lock::WithInterruptLock) EnterCriticalSection(&interruptLock);
  const int result = body();
  if (lock == Lock::WithInterruptLock) LeaveCriticalSection(&interruptLock);
  exitTrace(result);
  if (library_lock_held && !*library_lock_held) return result;
  return releaseAfterWork(err, result);
}

// The frame of the locking device exports that take a device handle.
// `entry()` writes the entry trace line, `work()` runs the worker once the
// handle passed, `exitTrace(result)` writes the exit trace line.
template <typename Before, typename After, typename Entry, typename Work, typename ExitTrace>
int runDeviceExport(const char *name, Lock lock, const void *handle, char *err,
                    std::initializer_list<const void *> required, Before &&before, After &&after,
                    Entry &&entry, Work &&work, ExitTrace &&exitTrace,
                    const int *library_lock_held = nullptr) {
  if (!checkExportCall(name, true, err, {})) return 0;
  if (!before()) return 0;
  if (!checkExportCall(name, true, err, required)) return 0;
  if (!after()) return 0;
  return runExportFrame(lock, err, entry, [&] {
    const int open = checkDeviceOpen(handle, err);
    return open ? work(static_cast<CDriver *>(const_cast<void *>(handle))) : open;
  }, exitTrace, library_lock_held);
}

template <typename Entry, typename Work, typename ExitTrace>
int runDeviceExport(const char *name, Lock lock, const void *handle, char *err,
                    std::initializer_list<const void *> required, Entry &&entry, Work &&work,
                    ExitTrace &&exitTrace) {
  return runDeviceExport(name, lock, handle, err, required, NoCheck(), NoCheck(), entry, work, exitTrace);
}

}  // namespace qav
