// What the simulated WinDriver and its kernel plug-in share: record field
// access, the status answer, the statuses and the kernel address scheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver.h"

namespace qavsim {
namespace wdsim {

constexpr uint32_t kStatusBadRecord = 0x20000003;
constexpr uint32_t kInterruptHandleBase = 0x7000;
constexpr uint32_t kKernelBase = 0x90000000;
constexpr uint32_t kKernelWindow = 0x4000000;   // of each board's memory, in kernel addresses

inline uint32_t getU32(const void *base, size_t offset) {
  uint32_t value;
  memcpy(&value, static_cast<const uint8_t *>(base) + offset, 4);
  return value;
}
inline uint64_t getU64(const void *base, size_t offset) {
  uint64_t value;
  memcpy(&value, static_cast<const uint8_t *>(base) + offset, 8);
  return value;
}
inline void putU32(void *base, size_t offset, uint32_t value) { memcpy(static_cast<uint8_t *>(base) + offset, &value, 4); }
inline void putU64(void *base, size_t offset, uint64_t value) { memcpy(static_cast<uint8_t *>(base) + offset, &value, 8); }

// An address the caller sent in a 32-bit field, in its own process (the
// driver runs in the caller's context).
inline void *callerAddress(uint32_t field) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<int64_t>(static_cast<int32_t>(field))));
}

// Every WinDriver request answers its 4-byte status word.
inline DWORD answer(Request &r, uint32_t status) {
  putU32(r.out, 0, status);
  r.returned = 4;
  return 0;
}

}  // namespace wdsim
}  // namespace qavsim
