// Exports of the Windows version, the local folders, the administrator test
// and the global named objects.
#include <windows.h>

#include "frame.h"
#include "namedobj.h"
#include "osinfo.h"
#include "qav_install.h"
#include "text.h"

namespace qav {

namespace {

// When the current version mask matches mask_low and mask_high, legacy is ORed into the result;
// is_release marks the rows that name one release rather than a family or the 64-bit flag.
struct LegacyOsRow {
  uint32_t legacy;
  uint32_t mask_low;
  uint32_t mask_high;
  uint32_t is_release;
};

// Every matching row contributes, so row order does not change the result.
const LegacyOsRow legacyOsTable[] = {
    {0x1000000, 0, QAV_OS_FAMILY_9X, 0},
    {0x2000000, 0, QAV_OS_FAMILY_NT4, 0},
    {0x4000000, 0, QAV_OS_FAMILY_NT5, 0},
    {0x8000000, 0, QAV_OS_FAMILY_NT6, 0},
    {0x800000, 0, QAV_OS_64BIT, 0},
    {QAV_OS_WIN95, QAV_OS_WIN95, 0, 1},
    {QAV_OS_WIN95_OSR2, QAV_OS_WIN95_OSR2, 0, 1},
    {QAV_OS_WIN98, QAV_OS_WIN98, 0, 1},
    {QAV_OS_WIN98SE, QAV_OS_WIN98SE, 0, 1},
    {QAV_OS_WINME, QAV_OS_WINME, 0, 1},
    {QAV_OS_WINNT, QAV_OS_WINNT, 0, 1},
    {QAV_OS_WIN2000, QAV_OS_WIN2000, 0, 1},
    {QAV_OS_WINXP, QAV_OS_WINXP, 0, 1},
    {QAV_OS_WIN2003, QAV_OS_WIN2003, 0, 1},
    {0x400, QAV_OS_VISTA, 0, 1},
    {0x800, QAV_OS_WIN2008, 0, 1},
    {0x1000, QAV_OS_WIN7, 0, 1},
};
// Keeps the row count fixed; adding or dropping a row breaks the build.
static_assert(sizeof legacyOsTable / sizeof legacyOsTable[0] == 17, "one row per legacy bit");

// Maps a folder id to the byte offset of its path string in LocalPathInfo. Rows with only_64bit
// are refused on a 32-bit system.
struct FolderRow {
  int id;
  size_t offset;
  bool only_64bit;
};

// The two 64-bit ids read the native fields of LocalPathInfo.
const FolderRow folderTable[] = {
    {QAV_FOLDER_SYSDIR_X86, offsetof(LocalPathInfo, sysdir_x86), false},
    {QAV_FOLDER_SYSDIR_X64, offsetof(LocalPathInfo, sysdir_native), true},
    {QAV_FOLDER_PROGFILES_X86, offsetof(LocalPathInfo, progfiles_x86), false},
    {QAV_FOLDER_PROGFILES_X64, offsetof(LocalPathInfo, progfiles_native), true},
    {QAV_FOLDER_COMMON_DOCS, offsetof(LocalPathInfo, common_docs), false},
};

const char kOpenExport[] = "QAV_DLL_OpenGlobalNamedObject";
const char kCloseExport[] = "QAV_DLL_CloseGlobalNamedObject";

}  // namespace

// For example, a mask that matches the QAV_OS_FAMILY_NT5 row and the QAV_OS_WINXP row gives the
// family row's legacy bit ORed with QAV_OS_WINXP, and the function returns 1. A mask that matches
// only non-release rows gives *legacy 0 and returns 0, because its release has no legacy bit.
int getLegacyOsVersion(const uint32_t mask[2], uint32_t *legacy) {
  const OsVersionMask m{mask[0], mask[1]};
  uint32_t bits = 0;
  bool release = false;
  for (const LegacyOsRow &row : legacyOsTable) {
    if (osMaskMatches(m, row.mask_low, row.mask_high)) {
      bits |= row.legacy;
      if (row.is_release) release = true;
    }
  }
  *legacy = release ? bits : 0;
  return release ? 1 : 0;
}

}  // namespace qav

using namespace qav;

