// The simulated WinDriver kernel driver: PCI scan, card information,
// registration with kernel addresses and per-process user addresses below
// 2 GB, configuration reads through the record's value address, and
// contiguous DMA buffers below 2 GB. Every request takes an OVERLAPPED and
// answers a 4-byte status word; records in the 32-bit or the 64-bit layout
// by their code. What the driver writes into a record goes into the record
// itself, as with METHOD_NEITHER.
#include <cstring>

#include "windriver_records.h"

namespace qavsim {

namespace {

using namespace wdsim;

// Statuses of this driver besides 0 (success).
constexpr uint32_t kStatusNoCards = 0x2000000F;
constexpr uint32_t kStatusNoSuchCard = 0x20000006;
constexpr uint32_t kStatusNotRegistered = 0x20000007;
constexpr uint32_t kStatusNoResources = 0x20000005;

// The item count of a card record: 32-bit cards take 4 + 20 × 40 = 804 bytes, 64-bit cards 8 + 20
// × 48 = 968.
constexpr int kItems = 20;
constexpr int kScanEntries = 100;
constexpr uint32_t kItemInterrupt = 1;
constexpr uint32_t kItemMemory = 2;
constexpr uint32_t kItemIo = 3;
// Where the driver puts its own card tag in every item it reports; the
// library copies items whole, so registration finds the card again.
constexpr uint32_t kItemTag = 8;
// Card handles are 0x100 plus the board index; unregisterCard and dmaLock subtract it again.
constexpr uint32_t kCardHandleBase = 0x100;
constexpr uint64_t kKernelBase64 = 0xFFFFF88000000000ull;
constexpr uint32_t kDmaPhysicalBase = 0x20000000;
constexpr uint32_t kDmaMaxSize = 0x1000000;

// Byte offsets and sizes of one record layout; the two tables below differ only in these numbers.
struct Layout {
  bool is64;
  uint32_t item_size;
  uint32_t card_items;    // offset of the first item in a card
  uint32_t card_size;
  uint32_t info_card;     // offset of the card in the information request
  uint32_t info_size;
  uint32_t register_size;
  uint32_t item_user;     // offset of the user address in an item
  uint32_t dma_size, dma_options, dma_pages, dma_card_handle;
};

const Layout kLayout32 = {false, 40, 4, 804, 12, 816, 948, 28, 12, 16, 20, 24};
// The register record runs past the card: in the 32-bit layout it is 948 bytes, with a zero word
// at 804, the card handle at 808, and words 812 to 944 that must be zero.
const Layout kLayout64 = {true, 48, 8, 968, 16, 984, 1112, 32, 16, 20, 24, 28};

// Bits 12 to 15 equal to 3 pick the 64-bit layout. BOTH_LAYOUTS adds 0x1000 to a code such as
// 0x9538268F (bits 0x2000) to give its 64-bit form 0x9538368F.
const Layout &layoutOf(DWORD code) { return (code & 0xF000) == 0x3000 ? kLayout64 : kLayout32; }




// Also rejects negative or too-large indices, such as the -1 an untagged item gives in
// registeredCard.
bool isCard(const MachineState *machine, int device) {
  return device >= 0 && device < kStateBoards && machine->boards[device].in_use &&
         machine->boards[device].driver == kDriverWinDriver;
}

// The location is three 32-bit words at offsets 0, 4 and 8 (bus, slot, func); the first matching
// card wins.
int cardAt(const MachineState *machine, const void *location) {
  for (int i = 0; i < kStateBoards; ++i) {
    const WinDriverCardState &card = machine->windriver.cards[i];
    if (isCard(machine, i) && card.bus == getU32(location, 0) && card.slot == getU32(location, 4) &&
        card.func == getU32(location, 8))
      return i;
  }
  return -1;
}

uint8_t *itemAt(void *card, const Layout &l, uint32_t i) {
  return static_cast<uint8_t *>(card) + l.card_items + i * l.item_size;
}

// The record holds vendor and device IDs at 0 and 4 and the count at 8, with 12-byte locations
// from 812. Only the first 100 matches are written (812 + 1200 = 2012, within the 2016-byte
// record), but the count reports every match.
DWORD scan(Request &r) {
  const MachineState *machine = r.machine;
  const uint32_t ven = getU32(r.in, 0);
  const uint32_t dev = getU32(r.in, 4);
  uint32_t count = 0;
  for (int i = 0; i < kStateBoards; ++i) {
    const WinDriverCardState &card = machine->windriver.cards[i];
    if (!isCard(machine, i) || card.ven_id != ven || card.dev_id != dev) continue;
    if (count < static_cast<uint32_t>(kScanEntries)) {
      uint8_t *location = static_cast<uint8_t *>(r.in) + 812 + 12 * count;
      putU32(location, 0, card.bus);
      putU32(location, 4, card.slot);
      putU32(location, 8, card.func);
    }
    count++;
  }
  putU32(r.in, 8, count);
  // With no match the count 0 is still written before kStatusNoCards.
  return answer(r, count ? 0 : kStatusNoCards);
}

DWORD cardInfo(Request &r) {
  const Layout &l = layoutOf(r.code);
  int device = cardAt(r.machine, r.in);
  if (device < 0) return answer(r, kStatusNoSuchCard);
  const BoardState &board = r.machine->boards[device];
  // The record opens with the location cardAt read; the card follows at info_card.
  void *card = static_cast<uint8_t *>(r.in) + l.info_card;
  // Zeroing the whole card leaves unused items with type 0, which registerCard passes over.
  memset(card, 0, l.card_size);
  uint32_t count = 0;
  // Memory items come first, one per section, then the interrupt item; section_count plus that
  // item must stay within the kItems (20) the card holds.
  for (uint32_t s = 0; s < board.section_count; ++s, ++count) {
    uint8_t *item = itemAt(card, l, count);
    putU32(item, 0, kItemMemory);
    putU32(item, 4, 0x5A);   // a driver flag the library must clear before registering
    // The tag is the index plus one so that 0 means untagged; registeredCard subtracts the one.
    putU32(item, kItemTag, static_cast<uint32_t>(device) + 1);
    putU32(item, 16, board.physical[s]);
    putU32(item, 20, board.length[s]);
  }
  if (board.interrupt) {
    uint8_t *item = itemAt(card, l, count++);
    putU32(item, 0, kItemInterrupt);
    putU32(item, kItemTag, static_cast<uint32_t>(device) + 1);
    putU32(item, 16, board.interrupt);
  }
  putU32(card, 0, count);
  return answer(r, 0);
}

// The card a registration names: the tag of its first tagged item.
int registeredCard(const MachineState *machine, const void *card, const Layout &l, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    int device = static_cast<int>(getU32(itemAt(const_cast<void *>(card), l, i), kItemTag)) - 1;
    if (isCard(machine, device)) return device;
  }
  return -1;
}

// Only a view of the calling process is undone, the first match; an address with no view does
// nothing.
void unmapView(MachineState *machine, int device, uint32_t user) {
  const DWORD pid = GetCurrentProcessId();
  for (ViewState &view : machine->views) {
    if (view.pid == pid && view.device == device && view.user_address == user) {
      UnmapViewOfFile(reinterpret_cast<void *>(static_cast<uintptr_t>(view.view_base)));
      memset(&view, 0, sizeof view);
      return;
    }
  }
}

// Checks the record shape, finds the card by its items' tags, then maps each memory item into this
// process and writes its kernel and user addresses back into the item. Interrupt items get a
// handle, and other types pass unchanged. A failed mapping undoes the views made so far, and
// success writes the card handle.
DWORD registerCard(Request &r) {
  const Layout &l = layoutOf(r.code);
  MachineState *machine = r.machine;
  void *card = r.in;
  const uint32_t count = getU32(card, 0);
  // The count is bounded before any item is read, and the word just past the card must be zero.
  if (count > static_cast<uint32_t>(kItems) || getU32(r.in, l.card_size) != 0) return answer(r, kStatusBadRecord);
  for (uint32_t off = l.card_size + 8; off < l.register_size; off += 4)
    if (getU32(r.in, off) != 0) return answer(r, kStatusBadRecord);
  const int device = registeredCard(machine, card, l, count);
  if (device < 0) return answer(r, kStatusNoSuchCard);
  const BoardState &board = machine->boards[device];
  uint32_t mapped[kItems] = {};
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t *item = itemAt(card, l, i);
    const uint32_t type = getU32(item, 0);
    // This pairs with the 0x5A flag cardInfo sets: a memory or I/O item sent back without clearing
    // word 4 is refused.
    if ((type == kItemMemory || type == kItemIo) && getU32(item, 4) != 0) return answer(r, kStatusBadRecord);
    if (type == kItemInterrupt) {
      // The interrupt handle goes into word 24, where memory items get their kernel address.
      putU32(item, 24, kInterruptHandleBase + static_cast<uint32_t>(device));
      continue;
    }
    if (type != kItemMemory) continue;
    const uint32_t physical = getU32(item, 16);
    const uint32_t length = getU32(item, 20);
    const int section = sectionHolding(board, physical, length);
    ViewState *slot = nullptr;
    for (ViewState &view : machine->views) {
      if (!view.pid) {
        slot = &view;
        break;
      }
    }
    // No section holding the range, or no free view slot, leaves mapping null and ends in
    // kStatusNoResources.
    HANDLE mapping = section >= 0 && slot ? openBoardMemory(machine, device, false) : nullptr;
    const uint32_t first_page = section >= 0 ? board.physical[section] & ~(kPageSize - 1) : 0;
    void *view = nullptr;
    if (mapping) {
      // The view runs from the section's first page to the end of the item's range rounded up to a
      // page. With a 0x1000 page, a section at 0x1234 and an item of 0x100 bytes there, it spans
      // 0x1000 to 0x2000, one page.
      const uint64_t end = (static_cast<uint64_t>(physical) + length + kPageSize - 1) & ~static_cast<uint64_t>(kPageSize - 1);
      view = mapViewBelow2G(mapping, board.memory_offset[section], static_cast<SIZE_T>(end - first_page));
      CloseHandle(mapping);
    }
    // Views mapped for earlier items are undone; mapped is 0 for interrupt and I/O items, so they
    // are skipped. Words already written into earlier items stay.
    if (!view) {
      for (uint32_t j = 0; j < i; ++j)
        if (mapped[j]) unmapView(machine, device, mapped[j]);
      return answer(r, kStatusNoResources);
    }
    // The user address is kept as 32 bits; the view is mapped below 2 GB so that it fits.
    const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(view));
    slot->pid = GetCurrentProcessId();
    slot->device = device;
    slot->user_address = base;
    slot->view_base = reinterpret_cast<uintptr_t>(view);
    slot->owner_handle = r.handle;
    mapped[i] = base;
    const uint32_t kernel = winDriverKernelAddress(board, device, section, physical);
    // The 64-bit layout takes an 8-byte kernel address at 24, and the 32-bit layout 4 bytes.
    if (l.is64) {
      putU64(item, 24, kKernelBase64 + kernel);
    } else {
      putU32(item, 24, kernel);
    }
    // The view base plus the item's distance from the section's first page; viewBaseOf subtracts
    // that distance again.
    putU32(item, l.item_user, base + (physical - first_page));
  }
  putU32(r.in, l.card_size + 4, kCardHandleBase + static_cast<uint32_t>(device));
  return answer(r, 0);
}

