// SetupAPI as the simulated machine offers it: the platform's functions, the
// fault table in front of each, and the two PCI location properties that the
// platform does not report answered from the device's Enum key.
#include <windows.h>
#include <setupapi.h>

#include <cstring>

#include "driver.h"
#include "setupapi_bind.h"

namespace qavsim {

namespace {

using GetClassDevsFn = HDEVINFO(WINAPI *)(const GUID *, PCSTR, HWND, DWORD);
using EnumInterfacesFn = BOOL(WINAPI *)(HDEVINFO, PSP_DEVINFO_DATA, const GUID *, DWORD, PSP_DEVICE_INTERFACE_DATA);
using InterfaceDetailFn = BOOL(WINAPI *)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_A,
                                         DWORD, PDWORD, PSP_DEVINFO_DATA);
using GetPropertyFn = BOOL(WINAPI *)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD, PDWORD);
using DestroyListFn = BOOL(WINAPI *)(HDEVINFO);
using InstanceIdFn = BOOL(WINAPI *)(HDEVINFO, PSP_DEVINFO_DATA, PSTR, DWORD, PDWORD);

// The platform's SetupAPI functions, bound once by bindSimulatedSetupApi; each wrapper below calls
// them after its fault check.
qav::port::SetupApiFunctions platform;
InstanceIdFn instanceId = nullptr;

// Casts through void* to turn a FARPROC into the wanted function pointer type.
template <typename Fn>
Fn as(FARPROC function) {
  return reinterpret_cast<Fn>(reinterpret_cast<void *>(function));
}

// The fault's error for this call of `code`, or 0.
DWORD faultFor(DWORD code) {
  // Each call takes the machine lock, and failingFault counts the call against every fail fault of
  // the code; an unreachable machine means no fault.
  MachineLock lock;
  return lock.state ? failingFault(lock.state, code) : 0;
}

BOOL failWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A fault answers INVALID_HANDLE_VALUE with the fault's error as last error, the way this function
// reports failure, and the platform is not called.
HDEVINFO WINAPI getClassDevs(const GUID *guid, PCSTR enumerator, HWND parent, DWORD flags) {
  if (DWORD error = faultFor(kSetupGetClassDevs)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return as<GetClassDevsFn>(platform.getClassDevs)(guid, enumerator, parent, flags);
}

BOOL WINAPI enumInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID *guid, DWORD index,
                           PSP_DEVICE_INTERFACE_DATA data) {
  if (DWORD error = faultFor(kSetupEnumInterfaces)) return failWith(error);
  return as<EnumInterfacesFn>(platform.enumDeviceInterfaces)(set, info, guid, index, data);
}

BOOL WINAPI interfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                            DWORD size, PDWORD required, PSP_DEVINFO_DATA info) {
  if (DWORD error = faultFor(kSetupInterfaceDetail)) return failWith(error);
  return as<InterfaceDetailFn>(platform.getDeviceInterfaceDetail)(set, data, detail, size, required, info);
}

// A REG_DWORD of the device's Enum key.
BOOL enumKeyWord(HDEVINFO set, PSP_DEVINFO_DATA info, const char *value_name, DWORD *value) {
  // The Enum key path is the fixed prefix plus the instance ID, which fits in path since the
  // prefix is shorter than 64 bytes; a missing instanceId function or a failed lookup ends in
  // ERROR_INVALID_DATA.
  char id[512] = "";
  if (!instanceId || !instanceId(set, info, id, sizeof id, nullptr)) return failWith(ERROR_INVALID_DATA);
  char path[sizeof id + 64];
  strcpy(path, "System\\CurrentControlSet\\Enum\\");
  strcat(path, id);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return failWith(ERROR_INVALID_DATA);
  DWORD type = 0;
  DWORD size = sizeof *value;
  LONG status = RegQueryValueExA(key, value_name, nullptr, &type, reinterpret_cast<BYTE *>(value), &size);
  RegCloseKey(key);
  // Only an exact 4-byte REG_DWORD is taken; any other type or size is ERROR_INVALID_DATA.
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof *value) return failWith(ERROR_INVALID_DATA);
  return TRUE;
}

