/*
 * Builds the list of files that belong to the installed products and reads version and time data
 * from single files. buildFileList clears the list, then searches the override path, then the
 * oem*.inf files in the inf folder that carry qav tags or a known enumeration string, together
 * with their .pnf twins. It then expands each filePatternTable row that matches the system mask,
 * first its leading folder macro and then at most one inner macro, into exact paths. Finally it
 * walks the product folders under Program Files recursively. Every search goes through
 * searchFiles, which records the name, version text and local write time. The oemInfList and
 * infTextBuffer statics are shared by every scan.
 */
#include "files.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "catalogue.h"
#include "osinfo.h"
#include "override.h"
#include "text.h"

namespace qav {

namespace {

// Used as both mask words of the rows that are not limited to one system family.
constexpr uint32_t kAll = 0xFFFFFFFFu;

// Compared without case against the text after the last dot of a name found inside a folder.
const char *const listedFileExtensions[] = {"exe", "dll", "lib", "inf", "sys", "vxd"};
// Kept with their dots so that they match the end of a whole path; readVersionBlock refuses these
// files before asking Windows for version data.
const char *const unversionedFileExtensions[] = {".lib", ".inf", ".pnf"};
const char *const productFolderNames[] = {"Arvendale Engineering", "Zelk Quellmar"};
// Queried in this order. The first pass takes the first value that isVersionString accepts, and
// the second pass takes the first non-empty value.
const char *const versionQueryTable[] = {
    "\\StringFileInfo\\040904B0\\ProductVersion", "\\StringFileInfo\\040904E4\\ProductVersion",
    "\\StringFileInfo\\000004B0\\ProductVersion", "\\StringFileInfo\\040904B0\\FileVersion",
    "\\StringFileInfo\\040904E4\\FileVersion",    "\\StringFileInfo\\000004B0\\FileVersion",
};

const char kMacroWindir[] = "%windir%";
const char kMacroSysdirX86[] = "%sysdirx86%";
const char kMacroSysdirX64[] = "%sysdirx64%";

// The enum order must match innerMacros, because findInnerMacro returns an index into that array;
// kNoMacro equals the number of macros.
enum InnerMacro { kDigits, kPciInfPnf, kSysdirAny, kDistIdAny, kSysLibAny, kUsbScriptAny, kNoMacro };
const char *const innerMacros[] = {"%0-9%",       "%pciinfpnf%", "%sysdirany%",
                                   "%distidany%", "%syslibany%", "%usbscriptany%"};
constexpr int kInnerMacroCount = sizeof innerMacros / sizeof innerMacros[0];

const char kTooManyFiles[] = "too many QAV files to enumerate";
const char kSkippedPath[] = "\\Dessaly-AFDX SW";

// Working storage of the scan; one scan at a time per process.
FileList oemInfList;
// Holds one INF file's text; readWholeFile is given one byte less, so the terminator always fits.
char infTextBuffer[kInfTextBufferSize];

// A find handle that is closed on every path out.
class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
  }
  FindHandle(const FindHandle &) = delete;
  FindHandle &operator=(const FindHandle &) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // Closes now so that a failure to close can be reported.
  bool close() {
    // h_ is cleared before FindClose, so the destructor never closes the same handle a second
    // time.
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return FindClose(h) != 0;
  }

 private:
  HANDLE h_;
};

// Identity of a folder on its volume, so that a walk that comes back to one
// of the folders it is already inside (through a junction, a symbolic link
// or a mount) can stop instead of going round until the paths overflow.
struct FolderId {
  DWORD volume;
  DWORD index_high;
  DWORD index_low;
};

// The folders of the current walk, outermost first. A path of 512 characters
// has at most 256 levels.
struct WalkChain {
  // depth counts the entries in use and never goes past the array size, because searchSubFolder
  // stops there.
  FolderId ids[kFileNameSize / 2];
  int depth = 0;
};

