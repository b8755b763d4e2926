#include "frame.h"

#include <cstdio>
#include <cstring>

#include "catalogue.h"
#include "namedobj.h"
#include "osinfo.h"
#include "qav_install.h"
#include "registry.h"
#include "statelock.h"
#include "text.h"

namespace qav {

const char kLibraryVersion[] = QAV_LIBRARY_VERSION;
#ifdef _WIN64
const char kLibraryFileName[] = "qav_install_64.dll";
#else
const char kLibraryFileName[] = "qav_install.dll";
#endif

volatile int libraryInitialized = 0;
HANDLE libraryMutex = nullptr;
HANDLE libraryLoadedMutex = nullptr;
CRITICAL_SECTION interruptLock;

namespace {

const char *const kRetiredVersions[] = {"3.10", "3.14"};

using InitSpinFn = BOOL(WINAPI *)(LPCRITICAL_SECTION, DWORD);

// Set once interruptLock is set up; read and written under StateLock.
bool interruptLockReady = false;

// Opens one of the library's mutexes unless this process holds it already.
// Called under StateLock, so that a concurrent check for other users, which
// closes and reopens the loaded mutex under the same lock, never sees it half
// done and no handle is opened twice.
int openLibraryMutex(const char *name, HANDLE *handle) {
  if (*handle) return 1;
  char err[kErrorTextSize];
  int preexisted = 0;
  HANDLE opened = nullptr;
  if (!openGlobalNamedObject(kGsoMutex, 0, 0, name, &preexisted, nullptr, &opened, err)) return 0;
  *handle = opened;
  return 1;
}

int setUpInterruptLock(InitSpinFn withSpin) {
  const uint32_t high = getOsVersionMask().high;
  if (withSpin && !(high & (QAV_OS_FAMILY_9X | QAV_OS_FAMILY_NT4))) {
    // Spin count 4096; the high bit makes Windows allocate the lock's event now.
    if (!withSpin(&interruptLock, 0x80001000))
      return setLastErrorText("failed to initialize interrupt lock (last error = %ld)",
                              static_cast<long>(GetLastError()));
  } else {
    InitializeCriticalSection(&interruptLock);
  }
  return 1;
}

void resetLogFile() {
  char path[kRegOptionTextSize] = "";
  DWORD type = 0;
  DWORD size = sizeof path;
  if (!getRegOption(kOptInstallationLibraryLogPath, &type, reinterpret_cast<BYTE *>(path), &size) ||
      type != REG_SZ)
    formatText(path, sizeof path, "%s", kDefaultLogPath);
  else
    path[size < sizeof path ? size : sizeof path - 1] = '\0';  // the stored text need not be terminated
  // Text mode spelled out: the caller's default file mode must not matter.
  FILE *file = fopen(path, "wt");
  if (file) fclose(file);
}

}  // namespace

int setLibraryLock(HANDLE mutex, int acquire) {
  if (!mutex) return 0;
  if (acquire) {
    DWORD rc = WaitForSingleObject(mutex, INFINITE);
    return rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED;
  }
  return ReleaseMutex(mutex) ? 1 : 0;
}

int checkExportCall(const char *export_name, bool has_err_buffer, char *err,
                    std::initializer_list<const void *> required) {
  const char *failure = nullptr;
  const char *named = "";
  if (!libraryInitialized) {
    failure = "call QAV_DLL_InitLibrary before using this routine";
  } else {
    for (const void *p : required) {
      if (!p) {
        failure = "invalid null parameter was supplied to ";
        named = export_name;
      }
    }
  }
  if (!failure) return 1;
  if (has_err_buffer) return setErrorText(err, "%s%s", failure, named);
  return setLastErrorText("%s%s", failure, named);
}

int reportLockAcquireFailure(char *err) {
  return setErrorText(err, "failed to acquire installation library lock (last error = %ld)",
                      static_cast<long>(GetLastError()));
}

int releaseAfterWork(char *err, int result) {
  if (!setLibraryLock(libraryMutex, 0) && result == 1)
    return setErrorText(err, "failed to release installation library lock (last error = %ld)",
                        static_cast<long>(GetLastError()));
  return result;
}

}  // namespace qav