// The view a registered memory item's user address lies in starts at its
// section's first page.
uint32_t viewBaseOf(const BoardState &board, const uint8_t *item, const Layout &l) {
  const uint32_t physical = getU32(item, 16);
  const int section = sectionHolding(board, physical, getU32(item, 20));
  if (section < 0) return 0;
  // Gives 0 when no section holds the range, which no view's address matches.
  return getU32(item, l.item_user) - (physical - (board.physical[section] & ~(kPageSize - 1)));
}

DWORD unregisterCard(Request &r) {
  const Layout &l = layoutOf(r.code);
  MachineState *machine = r.machine;
  const uint32_t count = getU32(r.in, 0);
  // Bounding the count first keeps registeredCard from walking past the card.
  const int device = count <= static_cast<uint32_t>(kItems) ? registeredCard(machine, r.in, l, count) : -1;
  if (device < 0 || getU32(r.in, l.card_size + 4) != kCardHandleBase + static_cast<uint32_t>(device))
    return answer(r, kStatusNotRegistered);
  const BoardState &board = machine->boards[device];
  const DWORD pid = GetCurrentProcessId();
  bool any = false;
  // Every memory item's view must be found before any is unmapped, so a failed request leaves all
  // views in place; at least one memory item is needed.
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *item = itemAt(r.in, l, i);
    if (getU32(item, 0) != kItemMemory) continue;
    const uint32_t base = viewBaseOf(board, item, l);
    bool found = false;
    for (const ViewState &view : machine->views)
      if (view.pid == pid && view.device == device && view.user_address == base) found = true;
    if (!found) return answer(r, kStatusNotRegistered);
    any = true;
  }
  if (!any) return answer(r, kStatusNotRegistered);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *item = itemAt(r.in, l, i);
    if (getU32(item, 0) == kItemMemory) unmapView(machine, device, viewBaseOf(board, item, l));
  }
  return answer(r, 0);
}