bool readFolderId(const char *path, FolderId *id) {
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder; Windows 9x cannot, and the
  // caller then falls back on the folder's attributes.
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  // A zero file index is treated as unreadable, so the caller falls back on the folder's
  // attributes.
  if (!ok || (info.nFileIndexHigh == 0 && info.nFileIndexLow == 0)) return false;
  *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

bool sameFolder(const FolderId &a, const FolderId &b) {
  return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
}

// Copies at most length characters of text (it may lack a terminator) into
// out, terminated and cut to out_size - 1.
void copyBounded(char *out, int out_size, const char *text, size_t length) {
  size_t n = 0;
  while (n < length && text[n] != '\0' && n + 1 < static_cast<size_t>(out_size)) ++n;
  memcpy(out, text, n);
  out[n] = '\0';
}

int appendRecord(FileList *list, const FileRecord &record) {
  // The capacity is tested before writing, so a full list keeps its count and reports
  // kTooManyFiles.
  if (list->count >= kFileListCapacity) return setLastErrorText("%s", kTooManyFiles);
  list->records[list->count++] = record;
  return 1;
}

int searchFolder(FileList *list, int in_folder, int recursive, const char *wildcard,
                 const char *path, WalkChain *chain);

// Descends into a sub-folder of a recursive walk unless that would go round
// a loop or past the longest path a record can name.
int searchSubFolder(FileList *list, const char *wildcard, const char *path,
                    const WIN32_FIND_DATAA &entry, WalkChain *chain) {
  char sub[kFileNameSize];
  // Skipped, not cut, and the walk goes on with the next entry.
  if (strlen(path) + 1 + strlen(entry.cFileName) >= sizeof sub) return 1;  // a cut path names another folder
  formatText(sub, sizeof sub, "%s\\%s", path, entry.cFileName);
  FolderId id;
  const bool known = readFolderId(sub, &id);
  // A folder whose identity is known is skipped when it matches any folder already on the chain.
  // An unknown reparse point is skipped because its target cannot be checked.
  if (known) {
    for (int i = 0; i < chain->depth; ++i)
      if (sameFolder(chain->ids[i], id)) return 1;
  } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return 1;  // cannot tell where it leads
  }
  // The walk quietly stops descending at the chain's capacity instead of failing.
  if (chain->depth >= static_cast<int>(sizeof chain->ids / sizeof chain->ids[0])) return 1;
  // A folder of unknown identity still takes a level, so depth keeps matching how deep the walk is
  // nested.
  chain->ids[chain->depth++] = known ? id : FolderId{0, 0, 0};
  int rc = searchFolder(list, 1, 1, wildcard, sub, chain);
  // Popped after the descent, so sibling folders are compared only against their own ancestors.
  --chain->depth;
  return rc;
}

int searchFolder(FileList *list, int in_folder, int recursive, const char *wildcard,
                 const char *path, WalkChain *chain) {
  // A path that contains kSkippedPath anywhere is left out and counts as success.
  if (strstr(path, kSkippedPath) != nullptr) return 1;
  char search[kFileNameSize];
  // With in_folder, path is a folder and the wildcard is appended to it; without it, path itself
  // is the search string, naming one file.
  if (in_folder)
    formatText(search, sizeof search, "%s\\%s", path, wildcard);
  else
    formatText(search, sizeof search, "%s", path);

  WIN32_FIND_DATAA entry;
  FindHandle find(FindFirstFileA(search, &entry));
  // A search that finds nothing is not an error.
  if (!find.valid()) return 1;
  do {
    const bool is_dir = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (is_dir && in_folder && recursive) {
      // "." and ".." would lead back to the same folder and to its parent, so they are never
      // descended.
      if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0) continue;
      if (!searchSubFolder(list, wildcard, path, entry, chain)) return 0;
      continue;
    }
    // Inside a folder only listed names are kept; a single-path search records whatever matches.
    if (in_folder && !isListedFileName(entry.cFileName)) continue;
    FileRecord record;
    memset(&record, 0, sizeof record);
    if (in_folder) {
      // A name that does not fit the record would be another file's name.
      if (strlen(path) + 1 + strlen(entry.cFileName) >= sizeof record.name) continue;
      formatText(record.name, sizeof record.name, "%s\\%s", path, entry.cFileName);
    } else {
      formatText(record.name, sizeof record.name, "%s", path);
    }
    // Tested before the version lookup, so a full list fails without reading the file.
    if (list->count >= kFileListCapacity) return setLastErrorText("%s", kTooManyFiles);
    // A failed version lookup is ignored; getFileVersionText leaves the version text empty.
    getFileVersionText(record.name, record.version, sizeof record.version);
    formatFileTime(&entry.ftLastWriteTime, record.modified, sizeof record.modified);
    list->records[list->count++] = record;
  } while (FindNextFileA(find.get(), &entry));
  // An early return closes the handle through the destructor; only this path reports a close
  // failure.
  if (!find.close()) return setLastErrorText("failed to close file search handle");
  return 1;
}

