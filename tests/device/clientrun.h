// What whole runs of the board library's program (client_helper) share: the
// program run to its end or in the background, the named events a test and
// its programs meet at, and the devices of the runs as the simulated machine
// and the registry hold them.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "opentest.h"
#include "pnpfixture.h"
#include "productfixture.h"
#include "simmachine.h"

namespace qavtest {

// A Lomberth-1553 on a WinRT PCI board, its single section, and a Tumsley-1553
// on a WinDriver card, its single section.
constexpr char kPci1553[] = "VEN_1AE5&DEV_0256";
constexpr uint32_t kWinRTSection = 0x0FEB0000;
constexpr uint32_t kWinDriverSection = 0xF0000000;
// The USB device's interface class and the master mutex the library names
// after it.
constexpr char kUsbGuid[] = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
constexpr char kUsbMaster[] = "tolvusb_guid_1067ca476b29fc40.da620601dd001db3_master_mutex";

// The program's printed lines; a program that did not start or ran out of
// time says so in a line of its own.
inline std::vector<std::string> clientLines(const ProcessResult &r) {
  if (!r.started) return {"client did not start"};
  std::vector<std::string> lines = splitLines(r.output);
  if (r.timed_out) lines.push_back("client timed out");
  return lines;
}

// The client under `windows` with the steps `script`, to its end.
inline std::vector<std::string> runClient(const std::string &windows, const std::string &script) {
  return clientLines(runHelper("client_helper.exe", windows, script, 45000));
}

// A client that runs while the test does its part of the run (another
// board library's program when one is named).
class BackgroundClient {
 public:
  BackgroundClient(const std::string &windows, const std::string &script,
                   const std::string &program = "client_helper.exe") {
    helperForWindows(program, windows);   // copied once, before any start
    thread_ = std::thread([this, windows, script, program] {
      result_ = runHelper(program, windows, script, 45000);
      ended_ = true;
    });
  }
  ~BackgroundClient() {
    if (thread_.joinable()) thread_.join();
  }
  BackgroundClient(const BackgroundClient &) = delete;
  BackgroundClient &operator=(const BackgroundClient &) = delete;
  bool ended() const { return ended_; }
  std::vector<std::string> lines() {
    if (thread_.joinable()) thread_.join();
    return clientLines(result_);
  }
  DWORD exitCode() {
    if (thread_.joinable()) thread_.join();
    return result_.exit_code;
  }

 private:
  ProcessResult result_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// A named event the test and its clients share, manual reset.
class Event {
 public:
  explicit Event(const std::string &name) : name_(name), handle_(CreateEventA(nullptr, TRUE, FALSE, name.c_str())) {}
  ~Event() { CloseHandle(handle_); }
  Event(const Event &) = delete;
  Event &operator=(const Event &) = delete;
  const std::string &name() const { return name_; }
  bool wait(DWORD ms = 30000) const { return WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0; }
  void set() const { SetEvent(handle_); }

 private:
  std::string name_;
  HANDLE handle_;
};

// Waits at most `ms` for the condition.
inline bool waitFor(const std::function<bool()> &condition, DWORD ms = 20000) {
  for (DWORD waited = 0; waited < ms; waited += 10) {
    if (condition()) return true;
    Sleep(10);
  }
  return condition();
}

// The WinRT PCI board at the interface path Plug and Play reports for it,
// with a configuration space that names a Lomberth-1553, and with a second
// section at kWinRTSecondSection when asked; its device number.
constexpr uint32_t kWinRTSecondSection = 0x0FEC0000;
inline int addWinRTPciBoard(const std::string &path, bool second_section = false) {
  qavsim::WinRTBoard board = qavsim::winrtPciBoard(0).section(kWinRTSection, 0x1000);
  if (second_section) board.section(kWinRTSecondSection, 0x1000);
  const int device = qavsim::addBoard(board.interrupt(11).interfacePath(path).withoutLegacyName());
  const uint8_t ids[4] = {0xE5, 0x1A, 0x56, 0x02};
  qavsim::writeConfigSpace(device, 0, ids, sizeof ids);
  return device;
}

// The WinDriver card behind the kernel driver "wdsim" and the plug-in "QavKp"
// (sent as "QAVKP"); its device number, or -1.
inline int addWinDriverCard() {
  if (!qavsim::installWinDriver("wdsim") || !qavsim::installKernelPlugin("QAVKP", 2)) return -1;
  return qavsim::addWinDriverCard(
      qavsim::WinDriverCard(0x1AE5, 0x0284, 1, 7, 0).section(kWinDriverSection, 0x1000).interrupt(5));
}

// The card's board record as logical device 0, for the driver type of the
// Windows version the run uses.
inline BoardEntry winDriverCardEntry(const char *driver_type) {
  return board("Board0", "Tumsley-1553", "0",
               {{"DriverType", driver_type}, {"DriverVer", "10.10"}, {"DriverNamePrimary", "wdsim"},
                {"DriverNameSecondary", "QavKp"}});
}

}  // namespace qavtest
