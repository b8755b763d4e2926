// The simulated kernel plug-in behind the WinDriver kernel plug-in and
// interrupt requests. It is keyed by the device's unique id in shared state,
// so every process sees one handler per device: open by the upper-case name,
// version, is-hooked, enable (the structure is copied during the request),
// listeners added and removed per process, and disable, which signals the
// master events of the listeners still registered.
#include <cstdio>
#include <cstring>
#include <vector>

#include "simmachine.h"
#include "windriver_records.h"

namespace qavsim {

namespace {

using namespace wdsim;

constexpr uint32_t kStatusNotFound = 0x2000000B;
constexpr uint32_t kStatusBadHandle = 0x20000004;
constexpr uint32_t kStatusBusy = 0x20000008;
// Where the structure keeps its disable registers.
constexpr size_t kNumDisableReg = 6816;
constexpr size_t kDisableReg = 6824;
constexpr size_t kDisableEntrySize = 80;
constexpr size_t kDisRegInEntry = 8;




PluginOpenState *openOf(WinDriverState &wd, uint32_t handle) {
  const DWORD pid = GetCurrentProcessId();
  for (PluginOpenState &open : wd.opens)
    if (handle && open.pid == pid && open.handle == handle) return &open;
  return nullptr;
}

PluginDeviceState *deviceOf(WinDriverState &wd, const char *unique_id, bool create) {
  for (PluginDeviceState &device : wd.plugin_devices)
    if (device.unique_id[0] && strncmp(device.unique_id, unique_id, 64) == 0) return &device;
  if (!create) return nullptr;
  for (PluginDeviceState &device : wd.plugin_devices) {
    if (!device.unique_id[0]) {
      memset(&device, 0, sizeof device);
      memcpy(device.unique_id, unique_id, strnlen(unique_id, 63));
      return &device;
    }
  }
  return nullptr;
}

// Reads or writes a register through its kernel address: the board and the
// place in its memory mapping are in the address the registration handed out.
bool accessKernel(const MachineState *machine, uint64_t kernel, uint32_t width, uint64_t *value, bool write) {
  int device = -1;
  uint64_t offset = 0;
  if ((width != 1 && width != 2 && width != 4 && width != 8) ||
      !winDriverKernelTarget(machine, kernel, &device, &offset) || offset + width > machine->boards[device].memory_size)
    return false;
  HANDLE mapping = openBoardMemory(machine, device, false);
  if (!mapping) return false;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const uint64_t base = offset - offset % info.dwAllocationGranularity;
  uint8_t *view = static_cast<uint8_t *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, static_cast<DWORD>(base),
                                                       static_cast<SIZE_T>(offset - base + width)));
  CloseHandle(mapping);
  if (!view) return false;
  if (write) {
    memcpy(view + (offset - base), value, width);
  } else {
    *value = 0;
    memcpy(value, view + (offset - base), width);
  }
  UnmapViewOfFile(view);
  return true;
}

uint64_t readKernel(const MachineState *machine, uint64_t kernel, uint32_t width) {
  uint64_t value = 0;
  accessKernel(machine, kernel, width, &value, false);
  return value;
}

// A register of the stored structure: its kernel address and width.
struct Reg {
  uint64_t kernel;
  uint32_t width;
};
Reg regAt(const uint8_t *desc) { return {getU64(desc, 24), getU32(desc, 12)}; }
uint64_t readReg(const MachineState *m, Reg reg) { return readKernel(m, reg.kernel, reg.width); }
void writeReg(const MachineState *m, Reg reg, uint64_t value) { accessKernel(m, reg.kernel, reg.width, &value, true); }

// Events of other processes, duplicated into this one once per listener
// registration (told apart by its serial) and kept for the process's life.
struct DuplicatedEvent {
  uint32_t serial;
  uint64_t reference;
  HANDLE mine;
};
DuplicatedEvent duplicatedEvents[256];
int duplicatedCount = 0;
volatile int64_t setEventTicks = 0;

