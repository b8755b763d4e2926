// Reading and removing files the library writes (log files, reports).
#pragma once

#include <string>

namespace qavtest {

// Whole file as bytes; `exists` tells whether it could be opened.
std::string readFileBytes(const std::string &path, bool *exists = nullptr);
void removeFile(const std::string &path);
bool fileExists(const std::string &path);

}  // namespace qavtest
