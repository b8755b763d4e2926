// The fault sweep: whole runs of a careful board library's program
// (client_helper after its "careful" step) on a WinRT PCI board, a WinDriver
// card with DMA and an interrupt two processes share, and a USB device. Each
// run is made once clean, and every driver request it made (every open and
// close of a driver handle, every USB API call for the USB device) becomes a
// place for one fault: the run is made again with that one refused. Whatever
// the library does with the refusal, a program that repeats the failed step
// once and then lets go of everything must end with nothing left behind:
// nothing on the simulated machine (the leftovers report), no named object of
// the device, no handle it did not hold before its first open, no object of
// the program's own (the decoys it puts on free handle values) reached by the
// library, and no handle value reached again after its close failed. A close
// fault stands for a handle closed behind the library's back. The same runs
// are made on a board that stops answering, from each of its requests on.
//
// Every fault is tried, and each test names every fault that left something
// in one list, with what was left and the program's lines that failed.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clientrun.h"
#include "simmachine.h"
#include "usbapi.h"
#include "winrt_interrupts.h"

using namespace qavtest;

namespace {

// What every fault answers: access denied (a USB API call answers it as its
// result). No part of the library treats this error as anything but a refusal.
constexpr DWORD kRefusal = ERROR_ACCESS_DENIED;

using Lines = std::vector<std::string>;

// A place for one fault: a driver request's code (or kDriverOpen, or
// kDriverClose), or a USB API function, and which one of its kind it is in
// the whole run (1 = the first).
struct Site {
  DWORD code = 0;
  unsigned nth = 0;
  std::string label;
};

// How one of a run's programs ended.
struct ClientEnd {
  std::string who;
  Lines lines;
  DWORD exit_code = 0;
};

std::string hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", value);
  return text;
}

std::string ordinal(unsigned n) {
  const unsigned last = n % 10;
  const char *suffix = (n % 100 >= 11 && n % 100 <= 13) ? "th"
                       : last == 1                     ? "st"
                       : last == 2                     ? "nd"
                       : last == 3                     ? "rd"
                                                       : "th";
  return std::to_string(n) + suffix;
}

uint32_t u32At(const std::vector<uint8_t> &record, size_t offset) {
  uint32_t value = 0;
  if (record.size() >= offset + 4) memcpy(&value, record.data() + offset, 4);
  return value;
}

// The request a driver received, by its control code (the WinDriver codes
// of both record layouts) and, for the codes that carry several, by the
// command in its record.
std::string requestName(const qavsim::JournalRecord &r) {
  switch (r.code) {
    case qavsim::kWinRTProcessBuffer:
      return u32At(r.record, 0) == 0x10016 ? "WinRT stop-interrupt item" : "WinRT configuration-read item";
    case qavsim::kWinRTGetConfiguration: return "WinRT get-configuration";
    case qavsim::kWinRTMapMemory: return "WinRT map";
    case qavsim::kWinRTUnmapMemory: return "WinRT unmap";
    case qavsim::kWinRTSetInterruptBuffer: return "WinRT interrupt processing list";
    default: break;
  }
  switch (r.code & ~0x1000u) {
    case 0x9538268F: return "WinDriver PCI scan";
    case 0x9538243F: return "WinDriver card information";
    case 0x9538270B: return "WinDriver card registration";
    case 0x953824AF: return "WinDriver card unregistration";
    case 0x9538246B: return "WinDriver configuration read";
    case 0x953826FB: return "WinDriver DMA lock";
    case 0x9538240B: return "WinDriver DMA unlock";
    case 0x9538267F: return "WinDriver DMA transfer begin";
    case 0x95382683: return "WinDriver DMA transfer end";
    case 0x9538246F: return "WinDriver plug-in open";
    case 0x95382473: return "WinDriver plug-in close";
    case 0x953826DB: return "WinDriver INT_ENABLE";
    case 0x953826EF: return "WinDriver INT_DISABLE";
    case 0x95382477:
      switch (u32At(r.record, 4)) {
        case 0: return "WinDriver plug-in call (version)";
        case 2: return "WinDriver plug-in call (add listener)";
        case 3: return "WinDriver plug-in call (remove listener)";
        case 4: return "WinDriver plug-in call (is hooked)";
        default: return "WinDriver plug-in call (command " + std::to_string(u32At(r.record, 4)) + ")";
      }
    default: return "unknown request";
  }
}

