/*
 * File helpers for the tests: a whole-file binary read that can also report whether the file
 * opened, a delete whose result is ignored, and an existence check by file attributes.
 */
#include "logfile.h"

#include <windows.h>

#include <cstdio>

namespace qavtest {

std::string readFileBytes(const std::string &path, bool *exists) {
  std::string bytes;
  FILE *f = fopen(path.c_str(), "rb");
  // Set before any read, so it reports only whether fopen succeeded.
  if (exists) *exists = f != nullptr;
  if (!f) return bytes;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  return bytes;
}

void removeFile(const std::string &path) { DeleteFileA(path.c_str()); }

bool fileExists(const std::string &path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace qavtest
