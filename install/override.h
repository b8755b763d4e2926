// The product list override file: a hand-written list of boards that takes
// the place of installed-product detection while it exists.
#pragma once

#include <cstdio>

#include "qav_install.h"

namespace qav {

extern const char kOverrideFileName[];  // "qav_install_product_list_override.txt"
constexpr int kOverridePathSize = 512;

// The file's path: the ProductListOverrideDirectory option's folder, or "c:",
// a backslash unless the folder ends in one, then the file name. The option
// is read on every call.
char *getProductListOverridePath(char *buf, int buf_size);

constexpr int kOverrideLineSize = 512;       // a line is read up to 511 characters
constexpr int kOverrideMaxFields = 64;
constexpr int kOverrideErrorTextSize = 1024;  // detail and composed failure text

// Sets the list's count to 0 and appends one hardware record per entry of the
// open file. 1 at the end of the file; 0 at the first error, with the records
// of the lines before it still in the list.
int parseProductListOverrideFile(ProductList *list, FILE *file);

// The parser's failure exit: composes the failure text around the detail,
// shows it in a message box, keeps it in lastErrorText and returns 0.
int reportOverrideFileError(const char *fmt, ...) __attribute__((format(ms_printf, 1, 2)));

}  // namespace qav
