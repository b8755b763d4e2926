// Loads the library like a client does and runs the calls named on its
// command line, one line of output per call, so that tests can drive a fresh
// process (uninitialised library, its own Windows version, its own lock).
//
//   dll_helper CALL [ARG...] [; CALL [ARG...]]...
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "callscript.h"
#include "threadstart.h"
#include "qav_install.h"

namespace {

// The library under test. main sets it once before any call runs, and every get() resolves exports
// from it.
HMODULE dll;

// Casts the export to the signature given at the call site. That signature must match the export's
// real one for the call to be made correctly.
template <typename Fn>
Fn get(const char *name) {
  return reinterpret_cast<Fn>(GetProcAddress(dll, name));
}

// Lets a later "close" in the same command line refer to a handle by the key an "open" stored it
// under.
std::map<std::string, void *> handles;  // named handles of this run

// Runs one call from the command line and prints its output line. It returns 1 after a known call
// and 0 after an unknown name.
int run(const std::vector<std::string> &a) {
  const std::string &c = a[0];
  char err[QAV_ERROR_TEXT_SIZE] = "";
  if (c == "init") {
    auto fn = get<int(QAV_CALL *)(const char *)>("QAV_DLL_InitLibrary");
    char text[QAV_ERROR_TEXT_SIZE];
    // With no argument, or "NULL", a null pointer is passed. "EMPTY" passes an empty string;
    // anything else passes the text.
    int rc = fn(a.size() > 1 && a[1] != "NULL" ? (a[1] == "EMPTY" ? "" : a[1].c_str()) : nullptr);
    get<char *(QAV_CALL *)(char *, int)>("QAV_DLL_GetLastError")(text, sizeof text);
    printf("init=%d %s\n", rc, rc ? "" : text);
  } else if (c == "version" || c == "lasterror") {
    int size = a.size() > 1 ? atoi(a[1].c_str()) : 512;
    char buf[600];
    // Prefilling with '#' makes bytes the library did not write visible in the output.
    memset(buf, '#', sizeof buf);
    buf[sizeof buf - 1] = '\0';
    auto fn = get<char *(QAV_CALL *)(char *, int)>(c == "version" ? "QAV_DLL_GetVersion"
                                                                  : "QAV_DLL_GetLastError");
    char *r = fn(buf, size);
    // A size below 1 prints only the first three bytes, which shows whether the call wrote into
    // the buffer. The call must return the buffer it was given.
    printf("%s=%s%s\n", c.c_str(), size >= 1 ? buf : std::string(buf, 3).c_str(),
           r == buf ? "" : " (wrong result)");
  } else if (c == "sysver") {
    // The all-ones values show which outputs the call left unwritten.
    unsigned int v[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    unsigned int legacy = 0xFFFFFFFF;
    char desc[64] = "";
    char text[QAV_ERROR_TEXT_SIZE];
    auto lasterror = get<char *(QAV_CALL *)(char *, int)>("QAV_DLL_GetLastError");
    int rc = get<int(QAV_CALL *)(unsigned int *, char *, int)>("QAV_DLL_GetSystemVersionEx")(v, desc, sizeof desc);
    printf("ex=%d %08X %08X '%s' %s\n", rc, v[0], v[1], desc, rc ? "" : lasterror(text, sizeof text));
    // The same call again with a null version array checks that the description alone can be asked
    // for.
    rc = get<int(QAV_CALL *)(unsigned int *, char *, int)>("QAV_DLL_GetSystemVersionEx")(nullptr, desc, sizeof desc);
    printf("ex-desc=%d %s\n", rc, rc ? "" : lasterror(text, sizeof text));
    // The older call, with no description buffer and a size of 0.
    rc = get<int(QAV_CALL *)(unsigned int *, char *, int)>("QAV_DLL_GetSystemVersion")(&legacy, nullptr, 0);
    printf("legacy=%d %08X %s\n", rc, legacy, rc ? "" : lasterror(text, sizeof text));
  } else if (c == "folder") {
    char buf[600] = "";
    // The size defaults to 520. For "NULL", atoi gives size 0 and a null buffer is passed.
    int size = a.size() > 2 ? atoi(a[2].c_str()) : 520;
    int rc = get<int(QAV_CALL *)(int, char *, int, char *)>("QAV_DLL_GetFolderPath")(
        atoi(a[1].c_str()), a.size() > 2 && a[2] == "NULL" ? nullptr : buf, size, err);
    printf("folder=%d %s\n", rc, rc ? buf : err);
  } else if (c == "isadmin") {
    int admin = -1;
    // Any extra argument makes the call get a null output pointer, so admin stays -1.
    int rc = get<int(QAV_CALL *)(int *, char *)>("QAV_DLL_IsAdmin")(a.size() > 1 ? nullptr : &admin, err);
    printf("isadmin=%d %d %s\n", rc, admin, rc ? "" : err);
  } else if (c == "others") {
    int others = -1;
    int rc = get<int(QAV_CALL *)(int *, char *)>("QAV_DLL_CheckForOtherLibraryUsers")(
        a.size() > 1 ? nullptr : &others, err);
    printf("others=%d %d %s\n", rc, others, rc ? "" : err);
  } else if (c == "open" || c == "openex") {
    // open KEY TYPE PARAM NAME [NULL-arg-name]
    int type = atoi(a[2].c_str());
    unsigned long long param = strtoull(a[3].c_str(), nullptr, 0);
    // The optional fifth argument names the one parameter to pass as null. The parameter checks of
    // both open calls can be tried this way.
    std::string null_arg = a.size() > 5 ? a[5] : "";
    int pre = -1;
    void *block = nullptr;
    void *h = nullptr;
    const char *name = null_arg == "name" ? nullptr : a[4].c_str();
    int *ppre = null_arg == "preexisted" ? nullptr : &pre;
    void **pblock = null_arg == "block" ? nullptr : &block;
    void **ph = null_arg == "handle" ? nullptr : &h;
    char *perr = null_arg == "err" ? nullptr : err;
    int rc;
    // The Ex variant takes the 64-bit parameter as a high and a low half. For example, 0x100000002
    // is passed as 1 and 2.
    if (c == "open")
      rc = get<int(QAV_CALL *)(int, unsigned long long, const char *, int *, void **, void **, char *)>(
          "QAV_DLL_OpenGlobalNamedObject")(type, param, name, ppre, pblock, ph, perr);
    else
      rc = get<int(QAV_CALL *)(int, unsigned, unsigned, const char *, int *, void **, void **, char *)>(
          "QAV_DLL_OpenGlobalNamedObjectEx")(type, static_cast<unsigned>(param >> 32),
                                             static_cast<unsigned>(param), name, ppre, pblock, ph, perr);
    // A handle is stored under the key only when the open succeeded.
    if (rc) handles[a[1]] = h;
    // With a null error buffer, the error text is fetched through QAV_DLL_GetLastError instead.
    if (perr == nullptr) {
      char text[QAV_ERROR_TEXT_SIZE];
      get<char *(QAV_CALL *)(char *, int)>("QAV_DLL_GetLastError")(text, sizeof text);
      printf("open=%d %s\n", rc, text);
    } else {
      printf("open=%d %d%s %s\n", rc, pre, block ? " block" : "", rc ? "" : err);
    }
  } else if (c == "close") {
    int persists = -1;
    // "BOGUS" passes a value that was never a handle. An unknown key passes null, since operator[]
    // inserts a null entry.
    void *h = a[1] == "BOGUS" ? reinterpret_cast<void *>(0x1234) : handles[a[1]];
    int rc = get<int(QAV_CALL *)(void *, int *, char *)>("QAV_DLL_CloseGlobalNamedObject")(
        h, a.size() > 2 ? nullptr : &persists, err);
    printf("close=%d %d %s\n", rc, persists, rc ? "" : err);
  } else if (c == "fill") {
    // Opens mutexes until the process's object table is full.
    auto open = get<int(QAV_CALL *)(int, unsigned long long, const char *, int *, void **, void **, char *)>(
        "QAV_DLL_OpenGlobalNamedObject");
    // Counts successful opens of uniquely named mutexes until one fails. The printed count is the
    // number that succeeded, followed by the error of the failing open.
    int opened = 0;
    for (;; ++opened) {
      char name[64];
      snprintf(name, sizeof name, "%s_%d", a[1].c_str(), opened);
      int pre;
      void *h;
      if (!open(QAV_GSO_MUTEX, 0, name, &pre, nullptr, &h, err)) break;
      // The first handle is kept under "first" so a later "close first" can free one slot.
      if (opened == 0) handles["first"] = h;
    }
    printf("fill=%d %s\n", opened, err);
  } else if (c == "init-threads") {
    // First initialisation from several threads at once.
    static LONG successes = 0;
    std::vector<HANDLE> threads;
    // The lambdas capture nothing so they can serve as thread functions; their shared state
    // therefore lives in statics.
    for (int i = 0; i < atoi(a[1].c_str()); ++i)
      threads.push_back(qavtest::startThread([](LPVOID) -> DWORD {
        if (get<int(QAV_CALL *)(const char *)>("QAV_DLL_InitLibrary")("4.10")) InterlockedIncrement(&successes);
        return 0;
      }, nullptr));
    for (HANDLE t : threads) {
      WaitForSingleObject(t, 30000);
      CloseHandle(t);
    }
    printf("init-threads=%ld\n", successes);
  } else if (c == "race") {
    // race N: the check for other users, repeated initialisations and named
    // objects opened and closed, on three threads at once, N times each.
    static int rounds;
    static LONG failures = 0;
    // Read by all three threads, which only start after it is set.
    rounds = atoi(a[1].c_str());
    qavtest::ThreadBody work[] = {
        [](LPVOID) -> DWORD {
          auto others = get<int(QAV_CALL *)(int *, char *)>("QAV_DLL_CheckForOtherLibraryUsers");
          for (int i = 0; i < rounds; ++i) {
            int other = -1;
            char e[QAV_ERROR_TEXT_SIZE];
            if (!others(&other, e)) InterlockedIncrement(&failures);
          }
          return 0;
        },
        [](LPVOID) -> DWORD {
          auto init = get<int(QAV_CALL *)(const char *)>("QAV_DLL_InitLibrary");
          for (int i = 0; i < rounds; ++i)
            if (!init("4.10")) InterlockedIncrement(&failures);
          return 0;
        },
        [](LPVOID) -> DWORD {
          auto open = get<int(QAV_CALL *)(int, unsigned long long, const char *, int *, void **, void **, char *)>(
              "QAV_DLL_OpenGlobalNamedObject");
          auto close = get<int(QAV_CALL *)(void *, int *, char *)>("QAV_DLL_CloseGlobalNamedObject");
          for (int i = 0; i < rounds; ++i) {
            int pre, persists;
            void *h = nullptr;
            char e[QAV_ERROR_TEXT_SIZE];
            // Each round opens and then closes the same named event, so that object is created and
            // destroyed repeatedly while the other threads run.
            if (!open(QAV_GSO_EVENT, 0, "qav_test_race_event", &pre, nullptr, &h, e) ||
                !close(h, &persists, e))
              InterlockedIncrement(&failures);
          }
          return 0;
        }};
    std::vector<HANDLE> threads;
    for (auto fn : work) threads.push_back(qavtest::startThread(fn, nullptr));
    for (HANDLE t : threads) {
      WaitForSingleObject(t, 60000);
      CloseHandle(t);
    }
    printf("race=%ld\n", failures);
  } else if (c == "board-race") {
    // The first initialisation on one thread while this thread loads a board
    // library whose DllMain initialises the library too.
    static LONG thread_result = -1;
    // A function-local static, so the manual-reset event is created only on the first "board-race"
    // in a process.
    static HANDLE calling = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = qavtest::startThread([](LPVOID) -> DWORD {
      auto init = get<int(QAV_CALL *)(const char *)>("QAV_DLL_InitLibrary");
      // The thread signals just before it calls the library. The main thread waits for that signal
      // before loading the board library, so both initialisations overlap.
      SetEvent(calling);
      InterlockedExchange(&thread_result, init("4.10"));
      return 0;
    }, nullptr);
    WaitForSingleObject(calling, INFINITE);
    HMODULE board = LoadLibraryA("board_init_dll.dll");
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    // -2 is printed when the board library or its board_init_result export could not be found.
    auto board_result = board ? reinterpret_cast<int (*)()>(GetProcAddress(board, "board_init_result")) : nullptr;
    printf("board-race=%ld %d\n", thread_result, board_result ? board_result() : -2);
  } else if (c == "errorprobe") {
    // errorprobe [SIZE]: the issue text between "<<<" and ">>>".
    static char text[40000];
    // The buffer starts as '#' bytes with no terminator. strlen therefore runs past the written
    // text when the call did not terminate it within the array.
    memset(text, '#', sizeof text);
    int size = a.size() > 1 ? atoi(a[1].c_str()) : 32768;
    int count = -1;
    int rc = get<int(QAV_CALL *)(char *, int, int *)>("QAV_DLL_RunErrorProbe")(text, size, &count);
    char last[QAV_ERROR_TEXT_SIZE];
    get<char *(QAV_CALL *)(char *, int)>("QAV_DLL_GetLastError")(last, sizeof last);
    // The markers let the test find the multi-line issue text in the output.
    printf("errorprobe=%d count=%d length=%d%s%s\n<<<%s>>>\n", rc, count, static_cast<int>(strlen(text)),
           rc ? "" : " error=", rc ? "" : last, text);
  } else if (c == "sees") {
    // sees PATH: whether this thread finds PATH, through its own redirection.
    printf("sees=%d\n", GetFileAttributesA(a[1].c_str()) != INVALID_FILE_ATTRIBUTES);
  } else if (c == "redirection") {
    // redirection off | back: this thread's own WOW64 file-system
    // redirection, switched as an installer does around its own file work.
    static PVOID saved = nullptr;
    // saved is static so that "redirection back" restores the value a previous "off" got in the
    // same process. Both calls affect only the calling thread.
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    BOOL ok;
    if (a[1] == "off")
      ok = reinterpret_cast<BOOL(WINAPI *)(PVOID *)>(
          GetProcAddress(kernel32, "Wow64DisableWow64FsRedirection"))(&saved);
    else
      ok = reinterpret_cast<BOOL(WINAPI *)(PVOID)>(
          GetProcAddress(kernel32, "Wow64RevertWow64FsRedirection"))(saved);
    printf("redirection=%d\n", ok ? 1 : 0);
  } else if (c == "setup") {
    // setup INSTALL SOURCE TARGET
    int sv = -1;
    // The first argument is the install flag; a source of "NULL" passes a null pointer.
    int rc = get<int(QAV_CALL *)(int, const char *, const char *, int *, char *)>("QAV_DLL_SetupSharedFile")(
        atoi(a[1].c_str()), a[2] == "NULL" ? nullptr : a[2].c_str(), a[3].c_str(), &sv, err);
    printf("setup=%d sv=%d %s\n", rc, sv, rc ? "" : err);
  } else if (c == "files") {
    // files VER: QAV_DLL_GetFileListEx, or QAV_DLL_GetFileList for "files legacy".
    static FileList list;
    int rc = a[1] == "legacy" ? get<int(QAV_CALL *)(void *)>("QAV_DLL_GetFileList")(&list)
                              : get<int(QAV_CALL *)(int, void *)>("QAV_DLL_GetFileListEx")(atoi(a[1].c_str()), &list);
    printf("files=%d\n", rc);
  } else if (c == "installcheck") {
    // installcheck REPORT TYPE VERSION: a software product of that type and
    // version, described in the current layout.
    QAV_INSTALL_DESC desc;
    memset(&desc, 0, sizeof desc);
    desc.nStructVer = QAV_INSTALL_DESC_VER;
    // The version is cut to fit the field by snprintf.
    desc.nInstallType = atoi(a[2].c_str());
    snprintf(desc.szVersion, sizeof desc.szVersion, "%s", a[3].c_str());
    int count = -1;
    int rc = get<int(QAV_CALL *)(const QAV_INSTALL_DESC *, const char *, int *)>("QAV_DLL_RunInstallErrorCheck")(
        &desc, a[1].c_str(), &count);
    printf("installcheck=%d count=%d\n", rc, count);
  } else if (c == "deletekey") {
    // Removes a key tree of the 32-bit registry view, as an uninstaller would.
    HKEY k;
    // KEY_WOW64_32KEY opens the key in the 32-bit registry view even from a 64-bit process.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, a[1].c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &k) == 0) {
      // With a null subkey, RegDeleteTreeA removes all subkeys and values of k but leaves k
      // itself.
      RegDeleteTreeA(k, nullptr);
      RegCloseKey(k);
    }
  } else if (c == "mutexes") {
    for (const char *n : {"Global\\qav_install_library_mutex", "Global\\qav_install_library_loaded_mutex"}) {
      // Each mutex is opened only to test that it exists and is closed at once, so this process
      // does not keep it alive.
      HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, n);
      printf("%s=%s\n", n, m ? "exists" : "absent");
      if (m) CloseHandle(m);
    }
  } else if (c == "signal") {
    // Tells a waiting test that this process got here.
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, a[1].c_str());
    // The handle is not closed, so the event stays in existence until this process ends.
    SetEvent(e);
  } else if (c == "sleep") {
    Sleep(static_cast<DWORD>(atoi(a[1].c_str())));
  } else if (c == "abandon") {
    // Takes the library lock and ends without releasing it.
    HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\qav_install_library_mutex");
    // The wait result is printed: 0 when the lock was taken, 0x80 when it was abandoned earlier,
    // 258 on timeout.
    printf("abandon=%lu\n", WaitForSingleObject(m, 5000));
    // The line is flushed before ExitProcess so it reaches the test. Ending without ReleaseMutex
    // leaves the lock abandoned for its next waiter.
    fflush(stdout);
    ExitProcess(0);
  } else if (c == "write") {
    FILE *f = fopen(a[1].c_str(), "wb");
    if (f) {
      fputs(a[2].c_str(), f);
      fclose(f);
    }
  } else {
    printf("unknown call %s\n", c.c_str());
    return 0;
  }
  // Flushing after each call lets a test that reads the pipe see the line while later calls, such
  // as "sleep", are still running.
  fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  // If the library cannot be loaded, the Win32 error code is printed and the exit code is 3.
  dll = qavtest::loadLibraryUnderTest();
  if (!dll) {
    printf("load failed %lu\n", GetLastError());
    return 3;
  }
  // The calls start at argv[1] and are separated by ";". The exit code is 0 when forEachCall
  // reports success and 2 otherwise.
  return qavtest::forEachCall(argc, argv, 1, run) ? 0 : 2;
}