BOOL WINAPI getProperty(HDEVINFO set, PSP_DEVINFO_DATA info, DWORD property, PDWORD data_type, PBYTE buffer,
                        DWORD size, PDWORD required) {
  // Two fault checks run: first one for every property request, then one for this property's own
  // code, so a test can fail either all reads or one property.
  if (DWORD error = faultFor(kSetupGetProperty)) return failWith(error);
  if (DWORD error = faultFor(setupPropertyCode(property))) return failWith(error);
  if (property == SPDRP_BUSNUMBER || property == SPDRP_ADDRESS) {
    DWORD value = 0;
    if (!enumKeyWord(set, info, property == SPDRP_BUSNUMBER ? "BusNumber" : "Address", &value)) return FALSE;
    // required is set before the size check, so a caller asking with a buffer too small learns the
    // 4 bytes it needs along with ERROR_INSUFFICIENT_BUFFER.
    if (required) *required = sizeof value;
    if (size < sizeof value) return failWith(ERROR_INSUFFICIENT_BUFFER);
    if (data_type) *data_type = REG_DWORD;
    memcpy(buffer, &value, sizeof value);
    return TRUE;
  }
  return as<GetPropertyFn>(platform.getDeviceRegistryProperty)(set, info, property, data_type, buffer, size,
                                                               required);
}

BOOL WINAPI destroyList(HDEVINFO set) {
  DWORD error = faultFor(kSetupDestroyList);
  // The platform destroy runs even when a fault is set, so the list is freed and only the answer
  // reports the fault.
  BOOL destroyed = as<DestroyListFn>(platform.destroyDeviceInfoList)(set);
  if (error) return failWith(error);
  return destroyed;
}

// Binding a function fails from the fault table after the library was
// loaded, as a function missing from the loaded library does.
FARPROC resolveWithFaults(HMODULE library, const char *name) {
  struct Binding {
    DWORD code;
    const char *name;
  };
  // The five functions the wrappers stand in front of; any other name goes straight to
  // GetProcAddress.
  static const Binding bindings[] = {
      {kSetupGetClassDevs, "SetupDiGetClassDevsA"},
      {kSetupEnumInterfaces, "SetupDiEnumDeviceInterfaces"},
      {kSetupInterfaceDetail, "SetupDiGetDeviceInterfaceDetailA"},
      {kSetupGetProperty, "SetupDiGetDeviceRegistryPropertyA"},
      {kSetupDestroyList, "SetupDiDestroyDeviceInfoList"},
  };
  for (const Binding &binding : bindings) {
    if (strcmp(binding.name, name) != 0) continue;
    // A bind fault returns nullptr with the fault's error as last error, as GetProcAddress does
    // for a missing export.
    if (DWORD error = faultFor(setupBindCode(binding.code))) {
      SetLastError(error);
      return nullptr;
    }
  }
  return GetProcAddress(library, name);
}

}  // namespace

BOOL bindSimulatedSetupApi(qav::port::SetupApiFunctions *functions, const char **missing) {
  // A load fault reports "setupapi.dll" as what is missing and binds nothing.
  if (DWORD error = faultFor(kSetupLoadLibrary)) {
    if (missing) *missing = "setupapi.dll";
    return failWith(error);
  }
  if (!qav::port::bindSetupApiFromSystem(&platform, missing, resolveWithFaults)) return FALSE;
  // The instance ID function is looked up without the fault table; when it is not found, the two
  // location properties fail with ERROR_INVALID_DATA.
  instanceId = reinterpret_cast<InstanceIdFn>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("setupapi.dll"), "SetupDiGetDeviceInstanceIdA")));
  // The port gets the wrappers, not the platform functions, so every call it makes passes through
  // the fault table.
  functions->getClassDevs = reinterpret_cast<FARPROC>(getClassDevs);
  functions->enumDeviceInterfaces = reinterpret_cast<FARPROC>(enumInterfaces);
  functions->getDeviceInterfaceDetail = reinterpret_cast<FARPROC>(interfaceDetail);
  functions->getDeviceRegistryProperty = reinterpret_cast<FARPROC>(getProperty);
  functions->destroyDeviceInfoList = reinterpret_cast<FARPROC>(destroyList);
  return TRUE;
}

}  // namespace qavsim
