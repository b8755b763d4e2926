// Opens by logical device id in a process of its own, so that tests choose
// the Windows version the open sees. Runs the calls of its command line in
// order and prints one line per result:
//
//   pnp ENUM_ID BUS_TYPE            the Plug and Play walk, then the list
//   open ID                         LL_OpenDeviceByLogicalId, then LL_CloseDevice
//   winrt ID                        the WinRT-only open, then its close
//   windows ID                      QAV_DLL_OpenLogicalDeviceWindows and
//                                   QAV_DLL_CloseLogicalDeviceWindows
//   hold EVENT                      signals "EVENT_ready" and waits for "EVENT_go"
//   loaded MODULE                   whether MODULE is loaded in this process
//
// Calls are separated by ";" words. The library is initialised first.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "callscript.h"
#include "device.h"
#include "pnp.h"
#include "qav_install.h"
#include "resolve.h"

namespace {

void printResult(const char *what, int result, const char *err) {
  printf("%s result=%d err=%s\n", what, result, result ? "" : err);
}

void printList(const qav::DeviceInstanceList &list) {
  printf("list enum=%s bus=%u count=%u\n", list.enum_id, list.bus_type, list.count);
  for (uint32_t i = 0; i < list.count && i < qav::kMaxDeviceInstances; ++i) {
    const qav::DeviceInstance &d = list.instances[i];
    printf("instance %u %s at %d:%d.%d resolved=%u:%u\n", i, d.name, d.bus, d.dev, d.func, d.type_resolved,
           d.resolved_type);
  }
}

// Prints the opened device and closes it again.
void closeOpened(qav::CDriver *device, char *err) {
  printf("device %s\n", device->device_name);
  printResult("close", LL_CloseDevice(reinterpret_cast<DeviceHandle>(device), err), err);
}

bool run(const std::vector<std::string> &call) {
  static qav::DeviceInstanceList list;
  char err[QAV_ERROR_TEXT_SIZE] = "";
  const std::string &name = call[0];
  if (name == "pnp" && call.size() == 3) {
    const int result = qav::EnumeratePnpInstances(call[1].c_str(), strtol(call[2].c_str(), nullptr, 0), "ArvendaleDev",
                                                  &list, err);
    printResult("pnp", result, err);
    printList(list);
  } else if ((name == "open" || name == "winrt") && call.size() == 2) {
    const long id = strtol(call[1].c_str(), nullptr, 0);
    qav::CDriver *device = nullptr;
    int result;
    if (name == "open") {
      DeviceHandle handle = nullptr;
      result = LL_OpenDeviceByLogicalId(id, &handle, err);
      device = reinterpret_cast<qav::CDriver *>(handle);
    } else {
      result = qav::OpenWinRTDeviceByLogicalId(id, 0, &device, err);
    }
    printResult(name.c_str(), result, err);
    if (result) closeOpened(device, err);
  } else if (name == "windows" && call.size() == 2) {
    void *winrt_handle = nullptr;
    const int result = QAV_DLL_OpenLogicalDeviceWindows(strtol(call[1].c_str(), nullptr, 0), 7, &winrt_handle, err);
    printResult("windows", result, err);
    if (!result) return true;
    qav::CDriver *device = nullptr;
    qav::findDeviceByDriverHandle(winrt_handle, &device, err);
    printf("device %s\n", device ? device->device_name : "(none)");
    printResult("close", QAV_DLL_CloseLogicalDeviceWindows(&winrt_handle, 3, err), err);
  } else if (name == "hold" && call.size() == 2) {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (call[1] + "_ready").c_str());
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, (call[1] + "_go").c_str());
    fflush(stdout);
    SetEvent(ready);
    WaitForSingleObject(go, 60000);
    CloseHandle(ready);
    CloseHandle(go);
  } else if (name == "loaded" && call.size() == 2) {
    printf("loaded %s=%d\n", call[1].c_str(), GetModuleHandleA(call[1].c_str()) ? 1 : 0);
  } else {
    printf("bad call %s\n", name.c_str());
    return false;
  }
  fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (QAV_DLL_InitLibrary("4.10") != 1) {
    printf("init failed\n");
    return 1;
  }
  return qavtest::forEachCall(argc, argv, 1, run) ? 0 : 1;
}
