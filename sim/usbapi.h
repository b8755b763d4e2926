// What device tests use to drive the test USB API library: the library file
// "<stem>_64.dll" built into the device tests' folder (and, for the missing
// function cases, variants each lacking one function), loaded by the library
// under test through the normal search path.
//
//   qavsim::usbapi::reset();
//   qavsim::usbapi::setDevices({"SN0001", "SN0002"}, 3);
//   ... open, run requests ...
//   qavsim::usbapi::calls();     // every call with its arguments
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "usbapi_state.h"

namespace qavsim {
namespace usbapi {

constexpr char kStem[] = "qavsim_usbapi";
// The stem of the variant that lacks the function of index `function`.
std::string stemWithout(uint32_t function);

// Everything back to its start: all functions succeed, no failed call, no
// device, no device mutexes, 32-bit handles, an empty journal, the gate open.
bool reset();
void setResult(uint32_t function, uint32_t result);
// Only the nth call (1 = the next) of `function` answers `result` (non-zero);
// the calls before and after answer what setResult gave. A later failCall of
// the function replaces it.
void failCall(uint32_t function, unsigned nth, uint32_t result);
// The list the library reports; serial texts are copied into their 32-byte
// fields as given (a 32-character text leaves its field unterminated).
void setDevices(const std::vector<std::string> &serials, uint32_t mutex_count);
void setListCount(uint32_t count);   // the reported count alone, whatever the serials
void setWideHandles(bool wide);

std::vector<Call> calls();
unsigned callCount();                // every call since the last clear, kept or not
void clearCalls();
// Device handles opened and not closed.
std::vector<uint64_t> openHandles();

// The gate: while closed, TOLV_USB_Execute_RWR waits inside the call.
void closeGate();
void openGate();
long insideExecute();

}  // namespace usbapi
}  // namespace qavsim
