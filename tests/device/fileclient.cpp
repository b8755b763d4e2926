// A board library's process: it loads the library file by name, as a board
// library does, and links none of the library's code. Tests start it under
// the Windows version they need and steer it with named events "<base>_...".
//
//   fileclient hold <id> <base>
//     Opens logical device <id>, writes the handle into the named mapping
//     "<base>_handle", signals "<base>_ready", waits for "<base>_go", closes.
//   fileclient locks <id> <base> <status offset hex>
//     Opens a WinRT board, maps it and hooks one status register at that
//     offset of region 0, then signals "<base>_ready" and waits for
//     "<base>_held" (the test now holds the library lock). It waits for an
//     interrupt, signalling "<base>_waiting" first and "<base>_woken" after,
//     calls both read/write exports, then calls every export that takes the
//     library lock, each on its own thread. After a second it prints how
//     many of them have returned, signals "<base>_checked", waits for them
//     all, and unhooks, unmaps and closes.
//
// Every call prints "<export> result=<0|1> err=<text>" (the text only on
// failure). Exit code 0 when the program ran to its end, 1 when a set-up call
// failed, 2 for bad usage.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libraryfile.h"
#include "onestatusreg.h"

namespace {

qavtest::LibraryFile lib;

void report(const char *what, int result, const char *err) { printf("%s result=%d err=%s\n", what, result, result ? "" : err); }

HANDLE event(const std::string &base, const char *suffix) {
  return OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (base + suffix).c_str());
}

bool openDevice(long id, DeviceHandle *handle) {
  char err[QAV_ERROR_TEXT_SIZE] = "";
  const int result = lib.LL_OpenDeviceByLogicalId(id, handle, err);
  report("LL_OpenDeviceByLogicalId", result, err);
  return result == 1;
}

int hold(long id, const std::string &base) {
  DeviceHandle handle = nullptr;
  HANDLE ready = event(base, "_ready");
  HANDLE go = event(base, "_go");
  HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, (base + "_handle").c_str());
  void *view = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(uint64_t)) : nullptr;
  if (!ready || !go || !view) return 2;
  if (!openDevice(id, &handle)) return 1;
  const uint64_t value = reinterpret_cast<uintptr_t>(handle);
  memcpy(view, &value, sizeof value);
  SetEvent(ready);
  WaitForSingleObject(go, 60000);
  char err[QAV_ERROR_TEXT_SIZE] = "";
  report("LL_CloseDevice", lib.LL_CloseDevice(handle, err), err);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  return 0;
}

// One call of an export that takes the library lock, made on its own thread.
struct LockedCall {
  const char *name;
  int (*call)(DeviceHandle open, DeviceHandle never, char *err);
  HANDLE thread = nullptr;
  DeviceHandle open = nullptr;
  DeviceHandle never = nullptr;
  int result = -1;
  char err[QAV_ERROR_TEXT_SIZE] = "";
};

DWORD WINAPI runLocked(void *arg) {
  LockedCall *c = static_cast<LockedCall *>(arg);
  c->result = c->call(c->open, c->never, c->err);
  return 0;
}

// Arguments that make each export do its work harmlessly: reads on the open
// device, everything that changes state on a handle that was never opened.
DevMem locked_mem;
QAV_INT_CONTROL locked_ctl;
DeviceSerialList locked_serials;
DriverPackageData locked_package;

