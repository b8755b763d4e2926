/*
 * Collects the problems found on this machine as lines of an IssueList, and QAV_DLL_RunErrorProbe
 * hands them to a caller. runInstallationChecks runs the checks in a fixed order. The checks that
 * return int stop the sequence with 0 and the last error text set; the void checks only add lines.
 * While installing, the record being installed is appended to the list, so every check treats the
 * last index as the new product. QAV_DLL_RunErrorProbe builds the product list, checks for missing
 * shared libraries, runs the installation checks into file-level lists, and then copies the text
 * out.
 */
#include "checks.h"

#include <windows.h>

#include <cstdarg>
#include <cstring>

#include "catalogue.h"
#include "files.h"
#include "frame.h"
#include "namedobj.h"
#include "osinfo.h"
#include "override.h"
#include "products.h"
#include "registry.h"
#include "text.h"

namespace qav {

// Quoted by issues here and in the version checks as the place to get newer versions.
const char downloadSiteAddress[] = "https://www.tolvaren.com/embedded";
// Quoted only by the missing shared library issue.
const char probeDownloadAddress[] = "https://www.tolvaren.com/account/download/10403";

namespace {

// Working lists of QAV_DLL_RunErrorProbe; a process runs it on one thread at a time.
IssueList probeIssueList;
ProductList probeProductList;

// A nonzero is_hardware marks a board record; software-only records fail this and are skipped or
// handled separately by the board checks.
bool isBoard(const ProductRecord &rec) { return rec.is_hardware != 0; }

// With 3 records and installing == 1, only index 2 qualifies. With any other installing value,
// every record counts as already installed.
bool isLastWhileInstalling(const ProductList *list, int index, int installing) {
  return installing == 1 && index == list->count - 1;
}

}  // namespace

// text, length and count must be reset together, because appendIssue writes at text + length.
void clearIssueList(IssueList *issues) {
  issues->text[0] = '\0';
  issues->length = 0;
  issues->count = 0;
}

// Formats one issue straight into the free tail of the text and ends it with a line break. For
// example, "abc" added to an empty list leaves "abc\n", length 4 and count 1.
void appendIssue(IssueList *issues, const char *fmt, ...) {
  const int room = kIssueTextLimit - issues->length;
  // Once the limit is reached, later issues are dropped without error and count stops growing.
  if (room <= 0) return;
  char *at = issues->text + issues->length;
  va_list args;
  va_start(args, fmt);
  // formatTextV gets only room bytes from the write point; the two bytes held back by
  // kIssueTextLimit stay free for the line end and terminator.
  formatTextV(at, room, fmt, args);
  va_end(args);
  // One issue is one line: line breaks inside outside texts become blanks.
  int stored = 0;
  for (; at[stored] != '\0'; ++stored)
    if (at[stored] == '\r' || at[stored] == '\n') at[stored] = ' ';
  // The line end overwrites the terminator, and a new terminator follows it. Both land inside the
  // array even when the formatted text filled all of room.
  at[stored] = '\n';
  at[stored + 1] = '\0';
  issues->length += stored + 1;
  issues->count += 1;
}

const char *productStateText(const ProductList *list, int index, int installing) {
  return isLastWhileInstalling(list, index, installing) ? "that you are currently installing"
                                                        : "currently installed";
}

// Returns 1 when every check ran, whether or not it found issues. Returns 0 on the first failing
// int check, and the checks after it never run. An undetectable OS fails before any issue is
// added.
int runInstallationChecks(ProductList *list, IssueList *issues, uint32_t flags, int installing,
                          const ProductRecord *installed_rec) {
  const OsVersionMask mask = getOsVersionMask();
  if (mask.empty()) return setLastErrorText("failed to detect operating system version");

  char override_path[kOverridePathSize];
  // The override file's mere presence adds a warning. The checks still run on the list as given.
  getProductListOverridePath(override_path, sizeof override_path);
  if (fileExists(override_path))
    appendIssue(issues,
                "Since the product list override file ('%s') exists, the logic that determines which "
                "products are installed on this machine is currently being manually overridden.  "
                "This override capability should generally only be used internally within Zelk.  "
                "For assistance with this issue, please contact our technical support group at '%s'.",
                override_path, supportMailAddress);
  // An old OS family is reported, but the checks continue.
  if (mask.high & QAV_OS_FAMILY_9X)
    appendIssue(issues,
                "The latest versions of our products are no longer compatible with Windows 95/98/Me.  "
                "Older versions of certain products may be available which provide this support.  "
                "Contact our technical support staff (%s) for details.",
                supportMailAddress);
  // Appending first makes installed_rec the last record, which is what isLastWhileInstalling and
  // checkWdmConflicts expect. A failed append stops the checks.
  if (installing == 1 && !appendProductRecord(list, installed_rec)) return 0;
  if (!check64BitInstallation(list, issues, installing)) return 0;
  checkBusSupport(list, issues, installing);
  checkWdmConflicts(list, issues, installing);
  checkResourceConflicts(list, issues, installing);
  // Bit 2 of flags skips the board-required check. The probe passes 0, so the check always runs
  // there.
  if (!(flags & 2)) checkBoardRequired(list, issues);
  checkMultiPnpVersions(list, issues);
  checkPcmciaDuplicates(list, issues);
  // Besides the 64-bit check, only these two can end the sequence early, so checkCompatibility
  // runs only if both succeed.
  if (!checkOrphanWinRTKeys(list, issues)) return 0;
  if (!checkNonWdmVersions(list, issues)) return 0;
  checkCompatibility(list, issues, installing);
  return 1;
}

// Gathers from every record whether some product needs the install or uninstall library, then
// looks for each file in the 32-bit system folder.
int checkMissingSharedLibraries(const ProductList *list, IssueList *issues) {
  bool need_install = false, need_uninstall = false;
  for (int i = 0; i < list->count; ++i) {
    const ProductTypeInfo *info = findProductTypeInfo(static_cast<int>(list->records[i].product_id));
    // An unknown product id fails the whole check with no issue added, and it fails the probe too.
    if (!info)
      return setLastErrorText(
          "invalid product type identifier '%ld' encountered while checking for missing shared "
          "libraries",
          static_cast<long>(list->records[i].product_id));
    if (info->needs_install_library) need_install = true;
    if (info->needs_uninstall_library) need_uninstall = true;
  }
  LocalPathInfo paths;
  if (!getLocalPathInfo(&paths)) return 0;
  char path[kLocalPathSize + 32];
  // Both lookups share one path buffer; each joinPath result is used by fileExists before the next
  // call overwrites it.
  const bool has_install = fileExists(joinPath(paths.sysdir_x86, "qav_install.dll", path, sizeof path));
  const bool has_uninstall =
      fileExists(joinPath(paths.sysdir_x86, "qav_uninstall.dll", path, sizeof path));
  // A single issue covers either missing library, never one per file.
  if ((need_install && !has_install) || (need_uninstall && !has_uninstall))
    appendIssue(issues,
                "At least one required shared library is not currently installed.  One or more "
                "installed products may not function properly until this problem is corrected.  To "
                "automatically fix this problem: (a) download the latest QAV Probe utility at '%s' "
                "and save qav_probe.exe in a new empty directory on this system (for example, "
                "\"c:\\temp\\probe\"), (b) open an administrator command prompt window using the "
                "Start menu (click Start, type \"cmd\" in the Run/Search command box, and hit "
                "Ctrl+Shift+Enter), (c) change to the directory you created in step (a) (for "
                "example, type \"cd c:\\temp\\probe\" and press Enter), and (d) launch the QAV Probe "
                "utility with the \"/restore_shared_libs\" option (type \"qav_probe "
                "/restore_shared_libs\" and press Enter).",
                probeDownloadAddress);
  return 1;
}

// Runs only on 64-bit Windows. It first reports each product without 64-bit support, then looks
// for support libraries placed in the system folder of the wrong width.
int check64BitInstallation(const ProductList *list, IssueList *issues, int installing) {
  if (!(getOsVersionMask().high & QAV_OS_64BIT)) return 1;

  for (int i = 0; i < list->count; ++i) {
    const ProductRecord &rec = list->records[i];
    bool judged_before = false;
    // Only the first record of each product id is judged; for ids 3, 5, 3 the third record is
    // skipped.
    for (int k = 0; k < i && !judged_before; ++k)
      judged_before = list->records[k].product_id == rec.product_id;
    if (judged_before) continue;
    int supported = 0;
    char extra[256] = "";
    // When check64BitSupport fails, the issue is still added, only without the note about newer
    // versions, so a failed lookup is treated as unsupported.
    if (check64BitSupport(static_cast<int>(rec.product_id), rec.version, &supported)) {
      if (supported) continue;
      formatText(extra, sizeof extra,
                 "  A more recent version of this product (available at %s) may include 64-bit "
                 "Windows support.",
                 downloadSiteAddress);
    }
    const bool last = isLastWhileInstalling(list, i, installing);
    appendIssue(issues,
                "%s v%s (%s) does not support 64-bit Windows.  %s%s  Contact our technical support "
                "staff (%s) if you would like assistance or additional information.",
                rec.name, rec.version, last ? "which you are attempting to install" : "currently installed",
                last ? "The current installation must be cancelled."
                     : "Please uninstall this software distribution.",
                extra, supportMailAddress);
  }

  LocalPathInfo paths;
  if (!getLocalPathInfo(&paths)) return 0;
  PVOID redirection = nullptr;
  // Redirection is turned off so the native system folder can be seen as it really is; it is
  // turned back on at the end.
  if (!setWow64Redirection(1, &redirection)) return 0;
  for (int i = 0; i < kSystemLibraryCount; ++i) {
    const SystemLibraryEntry &lib = systemLibraryTable[i];
    // A 64-bit library found in sysdir_x86, or a 32-bit one found in sysdir_native, marks a
    // corrupt installation.
    const char *folder = lib.is_64bit ? paths.sysdir_x86 : paths.sysdir_native;
    char path[kLocalPathSize + 64];
    if (fileExists(joinPath(folder, lib.file_name, path, sizeof path)))
      appendIssue(issues,
                  "Detected a corrupt product installation (the %s support library '%s' has been "
                  "installed into the %s system folder '%s').  Please contact our technical support "
                  "staff (%s) for assistance resolving this issue.",
                  lib.is_64bit ? "64-bit" : "32-bit", lib.file_name, lib.is_64bit ? "32-bit" : "64-bit",
                  folder, supportMailAddress);
  }
  // The result of restoring redirection becomes the result of the whole check.
  return setWow64Redirection(0, &redirection);
}

// Reports boards whose bus has no support on the running OS. For each board, the first matching
// rule names the bus.
void checkBusSupport(const ProductList *list, IssueList *issues, int installing) {
  const OsVersionMask mask = getOsVersionMask();
  // An undetectable OS adds no issue here; runInstallationChecks has already failed in that case.
  if (mask.empty()) return;
  for (int i = 0; i < list->count; ++i) {
    const ProductRecord &rec = list->records[i];
    if (!isBoard(rec)) continue;
    const char *bus = nullptr;
    // ISA fails on 32-bit NT 6 and on any 64-bit system. PCMCIA fails on 64-bit. USB fails on the
    // 9x and NT 4 families and on Windows 2000, which is flagged in the low mask.
    if (rec.bus_type == QAV_BUS_ISA &&
        (((mask.high & QAV_OS_FAMILY_NT6) && (mask.high & QAV_OS_32BIT)) || (mask.high & QAV_OS_64BIT)))
      bus = "ISA";
    else if (rec.bus_type == QAV_BUS_PCMCIA && (mask.high & QAV_OS_64BIT))
      bus = "PCMCIA";
    else if (rec.bus_type == QAV_BUS_USB &&
             ((mask.high & (QAV_OS_FAMILY_9X | QAV_OS_FAMILY_NT4)) || (mask.low & QAV_OS_WIN2000)))
      bus = "USB";
    if (bus)
      appendIssue(issues,
                  "The %s device (%s) is not supported under the current operating system (%s support "
                  "is not available).",
                  rec.device_type_name, productStateText(list, i, installing), bus);
  }
}

// Only on 32-bit NT 5 does it look for ISA boards combined with WinRT PCI/PCMCIA boards. At most
// one issue is added.
void checkWdmConflicts(const ProductList *list, IssueList *issues, int installing) {
  const uint32_t high = getOsVersionMask().high;
  if (!((high & QAV_OS_FAMILY_NT5) && (high & QAV_OS_32BIT))) return;
  auto isWinRT = [](const ProductRecord &rec) { return strcmp(rec.driver_type, "winrt") == 0; };

  bool installing_isa = false, installing_pnp = false;
  int installed_count = list->count;
  // While installing, the last record is left out of the scan, and only what kind of board it is
  // gets recorded.
  if (installing == 1 && list->count > 0) {
    installed_count = list->count - 1;
    const ProductRecord &last = list->records[list->count - 1];
    if (isBoard(last)) {
      installing_isa = last.bus_type == QAV_BUS_ISA;
      // A PCI board with product id 21 does not count as the Plug and Play side.
      installing_pnp = isWinRT(last) && (last.bus_type == QAV_BUS_PCMCIA ||
                                         (last.bus_type == QAV_BUS_PCI && last.product_id != 21));
    }
  }
  bool isa_seen = false, pnp_seen = false;
  // The flags build up in list order. The first record at which a conflict holds adds its issue
  // and ends the check.
  for (int i = 0; i < installed_count; ++i) {
    const ProductRecord &rec = list->records[i];
    if (!isBoard(rec)) continue;
    if (rec.bus_type == QAV_BUS_ISA) isa_seen = true;
    if (isWinRT(rec) && (rec.bus_type == QAV_BUS_PCI || rec.bus_type == QAV_BUS_PCMCIA)) pnp_seen = true;
    // A product 21 record clears pnp_seen even when an earlier record set it. For example, a WinRT
    // PCI board followed by a product 21 board leaves pnp_seen false.
    if (rec.product_id == 21) pnp_seen = false;
    if (installing_isa && pnp_seen) {
      appendIssue(issues, "%s",
                  "Detected WDM conflict between a currently-installed PCI/PCMCIA device and the ISA "
                  "device being installed. ISA and WinRT-based PCI/PCMCIA products cannot be used "
                  "simultaneously under Windows 2000/XP.");
      return;
    }
    if (installing_pnp && isa_seen) {
      appendIssue(issues, "%s",
                  "Detected WDM conflict between a currently-installed ISA device and the PCI/PCMCIA "
                  "device being installed. ISA and WinRT-based PCI/PCMCIA products cannot be used "
                  "simultaneously under Windows 2000/XP.");
      return;
    }
    if (pnp_seen && isa_seen) {
      appendIssue(issues, "%s",
                  "Detected WDM conflict between installed QAV ISA and PCI/PCMCIA devices. ISA and "
                  "WinRT-based PCI/PCMCIA products cannot be used simultaneously under Windows 2000/XP.");
      return;
    }
  }
}

// For (100,10) against (105,10): s1=100, e1=110, s2=105, e2=115, so the second case holds and the
// result is 1. For (100,10) against (110,5), the regions only touch, and the result is 0.
int rangesOverlap(int32_t start1, int32_t size1, int32_t start2, int32_t size2) {
  // Wider arithmetic: addresses and sizes from the registry may sum past 2^31.
  const int64_t s1 = start1, e1 = s1 + size1, s2 = start2, e2 = s2 + size2;
  // The three cases are: the first start lies inside the second region, the first end lies inside
  // it, or the first region contains the second.
  return (s2 <= s1 && s1 < e2) || (s2 < e1 && e1 < e2) || (s1 <= s2 && e1 >= e2);
}

// Compares each pair of boards once (i < j). It checks only the resources that both boards claim
// in resource_flags.
void checkResourceConflicts(const ProductList *list, IssueList *issues, int installing) {
  for (int i = 0; i < list->count; ++i) {
    const ProductRecord &a = list->records[i];
    if (!isBoard(a)) continue;
    for (int j = i + 1; j < list->count; ++j) {
      const ProductRecord &b = list->records[j];
      if (!isBoard(b)) continue;
      // Only b, the later index, can be the record being installed, so that message names just
      // device a.
      const bool to_installing = isLastWhileInstalling(list, j, installing);
      const long da = static_cast<long>(a.device_number), db = static_cast<long>(b.device_number);
      const uint32_t both = a.resource_flags & b.resource_flags;
      if ((both & kResourceMemory) &&
          rangesOverlap(static_cast<int32_t>(a.memory_address), static_cast<int32_t>(a.memory_count),
                        static_cast<int32_t>(b.memory_address), static_cast<int32_t>(b.memory_count))) {
        if (to_installing)
          appendIssue(issues,
                      "The memory region for device %ld conflicts with the selected memory region for "
                      "the device being installed. Please select a different memory address.",
                      da);
        else
          appendIssue(issues,
                      "The memory regions for device %ld and device %ld conflict. Please uninstall one "
                      "of the devices and select a different memory address.",
                      da, db);
      }
      if ((both & kResourceIoPorts) &&
          rangesOverlap(static_cast<int32_t>(a.io_address), static_cast<int32_t>(a.io_count),
                        static_cast<int32_t>(b.io_address), static_cast<int32_t>(b.io_count))) {
        if (to_installing)
          appendIssue(issues,
                      "The I/O region for device %ld conflicts with the selected I/O region for the "
                      "device being installed. Please select a different I/O address.",
                      da);
        else
          appendIssue(issues,
                      "The I/O regions for device %ld and device %ld conflict. Please uninstall one of "
                      "the devices and select a different I/O address.",
                      da, db);
      }
      if ((both & kResourceInterrupt) && a.irq == b.irq) {
        if (to_installing)
          appendIssue(issues,
                      "The IRQ for device %ld conflicts with the selected IRQ for the device being "
                      "installed. Please select a different IRQ.",
                      da);
        else
          appendIssue(issues,
                      "Both device %ld and device %ld use the same IRQ. Please uninstall one of the "
                      "devices and select a different IRQ.",
                      da, db);
      }
    }
  }
}

// Checks that each software record has a board it can run with. Board records themselves are
// skipped.
void checkBoardRequired(const ProductList *list, IssueList *issues) {
  for (int i = 0; i < list->count; ++i) {
    const ProductRecord &rec = list->records[i];
    if (isBoard(rec)) continue;
    // A record with a board type is satisfied only by that board, and none of the rules below
    // apply to it.
    if (rec.has_board_type) {
      if (!isDeviceTypeInstalled(list, static_cast<int>(rec.board_type_id)))
        appendIssue(issues,
                    "%s is currently configured to require the installation of a %s board - failed to "
                    "detect an installation of this board. Please install a %s before using your %s "
                    "software.",
                    rec.name, rec.board_type_name, rec.board_type_name, rec.name);
      continue;
    }
    // These three product ids are never checked here, and neither are records that list no device
    // types.
    if (rec.product_id == 20 || rec.product_id == 25 || rec.product_id == 26) continue;
    if (rec.device_type_count <= 0) continue;
    bool satisfied = false;
    // device_type_count is capped at QAV_MAX_DEVICE_TYPES, so device_types is never read past that
    // many entries.
    const int types = rec.device_type_count < QAV_MAX_DEVICE_TYPES ? rec.device_type_count
                                                                       : QAV_MAX_DEVICE_TYPES;
    for (int t = 0; t < types && !satisfied; ++t)
      satisfied = isDeviceTypeInstalled(list, static_cast<int>(rec.device_types[t].id)) != 0;
    // For product 2 only, a registry value BoardType equal to 1 also counts as a board being
    // present.
    if (!satisfied && rec.product_id == 2) {
      char key[kRegPathSize];
      formatText(key, sizeof key, "%sArvendale Engineering\\Hestrove-ARINC\\Hardware", "Software32\\");
      DWORD board_type = 0;
      satisfied = readRegValue(key, "BoardType", &board_type, sizeof board_type) && board_type == 1;
    }
    if (!satisfied)
      appendIssue(issues,
                  "%s requires the installation of a supported device - failed to detect an "
                  "installation of a supported board. Please install a device supported by %s before "
                  "running %s.",
                  rec.name, rec.name, rec.name);
  }
}

}  // namespace qav

