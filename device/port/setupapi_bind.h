// Binding the five SetupAPI functions of the Plug and Play walk from the
// system's "setupapi.dll"; both bindings of the driver port start from it.
#pragma once

#include <windows.h>

#include "driverport.h"

namespace qav {
namespace port {

inline BOOL bindSetupApiFromSystem(SetupApiFunctions *functions, const char **missing) {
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
  HMODULE library = LoadLibraryA("setupapi.dll");
  if (!library) {
    if (missing) *missing = "setupapi.dll";
    return FALSE;
  }
  SetupApiFunctions bound = {};
  for (const Binding &binding : bindings) {
    FARPROC function = GetProcAddress(library, binding.name);
    if (!function) {
      DWORD error = GetLastError();
      FreeLibrary(library);
      SetLastError(error);
      if (missing) *missing = binding.name;
      return FALSE;
    }
    bound.*binding.slot = function;
  }
  // The library stays loaded: the bound functions are used for the
  // process's lifetime.
  *functions = bound;
  return TRUE;
}

}  // namespace port
}  // namespace qav
