// The leftovers report: everything some process still holds on the shared
// machine, so that a test can tell that a whole run of a client released
// what it took, in the drivers as well as in the USB API library.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "driver.h"
#include "simmachine.h"
#include "usbapi.h"

namespace qavsim {

namespace {

// Formats one report line into a 256-byte buffer, so a longer line is cut short by vsnprintf; the
// format attribute lets the compiler check each call's arguments against its format string.
void addLine(std::vector<std::string> &lines, const char *format, ...) __attribute__((format(printf, 2, 3)));
void addLine(std::vector<std::string> &lines, const char *format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  lines.push_back(line);
}

// The kernel driver's own device number is not a board index, so it is answered before the range
// check that guards the boards array; an unused board slot has driver 0 and falls to "unknown".
const char *driverOf(const MachineState *machine, int device) {
  if (device == kWinDriverDeviceNumber) return "WinDriver";
  if (device < 0 || device >= kStateBoards) return "unknown";
  switch (machine->boards[device].driver) {
    case kDriverWinRT: return "WinRT";
    case kDriverWinDriver: return "WinDriver";
    default: return "unknown";
  }
}

// Handle and view entries with pid 0 are free and skipped, so each line names a process that still
// holds something.
void machineLeftovers(const MachineState *machine, std::vector<std::string> &lines) {
  for (const HandleState &handle : machine->handles) {
    if (!handle.pid) continue;
    addLine(lines, "process %u holds %s driver handle 0x%llx (device %d)", handle.pid,
            driverOf(machine, handle.device), static_cast<unsigned long long>(handle.handle), handle.device);
  }
  for (const ViewState &view : machine->views) {
    if (!view.pid) continue;
    // A view made through the kernel driver's device is a locked DMA buffer; any other view
    // belongs to a board and is named by that board's driver.
    if (view.device == kWinDriverDeviceNumber) {
      addLine(lines, "process %u holds a locked DMA buffer at 0x%08x", view.pid, view.user_address);
    } else if (machine->boards[view.device].driver == kDriverWinDriver) {
      addLine(lines, "process %u holds a WinDriver registration of device %d mapped at 0x%08x", view.pid, view.device,
              view.user_address);
    } else {
      addLine(lines, "process %u holds a WinRT memory map of device %d at 0x%08x", view.pid, view.device,
              view.user_address);
    }
  }
  InstalledList lists[kStateBoards];
  const int count = installedInterruptLists(machine, lists, kStateBoards);
  // The count is bounded by the array again, so a larger count cannot read past it.
  for (int i = 0; i < count && i < kStateBoards; ++i)
    addLine(lines, "device %d has the interrupt processing list of process %u installed", lists[i].device,
            lists[i].owner_pid);
  const WinDriverState &wd = machine->windriver;
  for (const PluginDeviceState &device : wd.plugin_devices) {
    // Plug-in device entries whose unique_id begins with a NUL are skipped; "%.64s" prints at most
    // 64 characters of an id.
    if (!device.unique_id[0]) continue;
    if (device.hooked)
      addLine(lines, "the kernel plug-in handler of '%.64s' is hooked by process %u", device.unique_id,
              device.master_pid);
    for (const PluginListenerState &listener : device.listeners)
      if (listener.pid)
        addLine(lines, "process %u listens to the kernel plug-in handler of '%.64s'", listener.pid, device.unique_id);
  }
  for (const PluginOpenState &open : wd.opens)
    if (open.pid)
      addLine(lines, "process %u holds kernel plug-in open %u for '%.64s'", open.pid, open.handle, open.unique_id);
}

}  // namespace

std::vector<std::string> leftovers() {
  std::vector<std::string> lines;
  {
    MachineLock lock;
    // The machine's lines are gathered inside this block, so the lock is released before the USB
    // API library is asked for its open handles.
    if (!lock.state) return {"the simulated machine cannot be reached"};
    machineLeftovers(lock.state, lines);
  }
  for (uint64_t handle : usbapi::openHandles())
    addLine(lines, "USB API device handle 0x%llx is open", static_cast<unsigned long long>(handle));
  return lines;
}

}  // namespace qavsim
