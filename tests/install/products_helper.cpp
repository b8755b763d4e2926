// Builds the installed-product list in a fresh process, so that tests can run
// detection under another Windows version and drive the list exports of the
// real DLL before and after initialisation.
//
//   products_helper detect STRICT
//       buildProductList in this process; message boxes are printed.
//   products_helper dll CALL [ARG...] [; CALL [ARG...]]...
//       init [VERSION] | list VER STRICT [NULL] | legacy STRICT
//
// One line per result, one line per record ("rec N ...").
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "callscript.h"
#include "products.h"
#include "qav_install.h"
#include "text.h"

namespace {

// Installed as the message box hook in detect, so each box that detection would show becomes one
// "box" output line and is answered with IDOK at once, without waiting for a user.
int printBox(const char *caption, unsigned type, const char *text) {
  printf("box caption=%s type=%u text=%s\n", caption, type, text);
  return IDOK;
}

// Prints every field of a current-layout record on one line. The device number goes through int
// before long, so a value with its top bit set prints as negative.
void printRecord(int i, const ProductRecord &r) {
  printf("rec %d id=%u name=%s ver=%s hw=%d serial=%d:%s types=%d board=%u:%u:%s type=%d:%s "
         "num=%d:%ld bus=%u res=%u mem=%X/%X io=%X/%X irq=%u drv=%s|%s|%s|%s exp=%d:%s flex=%d\n",
         i, r.product_id, r.name, r.version, r.is_hardware, r.has_serial, r.serial,
         r.device_type_count, r.has_board_type, r.board_type_id, r.board_type_name, r.device_type_id,
         r.device_type_name, r.has_device_number, static_cast<long>(static_cast<int>(r.device_number)),
         r.bus_type, r.resource_flags, r.memory_address, r.memory_count, r.io_address, r.io_count,
         r.irq, r.driver_type, r.driver_version, r.driver_name_primary, r.driver_name_secondary,
         r.expected_serial_valid, r.expected_serial, r.flex_setup);
}

// last_type is the id of the last filled device type entry; a count of 0 prints 0 instead of
// indexing entry -1.
void printRecordV1(int i, const ProductRecordV1 &r) {
  printf("rec %d id=%u name=%s ver=%s hw=%d types=%d last_type=%u type=%d:%s num=%d:%u bus=%u "
         "res=%u\n",
         i, r.product_id, r.name, r.version, r.is_hardware, r.device_type_count,
         r.device_type_count > 0 ? r.device_types[r.device_type_count - 1].id : 0, r.device_type_id,
         r.device_type_name, r.has_device_number, r.device_number, r.bus_type, r.resource_flags);
}

// calloc zeroes the list, so the loop prints nothing if the build leaves count unset. The error
// text is shown only when rc is 0, and main turns rc into exit code 0 or 1.
int detect(int strict) {
  qav::setMessageBoxHook(printBox);
  ProductList *list = static_cast<ProductList *>(calloc(1, sizeof(ProductList)));
  int rc = qav::buildProductList(list, strict);
  printf("build=%d count=%d err=%s\n", rc, list->count, rc ? "" : qav::lastErrorText());
  for (int i = 0; i < list->count; ++i) printRecord(i, list->records[i]);
  free(list);
  return rc;
}

// Set only in the "dll" mode of main; get and lastError resolve exports through it and need it
// loaded first.
HMODULE dll;

template <typename Fn>
Fn get(const char *name) {
  return reinterpret_cast<Fn>(GetProcAddress(dll, name));
}

std::string lastError() {
  char text[QAV_ERROR_TEXT_SIZE] = "";
  get<char *(QAV_CALL *)(char *, int)>("QAV_DLL_GetLastError")(text, sizeof text);
  return text;
}

// The buffer is 64 bytes larger than the newest list and filled with 0xAB. "untouched" shows
// whether the call wrote anything at all. "beyond" shows whether it wrote past the size of the
// requested version's list.
void runList(int ver, int strict, bool null_list, bool legacy) {
  const size_t size = sizeof(ProductList) + 64;
  unsigned char *buf = static_cast<unsigned char *>(malloc(size));
  memset(buf, 0xAB, size);
  int rc;
  if (legacy)
    rc = get<int(QAV_CALL *)(void *, int)>("QAV_DLL_GetProductList")(null_list ? nullptr : buf, strict);
  else
    rc = get<int(QAV_CALL *)(int, void *, int)>("QAV_DLL_GetProductListEx")(
        ver, null_list ? nullptr : buf, strict);
  bool untouched = true;
  for (size_t i = 0; i < size; ++i)
    if (buf[i] != 0xAB) untouched = false;
  // Indexed by version 1 to 4. Any other version gives size 0, so "beyond" then checks the whole
  // buffer, like "untouched".
  const size_t list_sizes[] = {0, sizeof(ProductListV1), sizeof(ProductListV2), sizeof(ProductListV3),
                               sizeof(ProductList)};
  const size_t list_size = ver >= 1 && ver <= 4 ? list_sizes[ver] : 0;
  bool beyond_untouched = true;  // nothing written past the version's list
  for (size_t i = list_size; i < size; ++i)
    if (buf[i] != 0xAB) beyond_untouched = false;
  // The count is read from the buffer's first int in every layout. It is printed as -1 when
  // nothing was written.
  int count = 0;
  memcpy(&count, buf, sizeof count);
  printf("list=%d untouched=%d beyond=%d count=%d err=%s\n", rc, untouched ? 1 : 0,
         beyond_untouched ? 1 : 0, untouched ? -1 : count, rc ? "" : lastError().c_str());
  if (!untouched && !null_list) {
    if (ver == 1) {
      const ProductListV1 *l = reinterpret_cast<const ProductListV1 *>(buf);
      // The loop stops at the capacity as well as the count. A count still holding the 0xAB fill
      // reads as a negative int, so no record is printed.
      for (int i = 0; i < l->count && i < QAV_MAX_PRODUCTS_V1; ++i) printRecordV1(i, l->records[i]);
    } else if (ver == 2) {
      const ProductListV2 *l = reinterpret_cast<const ProductListV2 *>(buf);
      bool tails_zero = true;
      // All records are checked, not just the counted ones, so reserved bytes left at the fill
      // also count as non-zero.
      for (const ProductRecordV2 &r : l->records)
        for (unsigned char b : r.reserved)
          if (b != 0) tails_zero = false;
      printf("v2 tails_zero=%d\n", tails_zero ? 1 : 0);
      for (int i = 0; i < l->count && i < QAV_MAX_PRODUCTS; ++i) {
        // Only the shared leading part is copied into a zeroed current record. Fields the version
        // 2 layout lacks therefore print as zero or empty.
        ProductRecord r;
        memset(&r, 0, sizeof r);
        memcpy(&r, l->records[i].common, sizeof l->records[i].common);
        printRecord(i, r);
      }
    } else if (ver == 3) {
      const ProductListV3 *l = reinterpret_cast<const ProductListV3 *>(buf);
      for (int i = 0; i < l->count && i < QAV_MAX_PRODUCTS; ++i) {
        ProductRecord r;
        memset(&r, 0, sizeof r);
        memcpy(&r, l->records[i].common, sizeof l->records[i].common);
        printRecord(i, r);
        // The driver texts sit outside the copied common part in this layout, so they get their
        // own line.
        printf("v3 %d drv=%s|%s|%s|%s\n", i, l->records[i].driver_type, l->records[i].driver_version,
               l->records[i].driver_name_primary, l->records[i].driver_name_secondary);
      }
    } else if (ver == 4) {
      const ProductList *l = reinterpret_cast<const ProductList *>(buf);
      for (int i = 0; i < l->count && i < QAV_MAX_PRODUCTS; ++i) printRecord(i, l->records[i]);
    }
  }
  free(buf);
}

// Handles the words of one call. "legacy" always reads the result with the version 1 layout, and
// "init" defaults to version "4.10".
void runDll(const std::vector<std::string> &a) {
  const std::string &c = a[0];
  if (c == "init") {
    int rc = get<int(QAV_CALL *)(const char *)>("QAV_DLL_InitLibrary")(a.size() > 1 ? a[1].c_str() : "4.10");
    printf("init=%d %s\n", rc, rc ? "" : lastError().c_str());
  } else if (c == "list") {
    runList(atoi(a[1].c_str()), atoi(a[2].c_str()), a.size() > 3 && a[3] == "NULL", false);
  } else if (c == "legacy") {
    runList(1, atoi(a[1].c_str()), a.size() > 2 && a[2] == "NULL", true);
  } else {
    printf("unknown call %s\n", c.c_str());
  }
  // Flushing after each call puts its lines out before the next call runs, even if a later call
  // ends the process.
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc >= 3 && strcmp(argv[1], "detect") == 0) {
    int rc = detect(atoi(argv[2]));
    fflush(stdout);
    return rc ? 0 : 1;
  }
  if (argc >= 2 && strcmp(argv[1], "dll") == 0) {
    dll = qavtest::loadLibraryUnderTest();
    if (!dll) {
      printf("cannot load the library\n");
      return 2;
    }
    // Each call taken from argv[2] onward is passed to runDll in order.
    qavtest::forEachCall(argc, argv, 2, [](const std::vector<std::string> &call) {
      runDll(call);
      return true;
    });
    return 0;
  }
  printf("usage: products_helper detect STRICT | dll CALL...\n");
  return 2;
}
