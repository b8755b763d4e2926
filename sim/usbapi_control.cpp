/*
 * Sets and reads, from the test side, the shared state block that the test USB API library
 * consults on every call. Every function goes through attachState, and only reset checks it for
 * null; the others use the block unchecked. failCall, clearCalls and the gate pair change counters
 * and flags with interlocked writes in a set order, because library calls in other processes may
 * read them at the same moment.
 */
#include "usbapi.h"

#include <cstring>

namespace qavsim {
namespace usbapi {

namespace {

// Indexed by the function constants kInitLibrary (0) to kExecuteRwr (5), so this order must follow
// theirs: stemWithout(kOpenDevice) gives "qavsim_usbapi_no_open".
const char *const kOmittedNames[kFunctions] = {"no_init", "no_list", "no_open", "no_close", "no_initrwr", "no_execrwr"};

}  // namespace

// The index is not range-checked and must be below kFunctions.
std::string stemWithout(uint32_t function) { return std::string(kStem) + "_" + kOmittedNames[function]; }

bool reset() {
  State *s = attachState();
  if (!s) return false;
  // Opening the gate first releases any Execute call still waiting from an earlier test.
  openGate();
  memset(s->results, 0, sizeof s->results);
  memset(s->fail_nth, 0, sizeof s->fail_nth);
  memset(s->fail_result, 0, sizeof s->fail_result);
  for (volatile LONG &seen : s->calls_seen) InterlockedExchange(&seen, 0);
  s->list_count = 0;
  memset(s->serials, 0, sizeof s->serials);
  s->mutex_count = 0;
  s->wide_handle = 0;
  memset(s->open_handles, 0, sizeof s->open_handles);
  s->inside_execute = 0;
  memset(s->device_memory, 0, sizeof s->device_memory);
  clearCalls();
  return true;
}

void setResult(uint32_t function, uint32_t result) { attachState()->results[function] = result; }

void failCall(uint32_t function, unsigned nth, uint32_t result) {
  State *s = attachState();
  // fail_nth is zeroed before the result and the counter change and is set again last, so a
  // concurrent call never matches a new nth against the old counter. With nth 2, the next call
  // counts 1 and the one after answers result.
  s->fail_nth[function] = 0;
  s->fail_result[function] = result;
  InterlockedExchange(&s->calls_seen[function], 0);
  s->fail_nth[function] = nth;
}

void setDevices(const std::vector<std::string> &serials, uint32_t mutex_count) {
  State *s = attachState();
  memset(s->serials, 0, sizeof s->serials);
  // Serials past kSerials (8) are dropped, but list_count below still reports serials.size(), so
  // ten serials report ten with eight filled.
  for (size_t i = 0; i < serials.size() && i < static_cast<size_t>(kSerials); ++i)
    memcpy(s->serials[i], serials[i].data(), serials[i].size() < kSerialSize ? serials[i].size() : kSerialSize);
  s->list_count = static_cast<uint32_t>(serials.size());
  s->mutex_count = mutex_count;
}

void setListCount(uint32_t count) { attachState()->list_count = count; }
void setWideHandles(bool wide) { attachState()->wide_handle = wide ? 1 : 0; }

std::vector<Call> calls() {
  State *s = attachState();
  LONG count = s->journal_count;
  // journal_count keeps rising past the capacity because record increments it before testing, so
  // it is clamped to the 1024 kept entries.
  if (count > kJournalCapacity) count = kJournalCapacity;
  return std::vector<Call>(s->journal, s->journal + count);
}

unsigned callCount() { return static_cast<unsigned>(attachState()->journal_count); }
void clearCalls() { InterlockedExchange(&attachState()->journal_count, 0); }

std::vector<uint64_t> openHandles() {
  std::vector<uint64_t> open;
  for (uint64_t h : attachState()->open_handles)
    if (h) open.push_back(h);
  return open;
}

// The event is reset before the flag is raised and set after it is lowered,
// so a call that sees the flag raised finds the event in its state.
void closeGate() {
  ResetEvent(gateEvent());
  InterlockedExchange(&attachState()->gate_closed, 1);
}
void openGate() {
  InterlockedExchange(&attachState()->gate_closed, 0);
  SetEvent(gateEvent());
}
long insideExecute() { return attachState()->inside_execute; }

}  // namespace usbapi
}  // namespace qavsim
