// Holds a file open without sharing it, as a running program holds a library
// it has in use, so that another process cannot read, replace or delete it.
//
//   filehold_helper PATH MILLISECONDS
//
// Prints "held" once the file is open, then keeps it open for the given time
// (or until it is ended). Exit status 0 after the time, 1 when the file could
// not be opened, 2 for a wrong command line.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    printf("cannot open %s (last error = %lu)\n", argv[1], GetLastError());
    return 1;
  }
  printf("held\n");
  fflush(stdout);
  Sleep(strtoul(argv[2], nullptr, 10));
  CloseHandle(file);
  return 0;
}
