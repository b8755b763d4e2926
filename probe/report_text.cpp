/*
 * Holds the probe's fixed strings and the text helpers the dialog uses without any window. These
 * cover the option test on the command line, the report path lookup, word wrapping for the report,
 * and the lines for products and registry values. No helper keeps state, apart from the shell
 * folder library that GetReportPath loads and leaves loaded.
 */
#include "report_text.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace probe {

const char kProbeVersion[] = "4.10";
const char kAppName[] = "System Probe";
const char kCopyrightText[] = "Copyright (C) Tolvaren. All rights reserved.";
const char kSupportMailAddress[] = "support@tolvaren.com";
const char kReportFileName[] = "QAV Report.txt";

bool HasRestoreOption(const char *command_line) {
  fw::String line(command_line);
  // Lowering a copy makes the search ignore case; the option still matches when it is embedded in
  // a longer word.
  line.MakeLower();
  return line.Find("/restore_shared_libs") >= 0;
}

void GetReportPath(char path[kReportPathSize]) {
  // An empty path means no desktop path was built, which selects the fallback at the end.
  path[0] = '\0';
  using GetFolderPathFn = HRESULT(WINAPI *)(HWND, int, HANDLE, DWORD, LPSTR);
  // shfolder.dll stays loaded for the life of the process.
  HMODULE shfolder = LoadLibraryA("shfolder.dll");
  // The function is looked up at run time, so a missing library or export only leads to the root
  // of drive C.
  GetFolderPathFn get_folder_path =
      shfolder ? reinterpret_cast<GetFolderPathFn>(
                     reinterpret_cast<void *>(GetProcAddress(shfolder, "SHGetFolderPathA")))
               : nullptr;
  if (get_folder_path) {
    char folder[MAX_PATH] = "";
    const int kDesktopDirectory = 0x10;
    // A non-zero HRESULT leaves the path empty; snprintf cuts an overlong result to 1023
    // characters.
    if (get_folder_path(nullptr, kDesktopDirectory, nullptr, 0, folder) == 0) {
      snprintf(path, kReportPathSize, "%s\\%s", folder, kReportFileName);
    }
  }
  if (path[0] == '\0') snprintf(path, kReportPathSize, "c:\\%s", kReportFileName);
}

// text is taken by value, so the trimming changes only this copy.
void WrapText(fw::String text, fw::StringList &lines, int width) {
  lines.RemoveAll();
  text.Trim();
  fw::String current;
  int position = 0;
  const int length = text.GetLength();
  while (position < length) {
    int blank = text.Find(' ', position);
    if (blank < 0) blank = length;
    fw::String word = text.Mid(position, blank - position);
    // An empty current line is never put out: a first word longer than the
    // width simply stands alone.
    if (!current.IsEmpty() && current.GetLength() + word.GetLength() > width) {
      current.TrimRight();
      lines.AddTail(current);
      current.Empty();
    }
    current += word;
    current += ' ';
    // This skips the blank. After the last word, blank equals length, so position passes the end
    // and the loop stops.
    position = blank + 1;
  }
  if (!current.IsEmpty()) {
    current.TrimRight();
    lines.AddTail(current);
  }
}

fw::String ProductLine(const char *name, const char *version, int is_hardware,
                       const char *device_type_name, int has_device_number,
                       uint32_t device_number, int has_serial, const char *serial) {
  fw::String line;
  if (is_hardware) {
    if (has_device_number) {
      line.Format("%s v%s is installed for a %s defined as Device %ld", name, version,
                  device_type_name, static_cast<long>(device_number));
    } else {
      line.Format("%s v%s is installed for a %s", name, version, device_type_name);
    }
  } else {
    line.Format("%s v%s", name, version);
  }
  // The serial is appended to hardware and software lines alike.
  if (has_serial) {
    line += " Serial Number: ";
    line += serial;
  }
  return line;
}

// Type 1 is text and 0 is custom; every other type is shown as a number, matching the cases of
// RegistryValueText.
const char *RegistryTypeWord(unsigned char type) {
  switch (type) {
    case 1: return "STRING";
    case 0: return "CUSTOM";
    default: return "NUMERIC";
  }
}

fw::String RegistryValueText(unsigned char type, const unsigned char *value, int value_size) {
  fw::String text;
  if (type == 1) {
    // The library terminates the text inside its field; stop at the field's
    // end all the same.
    const void *end = memchr(value, '\0', static_cast<size_t>(value_size));
    size_t length = end ? static_cast<size_t>(static_cast<const unsigned char *>(end) - value)
                        : static_cast<size_t>(value_size);
    text = fw::String(reinterpret_cast<const char *>(value), length);
  } else if (type != 0) {
    uint32_t number;
    // Only the first four bytes are read, in the machine's byte order, and printed as eight hex
    // digits: 255 prints as 0x000000FF.
    memcpy(&number, value, sizeof number);  // the record is byte-packed
    text.Format("0x%08lX", static_cast<unsigned long>(number));
  }
  return text;
}

}  // namespace probe