LockedCall lockedCalls[] = {
    {"LL_CloseDevice", [](DeviceHandle, DeviceHandle n, char *e) { return lib.LL_CloseDevice(n, e); }},
    {"LL_MapMemoryRegions",
     [](DeviceHandle, DeviceHandle n, char *e) {
       long p;
       return lib.LL_MapMemoryRegions(n, 1, 0, &locked_mem, &p, e);
     }},
    {"LL_UnmapMemoryRegions",
     [](DeviceHandle, DeviceHandle n, char *e) {
       long p;
       return lib.LL_UnmapMemoryRegions(n, &p, e);
     }},
    {"LL_ReadConfigSpace",
     [](DeviceHandle o, DeviceHandle, char *e) {
       unsigned int v;
       return lib.LL_ReadConfigSpace(o, 0, 4, &v, e);
     }},
    {"LL_GetCapability",
     [](DeviceHandle o, DeviceHandle, char *e) {
       long v;
       return lib.LL_GetCapability(o, QAV_CAP_HW_INTS, &v, e);
     }},
    {"LL_GetDeviceAttribute",
     [](DeviceHandle o, DeviceHandle, char *e) {
       unsigned int v;
       return lib.LL_GetDeviceAttribute(o, QAV_DAT_BUS_TYPE, &v, 4, e);
     }},
    {"LL_InitInterruptControlStruct",
     [](DeviceHandle o, DeviceHandle, char *e) {
       static QAV_INT_CONTROL c;
       return lib.LL_InitInterruptControlStruct(o, 1, sizeof c, &c, e);
     }},
    {"LL_HookInterrupt",
     [](DeviceHandle, DeviceHandle n, char *e) {
       long p;
       return lib.LL_HookInterrupt(n, &locked_ctl, &p, e);
     }},
    {"LL_UnhookInterrupt",
     [](DeviceHandle, DeviceHandle n, char *e) {
       long p;
       return lib.LL_UnhookInterrupt(n, &p, e);
     }},
    {"LL_MapContiguousDmaBuffer",
     [](DeviceHandle, DeviceHandle n, char *e) {
       void *user = nullptr;
       unsigned long long phys = 0;
       long size = 0, p = 0;
       return lib.LL_MapContiguousDmaBuffer(n, 4096, 0, "fileclient_buffer", &user, &phys, &size, &p, e);
     }},
    {"LL_UnmapContiguousDmaBuffer",
     [](DeviceHandle, DeviceHandle n, char *e) {
       long p;
       return lib.LL_UnmapContiguousDmaBuffer(n, &locked_mem, &p, e);
     }},
    {"LL_DmaTransferBegin",
     [](DeviceHandle, DeviceHandle n, char *e) { return lib.LL_DmaTransferBegin(n, &locked_mem, e); }},
    {"LL_DmaTransferEnd",
     [](DeviceHandle, DeviceHandle n, char *e) { return lib.LL_DmaTransferEnd(n, &locked_mem, e); }},
    {"LL_OpenDeviceByLogicalId",
     [](DeviceHandle, DeviceHandle, char *e) {
       DeviceHandle h = nullptr;
       return lib.LL_OpenDeviceByLogicalId(99, &h, e);
     }},
    {"QAV_DLL_OpenLogicalDeviceWindows",
     [](DeviceHandle, DeviceHandle, char *e) {
       void *h = nullptr;
       return lib.QAV_DLL_OpenLogicalDeviceWindows(99, 0, &h, e);
     }},
    {"QAV_DLL_CloseLogicalDeviceWindows",
     [](DeviceHandle, DeviceHandle n, char *e) {
       void *h = n;
       return lib.QAV_DLL_CloseLogicalDeviceWindows(&h, 0, e);
     }},
    {"LL_EnumDeviceInstancesSerial",
     [](DeviceHandle, DeviceHandle, char *e) {
       return lib.LL_EnumDeviceInstancesSerial(296, "c:\\qav_no_such_package.dat", 1, &locked_serials, e);
     }},
    {"QAV_DLL_ReadDriverPackageDataFile",
     [](DeviceHandle, DeviceHandle, char *e) {
       return lib.QAV_DLL_ReadDriverPackageDataFile("c:\\qav_no_such_package.dat", 2, &locked_package, e);
     }},
};

struct Wait {
  DeviceHandle handle;
  HANDLE waiting;
  HANDLE woken;
  int result;
  long aborted;
  unsigned long long regs;
  char err[QAV_ERROR_TEXT_SIZE];
};

DWORD WINAPI runWait(void *arg) {
  Wait *w = static_cast<Wait *>(arg);
  SetEvent(w->waiting);
  w->result = lib.LL_WaitForInterrupt(w->handle, 0x1, &w->aborted, &w->regs, 0, w->err);
  SetEvent(w->woken);
  return 0;
}

