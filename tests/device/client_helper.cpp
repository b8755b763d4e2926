// A board library's program: it loads the library file by its name from its
// own folder, finds every export at run time, and runs the steps of its
// command line on one device, printing one line per result:
//
//   "<step> result=<0|1>[ <outputs>] err=<text of a failure>"
//
// It links none of the library's code and no import library, so every call
// goes through the file itself. Steps, separated by ";" words:
//
//   init VERSION            QAV_DLL_InitLibrary
//   open ID                 LL_OpenDeviceByLogicalId
//   close                   LL_CloseDevice
//   windows ID              QAV_DLL_OpenLogicalDeviceWindows (flags 0)
//   winclose                QAV_DLL_CloseLogicalDeviceWindows with its handle
//   map / unmap             LL_MapMemoryRegions / LL_UnmapMemoryRegions
//   config OFFSET BYTES     LL_ReadConfigSpace
//   cap TYPE / attr TYPE    LL_GetCapability / LL_GetDeviceAttribute (4 bytes)
//   hook OFFSET...          LL_HookInterrupt with one status register per
//                           offset (hex, 32 at most) of region 0, bit 0,
//                           cleared by writing the status AND 0
//   wait MASK               LL_WaitForInterrupt on the registers of MASK (hex)
//   unhook                  LL_UnhookInterrupt
//   dma NAME SIZE           LL_MapContiguousDmaBuffer under the id NAME
//   dmabegin NAME / dmaend NAME / dmaunmap NAME
//   rw THREADS COUNT        on each of THREADS (1-16) threads, COUNT (1-64)
//                           requests that write a word each, then one that
//                           reads them back
//   rwheld                  one write request on a thread of its own (the
//                           test may hold it inside the USB API library)
//   rwjoin                  waits for that request and prints its result
//   signal EVENT            sets the test's named event
//   await EVENT             waits for the test's named event (30 s at most)
//   careful                 from here on the program behaves as a careful
//                           board library does (below)
//   report NAME...          what the run left behind (below)
//
// A careful program repeats each step that fails once. When the repeat fails
// too it prints "teardown" and lets go of whatever it still holds: unhook,
// unmap each DMA buffer, unmap, close, each repeated once when refused. After
// that it skips every device step and runs only the signal, await and report
// steps, so the programs it works with are never left waiting.
//
// After every device step of a careful run the free handle values below the
// highest one held (and a few above) get named events of the program's own (decoys), as a
// host program's objects would take them; the report prints "left decoy
// <value> ..." for each one that is no longer there.
//
// The report prints one line per thing left behind: "left object <name>" for
// each of the named objects NAME (as the library names them in the global
// namespace, and as given) that can still be opened, and "left handle <type>
// [<name>]" for each handle the process holds that it did not hold before its
// first open, then "report handles before=<n> after=<n>".
//
// Exit code 0 when every step ran (whatever its result), 1 when the library
// file could not be loaded, 2 for a bad step or a coordination time-out.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "callscript.h"
#include "libraryfile.h"

