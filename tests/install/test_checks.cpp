// The installation checks: each check on product lists described per case,
// run in a process of its own under the Windows versions where it differs,
// and the error probe export end to end.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "checks.h"
#include "logfile.h"
#include "process.h"
#include "regfixture.h"

using namespace qavtest;

namespace {

const char kMail[] = "support@tolvaren.com";
const char kSite[] = "https://www.tolvaren.com/embedded";
// Windows 7, the prefix default, is 64-bit but in a 32-bit prefix: rows
// under it expect what its bitness gives.
const bool kWin7Is64 = windowsBits(kDefaultWindows) == 64;

// Runs checks_helper in a fresh process under the named Windows version. It passes the check name,
// the installing flag and the space-separated product records, waits up to 30 seconds, and returns
// everything the helper printed.
std::string run(const std::string &windows, const std::string &check, int installing,
                const std::string &records) {
  ProcessResult r = runHelper("checks_helper.exe", windows,
                              check + " " + std::to_string(installing) + " " + records, 30000);
  EXPECT_TRUE(r.started && !r.timed_out);
  return r.output;
}

// The expected output of a check that ran: its issue lines, then a line with result=1 and the
// issue count.
std::string ok(const std::string &issues, int count) {
  return issues + "result=1 count=" + std::to_string(count) + "\n";
}

// In a record, p is the product, v the version, dt the device type and dev the device id, and drv
// names the driver. sw marks a software record, with types and bt for the board types it needs,
// and mem, io and irq give the resources.
struct Case {
  const char *name;
  const char *windows;
  const char *check;
  int installing;
  std::string records;
  std::string expected;
};

// The case name is streamed into each failure so a table row can be identified.
void runTable(const std::vector<Case> &cases) {
  for (const Case &c : cases)
    EXPECT_EQ(run(c.windows, c.check, c.installing, c.records), c.expected) << c.name;
}

// Carriage returns and line feeds inside an issue become spaces, so each issue stays on one line.
// An argument containing "%s%n" stays literal because it is formatted only once. The text stops at
// 16382 characters: a 16379-character issue plus its newline fills 16380, the next issue is cut to
// "b" plus a newline but still counted, and later issues are dropped without being counted.
TEST(IssueList, TextIsCappedAndLineBreaksStayInsideOneIssue) {
  qav::IssueList issues;
  qav::clearIssueList(&issues);
  qav::appendIssue(&issues, "first %s", "line\r\nwith breaks %s%n");
  EXPECT_STREQ(issues.text, "first line  with breaks %s%n\n");
  qav::clearIssueList(&issues);
  qav::appendIssue(&issues, "%s", std::string(16379, 'a').c_str());
  ASSERT_EQ(issues.length, 16380);
  qav::appendIssue(&issues, "%s", std::string(40, 'b').c_str());
  EXPECT_EQ(issues.length, 16382);
  EXPECT_EQ(issues.count, 2);
  EXPECT_EQ(std::string(issues.text + 16380), "b\n");
  qav::appendIssue(&issues, "dropped");
  EXPECT_EQ(issues.length, 16382);
  EXPECT_EQ(issues.count, 2);
}

// Ranges are half-open [start, start+count), so the ranges 0x300+0x10 and 0x310+0x10 touch but do
// not overlap. 0x7FFFFFF0+0x20 ends at 0x80000010, above INT32_MAX, yet its overlap with
// 0x7FFFFFF8 must still be found.
TEST(IssueList, RangesOverlapAsHalfOpenRangesWithoutOverflow) {
  struct R {
    int32_t s1, n1, s2, n2;
    int overlap;
  } cases[] = {
      {0x300, 0x10, 0x310, 0x10, 0}, {0x310, 0x10, 0x300, 0x10, 0}, {0x300, 0x20, 0x310, 0x10, 1},
      {0x310, 0x10, 0x300, 0x20, 1}, {0x300, 0x10, 0x300, 0x10, 1}, {0x300, 0x08, 0x304, 0x08, 1},
      {0xD0000, 0x1000, 0xD1000, 0x1000, 0},
      // Past 2^31: a wrapping sum would make the first range look like it ends below zero.
      {0x7FFFFFF0, 0x20, 0x10, 0x10, 0}, {0x7FFFFFF0, 0x20, 0x7FFFFFF8, 0x04, 1},
  };
  for (const R &c : cases)
    EXPECT_EQ(qav::rangesOverlap(c.s1, c.n1, c.s2, c.n2), c.overlap)
        << std::hex << c.s1 << "+" << c.n1 << " vs " << c.s2 << "+" << c.n2;
}

// One record per bus: as the texts show, type 270 is ISA, 264 is PCMCIA and 296 is USB. With
// installing set to 1, the last record is the board being installed and gets the "currently
// installing" wording; every other record is "currently installed".
TEST(Checks, BusSupportPerWindows) {
  const std::string isa = "p=6,v=6.40,dt=270,dev=0,drv=winrt";
  const std::string pcmcia = "p=6,v=6.40,dt=264,dev=1,drv=winrt";
  const std::string usb = "p=6,v=6.40,dt=296,dev=2,drv=tolvusb";
  const std::string all = isa + " " + pcmcia + " " + usb;
  // Builds one issue line, with the board's state and the bus that is missing.
  auto text = [](const char *type, const char *state, const char *bus) {
    return std::string("The ") + type + " device (" + state +
           ") is not supported under the current operating system (" + bus + " support is not available).\n";
  };
  runTable({
      {"32-bit XP supports all three", "winxp", "bus", 0, all, ok("", 0)},
      {"98 lacks USB", "win98", "bus", 0, all, ok(text("Zoffey-1553", "currently installed", "USB"), 1)},
      {"2000 lacks USB", "win2k", "bus", 0, all, ok(text("Zoffey-1553", "currently installed", "USB"), 1)},
      {kWin7Is64 ? "64-bit Windows 7 lacks ISA and PCMCIA" : "32-bit Windows 7 lacks ISA", kDefaultWindows,
       "bus", 1, all,
       kWin7Is64 ? ok(text("Lemmix-1553", "currently installed", "ISA") +
                          text("Farrowen-1553", "currently installed", "PCMCIA"),
                      2)
                 : ok(text("Lemmix-1553", "currently installed", "ISA"), 1)},
      {"the board being installed", "vista", "bus", 1, usb + " " + isa,
       ok(text("Lemmix-1553", "that you are currently installing", "ISA"), 1)},
  });
}

// The conflict is reported only on 32-bit Windows 2000 and XP. A winrt PCI record and a winrt ISA
// record conflict whichever comes first. When installing, the message names the installed side and
// the side being installed.
TEST(Checks, WdmConflictsOn32BitWindowsXpOnly) {
  const std::string pci = "p=6,v=6.40,dt=274,dev=0,drv=winrt";
  const std::string isa = "p=6,v=6.40,dt=270,dev=1,drv=winrt";
  const std::string afdx = "p=21,v=1.00,dt=514,dev=2,drv=windriver_32";
  const std::string both =
      "Detected WDM conflict between installed QAV ISA and PCI/PCMCIA devices. ISA and WinRT-based "
      "PCI/PCMCIA products cannot be used simultaneously under Windows 2000/XP.\n";
  // The second row shows that a record with another driver between the two removes the conflict.
  runTable({
      {"installed PCI then ISA", "winxp", "wdm", 0, pci + " " + isa, ok(both, 1)},
      {"AFDX board in between clears it", "winxp", "wdm", 0, pci + " " + afdx + " " + isa, ok("", 0)},
      {"installing ISA beside PCI", "winxp", "wdm", 1, pci + " " + isa,
       ok("Detected WDM conflict between a currently-installed PCI/PCMCIA device and the ISA device "
          "being installed. ISA and WinRT-based PCI/PCMCIA products cannot be used simultaneously "
          "under Windows 2000/XP.\n",
          1)},
      {"installing PCI beside ISA", "win2k", "wdm", 1, isa + " " + pci,
       ok("Detected WDM conflict between a currently-installed ISA device and the PCI/PCMCIA device "
          "being installed. ISA and WinRT-based PCI/PCMCIA products cannot be used simultaneously "
          "under Windows 2000/XP.\n",
          1)},
      {"not on 64-bit Windows", kDefaultWindows, "wdm", 0, pci + " " + isa, ok("", 0)},
      {"not on Windows 98", "win98", "wdm", 0, pci + " " + isa, ok("", 0)},
  });
}

// dev0 and dev1_same_irq have memory and I/O ranges that touch without overlapping, so only the
// shared IRQ 5 is reported. dev1_all overlaps dev0 in all three: 0xD0800 and 0x308 lie inside
// dev0's ranges.
TEST(Checks, ResourceConflicts) {
  const std::string dev0 = "p=6,v=6.40,dt=270,dev=0,drv=winrt,mem=0xD0000:0x1000,io=0x300:0x10,irq=5";
  const std::string dev1_same_irq = "p=6,v=6.40,dt=270,dev=1,drv=winrt,mem=0xD1000:0x1000,io=0x310:0x10,irq=5";
  const std::string dev1_all = "p=6,v=6.40,dt=270,dev=1,drv=winrt,mem=0xD0800:0x1000,io=0x308:0x10,irq=5";
  // dev2 has only I/O, so only the I/O range is compared, and the issue names the devices in
  // record order, 2 then 0.
  const std::string dev2_io_only = "p=6,v=6.40,dt=270,dev=2,drv=winrt,io=0x300:0x20";
  runTable({
      {"same IRQ, touching ranges", kDefaultWindows, "res", 0, dev0 + " " + dev1_same_irq,
       ok("Both device 0 and device 1 use the same IRQ. Please uninstall one of the devices and select "
          "a different IRQ.\n",
          1)},
      {"all three against the board being installed", "winxp", "res", 1, dev0 + " " + dev1_all,
       ok("The memory region for device 0 conflicts with the selected memory region for the device "
          "being installed. Please select a different memory address.\n"
          "The I/O region for device 0 conflicts with the selected I/O region for the device being "
          "installed. Please select a different I/O address.\n"
          "The IRQ for device 0 conflicts with the selected IRQ for the device being installed. Please "
          "select a different IRQ.\n",
          3)},
      {"only resources both boards have", "win98", "res", 0, dev2_io_only + " " + dev0,
       ok("The I/O regions for device 2 and device 0 conflict. Please uninstall one of the devices and "
          "select a different I/O address.\n",
          1)},
  });
}

// A software record lists the board types it accepts in types. With no board of those types the
// check reports, and a board of type 256 satisfies it. bt names one required board type. The
// fourth row shows records for which no board is demanded.
TEST(Checks, BoardRequired) {
  CleanMakerRoots clean;
  const std::string api = "p=6,v=6.40,sw,types=256:257";
  const std::string lomberth = "p=6,v=6.40,dt=256,dev=0,drv=winrt";
  const std::string missing =
      "Vantrel-1553-API requires the installation of a supported device - failed to detect an "
      "installation of a supported board. Please install a device supported by Vantrel-1553-API "
      "before running Vantrel-1553-API.\n";
  const std::string hestrove = "p=2,v=4.20,sw,types=2:3";
  const std::string hestrove_missing =
      "Hestrove-ARINC requires the installation of a supported device - failed to detect an "
      "installation of a supported board. Please install a device supported by Hestrove-ARINC "
      "before running Hestrove-ARINC.\n";
  runTable({
      {"no board", kDefaultWindows, "board", 0, api, ok(missing, 1)},
      {"a supported board", kDefaultWindows, "board", 0, api + " " + lomberth, ok("", 0)},
      {"configured board type missing", kDefaultWindows, "board", 0, "p=1,v=3.40,sw,bt=264",
       ok("Kallix-ARINC is currently configured to require the installation of a Farrowen-1553 board - "
          "failed to detect an installation of this board. Please install a Farrowen-1553 before using "
          "your Kallix-ARINC software.\n",
          1)},
      {"products that need no board", kDefaultWindows, "board", 0, "p=20,v=1.00,sw,types=2 p=6,v=1.00,sw",
       ok("", 0)},
      {"Hestrove-ARINC without BoardType", kDefaultWindows, "board", 0, hestrove, ok(hestrove_missing, 1)},
  });
  // A BoardType of 0 in the 32-bit registry view still leaves product 2 asking for a board, here
  // on XP.
  regSetDword(View::Reg32, std::string(kArvendaleRoot) + "\\Hestrove-ARINC\\Hardware", "BoardType", 0);
  EXPECT_EQ(run("winxp", "board", 0, hestrove), ok(hestrove_missing, 1));
  // A BoardType of 1 lifts the requirement for product 2.
  regSetDword(View::Reg32, std::string(kArvendaleRoot) + "\\Hestrove-ARINC\\Hardware", "BoardType", 1);
  EXPECT_EQ(run(kDefaultWindows, "board", 0, hestrove), ok("", 0));
  EXPECT_EQ(run("winxp", "all:2", 0, api), ok("", 0)) << "flag 2 skips the check";
}

// Two PnP boards of a product below the minimum version give one upgrade notice per product, not
// one per board, and version 5.90 passes. Only 32-bit NT-family Windows is checked: 98 gives
// nothing, and so does Windows 7 when it is 64-bit.
TEST(Checks, MultiPnpAndPcmciaOn32BitNtOnly) {
  const std::string two = "p=6,v=5.80,dt=274,dev=0,drv=winrt p=6,v=5.80,dt=256,dev=1,drv=winrt p=6,v=5.80,sw";
  const std::string upgrade =
      std::string("A more recent version of 'Vantrel-1553-API' is available which includes improved "
                  "support for systems with multiple plug-n-play devices installed.  We recommend upgrading "
                  "to the latest version (available at ") + kSite + ").  Contact our technical support staff (" +
      kMail + ") if you would like assistance.\n";
  // Types 264 and 283 are each listed twice. The check gives a single issue that names 264, the
  // type of the first record that has a twin.
  const std::string cards =
      "p=6,v=6.40,dt=264,dev=0,drv=winrt p=6,v=6.40,dt=283,dev=1,drv=winrt "
      "p=6,v=6.40,dt=283,dev=2,drv=winrt p=6,v=6.40,dt=264,dev=3,drv=winrt";
  const std::string duplicates =
      "Detected multiple instances of the same PCMCIA device type Farrowen-1553 installed. Each of "
      "these devices was associated with a unique logical device id (0, 1, etc) when the board "
      "software was installed. When opening a particular PCMCIA card on a system with multiple "
      "instances of the same device type installed, the logical device id is resolved to a "
      "particular device instance based upon the order that Windows reports the device instances. "
      "The lowest logical device id resolves to the first reported instance, the next lowest id "
      "resolves to the second reported instance, and so on. In most cases, Windows enumerates "
      "PCMCIA slot 0, then slot 1, and so on if all devices have been installed since the system "
      "was booted. Otherwise, consistent instance resolution can be obtained by ejecting all "
      "instances of the device type in question and re-inserting in the desired order (that is, "
      "the lowest logical device id resolves to the first card inserted, the next lowest id "
      "resolves to the second card inserted, and so on).\n";
  runTable({
      {"one board", "winxp", "multipnp", 0, "p=6,v=5.80,dt=274,dev=0,drv=winrt", ok("", 0)},
      {"two boards, once per product", "winxp", "multipnp", 0, two, ok(upgrade, 1)},
      {"recent enough", "winxp", "multipnp", 0,
       "p=6,v=5.90,dt=274,dev=0,drv=winrt p=6,v=5.90,dt=256,dev=1,drv=winrt", ok("", 0)},
      {"Windows 7 when 32-bit only", kDefaultWindows, "multipnp", 0, two, kWin7Is64 ? ok("", 0) : ok(upgrade, 1)},
      {"not on Windows 98", "win98", "multipnp", 0, two, ok("", 0)},
      {"the first pair names the type", "winxp", "pcmcia", 0, cards, ok(duplicates, 1)},
      {"PCMCIA check on Windows 7 when 32-bit only", kDefaultWindows, "pcmcia", 0, cards,
       kWin7Is64 ? ok("", 0) : ok(duplicates, 1)},
  });
}

// Builds the same keys under the NT and 9x service paths. WinRTdev0 belongs to board 0's record,
// winrtdev3 has no board, and Parameters and the 100-character name are not device keys. Only
// device 3 is reported, with its key name as stored. On win8 the check fails with an
// operating-system error instead.
TEST(Checks, OrphanWinRTKeys) {
  const std::string nt = "SYSTEM\\CurrentControlSet\\Services\\WinRT";
  const std::string w9x = "SYSTEM\\CurrentControlSet\\Services\\Class\\WinRT";
  // Deleting first makes the key set exactly the one built below.
  regDeleteTree(View::Native, nt);
  regDeleteTree(View::Native, w9x);
  for (const std::string &key : {nt, w9x}) {
    regCreateKey(View::Native, key + "\\WinRTdev0\\Parameters\\Section0");
    regCreateKey(View::Native, key + "\\winrtdev3");
    regCreateKey(View::Native, key + "\\Parameters");
    // Another vendor's key with a name longer than a device key can have.
    regCreateKey(View::Native, key + "\\" + std::string(100, 'x'));
  }
  const std::string board0 = "p=6,v=6.40,dt=270,dev=0,drv=winrt";
  const std::string orphan3 =
      std::string("Detected a WinRT driver installation for device 3 (key = 'winrtdev3'). None of our "
                  "products are currently associated with this device id. This could indicate that one "
                  "of our products was incompletely uninstalled or that an unknown third-party board is "
                  "installed that uses WinRT. Please contact tech support (") + kMail + ") for assistance.\n";
  runTable({
      {"NT service key", "winxp", "orphan", 0, board0, ok(orphan3, 1)},
      {"9x service key", "win98", "orphan", 0, board0, ok(orphan3, 1)},
      {"Windows 7: nothing read when 64-bit", kDefaultWindows, "orphan", 0, board0,
       kWin7Is64 ? ok("", 0) : ok(orphan3, 1)},
      {"unknown Windows", "win8", "orphan", 0, board0,
       "result=0 count=0 error=failed to obtain operating system version\n"},
  });
  // With both service keys gone, the last run shows that a missing key gives no issue and no
  // error.
  regDeleteTree(View::Native, nt);
  regDeleteTree(View::Native, w9x);
  EXPECT_EQ(run("winxp", "orphan", 0, board0), ok("", 0)) << "no service key, nothing to check";
}

// Versions compare as strings, so 10.00 counts as older than 4.50, and only records using the
// winrt driver are judged. In the compatibility rows, a known 5.30/4.54 pair passes, an unknown
// pair gives the "unable" text, and version 6.30 of product 5 needs no pair.
TEST(Checks, NonWdmVersionsAndCompatibility) {
  auto nonwdm = [](const char *version) {
    return std::string("Detected version ") + version +
           " of Vantrel-1553-API installed. This version does not include WDM support for Windows "
           "2000/XP/Vista/7. This may cause conflicts with other installed devices. Please upgrade to "
           "the most recent version (available at " + kSite + ").\n";
  };
  // Builds the text for an unknown pair of product 5 and product 6 versions.
  auto unable = [](const char *v1553, const char *vapi) {
    return std::string("Unable to evaluate the compatibility between Vantrel-1553 version '") + v1553 +
           "' (currently installed) and Vantrel/1553-API version '" + vapi +
           "' (currently installed). If both Vantrel-1553 and Vantrel/1553-API are the latest released "
           "versions (check " + kSite + " for up-to-date version information), then disregard this "
           "warning. Otherwise, please upgrade your Vantrel-1553 and/or Vantrel/1553-API to the latest "
           "released version(s). Software upgrades can be downloaded from " + kSite + ".\n";
  };
  runTable({
      {"old API on a WinRT PCI board", "winxp", "nonwdm", 0, "p=6,v=4.40,dt=274,dev=0,drv=winrt",
       ok(nonwdm("4.40"), 1)},
      {"10.00 sorts below 4.50", "winxp", "nonwdm", 0, "p=6,v=10.00,dt=274,dev=0,drv=winrt",
       ok(nonwdm("10.00"), 1)},
      {"4.50 is new enough", "winxp", "nonwdm", 0, "p=6,v=4.50,dt=274,dev=0,drv=winrt", ok("", 0)},
      {"not for other drivers", "winxp", "nonwdm", 0, "p=6,v=4.40,dt=274,dev=0,drv=windriver_32", ok("", 0)},
      {"a known pair", kDefaultWindows, "compat", 0, "p=5,v=5.30,sw p=6,v=4.54,sw", ok("", 0)},
      {"an unknown pair", kDefaultWindows, "compat", 0, "p=5,v=5.30,sw p=6,v=4.56,sw",
       ok(unable("5.30", "4.56"), 1)},
      {"6.30 needs no pair", kDefaultWindows, "compat", 0, "p=5,v=6.30,sw p=6,v=4.56,sw", ok("", 0)},
      {"Hestrove-1553 matches the first four characters", kDefaultWindows, "compat", 0,
       "p=7,v=6.42,sw p=6,v=6.42.01,sw", ok("", 0)},
      {"Hestrove-1553 against another API version", kDefaultWindows, "compat", 0, "p=7,v=6.42,sw p=6,v=6.40,sw",
       ok(std::string("Detected version 6.42 of Hestrove-1553 and version 6.40 of Vantrel-1553-API.  "
                      "These two versions are not compatible with each other.  Version 6.42 of "
                      "Hestrove-1553 requires version 6.42 (or 6.42.x) of Vantrel-1553-API.  This "
                      "compatible version of Vantrel-1553-API may be available for download at ") +
              kSite + ".  If you need assistance, please contact our technical support group (" + kMail +
              ").\n",
          1)},
  });
}

// Product 6 at 6.30 is reported once although three records name it. Product 8 is the product
// being installed and has no supported version, so its install must be cancelled. On 32-bit
// Windows neither is reported.
TEST(Checks, SixtyFourBitSupportAndLibrariesInTheWrongFolder) {
  const std::string wrong = "C:\\windows\\syswow64\\qav_install_64.dll";
  const std::string too_old =
      std::string("Vantrel-1553-API v6.30 (currently installed) does not support 64-bit Windows.  Please "
                  "uninstall this software distribution.  A more recent version of this product "
                  "(available at ") + kSite + ") may include 64-bit Windows support.  Contact our technical "
      "support staff (" + kMail + ") if you would like assistance or additional information.\n";
  const std::string no_row =
      std::string("Harnevik-ARINC-SW v1.00 (which you are attempting to install) does not support 64-bit "
                  "Windows.  The current installation must be cancelled.  Contact our technical support "
                  "staff (") + kMail + ") if you would like assistance or additional information.\n";
  runTable({
      {"judged once per product", kDefaultWindows, "64bit", 1,
       "p=6,v=6.30,dt=274,dev=0 p=6,v=6.30,dt=256,dev=1 p=6,v=6.40,sw p=8,v=1.00,sw",
       kWin7Is64 ? ok(too_old + no_row, 2) : ok("", 0)},
      {"recent enough", kDefaultWindows, "64bit", 0, "p=6,v=6.40,sw", ok("", 0)},
      {"not on 32-bit Windows", "winxp", "64bit", 0, "p=8,v=1.00,sw", ok("", 0)},
  });
  if (!kWin7Is64) return;  // no 32-bit system folder of its own on 32-bit Windows
  // An empty file is enough: the check reacts to the file being present in the wrong folder.
  FILE *f = fopen(wrong.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(run(kDefaultWindows, "64bit", 0, ""),
            ok(std::string("Detected a corrupt product installation (the 64-bit support library "
                           "'qav_install_64.dll' has been installed into the 32-bit system folder "
                           "'C:\\windows\\syswow64').  Please contact our technical support staff (") +
                   kMail + ") for assistance resolving this issue.\n",
               1));
  // Removed so later probes on this machine do not report it.
  removeFile(wrong);
}

// With both install libraries removed, product 6 reports the long missing-library issue. Product 2
// needs neither library. With the files back, nothing is reported. Product 19, which has no
// catalogue row, makes the check fail with its id.
TEST(Checks, MissingSharedLibraries) {
  // The system folder of 32-bit programs.
  const std::string folder = kWin7Is64 ? "C:\\windows\\syswow64" : "C:\\windows\\system32";
  const std::string lib = folder + "\\qav_install.dll";
  const std::string uninstall_lib = folder + "\\qav_uninstall.dll";
  removeFile(lib);
  removeFile(uninstall_lib);
  std::string out = run(kDefaultWindows, "missing", 0, "p=6,v=6.40,sw");
  EXPECT_EQ(out.rfind("At least one required shared library is not currently installed.", 0), 0u) << out;
  EXPECT_NE(out.find("'https://www.tolvaren.com/account/download/10403'"), std::string::npos) << out;
  EXPECT_NE(out.find("(type \"qav_probe /restore_shared_libs\" and press Enter).\nresult=1 count=1\n"),
            std::string::npos) << out;
  EXPECT_EQ(run(kDefaultWindows, "missing", 0, "p=2,v=4.00,sw"), ok("", 0)) << "needs neither library";
  for (const std::string &path : {lib, uninstall_lib}) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  EXPECT_EQ(run(kDefaultWindows, "missing", 0, "p=6,v=6.40,sw"), ok("", 0));
  EXPECT_EQ(run(kDefaultWindows, "missing", 0, "p=19,v=1.00,sw"),
            "result=0 count=0 error=invalid product type identifier '19' encountered while checking for "
            "missing shared libraries\n");
  removeFile(lib);
  removeFile(uninstall_lib);
}

// The override file's presence alone triggers its notice, even when the file is empty, and that
// notice comes before the Windows 9x notice.
TEST(Checks, DriverOrderOverrideNoticeBefore9xNotice) {
  CleanMakerRoots clean;
  const std::string override_file = "c:\\qav_install_product_list_override.txt";
  FILE *f = fopen(override_file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  std::string out = run("win98", "all", 0, "");
  // Removed before any expectation, so a failure does not leave the override in force for later
  // tests.
  removeFile(override_file);
  const std::string first =
      std::string("Since the product list override file ('c:\\qav_install_product_list_override.txt') "
                  "exists, the logic that determines which products are installed on this machine is "
                  "currently being manually overridden.  This override capability should generally only "
                  "be used internally within Zelk.  For assistance with this issue, please contact our "
                  "technical support group at '") + kMail + "'.\n";
  const std::string second =
      std::string("The latest versions of our products are no longer compatible with Windows 95/98/Me.  "
                  "Older versions of certain products may be available which provide this support.  "
                  "Contact our technical support staff (") + kMail + ") for details.\n";
  EXPECT_EQ(out, ok(first + second, 2));
}

}  // namespace

// ---- The error probe export on whole machines ---------------------------

namespace {

// Runs dll_helper, which initialises the library with version 4.10 and then makes the given calls.
// The first output line, the init result, is dropped; if there is no newline, find gives npos,
// npos+1 wraps to 0, and the whole output is kept.
std::string errorProbe(const std::string &windows, const std::string &calls = "errorprobe") {
  ProcessResult r = runHelper("dll_helper.exe", windows, "init 4.10 ; " + calls, 60000);
  EXPECT_TRUE(r.started && !r.timed_out);
  return r.output.substr(r.output.find('\n') + 1);  // without the init line
}

}  // namespace

#include "productfixture.h"

namespace {

// length counts every issue plus its newline, and the text is framed by <<< and >>>. For example,
// the lines "a" and "bc" give count=2 length=5.
std::string probeResult(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  return "errorprobe=1 count=" + std::to_string(lines.size()) + " length=" + std::to_string(text.size()) +
         "\n<<<" + text + ">>>\n";
}

const std::string kMissingLibraries =
    "At least one required shared library is not currently installed.  One or more installed products "
    "may not function properly until this problem is corrected.  To automatically fix this problem: (a) "
    "download the latest QAV Probe utility at 'https://www.tolvaren.com/account/download/10403' and save "
    "qav_probe.exe in a new empty directory on this system (for example, \"c:\\temp\\probe\"), (b) open an "
    "administrator command prompt window using the Start menu (click Start, type \"cmd\" in the Run/Search "
    "command box, and hit Ctrl+Shift+Enter), (c) change to the directory you created in step (a) (for "
    "example, type \"cd c:\\temp\\probe\" and press Enter), and (d) launch the QAV Probe utility with the "
    "\"/restore_shared_libs\" option (type \"qav_probe /restore_shared_libs\" and press Enter).";

std::string no64Bit(const std::string &product, const std::string &version) {
  return product + " v" + version + " (currently installed) does not support 64-bit Windows.  Please "
         "uninstall this software distribution.  A more recent version of this product (available at " +
         kSite + ") may include 64-bit Windows support.  Contact our technical support staff (" + kMail +
         ") if you would like assistance or additional information.";
}

std::string unableToEvaluate(const std::string &v1553, const std::string &vapi) {
  return "Unable to evaluate the compatibility between Vantrel-1553 version '" + v1553 +
         "' (currently installed) and Vantrel/1553-API version '" + vapi +
         "' (currently installed). If both Vantrel-1553 and Vantrel/1553-API are the latest released "
         "versions (check " + kSite + " for up-to-date version information), then disregard this warning. "
         "Otherwise, please upgrade your Vantrel-1553 and/or Vantrel/1553-API to the latest released "
         "version(s). Software upgrades can be downloaded from " + kSite + ".";
}

// Resources of one ISA board: 0x1000 bytes of memory, 16 I/O ports and one IRQ, each marked as
// present.
WinRTParams isaResources(DWORD memory, DWORD io, DWORD irq) {
  WinRTParams p;
  p.has_memory = true, p.memory_address = memory, p.memory_count = 0x1000;
  p.has_io = true, p.io_address = io, p.io_count = 0x10;
  p.has_irq = true, p.irq = irq;
  return p;
}

// A Vantrel-1553-API 6.30 with an ISA board and a PCI board, a Vantrel-1553
// 5.30 beside it, both libraries missing: a 64-bit Windows 7 machine.
TEST(ErrorProbe, MachineOn64BitWindows) {
  if (!kWin7Is64) GTEST_SKIP() << "no 64-bit Windows in this prefix";
  ProductMachine m(View::Reg32);
  m.hardware("Vantrel-1553-API", "6.30",
             {board("Board0", "Lemmix-1553", "0"), board("Board1", "Lomberth-1553", "1")});
  m.winrt(WinRTForm::NT, 0, isaResources(0xD0000, 0x300, 5));
  m.software("Vantrel-1553", "5.30");
  // Issues come in check order: missing libraries, 64-bit support per product, bus support, then
  // compatibility. With one WinRT device and 64-bit Windows, the resource and WDM checks add
  // nothing.
  EXPECT_EQ(errorProbe(kDefaultWindows),
            probeResult({kMissingLibraries, no64Bit("Vantrel-1553-API", "6.30"), no64Bit("Vantrel-1553", "5.30"),
                         "The Lemmix-1553 device (currently installed) is not supported under the current "
                         "operating system (ISA support is not available).",
                         unableToEvaluate("5.30", "6.30")}));
}

// 32-bit Windows XP: a WinRT PCI board beside two ISA boards that share an
// interrupt and overlap in memory, and a WinRT key left by an old install.
TEST(ErrorProbe, MachineOn32BitWindowsXp) {
  ProductMachine m(View::Native);
  m.hardware("Vantrel-1553-API", "4.40",
             {board("Board0", "Lomberth-1553", "0"), board("Board1", "Lemmix-1553", "1"),
              board("Board2", "Kindrow-1553", "2")});
  // Devices 1 and 2 overlap in memory (0xD0800 lies inside 0xD0000+0x1000) and share IRQ 5. Their
  // I/O ranges 0x300+0x10 and 0x310+0x10 only touch, so no I/O issue is expected.
  m.winrt(WinRTForm::NT, 1, isaResources(0xD0000, 0x300, 5));
  m.winrt(WinRTForm::NT, 2, isaResources(0xD0800, 0x310, 5));
  // WinRTdev7 matches no board, so it produces the orphan issue. The key is removed right after
  // the probe, before the expectation, so a failure does not leave it for other tests.
  regCreateKey(View::Native, std::string(kWinRTServiceNT) + "\\WinRTdev7");
  std::string out = errorProbe("winxp");
  regDeleteTree(View::Native, std::string(kWinRTServiceNT) + "\\WinRTdev7");
  EXPECT_EQ(out,
            probeResult(
                {kMissingLibraries,
                 "Detected WDM conflict between installed QAV ISA and PCI/PCMCIA devices. ISA and "
                 "WinRT-based PCI/PCMCIA products cannot be used simultaneously under Windows 2000/XP.",
                 "The memory regions for device 1 and device 2 conflict. Please uninstall one of the devices "
                 "and select a different memory address.",
                 "Both device 1 and device 2 use the same IRQ. Please uninstall one of the devices and select "
                 "a different IRQ.",
                 std::string("Detected a WinRT driver installation for device 7 (key = 'WinRTdev7'). None of "
                             "our products are currently associated with this device id. This could indicate "
                             "that one of our products was incompletely uninstalled or that an unknown "
                             "third-party board is installed that uses WinRT. Please contact tech support (") +
                     kMail + ") for assistance.",
                 std::string("Detected version 4.40 of Vantrel-1553-API installed. This version does not "
                             "include WDM support for Windows 2000/XP/Vista/7. This may cause conflicts with "
                             "other installed devices. Please upgrade to the most recent version (available "
                             "at ") + kSite + ")."}));
}

// Windows 98 with the product list override file in effect: its notice comes
// first, then the Windows 9x notice, then what the listed boards give.
TEST(ErrorProbe, OverrideFileOnWindows98) {
  CleanMakerRoots clean;
  const std::string path = "c:\\qav_install_product_list_override.txt";
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // One record of type 264 on device 0, and one USB record of type 296 on device 1 with its driver
  // fields. The first line of the file is a comment line.
  fputs("// two cards of one type\r\n"
        "HW_PRODUCT_DEVID_NORES, Vantrel-1553-API, 6.40, Farrowen-1553, 0\r\n"
        "HW_PRODUCT_DEVID_NORES, Vantrel-1553-API, 6.40, Zoffey-1553, 1, tolvusb, 1.00, zelkusbvnx, {00000000-0000-0000-0000-000000000000}\r\n",
        f);
  fclose(f);
  // Both probes run before the file is removed. On XP, USB is supported, so only the notice
  // remains.
  std::string out = errorProbe("win98");
  std::string on_xp = errorProbe("winxp");
  removeFile(path);
  const std::string notice =
      "Since the product list override file ('" + path + "') exists, the logic that determines which "
      "products are installed on this machine is currently being manually overridden.  This override "
      "capability should generally only be used internally within Zelk.  For assistance with this issue, "
      "please contact our technical support group at '" + kMail + "'.";
  EXPECT_EQ(out, probeResult({kMissingLibraries, notice,
                              std::string("The latest versions of our products are no longer compatible with "
                                          "Windows 95/98/Me.  Older versions of certain products may be "
                                          "available which provide this support.  Contact our technical "
                                          "support staff (") + kMail + ") for details.",
                              "The Zoffey-1553 device (currently installed) is not supported under the current "
                              "operating system (USB support is not available)."}));
  EXPECT_EQ(on_xp, probeResult({kMissingLibraries, notice}));
}

// More issues than the text holds: it ends at 16,382 characters, the last
// issue cut, and the count tells the issues that were stored.
TEST(ErrorProbe, IssueTextCapAndCallsStartEmpty) {
  ProductMachine m(View::Reg32);
  std::vector<BoardEntry> boards;
  // Forty ISA boards with identical resources conflict in every pair, which yields far more issues
  // than the text can hold.
  for (int i = 0; i < 40; ++i) {
    boards.push_back(board("Board" + std::to_string(i), "Lemmix-1553", std::to_string(i)));
    m.winrt(WinRTForm::NT, i, isaResources(0xD0000, 0x300, 5));
  }
  m.hardware("Vantrel-1553-API", "6.40", boards);
  // The uninstaller takes the WinRT driver keys too: 32-bit Windows would
  // report those left behind.
  std::string out = errorProbe(kDefaultWindows, "errorprobe ; errorprobe 10 ; deletekey \"Software\\Arvendale "
                                                "Engineering\" ; deletekey " + std::string(kWinRTServiceNT) +
                                                " ; errorprobe");
  size_t first_end = out.find(">>>\n");
  ASSERT_NE(first_end, std::string::npos) << out;
  std::string first = out.substr(0, first_end + 4);
  EXPECT_EQ(first.rfind("errorprobe=1 count=", 0), 0u) << first.substr(0, 200);
  EXPECT_NE(first.find(" length=16382\n"), std::string::npos) << first.substr(0, 200);
  // Offset 19 is the length of "errorprobe=1 count=", so stoi reads the count that follows.
  const int count = std::stoi(first.substr(19));
  std::string text = first.substr(first.find("<<<") + 3, 16382);
  EXPECT_EQ(text.back(), '\n');
  int lines = 0;
  // Every stored issue ends in a newline, the cut last one included, so the newline count must
  // equal the reported count.
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, count);
  EXPECT_GT(count, 100);
  // The same issues, cut to the caller's ten characters.
  std::string rest = out.substr(first_end + 4);
  // A ten-character buffer receives 9 characters plus the terminator, so "At least " is returned
  // while the count stays the full stored count.
  EXPECT_EQ(rest.substr(0, rest.find(">>>\n") + 4),
            "errorprobe=1 count=" + std::to_string(count) + " length=9\n<<<At least >>>\n");
  // After the products are gone, a new call starts from an empty list.
  EXPECT_EQ(rest.substr(rest.find(">>>\n") + 4), "errorprobe=1 count=0 length=0\n<<<>>>\n");
}

// On 64-bit Windows a library belongs in the system folder of its bitness:
// 32-bit ones in the 32-bit (SysWOW64) folder, 64-bit ones in the native
// one. The check must look at the folders themselves, not at what a 32-bit
// process's redirection would show in their place.
TEST(ErrorProbe, LibrariesJudgedByTheFolderTheyReallyLieIn) {
  if (windowsBits(kDefaultWindows) != 64) GTEST_SKIP() << "no 64-bit Windows in this prefix";
  CleanMakerRoots clean;
  char windows[MAX_PATH];
  ASSERT_NE(GetWindowsDirectoryA(windows, sizeof windows), 0u);
  const std::string x86_folder = std::string(windows) + "\\syswow64";
  const std::string native_folder = std::string(windows) + "\\system32";
  // Where this program reaches the native folder: a 32-bit program's own
  // "system32" is the 32-bit one.
  const std::string native_seen = std::string(windows) + (kBuild64 ? "\\system32" : "\\sysnative");
  auto misplaced = [](const char *bits, const char *library, const char *folder_bits, const std::string &folder) {
    return std::string("Detected a corrupt product installation (the ") + bits + " support library '" + library +
           "' has been installed into the " + folder_bits + " system folder '" + folder +
           "').  Please contact our technical support staff (" + kMail + ") for assistance resolving this issue.";
  };
  struct Row {
    const char *what;
    const char *library;
    std::string folder;  // as this program reaches it
    std::vector<std::string> issues;
  } rows[] = {
      {"32-bit library in the 32-bit folder", "vnapi32.dll", x86_folder, {}},
      {"32-bit library in the native folder", "vnapi32.dll", native_seen,
       {misplaced("32-bit", "vnapi32.dll", "64-bit", native_folder)}},
      {"64-bit library in the native folder", "vnapi64.dll", native_seen, {}},
      {"64-bit library in the 32-bit folder", "vnapi64.dll", x86_folder,
       {misplaced("64-bit", "vnapi64.dll", "32-bit", x86_folder)}},
  };
  // One library file is placed at a time and removed right after its probe, before the
  // expectation, so each row sees only its own file. The expected text names the real native
  // folder, not the "sysnative" path used to reach it.
  for (const Row &row : rows) {
    const std::string path = row.folder + "\\" + row.library;
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fclose(f);
    std::string out = errorProbe(kDefaultWindows);
    removeFile(path);
    EXPECT_EQ(out, probeResult(row.issues)) << row.what;
  }
}

TEST(ErrorProbe, RefusedCallsAndBrokenRegistryValues) {
  // Without the init call, the probe refuses with an error and empty text. This run uses runHelper
  // directly, so no init line is dropped.
  ProcessResult before = runHelper("dll_helper.exe", kDefaultWindows, "errorprobe", 30000);
  EXPECT_EQ(before.output,
            "errorprobe=0 count=0 length=0 error=call QAV_DLL_InitLibrary before using this routine\n<<<>>>\n");
  ProductMachine m(View::Reg32);
  // A twenty-digit device id cannot be read as a number, so the probe fails with a count of 0 and
  // its error text quotes the value.
  m.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Lomberth-1553", "99999999999999999999")});
  std::string out = errorProbe(kDefaultWindows);
  EXPECT_EQ(out.rfind("errorprobe=0 count=0 length=0 error=", 0), 0u) << out;
  EXPECT_NE(out.find("99999999999999999999"), std::string::npos) << out;
}

}  // namespace
