// Loads the library like an installer does and runs the uninstall-string and
// upper-address exports with the arguments on its command line, one line of
// output per call, without initialising the library.
//
//   uninstall_helper CALL [ARG...] [; CALL [ARG...]]...
//     fus KEY [NULL-output]    KEY "NULL" passes a null key, "EMPTY" ""
//     upper BASE SIZE          "NULL" and "EMPTY" likewise
//     lasterror
//
// Outputs sit in larger buffers whose bytes after the interface size are
// checked afterwards, so an overflow shows as "overflow".
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "callscript.h"
#include "qav_install.h"

namespace {

HMODULE dll;

template <typename Fn>
Fn get(const char *name) {
  return reinterpret_cast<Fn>(GetProcAddress(dll, name));
}

const char *textArg(const std::string &a) {
  if (a == "NULL") return nullptr;
  if (a == "EMPTY") return "";
  return a.c_str();
}

// An output buffer: '#' everywhere, checked for writes past `size`.
struct Guarded {
  char bytes[QAV_UNINSTALL_TEXT_SIZE + 64];
  int size;
  explicit Guarded(int s) : size(s) { memset(bytes, '#', sizeof bytes); }
  bool intact() const {
    for (size_t i = static_cast<size_t>(size); i < sizeof bytes; ++i)
      if (bytes[i] != '#') return false;
    return true;
  }
  std::string text() const {
    if (bytes[0] == '#') return "#";  // never written
    const void *end = memchr(bytes, '\0', static_cast<size_t>(size));
    return end ? std::string(bytes) : std::string("unterminated");
  }
};

int run(const std::vector<std::string> &a) {
  const std::string &c = a[0];
  if (c == "fus" && a.size() >= 2) {
    Guarded program(QAV_UNINSTALL_TEXT_SIZE), args(QAV_UNINSTALL_TEXT_SIZE),
        device(QAV_UNINSTALL_TEXT_SIZE), type(QAV_UNINSTALL_TEXT_SIZE);
    const std::string null_out = a.size() > 2 ? a[2] : "";
    auto fn = get<int(QAV_CALL *)(const char *, char *, char *, char *, char *)>(
        "QAV_DLL_FormatUninstallString");
    int rc = fn(textArg(a[1]), null_out == "program" ? nullptr : program.bytes,
                null_out == "args" ? nullptr : args.bytes, null_out == "device" ? nullptr : device.bytes,
                null_out == "type" ? nullptr : type.bytes);
    bool intact = program.intact() && args.intact() && device.intact() && type.intact();
    printf("fus=%d program=[%s] args=[%s] device=[%s] type=[%s]%s\n", rc, program.text().c_str(),
           args.text().c_str(), device.text().c_str(), type.text().c_str(), intact ? "" : " overflow");
  } else if (c == "upper" && a.size() >= 3) {
    Guarded upper(QAV_UPPER_ADDRESS_SIZE);
    auto fn = get<int(QAV_CALL *)(const char *, const char *, char *)>("QAV_DLL_CalcUpperAddr");
    int rc = fn(textArg(a[1]), textArg(a[2]), a.size() > 3 ? nullptr : upper.bytes);
    printf("upper=%d [%s]%s\n", rc, upper.text().c_str(), upper.intact() ? "" : " overflow");
  } else if (c == "lasterror") {
    char text[QAV_ERROR_TEXT_SIZE];
    get<char *(QAV_CALL *)(char *, int)>("QAV_DLL_GetLastError")(text, sizeof text);
    printf("lasterror=%s\n", text);
  } else {
    printf("unknown call %s\n", c.c_str());
    return 0;
  }
  fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  dll = qavtest::loadLibraryUnderTest();
  if (!dll) {
    printf("load failed %lu\n", GetLastError());
    return 3;
  }
  return qavtest::forEachCall(argc, argv, 1, run) ? 0 : 2;
}