namespace {

qavtest::LibraryFile lib;
DeviceHandle device = nullptr;
HANDLE winrtHandle = nullptr;
DevMem mem;
std::map<std::string, void *> dmaBuffers;

// What the program holds by the results it was given: what a board library
// must let go of again.
bool opened = false;
bool mapped = false;
bool hooked = false;
std::set<std::string> dmaHeld;
int lastResult = 1;   // of the last step that printed one

// The test USB API library's request layout (rwr_ver 1), written out here.
struct Request {
  uint32_t direction, request_arg, byte_offset, length;
  uint64_t data_ptr;
};
ReadWriteRequest *asRequest(Request *request) { return reinterpret_cast<ReadWriteRequest *>(request); }

void print(const std::string &step, int result, const std::string &outputs, const char *err) {
  lastResult = result;
  printf("%s result=%d%s%s err=%s\n", step.c_str(), result, outputs.empty() ? "" : " ", outputs.c_str(),
         result ? "" : err);
  fflush(stdout);
}

std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *pattern, ...) {
  char text[256];
  va_list args;
  va_start(args, pattern);
  vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

long number(const std::string &text) { return strtol(text.c_str(), nullptr, 0); }
unsigned long long hex(const std::string &text) { return strtoull(text.c_str(), nullptr, 16); }

// One status register per offset of region 0: bit 0 pending, cleared by
// writing the status AND 0.
QAV_INT_CONTROL control(const std::vector<std::string> &offsets) {
  QAV_INT_CONTROL ctl;
  memset(&ctl, 0, sizeof ctl);
  ctl.struct_ver = 1;
  ctl.num_status_reg = offsets.size();
  for (size_t i = 0; i < offsets.size(); ++i) {
    StatusRegEntry &e = ctl.status_reg[i];
    e.chk_reg.rgn_usr_addr = static_cast<unsigned long long>(static_cast<long long>(static_cast<int>(mem.user_addr[0])));
    e.chk_reg.offset_bytes = static_cast<unsigned int>(hex(offsets[i]));
    e.chk_reg.len_bytes = 4;
    e.chk_reg_mask = 1;
    e.clr_reg_opt = QAV_CRO_AND | QAV_CRO_USE_CHK_REG;
  }
  return ctl;
}

// The rw step's threads: each writes its own words, then reads them back.
struct RwThread {
  int index = 0;
  long count = 0;
  int result = 0;
  long requests = 0;
  char err[QAV_ERROR_TEXT_SIZE] = "";
};

DWORD WINAPI runRequests(void *argument) {
  RwThread &t = *static_cast<RwThread *>(argument);
  std::vector<uint32_t> written(static_cast<size_t>(t.count));
  std::vector<uint32_t> read(static_cast<size_t>(t.count), 0);
  const long base = 256 * t.index;
  for (long i = 0; i < t.count; ++i) {
    written[static_cast<size_t>(i)] = 0xC0DE0000u + static_cast<uint32_t>(t.index << 8) + static_cast<uint32_t>(i);
    Request request;
    if (!lib.LL_InitReadWriteRequestStruct(device, 1, 0, base + 4 * i, 4, &written[static_cast<size_t>(i)], 1,
                                           asRequest(&request), t.err) ||
        !lib.LL_ExecuteReadWriteRequest(device, 1, asRequest(&request), 1, t.err))
      return 0;
    t.requests++;
  }
  Request request;
  if (!lib.LL_InitReadWriteRequestStruct(device, 0, 0, base, 4 * t.count, read.data(), 1, asRequest(&request), t.err) ||
      !lib.LL_ExecuteReadWriteRequest(device, 1, asRequest(&request), 1, t.err))
    return 0;
  t.requests++;
  if (read != written) {
    snprintf(t.err, sizeof t.err, "thread %d read back other words than it wrote", t.index);
    return 0;
  }
  t.result = 1;
  return 0;
}

struct HeldRequest {
  HANDLE thread = nullptr;
  Request request;
  char data[4] = {'h', 'e', 'l', 'd'};
  int result = -1;
  char err[QAV_ERROR_TEXT_SIZE] = "";
} held;

DWORD WINAPI runHeldRequest(void *) {
  held.result = lib.LL_ExecuteReadWriteRequest(device, 1, asRequest(&held.request), 1, held.err);
  return 0;
}

// A request thread that has not ended in 30 s is stuck: the run ends there,
// with the threads still inside the library.
void joinOrGiveUp(HANDLE thread, const char *step) {
  if (WaitForSingleObject(thread, 30000) != WAIT_OBJECT_0) {
    printf("%s timed out\n", step);
    fflush(stdout);
    ExitProcess(2);
  }
  CloseHandle(thread);
}

bool run(const std::vector<std::string> &step) {
  char err[QAV_ERROR_TEXT_SIZE] = "";
  const std::string &name = step[0];
  const size_t args = step.size() - 1;
  long flag = -1;
  if (name == "init" && args == 1) {
    const int result = lib.QAV_DLL_InitLibrary(step[1].c_str());
    print(name, result == 1, "", lib.lastError().c_str());
  } else if (name == "open" && args == 1) {
    const int result = lib.LL_OpenDeviceByLogicalId(number(step[1]), &device, err);
    opened = opened || result;
    print(name, result, "", err);
  } else if (name == "close" && args == 0) {
    const int result = lib.LL_CloseDevice(device, err);
    opened = opened && !result;
    print(name, result, "", err);
  } else if (name == "windows" && args == 1) {
    print(name, lib.QAV_DLL_OpenLogicalDeviceWindows(number(step[1]), 0, &winrtHandle, err), "", err);
  } else if (name == "winclose" && args == 0) {
    print(name, lib.QAV_DLL_CloseLogicalDeviceWindows(&winrtHandle, 0, err), "", err);
  } else if (name == "map" && args == 0) {
    memset(&mem, 0, sizeof mem);
    const int result = lib.LL_MapMemoryRegions(device, QAV_DEV_MEM_VER, 0, &mem, &flag, err);
    mapped = mapped || result;
    std::string outputs = format("preexisted=%ld regions=%u", flag, mem.num_regions);
    for (unsigned i = 0; result && i < mem.num_regions && i < QAV_DEV_MEM_MAX_REGIONS; ++i)
      outputs += format(" size%u=0x%x", i, mem.size[i]);
    print(name, result, outputs, err);
  } else if (name == "unmap" && args == 0) {
    const int result = lib.LL_UnmapMemoryRegions(device, &flag, err);
    mapped = mapped && !result;
    print(name, result, format("persists=%ld", flag), err);
  } else if (name == "config" && args == 2) {
    unsigned int value = 0;
    const int result = lib.LL_ReadConfigSpace(device, number(step[1]), number(step[2]), &value, err);
    print(name, result, format("value=0x%x", value), err);
  } else if (name == "cap" && args == 1) {
    const int result = lib.LL_GetCapability(device, number(step[1]), &flag, err);
    print(name, result, format("value=%ld", flag), err);
  } else if (name == "attr" && args == 1) {
    unsigned int value = 0;
    const int result = lib.LL_GetDeviceAttribute(device, number(step[1]), &value, sizeof value, err);
    print(name, result, format("value=0x%x", value), err);
  } else if (name == "hook" && args >= 1 && args <= 32) {
    QAV_INT_CONTROL ctl = control(std::vector<std::string>(step.begin() + 1, step.end()));
    const int result = lib.LL_HookInterrupt(device, &ctl, &flag, err);
    hooked = hooked || result;
    print(name, result, format("preexisted=%ld", flag), err);
  } else if (name == "wait" && args == 1) {
    unsigned long long regs = 0;
    const int result = lib.LL_WaitForInterrupt(device, hex(step[1]), &flag, &regs, 0, err);
    print(name, result, format("aborted=%ld regs=0x%llx", flag, regs), err);
  } else if (name == "unhook" && args == 0) {
    const int result = lib.LL_UnhookInterrupt(device, &flag, err);
    hooked = hooked && !result;
    print(name, result, format("persists=%ld", flag), err);
  } else if (name == "dma" && args == 2) {
    void *user = nullptr;
    unsigned long long phys = 0;
    long size = 0;
    const int result = lib.LL_MapContiguousDmaBuffer(device, number(step[2]), 0, step[1].c_str(), &user, &phys, &size,
                                                     &flag, err);
    if (result) {
      dmaBuffers[step[1]] = user;
      dmaHeld.insert(step[1]);
    }
    print(name, result, format("size=0x%lx preexisted=%ld", size, flag), err);
  } else if ((name == "dmabegin" || name == "dmaend" || name == "dmaunmap") && args == 1) {
    void *user = dmaBuffers.count(step[1]) ? dmaBuffers[step[1]] : nullptr;
    int result;
    std::string outputs;
    if (name == "dmabegin") {
      result = lib.LL_DmaTransferBegin(device, user, err);
    } else if (name == "dmaend") {
      result = lib.LL_DmaTransferEnd(device, user, err);
    } else {
      result = lib.LL_UnmapContiguousDmaBuffer(device, user, &flag, err);
      outputs = format("persists=%ld", flag);
      if (result) dmaHeld.erase(step[1]);
    }
    print(name, result, outputs, err);
  } else if (name == "rw" && args == 2 && number(step[1]) >= 1 && number(step[1]) <= 16 && number(step[2]) >= 1 &&
             number(step[2]) <= 64) {
    // Each thread's words lie in 256 bytes of its own.
    const int threads = static_cast<int>(number(step[1]));
    std::vector<RwThread> work(static_cast<size_t>(threads));
    std::vector<HANDLE> handles;
    for (int i = 0; i < threads; ++i) {
      work[static_cast<size_t>(i)].index = i;
      work[static_cast<size_t>(i)].count = number(step[2]);
      handles.push_back(CreateThread(nullptr, 0, runRequests, &work[static_cast<size_t>(i)], 0, nullptr));
    }
    for (HANDLE h : handles) joinOrGiveUp(h, "rw");
    long requests = 0;
    int result = 1;
    for (const RwThread &t : work) {
      requests += t.requests;
      if (!t.result && result) {
        result = 0;
        snprintf(err, sizeof err, "%s", t.err);
      }
    }
    print(name, result, format("requests=%ld", requests), err);
  } else if (name == "rwheld" && args == 0) {
    if (!lib.LL_InitReadWriteRequestStruct(device, 1, 0, 0, sizeof held.data, held.data, 1, asRequest(&held.request),
                                           err)) {
      print(name, 0, "", err);
    } else {
      held.thread = CreateThread(nullptr, 0, runHeldRequest, nullptr, 0, nullptr);
    }
  } else if (name == "rwjoin" && args == 0 && held.thread) {
    joinOrGiveUp(held.thread, "rwjoin");
    held.thread = nullptr;
    print("rwheld", held.result, "", held.err);
  } else if ((name == "signal" || name == "await") && args == 1) {
    HANDLE event = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, step[1].c_str());
    const bool ok = event && (name == "signal" ? SetEvent(event) != 0 : WaitForSingleObject(event, 30000) == WAIT_OBJECT_0);
    if (event) CloseHandle(event);
    if (!ok) {
      printf("%s %s failed\n", name.c_str(), step[1].c_str());
      return false;
    }
  } else {
    printf("bad step %s\n", name.c_str());
    return false;
  }
  fflush(stdout);
  return true;
}

