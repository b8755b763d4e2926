// Prints what the library detects about the Windows it runs on, one fact per
// line, for tests that run it under a chosen Windows version.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

#include "osinfo.h"
#include "registry.h"
#include "text.h"

int main(int argc, char **argv) {
  // Exact bytes for the tests: no carriage returns added.
  _setmode(_fileno(stdout), _O_BINARY);
  const char *what = argc > 1 ? argv[1] : "version";
  if (strcmp(what, "version") == 0) {
    qav::OsVersionMask mask = qav::getOsVersionMask();
    char text[128];
    int known = qav::describeCurrentOs(text, sizeof text);
    printf("mask=%08X %08X\ndescription=%s\nknown=%d\n", mask.low, mask.high, text, known);
    int admin = -1;
    char err[qav::kErrorTextSize] = "";
    int ok = qav::isUserAdmin(&admin, err);
    printf("admin=%d,%d,%s\n", ok, admin, err);
    return 0;
  }
  if (strcmp(what, "folders") == 0) {
    qav::LocalPathInfo p;
    if (!qav::getLocalPathInfo(&p)) {
      printf("error=%s\n", qav::lastErrorText());
      return 1;
    }
    printf("windows_dir=%s\nsysdir_x86=%s\nsysdir_native=%s\nprogfiles_x86=%s\n"
           "progfiles_native=%s\ncommon_docs=%s\n",
           p.windows_dir, p.sysdir_x86, p.sysdir_native, p.progfiles_x86, p.progfiles_native,
           p.common_docs);
    return 0;
  }
  if (strcmp(what, "regread") == 0 && argc > 3) {
    // regread <path> <value name>: the text value through the view mapping
    char buf[512];
    if (!qav::readRegValue(argv[2], argv[3], buf, sizeof buf)) {
      printf("read=fail\n");
      return 1;
    }
    printf("read=%s\n", buf);
    return 0;
  }
  fprintf(stderr, "usage: os_helper version|folders|regread <path> <name>\n");
  return 2;
}