// Every driver open, close and request of a clean run that succeeded, as a
// place for a fault; the processes are named in the order they first
// reached a driver.
std::vector<Site> driverSites(const std::vector<qavsim::JournalRecord> &journal, const Lines &process_names) {
  std::vector<Site> sites;
  std::map<DWORD, unsigned> seen;
  std::vector<DWORD> pids;
  for (const qavsim::JournalRecord &r : journal) {
    DWORD code;
    std::string name, kind;
    if (r.kind == qavsim::JournalRecord::kOpen) {
      code = qavsim::kDriverOpen;
      name = "driver open of '" + r.path + "'";
      kind = "open";
    } else if (r.kind == qavsim::JournalRecord::kClose) {
      code = qavsim::kDriverClose;
      name = "driver handle close";
      kind = "close";
    } else if (r.kind == qavsim::JournalRecord::kRequest && !r.malformed) {
      code = r.code;
      name = requestName(r);
      kind = "request of code " + hex(r.code);
    } else {
      continue;
    }
    const unsigned nth = ++seen[code];
    if (r.error) continue;
    size_t process = 0;
    while (process < pids.size() && pids[process] != r.pid) ++process;
    if (process == pids.size()) pids.push_back(r.pid);
    const std::string who =
        process < process_names.size() ? process_names[process] : "process " + std::to_string(process + 1);
    sites.push_back({code, nth, who + ": " + name + " (" + ordinal(nth) + " " + kind + ")"});
  }
  return sites;
}

// Whether the run's journal shows the driver refusing something with the
// fault's error (no driver refuses anything with it on its own), or, for a
// close fault, a close that failed: such a handle had been closed behind the
// library's back.
bool driverFaultFired(const Site &site) {
  for (const qavsim::JournalRecord &r : qavsim::journal()) {
    if (r.error == kRefusal) return true;
    if (site.code == qavsim::kDriverClose && r.kind == qavsim::JournalRecord::kClose && r.error) return true;
  }
  return false;
}

// A handle value given to CloseHandle belongs to whatever the process makes
// next: after a failed close, nothing may reach that value again until a
// driver open hands it out anew.
Lines handlesReachedAfterTheirClose() {
  Lines reached;
  std::map<std::pair<DWORD, uint64_t>, bool> closed;
  for (const qavsim::JournalRecord &r : qavsim::journal()) {
    const std::pair<DWORD, uint64_t> key(r.pid, r.handle);
    if (r.kind == qavsim::JournalRecord::kOpen) {
      if (!r.error) closed.erase(key);
      continue;
    }
    if (closed.count(key)) {
      char text[160];
      snprintf(text, sizeof text, "machine: handle 0x%llx was reached again after its close failed (%s, error %lu)",
               static_cast<unsigned long long>(r.handle),
               r.kind == qavsim::JournalRecord::kClose ? "a close" : requestName(r).c_str(), r.error);
      reached.push_back(text);
    }
    if (r.kind == qavsim::JournalRecord::kClose && r.error) closed[key] = true;
  }
  return reached;
}

// The dead-board places: the board stops answering from each of the
// requests it received in the clean run on.
std::vector<Site> deadBoardSites(const std::vector<qavsim::JournalRecord> &journal, int device) {
  std::vector<Site> sites;
  unsigned nth = 0;
  for (const qavsim::JournalRecord &r : journal) {
    if (r.kind != qavsim::JournalRecord::kRequest || r.malformed || r.device != device) continue;
    ++nth;
    sites.push_back({0, nth, "the board stops answering from its " + ordinal(nth) + " request (" + requestName(r) + ")"});
  }
  return sites;
}


const char *const kUsbFunctions[qavsim::usbapi::kFunctions] = {
    "TOLV_USB_Init_Library", "TOLV_USB_List_Devices", "TOLV_USB_Open_Device",
    "TOLV_USB_Close_Device", "TOLV_USB_Init_RWR",     "TOLV_USB_Execute_RWR"};