using namespace qav;

// Returns 1 with the issue text and issue count filled in. Returns 0 with the last error text set,
// leaving text empty and the count 0.
extern "C" QAV_API int QAV_CALL QAV_DLL_RunErrorProbe(char *text, int text_size, int *issue_count) {
  // The list is cleared before the parameters are checked, so no call leaves issues from an
  // earlier probe behind.
  clearIssueList(&probeIssueList);
  // Without room or an answer field there is nothing to write into.
  if (!text || text_size < 1 || !issue_count)
    return setLastErrorText("invalid null parameter was supplied to QAV_DLL_RunErrorProbe");
  text[0] = '\0';
  *issue_count = 0;
  if (!libraryInitialized) return setLastErrorText("call QAV_DLL_InitLibrary before using this routine");
  if (!buildProductList(&probeProductList, 1)) return 0;
  if (!checkMissingSharedLibraries(&probeProductList, &probeIssueList)) return 0;
  // installing 0 and no record: nothing is appended, and flags 0 keeps the board-required check.
  if (!runInstallationChecks(&probeProductList, &probeIssueList, 0, 0, nullptr)) return 0;
  // The text is written through formatText, bounded by text_size, while issue_count is taken from
  // the list itself.
  formatText(text, text_size, "%s", probeIssueList.text);
  *issue_count = probeIssueList.count;
  return 1;
}
