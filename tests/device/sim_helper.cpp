// Second process on the simulated machine: opens a WinRT board, maps its
// first section, checks the first u32 there, writes another after it, then
// unmaps and closes.
// sim_helper <device path> <expected hex> <to write hex>
// Exit code 0, or the step that failed: 2 open, 3 configuration, 4 map,
// 5 address not below 2 GB, 6 value not the expected one, 7 unmap, 8 close.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driverport.h"

int main(int argc, char **argv) {
  if (argc != 4) return 1;
  uint32_t expected = static_cast<uint32_t>(strtoul(argv[2], nullptr, 16));
  uint32_t to_write = static_cast<uint32_t>(strtoul(argv[3], nullptr, 16));
  HANDLE device = qav::port::openDevicePath(argv[1], 0, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (device == INVALID_HANDLE_VALUE) return 2;
  uint8_t config[176];
  DWORD returned = 0;
  if (!qav::port::controlRequest(device, 0x80002010, nullptr, 0, config, sizeof config, &returned, nullptr)) return 3;
  uint32_t request[2];
  memcpy(&request[0], config + 80, 4);
  memcpy(&request[1], config + 104, 4);
  uint32_t user = 0;
  if (!qav::port::controlRequest(device, 0x80002018, request, sizeof request, &user, sizeof user, &returned, nullptr)) {
    return 4;
  }
  if (user >= 0x80000000u) return 5;
  auto *at = reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(user | (request[0] & 0xFFF)));
  if (at[0] != expected) return 6;
  at[1] = to_write;
  if (!qav::port::controlRequest(device, 0x8000201C, &user, sizeof user, nullptr, 0, &returned, nullptr)) return 7;
  if (!qav::port::closeDevice(device)) return 8;
  return 0;
}