using namespace qav;

extern "C" {

QAV_API int QAV_CALL QAV_DLL_InitLibrary(const char *caller_version) {
  if (!caller_version || !isVersionString(caller_version))
    return setLastErrorText("invalid library version parameter supplied");
  if (compareText(caller_version, kLibraryVersion) > 0)
    return setLastErrorText(
        "the calling application requires version %s or greater of %s, but the current version is %s",
        caller_version, kLibraryFileName, kLibraryVersion);
  for (const char *retired : kRetiredVersions)
    if (strcmp(caller_version, retired) == 0)
      return setLastErrorText(
          "the caller was built against v%s of %s, but this version is no longer supported (the "
          "caller must be rebuilt using a more recent version of the distribution)",
          caller_version, kLibraryFileName);
  // Everything that may load or look up a module (version and folder
  // detection, binding functions) runs before StateLock is taken: a board
  // library's DllMain, which holds the loader lock, may call this export
  // while another thread is inside it.
  if (getOsVersionMask().empty()) return setLastErrorText("failed to obtain operating system version");
  LocalPathInfo paths;
  if (!getLocalPathInfo(&paths)) return 0;
  bool mutexes_open, lock_ready;
  {
    StateLock lock;
    mutexes_open = libraryMutex && libraryLoadedMutex;
    lock_ready = interruptLockReady;
  }
  if (!mutexes_open) {
    char err[kErrorTextSize];
    if (!getSharedObjectSecurity(nullptr, err)) return 0;
  }
  InitSpinFn withSpin = nullptr;
  if (!lock_ready)
    withSpin = reinterpret_cast<InitSpinFn>(
        loadFunction("kernel32.dll", "InitializeCriticalSectionAndSpinCount"));

  bool first = false;
  {
    StateLock lock;
    if (!openLibraryMutex("qav_install_library_mutex", &libraryMutex)) return 0;
    if (!openLibraryMutex("qav_install_library_loaded_mutex", &libraryLoadedMutex)) return 0;
    if (!interruptLockReady) {
      if (!setUpInterruptLock(withSpin)) return 0;
      interruptLockReady = true;
      first = true;
    }
  }
  if (first && isRegOptionPresent(kOptResetInstallLogUponProcessAttach)) resetLogFile();
  __atomic_store_n(&libraryInitialized, 1, __ATOMIC_RELEASE);
  return 1;
}

QAV_API char *QAV_CALL QAV_DLL_GetVersion(char *buf, int buf_size) {
  if (buf && buf_size >= 1) formatText(buf, buf_size, "%s", kLibraryVersion);
  return buf;
}

QAV_API char *QAV_CALL QAV_DLL_GetLastError(char *buf, int buf_size) {
  if (buf && buf_size >= 1) formatText(buf, buf_size, "%s", lastErrorText());
  return buf;
}

QAV_API int QAV_CALL QAV_DLL_CheckForOtherLibraryUsers(int *other_users, char *err) {
  if (!checkExportCall("QAV_DLL_CheckForOtherLibraryUsers", true, err, {other_users})) return 0;
  return runLocked(err, [&] {
    // Under StateLock as well, so that a concurrent QAV_DLL_InitLibrary of
    // this process neither sees the mutex missing and opens it a second time
    // nor changes the object table at the same moment.
    StateLock lock;
    char local[kErrorTextSize];
    HANDLE held = libraryLoadedMutex;
    // Forgotten before closing: whatever happens next, no closed handle stays.
    libraryLoadedMutex = nullptr;
    if (!closeGlobalNamedObject(held, 0, nullptr, local))
      return setErrorText(err, "failed to close library instance-checking lock (details: %s)", local);
    int preexisted = 0;
    HANDLE reopened = nullptr;
    if (!openGlobalNamedObject(kGsoMutex, 0, 0, "qav_install_library_loaded_mutex", &preexisted,
                               nullptr, &reopened, local))
      return setErrorText(err, "failed to re-open library instance-checking lock (details: %s)", local);
    libraryLoadedMutex = reopened;
    *other_users = preexisted;
    return 1;
  });
}

}  // extern "C"
