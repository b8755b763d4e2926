// Whether some process holds a marker the library names (a DMA buffer's, or
// the interrupt handler existence marker of a device by its unique id),
// asked the way the library asks: opening the name tells whether it was
// already there.
#pragma once

#include <string>

#include "namedobj.h"

namespace qavtest {

inline bool markerExists(const std::string &name) {
  char err[512] = "";
  int existed = 0;
  HANDLE handle = nullptr;
  if (!qav::openGlobalNamedObject(qav::kGsoMutex, 0, 0, name.c_str(), &existed, nullptr, &handle, err)) return true;
  qav::closeGlobalNamedObject(handle, 0, nullptr, err);
  return existed != 0;
}

inline bool handlerMarkerExists(const std::string &unique_id) {
  return markerExists("qav_int_handler_exists_" + unique_id);
}

}  // namespace qavtest
