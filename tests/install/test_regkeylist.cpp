// The registry key list, driven through the exports in a fresh process, on
// a registry laid out like a real installation: Plug and Play enumeration
// keys of the family's boards, WinRT device parameters, SharedDLLs counters
// and the maker's option values, under 32-bit and 64-bit Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "process.h"
#include "qav_install.h"
#include "regfixture.h"
#include "regkeylist.h"

using namespace qavtest;

namespace {

const std::string kEnum = "System\\CurrentControlSet\\Enum";
const std::string kPciDev = kEnum + "\\PCI\\VEN_1AE5&DEV_0006&SUBSYS_00061AE5&REV_01\\4&2b8a3f&0&00E0";
const std::string kPciLower = kEnum + "\\PCI\\ven_1ae5&dev_0010&subsys_1\\inst1";
const std::string kPciOther = kEnum + "\\PCI\\VEN_8086&DEV_1234&SUBSYS_0\\inst";
const std::string kUsbDev = kEnum + "\\USB\\VID_2A7C&PID_0296\\SN0042";
const std::string kWinRT = "System\\CurrentControlSet\\Services\\WinRT";
const std::string kSection0 = kWinRT + "\\WinRTdev0\\Parameters\\Section0";
const std::string kSection3 = kWinRT + "\\WinRTdev3\\Parameters\\Section0";
const std::string kWinRT1 = "System\\CurrentControlSet\\Services\\WinRT1";
const std::string kPcmcia = "System\\CurrentControlSet\\Services\\PCMCIA\\Database\\Arvendale Engineering";
const std::string kSharedDlls = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";

HKEY openRaw(View view, const std::string &path) {
  REGSAM flag = view == View::Reg32 ? KEY_WOW64_32KEY : view == View::Reg64 ? KEY_WOW64_64KEY : 0;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | flag, &k) != ERROR_SUCCESS)
    return nullptr;
  return k;
}

bool keyExists(View view, const std::string &path) {
  HKEY k = openRaw(view, path);
  if (k) RegCloseKey(k);
  return k != nullptr;
}

// Keys and values put into the registry by one test; every key that did not
// exist before is removed again with all below it.
class MachineRegistry {
 public:
  MachineRegistry() { CleanMakerRoots::wipe(); }
  ~MachineRegistry() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) regDeleteTree(it->first, it->second);
    CleanMakerRoots::wipe();
  }
  MachineRegistry(const MachineRegistry &) = delete;
  MachineRegistry &operator=(const MachineRegistry &) = delete;

  void key(View view, const std::string &path) {
    size_t at = 0;
    while (at != std::string::npos) {
      at = path.find('\\', at + 1);
      const std::string part = path.substr(0, at);
      if (!keyExists(view, part)) {
        made_.push_back({view, part});
        break;
      }
    }
    ASSERT_TRUE(regCreateKey(view, path)) << path;
  }
  void sz(View view, const std::string &path, const std::string &name, const std::string &value) {
    key(view, path);
    ASSERT_TRUE(regSetString(view, path, name, value)) << path << "\\" << name;
  }
  void dword(View view, const std::string &path, const std::string &name, DWORD value) {
    key(view, path);
    ASSERT_TRUE(regSetDword(view, path, name, value)) << path << "\\" << name;
  }
  // Exactly these bytes: Windows counts a terminator into a text value when
  // a 0 follows the bytes it is given, so a byte other than 0 follows them.
  void raw(View view, const std::string &path, const std::string &name, DWORD type,
           const std::string &bytes) {
    key(view, path);
    const std::string followed = bytes + 'x';
    ASSERT_TRUE(regSetBinary(view, path, name, type, followed.data(), static_cast<DWORD>(bytes.size())))
        << path << "\\" << name;
  }

 private:
  std::vector<std::pair<View, std::string>> made_;
};

struct RegLine {
  std::string name, type, value;
  bool operator==(const RegLine &o) const { return name == o.name && type == o.type && value == o.value; }
};
std::ostream &operator<<(std::ostream &os, const RegLine &l) {
  return os << "{" << l.name << " | " << l.type << " | " << l.value << "}";
}

struct RegRun {
  std::string head;
  std::vector<RegLine> records;
  std::string last_error;
  std::string raw;
};

