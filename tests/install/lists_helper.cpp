// Loads the library like a client does and prints the file list or the
// registry key list, one line per record, so that tests can read the lists
// that a fresh process gets under a chosen Windows version.
//
//   lists_helper [noinit] CALL...
//     files VER     QAV_DLL_GetFileListEx(VER, list)
//     files1        QAV_DLL_GetFileList(list)
//     filesnull VER QAV_DLL_GetFileListEx(VER, NULL)
//     regs VER      QAV_DLL_GetRegistryKeyListEx(VER, list)
//     regs1         QAV_DLL_GetRegistryKeyList(list)
//     regsnull      QAV_DLL_GetRegistryKeyListEx(1, NULL)
//
// Output per call: "CALL=RC count=N", one "F|name|version|modified" or
// "R|name|type|value" line per record, then "lasterror=TEXT". The caller's
// list is filled with 0xCC first; a record whose bytes behind its texts or
// data are not 0 gets " DIRTY" at the end of its line.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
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

bool zeroBehind(const void *field, size_t size, size_t used) {
  const unsigned char *bytes = static_cast<const unsigned char *>(field);
  for (size_t i = used; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

bool terminated(const char *text, size_t size) { return memchr(text, 0, size) != nullptr; }

void printLastError() {
  char text[QAV_ERROR_TEXT_SIZE];
  get<char *(QAV_CALL *)(char *, int)>("QAV_DLL_GetLastError")(text, sizeof text);
  printf("lasterror=%s\n", text);
}

void printFiles(const char *call, int rc, const FileRecord *records, int count, int capacity) {
  printf("%s=%d count=%d\n", call, rc, count);
  if (count < 0 || count > capacity) return;
  for (int i = 0; i < count; ++i) {
    const FileRecord &r = records[i];
    if (!terminated(r.name, sizeof r.name) || !terminated(r.version, sizeof r.version) ||
        !terminated(r.modified, sizeof r.modified)) {
      printf("F|UNTERMINATED\n");
      continue;
    }
    printf("F|%s|%s|%s\n", r.name, r.version, r.modified);
  }
}

void printRegistry(const char *call, int rc, const RegistryKeyList *list, bool check_zero) {
  printf("%s=%d count=%d\n", call, rc, list->count);
  if (list->count < 0 || list->count > QAV_REGKEY_LIST_CAPACITY) return;
  for (int i = 0; i < list->count; ++i) {
    const RegistryKeyRecord &r = list->records[i];
    if (!terminated(r.name, sizeof r.name)) {
      printf("R|UNTERMINATED\n");
      continue;
    }
    bool clean = zeroBehind(r.name, sizeof r.name, strlen(r.name) + 1);
    std::string value;
    if (r.type == REG_SZ) {
      const char *text = reinterpret_cast<const char *>(r.value);
      if (!terminated(text, sizeof r.value)) {
        value = "UNTERMINATED";
        clean = false;
      } else {
        value = text;
        clean = clean && zeroBehind(r.value, sizeof r.value, strlen(text) + 1);
      }
    } else if (r.type == REG_DWORD) {
      DWORD number;
      memcpy(&number, r.value, sizeof number);
      value = std::to_string(number);
      clean = clean && zeroBehind(r.value, sizeof r.value, sizeof number);
    } else {
      value = "-";
      clean = clean && zeroBehind(r.value, sizeof r.value, 0);
    }
    printf("R|%s|%d|%s%s\n", r.name, r.type, value.c_str(), check_zero && !clean ? " DIRTY" : "");
  }
}

int run(const std::vector<std::string> &a, size_t &i) {
  const std::string c = a[i++];
  if (c == "files" || c == "files1" || c == "filesnull") {
    const int ver = c == "files1" ? 1 : atoi(a[i++].c_str());
    FileList *list = static_cast<FileList *>(malloc(sizeof(FileList)));
    memset(list, 0xCC, sizeof(FileList));
    int rc;
    if (c == "files1")
      rc = get<int(QAV_CALL *)(void *)>("QAV_DLL_GetFileList")(list);
    else
      rc = get<int(QAV_CALL *)(int, void *)>("QAV_DLL_GetFileListEx")(ver, c == "filesnull" ? nullptr : list);
    if (ver == 1)
      printFiles(c.c_str(), rc, reinterpret_cast<FileListV1 *>(list)->records, list->count,
                 QAV_FILE_LIST_V1_CAPACITY);
    else
      printFiles(c.c_str(), rc, list->records, list->count, QAV_FILE_LIST_CAPACITY);
    free(list);
  } else if (c == "regs" || c == "regs1" || c == "regsnull") {
    const int ver = c == "regs" ? atoi(a[i++].c_str()) : 1;
    RegistryKeyList *list = static_cast<RegistryKeyList *>(malloc(sizeof(RegistryKeyList)));
    memset(list, 0xCC, sizeof(RegistryKeyList));
    int rc;
    if (c == "regs1")
      rc = get<int(QAV_CALL *)(RegistryKeyList *)>("QAV_DLL_GetRegistryKeyList")(list);
    else
      rc = get<int(QAV_CALL *)(int, RegistryKeyList *)>("QAV_DLL_GetRegistryKeyListEx")(
          ver, c == "regsnull" ? nullptr : list);
    printRegistry(c.c_str(), rc, list, true);
    free(list);
  } else {
    printf("unknown call %s\n", c.c_str());
    return 0;
  }
  printLastError();
  fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  dll = qavtest::loadLibraryUnderTest();
  if (!dll) {
    printf("cannot load the library\n");
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  if (i < args.size() && args[i] == "noinit") {
    ++i;
  } else if (!get<int(QAV_CALL *)(const char *)>("QAV_DLL_InitLibrary")("4.10")) {
    printf("init failed\n");
    printLastError();
    return 3;
  }
  while (i < args.size())
    if (!run(args, i)) return 1;
  return 0;
}