// The handles this process holds, each with its object's type and name.
// Handle values are small multiples of four and given out from the lowest
// free one, so the walk ends after a long run of values that name nothing.
using HandleSet = std::map<uintptr_t, std::string>;

std::string objectText(HANDLE handle, int information) {
  // NtQueryObject: 1 gives the object's name, 2 its type's, each a
  // UNICODE_STRING at the start of the buffer. Looked up each time: a
  // guarded static would have the runtime create handles of its own while
  // they are being counted.
  using QueryObject = LONG(WINAPI *)(HANDLE, int, void *, ULONG, ULONG *);
  const QueryObject query =
      reinterpret_cast<QueryObject>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject"));
  struct Text {
    USHORT length, maximum;
    const wchar_t *buffer;
  };
  alignas(8) char buffer[1024];
  ULONG size = 0;
  if (!query || query(handle, information, buffer, sizeof buffer - 2, &size) != 0) return "?";
  const Text *text = reinterpret_cast<const Text *>(buffer);
  std::string out;
  for (USHORT i = 0; text->buffer && i < text->length / 2; ++i)
    out += text->buffer[i] < 0x80 ? static_cast<char>(text->buffer[i]) : '?';
  return out;
}

HandleSet heldHandles() {
  HandleSet held;
  uintptr_t last = 0;
  for (uintptr_t value = 4; value < last + 1024; value += 4) {
    DWORD flags = 0;
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    if (!GetHandleInformation(handle, &flags)) continue;
    last = value;
    const std::string name = objectText(handle, 1);
    held[value] = objectText(handle, 2) + (name.empty() ? "" : " " + name);
  }
  return held;
}