std::vector<Site> usbSites(const std::vector<qavsim::usbapi::Call> &calls) {
  std::vector<Site> sites;
  std::map<uint32_t, unsigned> seen;
  for (const qavsim::usbapi::Call &call : calls) {
    const unsigned nth = ++seen[call.function];
    sites.push_back({call.function, nth, std::string(kUsbFunctions[call.function]) + " (" + ordinal(nth) + " call)"});
  }
  return sites;
}

// Handles of the simulated machine's own state (its shared blocks and
// lock, all named "qavsim_..."), which every process that reached a
// simulated driver keeps for its lifetime as it would keep nothing of a
// kernel's.
bool simulatorHandle(const std::string &line) {
  return line.rfind("left handle ", 0) == 0 && line.find("\\qavsim_") != std::string::npos;
}

// What a run left behind, one text each: the leftovers report, and each
// program's report lines and its end if it did not run to it.
Lines leftBehind(const std::vector<ClientEnd> &clients) {
  Lines left = handlesReachedAfterTheirClose();
  for (const std::string &line : qavsim::leftovers()) left.push_back("machine: " + line);
  for (const ClientEnd &client : clients) {
    bool reported = false;
    for (const std::string &line : client.lines) {
      reported = reported || line.rfind("report handles", 0) == 0;
      if ((line.rfind("left ", 0) == 0 && !simulatorHandle(line)) || line == "client timed out" ||
          line == "client did not start")
        left.push_back(client.who + ": " + line);
    }
    if (client.exit_code != 0)
      left.push_back(client.who + ": ended with exit code " + std::to_string(client.exit_code));
    if (!reported) left.push_back(client.who + ": did not reach its report");
  }
  return left;
}

// What each program printed from its first refused step on (its report
// aside): the refusal, the repeat, and how it let go of the device.
Lines linesFromFirstRefusal(const std::vector<ClientEnd> &clients) {
  Lines lines;
  for (const ClientEnd &client : clients) {
    bool refused = false;
    for (const std::string &line : client.lines) {
      refused = refused || line.find(" result=0") != std::string::npos;
      if (refused && line.rfind("left ", 0) != 0 && line.rfind("report ", 0) != 0)
        lines.push_back(client.who + ": " + line);
    }
  }
  return lines;
}

bool gaveUp(const std::vector<ClientEnd> &clients) {
  for (const ClientEnd &client : clients)
    for (const std::string &line : client.lines)
      if (line == "teardown") return true;
  return false;
}

class FaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qavsim::resetMachine());
    ASSERT_TRUE(qavsim::usbapi::reset());
  }
  void TearDown() override {
    qavsim::clearFaults();
    qavsim::usbapi::reset();
  }

  // Makes the run clean, checks that it did everything and left nothing,
  // then once per site with that one fault (`fired` tells whether the run
  // reached it); every fault that left something is named in one failure.
  void sweep(const std::function<void()> &build, const std::function<std::vector<ClientEnd>()> &run,
             const std::function<std::vector<Site>()> &sites, const std::function<void(const Site &)> &fault,
             const std::function<bool(const Site &)> &fired, size_t expected_steps) {
    build();
    const std::vector<ClientEnd> clean = run();
    size_t succeeded = 0;
    for (const ClientEnd &client : clean)
      for (const std::string &line : client.lines) succeeded += line.find(" result=1") != std::string::npos;
    ASSERT_EQ(leftBehind(clean), Lines{});
    ASSERT_EQ(linesFromFirstRefusal(clean), Lines{});
    ASSERT_EQ(succeeded, expected_steps) << "the clean run did not run every step";
    const std::vector<Site> places = sites();
    ASSERT_FALSE(places.empty());

    std::cout << places.size() << " faults, each refused once:\n";
    for (const Site &site : places) std::cout << "  " << site.label << "\n";
    std::ostringstream failures;
    std::ostringstream gave_up;
    int failing = 0;
    for (const Site &site : places) {
      auto runWithFault = [&] {
        EXPECT_TRUE(qavsim::resetMachine());
        EXPECT_TRUE(qavsim::usbapi::reset());
        build();
        fault(site);
        return run();
      };
      std::vector<ClientEnd> ends = runWithFault();
      // Now and then Wine fails to start a program, and the run ends short of
      // its fault (the other program gives up waiting for it): such a run
      // tells nothing of the library and is made once more.
      if (!fired(site)) ends = runWithFault();
      Lines left = leftBehind(ends);
      if (!fired(site)) left.push_back("the run never reached the fault");
      if (!left.empty()) {
        failing++;
        failures << "\n* " << site.label << " refused:\n";
        for (const std::string &line : left) failures << "    left   " << line << "\n";
        for (const std::string &line : linesFromFirstRefusal(ends)) failures << "    then   " << line << "\n";
      } else if (gaveUp(ends)) {
        gave_up << "\n* " << site.label << " refused:\n";
        for (const std::string &line : linesFromFirstRefusal(ends)) gave_up << "    then   " << line << "\n";
      }
    }
    if (!gave_up.str().empty())
      std::cout << "faults after which the program let go of the device and nothing was left:" << gave_up.str();
    if (failing)
      ADD_FAILURE() << failing << " of " << places.size() << " faults left something behind:" << failures.str();
  }

  // A whole run of one or more programs on a machine the test builds.
  struct Scenario {
    std::function<void()> build;
    std::function<std::vector<ClientEnd>()> run;
    Lines process_names;
    size_t expected_steps;
    std::function<int()> device;   // the simulated device every request of the run goes to, once built
  };

  // Every driver open, close and request of the clean run refused once.
  void sweepDriverFaults(const Scenario &scenario) {
    const Lines names = scenario.process_names;
    auto sites = [names] { return driverSites(qavsim::journal(), names); };
    auto fault = [](const Site &site) { qavsim::failRequest(site.code, site.nth, kRefusal); };
    sweep(scenario.build, scenario.run, sites, fault, driverFaultFired, scenario.expected_steps);
  }

  // The board stops answering, from each of its requests of the clean run
  // on: every later request to it fails with `error`.
  void sweepDeadBoard(const Scenario &scenario, DWORD error) {
    const std::function<int()> device = scenario.device;
    auto sites = [device] { return deadBoardSites(qavsim::journal(), device()); };
    auto fault = [device, error](const Site &site) { qavsim::failDeviceFrom(device(), site.nth, error); };
    auto fired = [device](const Site &site) { return deadBoardSites(qavsim::journal(), device()).size() >= site.nth; };
    sweep(scenario.build, scenario.run, sites, fault, fired, scenario.expected_steps);
  }

  // A WinRT PCI board with two sections found through Plug and Play as
  // logical device 0, under Windows XP: open, map, hook, one interrupt
  // waited for, unhook, unmap, close; then a session through the Windows
  // handle exports, which alone can unlist a device whose close failed.
  Scenario winrtPciBoard() {
    const std::string path = pnp_.add(pciDevice(kPci1553, 2, 3, 0));
    native_.hardware("Vantrel-1553-API", "6.40", {board("Board0", "Lomberth-1553", "0")});
    auto device = std::make_shared<int>(-1);
    Scenario scenario;
    scenario.build = [device, path] { *device = addWinRTPciBoard(path, true); };
    scenario.run = [device]() -> std::vector<ClientEnd> {
      const std::string objects = "qav_winrt_wdm_dev0_mem qav_int_handler_exists_qav_winrt_wdm_dev0";
      Event hooked("qav_sweep_pci_hooked");
      BackgroundClient client("winxp", "careful ; init 4.10 ; open 0 ; map ; hook 100 ; signal " + hooked.name() +
                                           " ; wait 1 ; unhook ; unmap ; close ; windows 0 ; winclose ; report " +
                                           objects);
      if (waitFor([&] { return hooked.wait(0) || client.ended(); }, 40000) && !client.ended()) {
        int signalled = 0;
        qavsim::raiseInterrupt(*device, kWinRTSection + 0x100, 4, 0x1, &signalled);
      }
      return {{"program", client.lines(), client.exitCode()}};
    };
    scenario.process_names = {"program"};
    scenario.expected_steps = 10;
    scenario.device = [device] { return *device; };
    return scenario;
  }

  // A WinDriver card under Windows XP, two processes: the first maps the
  // card, maps a DMA buffer and runs a transfer on it, and installs the
  // interrupt handler; the second maps, takes a buffer of its own and
  // listens; one interrupt wakes both; the second lets go first, then the
  // first.
  Scenario winDriverCard() {
    native_.hardware("Vantrel-1553-API", "6.40", {winDriverCardEntry("windriver_32")});
    auto card = std::make_shared<int>(-1);
    Scenario scenario;
    scenario.build = [card] { *card = addWinDriverCard(); };
    scenario.run = [card]() -> std::vector<ClientEnd> {
      Event first_hooked("qav_sweep_wd_first_hooked"), second_hooked("qav_sweep_wd_second_hooked"),
          second_done("qav_sweep_wd_second_done");
      const std::string objects = "qav_wdsim_dev0_mem qav_int_handler_exists_qav_wdsim_dev0 qav_wdsim_dev0_dma_a "
                                  "qav_wdsim_dev0_dma_b";
      BackgroundClient first("winxp", "careful ; init 4.10 ; open 0 ; map ; dma a 0x1000 ; dmabegin a ; dmaend a ; "
                                      "hook 10 14 ; signal " + first_hooked.name() + " ; await " +
                                          second_hooked.name() + " ; wait 1 ; await " + second_done.name() +
                                          " ; unhook ; dmaunmap a ; unmap ; close ; report " + objects);
      // The second process's named objects are the first's too while that
      // one runs: its report counts its handles only.
      BackgroundClient second("winxp", "careful ; init 4.10 ; await " + first_hooked.name() +
                                           " ; open 0 ; map ; dma b 0x1000 ; hook 10 14 ; signal " +
                                           second_hooked.name() + " ; wait 1 ; unhook ; dmaunmap b ; unmap ; close ; "
                                           "report ; signal " + second_done.name());
      if (waitFor([&] { return second_hooked.wait(0) || (first.ended() && second.ended()); }, 40000) &&
          !(first.ended() && second.ended()))
        qavsim::raiseWinDriverInterrupt(*card, kWinDriverSection + 0x10, 4, 0x1);
      return {{"first process", first.lines(), first.exitCode()},
              {"second process", second.lines(), second.exitCode()}};
    };
    scenario.process_names = {"first process", "second process"};
    scenario.expected_steps = 22;
    scenario.device = [] { return qavsim::kWinDriverDevice; };
    return scenario;
  }

  PnpMachine pnp_;
  ProductMachine native_{View::Native};
};

