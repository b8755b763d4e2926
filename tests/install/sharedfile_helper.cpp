// Drives QAV_DLL_SetupSharedFile in a fresh process that loads the library
// like an installer does, and holds files open for the in-use cases.
//
//   sharedfile_helper [noinit] setup OP SOURCE TARGET [nosv] [noerr] [; setup ...]
//       one line per call: "setup=RC sv=N TEXT", TEXT being err (or the
//       library's last error text when err is NULL). SOURCE and TARGET may be
//       NULL; "LONG:<n>:<head>" stands for head followed by 'a's up to n
//       characters (command lines cannot carry a path that long comfortably).
//   sharedfile_helper hold PATH
//       opens PATH for reading and writing, sharing nothing, prints "held" and
//       waits (at most a minute) to be ended.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "callscript.h"
#include "qav_install.h"

namespace {

using SetupFn = int(QAV_CALL *)(int, const char *, const char *, int *, char *);

std::string expand(const std::string &arg) {
  if (arg.compare(0, 5, "LONG:") != 0) return arg;
  size_t colon = arg.find(':', 5);
  size_t length = strtoul(arg.substr(5, colon - 5).c_str(), nullptr, 10);
  std::string text = arg.substr(colon + 1);
  if (text.size() < length) text.append(length - text.size(), 'a');
  return text;
}

int hold(const char *path) {
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    printf("hold failed %lu\n", GetLastError());
    return 2;
  }
  printf("held\n");
  fflush(stdout);
  Sleep(60000);
  CloseHandle(h);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 3 && strcmp(argv[1], "hold") == 0) return hold(argv[2]);

  HMODULE dll = qavtest::loadLibraryUnderTest();
  if (!dll) {
    printf("cannot load library (%lu)\n", GetLastError());
    return 2;
  }
  auto setup = reinterpret_cast<SetupFn>(GetProcAddress(dll, "QAV_DLL_SetupSharedFile"));
  auto init = reinterpret_cast<int(QAV_CALL *)(const char *)>(GetProcAddress(dll, "QAV_DLL_InitLibrary"));
  auto last_error =
      reinterpret_cast<char *(QAV_CALL *)(char *, int)>(GetProcAddress(dll, "QAV_DLL_GetLastError"));
  if (!setup || !init || !last_error) {
    printf("missing export\n");
    return 2;
  }

  int i = 1;
  if (i < argc && strcmp(argv[i], "noinit") == 0) {
    ++i;
  } else if (!init("4.10")) {
    printf("init failed\n");
    return 2;
  }

  while (i < argc) {
    std::vector<std::string> call;
    for (; i < argc && strcmp(argv[i], ";") != 0; ++i) call.push_back(argv[i]);
    ++i;
    if (call.size() < 4 || call[0] != "setup") {
      printf("bad call\n");
      return 2;
    }
    bool no_sv = false, no_err = false;
    for (size_t k = 4; k < call.size(); ++k) {
      if (call[k] == "nosv") no_sv = true;
      if (call[k] == "noerr") no_err = true;
    }
    const std::string source = expand(call[2]);
    const std::string target = expand(call[3]);
    int sv = -1;
    char err[QAV_ERROR_TEXT_SIZE] = "";
    int rc = setup(atoi(call[1].c_str()), call[2] == "NULL" ? nullptr : source.c_str(),
                   call[3] == "NULL" ? nullptr : target.c_str(), no_sv ? nullptr : &sv,
                   no_err ? nullptr : err);
    char text[QAV_ERROR_TEXT_SIZE];
    if (no_err) last_error(text, sizeof text);
    printf("setup=%d sv=%d %s\n", rc, sv, rc ? "" : (no_err ? text : err));
  }
  return 0;
}
