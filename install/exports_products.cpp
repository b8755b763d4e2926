// Exports of the installed-product list. List version 4 is the ProductList
// itself; callers built against older interfaces get versions 1 to 3, which
// are converted from a version 4 list built in a working list of the call's
// own, so that the caller's list is only written once detection succeeded.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "frame.h"
#include "products.h"
#include "qav_install.h"
#include "text.h"

namespace qav {

namespace {

// Shared by the null-list failure and the failed-allocation failure, so the caller gets the same
// text for both; it is passed through "%s" so that it is never read as a format string.
const char kNullListText[] =
    "either the supplied product list pointer is null or failed to allocate non-legacy product list";
// Written in place of a driver name that does not fit a version 3 field, so that a cut name is
// never handed back as if it were whole.
const char kBufferTooSmall[] = "< buffer too small >";

// Versions 2 and 3 copy the leading block of a ProductRecord byte for byte, so moving driver_type
// or changing the common size must break the build rather than silently shift the copied fields.
static_assert(offsetof(ProductRecord, driver_type) == QAV_PRODUCT_RECORD_COMMON_SIZE,
              "versions 2 and 3 share everything before the driver fields");

// Copies each field by hand because version 1 records have their own layout. Once a product past
// QAV_MAX_PRODUCTS_V1 is met, it returns 0 with the last-error text; the records before it and
// their count stay written.
int convertToV1(const ProductList &from, ProductListV1 *to) {
  memset(to, 0, sizeof *to);
  for (int i = 0; i < from.count; ++i) {
    if (i == QAV_MAX_PRODUCTS_V1)
      return setLastErrorText(
          "the detected product count (%ld) exceeds the maximum supported by the current caller - "
          "re-compile the caller using the latest version of qav_install.h to add support for up "
          "to %ld products",
          static_cast<long>(from.count), static_cast<long>(QAV_MAX_PRODUCTS));
    const ProductRecord &r = from.records[i];
    ProductRecordV1 &v = to->records[i];
    v.product_id = r.product_id;
    memcpy(v.name, r.name, sizeof v.name);
    memcpy(v.version, r.version, sizeof v.version);
    v.has_serial = r.has_serial;
    memcpy(v.serial, r.serial, sizeof v.serial);
    v.is_hardware = r.is_hardware;
    // A count above QAV_MAX_DEVICE_TYPES_V1 is clamped to it, and the memcpy below copies only as
    // many entries as the version 1 array holds.
    v.device_type_count =
        r.device_type_count > QAV_MAX_DEVICE_TYPES_V1 ? QAV_MAX_DEVICE_TYPES_V1 : r.device_type_count;
    memcpy(v.device_types, r.device_types, sizeof v.device_types);
    v.has_board_type = r.has_board_type;
    v.board_type_id = r.board_type_id;
    memcpy(v.board_type_name, r.board_type_name, sizeof v.board_type_name);
    v.device_type_id = r.device_type_id;
    memcpy(v.device_type_name, r.device_type_name, sizeof v.device_type_name);
    v.has_device_number = r.has_device_number;
    v.device_number = r.device_number;
    v.bus_type = r.bus_type;
    v.resource_flags = r.resource_flags;
    v.memory_address = r.memory_address;
    v.memory_count = r.memory_count;
    v.io_address = r.io_address;
    v.io_count = r.io_count;
    v.irq = r.irq;
    // The count grows with each record, so on failure it matches exactly the records written.
    to->count = i + 1;
  }
  return 1;
}

int convertToV2(const ProductList &from, ProductListV2 *to) {
  memset(to, 0, sizeof *to);
  for (int i = 0; i < from.count; ++i) {
    // A version 2 record is the common prefix only; the driver fields of the source record are
    // dropped.
    memcpy(to->records[i].common, &from.records[i], QAV_PRODUCT_RECORD_COMMON_SIZE);
    to->count = i + 1;
  }
  return 1;
}

void copyDriverName(char (&to)[QAV_DRIVER_NAME_SIZE_V3], const char *from) {
  // The terminator needs a byte, so a name of exactly sizeof to characters already counts as too
  // long and gets kBufferTooSmall.
  copyField(to, sizeof to, strlen(from) < sizeof to ? from : kBufferTooSmall);
}

int convertToV3(const ProductList &from, ProductListV3 *to) {
  memset(to, 0, sizeof *to);
  for (int i = 0; i < from.count; ++i) {
    const ProductRecord &r = from.records[i];
    ProductRecordV3 &v = to->records[i];
    memcpy(v.common, &r, QAV_PRODUCT_RECORD_COMMON_SIZE);
    copyField(v.driver_type, sizeof v.driver_type, r.driver_type);
    copyField(v.driver_version, sizeof v.driver_version, r.driver_version);
    copyDriverName(v.driver_name_primary, r.driver_name_primary);
    copyDriverName(v.driver_name_secondary, r.driver_name_secondary);
    to->count = i + 1;
  }
  return 1;
}

}  // namespace

}  // namespace qav

using namespace qav;

extern "C" {

QAV_API int QAV_CALL QAV_DLL_GetProductListEx(int list_ver, void *list, int strict) {
  if (!checkExportCall("QAV_DLL_GetProductListEx", false, nullptr, {})) return 0;
  // Any version outside 1 to QAV_PRODUCT_LIST_VER is refused before the list pointer is even
  // looked at.
  if (list_ver < 1 || list_ver > QAV_PRODUCT_LIST_VER)
    return setLastErrorText("an invalid list version parameter value was supplied");
  if (!list) return setLastErrorText("%s", kNullListText);
  // The current version needs no conversion, so detection writes straight into the caller's list.
  if (list_ver == QAV_PRODUCT_LIST_VER) return buildProductList(static_cast<ProductList *>(list), strict);

  // The working list comes from malloc. A failed allocation reports the same text as a null list
  // pointer.
  ProductList *working = static_cast<ProductList *>(malloc(sizeof(ProductList)));
  if (!working) return setLastErrorText("%s", kNullListText);
  int result = buildProductList(working, strict);
  // Conversion runs only after detection succeeded, so a failed detection leaves the caller's list
  // unwritten; the working list is freed on both paths.
  if (result) {
    switch (list_ver) {
      case 1: result = convertToV1(*working, static_cast<ProductListV1 *>(list)); break;
      case 2: result = convertToV2(*working, static_cast<ProductListV2 *>(list)); break;
      // Only version 3 can reach the default, because versions 1, 2 and 4 were handled above.
      default: result = convertToV3(*working, static_cast<ProductListV3 *>(list)); break;
    }
  }
  free(working);
  return result;
}

QAV_API int QAV_CALL QAV_DLL_GetProductList(void *list, int strict) {
  // The legacy export always asks for list version 1.
  return QAV_DLL_GetProductListEx(1, list, strict);
}

}  // extern "C"
