// Binding the five SetupAPI functions of the Plug and Play walk from the
// system's "setupapi.dll"; both bindings of the driver port start from it.
#pragma once

#include <windows.h>

#include "driverport.h"

namespace qav {
namespace port {

// How a function is found in the loaded library: GetProcAddress, unless the
// caller puts a step of its own in front of it.
using ResolveSetupFunction = FARPROC (*)(HMODULE library, const char *name);

inline BOOL bindSetupApiFromSystem(SetupApiFunctions *functions, const char **missing,
                                   ResolveSetupFunction resolve = nullptr) {
  struct Binding {
    const char *name;
    FARPROC SetupApiFunctions::*slot;
  };
  static const Binding bindings[] = {
      {"SetupDiGetClassDevsA", &SetupApiFunctions::getClassDevs},
      {"SetupDiEnumDeviceInterfaces", &SetupApiFunctions::enumDeviceInterfaces},
      {"SetupDiGetDeviceInterfaceDetailA", &SetupApiFunctions::getDeviceInterfaceDetail},
      {"SetupDiGetDeviceRegistryPropertyA", &SetupApiFunctions::getDeviceRegistryProperty},
      {"SetupDiDestroyDeviceInfoList", &SetupApiFunctions::destroyDeviceInfoList},
  };
  // The library is never unloaded, not even after a failed binding: the
  // next walk binds it again, and a loaded library stays for the life of
  // the process.
  HMODULE library = LoadLibraryA("setupapi.dll");
  if (!library) {
    if (missing) *missing = "setupapi.dll";
    return FALSE;
  }
  SetupApiFunctions bound = {};
  for (const Binding &binding : bindings) {
    FARPROC function = resolve ? resolve(library, binding.name) : GetProcAddress(library, binding.name);
    if (!function) {
      if (missing) *missing = binding.name;
      return FALSE;
    }
    bound.*binding.slot = function;
  }
  *functions = bound;
  return TRUE;
}

}  // namespace port
}  // namespace qav
