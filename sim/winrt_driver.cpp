// The simulated WinRT kernel driver: its device names, configuration block,
// memory map and unmap, and the processing items that read configuration
// space. Its requests are synchronous and take no OVERLAPPED.
#include <cstring>

#include "driver.h"
#include "winrt_interrupts.h"

namespace qavsim {

namespace {

constexpr DWORD kConfigBlockSize = 176;
constexpr DWORD kListItemSize = 12;
constexpr DWORD kInterruptListSize = 564 * kListItemSize;
constexpr uint32_t kWinRTStopInterrupt = 0x10016;
constexpr uint32_t kOffBusType = 8;
constexpr uint32_t kOffSectionCount = 20;
constexpr uint32_t kOffInterrupt = 24;
constexpr uint32_t kOffPhysical = 80;
constexpr uint32_t kOffLength = 104;

uint32_t getU32(const void *base, uint32_t offset) {
  uint32_t value;
  memcpy(&value, static_cast<const uint8_t *>(base) + offset, 4);
  return value;
}

void putU32(void *base, uint32_t offset, uint32_t value) {
  memcpy(static_cast<uint8_t *>(base) + offset, &value, 4);
}

// The number after `prefix` in "\\.\<prefix><n>", written as "%d" writes it;
// -1 when `path` is not of that form.
long numberAfter(const char *path, const char *prefix) {
  size_t len = strlen(prefix);
  if (strlen(path) <= len) return -1;
  char head[64];
  memcpy(head, path, len);
  head[len] = '\0';
  if (!equalNoCase(head, prefix)) return -1;
  const char *digits = path + len;
  if (digits[0] == '0' && digits[1] != '\0') return -1;
  long number = 0;
  for (const char *p = digits; *p; ++p) {
    if (*p < '0' || *p > '9' || number > 100000000) return -1;
    number = number * 10 + (*p - '0');
  }
  return number;
}

DWORD getConfiguration(Request &r) {
  const BoardState &board = r.machine->boards[r.device];
  memset(r.out, 0, kConfigBlockSize);
  putU32(r.out, kOffBusType, board.bus_type);
  putU32(r.out, kOffSectionCount, board.section_count);
  putU32(r.out, kOffInterrupt, board.interrupt);
  for (uint32_t i = 0; i < board.section_count; ++i) {
    putU32(r.out, kOffPhysical + 4 * i, board.physical[i]);
    putU32(r.out, kOffLength + 4 * i, board.length[i]);
  }
  r.returned = kConfigBlockSize;
  return 0;
}

// Maps the pages that hold the asked range: the view starts at the section's
// first page (views start on allocation-granularity boundaries) and the
// answer is the address of the page that holds the physical address.
DWORD mapMemory(Request &r) {
  MachineState *machine = r.machine;
  const BoardState &board = machine->boards[r.device];
  uint32_t physical = getU32(r.in, 0);
  uint32_t length = getU32(r.in, 4);
  int section = sectionHolding(board, physical, length);
  if (section < 0) return kBadAddressError;
  ViewState *slot = nullptr;
  for (ViewState &view : machine->views) {
    if (!view.pid) {
      slot = &view;
      break;
    }
  }
  if (!slot) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t first_page = board.physical[section] & ~(kPageSize - 1);
  uint32_t page = physical & ~(kPageSize - 1);
  uint64_t end = (static_cast<uint64_t>(physical) + length + kPageSize - 1) & ~static_cast<uint64_t>(kPageSize - 1);
  SIZE_T size = static_cast<SIZE_T>(end - first_page);
  HANDLE mapping = openBoardMemory(machine, r.device, false);
  if (!mapping) return ERROR_NOT_ENOUGH_MEMORY;
  void *view = mapViewBelow2G(mapping, board.memory_offset[section], size);
  CloseHandle(mapping);
  if (!view) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t user = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(view)) + (page - first_page);
  slot->pid = GetCurrentProcessId();
  slot->device = r.device;
  slot->user_address = user;
  slot->view_base = reinterpret_cast<uintptr_t>(view);
  slot->owner_handle = r.handle;
  putU32(r.out, 0, user);
  r.returned = 4;
  return 0;
}

// The library unmaps the address it recorded, which carries the low bits of
// the physical address: any address in the answered page names the view.
DWORD unmapMemory(Request &r) {
  uint32_t address = getU32(r.in, 0);
  DWORD pid = GetCurrentProcessId();
  for (ViewState &view : r.machine->views) {
    if (view.pid == pid && view.device == r.device &&
        view.user_address == (address & ~(kPageSize - 1))) {
      UnmapViewOfFile(reinterpret_cast<void *>(static_cast<uintptr_t>(view.view_base)));
      memset(&view, 0, sizeof view);
      return 0;
    }
  }
  return kBadAddressError;
}

// One processing item, run in place: configuration-space reads and the stop
// of interrupt processing.
DWORD processBuffer(Request &r) {
  const BoardState &board = r.machine->boards[r.device];
  uint32_t command = getU32(r.in, 0);
  uint32_t port = getU32(r.in, 4);
  if (command == kWinRTStopInterrupt) return stopInterruptList(r);
  uint32_t width;
  switch (command) {
    case kWinRTReadPciConfigB: width = 1; break;
    case kWinRTReadPciConfigW: width = 2; break;
    case kWinRTReadPciConfigL: width = 4; break;
    default:
      r.malformed = true;
      return kMalformedRequestError;
  }
  if (port > static_cast<uint32_t>(kStateConfigSpace) - width) {
    r.malformed = true;
    return kMalformedRequestError;
  }
  uint32_t value = 0;
  memcpy(&value, board.config + port, width);
  memmove(r.out, r.in, kListItemSize);
  putU32(r.out, 8, value);
  r.returned = kListItemSize;
  return 0;
}

// Every code the driver takes; the interrupt codes join this table.
const RequestShape kShapes[] = {
    {kWinRTProcessBuffer, kListItemSize, kListItemSize, false, processBuffer},
    {kWinRTGetConfiguration, 0, kConfigBlockSize, false, getConfiguration},
    {kWinRTMapMemory, 8, 4, false, mapMemory},
    {kWinRTUnmapMemory, 4, 0, false, unmapMemory},
    {kWinRTSetInterruptBuffer, 0, kInterruptListSize, true, installInterruptList},
};

}  // namespace

