// The System Probe's texts that need no dialog: the command-line option, the
// report path, the report's word wrap and the lines of products and registry
// values.
#pragma once

#include <cstdint>

#include "framework/fwstring.h"

namespace probe {

extern const char kProbeVersion[];       // "4.10": own version, library interface version
extern const char kAppName[];            // "System Probe"
extern const char kCopyrightText[];
extern const char kSupportMailAddress[];
extern const char kReportFileName[];     // "QAV Report.txt"

constexpr int kReportPathSize = 1024;
constexpr int kReportWrapWidth = 80;

// True when the command line holds "/restore_shared_libs" anywhere, in any
// mix of case.
bool HasRestoreOption(const char *command_line);

// The desktop's "QAV Report.txt", or "c:\QAV Report.txt" when the desktop
// folder cannot be found.
void GetReportPath(char path[kReportPathSize]);

// Breaks text at blanks into lines of at most `width` characters; a single
// longer word stands alone on its line.
void WrapText(fw::String text, fw::StringList &lines, int width);

// One product line, without line end.
fw::String ProductLine(const char *name, const char *version, int is_hardware,
                       const char *device_type_name, int has_device_number,
                       uint32_t device_number, int has_serial, const char *serial);

// Type word and value text of one registry value; `value` is the record's
// 128-byte value field.
const char *RegistryTypeWord(unsigned char type);
fw::String RegistryValueText(unsigned char type, const unsigned char *value, int value_size);

}  // namespace probe
