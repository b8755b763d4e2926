#include "override.h"

#include <windows.h>

#include <cstring>

#include "registry.h"
#include "text.h"

namespace qav {

const char kOverrideFileName[] = "qav_install_product_list_override.txt";

char *getProductListOverridePath(char *buf, int buf_size) {
  char folder[kRegOptionTextSize] = "";
  DWORD size = sizeof folder - 1;
  if (!getRegOption(kOptProductListOverrideDirectory, nullptr, reinterpret_cast<BYTE *>(folder), &size))
    formatText(folder, sizeof folder, "%s", "c:");
  folder[sizeof folder - 1] = '\0';
  const size_t length = strlen(folder);
  const char *separator = (length > 0 && folder[length - 1] == '\\') ? "" : "\\";
  return formatText(buf, buf_size, "%s%s%s", folder, separator, kOverrideFileName);
}

}  // namespace qav