// The driver writes the bytes read to the address the record names.
DWORD configRead(Request &r) {
  const int device = cardAt(r.machine, r.in);
  if (device < 0) return answer(r, kStatusNoSuchCard);
  // Address at 12, offset at 16, width at 20, after the 12-byte location; word 24 must be 1.
  const uint32_t address = getU32(r.in, 12);
  const uint32_t offset = getU32(r.in, 16);
  const uint32_t width = getU32(r.in, 20);
  // The offset plus width must stay within kStateConfigSpace, checked as a subtraction so a large
  // offset cannot wrap.
  if (getU32(r.in, 24) != 1 || (width != 1 && width != 2 && width != 4) ||
      offset > static_cast<uint32_t>(kStateConfigSpace) - width || address == 0)
    return answer(r, kStatusBadRecord);
  memcpy(callerAddress(address), r.machine->boards[device].config + offset, width);
  return answer(r, 0);
}

ViewState *dmaView(MachineState *machine, uint32_t dma_handle) {
  const DWORD pid = GetCurrentProcessId();
  for (ViewState &view : machine->views) {
    // A zero handle never matches, so free slots, whose address is 0, are never returned. DMA
    // buffers are told from card views by kWinDriverDeviceNumber in place of a board index.
    if (dma_handle && view.pid == pid && view.device == kWinDriverDeviceNumber && view.user_address == dma_handle)
      return &view;
  }
  return nullptr;
}