bool careful = false;
bool gaveUp = false;
bool counted = false;
HandleSet before;

// A board library runs inside a host program that keeps creating objects of
// its own. After each device step of a careful run every free handle value
// below the highest one held gets such an object: a named event. A value
// the library gave to CloseHandle belongs to the host from then on, and the
// report names every one of these events the library closed or replaced.
std::map<uintptr_t, std::string> decoys;

bool handleValid(uintptr_t value) {
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
}

std::vector<uintptr_t> lostDecoys;

// Decoys the library closed or replaced since the last look; each is
// recorded once, and its value is free to take a new decoy.
void checkDecoys() {
  for (auto decoy = decoys.begin(); decoy != decoys.end();) {
    const HANDLE handle = reinterpret_cast<HANDLE>(decoy->first);
    if (handleValid(decoy->first) && objectText(handle, 1).find(decoy->second) != std::string::npos) {
      ++decoy;
      continue;
    }
    lostDecoys.push_back(decoy->first);
    decoy = decoys.erase(decoy);
  }
}

void placeDecoys() {
  checkDecoys();
  uintptr_t highest = 0;
  for (uintptr_t value = 4; value < highest + 1024; value += 4)
    if (handleValid(value)) highest = value;
  // The few values above the highest are where a handle closed last lay.
  // New objects take the lowest free values, so one event per free value
  // fills them, whatever other slots the process keeps unseen.
  int free_values = 0;
  for (uintptr_t value = 4; value <= highest + 16; value += 4) free_values += handleValid(value) ? 0 : 1;
  for (int i = 0; i < free_values; ++i) {
    const std::string name = format("qav_decoy_%lu_%u", GetCurrentProcessId(), static_cast<unsigned>(decoys.size()));
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    if (!event) return;
    decoys[reinterpret_cast<uintptr_t>(event)] = name;
  }
}

