// The installer check: an installer describes the product it is about to
// install, the library turns that into the record being installed, runs the
// install-only steps and every installation check with that record appended,
// and writes the issues (or the reason it could not finish) to a report file.
#pragma once

#include <cstdint>

#include "catalogue.h"
#include "checks.h"
#include "qav_install.h"

namespace qav {

constexpr int kSetupLocationSize = 260;   // "Start -> Programs -> group -> utility"
constexpr int kSetupUtilitySize = 128;
constexpr int kStartMenuGroupSize = 128;
constexpr int kReportOsTextSize = 32;     // the Windows name in the report header, terminator included

// Process-wide working lists of QAV_DLL_RunInstallErrorCheck; a process runs
// it on one thread at a time.
extern IssueList installIssueList;
extern ProductList installProductList;

// Turns the installer's description into the record being installed and
// its flags (nFlags; 0 for version 1). Reads nStructVer, then only the bytes
// of that version. 1/0, texts through lastErrorText.
int convertInstallDesc(const QAV_INSTALL_DESC *desc, ProductRecord *out, uint32_t *flags);

// Patch mode: removes every record of the product, keeping the order.
void removePatchedProduct(ProductList *list, IssueList *issues, uint32_t product_id, const char *name);
void checkOtherVersion(const ProductList *list, IssueList *issues, uint32_t product_id,
                       const char *version);
void checkDuplicateDeviceId(const ProductList *list, IssueList *issues, uint32_t device_number);
// The reminder to give a second board of a serial-resolved type its serial
// number; rec is the record being installed, before it joins the list.
void checkSerialSetup(const ProductList *list, IssueList *issues, const ProductRecord *rec);

// Writes the report: the header, then the failure line (failed set) or the
// numbered issues. 1/0; a failure leaves its own text in lastErrorText.
int writeErrorCheckReport(const char *path, int failed, const IssueList *issues);

// Where the utility that sets up several boards of a type is found, as the
// owner product's start-menu group and the utility's name. Cannot fail.
void getSetupUtilityLocation(const DeviceTypeInfo *type, char *location, int location_size,
                             char *utility, int utility_size);

}  // namespace qav