// Whether the pattern names one of the inner macros, and which; -1 when it
// names more than one.
int findInnerMacro(const char *pattern) {
  int found = kNoMacro;
  for (int m = 0; m < kInnerMacroCount; ++m) {
    if (strstr(pattern, innerMacros[m]) == nullptr) continue;
    // For example, a pattern that holds both "%0-9%" and "%sysdirany%" returns -1 and is refused
    // by searchPattern.
    if (found != kNoMacro) return -1;
    found = m;
  }
  return found;
}

// Splits pattern around its first `macro` into before and after.
void splitAround(const char *pattern, const char *macro, char *before, char *after) {
  const char *at = strstr(pattern, macro);
  // before receives the at - pattern characters ahead of the macro, and after receives everything
  // that follows it.
  copyBounded(before, kFileNameSize, pattern, static_cast<size_t>(at - pattern));
  copyBounded(after, kFileNameSize, at + strlen(macro), kFileNameSize);
}

int searchPath(FileList *list, const char *path) {
  char cut[kFileNameSize];
  // The path is copied into a kFileNameSize buffer first, so searchFiles always gets a buffer of
  // the size it expects.
  formatText(cut, sizeof cut, "%s", path);
  return searchFiles(list, 0, 0, "", cut);
}

// Every path of one pattern (its leading folder already in place).
int searchPattern(FileList *list, const char *pattern, const LocalPathInfo &paths, bool is64) {
  const int macro = findInnerMacro(pattern);
  if (macro < 0)
    return setLastErrorText("invalid file enumeration request (multiple substitution flags requested)");
  // A pattern with no inner macro is already one exact path.
  if (macro == kNoMacro) return searchPath(list, pattern);

  char before[kFileNameSize];
  char after[kFileNameSize];
  char path[kFileNameSize];
  splitAround(pattern, innerMacros[macro], before, after);
  switch (macro) {
    case kDigits:
      // For example, "...\\inf\\qav_isa_%0-9%.inf" gives ten searches, for qav_isa_0.inf to
      // qav_isa_9.inf.
      for (int d = 0; d <= 9; ++d) {
        formatText(path, sizeof path, "%s%d%s", before, d, after);
        if (!searchPath(list, path)) return 0;
      }
      return 1;
    case kPciInfPnf:
      // The loop stops at the table size or at the first entry whose enum_string is null.
      for (int i = 0; i < kPnpEnumTableSize && pnpEnumTable[i].enum_string; ++i) {
        if (pnpEnumTable[i].bus_type != QAV_BUS_PCI) continue;
        for (const char *ext : {".inf", ".pnf"}) {
          // The device id is printed as four upper-case hex digits; for example, 0x1A2B gives
          // pci_1A2B.inf and then pci_1A2B.pnf.
          formatText(path, sizeof path, "%spci_%04lX%s%s", before,
                     static_cast<unsigned long>(pnpEnumTable[i].dev_id), ext, after);
          if (!searchPath(list, path)) return 0;
        }
      }
      return 1;
    case kSysdirAny:
      formatText(path, sizeof path, "%s%s%s", before, paths.sysdir_x86, after);
      if (!searchPath(list, path)) return 0;
      // A 64-bit system also has a native system folder, so the path is searched in both.
      if (is64) {
        formatText(path, sizeof path, "%s%s%s", before, paths.sysdir_native, after);
        if (!searchPath(list, path)) return 0;
      }
      return 1;
    case kDistIdAny:
      for (const ProductTypeInfo &p : productTypeTable) {
        if (!p.is_hardware_product) continue;
        formatText(path, sizeof path, "%s%s%s", before, p.id_string, after);
        if (!searchPath(list, path)) return 0;
      }
      return 1;
    case kSysLibAny:
      for (const SystemLibraryEntry &lib : systemLibraryTable) {
        formatText(path, sizeof path, "%s%s%s", before, lib.file_name, after);
        if (!searchPath(list, path)) return 0;
      }
      return 1;
    default:  // kUsbScriptAny
      for (const DeviceTypeInfo &t : deviceTypeTable) {
        // USB types with a zero vendor id or a zero default device id, or whose owner product is
        // unknown, produce no script name.
        if (t.bus_type != QAV_BUS_USB || t.ven_id == 0 || t.default_dev_id == 0) continue;
        const ProductTypeInfo *owner = findProductTypeInfo(static_cast<int>(t.owner_product_id));
        if (!owner) continue;
        formatText(path, sizeof path, "%szelkusb%s_load_%04X_%04X.spt%s", before, owner->id_string,
                   t.ven_id, t.default_dev_id, after);
        if (!searchPath(list, path)) return 0;
      }
      return 1;
  }
}

