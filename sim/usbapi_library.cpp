// The test USB API library: the six functions the device layer binds, over
// the shared state of usbapi_state.h. Every call is journaled with its
// arguments; results, the device list and the mutex count are the test's.
// Built once whole and once per function without that function (the
// missing-function cases): QAV_USBAPI_OMIT names the one left out.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "usbapi_state.h"

using namespace qavsim::usbapi;

#ifndef QAV_USBAPI_OMIT
// -1 matches none of the indices 0 to 5, so the plain build exports all six functions.
#define QAV_USBAPI_OMIT -1
#endif
#define QAV_USBAPI_EXPORT extern "C" __declspec(dllexport)

namespace {

// Takes the next journal slot with an atomic increment, so concurrent calls from several processes
// get distinct entries. Past kJournalCapacity the call is still counted but not kept, and null is
// returned; callers test it before filling the extra fields. At most eight arguments fit, and open
// passes exactly eight.
Call *record(State *s, uint32_t function, std::initializer_list<uint64_t> args) {
  const LONG index = InterlockedIncrement(&s->journal_count) - 1;
  if (index >= kJournalCapacity) return nullptr;
  Call *call = &s->journal[index];
  memset(call, 0, sizeof *call);
  call->function = function;
  call->pid = GetCurrentProcessId();
  int i = 0;
  for (uint64_t a : args) call->args[i++] = a;
  return call;
}

uint64_t u(const void *p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

[[maybe_unused]] bool isLiveMutex(HANDLE h) {
  // A handle that can be waited on and released is a live mutex of ours.
  const DWORD r = WaitForSingleObject(h, 0);
  // WAIT_ABANDONED also leaves the mutex owned by this thread, so both outcomes need the release.
  // Any other outcome, such as a wait on a null or closed handle failing, counts as not live.
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return false;
  return ReleaseMutex(h) != 0;
}

}  // namespace

#if QAV_USBAPI_OMIT != 0
QAV_USBAPI_EXPORT uint32_t __cdecl TOLV_USB_Init_Library(uint32_t a, uint32_t b) {
  State *s = attachState();
  if (!s) return kBadRequest;
  record(s, kInitLibrary, {a, b});
  // No argument is checked: the answer is only the set or failed result.
  return resultOf(s, kInitLibrary);
}
#endif

#if QAV_USBAPI_OMIT != 1
QAV_USBAPI_EXPORT uint32_t __cdecl TOLV_USB_List_Devices(const GUID *guid, uint16_t vid, uint16_t pid, HANDLE master,
                                                         uint32_t one, void *list, uint32_t *mutex_count) {
  State *s = attachState();
  if (!s) return kBadRequest;
  Call *call = record(s, kListDevices, {u(guid), vid, pid, u(master), one, u(list), u(mutex_count)});
  // The GUID bytes are journaled even when the call later fails.
  if (call && guid) memcpy(call->guid, guid, sizeof call->guid);
  // The set result is checked before the pointers, so a test can force an error with null
  // arguments too; resultOf counts the call either way.
  if (const uint32_t result = resultOf(s, kListDevices)) return result;
  if (!guid || !list || !mutex_count) return kBadRequest;
  uint8_t *out = static_cast<uint8_t *>(list);
  // The list is a 4-byte count followed by kSerials × kSerialSize (256) bytes, so the caller's
  // buffer must hold at least 260 bytes.
  memcpy(out, &s->list_count, 4);
  memcpy(out + 4, s->serials, sizeof s->serials);
  *mutex_count = s->mutex_count;
  return 0;
}
#endif

#if QAV_USBAPI_OMIT != 2
QAV_USBAPI_EXPORT uint32_t __cdecl TOLV_USB_Open_Device(const GUID *guid, uint16_t vid, uint16_t pid, const char *serial,
                                                        HANDLE master, HANDLE *mutexes, uint32_t count,
                                                        HANDLE *device) {
  State *s = attachState();
  if (!s) return kBadRequest;
  Call *call = record(s, kOpenDevice, {u(guid), vid, pid, u(serial), u(master), u(mutexes), count, u(device)});
  if (call) {
    if (guid) memcpy(call->guid, guid, sizeof call->guid);
    if (serial) strncpy(call->text, serial, sizeof call->text - 1);
    call->mutex_count = count;
    // Taking and releasing each handle happens before resultOf, so validity is journaled for calls
    // that then fail. The master handle is tested too, and a null mutexes array skips the loop.
    bool valid = isLiveMutex(master);
    for (uint32_t i = 0; i < count && mutexes; ++i) valid = valid && isLiveMutex(mutexes[i]);
    call->mutexes_valid = valid ? 1 : 0;
  }
  if (const uint32_t result = resultOf(s, kOpenDevice)) return result;
  if (!guid || !serial || !device) return kBadRequest;
  // 64 slots; when every one is in use the open answers kBadRequest.
  for (uint64_t &slot : s->open_handles) {
    if (slot == 0) {
      // handles_issued is not cleared by reset, so handles keep rising across tests: the first
      // open gives 0x00A50004, the second 0x00A50008.
      const uint32_t n = static_cast<uint32_t>(InterlockedIncrement(reinterpret_cast<volatile LONG *>(&s->handles_issued)));
      uint64_t handle = 0x00A50000u + 4u * n;
      // Only a 64-bit build honours wide_handle; 0x00A50004 becomes 0x5_00A5_0004, which does not
      // fit in 32 bits.
      if (s->wide_handle && sizeof(void *) == 8) handle |= 0x500000000ull;
      slot = handle;
      *device = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
      return 0;
    }
  }
  return kBadRequest;
}
#endif

#if QAV_USBAPI_OMIT != 3
QAV_USBAPI_EXPORT uint32_t __cdecl TOLV_USB_Close_Device(HANDLE device, uint32_t zero) {
  State *s = attachState();
  if (!s) return kBadRequest;
  record(s, kCloseDevice, {u(device), zero});
  if (const uint32_t result = resultOf(s, kCloseDevice)) return result;
  for (uint64_t &slot : s->open_handles) {
    // The non-zero test keeps a null device handle from matching a free slot.
    if (slot != 0 && slot == u(device)) {
      slot = 0;
      return 0;
    }
  }
  // Also the answer for a handle already closed.
  return kUnknownHandle;
}
#endif

#if QAV_USBAPI_OMIT != 4
QAV_USBAPI_EXPORT uint32_t __cdecl TOLV_USB_Init_RWR(long direction, long request_arg, long byte_offset, long length,
                                                     void *data_ptr, long rwr_ver, void *rwr_ptr) {
  State *s = attachState();
  if (!s) return kBadRequest;
  record(s, kInitRwr,
         {static_cast<uint64_t>(direction), static_cast<uint64_t>(request_arg), static_cast<uint64_t>(byte_offset),
          static_cast<uint64_t>(length), u(data_ptr), static_cast<uint64_t>(rwr_ver), u(rwr_ptr)});
  if (const uint32_t result = resultOf(s, kInitRwr)) return result;
  // Version 1 is the only layout, the Request struct; the caller's buffer must hold
  // sizeof(Request) bytes.
  if (!rwr_ptr || rwr_ver != 1) return kBadRequest;
  // The longs are cut to 32 bits and the data pointer widened to 64, so the 24-byte record is laid
  // out the same in 32-bit and 64-bit builds.
  Request request = {static_cast<uint32_t>(direction), static_cast<uint32_t>(request_arg),
                     static_cast<uint32_t>(byte_offset), static_cast<uint32_t>(length), u(data_ptr)};
  memcpy(rwr_ptr, &request, sizeof request);
  return 0;
}
#endif

#if QAV_USBAPI_OMIT != 5
// Copies each request in and runs it against the device memory, with one
// kernel call per call, as a real transfer makes at least (a yield: a system
// call that, unlike an object wait under Wine, needs no server round trip).
// A closed gate holds the call until the test opens it.
QAV_USBAPI_EXPORT uint32_t __cdecl TOLV_USB_Execute_RWR(HANDLE device, long rwr_ver, void *rwr_ptr, long rwr_count,
                                                        uint32_t zero) {
  State *s = attachState();
  if (!s) return kBadRequest;
  record(s, kExecuteRwr, {u(device), static_cast<uint64_t>(rwr_ver), u(rwr_ptr), static_cast<uint64_t>(rwr_count), zero});
  // Raised before the gate wait, so insideExecute also counts calls held at the gate, and a test
  // can see that a call has arrived before opening it.
  InterlockedIncrement(&s->inside_execute);
  // gate_closed is read without a lock. closeGate resets the event before raising the flag, so a
  // call that sees 1 waits; if the gate opens in between, the event is already set and the wait
  // returns at once.
  if (s->gate_closed) WaitForSingleObject(gateEvent(), INFINITE);
  SwitchToThread();
  uint32_t result = resultOf(s, kExecuteRwr);
  if (result == 0) {
    bool known = false;
    // Checked after the gate, so a handle closed while the call waited makes it answer
    // kUnknownHandle.
    for (uint64_t slot : s->open_handles) known = known || (slot != 0 && slot == u(device));
    if (!known) result = kUnknownHandle;
  }
  // Requests run in order and stop at the first bad one; those before it have already changed
  // device memory or the caller's buffers.
  for (long i = 0; result == 0 && i < rwr_count; ++i) {
    Request request;
    memcpy(&request, static_cast<const uint8_t *>(rwr_ptr) + i * sizeof request, sizeof request);
    // Written as subtractions so the sum cannot overflow: offset 4000 with length 96 passes,
    // length 97 fails, and offset 4096 with length 0 passes.
    if (request.byte_offset > kDeviceMemorySize || request.length > kDeviceMemorySize - request.byte_offset ||
        request.direction > 1) {
      result = kBadRequest;
      break;
    }
    // The address is used as given in the calling process, which is the one that loaded the
    // library.
    uint8_t *data = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(request.data_ptr));
    if (request.direction == 1)
      memcpy(s->device_memory + request.byte_offset, data, request.length);
    else
      memcpy(data, s->device_memory + request.byte_offset, request.length);
  }
  InterlockedDecrement(&s->inside_execute);
  return result;
}
#endif
