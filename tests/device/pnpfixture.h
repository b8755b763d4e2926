// Device interfaces of the WinRT WDM interface class as the platform's
// SetupAPI finds them in the registry, written with plain registry calls:
//
//   PnpMachine pnp;
//   std::string path = pnp.add(pciDevice("VEN_1AE5&DEV_0256", 2, 3, 0));
//
// gives a present PCI device at bus 2, device 3, function 0 whose service is
// the WinRT service, and returns the interface path SetupAPI reports for it.
// The interface class and its device keys are removed when the machine is
// made and when it ends.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "regfixture.h"

namespace qavtest {

// The WinRT WDM interface class as the library's callers know it.
constexpr char kWinRTInterfaceClass[] = "{5a2f3c10-8e4b-4d2a-9c61-7b3e0f1a2d44}";

struct PnpDevice {
  std::string enumerator = "PCI";        // "PCI" or "PCMCIA"
  std::string device_id;                 // the id part of the instance id ("VEN_1AE5&DEV_0256&SUBSYS_...")
  std::string instance;                  // the last part of the instance id
  std::string service = "ArvendaleDev";  // empty: no Service value
  std::string hardware_ids;              // REG_MULTI_SZ bytes, NULs included
  bool has_bus = true;
  DWORD bus = 0;
  bool has_address = true;
  DWORD address = 0;
};

// The hardware ids as a multi-string: each id, its NUL, and the closing NUL.
inline std::string multiString(const std::vector<std::string> &ids) {
  std::string bytes;
  for (const std::string &id : ids) bytes += id + std::string(1, '\0');
  return bytes + std::string(1, '\0');
}

// A PCI device whose hardware ids are the id with a subsystem part and the
// same id without it, as Windows reports them.
inline PnpDevice pciDevice(const std::string &id, DWORD bus, DWORD dev, DWORD func) {
  PnpDevice d;
  d.device_id = id + "&SUBSYS_00011AE5";
  d.instance = "4&B" + std::to_string(bus) + "D" + std::to_string(dev) + "F" + std::to_string(func);
  d.hardware_ids = multiString({"PCI\\" + id + "&SUBSYS_00011AE5", "PCI\\" + id});
  d.bus = bus;
  d.address = (dev << 16) | func;
  return d;
}

inline PnpDevice pcmciaDevice(const std::string &id, int n) {
  PnpDevice d;
  d.enumerator = "PCMCIA";
  d.device_id = id;
  d.instance = "CARD" + std::to_string(n);
  d.hardware_ids = multiString({"PCMCIA\\" + id});
  d.has_bus = d.has_address = false;
  return d;
}

class PnpMachine {
 public:
  PnpMachine() { wipe(); }
  ~PnpMachine() { wipe(); }
  PnpMachine(const PnpMachine &) = delete;
  PnpMachine &operator=(const PnpMachine &) = delete;

  // Writes the device and its interface; returns the interface path in the
  // lower case that SetupAPI reports it in.
  std::string add(const PnpDevice &d) {
    const std::string instance_id = d.enumerator + "\\" + d.device_id + "\\" + d.instance;
    const std::string enum_key = std::string(kEnumRoot) + instance_id;
    regCreateKey(View::Native, enum_key);
    enum_keys_.push_back(std::string(kEnumRoot) + d.enumerator + "\\" + d.device_id);
    regSetString(View::Native, enum_key, "ClassGUID", "{4d36e97d-e325-11ce-bfc1-08002be10318}");
    if (!d.service.empty()) regSetString(View::Native, enum_key, "Service", d.service);
    regSetBinary(View::Native, enum_key, "HardwareID", REG_MULTI_SZ, d.hardware_ids.data(),
                 static_cast<DWORD>(d.hardware_ids.size()));
    if (d.has_bus) regSetDword(View::Native, enum_key, "BusNumber", d.bus);
    if (d.has_address) regSetDword(View::Native, enum_key, "Address", d.address);

    std::string link = instance_id;
    for (char &c : link)
      if (c == '\\') c = '#';
    const std::string interface_key =
        std::string(kClassRoot) + kWinRTInterfaceClass + "\\##?#" + link + "#" + kWinRTInterfaceClass;
    regCreateKey(View::Native, interface_key);
    regSetString(View::Native, interface_key, "DeviceInstance", instance_id);
    regCreateKey(View::Native, interface_key + "\\#");
    const std::string path = "\\\\?\\" + link + "#" + kWinRTInterfaceClass;
    regSetString(View::Native, interface_key + "\\#", "SymbolicLink", path);
    regCreateKey(View::Native, interface_key + "\\#\\Control");
    regSetDword(View::Native, interface_key + "\\#\\Control", "Linked", 1);
    std::string lower = path;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower;
  }

 private:
  static constexpr char kEnumRoot[] = "System\\CurrentControlSet\\Enum\\";
  static constexpr char kClassRoot[] = "System\\CurrentControlSet\\Control\\DeviceClasses\\";

  void wipe() {
    regDeleteTree(View::Native, std::string(kClassRoot) + kWinRTInterfaceClass);
    for (const std::string &key : enum_keys_) regDeleteTree(View::Native, key);
    enum_keys_.clear();
  }

  std::vector<std::string> enum_keys_;
};

}  // namespace qavtest