bool startsWith(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

// Each row holds the two mask words it applies to and a pattern. buildFileList skips rows whose
// pattern starts with %sysdirx64% on a system that is not 64-bit.
const FilePattern filePatternTable[kFilePatternCount] = {
    {0, QAV_OS_FAMILY_9X, "%sysdirx86%\\wrtdev%0-9%.vxd", 0},
    {kAll, kAll, "%windir%\\inf\\qav_isa_%0-9%.inf", 0},
    {kAll, kAll, "%windir%\\inf\\qav_isa_%0-9%.pnf", 0},
    {kAll, kAll, "%windir%\\inf\\tvk_0001.inf", 0},
    {kAll, kAll, "%windir%\\inf\\tvk_0001.pnf", 0},
    {kAll, kAll, "%windir%\\inf\\tvk_0002.inf", 0},
    {kAll, kAll, "%windir%\\inf\\tvk_0002.pnf", 0},
    {kAll, kAll, "%windir%\\inf\\tvk_0003.inf", 0},
    {kAll, kAll, "%windir%\\inf\\tvk_0003.pnf", 0},
    {kAll, kAll, "%windir%\\inf\\%pciinfpnf%", 0},
    {kAll, kAll, "%sysdirany%\\drivers\\qavdev.sys", 0},
    {kAll, kAll, "%sysdirany%\\drivers\\winrt.sys", 0},
    {kAll, kAll, "%sysdirx86%\\drivers\\qavwd%distidany%.sys", 0},
    {kAll, kAll, "%sysdirx64%\\drivers\\qavwd%distidany%.sys", 0},
    {kAll, kAll, "%sysdirx86%\\drivers\\qavkp%distidany%.sys", 0},
    {kAll, kAll, "%sysdirx64%\\drivers\\qavkp%distidany%.sys", 0},
    {kAll, kAll, "%sysdirx86%\\drivers\\zelkusb%distidany%.sys", 0},
    {kAll, kAll, "%sysdirx64%\\drivers\\zelkusb%distidany%.sys", 0},
    {kAll, kAll, "%sysdirx86%\\drivers\\%usbscriptany%", 0},
    {kAll, kAll, "%sysdirx64%\\drivers\\%usbscriptany%", 0},
    {kAll, kAll, "%sysdirx86%\\%syslibany%", 0},
    {kAll, kAll, "%sysdirx64%\\%syslibany%", 0},
};

// ---- File helpers ---------------------------------------------------------

int fileExists(const char *path) {
  // Tests existence by opening the file for reading, so a file that exists but cannot be opened
  // counts as missing.
  FILE *file = fopen(path, "rb");
  if (!file) return 0;
  fclose(file);
  return 1;
}

int endsWithNoCase(const char *text, const char *suffix) {
  const size_t n = strlen(text);
  const size_t k = strlen(suffix);
  // Case is ignored, and a suffix longer than the text never matches.
  return n >= k && _stricmp(text + n - k, suffix) == 0;
}

// The file position is restored afterwards; any failing ftell or fseek gives 0.
int getOpenFileSize(FILE *file, long *size) {
  const long position = ftell(file);
  if (position < 0) return 0;
  if (fseek(file, 0, SEEK_END) != 0) return 0;
  const long end = ftell(file);
  if (fseek(file, position, SEEK_SET) != 0 || end < 0) return 0;
  *size = end;
  return 1;
}

int readWholeFile(const char *path, void *buf, long buf_size, long *read_count) {
  FILE *file = fopen(path, "rb");
  if (!file) return 0;
  long size = 0;
  // A file larger than buf_size is refused before anything is read.
  if (!getOpenFileSize(file, &size) || size > buf_size) {
    fclose(file);
    return 0;
  }
  const size_t n = buf_size > 0 ? fread(buf, 1, static_cast<size_t>(buf_size), file) : 0;
  if (read_count) *read_count = static_cast<long>(n);
  fclose(file);
  // Succeeds only when every byte of the file was read.
  return static_cast<long>(n) == size;
}

int extractTaggedText(const char *text, const char *open_tag, const char *close_tag, char *out,
                      int out_size) {
  if (out_size < 1) return 0;
  out[0] = '\0';
  // Takes the text between the first open tag and the first close tag after it. A missing tag or
  // text too long for out returns 0 with out left empty.
  const char *open = strstr(text, open_tag);
  if (!open) return 0;
  const char *start = open + strlen(open_tag);
  const char *close = strstr(start, close_tag);
  if (!close) return 0;
  const size_t length = static_cast<size_t>(close - start);
  if (length > static_cast<size_t>(out_size - 1)) return 0;
  memcpy(out, start, length);
  out[length] = '\0';
  return 1;
}

char *replaceText(const char *text, const char *find, char *out, int out_size,
                  const char *replacement) {
  if (out_size < 1) return out;
  // The size is computed as if one replacement is made; for example "C:\\oem1.inf" with ".inf" to
  // ".pnf" needs 11 characters, so out_size must be at least 12.
  const long long needed = static_cast<long long>(strlen(text)) - static_cast<long long>(strlen(find)) +
                           static_cast<long long>(strlen(replacement));
  out[0] = '\0';
  if (needed > out_size - 1) return out;
  // An empty find never matches, so the text is copied unchanged.
  const char *at = find[0] ? strstr(text, find) : nullptr;
  if (!at) {
    // The size test assumed a replacement; an unchanged copy that would be
    // cut names another file, so it is refused as well.
    if (strlen(text) > static_cast<size_t>(out_size - 1)) return out;
    return formatText(out, out_size, "%s", text);
  }
  // Only the first occurrence is replaced.
  return formatText(out, out_size, "%.*s%s%s", static_cast<int>(at - text), text, replacement,
                    at + strlen(find));
}

int formatFileTime(const FILETIME *time, char *out, int out_size) {
  // Converted to local time and then formatted as the user's short date and a time without
  // seconds, joined by one space.
  if (out_size >= 1) out[0] = '\0';
  FILETIME local;
  if (!FileTimeToLocalFileTime(time, &local)) return setLastErrorText("failed to convert file timestamp");
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&local, &st))
    return setLastErrorText("failed to convert file time to system time");
  char date[kFileStampPartSize];
  char clock[kFileStampPartSize];
  if (GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, sizeof date) == 0)
    return setLastErrorText("failed to store file date stamp");
  if (GetTimeFormatA(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &st, nullptr, clock, sizeof clock) == 0)
    return setLastErrorText("failed to store file time stamp");
  if (out_size >= 1) formatText(out, out_size, "%s %s", date, clock);
  return 1;
}

