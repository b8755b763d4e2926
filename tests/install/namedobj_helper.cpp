// Second process for the named-object tests. Commands:
//   hold <token> <type> <param_low> <name> [text]
//       opens the object through the library (a shared memory block gets the
//       text written into it), signals the event "<token>_ready", keeps the
//       object until the event "<token>_quit" is signalled, then closes it.
//   rawhold <token> <kernel name>
//       the same with a plain mutex created under exactly that name.
//   open <type> <param_low> <name> [text]
//       opens the object, prints what the open gave (and a block's text),
//       writes the text into a block, closes it with the persistence test and
//       prints its answer.
//   trywait <kernel name>
//       prints whether the named mutex can be acquired at once.
//   security
//       prints the security attributes the library gives named objects.
// Exit code 0 when the command did its work, 1 when the library refused, 2
// for bad usage or a broken test set-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "namedobj.h"
#include "text.h"

namespace {

constexpr DWORD kHoldLimitMs = 60000;

HANDLE openTokenEvent(const char *token, const char *suffix) {
  std::string name = std::string(token) + suffix;
  return OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
}

// Signals readiness and waits to be told to let go.
int holdUntilQuit(const char *token) {
  HANDLE ready = openTokenEvent(token, "_ready");
  HANDLE quit = openTokenEvent(token, "_quit");
  if (!ready || !quit) {
    printf("events=missing\n");
    return 2;
  }
  SetEvent(ready);
  WaitForSingleObject(quit, kHoldLimitMs);
  CloseHandle(ready);
  CloseHandle(quit);
  return 0;
}

int hold(int argc, char **argv) {
  if (argc < 6) return 2;
  const char *token = argv[2];
  int type = atoi(argv[3]);
  uint32_t param_low = static_cast<uint32_t>(strtoul(argv[4], nullptr, 0));
  const char *name = argv[5];
  char err[qav::kErrorTextSize] = "";
  int existed = -1;
  void *block = nullptr;
  HANDLE handle = nullptr;
  if (!qav::openGlobalNamedObject(type, param_low, 0, name, &existed, &block, &handle, err)) {
    printf("open=0 err=%s\n", err);
    fflush(stdout);
    return 1;
  }
  if (type == qav::kGsoSharedMem && argc > 6) strcpy(static_cast<char *>(block), argv[6]);
  int rc = holdUntilQuit(token);
  if (!qav::closeGlobalNamedObject(handle, 0, nullptr, err)) {
    printf("close=0 err=%s\n", err);
    return 1;
  }
  return rc;
}

int rawHold(int argc, char **argv) {
  if (argc < 4) return 2;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, argv[3]);
  if (!mutex) {
    printf("rawhold=0 error=%lu\n", GetLastError());
    return 2;
  }
  int rc = holdUntilQuit(argv[2]);
  CloseHandle(mutex);
  return rc;
}

int openAndClose(int argc, char **argv) {
  if (argc < 5) return 2;
  int type = atoi(argv[2]);
  uint32_t param_low = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
  const char *name = argv[4];
  char err[qav::kErrorTextSize] = "";
  int existed = -1;
  void *block = nullptr;
  HANDLE handle = nullptr;
  if (!qav::openGlobalNamedObject(type, param_low, 0, name, &existed, &block, &handle, err)) {
    printf("open=0\nerr=%s\n", err);
    return 1;
  }
  printf("open=1\npreexisted=%d\n", existed);
  if (type == qav::kGsoSharedMem) {
    printf("content=%s\n", static_cast<const char *>(block));
    if (argc > 5) strcpy(static_cast<char *>(block), argv[5]);
  }
  int persists = -1;
  if (!qav::closeGlobalNamedObject(handle, 1, &persists, err)) {
    printf("close=0\nerr=%s\n", err);
    return 1;
  }
  printf("close=1\npersists=%d\n", persists);
  return 0;
}

int tryWait(int argc, char **argv) {
  if (argc < 3) return 2;
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, argv[2]);
  if (!mutex) {
    printf("mutex=missing\n");
    return 0;
  }
  DWORD w = WaitForSingleObject(mutex, 0);
  printf("mutex=%s\n", w == WAIT_OBJECT_0 ? "acquired" : w == WAIT_TIMEOUT ? "timeout" : "other");
  if (w == WAIT_OBJECT_0) ReleaseMutex(mutex);
  CloseHandle(mutex);
  return 0;
}

int security() {
  SECURITY_ATTRIBUTES *sa = reinterpret_cast<SECURITY_ATTRIBUTES *>(1);
  char err[qav::kErrorTextSize] = "";
  if (!qav::getSharedObjectSecurity(&sa, err)) {
    printf("security=0\nerr=%s\n", err);
    return 1;
  }
  if (sa == nullptr)
    printf("sa=null\n");
  else
    printf("sa=set\nlength=%lu\n", static_cast<unsigned long>(sa->nLength));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  const char *what = argc > 1 ? argv[1] : "";
  if (strcmp(what, "hold") == 0) return hold(argc, argv);
  if (strcmp(what, "rawhold") == 0) return rawHold(argc, argv);
  if (strcmp(what, "open") == 0) return openAndClose(argc, argv);
  if (strcmp(what, "trywait") == 0) return tryWait(argc, argv);
  if (strcmp(what, "security") == 0) return security();
  fprintf(stderr, "usage: namedobj_helper hold|rawhold|open|trywait|security ...\n");
  return 2;
}
