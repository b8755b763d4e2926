// Installation error checks: each problem found on the machine becomes one
// line of an IssueList.
#pragma once

#include <cstdint>

#include "qav_install.h"

namespace qav {

constexpr int kIssueTextSize = 16384;
// Room for issue text: two less than the array, so a line end and the
// terminator always fit behind the last character.
constexpr int kIssueTextLimit = kIssueTextSize - 2;

struct IssueList {
  char text[kIssueTextSize];
  int32_t length;
  int32_t count;
};

extern const char downloadSiteAddress[];
extern const char probeDownloadAddress[];

void clearIssueList(IssueList *issues);
void appendIssue(IssueList *issues, const char *fmt, ...) __attribute__((format(ms_printf, 2, 3)));

// "that you are currently installing" for the record being installed (the
// last one while installing), "currently installed" for any other.
const char *productStateText(const ProductList *list, int index, int installing);

int runInstallationChecks(ProductList *list, IssueList *issues, uint32_t flags, int installing,
                          const ProductRecord *installed_rec);
int checkMissingSharedLibraries(const ProductList *list, IssueList *issues);
int check64BitInstallation(const ProductList *list, IssueList *issues, int installing);
void checkBusSupport(const ProductList *list, IssueList *issues, int installing);
void checkWdmConflicts(const ProductList *list, IssueList *issues, int installing);
void checkResourceConflicts(const ProductList *list, IssueList *issues, int installing);
int rangesOverlap(int32_t start1, int32_t size1, int32_t start2, int32_t size2);
void checkBoardRequired(const ProductList *list, IssueList *issues);

void checkMultiPnpVersions(const ProductList *list, IssueList *issues);
void checkPcmciaDuplicates(const ProductList *list, IssueList *issues);
int checkOrphanWinRTKeys(const ProductList *list, IssueList *issues);
int checkNonWdmVersions(const ProductList *list, IssueList *issues);
void checkCompatibility(const ProductList *list, IssueList *issues, int installing);

}  // namespace qav
