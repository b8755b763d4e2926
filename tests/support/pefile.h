// Reads the export and import tables of a PE file (PE32 or PE32+) from disk,
// so tests can check DLLs of either architecture.
#pragma once

#include <map>
#include <set>
#include <string>

namespace qavtest {

struct PeTables {
  bool ok = false;
  bool pe32_plus = false;
  unsigned short machine = 0;
  unsigned short characteristics = 0;
  std::map<std::string, unsigned> exports;                // name -> ordinal
  std::map<std::string, std::set<std::string>> imports;   // upper-case DLL -> functions
};

PeTables readPeTables(const std::string &path);

}  // namespace qavtest