// A listener's event, by the plug-in's reference to it in the listener's
// process.
HANDLE eventOf(const PluginListenerState &listener, uint64_t reference) {
  if (!reference || listener.pid == GetCurrentProcessId()) return asHandle(reference);
  for (int i = 0; i < duplicatedCount; ++i)
    if (duplicatedEvents[i].serial == listener.serial && duplicatedEvents[i].reference == reference)
      return duplicatedEvents[i].mine;
  if (duplicatedCount == static_cast<int>(sizeof duplicatedEvents / sizeof duplicatedEvents[0])) return nullptr;
  HANDLE mine = eventFrom(listener.pid, reference);
  if (mine) duplicatedEvents[duplicatedCount++] = {listener.serial, reference, mine};
  return mine;
}

bool signalIn(const PluginListenerState &listener, uint64_t reference) {
  HANDLE event = eventOf(listener, reference);
  if (!event) return false;
  LARGE_INTEGER ticks;
  QueryPerformanceCounter(&ticks);
  setEventTicks = ticks.QuadPart;
  return SetEvent(event) != 0;
}

// Sets a listener's event once, for a handler that is going away: an event
// of another process is reached through a duplicate closed at once, so that
// the process that let the handler go keeps no handle of the listener's.
void signalOnce(const PluginListenerState &listener, uint64_t reference) {
  if (!reference) return;
  if (listener.pid == GetCurrentProcessId()) {
    SetEvent(asHandle(reference));
    return;
  }
  if (HANDLE mine = eventFrom(listener.pid, reference)) {
    SetEvent(mine);
    CloseHandle(mine);
  }
}

// A listener goes: the plug-in lets go of its references (the listener's
// own process removes it, so they are this process's handles).
void dropListener(PluginListenerState &listener) {
  if (listener.pid == GetCurrentProcessId()) {
    releaseObject(listener.master_reference);
    for (uint64_t reference : listener.status_references) releaseObject(reference);
  }
  memset(&listener, 0, sizeof listener);
}

DWORD pluginOpen(Request &r) {
  WinDriverState &wd = r.machine->windriver;
  const char *name = static_cast<const char *>(callerAddress(getU32(r.in, 4)));
  const void *data = callerAddress(getU32(r.in, 12));
  if (!getU32(r.in, 4) || !getU32(r.in, 12) || getU32(r.in, 8) != 0 || getU32(data, 0) != 1)
    return answer(r, kStatusBadRecord);
  if (!wd.plugin_name[0] || strncmp(name, wd.plugin_name, 64) != 0) return answer(r, kStatusNotFound);
  for (PluginOpenState &open : wd.opens) {
    if (open.pid) continue;
    open.pid = GetCurrentProcessId();
    open.handle = ++wd.next_plugin_handle;
    open.driver_handle = r.handle;
    memcpy(open.unique_id, static_cast<const char *>(data) + 4, 63);
    open.unique_id[63] = '\0';
    putU32(r.in, 0, open.handle);
    return answer(r, 0);
  }
  return answer(r, kStatusBusy);
}

DWORD pluginClose(Request &r) {
  PluginOpenState *open = openOf(r.machine->windriver, getU32(r.in, 0));
  if (!open) return answer(r, kStatusBadHandle);
  memset(open, 0, sizeof *open);
  return answer(r, 0);
}

// Each message's data record as this process last sent it, before the
// plug-in wrote its outputs; by command.
std::vector<uint8_t> sentMessages[5];
const uint32_t kMessageSizes[5] = {8, 0, 856, 68, 9456};