int locks(long id, const std::string &base, uint32_t offset) {
  HANDLE ready = event(base, "_ready");
  HANDLE held = event(base, "_held");
  HANDLE checked = event(base, "_checked");
  Wait wait = {};
  wait.waiting = event(base, "_waiting");
  wait.woken = event(base, "_woken");
  if (!ready || !held || !checked || !wait.waiting || !wait.woken) return 2;

  DeviceHandle handle = nullptr;
  if (!openDevice(id, &handle)) return 1;
  char err[QAV_ERROR_TEXT_SIZE] = "";
  DevMem mem;
  long preexisted = -1;
  if (!lib.LL_MapMemoryRegions(handle, 1, 0, &mem, &preexisted, err) ||
      !lib.LL_InitInterruptControlStruct(handle, 1, sizeof locked_ctl, &locked_ctl, err)) {
    report("set-up", 0, err);
    return 1;
  }
  QAV_INT_CONTROL ctl = locked_ctl;
  useOneStatusRegister(&ctl, mem, offset);
  if (!lib.LL_HookInterrupt(handle, &ctl, &preexisted, err)) {
    report("LL_HookInterrupt", 0, err);
    return 1;
  }
  SetEvent(ready);
  if (WaitForSingleObject(held, 60000) != WAIT_OBJECT_0) return 2;

  // The exports that take no library lock.
  wait.handle = handle;
  HANDLE waiter = CreateThread(nullptr, 0, runWait, &wait, 0, nullptr);
  if (WaitForSingleObject(waiter, 30000) != WAIT_OBJECT_0) {
    printf("LL_WaitForInterrupt did not return while the library lock was held\n");
    return 1;
  }
  CloseHandle(waiter);
  printf("LL_WaitForInterrupt result=%d err=%s aborted=%ld int_regs=0x%llx\n", wait.result,
         wait.result ? "" : wait.err, wait.aborted, wait.regs);
  char data[8] = "request";
  unsigned char request[64] = {};
  report("LL_InitReadWriteRequestStruct",
         lib.LL_InitReadWriteRequestStruct(handle, 1, 0, 0, sizeof data, data, 1,
                                           reinterpret_cast<ReadWriteRequest *>(request), err),
         err);
  report("LL_ExecuteReadWriteRequest",
         lib.LL_ExecuteReadWriteRequest(handle, 1, reinterpret_cast<ReadWriteRequest *>(request), 1, err), err);

  // The exports that take it: none returns while the test holds it.
  QAV_INT_CONTROL never_opened;
  const DeviceHandle never = reinterpret_cast<DeviceHandle>(&never_opened);
  for (LockedCall &c : lockedCalls) {
    c.open = handle;
    c.never = never;
    c.result = -1;
    c.thread = CreateThread(nullptr, 0, runLocked, &c, 0, nullptr);
  }
  Sleep(1000);
  int returned = 0;
  for (LockedCall &c : lockedCalls)
    if (WaitForSingleObject(c.thread, 0) == WAIT_OBJECT_0) ++returned;
  printf("returned while held: %d of %d\n", returned, static_cast<int>(sizeof lockedCalls / sizeof lockedCalls[0]));
  SetEvent(checked);
  for (LockedCall &c : lockedCalls) {
    if (WaitForSingleObject(c.thread, 30000) != WAIT_OBJECT_0) {
      printf("%s did not return after the lock was released\n", c.name);
      return 1;
    }
    CloseHandle(c.thread);
    report(c.name, c.result, c.err);
  }

  long persists = -1;
  report("LL_UnhookInterrupt", lib.LL_UnhookInterrupt(handle, &persists, err), err);
  report("LL_UnmapMemoryRegions", lib.LL_UnmapMemoryRegions(handle, &persists, err), err);
  report("LL_CloseDevice", lib.LL_CloseDevice(handle, err), err);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (!lib.load()) {
    printf("%s\n", lib.problem().c_str());
    return 1;
  }
  if (lib.QAV_DLL_InitLibrary(QAV_LIBRARY_VERSION) != 1) {
    printf("QAV_DLL_InitLibrary failed: %s\n", lib.lastError().c_str());
    return 1;
  }
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "hold" && argc == 4) return hold(strtol(argv[2], nullptr, 0), argv[3]);
  if (command == "locks" && argc == 5)
    return locks(strtol(argv[2], nullptr, 0), argv[3], static_cast<uint32_t>(strtoul(argv[4], nullptr, 16)));
  return 2;
}