int readVersionBlock(const char *path, void *block, int block_size, char *err) {
  for (const char *ext : unversionedFileExtensions)
    if (endsWithNoCase(path, ext))
      return setErrorText(err, "file '%s' does not include version resource data", path);
  // version.dll is imported at load time: every supported Windows has it, and
  // loading it on demand fails while WOW64 file-system redirection is off.
  if (!GetFileVersionInfoA(path, 0, static_cast<DWORD>(block_size), block))
    return setErrorText(err, "failed to read version data block in file '%s' (last error = %ld)",
                        path, static_cast<long>(GetLastError()));
  return 1;
}

int getFileVersionText(const char *path, char *out, int out_size) {
  if (out_size >= 1) out[0] = '\0';
  // 8-byte alignment: the block holds structures that VerQueryValueA reads.
  alignas(8) char block[kVersionBlockSize];
  char err[kErrorTextSize];
  if (!readVersionBlock(path, block, sizeof block, err)) return 0;
  // Two passes let a well-formed version string win over an earlier entry whose value is not one.
  for (int pass = 1; pass <= 2; ++pass) {
    for (const char *sub_block : versionQueryTable) {
      char *value = nullptr;
      UINT length = 0;
      if (!VerQueryValueA(block, sub_block, reinterpret_cast<LPVOID *>(&value), &length) || !value ||
          length == 0 || value[0] == '\0')
        continue;
      // The value lies inside the block; never read past either end.
      const size_t room = static_cast<size_t>(block + sizeof block - value);
      char text[kVersionBlockSize];
      copyBounded(text, sizeof text, value, length < room ? length : room);
      if (pass == 1 && !isVersionString(text)) continue;
      if (out_size >= 1) formatText(out, out_size, "%s", text);
      return 1;
    }
  }
  return setLastErrorText("failed to detect version string in '%s'", path);
}