DWORD pluginCall(Request &r) {
  WinDriverState &wd = r.machine->windriver;
  PluginOpenState *open = openOf(wd, getU32(r.in, 0));
  if (!open) return answer(r, kStatusBadHandle);
  uint8_t *data = static_cast<uint8_t *>(callerAddress(getU32(r.in, 8)));
  if (!getU32(r.in, 8) || getU32(data, 0) != 1) return answer(r, kStatusBadRecord);
  const uint32_t command = getU32(r.in, 4);
  if (command < 5 && kMessageSizes[command]) sentMessages[command].assign(data, data + kMessageSizes[command]);
  uint32_t result = 1;
  switch (command) {
    case 0:
      putU32(data, 4, wd.plugin_version);
      break;
    case 4: {
      PluginDeviceState *device = deviceOf(wd, reinterpret_cast<const char *>(data + 4), false);
      const bool hooked = device && device->hooked;
      putU32(data, 68, hooked ? 1 : 0);
      if (hooked) memcpy(data + 72, device->int_control, kPluginIntControlSize);
      if (hooked && wd.installed_version) putU32(data, 72, wd.installed_version);
      break;
    }
    case 2: {
      const char *id = reinterpret_cast<const char *>(data + 520);
      PluginDeviceState *device = deviceOf(wd, id, false);
      if (getU32(data, 516) != 4 || strncmp(id, open->unique_id, 64) != 0) return answer(r, kStatusBadRecord);
      PluginListenerState *slot = nullptr;
      if (device && device->hooked) {
        for (PluginListenerState &listener : device->listeners)
          if (!listener.pid && !slot) slot = &listener;
      }
      if (!slot || wd.refusal_details[0]) {
        const char *why = device && device->hooked ? "too many interrupt listeners" : "no interrupt handler is installed";
        if (wd.refusal_details[0]) {
          memcpy(data + 4, wd.refusal_details, sizeof wd.refusal_details);
        } else {
          strncpy(reinterpret_cast<char *>(data + 4), why, 511);
        }
        putU32(data, 592, 0);
        break;
      }
      const uint32_t n = getU32(data, 596);
      slot->pid = GetCurrentProcessId();
      slot->serial = ++wd.next_listener_serial;
      slot->open_handle = open->handle;
      slot->driver_handle = r.handle;
      slot->master_event = getU64(data, 584);
      slot->status_count = n < 32 ? n : 32;
      for (uint32_t i = 0; i < 32; ++i) slot->status_events[i] = getU64(data, 600 + 8 * i);
      // The events are taken now, as the objects the values name when the
      // listener is added; one that names nothing is never set.
      slot->master_reference = slot->master_event ? holdObject(asHandle(slot->master_event)) : 0;
      for (uint32_t i = 0; i < slot->status_count; ++i)
        slot->status_references[i] = slot->status_events[i] ? holdObject(asHandle(slot->status_events[i])) : 0;
      putU32(data, 592, 1);
      break;
    }
    case 3: {
      PluginDeviceState *device = deviceOf(wd, reinterpret_cast<const char *>(data + 4), false);
      const DWORD pid = GetCurrentProcessId();
      if (device)
        for (PluginListenerState &listener : device->listeners)
          if (listener.pid == pid && listener.open_handle == open->handle) dropListener(listener);
      break;
    }
    default:
      result = 0;
      break;
  }
  putU32(r.in, 12, result);
  return answer(r, 0);
}

DWORD intEnable(Request &r) {
  WinDriverState &wd = r.machine->windriver;
  PluginOpenState *open = openOf(wd, getU32(r.in, 16));
  const uint32_t kernel_handle = getU32(r.in, 0);
  if (!open || kernel_handle < kInterruptHandleBase || kernel_handle >= kInterruptHandleBase + kStateBoards ||
      !getU32(r.in, 24))
    return answer(r, kStatusBadRecord);
  PluginDeviceState *device = deviceOf(wd, open->unique_id, true);
  if (!device) return answer(r, kStatusBusy);
  char *copy = static_cast<char *>(callerAddress(getU32(r.in, 24)));
  if (device->hooked) {
    // The refusal's reason goes into the caller's copy, after the version words.
    snprintf(copy + 8, 512, "an interrupt handler is already installed for '%s'", device->unique_id);
    return answer(r, kStatusBusy);
  }
  memcpy(device->int_control, copy, kPluginIntControlSize);
  device->hooked = 1;
  device->master_pid = GetCurrentProcessId();
  device->master_open = open->handle;
  device->master_handle = r.handle;
  putU32(r.in, 32, 1);
  return answer(r, 0);
}

// The disable: the disable registers' values are kept, the handler goes and
// the listeners still registered are woken.
void unhook(const MachineState *machine, PluginDeviceState *device) {
  const uint64_t count = getU64(device->int_control, kNumDisableReg);
  device->disable_count = static_cast<uint32_t>(count < kPluginDisableValues ? count : kPluginDisableValues);
  for (uint32_t i = 0; i < device->disable_count; ++i) {
    const uint8_t *reg = device->int_control + kDisableReg + i * kDisableEntrySize + kDisRegInEntry;
    device->disable_values[i] = readKernel(machine, getU64(reg, 24), getU32(reg, 12));
  }
  device->hooked = 0;
  for (const PluginListenerState &listener : device->listeners)
    if (listener.pid) signalOnce(listener, listener.master_reference);
}