// A device step as a careful board library runs it: once more when it
// failed, then the whole device let go of when it failed again.
bool runOnce(const std::vector<std::string> &step, int *result) {
  lastResult = 1;
  const bool ran = run(step);
  *result = lastResult;
  placeDecoys();
  return ran;
}

bool runRepeated(const std::vector<std::string> &step, int *result) {
  if (!runOnce(step, result)) return false;
  if (*result) return true;
  return runOnce(step, result);
}

bool tearDown() {
  printf("teardown\n");
  fflush(stdout);
  int result = 0;
  if (hooked && !runRepeated({"unhook"}, &result)) return false;
  const std::set<std::string> buffers = dmaHeld;
  for (const std::string &buffer : buffers)
    if (!runRepeated({"dmaunmap", buffer}, &result)) return false;
  if (mapped && !runRepeated({"unmap"}, &result)) return false;
  if (opened && !runRepeated({"close"}, &result)) return false;
  return true;
}

void report(const std::vector<std::string> &names) {
  checkDecoys();
  for (uintptr_t lost : lostDecoys)
    printf("left decoy 0x%lx of the host reached by the library\n", static_cast<unsigned long>(lost));
  for (const auto &decoy : decoys) CloseHandle(reinterpret_cast<HANDLE>(decoy.first));
  decoys.clear();
  if (counted) {
    const HandleSet after = heldHandles();
    for (const auto &held : after)
      if (!before.count(held.first)) printf("left handle %s\n", held.second.c_str());
    printf("report handles before=%u after=%u\n", static_cast<unsigned>(before.size()),
           static_cast<unsigned>(after.size()));
  }
  for (const std::string &name : names) {
    for (const std::string &full : {"Global\\" + name, name}) {
      if (HANDLE handle = OpenMutexA(SYNCHRONIZE, FALSE, full.c_str())) {
        CloseHandle(handle);
        printf("left object %s\n", full.c_str());
      }
    }
  }
  fflush(stdout);
}

bool step(const std::vector<std::string> &call) {
  const std::string &name = call[0];
  if (name == "careful" && call.size() == 1) {
    careful = true;
    return true;
  }
  if (name == "report") {
    report(std::vector<std::string>(call.begin() + 1, call.end()));
    return true;
  }
  if (!careful || name == "signal" || name == "await") return run(call);
  if (gaveUp) return true;
  if (!counted && (name == "open" || name == "windows")) {
    before = heldHandles();
    counted = true;
  }
  int result = 1;
  if (!runRepeated(call, &result)) return false;
  if (result) return true;
  gaveUp = true;
  return tearDown();
}

}  // namespace

int main(int argc, char **argv) {
  if (!lib.load()) {
    printf("%s\n", lib.problem().c_str());
    return 1;
  }
  return qavtest::forEachCall(argc, argv, 1, step) ? 0 : 2;
}
