// Simulated WinRT interrupts: the driver keeps one processing list per board
// (installed by the set-interrupt-buffer request, removed by the stop item),
// and a test process raises a board's interrupt by running the list's
// interrupt-time section and then its deferred section, as the driver would.
// The board's device model makes chosen registers write-1-to-clear, may put
// a register behind a bank-selecting paging register, and logs every
// register access the list makes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace qavsim {

// A register of the board's device model, by physical address.
struct ModelRegister {
  uint32_t physical = 0;
  uint32_t width = 4;
  // Writing 1 to a bit clears it; otherwise a write stores the value.
  bool write_one_to_clear = true;
  // Reached only while the paging register holds `page`; other writes are lost.
  bool paged = false;
  uint32_t page = 0;
};

struct DeviceModel {
  std::vector<ModelRegister> registers;
  uint32_t paging_register = 0;   // physical address, 0: none
  uint32_t paging_width = 4;
};

// Replaces the board's device model and empties its access log.
bool setDeviceModel(int device, const DeviceModel &model);

struct RegisterAccess {
  bool write;
  uint32_t physical;
  uint32_t width;
  uint32_t value;
  bool operator==(const RegisterAccess &o) const {
    return write == o.write && physical == o.physical && width == o.width && value == o.value;
  }
};
std::vector<RegisterAccess> accessLog(int device);
void clearAccessLog(int device);

// The list the board holds (empty when none is installed), as the driver's
// copy stands now.
std::vector<uint8_t> installedList(int device);

enum class IsrOutcome { kNoList, kClaimed, kRejected, kItemLimit, kBadList };

// Runs the interrupt-time section once. `item_limit` stands in for the
// driver's watchdog: a run that executes more items ends there.
IsrOutcome runInterruptSection(int device, unsigned item_limit = 100000);
// Runs the deferred section; returns the number of events signalled, or -1
// when it failed (no list, a bad item, an event that cannot be reached).
int runDeferredSection(int device, unsigned item_limit = 100000);
// Sets `bits` in the status register at `physical` (of `width` bytes), then
// runs the interrupt-time section and, when it claimed, the deferred one.
IsrOutcome raiseInterrupt(int device, uint32_t physical, uint32_t width, uint32_t bits, int *signalled = nullptr);

// QueryPerformanceCounter just before this process's last SetEvent of a
// deferred section: where a wake-up's latency starts.
int64_t lastSetEventTicks();

// Event handles the raising processes duplicated from the hooking process
// for the board's lists since the machine was reset. The driver holds the
// events a list names from its install on (references of its own in the
// hooking process); a raising process duplicates those once per list, so an
// interrupt signals the objects the list was given, whatever the hooking
// process does with their values later.
unsigned eventDuplications(int device);

// Used by the simulated WinRT driver.
struct Request;
DWORD installInterruptList(Request &request);
DWORD stopInterruptList(Request &request);

}  // namespace qavsim
