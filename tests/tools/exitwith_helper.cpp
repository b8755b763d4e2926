// A program for the console tools to start: exits with the code given as its
// first word (decimal, or hexadecimal with 0x; all 32 bits). Later words:
//   sleep=<ms>  sleep that long before exiting
//   self        print the full name of this program file
//   cmdline     print the command line as the program received it
//   argv        print every word, one per line, in brackets
// Other words are ignored.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  DWORD code = argc > 1 ? static_cast<DWORD>(strtoul(argv[1], nullptr, 0)) : 0;
  for (int i = 2; i < argc; ++i) {
    if (strncmp(argv[i], "sleep=", 6) == 0) {
      Sleep(static_cast<DWORD>(strtoul(argv[i] + 6, nullptr, 10)));
    } else if (strcmp(argv[i], "self") == 0) {
      char self[MAX_PATH * 2];
      DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
      printf("self=%.*s\n", static_cast<int>(n), self);
    } else if (strcmp(argv[i], "cmdline") == 0) {
      printf("cmdline=%s\n", GetCommandLineA());
    } else if (strcmp(argv[i], "argv") == 0) {
      for (int j = 0; j < argc; ++j) printf("[%s]\n", argv[j]);
    }
  }
  fflush(stdout);
  ExitProcess(code);
}
