// Second process on the simulated WinDriver card of wdcard.h (32-bit
// layout, device number 1): maps the card's
// memory and asks for a DMA buffer of the given id, then gives everything
// back. Prints the error text when the buffer is refused.
// Exit code 20 + preexisted when the buffer was mapped, 10 + preexisted when
// it was refused, 1 when an earlier step failed, 2 for bad usage.
//
//   dma_helper <buf_unique_id>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "qav_install.h"
#include "wdcard.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  char err[QAV_ERROR_TEXT_SIZE] = "";
  qav::CDriver *device = nullptr;
  DevMem mem;
  long preexisted = -1;
  if (!QAV_DLL_InitLibrary("4.10") || !wdcard::open(false, 1, &device, err) ||
      !LL_MapMemoryRegions(reinterpret_cast<DeviceHandle>(device), 1, 0, &mem, &preexisted, err)) {
    printf("%s\n", err);
    return 1;
  }
  void *user = nullptr;
  unsigned long long phys = 0;
  long size = 0;
  long dma_preexisted = -1;
  const int mapped = LL_MapContiguousDmaBuffer(reinterpret_cast<DeviceHandle>(device), 4096, 0, argv[1], &user, &phys,
                                               &size, &dma_preexisted, err);
  if (!mapped) printf("%s\n", err);
  long persists = 0;
  if ((mapped && !LL_UnmapContiguousDmaBuffer(reinterpret_cast<DeviceHandle>(device), user, &persists, err)) ||
      !LL_UnmapMemoryRegions(reinterpret_cast<DeviceHandle>(device), &persists, err) ||
      !LL_CloseDevice(reinterpret_cast<DeviceHandle>(device), err)) {
    printf("%s\n", err);
    return 1;
  }
  return static_cast<int>((mapped ? 20 : 10) + dma_preexisted);
}
