// The product list override file: a hand-written list of boards that takes
// the place of installed-product detection while it exists.
#pragma once

namespace qav {

extern const char kOverrideFileName[];  // "qav_install_product_list_override.txt"
constexpr int kOverridePathSize = 512;

// The file's path: the ProductListOverrideDirectory option's folder, or "c:",
// a backslash unless the folder ends in one, then the file name. The option
// is read on every call.
char *getProductListOverridePath(char *buf, int buf_size);

}  // namespace qav
