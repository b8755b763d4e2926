// Uninstall commands of installed boards, and the last address of a memory
// range given as hexadecimal texts. Neither needs the library initialised,
// takes a lock or sets an error text.
#pragma once

#include <cstdint>

namespace qav {

constexpr int kUninstallTextSize = 512;  // each output of formatUninstallString
constexpr int kUpperAddressSize = 9;     // eight hexadecimal digits and the terminator

// Finds the uninstall command of the board whose registry key is product_key
// and splits it into program and arguments. Returns 1 when a command was found.
int formatUninstallString(const char *product_key, char *uninstall_program, char *uninstall_args,
                          char *device_number, char *board_type);

// Splits a command at its first '-' into program (less the separating blank)
// and arguments, and drops the -c option with its quoted value from the
// arguments. Both outputs take kUninstallTextSize characters.
void splitUninstallCommand(const char *command, char *program, char *args);

// Reads a hexadecimal number like a "%lx" scan, keeping the low 32 bits; a
// text without hexadecimal digits reads as 0.
uint32_t scanHexNumber(const char *text);

// Writes base + size - 1 (32-bit, wrapping) as lower-case hex; returns -1 when
// that is 0, else 0.
int calcUpperAddr(const char *base_address, const char *size_text, char *upper_address);

}  // namespace qav