bool equalNoCase(const char *a, const char *b) {
  for (;; ++a, ++b) {
    char ca = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    char cb = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (ca != cb) return false;
    if (!ca) return true;
  }
}

int sectionHolding(const BoardState &board, uint32_t physical, uint32_t length) {
  if (length == 0) return -1;
  for (uint32_t i = 0; i < board.section_count && i < static_cast<uint32_t>(kStateSections); ++i) {
    uint64_t start = board.physical[i];
    uint64_t end = start + board.length[i];
    if (physical >= start && static_cast<uint64_t>(physical) + length <= end) return static_cast<int>(i);
  }
  return -1;
}

int winrtBoardForPath(const MachineState *machine, const char *path) {
  long legacy = numberAfter(path, "\\\\.\\WRTdev");
  long wdm = numberAfter(path, "\\\\.\\ArvendaleDev");
  for (int i = 0; i < kStateBoards; ++i) {
    const BoardState &board = machine->boards[i];
    if (!board.in_use || board.driver != kDriverWinRT) continue;
    if ((board.names & kNameLegacy) && legacy == board.winrt_dev_id) return i;
    if ((board.names & kNameNamedWdm) && wdm == board.winrt_dev_id) return i;
    if (board.interface_path[0] && equalNoCase(board.interface_path, path)) return i;
  }
  return -1;
}

const RequestShape *winrtRequestShape(DWORD code) {
  for (const RequestShape &shape : kShapes) {
    if (shape.code == code) return &shape;
  }
  return nullptr;
}

}  // namespace qavsim
