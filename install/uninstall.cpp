#include "uninstall.h"

#include <windows.h>

#include <cstring>

#include "qav_install.h"
#include "registry.h"
#include "text.h"

namespace qav {

static_assert(kUninstallTextSize == QAV_UNINSTALL_TEXT_SIZE, "uninstall texts are 512 characters");
static_assert(kUpperAddressSize == QAV_UPPER_ADDRESS_SIZE, "upper address: 8 digits and terminator");

namespace {

const char kUninstallRoot[] = "Software32\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The makers under whose display names the family's installers register
// their uninstall entries, newest first.
const char *const kUninstallPrefixes[] = {"Arvendale Engineering", "Zelk Quellmar", "Zelk"};
const char *const kUninstallSuffixes[] = {"", " Board0"};

// Reads a text value of at most kUninstallTextSize characters. A value of any
// other type counts as missing, so that a number never turns into text.
int readTextValue(const char *path, const char *name, char *buf) {
  BYTE type = 0;
  memset(buf, 0, kUninstallTextSize);
  if (!queryRegValue(path, name, nullptr, 0, &type) || type != REG_SZ) return 0;
  return readRegValue(path, name, buf, kUninstallTextSize);
}

// Board keys given with a plain "Software\" lie in the 32-bit view, where the
// family's installers write them.
int boardKeyPath(const char *product_key, char *out) {
  const char kPlain[] = "Software\\";
  const size_t plain_length = sizeof kPlain - 1;
  const char *head = "";
  const char *tail = product_key;
  if (strlen(product_key) >= plain_length && _strnicmp(product_key, kPlain, plain_length) == 0) {
    head = "Software32\\";
    tail = product_key + plain_length;
  }
  // A path cut to the buffer would name another key.
  if (strlen(head) + strlen(tail) >= static_cast<size_t>(kRegPathSize)) return 0;
  formatText(out, kRegPathSize, "%s%s", head, tail);
  return 1;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void splitUninstallCommand(const char *command, char *program, char *args) {
  const char *dash = strchr(command, '-');
  if (!dash) {
    formatText(program, kUninstallTextSize, "%s", command);
    args[0] = '\0';
    return;
  }
  // The character before the '-' is the blank between program and arguments.
  const int program_length = dash == command ? 0 : static_cast<int>(dash - command) - 1;
  formatText(program, kUninstallTextSize, "%.*s", program_length, command);
  formatText(args, kUninstallTextSize, "%s", dash);
  // The -c option names the installer's own configuration; the uninstaller
  // must not get it.
  char *option = strstr(args, " -c\"");
  if (!option) return;
  char *closing = strchr(option + 4, '"');
  if (closing) memmove(option, closing + 1, strlen(closing + 1) + 1);
}

int formatUninstallString(const char *product_key, char *uninstall_program, char *uninstall_args,
                          char *device_number, char *board_type) {
  if (!product_key || !uninstall_program || !uninstall_args || !device_number || !board_type)
    return 0;
  char key[kRegPathSize];
  if (!boardKeyPath(product_key, key)) return 0;

  char value[kUninstallTextSize];
  if (!readTextValue(key, "BoardType", value) || value[0] == '\0') return 0;
  char *underscore = strchr(value, '_');
  if (underscore) *underscore = '\0';
  formatText(board_type, kUninstallTextSize, "%s", value);

  if (!readTextValue(key, "WinRT Device", value)) return 0;
  formatText(device_number, kUninstallTextSize, "%s", value);

  char command[kUninstallTextSize];
  bool found = false;
  for (const char *prefix : kUninstallPrefixes) {
    for (const char *suffix : kUninstallSuffixes) {
      // A key name cut to the buffer would name another entry: skip it.
      const size_t length = strlen(kUninstallRoot) + strlen(prefix) + 1 + strlen(board_type) +
                            strlen(suffix) + strlen(" (Dev )") + strlen(device_number);
      if (length >= static_cast<size_t>(kRegPathSize)) continue;
      char uninstall_key[kRegPathSize];
      formatText(uninstall_key, sizeof uninstall_key, "%s%s %s%s (Dev %s)", kUninstallRoot, prefix,
                 board_type, suffix, device_number);
      if (readTextValue(uninstall_key, "UninstallString", command)) {
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (!found) return 0;
  splitUninstallCommand(command, uninstall_program, uninstall_args);
  return 1;
}

uint32_t scanHexNumber(const char *text) {
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint32_t value = 0;
  for (int digit; (digit = hexDigit(*p)) >= 0; ++p) value = value << 4 | static_cast<uint32_t>(digit);
  return negative ? 0u - value : value;
}

int calcUpperAddr(const char *base_address, const char *size_text, char *upper_address) {
  if (!base_address || !size_text || !upper_address) return -1;
  const uint32_t upper = scanHexNumber(base_address) + scanHexNumber(size_text) - 1u;
  formatText(upper_address, kUpperAddressSize, "%lx", static_cast<unsigned long>(upper));
  return upper == 0 ? -1 : 0;
}

}  // namespace qav

extern "C" {

QAV_API int QAV_CALL QAV_DLL_FormatUninstallString(const char *product_key, char *uninstall_program,
                                                   char *uninstall_args, char *device_number,
                                                   char *board_type) {
  return qav::formatUninstallString(product_key, uninstall_program, uninstall_args, device_number,
                                    board_type);
}

QAV_API int QAV_CALL QAV_DLL_CalcUpperAddr(const char *base_address, const char *size_text,
                                           char *upper_address) {
  return qav::calcUpperAddr(base_address, size_text, upper_address);
}

}  // extern "C"
