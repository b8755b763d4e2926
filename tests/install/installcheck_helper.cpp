// Calls QAV_DLL_RunInstallErrorCheck through the real library in a fresh
// process with a description given on the command line, and prints the
// result, the issue count, the last error text and the report file's bytes.
//
//   installcheck_helper REPORT_PATH [FIELD=TEXT | FIELD!=TEXT | OPTION]...
//   FIELD: ver type v dev bt mem msz io isz irq dep hw flags drvt drvv pri sec serv ser
//          ("!=" fills the whole field, repeating TEXT's last character, with
//          no terminator)
//   OPTION: null=desc|path|count   pass NULL for that parameter
//           guard                  place the description (version 1 layout)
//                                  right before a page that cannot be read
//           keep                   do not delete the report file beforehand
//           binary                 make binary the C runtime's default file
//                                  mode, as some callers are built
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "callscript.h"
#include "qav_install.h"

namespace {

union Desc {
  QAV_INSTALL_DESC_V1 v1;
  QAV_INSTALL_DESC_V2 v2;
  QAV_INSTALL_DESC_V3 v3;
  QAV_INSTALL_DESC v4;
};

template <size_t N>
void put(char (&field)[N], const std::string &text, bool fill) {
  memset(field, 0, N);
  if (!fill) {
    snprintf(field, N, "%s", text.c_str());
    return;
  }
  for (size_t i = 0; i < N; ++i) field[i] = i < text.size() ? text[i] : (text.empty() ? 'x' : text.back());
}

std::string readFile(const std::string &path, bool *exists) {
  FILE *f = fopen(path.c_str(), "rb");
  *exists = f != nullptr;
  if (!f) return "";
  std::string bytes;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  return bytes;
}

}  // namespace

int main(int argc, char **argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc < 2) return 2;
  const std::string report = argv[1];
  Desc d;
  memset(&d, 0, sizeof d);
  d.v4.nStructVer = 4;
  bool null_desc = false, null_path = false, null_count = false, guard = false, keep = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "guard") { guard = true; continue; }
    if (arg == "keep") { keep = true; continue; }
    if (arg == "binary") { _fmode = _O_BINARY; continue; }
    size_t eq = arg.find('=');
    if (eq == std::string::npos) return 2;
    const bool fill = eq > 0 && arg[eq - 1] == '!';
    const std::string key = arg.substr(0, fill ? eq - 1 : eq), value = arg.substr(eq + 1);
    const long number = strtol(value.c_str(), nullptr, 0);
    if (key == "null") {
      null_desc |= value == "desc";
      null_path |= value == "path";
      null_count |= value == "count";
    } else if (key == "ver") d.v4.nStructVer = static_cast<int>(number);
    else if (key == "type") d.v4.nInstallType = static_cast<int>(number);
    else if (key == "v") put(d.v4.szVersion, value, fill);
    else if (key == "dev") put(d.v4.szDevNum, value, fill);
    else if (key == "bt") put(d.v4.szBoardType, value, fill);
    else if (key == "mem") put(d.v4.szBaseAddr, value, fill);
    else if (key == "msz") put(d.v4.szMemSize, value, fill);
    else if (key == "io") put(d.v4.szBaseIO, value, fill);
    else if (key == "isz") put(d.v4.szIoSize, value, fill);
    else if (key == "irq") put(d.v4.szIRQ, value, fill);
    else if (key == "dep") d.v4.bHasDependency = static_cast<int>(number);
    else if (key == "hw") d.v4.nDependencyHWID = static_cast<int>(number);
    else if (key == "flags") d.v4.nFlags = static_cast<unsigned>(number);
    else if (key == "drvt") put(d.v4.szDriverType, value, fill);
    else if (key == "drvv") put(d.v4.szDriverVer, value, fill);
    else if (key == "pri" && d.v4.nStructVer == 3) put(d.v3.szDriverNamePri, value, fill);
    else if (key == "sec" && d.v4.nStructVer == 3) put(d.v3.szDriverNameSec, value, fill);
    else if (key == "pri") put(d.v4.szDriverNamePri, value, fill);
    else if (key == "sec") put(d.v4.szDriverNameSec, value, fill);
    else if (key == "serv") d.v4.bExpSerialValid = static_cast<int>(number);
    else if (key == "ser") put(d.v4.szExpSerial, value, fill);
    else return 2;
  }
  if (!keep) DeleteFileA(report.c_str());

  const QAV_INSTALL_DESC *desc = &d.v4;
  if (guard) {
    // Two pages, the second unreadable; the version 1 layout ends exactly at
    // the boundary, so any read past it faults.
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    char *pages = static_cast<char *>(
        VirtualAlloc(nullptr, 2 * si.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (!pages || !VirtualProtect(pages + si.dwPageSize, si.dwPageSize, PAGE_NOACCESS, &old)) return 3;
    char *at = pages + si.dwPageSize - sizeof(QAV_INSTALL_DESC_V1);
    memcpy(at, &d.v1, sizeof(QAV_INSTALL_DESC_V1));
    desc = reinterpret_cast<const QAV_INSTALL_DESC *>(at);
  }

  HMODULE dll = qavtest::loadLibraryUnderTest();
  if (!dll) return 4;
  auto check = reinterpret_cast<int(QAV_CALL *)(const QAV_INSTALL_DESC *, const char *, int *)>(
      GetProcAddress(dll, "QAV_DLL_RunInstallErrorCheck"));
  auto last_error = reinterpret_cast<char *(QAV_CALL *)(char *, int)>(GetProcAddress(dll, "QAV_DLL_GetLastError"));
  if (!check || !last_error) return 5;

  int count = -1;
  const int rc = check(null_desc ? nullptr : desc, null_path ? nullptr : report.c_str(),
                       null_count ? nullptr : &count);
  char text[QAV_ERROR_TEXT_SIZE];
  last_error(text, sizeof text);
  printf("rc=%d count=%d\nerror=%s\n", rc, count, text);
  bool exists = false;
  const std::string bytes = readFile(report, &exists);
  if (exists)
    printf("report:\n%s", bytes.c_str());
  else
    printf("report=none\n");
  return 0;
}
