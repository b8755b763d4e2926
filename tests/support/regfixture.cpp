/*
 * Thin wrappers over the Win32 registry calls on HKEY_LOCAL_MACHINE. Each takes a View, which
 * viewFlag turns into the WOW64 access flag, so a test chooses the 32-bit view, the 64-bit view or
 * the process's own view. Every function opens and closes its own key handle and reports success
 * as a bool. CleanMakerRoots builds on regDeleteTree. MessageBoxCapture sends the library's
 * message boxes into one vector at file scope.
 */
#include "regfixture.h"

#include "text.h"

namespace qavtest {

const char kArvendaleRoot[] = "Software\\Arvendale Engineering";
const char kZelkRoot[] = "Software\\Zelk Quellmar";

// Native gives no flag, so the key is reached in the process's own view, which is the 32-bit one
// for a WOW64 process.
static REGSAM viewFlag(View view) {
  switch (view) {
    case View::Reg32: return KEY_WOW64_32KEY;
    case View::Reg64: return KEY_WOW64_64KEY;
    default: return 0;
  }
}

bool regCreateKey(View view, const std::string &path) {
  HKEY k;
  // RegCreateKeyExA opens an existing key or creates it together with any missing parents; the
  // handle is needed only for this call.
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                      KEY_ALL_ACCESS | viewFlag(view), nullptr, &k, nullptr) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

bool regDeleteTree(View view, const std::string &path) {
  HKEY k;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS | viewFlag(view), &k);
  // A missing key counts as success, so wiping twice or wiping a clean machine is fine.
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) return false;
  // A null subkey removes only what the key holds; the key itself is deleted through its parent
  // below.
  RegDeleteTreeA(k, nullptr);
  RegCloseKey(k);
  // Splits at the last backslash: "A\\B\\C" gives parent "A\\B" and leaf "C".
  std::string parent = path.substr(0, path.find_last_of('\\'));
  std::string leaf = path.substr(path.find_last_of('\\') + 1);
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_ALL_ACCESS | viewFlag(view), &k) !=
      ERROR_SUCCESS)
    return false;
  rc = RegDeleteKeyA(k, leaf.c_str());
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

bool regSetBinary(View view, const std::string &path, const std::string &name, DWORD type,
                  const void *data, DWORD size) {
  HKEY k;
  // Creates the key when it is missing, so values can be set without calling regCreateKey first.
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                      KEY_ALL_ACCESS | viewFlag(view), nullptr, &k, nullptr) != ERROR_SUCCESS)
    return false;
  LONG rc = RegSetValueExA(k, name.c_str(), 0, type, static_cast<const BYTE *>(data), size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

bool regSetString(View view, const std::string &path, const std::string &name,
                  const std::string &value, DWORD type) {
  // The size counts the terminating null: "6.40" is stored as 5 bytes, and an empty string as 1.
  return regSetBinary(view, path, name, type, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

bool regSetDword(View view, const std::string &path, const std::string &name, DWORD value) {
  return regSetBinary(view, path, name, REG_DWORD, &value, sizeof value);
}

bool regValueExistsRaw(View view, const std::string &path, const std::string &name) {
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | viewFlag(view), &k) !=
      ERROR_SUCCESS)
    return false;
  // Null buffers ask for no data, so only the value's presence is checked, whatever its type.
  LONG rc = RegQueryValueExA(k, name.c_str(), nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

void CleanMakerRoots::wipe() {
  // Both views are cleared, so a key left in either one by an earlier test is gone.
  for (View v : {View::Reg32, View::Reg64}) {
    regDeleteTree(v, kArvendaleRoot);
    regDeleteTree(v, kZelkRoot);
  }
}
CleanMakerRoots::CleanMakerRoots() { wipe(); }
CleanMakerRoots::~CleanMakerRoots() { wipe(); }

// Shared by every MessageBoxCapture; each new capture clears it, so it holds only the boxes shown
// since the latest one was made.
static std::vector<CapturedBox> captured;

static int recordBox(const char *caption, unsigned type, const char *text) {
  captured.push_back({caption, type, text});
  // Every recorded box answers IDOK, so code that waits for a choice takes the OK path.
  return IDOK;
}

MessageBoxCapture::MessageBoxCapture() {
  captured.clear();
  qav::setMessageBoxHook(recordBox);
}
// Only the hook is removed; what was recorded stays in `captured`.
MessageBoxCapture::~MessageBoxCapture() { qav::setMessageBoxHook(nullptr); }
const std::vector<CapturedBox> &MessageBoxCapture::boxes() const { return captured; }

}  // namespace qavtest
