// Registry fixtures written with plain Win32 calls and an explicit view, so
// that a test states exactly where its data lies, independent of the code
// under test.
#pragma once

#include <windows.h>
#include <string>
#include <vector>

namespace qavtest {

enum class View { Native, Reg32, Reg64 };

// HKLM paths of the maker roots as they appear in the 32-bit view.
extern const char kArvendaleRoot[];  // "Software\\Arvendale Engineering"
extern const char kZelkRoot[];       // "Software\\Zelk Quellmar"

bool regCreateKey(View view, const std::string &path);
bool regDeleteTree(View view, const std::string &path);
bool regSetString(View view, const std::string &path, const std::string &name,
                  const std::string &value, DWORD type = REG_SZ);
bool regSetDword(View view, const std::string &path, const std::string &name, DWORD value);
bool regSetBinary(View view, const std::string &path, const std::string &name, DWORD type,
                  const void *data, DWORD size);
bool regValueExistsRaw(View view, const std::string &path, const std::string &name);

// Removes both maker roots from both views when created and when destroyed,
// so that every test starts from a machine without the product family.
class CleanMakerRoots {
 public:
  CleanMakerRoots();
  ~CleanMakerRoots();
  static void wipe();
};

// Records the library's message boxes instead of showing them.
struct CapturedBox {
  std::string caption;
  unsigned type;
  std::string text;
};
class MessageBoxCapture {
 public:
  MessageBoxCapture();
  ~MessageBoxCapture();
  const std::vector<CapturedBox> &boxes() const;
};

}  // namespace qavtest