DWORD intDisable(Request &r) {
  WinDriverState &wd = r.machine->windriver;
  PluginOpenState *open = openOf(wd, getU32(r.in, 16));
  PluginDeviceState *device = open ? deviceOf(wd, open->unique_id, false) : nullptr;
  if (!device || !device->hooked || device->master_pid != GetCurrentProcessId()) return answer(r, kStatusBadRecord);
  unhook(r.machine, device);
  return answer(r, 0);
}

#define BOTH_LAYOUTS(code, size, run) {code, size, 4, false, run, true}, {code + 0x1000, size, 4, false, run, true}

const RequestShape kShapes[] = {
    BOTH_LAYOUTS(0x9538246F, 16, pluginOpen),
    BOTH_LAYOUTS(0x95382473, 16, pluginClose),
    BOTH_LAYOUTS(0x95382477, 16, pluginCall),
    BOTH_LAYOUTS(0x953826DB, 56, intEnable),
    BOTH_LAYOUTS(0x953826EF, 56, intDisable),
};

#undef BOTH_LAYOUTS

// Where the structure keeps the rest of what the recognition reads.
constexpr size_t kChkCapReg = 616, kCapReg = 624, kAddChkCnt = 656, kNumStatusReg = 664, kStatusReg = 672;
constexpr size_t kStatusEntrySize = 192;
constexpr uint64_t kCroAnd = 0x1, kCroNone = 0x4, kCroUseChkReg = 0x8, kCroPagReg = 0x10;

// The handler's recognition: scan the status registers by the structure's
// rules, clear what is pending, and mark the registers whose events are due.
bool recognise(const MachineState *m, const uint8_t *ctl, bool pending[32]) {
  const bool use_cap = getU64(ctl, kChkCapReg) != 0;
  const uint64_t cap = use_cap ? readReg(m, regAt(ctl + kCapReg)) : 0;
  const uint64_t count64 = getU64(ctl, kNumStatusReg);
  const uint32_t count = count64 < 32 ? static_cast<uint32_t>(count64) : 32;
  const uint64_t extra_scans = getU64(ctl, kAddChkCnt);
  bool claimed = false;
  uint64_t scans_left = extra_scans;
  for (int guard = 0; guard < 10000; ++guard) {
    bool hit = false;
    for (uint32_t k = 0; k < count; ++k) {
      const uint8_t *e = ctl + kStatusReg + k * kStatusEntrySize;
      if (use_cap && (cap & getU64(e, 0)) == 0) continue;
      const uint64_t status = readReg(m, regAt(e + 8));
      if ((status & getU64(e, 48)) == 0) continue;
      const uint64_t opt = getU64(e, 96);
      if (!(opt & kCroNone)) {
        const uint64_t mask = getU64(e, 104);
        const uint64_t value =
            (opt & kCroAnd) ? (((opt & kCroUseChkReg) ? status : readReg(m, regAt(e + 64))) & mask) : mask;
        if (opt & kCroPagReg) {
          const uint64_t kept = readReg(m, regAt(e + 112));
          writeReg(m, regAt(e + 112), getU64(e, 144));
          writeReg(m, regAt(e + 64), value);
          writeReg(m, regAt(e + 112), kept);
        } else {
          writeReg(m, regAt(e + 64), value);
        }
      }
      claimed = hit = true;
      if (status & (getU64(e, 40) >> 32)) pending[k] = true;
    }
    if (extra_scans == 0) break;
    if (hit) {
      scans_left = extra_scans;
    } else if (--scans_left == 0) {
      break;
    }
  }
  return claimed;
}

}  // namespace

