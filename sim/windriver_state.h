// The simulated WinDriver's part of the shared machine: the name its kernel
// driver answers to, the PCI identity of each card it serves (the card's
// memory and configuration space are the board's), and its counters.
#pragma once

#include <cstdint>

namespace qavsim {

constexpr int kWinDriverNameSize = 64;

struct WinDriverCardState {
  uint32_t ven_id;
  uint32_t dev_id;
  uint32_t bus;
  uint32_t slot;
  uint32_t func;
};

struct WinDriverState {
  char driver_name[kWinDriverNameSize];   // empty: WinDriver is not installed
  uint32_t next_dma_page;                 // physical page numbers handed to DMA buffers
  WinDriverCardState cards[16];           // by board number
};

}  // namespace qavsim
