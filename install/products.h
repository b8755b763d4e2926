// Installed-product detection: one ProductRecord per installed software
// product and per installed board of a hardware product, read from the
// product keys under the maker's two registry roots (or taken from the
// product list override file while it exists).
//
// No state survives a call; the workers keep their texts on the stack and
// write only into the caller's list. Every failure leaves its text in
// lastErrorText and ends the whole build with 0, with the records found so
// far still in the list.
#pragma once

#include "catalogue.h"
#include "qav_install.h"

namespace qav {

constexpr int kRegTextSize = 128;       // registry texts and subkey names, terminator included
constexpr int kBoardKeyNameSize = 64;   // board key names under "Hardware"
constexpr int kMaxProducts = QAV_MAX_PRODUCTS;
constexpr int kProductVersionSize = QAV_PRODUCT_VERSION_SIZE;

// A Vantrel-1553 installation without a version value whose serial number
// begins with this prefix is version "5.20".
extern const char kVantrel520SerialPrefix[];

// Zeroes the list, then takes it from the override file when that file opens,
// else from the registry.
int buildProductList(ProductList *list, int strict);
int detectInstalledProducts(ProductList *list, int strict);

int buildSoftwareProductRecord(const ProductTypeInfo &product, const char *product_key,
                               const char *version, ProductRecord *rec);
int detectProductBoards(const ProductTypeInfo &product, const char *product_key,
                        const char *version, ProductList *list, int strict);
int buildHardwareProductRecord(const ProductTypeInfo &product, const char *product_key,
                               const char *version, int has_board_key, const char *board_key,
                               ProductRecord *rec, int strict);

int fillSupportedDeviceTypes(int product_id, ProductRecord *rec);
int isDeviceTypeInstalled(const ProductList *list, int device_type_id);
int appendProductRecord(ProductList *list, const ProductRecord *rec);

void setProductDeviceType(ProductRecord *rec, int device_type_id);
int setProductBoardType(ProductRecord *rec, int device_type_id);
void addSupportedDeviceType(ProductRecord *rec, int device_type_id);
int isSupportedDeviceType(const ProductRecord *rec, int device_type_id);

// Driver names become part of device paths and library file names: only a
// plain name is accepted (no path separator, no drive colon, no "..").
int isPlainDriverName(const char *name);

// Copies text into a record field of field_size characters, cut and always
// terminated.
void copyField(char *field, int field_size, const char *text);

}  // namespace qav