int raiseWinDriverInterrupt(int device, uint32_t physical, uint32_t width, uint32_t bits) {
  MachineLock lock;
  MachineState *machine = lock.state;
  if (!machine || device < 0 || device >= kStateBoards || !machine->boards[device].in_use) return -1;
  const BoardState &board = machine->boards[device];
  const int section = sectionHolding(board, physical, width);
  if (section < 0) return -1;
  const uint64_t kernel = winDriverKernelAddress(board, device, section, physical);
  uint64_t value = readKernel(machine, kernel, width) | bits;
  accessKernel(machine, kernel, width, &value, true);
  int signalled = 0;
  bool claimed = false;
  for (PluginDeviceState &handler : machine->windriver.plugin_devices) {
    if (!handler.hooked) continue;
    bool pending[32] = {};
    if (!recognise(machine, handler.int_control, pending)) continue;
    claimed = true;
    for (uint32_t k = 0; k < 32; ++k) {
      if (!pending[k]) continue;
      for (const PluginListenerState &listener : handler.listeners)
        if (listener.pid && k < listener.status_count && signalIn(listener, listener.status_references[k]))
          signalled++;
    }
  }
  return claimed ? signalled : -1;
}

// The driver's clean-up for a closing handle: the plug-in opens made through
// it close, and what this process installed through it, or through one of
// those opens, goes: its listeners first, so that letting a handler go wakes
// only other processes' listeners, then a handler it hooked, disabled as by
// the disable request.
void releasePluginStateOf(MachineState *machine, uint64_t handle) {
  WinDriverState &wd = machine->windriver;
  const DWORD pid = GetCurrentProcessId();
  auto closing = [&](uint32_t open_handle, uint64_t driver_handle) {
    if (driver_handle == handle) return true;
    for (const PluginOpenState &open : wd.opens)
      if (open.pid == pid && open.handle == open_handle && open.driver_handle == handle) return true;
    return false;
  };
  for (PluginDeviceState &device : wd.plugin_devices) {
    if (!device.unique_id[0]) continue;
    for (PluginListenerState &listener : device.listeners)
      if (listener.pid == pid && closing(listener.open_handle, listener.driver_handle)) dropListener(listener);
  }
  for (PluginDeviceState &device : wd.plugin_devices)
    if (device.unique_id[0] && device.hooked && device.master_pid == pid &&
        closing(device.master_open, device.master_handle))
      unhook(machine, &device);
  for (PluginOpenState &open : wd.opens)
    if (open.pid == pid && open.driver_handle == handle) memset(&open, 0, sizeof open);
}

void releaseListenerEventsAtReset(MachineState *machine) {
  for (PluginDeviceState &device : machine->windriver.plugin_devices)
    for (PluginListenerState &listener : device.listeners)
      if (listener.pid == GetCurrentProcessId()) dropListener(listener);
}

int64_t lastPluginSetEventTicks() { return setEventTicks; }

std::vector<uint8_t> pluginMessage(uint32_t command) {
  return command < 5 ? sentMessages[command] : std::vector<uint8_t>();
}

const RequestShape *windriverPluginShape(DWORD code) {
  for (const RequestShape &shape : kShapes)
    if (shape.code == code) return &shape;
  return nullptr;
}

bool installKernelPlugin(const std::string &name, uint32_t version) {
  if (name.size() >= static_cast<size_t>(kWinDriverNameSize)) return false;
  MachineLock lock;
  if (!lock.state) return false;
  memcpy(lock.state->windriver.plugin_name, name.c_str(), name.size() + 1);
  lock.state->windriver.plugin_version = version;
  return true;
}

bool setPluginAnswers(uint32_t installed_version, const std::string &refusal_details) {
  if (refusal_details.size() > 512) return false;
  MachineLock lock;
  if (!lock.state) return false;
  WinDriverState &wd = lock.state->windriver;
  wd.installed_version = installed_version;
  memset(wd.refusal_details, 0, sizeof wd.refusal_details);
  memcpy(wd.refusal_details, refusal_details.data(), refusal_details.size());
  return true;
}

PluginDevice pluginDevice(const std::string &unique_id) {
  PluginDevice out;
  MachineLock lock;
  if (!lock.state) return out;
  PluginDeviceState *device = deviceOf(lock.state->windriver, unique_id.c_str(), false);
  if (!device) return out;
  out.hooked = device->hooked != 0;
  out.master_pid = device->master_pid;
  for (const PluginListenerState &listener : device->listeners)
    if (listener.pid) out.listener_pids.push_back(listener.pid);
  out.disable_values.assign(device->disable_values, device->disable_values + device->disable_count);
  out.int_control.assign(device->int_control, device->int_control + kPluginIntControlSize);
  return out;
}

}  // namespace qavsim
