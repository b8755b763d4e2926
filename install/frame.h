// The library frame: per-process state, the installation library lock and the
// steps every export shares (initialisation test, NULL tests, lock, release).
#pragma once

#include <windows.h>

#include <initializer_list>

namespace qav {

extern const char kLibraryVersion[];     // "4.10"
extern const char kLibraryFileName[];    // the DLL's own file name

extern volatile int libraryInitialized;
extern HANDLE libraryMutex;
extern HANDLE libraryLoadedMutex;
extern CRITICAL_SECTION interruptLock;

// Waits for (acquire 1) or releases (acquire 0) the mutex. An abandoned mutex
// counts as acquired. Sets no error text.
int setLibraryLock(HANDLE mutex, int acquire);

// Steps 1 and 2 of an export: the initialisation test and the NULL tests of
// the export's required pointers. With has_err_buffer the texts go through
// setErrorText(err, ...), otherwise through setLastErrorText. Returns 1 when
// the export may go on.
int checkExportCall(const char *export_name, bool has_err_buffer, char *err,
                    std::initializer_list<const void *> required);

// Steps 3 and 7: runs work() while holding libraryMutex. A failed acquire
// fails the call; a failed release turns a success into failure and keeps an
// earlier failure's text.
template <typename Work>
int runLocked(char *err, Work &&work);

int reportLockAcquireFailure(char *err);
int releaseAfterWork(char *err, int result);

template <typename Work>
int runLocked(char *err, Work &&work) {
  if (!setLibraryLock(libraryMutex, 1)) return reportLockAcquireFailure(err);
  int result = work();
  return releaseAfterWork(err, result);
}

}  // namespace qav