extern "C" {

QAV_API int QAV_CALL QAV_DLL_GetSystemVersionEx(unsigned int version[2], char *desc, int desc_size) {
  if (!checkExportCall("QAV_DLL_GetSystemVersionEx", false, nullptr, {})) return 0;
  // Both outputs are optional. The mask is stored in version before the empty test, so the caller
  // sees the empty mask even when the call fails.
  if (version) {
    const OsVersionMask mask = getOsVersionMask();
    version[0] = mask.low;
    version[1] = mask.high;
    if (mask.empty()) return setLastErrorText("failed to detect operating system version");
  }
  // A desc_size below 1 skips the description without failing.
  if (desc && desc_size >= 1 && !describeCurrentOs(desc, desc_size))
    return setLastErrorText("failed to obtain operating system version description");
  return 1;
}

QAV_API int QAV_CALL QAV_DLL_GetSystemVersion(unsigned int *legacy_version, char *desc, int desc_size) {
  uint32_t mask[2];
  // The Ex export fills the two-word mask; it is converted only when the caller asked for a legacy
  // value.
  if (!QAV_DLL_GetSystemVersionEx(mask, desc, desc_size)) return 0;
  if (legacy_version && !getLegacyOsVersion(mask, legacy_version))
    return setLastErrorText(
        "the detected operating system version is not supported by QAV_DLL_GetSystemVersion - use "
        "QAV_DLL_GetSystemVersionEx instead");
  return 1;
}

QAV_API int QAV_CALL QAV_DLL_GetFolderPath(int folder_id, char *buf, int buf_size, char *err) {
  if (!checkExportCall("QAV_DLL_GetFolderPath", true, err, {buf})) return 0;
  LocalPathInfo paths;
  // The paths are read before the id is looked up, so a failure to read them is reported even for
  // an unknown id.
  if (!getLocalPathInfo(&paths))
    return setErrorText(err, "failed to obtain local path info (details: %s)", lastErrorText());
  for (const FolderRow &row : folderTable) {
    if (row.id != folder_id) continue;
    // A 64-bit folder is refused when the high mask word carries QAV_OS_32BIT; buf is not touched.
    if (row.only_64bit && (getOsVersionMask().high & QAV_OS_32BIT))
      return setErrorText(err,
                          "the current operating system is 32-bit and the supplied folder id '%ld' "
                          "corresponds to a 64-bit folder",
                          static_cast<long>(folder_id));
    // A known id with buf_size below 1 still returns 1 without writing anything.
    if (buf_size >= 1)
      formatText(buf, buf_size, "%s", reinterpret_cast<const char *>(&paths) + row.offset);
    return 1;
  }
  // Reached only when no row carries folder_id.
  return setErrorText(err, "invalid folder id '%ld'", static_cast<long>(folder_id));
}

QAV_API int QAV_CALL QAV_DLL_IsAdmin(int *is_admin, char *err) {
  if (!checkExportCall("QAV_DLL_IsAdmin", true, err, {is_admin})) return 0;
  return isUserAdmin(is_admin, err);
}

QAV_API int QAV_CALL QAV_DLL_OpenGlobalNamedObject(int type, unsigned long long param, const char *name,
                                                   int *preexisted, void **block_ptr,
                                                   void **obj_handle, char *err) {
  // Only shared memory needs block_ptr. For other types the check gets a non-null string literal
  // in its place, so a null block_ptr passes.
  const void *block_required = type == QAV_GSO_SHARED_MEM ? static_cast<const void *>(block_ptr) : "";
  if (!checkExportCall(kOpenExport, true, err, {name, preexisted, obj_handle, err, block_required}))
    return 0;
  // The entry trace, the call and the exit trace all run inside runLocked, so the trace lines of
  // concurrent calls stay paired.
  return runLocked(err, [&] {
    traceEntry(kOpenExport, "type=%ld,param=0x%I64x,name=\"%s\"", static_cast<long>(type), param, name);
    // The 64-bit param is split into its low and high words; for example 0x0000000500000010 gives
    // 0x10 and 5.
    int result = openGlobalNamedObject(type, static_cast<uint32_t>(param),
                                       static_cast<uint32_t>(param >> 32), name, preexisted,
                                       block_ptr, obj_handle, err);
    // block_ptr is dereferenced for tracing only for shared memory, because for other types it was
    // not checked and may be null.
    if (type == QAV_GSO_SHARED_MEM)
      traceExit(kOpenExport, result, err, "preexisted=%ld,block_ptr=0x%p,obj_handle=0x%p",
                static_cast<long>(*preexisted), *block_ptr, *obj_handle);
    else
      traceExit(kOpenExport, result, err, "preexisted=%ld,block_ptr=<ignored>,obj_handle=0x%p",
                static_cast<long>(*preexisted), *obj_handle);
    return result;
  });
}

QAV_API int QAV_CALL QAV_DLL_OpenGlobalNamedObjectEx(int type, unsigned int param_high,
                                                     unsigned int param_low, const char *name,
                                                     int *preexisted, void **block_ptr,
                                                     void **obj_handle, char *err) {
  // Rebuilds the 64-bit param from its halves; param_high 5 and param_low 0x10 give 0x500000010,
  // which the call above splits back.
  const unsigned long long param = (static_cast<unsigned long long>(param_high) << 32) | param_low;
  return QAV_DLL_OpenGlobalNamedObject(type, param, name, preexisted, block_ptr, obj_handle, err);
}

QAV_API int QAV_CALL QAV_DLL_CloseGlobalNamedObject(void *obj_handle, int *persists, char *err) {
  if (!checkExportCall(kCloseExport, true, err, {persists, err})) return 0;
  return runLocked(err, [&] {
    traceEntry(kCloseExport, "handle=0x%p", obj_handle);
    int result = closeGlobalNamedObject(obj_handle, 1, persists, err);
    // persists was checked non-null by checkExportCall, so it is read here even when the close
    // failed.
    traceExit(kCloseExport, result, err, "persists=%ld", static_cast<long>(*persists));
    return result;
  });
}

}  // extern "C"