RegRun runRegs(const std::string &windows, const std::string &call) {
  ProcessResult r = runHelper("lists_helper.exe", windows, call, 60000);
  EXPECT_TRUE(r.started && !r.timed_out) << call;
  RegRun run;
  run.raw = r.output;
  size_t pos = 0;
  while (pos < r.output.size()) {
    size_t end = r.output.find('\n', pos);
    std::string line = r.output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? r.output.size() : end + 1;
    if (line.rfind("R|", 0) == 0) {
      // Names may hold '|'-free text only in these fixtures; the value is last.
      size_t a = line.find('|', 2), b = line.find('|', a + 1);
      run.records.push_back({line.substr(2, a - 2), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    } else if (line.rfind("lasterror=", 0) == 0) {
      run.last_error = line.substr(10);
    } else if (run.head.empty()) {
      run.head = line;
    }
  }
  return run;
}

// A machine with two PCI boards and a USB device of the family, a foreign
// PCI card, WinRT device parameters, shared-library counters and options.
// maker_view: where the 32-bit programs' Software keys lie for the Windows
// under test (the 32-bit view on 64-bit Windows, the only view on 32-bit).
void layInstallation(MachineRegistry &m, View maker_view) {
  m.sz(View::Native, kPciDev, "DeviceDesc", "%s%n Elbonne-ARINC");
  m.sz(View::Native, kPciDev, "Service", "qavwdvnx");
  m.sz(View::Native, kPciDev, "LocationInformation", "PCI bus 3, device 0, function 0");
  m.sz(View::Native, kPciDev, "HardwareID", "not a listed value");
  m.sz(View::Native, kPciDev + "\\Control", "ActiveService", "qavwdvnx");
  m.dword(View::Native, kPciDev + "\\Control", "DeviceReference", 0x1234);
  m.raw(View::Native, kPciDev + "\\Control", "AllocConfig", 8 /* REG_RESOURCE_LIST */,
        std::string("\x01\x00\x00\x00\x05\x00\x00\x00", 8));
  m.sz(View::Native, kPciLower, "DeviceDesc", "Ivrenne-ARINC");
  m.sz(View::Native, kPciOther, "DeviceDesc", "someone else's card");
  m.sz(View::Native, kUsbDev, "DeviceDesc", "Zoffey-1553");
  m.sz(View::Native, kUsbDev, "Service", "zelkusbvnx");
  m.sz(View::Native, kUsbDev, "LocationInformation", "Port_#0001.Hub_#0003");
  // Another vendor's subkey whose name does not fit the 128-character buffer.
  m.sz(View::Native, kEnum + "\\PCI\\VEN_1AE5&DEV_0006&" + std::string(150, 'S') + "\\inst",
       "DeviceDesc", "over-long subkey name");

  m.dword(View::Native, kSection0, "MemoryBase", 0xD0000);
  m.sz(View::Native, kSection0, "Port", "0x300");
  m.raw(View::Native, kSection0, "Blob", REG_BINARY, "\x01\x02");
  m.sz(View::Native, kSection0, "Long", std::string(200, 'L'));
  m.sz(View::Native, kSection0, "Exact", std::string(127, 'E'));  // 128 bytes with its terminator
  m.raw(View::Native, kSection0, "Unterminated", REG_SZ, std::string(128, 'U'));
  m.raw(View::Native, kSection0, "NoTerm", REG_SZ, "abc");
  m.raw(View::Native, kSection0, "Multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5));
  m.raw(View::Native, kSection0, "Expand", REG_EXPAND_SZ, std::string("%windir%\0", 9));
  m.raw(View::Native, kSection0, "Short", REG_DWORD, std::string("\x07\x00", 2));
  m.raw(View::Native, kSection0, "Wide", REG_DWORD, std::string("\x07\x00\x00\x00\x00\x00\x00\x00", 8));
  m.dword(View::Native, kSection0, std::string(600, 'V'), 9);  // another vendor's over-long name
  m.dword(View::Native, kSection0, "%s%n", 7);
  m.dword(View::Native, kSection3, "Irq", 5);

  m.dword(maker_view, kSharedDlls, "C:\\WINDOWS\\system32\\vnapi32.dll", 3);
  m.dword(maker_view, kSharedDlls, "C:\\WINDOWS\\system32\\myvnapi32.dll", 1);
  m.dword(maker_view, kSharedDlls, "vnapi32.dll", 1);  // no folder: not a library path
  m.dword(maker_view, kSharedDlls, "C:\\WINDOWS\\system32\\qav_install.dll", 2);
  m.dword(maker_view, kSharedDlls, "C:\\WINDOWS\\system32\\QAV_UNINSTALL.DLL", 2);
  m.dword(maker_view, kSharedDlls, "C:\\WINDOWS\\system32\\other.dll", 1);
  if (maker_view == View::Reg32) {
    m.dword(View::Reg64, kSharedDlls, "C:\\Windows\\System32\\qav_install_64.dll", 1);
    m.dword(View::Reg64, kSharedDlls, "C:\\Windows\\System32\\qav_install.dll", 1);
  }
  m.dword(maker_view, "Software\\Arvendale Engineering", "DisableDeviceMapping", 1);
  m.sz(maker_view, "Software\\Arvendale Engineering", "Unrelated", "not an option");
  m.sz(maker_view, "Software\\Zelk Quellmar", "ProductListOverrideDirectory", "d:\\overrides");
  m.raw(maker_view, "Software\\Zelk Quellmar", "DisplayInstallCheckParams", REG_BINARY, "\x01");
}

std::vector<RegLine> sortedByName(std::vector<RegLine> v) {
  std::sort(v.begin(), v.end(), [](const RegLine &a, const RegLine &b) {
    return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;  // byte order
  });
  return v;
}

std::vector<RegLine> enumAndWinRTRecords(bool windows64) {
  std::vector<RegLine> v = {
      {kPciDev + "\\DeviceDesc", "1", "%s%n Elbonne-ARINC"},
      {kPciDev + "\\Service", "1", "qavwdvnx"},
      {kPciDev + "\\LocationInformation", "1", "PCI bus 3, device 0, function 0"},
      {kPciDev + "\\Control\\ActiveService", "1", "qavwdvnx"},
      {kPciDev + "\\Control\\DeviceReference", "4", "4660"},
      {kPciLower + "\\DeviceDesc", "1", "Ivrenne-ARINC"},
      {kUsbDev + "\\DeviceDesc", "1", "Zoffey-1553"},
      {kUsbDev + "\\Service", "1", "zelkusbvnx"},
      {kSection0 + "\\MemoryBase", "4", "851968"},
      {kSection0 + "\\Port", "1", "0x300"},
      {kSection0 + "\\Exact", "1", std::string(127, 'E')},
      {kSection0 + "\\NoTerm", "1", "abc"},
      {kSection0 + "\\%s%n", "4", "7"},
      {kSection3 + "\\Irq", "4", "5"},
  };
  // Resource lists are listed on 64-bit Windows only.
  if (windows64) v.push_back({kPciDev + "\\Control\\AllocConfig", "0", "-"});
  return v;
}

}  // namespace

TEST(RegistryKeyList, LayoutOfTheRecord) {
  // The record is byte-packed in both builds: n-th record at 4 + 641 n.
  RegistryKeyList list;
  EXPECT_EQ(reinterpret_cast<char *>(&list.records[1]) - reinterpret_cast<char *>(&list), 4 + 641);
  EXPECT_EQ(reinterpret_cast<char *>(&list.records[255].value) - reinterpret_cast<char *>(&list),
            4 + 641 * 255 + 513);
  EXPECT_EQ(qav::kRegistryPatternCount, 28);
}

TEST(RegistryKeyList, InstallationOn64BitWindows) {
  if (windowsBits(kDefaultWindows) != 64) GTEST_SKIP() << "this Windows is 32-bit";
  MachineRegistry m;
  layInstallation(m, View::Reg32);
  RegRun r = runRegs(kDefaultWindows, "regs 1");
  std::vector<RegLine> want = enumAndWinRTRecords(true);
  const std::string wow = "Software\\Wow6432Node\\";
  want.push_back({wow + "Microsoft\\Windows\\CurrentVersion\\SharedDLLs\\C:\\WINDOWS\\system32\\vnapi32.dll", "4", "3"});
  want.push_back({"Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs\\C:\\Windows\\System32\\qav_install_64.dll", "4", "1"});
  want.push_back({wow + "Arvendale Engineering\\DisableDeviceMapping", "4", "1"});
  want.push_back({wow + "Zelk Quellmar\\ProductListOverrideDirectory", "1", "d:\\overrides"});
  EXPECT_EQ(r.head, "regs=1 count=" + std::to_string(want.size())) << r.raw;
  EXPECT_EQ(r.records, sortedByName(want));
  // Names beginning "Software\" come before names beginning "System\".
  ASSERT_FALSE(r.records.empty());
  EXPECT_EQ(r.records.front().name.rfind("Software\\", 0), 0u);
  EXPECT_EQ(r.records.back().name.rfind("System\\", 0), 0u);

  RegRun legacy = runRegs(kDefaultWindows, "regs1");
  EXPECT_EQ(legacy.head, "regs1=1 count=" + std::to_string(want.size()));
  EXPECT_EQ(legacy.records, r.records);
}

TEST(RegistryKeyList, InstallationOn32BitWindows) {
  MachineRegistry m;
  layInstallation(m, View::Native);
  // The 32-bit editions of Vista and 7 list the same (NT 6 has its own rows
  // of the same keys).
  for (const char *windows : {"winxp", "win2k", "vista", kDefaultWindows}) {
    if (std::string(windows) != "winxp" && std::string(windows) != "win2k" && windowsBits(windows) != 32) continue;
    RegRun r = runRegs(windows, "regs 1");
    std::vector<RegLine> want = enumAndWinRTRecords(false);
    const std::string shared = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs\\C:\\WINDOWS\\system32\\";
    // 32-bit Windows keeps the counters of the installation library.
    want.push_back({shared + "vnapi32.dll", "4", "3"});
    want.push_back({shared + "qav_install.dll", "4", "2"});
    want.push_back({shared + "QAV_UNINSTALL.DLL", "4", "2"});
    want.push_back({"Software\\Arvendale Engineering\\DisableDeviceMapping", "4", "1"});
    want.push_back({"Software\\Zelk Quellmar\\ProductListOverrideDirectory", "1", "d:\\overrides"});
    EXPECT_EQ(r.head, "regs=1 count=" + std::to_string(want.size())) << windows << "\n" << r.raw;
    EXPECT_EQ(r.records, sortedByName(want)) << windows;
  }
}

TEST(RegistryKeyList, WindowsNT4Keys) {
  MachineRegistry m;
  m.dword(View::Native, kPcmcia + "\\Fallorn-ARINC", "CardMemorySize", 0x1000);
  m.dword(View::Native, kWinRT1 + "\\Parameters", "InterruptNumber", 7);
  m.dword(View::Native, kSection3, "Irq", 5);
  m.sz(View::Native, kPciDev, "DeviceDesc", "Elbonne-ARINC");  // no Plug and Play on NT 4
  RegRun r = runRegs("nt40", "regs 1");
  EXPECT_EQ(r.head, "regs=1 count=3") << r.raw;
  EXPECT_EQ(r.records, sortedByName({{kPcmcia + "\\Fallorn-ARINC\\CardMemorySize", "4", "4096"},
                                     {kWinRT1 + "\\Parameters\\InterruptNumber", "4", "7"},
                                     {kSection3 + "\\Irq", "4", "5"}}));
}

TEST(RegistryKeyList, Windows9xKeys) {
  // Windows 9x keeps its enumeration keys at "Enum" and the WinRT keys below
  // "Services\Class"; the NT forms of both are not looked at there.
  MachineRegistry m;
  const std::string pci9x = "Enum\\PCI\\VEN_1AE5&DEV_0006&SUBSYS_00061AE5&REV_01\\BUS_03&DEV_00";
  const std::string usb9x = "Enum\\USB\\VID_2A7C&PID_0296\\SN0042";
  const std::string class9x = "System\\CurrentControlSet\\Services\\Class\\WinRT";
  m.sz(View::Native, pci9x, "DeviceDesc", "Elbonne-ARINC");
  m.sz(View::Native, pci9x, "Driver", "WinRT\\0004");
  m.sz(View::Native, pci9x, "Service", "not looked at on 9x");
  m.sz(View::Native, usb9x, "DeviceDesc", "Zoffey-1553");
  m.sz(View::Native, usb9x, "LocationInformation", "not looked at on 9x");
  m.dword(View::Native, class9x + "\\WinRTdev2\\Parameters\\Section0", "Irq", 10);
  m.sz(View::Native, class9x + "\\0004", "DriverDesc", "WinRT");
  m.sz(View::Native, kPciDev, "DeviceDesc", "an NT key");
  m.dword(View::Native, kSection3, "Irq", 5);
  m.dword(View::Native, "Software\\Arvendale Engineering", "DisableDeviceMapping", 1);
  RegRun r = runRegs("win98", "regs 1");
  const std::vector<RegLine> want = {
      {pci9x + "\\DeviceDesc", "1", "Elbonne-ARINC"},
      {pci9x + "\\Driver", "1", "WinRT\\0004"},
      {usb9x + "\\DeviceDesc", "1", "Zoffey-1553"},
      {class9x + "\\WinRTdev2\\Parameters\\Section0\\Irq", "4", "10"},
      {class9x + "\\0004\\DriverDesc", "1", "WinRT"},
      {"Software\\Arvendale Engineering\\DisableDeviceMapping", "4", "1"},
  };
  EXPECT_EQ(r.head, "regs=1 count=" + std::to_string(want.size())) << r.raw;
  EXPECT_EQ(r.records, sortedByName(want));
}

TEST(RegistryKeyList, ListLimitKeepsRawUnsortedRecords) {
  MachineRegistry m;
  char name[16];
  for (int i = 0; i < 255; ++i) {
    snprintf(name, sizeof name, "v%03d", i);
    m.dword(View::Native, kSection0, name, static_cast<DWORD>(i));
  }
  m.dword(View::Reg32, "Software\\Arvendale Engineering", "DisableDeviceMapping", 1);
  RegRun full = runRegs(kDefaultWindows, "regs 1");
  EXPECT_EQ(full.head, "regs=1 count=256") << full.last_error;

  // The 257th value fails the call; the 256 found stay as they were found.
  m.dword(View::Reg64, kSharedDlls, "C:\\Windows\\System32\\vnapi64.dll", 1);
  RegRun over = runRegs(kDefaultWindows, "regs 1");
  EXPECT_EQ(over.head, "regs=0 count=256");
  EXPECT_EQ(over.last_error, "too many QAV registry keys to enumerate");
  ASSERT_EQ(over.records.size(), 256u);
  // On 32-bit Windows both views are the one registry, so the shared-library
  // counters (listed first) come in before the option.
  const RegLine last = onWindows64()
                          ? RegLine{"Software32\\Arvendale Engineering\\DisableDeviceMapping", "4", "1"}
                          : RegLine{"Software32\\" + kSharedDlls.substr(9) + "\\C:\\Windows\\System32\\vnapi64.dll", "4", "1"};
  EXPECT_EQ(over.records.back(), last);
  for (int i = 0; i < 255; ++i) EXPECT_EQ(over.records[i].name.rfind(kSection0 + "\\v", 0), 0u);
}

TEST(RegistryKeyList, ListLimitInTheEnumerationKeysKeepsTheRowOrder) {
  // 90 instances with three listed values each: the rows are filled one
  // after the other (every DeviceDesc, then every Service, then the
  // ActiveService values until the list is full), in the order Windows
  // gives the instances.
  MachineRegistry m;
  const std::string device = kEnum + "\\PCI\\VEN_1AE5&DEV_0006&SUBSYS_00061AE5&REV_01";
  char inst[16];
  for (int i = 0; i < 90; ++i) {
    snprintf(inst, sizeof inst, "\\inst%03d", i);
    m.sz(View::Native, device + inst, "DeviceDesc", "Elbonne-ARINC");
    m.sz(View::Native, device + inst, "Service", "qavwdvnx");
    m.sz(View::Native, device + inst + "\\Control", "ActiveService", "qavwdvnx");
  }
  RegRun r = runRegs(kDefaultWindows, "regs 1");
  EXPECT_EQ(r.head, "regs=0 count=256");
  EXPECT_EQ(r.last_error, "too many QAV registry keys to enumerate");
  ASSERT_EQ(r.records.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    const int row = i / 90, n = i % 90;
    snprintf(inst, sizeof inst, "\\inst%03d", n);
    const char *value = row == 0 ? "\\DeviceDesc" : row == 1 ? "\\Service" : "\\Control\\ActiveService";
    EXPECT_EQ(r.records[i], (RegLine{device + inst + value, "1", row == 0 ? "Elbonne-ARINC" : "qavwdvnx"})) << i;
  }
}

TEST(RegistryKeyList, RefusedCalls) {
  struct Case {
    const char *args;
    const char *head;
    const char *error;
  } cases[] = {
      {"noinit regs 1", "regs=0", "call QAV_DLL_InitLibrary before using this routine"},
      {"noinit regs1", "regs1=0", "call QAV_DLL_InitLibrary before using this routine"},
      {"regs 2", "regs=0", "an invalid list version parameter value was supplied"},
      {"regs 0", "regs=0", "an invalid list version parameter value was supplied"},
      {"regsnull", "regsnull=0", "invalid null parameter was supplied to QAV_DLL_GetRegistryKeyListEx"},
  };
  for (const Case &c : cases) {
    RegRun r = runRegs(kDefaultWindows, c.args);
    // The caller's list stays as it was (filled with 0xCC).
    EXPECT_EQ(r.head, std::string(c.head) + " count=-858993460") << c.args;
    EXPECT_EQ(r.last_error, c.error) << c.args;
  }
}