TEST_F(FaultSweep, WinRTPciBoard) { sweepDriverFaults(winrtPciBoard()); }

// A board that stops working answers 31 (the device is not functioning).
TEST_F(FaultSweep, WinRTPciBoardThatStopsAnswering) { sweepDeadBoard(winrtPciBoard(), ERROR_GEN_FAILURE); }

TEST_F(FaultSweep, WinDriverCardWithDmaAndASharedInterrupt) { sweepDriverFaults(winDriverCard()); }

// The WinDriver kernel driver completes every request to a card that stopped
// working with a status of a request it did not complete.
TEST_F(FaultSweep, WinDriverCardThatStopsAnswering) { sweepDeadBoard(winDriverCard(), 0x20000000); }

// A USB device found by its serial number under Windows XP: open, a thread's
// write requests and the read that checks them, close.
TEST_F(FaultSweep, UsbDevice) {
  namespace usbapi = qavsim::usbapi;
  native_.hardware("Vantrel-1553-API", "6.40", {usbBoard("Board2", "2", "ZF-1")});
  auto build = [] { usbapi::setDevices({"ZF-1"}, 1); };
  auto run = []() -> std::vector<ClientEnd> {
    BackgroundClient client("winxp", "careful ; init 4.10 ; open 2 ; rw 1 2 ; close ; report " +
                                         std::string(kUsbMaster) + " tolvusb_vid2a7c_pid296_serZF-1_mutex0");
    return {{"program", client.lines(), client.exitCode()}};
  };
  auto sites = [] { return usbSites(usbapi::calls()); };
  auto fault = [](const Site &site) { usbapi::failCall(site.code, site.nth, kRefusal); };
  auto fired = [](const Site &site) {
    unsigned calls = 0;
    for (const usbapi::Call &call : usbapi::calls()) calls += call.function == site.code;
    return calls >= site.nth;
  };
  sweep(build, run, sites, fault, fired, 4);
}

}  // namespace
