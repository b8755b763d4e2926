// Version mapping of the interrupt control structure. The validation and
// comparison are operations of the device object (driver.h), since they bind
// each register to the device's mapped regions.
#pragma once

#include <cstdint>

#include "qav_install.h"

namespace qav {

// Copies a caller's structure of any supported version into the library's
// current version.
int mapIntControlToLatest(const void *src, QAV_INT_CONTROL *dst, char *err);
// Copies the current version into the version a back-end asks for.
int mapIntControlToVersion(const QAV_INT_CONTROL *src, uint32_t dst_ver, void *dst, char *err);

}  // namespace qav
