// What a simulated kernel driver gives the simulated port: which board a
// device path opens, and the shape and handler of each control code it takes.
// The port checks every request against its shape before any handler runs,
// so a handler sees only well-formed buffers.
#pragma once

#include <windows.h>

#include <cstdint>

#include "driverport.h"
#include "machine_state.h"
#include "simmachine.h"

namespace qavsim {

struct Request {
  MachineState *machine;
  int device;
  DWORD code;
  void *in;
  DWORD in_size;
  void *out;
  DWORD out_size;
  DWORD returned;     // bytes of output the handler answered
  bool malformed;     // set by a handler that finds the record itself malformed
  uint64_t handle;    // the driver handle the request came through
};

struct RequestShape {
  DWORD code;
  DWORD in_size;            // exact sizes; a buffer of size 0 must be absent
  DWORD out_size;
  bool record_in_output;    // the record travels in the output buffer (direct input transfer)
  DWORD (*run)(Request &);  // 0 or the Windows error
  bool takes_overlapped = false;  // the request must come with an OVERLAPPED and its event
};

// Device paths are compared as Windows compares them: ASCII letters in
// either case are equal.
bool equalNoCase(const char *a, const char *b);

// The board a WinRT device path opens, or -1.
int winrtBoardForPath(const MachineState *machine, const char *path);
// The shape of a WinRT control code, or NULL for a code the driver does not know.
const RequestShape *winrtRequestShape(DWORD code);

// The fail fault of the fault table that takes this call of `code`, or 0;
// every fail fault of the code counts the call. The caller holds the lock.
DWORD failingFault(MachineState *machine, DWORD code);

// SetupAPI bound from the platform with the simulated machine's answers and
// faults in front of it.
BOOL bindSimulatedSetupApi(qav::port::SetupApiFunctions *functions, const char **missing);

// Whether a device path names the WinDriver kernel driver.
bool isWinDriverPath(const MachineState *machine, const char *path);
// The shape of a WinDriver control code (both layouts), or NULL.
const RequestShape *windriverRequestShape(DWORD code);
// The kernel address the WinDriver registration hands out for `physical`
// in a section of a board (the low 32 bits; the 64-bit layout adds a high
// half), and the way back to the board and the place in its memory mapping.
uint32_t winDriverKernelAddress(const BoardState &board, int device, int section, uint32_t physical);
bool winDriverKernelTarget(const MachineState *machine, uint64_t kernel, int *device, uint64_t *offset);
// The kernel plug-in and interrupt codes among them.
const RequestShape *windriverPluginShape(DWORD code);

// The boards whose interrupt processing list is installed, each with the
// process that installed it. The caller holds the lock.
struct InstalledList {
  int device;
  uint32_t owner_pid;
};
int installedInterruptLists(const MachineState *machine, InstalledList *lists, int capacity);

// A driver's clean-up when a driver handle of this process closes: what the
// process took through that handle goes, whatever it did not undo by request.
// The caller holds the lock.
void releaseInterruptListOf(const MachineState *machine, uint64_t handle);
void releasePluginStateOf(MachineState *machine, uint64_t handle);
// A reset forgets what every process holds; this process lets go of its
// references first (another process's stay with it, its own handles). The
// caller holds the lock and has not yet started the new generation.
void releaseInterruptEventsAtReset(const MachineState *machine);
void releaseListenerEventsAtReset(MachineState *machine);

// The board that holds [physical, physical + length): its section, or -1.
int sectionHolding(const BoardState &board, uint32_t physical, uint32_t length);

}  // namespace qavsim