DWORD dmaLock(Request &r) {
  const Layout &l = layoutOf(r.code);
  MachineState *machine = r.machine;
  const uint32_t size = getU32(r.in, l.dma_size);
  const uint32_t card_handle = getU32(r.in, l.dma_card_handle);
  // A handle below 0x100 gives a negative or out-of-range index, which isCard rejects.
  const int device = static_cast<int>(card_handle - kCardHandleBase);
  if (getU32(r.in, l.dma_options) != 9 || !isCard(machine, device)) return answer(r, kStatusBadRecord);
  // Zero or more than 16 MB (kDmaMaxSize) is refused before a slot is looked for.
  if (size == 0 || size > kDmaMaxSize) return answer(r, kStatusNoResources);
  ViewState *slot = nullptr;
  for (ViewState &view : machine->views) {
    if (!view.pid) {
      slot = &view;
      break;
    }
  }
  const uint32_t rounded = (size + kPageSize - 1) & ~(kPageSize - 1);
  HANDLE mapping = slot ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, rounded, nullptr)
                        : nullptr;
  void *view = mapping ? mapViewBelow2G(mapping, 0, rounded) : nullptr;
  if (mapping) CloseHandle(mapping);
  if (!view) return answer(r, kStatusNoResources);
  const uint32_t user = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(view));
  slot->pid = GetCurrentProcessId();
  slot->device = kWinDriverDeviceNumber;
  slot->user_address = user;
  slot->view_base = reinterpret_cast<uintptr_t>(view);
  slot->owner_handle = r.handle;
  // Physical pages are handed out upward and dmaUnlock never gives them back, so every lock gets a
  // fresh range.
  const uint32_t physical = kDmaPhysicalBase + machine->windriver.next_dma_page * kPageSize;
  machine->windriver.next_dma_page += rounded / kPageSize;
  // The user address is also the DMA handle that dmaView matches on.
  putU32(r.in, 0, user);   // the DMA handle
  putU32(r.in, 4, user);
  if (l.is64) {
    putU64(r.in, 8, kKernelBase64 + physical);
  } else {
    putU32(r.in, 8, kKernelBase + physical);
  }
  // One page entry covers the whole buffer: physical address at 32, length at 40.
  putU32(r.in, l.dma_pages, 1);
  putU64(r.in, 32, physical);
  putU32(r.in, 40, rounded);
  return answer(r, 0);
}

