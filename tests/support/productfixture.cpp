/*
 * Builds registry contents that look like installed products, on top of the regfixture calls.
 * ProductMachine holds the view for product keys and hands out ProductKey objects that carry a
 * reference back to it and a key path. Each ProductKey method writes at once into machine_.view()
 * and returns the same key, so calls can be chained. software and hardware build on product: first
 * the product key, then a version subkey, then board keys under "Hardware". winrt writes device
 * parameters under the two service roots in the native view whatever the machine's view is, and
 * wipe clears those roots together with both maker roots.
 */
#include "productfixture.h"

#include <cstdio>

namespace qavtest {

// Both service roots are only written and wiped in View::Native, unlike product keys, which go to
// the machine's view.
const char kWinRTServiceNT[] = "SYSTEM\\CurrentControlSet\\Services\\WinRT";
const char kWinRTService9x[] = "SYSTEM\\CurrentControlSet\\Services\\Class\\WinRT";

BoardEntry board(const std::string &key, const std::string &board_type, const std::string &device) {
  BoardEntry board_entry;
  board_entry.key = key;
  board_entry.board_type = board_type;
  board_entry.device = device;
  return board_entry;
}

// Fills the three texts through the first overload, then moves the extra values in.
BoardEntry board(const std::string &key, const std::string &board_type, const std::string &device,
                std::map<std::string, std::string> values) {
  BoardEntry board_entry = board(key, board_type, device);
  board_entry.values = std::move(values);
  return board_entry;
}

ProductKey &ProductKey::version(const std::string &version) { return text("Version", version); }

ProductKey &ProductKey::versionSubkey(const std::string &name) {
  // Creates path_\name with no values; for example, software("X", "6.52") leaves root\X\6.52 as an
  // empty key.
  regCreateKey(machine_.view(), path_ + "\\" + name);
  return *this;
}

ProductKey &ProductKey::serial(const std::string &serial) { return text("SerialNumber", serial); }

ProductKey &ProductKey::text(const std::string &name, const std::string &value) {
  regSetString(machine_.view(), path_, name, value);
  return *this;
}

// Stored as REG_DWORD.
ProductKey &ProductKey::number(const std::string &name, DWORD value) {
  regSetDword(machine_.view(), path_, name, value);
  return *this;
}

ProductKey &ProductKey::hardwareKey() {
  // Only needed when a product must have a "Hardware" key but no boards, because addBoard creates
  // the missing parents itself.
  regCreateKey(machine_.view(), path_ + "\\Hardware");
  return *this;
}

ProductKey &ProductKey::addBoard(const BoardEntry &board_entry) {
  const std::string key = path_ + "\\Hardware\\" + board_entry.key;
  regCreateKey(machine_.view(), key);
  // An empty text leaves the value absent rather than present and empty.
  if (!board_entry.board_type.empty()) regSetString(machine_.view(), key, "BoardType", board_entry.board_type);
  if (!board_entry.device.empty()) regSetString(machine_.view(), key, "WinRT Device", board_entry.device);
  // Written after "BoardType" and "WinRT Device", so an entry of `values` with one of those names
  // replaces the text written above.
  for (const auto &v : board_entry.values) regSetString(machine_.view(), key, v.first, v.second);
  // Only true writes anything, and it writes DWORD 1; false leaves "FlexSetup" absent.
  if (board_entry.flex_setup) regSetDword(machine_.view(), key, "FlexSetup", 1);
  return *this;
}

// Wiping first removes what an earlier test left behind; the destructor wipes again. wipe is
// static and ignores view_, so both views are cleared.
ProductMachine::ProductMachine(View view) : view_(view) { wipe(); }
ProductMachine::~ProductMachine() { wipe(); }

void ProductMachine::wipe() {
  CleanMakerRoots::wipe();
  regDeleteTree(View::Native, kWinRTServiceNT);
  regDeleteTree(View::Native, kWinRTService9x);
}

// Path is root + "\\" + name; for example, name "X" under kZelkRoot gives "Software\\Zelk
// Quellmar\\X".
ProductKey ProductMachine::product(const std::string &name, const char *root) {
  const std::string path = std::string(root) + "\\" + name;
  regCreateKey(view_, path);
  return ProductKey(*this, path);
}

ProductKey ProductMachine::software(const std::string &name, const std::string &version,
                                    const char *root) {
  ProductKey key = product(name, root);
  key.versionSubkey(version);
  return key;
}

ProductKey ProductMachine::hardware(const std::string &name, const std::string &version,
                                    const std::vector<BoardEntry> &boards, const char *root) {
  // Boards go under the product key's "Hardware" key, beside the version subkey and not inside it.
  ProductKey key = software(name, version, root);
  for (const BoardEntry &b : boards) key.addBoard(b);
  return key;
}

void ProductMachine::winrt(WinRTForm form, long device, const WinRTParams &params) {
  char key[256];
  // For example, WinRTForm::NT with device 2 gives kWinRTServiceNT +
  // "\\WinRTdev2\\Parameters\\Section0".
  snprintf(key, sizeof key, "%s\\WinRTdev%ld\\Parameters\\Section0",
           form == WinRTForm::NT ? kWinRTServiceNT : kWinRTService9x, device);
  regCreateKey(View::Native, key);
  // Each address and count pair is written only when its has_ flag is set; the numbers alone
  // decide nothing.
  if (params.has_memory) {
    regSetDword(View::Native, key, "MemoryAddress", params.memory_address);
    regSetDword(View::Native, key, "MemoryCount", params.memory_count);
  }
  if (params.has_io) {
    regSetDword(View::Native, key, "IoPortAddress", params.io_address);
    regSetDword(View::Native, key, "IoPortCount", params.io_count);
  }
  if (params.has_irq) regSetDword(View::Native, key, "Interrupt", params.irq);
}

}  // namespace qavtest