int getFileVersionAndTime(const char *path, uint32_t version[2], uint32_t time[2], char *err) {
  if (!fileExists(path)) return setErrorText(err, "the file '%s' does not exist", path);
  // .spt files carry no version resource; they get a zero version and time once their existence is
  // proved.
  if (endsWithNoCase(path, ".spt")) {
    version[0] = version[1] = 0;
    time[0] = time[1] = 0;
    return 1;
  }
  alignas(8) char block[kVersionBlockSize];
  if (!readVersionBlock(path, block, sizeof block, err)) return 0;
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block, "\\", reinterpret_cast<LPVOID *>(&fixed), &length) || !fixed ||
      length < sizeof(VS_FIXEDFILEINFO))
    return setErrorText(err, "failed to query root version data block in file '%s'", path);
  // Element 0 holds the low word and element 1 the high word, both for the version and for the
  // time.
  version[0] = fixed->dwFileVersionLS;
  version[1] = fixed->dwFileVersionMS;
  // The write time is read through a handle of its own, opened for reading with sharing, so it
  // works on files that other processes have open.
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  FILETIME written;
  const bool ok = h != INVALID_HANDLE_VALUE && GetFileTime(h, nullptr, nullptr, &written);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) return setErrorText(err, "failed to query modification time for file '%s'", path);
  time[0] = written.dwLowDateTime;
  time[1] = written.dwHighDateTime;
  return 1;
}

// ---- The file list ----------------------------------------------------------

int isListedFileName(const char *file_name) {
  // Any name containing " (Dev " is listed whatever its extension.
  if (strstr(file_name, " (Dev ") != nullptr) return 1;
  const char *dot = strrchr(file_name, '.');
  if (!dot) return 0;
  for (const char *ext : listedFileExtensions)
    if (_stricmp(dot + 1, ext) == 0) return 1;
  return 0;
}

int searchFiles(FileList *list, int in_folder, int recursive, const char *wildcard,
                const char *path) {
  WalkChain chain;
  if (in_folder && recursive) {
    FolderId id;
    // The start folder goes on the chain first, so a link that leads back to it stops the walk.
    if (readFolderId(path, &id)) chain.ids[chain.depth++] = id;
  }
  return searchFolder(list, in_folder, recursive, wildcard, path, &chain);
}

int scanOemInfFiles(FileList *list) {
  LocalPathInfo paths;
  if (!getLocalPathInfo(&paths)) return 0;
  char inf_folder[kFileNameSize];
  joinPath(paths.windows_dir, "inf", inf_folder, sizeof inf_folder);
  // oemInfList is reset at the start of each scan; it only collects candidate INF files and never
  // reaches the caller's list.
  oemInfList.count = 0;
  if (!searchFiles(&oemInfList, 1, 0, "oem*.inf", inf_folder)) return 0;

  for (int i = 0; i < oemInfList.count; ++i) {
    const FileRecord &inf = oemInfList.records[i];
    long read = 0;
    // At most one byte less than the buffer is read, so the terminator fits. Files that are too
    // large or empty are skipped.
    if (!readWholeFile(inf.name, infTextBuffer, kInfTextBufferSize - 1, &read) || read <= 0)
      continue;
    infTextBuffer[read] = '\0';

    char file_name[kFileNameSize];
    char file_version[kFileVersionSize];
    char file_time[kFileTimeSize];
    FileRecord record;
    memset(&record, 0, sizeof record);
    // An INF carrying all three tags is listed under its original file name, with the tagged
    // version and the INF's own time.
    if (extractTaggedText(infTextBuffer, "<qav_tag_filename>", "</qav_tag_filename>", file_name,
                          sizeof file_name) &&
        extractTaggedText(infTextBuffer, "<qav_tag_filever>", "</qav_tag_filever>", file_version,
                          sizeof file_version) &&
        extractTaggedText(infTextBuffer, "<qav_tag_filetime>", "</qav_tag_filetime>", file_time,
                          sizeof file_time)) {
      formatText(record.name, sizeof record.name, "%s (originally %s)", inf.name, file_name);
      formatText(record.version, sizeof record.version, "%s", file_version);
      formatText(record.modified, sizeof record.modified, "%s", inf.modified);
    } else {
      // Otherwise the text is upper-cased before the enumeration strings are searched for in it.
      for (char *c = infTextBuffer; *c; ++c) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
      const char *found = nullptr;
      for (int k = 0; k < kPnpEnumTableSize && pnpEnumTable[k].enum_string && !found; ++k)
        if (strstr(infTextBuffer, pnpEnumTable[k].enum_string)) found = pnpEnumTable[k].enum_string;
      if (!found) continue;
      // Starts from the INF's own record, so its version and time are kept and only the name is
      // changed.
      record = inf;
      formatText(record.name, sizeof record.name, "%s (contains %s)", inf.name, found);
    }
    if (!appendRecord(list, record)) return 0;

    char twin[kFileNameSize];
    // The matching .pnf twin is then searched for as a single path; an empty result from
    // replaceText is skipped.
    replaceText(inf.name, ".inf", twin, sizeof twin, ".pnf");
    if (twin[0] != '\0' && !searchFiles(list, 0, 0, "", twin)) return 0;
  }
  return 1;
}

