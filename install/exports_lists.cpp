// Exports of the file list and the registry key list. They take no lock and
// write no trace lines; failures are reported in the last-error text only.
#include <windows.h>

#include <cstdlib>

#include "files.h"
#include "frame.h"
#include "osinfo.h"
#include "qav_install.h"
#include "regkeylist.h"
#include "text.h"

namespace qav {

namespace {

// Shell32 is loaded before redirection is turned off, so that its own
// loading is never redirected, and stays loaded for the process.
void keepShell32Loaded() {
  static bool loaded = false;
  if (!loaded && LoadLibraryA("shell32.dll")) loaded = true;
}

int scanFileList(FileList *list) {
  keepShell32Loaded();
  PVOID redirection = nullptr;
  if (!setWow64Redirection(1, &redirection)) return 0;
  int result = buildFileList(list);
  if (!setWow64Redirection(0, &redirection)) result = 0;
  return result;
}

}  // namespace

}  // namespace qav

using namespace qav;

extern "C" {

QAV_API int QAV_CALL QAV_DLL_GetFileListEx(int list_ver, void *list) {
  if (!checkExportCall("QAV_DLL_GetFileListEx", false, nullptr, {})) return 0;
  if (list_ver != 1 && list_ver != 2)
    return setLastErrorText("an invalid list version parameter value was supplied");
  FileList *scan = list_ver == 2 ? static_cast<FileList *>(list)
                                 : (list ? static_cast<FileList *>(malloc(sizeof(FileList))) : nullptr);
  if (!scan)
    return setLastErrorText(
        "either the supplied file list pointer is null or failed to allocate non-legacy file list");
  int result = scanFileList(scan);
  if (list_ver == 1) {
    if (result) result = copyToFileListV1(scan, static_cast<FileListV1 *>(list));
    free(scan);
  }
  return result;
}

QAV_API int QAV_CALL QAV_DLL_GetFileList(void *list) { return QAV_DLL_GetFileListEx(1, list); }

QAV_API int QAV_CALL QAV_DLL_GetRegistryKeyListEx(int list_ver, RegistryKeyList *list) {
  if (!checkExportCall("QAV_DLL_GetRegistryKeyListEx", false, nullptr, {})) return 0;
  if (list_ver != 1) return setLastErrorText("an invalid list version parameter value was supplied");
  if (!list) return setLastErrorText("invalid null parameter was supplied to QAV_DLL_GetRegistryKeyListEx");
  return buildRegistryKeyList(list);
}

QAV_API int QAV_CALL QAV_DLL_GetRegistryKeyList(RegistryKeyList *list) {
  return QAV_DLL_GetRegistryKeyListEx(1, list);
}

}  // extern "C"