DWORD dmaUnlock(Request &r) {
  ViewState *view = dmaView(r.machine, getU32(r.in, 0));
  if (!view) return answer(r, kStatusBadRecord);
  UnmapViewOfFile(reinterpret_cast<void *>(static_cast<uintptr_t>(view->view_base)));
  memset(view, 0, sizeof *view);
  return answer(r, 0);
}

// Transfer requests only check that the DMA handle names a buffer of this process.
DWORD dmaTransfer(Request &r) { return answer(r, dmaView(r.machine, getU32(r.in, 0)) ? 0 : kStatusBadRecord); }

// Each request gets two entries: its 32-bit code and that code plus 0x1000 for the 64-bit layout,
// each with its own record size.
#define BOTH_LAYOUTS(code, size32, size64, run)                         \
  {code, size32, 4, false, run, true}, {code + 0x1000, size64, 4, false, run, true}

const RequestShape kShapes[] = {
    BOTH_LAYOUTS(0x9538268F, 2016, 2016, scan),
    BOTH_LAYOUTS(0x9538243F, 816, 984, cardInfo),
    BOTH_LAYOUTS(0x9538270B, 948, 1112, registerCard),
    BOTH_LAYOUTS(0x953824AF, 948, 1112, unregisterCard),
    BOTH_LAYOUTS(0x9538246B, 32, 32, configRead),
    BOTH_LAYOUTS(0x953826FB, 4128, 4128, dmaLock),
    BOTH_LAYOUTS(0x9538240B, 4128, 4128, dmaUnlock),
    BOTH_LAYOUTS(0x9538267F, 4128, 4128, dmaTransfer),
    BOTH_LAYOUTS(0x95382683, 4128, 4128, dmaTransfer),
};

#undef BOTH_LAYOUTS

}  // namespace

uint32_t winDriverKernelAddress(const BoardState &board, int device, int section, uint32_t physical) {
  // The board's kernel window, plus the section's memory offset, plus the distance from the
  // section's first page; winDriverKernelTarget splits such an address back into board and offset.
  return kKernelBase + static_cast<uint32_t>(device) * kKernelWindow + static_cast<uint32_t>(board.memory_offset[section]) +
         (physical - (board.physical[section] & ~(kPageSize - 1)));
}

bool winDriverKernelTarget(const MachineState *machine, uint64_t kernel, int *device, uint64_t *offset) {
  // Only the low 32 bits are used, so a 64-bit address kKernelBase64 + k resolves as k does.
  const uint32_t low = static_cast<uint32_t>(kernel);
  if (low < kKernelBase) return false;
  *device = static_cast<int>((low - kKernelBase) / kKernelWindow);
  *offset = (low - kKernelBase) % kKernelWindow;
  // The board and offset are written before this test, so they are set even when the answer is
  // false.
  return *device < kStateBoards && machine->boards[*device].in_use;
}

bool isWinDriverPath(const MachineState *machine, const char *path) {
  const char *name = machine->windriver.driver_name;
  // The path must be "\\.\" followed by the driver name in any case; an empty name never matches.
  return name[0] && strncmp(path, "\\\\.\\", 4) == 0 && equalNoCase(path + 4, name);
}

const RequestShape *windriverRequestShape(DWORD code) {
  for (const RequestShape &shape : kShapes) {
    if (shape.code == code) return &shape;
  }
  // Codes missing from the table are passed to windriverPluginShape.
  return windriverPluginShape(code);
}

}  // namespace qavsim
