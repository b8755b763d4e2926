// For helper programs that drive the library like a client: load the DLL of
// this architecture, and run the calls a test wrote on the command line.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace qavtest {

// The library found next to the program, as a client program loads it.
inline HMODULE loadLibraryUnderTest() {
  return LoadLibraryA(sizeof(void *) == 8 ? "qav_install_64.dll" : "qav_install.dll");
}

// Splits argv[first..] into calls at ";" words ("CALL ARG... ; CALL ARG...")
// and hands each non-empty call to run; stops at the first call that run
// refuses and then returns false.
template <typename Run>
bool forEachCall(int argc, char **argv, int first, Run &&run) {
  std::vector<std::string> call;
  for (int i = first; i <= argc; ++i) {
    if (i == argc || std::strcmp(argv[i], ";") == 0) {
      if (!call.empty() && !run(call)) return false;
      call.clear();
    } else {
      call.push_back(argv[i]);
    }
  }
  return true;
}

}  // namespace qavtest