int buildFileList(FileList *list) {
  // On failure the list keeps whatever records were added before it.
  list->count = 0;
  LocalPathInfo paths;
  if (!getLocalPathInfo(&paths)) return 0;
  const OsVersionMask mask = getOsVersionMask();
  if (mask.empty()) return setLastErrorText("failed to determine operating system version");
  const bool is64 = (mask.high & QAV_OS_64BIT) != 0;

  char override_path[kOverridePathSize];
  // The override path is searched first, as one exact file.
  getProductListOverridePath(override_path, sizeof override_path);
  if (!searchFiles(list, 0, 0, "", override_path)) return 0;

  if (!scanOemInfFiles(list)) return 0;

  for (const FilePattern &row : filePatternTable) {
    if (!osMaskMatches(mask, row.mask_low, row.mask_high)) continue;
    const char *rest = row.pattern;
    const char *folder = "";
    // A leading folder macro is replaced by its folder; a pattern without one is used as it
    // stands.
    if (startsWith(rest, kMacroWindir)) {
      folder = paths.windows_dir;
      rest += sizeof kMacroWindir - 1;
    } else if (startsWith(rest, kMacroSysdirX86)) {
      folder = paths.sysdir_x86;
      rest += sizeof kMacroSysdirX86 - 1;
    } else if (startsWith(rest, kMacroSysdirX64)) {
      if (!is64) continue;
      folder = paths.sysdir_native;
      rest += sizeof kMacroSysdirX64 - 1;
    }
    char pattern[kFileNameSize];
    // For example, "%windir%\\inf\\tvk_0001.inf" with windows_dir "C:\\Windows" gives
    // "C:\\Windows\\inf\\tvk_0001.inf".
    formatText(pattern, sizeof pattern, "%s%s", folder, rest);
    if (!searchPattern(list, pattern, paths, is64)) return 0;
  }

  const char *program_files[2] = {paths.progfiles_x86, paths.progfiles_native};
  // A 64-bit system also walks the native Program Files folder.
  for (int f = 0; f < (is64 ? 2 : 1); ++f) {
    for (const char *name : productFolderNames) {
      char folder[kFileNameSize];
      joinPath(program_files[f], name, folder, sizeof folder);
      // A recursive walk with "*", in which only listed file names are recorded.
      if (!searchFiles(list, 1, 1, "*", folder)) return 0;
    }
  }
  return 1;
}

int copyToFileListV1(const FileList *src, FileListV1 *dst) {
  dst->count = 0;
  for (int i = 0; i < src->count; ++i) {
    // On overflow, dst keeps the first kFileListV1Capacity records and that count.
    if (i >= kFileListV1Capacity)
      return setLastErrorText(
          "the detected file count (%ld) exceeds the maximum value supported by the current "
          "application - there may be a more recent version of the application available which "
          "includes support for a larger file list",
          static_cast<long>(src->count));
    dst->records[i] = src->records[i];
    dst->count = i + 1;
  }
  return 1;
}

}  // namespace qav
