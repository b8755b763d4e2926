// Registry fixtures that look like installed products of the family:
//
//   ProductMachine m(View::Reg32);
//   m.hardware("Vantrel-1553-API", "6.40", {pciBoard("Board0", "Lomberth-1553", "0"),
//                                           pciBoard("Board1", "Tumsley-1553", "1")});
//   m.software("Vantrel-1553", "6.52").serial("VNP52-0001");
//
// Each product is written under one maker root in the registry view that the
// code under test reads for the Windows version it runs under (the 32-bit
// view under 64-bit Windows, the native one under 32-bit Windows). The
// machine starts and ends without the family's keys and WinRT parameters.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "regfixture.h"

namespace qavtest {

// One board key under a hardware product's "Hardware" key. Empty texts are
// not written; use `values` for a text that must exist though empty.
struct BoardEntry {
  std::string key = "Board0";
  std::string board_type;                        // "BoardType"
  std::string device;                            // "WinRT Device"
  std::map<std::string, std::string> values;     // further text values (DriverType, ...)
  bool flex_setup = false;                       // writes "FlexSetup"
};

BoardEntry board(const std::string &key, const std::string &board_type, const std::string &device);
BoardEntry board(const std::string &key, const std::string &board_type, const std::string &device,
                std::map<std::string, std::string> values);

// WinRT device parameters of an ISA board; unset numbers are not written.
struct WinRTParams {
  bool has_memory = false;
  DWORD memory_address = 0, memory_count = 0;
  bool has_io = false;
  DWORD io_address = 0, io_count = 0;
  bool has_irq = false;
  DWORD irq = 0;
};

enum class WinRTForm { NT, Win9x };

class ProductMachine;

// The key of one product, to add values or subkeys to.
class ProductKey {
 public:
  ProductKey(ProductMachine &machine, std::string path) : machine_(machine), path_(std::move(path)) {}
  const std::string &path() const { return path_; }
  ProductKey &version(const std::string &version);                 // "Version" value
  ProductKey &versionSubkey(const std::string &name);              // a subkey
  ProductKey &serial(const std::string &serial);                   // "SerialNumber"
  ProductKey &text(const std::string &name, const std::string &value);
  ProductKey &number(const std::string &name, DWORD value);
  ProductKey &addBoard(const BoardEntry &board_entry);
  ProductKey &hardwareKey();                                       // an empty "Hardware" key

 private:
  ProductMachine &machine_;
  std::string path_;
};

class ProductMachine {
 public:
  explicit ProductMachine(View view);
  ~ProductMachine();
  ProductMachine(const ProductMachine &) = delete;
  ProductMachine &operator=(const ProductMachine &) = delete;

  View view() const { return view_; }
  // A product key under root (kArvendaleRoot or kZelkRoot); nothing else written.
  ProductKey product(const std::string &name, const char *root = kArvendaleRoot);
  // A software product installed as a version subkey.
  ProductKey software(const std::string &name, const std::string &version,
                      const char *root = kArvendaleRoot);
  // A hardware product installed as a version subkey, with its boards.
  ProductKey hardware(const std::string &name, const std::string &version,
                      const std::vector<BoardEntry> &boards, const char *root = kArvendaleRoot);
  void winrt(WinRTForm form, long device, const WinRTParams &params);

  static void wipe();

 private:
  View view_;
};

// The WinRT service keys that hold the device parameters of each form.
extern const char kWinRTServiceNT[];
extern const char kWinRTService9x[];

}  // namespace qavtest
