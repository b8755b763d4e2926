// The built-in catalogues and the rules they keep, checked while compiling.
//
// The enumeration strings are upper case, so that an upper-cased INF text or
// hardware id can be searched for them byte by byte. Their forms:
//   PCI      VEN_vvvv&DEV_dddd, the two network adapters with &SUBSYS_ssssssss
//   PC Card  MANUFACTURER-CARD-hhhh (hhhh the card's check value)
//   USB      VID_vvvv&PID_pppp
// ven_id and dev_id repeat the ids written in a PCI or USB string and are 0
// for a PC Card. Four strings are shared by fixed groups of device types
// (overloadedEnumTable); every other string is unique and contains no other
// type's enumeration or default string.
#include "catalogue.h"

namespace qav {

// Exported copy of the "no enumeration string" text; the rows point at kNone instead, and every
// check compares by content through sameText, so a row pointing at either one counts as having no
// string.
const char kNoEnumString[] = "< none >";
const char kUnknownDeviceName[] = "< unknown device >";
const char kUnknownTypeName[] = "<unknown type>";

namespace {

// Every device type row without an enumeration or default string points here; hasEnum and
// hasDefault compare against this text.
constexpr const char *kNone = "< none >";

// PCI vendor ids: 1AE5 the maker's own boards, 1C3B and 1B7D the two other
// makers whose boards the family uses, 1E2F and 1F19 the network adapters'
// makers; USB vendor 2A7C. The checks at the end of this file hold the ids
// written in the strings and the numeric ids in step.

// The shared strings, each used by a fixed group of device types.
constexpr const char kEnumGroup1[] = "VEN_1AE5&DEV_0256";       // 1553 PCI family
// Passes pcCardFormOk: one dash between two non-empty upper-case names, then a dash and four hex
// digits.
constexpr const char kEnumGroup2[] = "ZELK-PCC1553-9E04";       // 1553 PC Cards
constexpr const char kEnumGroup3[] = "VEN_1C3B&DEV_0132";       // N-type Gaddow boards
constexpr const char kEnumGroup4[] = "VEN_1B7D&DEV_0131";       // IP carriers

// Short aliases that keep the resource column of the device type rows narrow; rows combine them
// with |, and deviceRowsOk rejects any other bit.
constexpr uint32_t A = kResourceMemory;
constexpr uint32_t P = kResourceIoPorts;
constexpr uint32_t I = kResourceInterrupt;
constexpr uint32_t kNoOwner = kNoOwnerProduct;

}  // namespace

// Row order is the search order, not id order. The array has a fixed size, so a missing
// initializer would leave an all-zero row, and productIdsOk rejects it because id 0 is below 1.
constexpr ProductTypeInfo productTypeTable[kProductTypeCount] = {
    {1, "Kallix-ARINC", 0, "kx7", 1, 0},
    {2, "Hestrove-ARINC", 0, "hsa", 0, 0},
    {3, "Ustrane-CSDB", 0, "ut4", 0, 0},
    {4, "Vantrel-ARINC", 0, "vnr", 1, 0},
    {14, "Vantrel-ARINC-R", 0, "vnk", 0, 0},
    {6, "Vantrel-1553-API", 1, "vnx", 1, 1},
    {16, "Vantrel-1553 MON", 0, "vnj", 1, 0},
    {5, "Vantrel-1553", 0, "vnp", 1, 0},
    {7, "Hestrove-1553", 0, "hsb", 1, 1},
    {8, "Harnevik-ARINC-SW", 1, "hr8", 1, 1},
    {9, "Fallorn-ARINC-SW", 1, "fq2", 1, 1},
    {10, "Lostrevin-ARINC-SW", 1, "lw3", 1, 1},
    {11, "Emberlin-SW", 1, "em6", 1, 1},
    {12, "Orlip-SW", 1, "om3", 1, 1},
    {13, "Gaddow-SW", 1, "gd9", 1, 1},
    {15, "Vantrel-Dunmarsk", 0, "vnd", 1, 0},
    {17, "Pendrask-SW", 1, "pk6", 1, 1},
    {20, "Hestrove-Pendrask", 0, "hsc", 0, 0},
    {21, "Dessaly-AFDX-SW", 1, "dy4", 0, 0},
    {22, "Tarvolt-708-SW", 1, "tv7", 1, 1},
    {23, "Tupford-SW", 0, "tb2", 0, 0},
    {24, "Ferrix-SW", 1, "gs5", 1, 1},
    {25, "Hestrove-AFDX-K", 0, "hsd", 0, 0},
    {26, "Hestrove-AFDX-M", 0, "hse", 0, 0},
    {27, "Rathwen-Serial-SW", 1, "kw6", 1, 1},
};

// Rows whose name is a prefix of another row's name stand after that row:
// the description look-up takes the first row that matches.
constexpr DeviceTypeInfo deviceTypeTable[kDeviceTypeCount] = {
    // id, name, bus, resources, enum string, ven, dev, default string, default dev,
    // instance resolution, owner product
    {2, "Abrenic", QAV_BUS_ISA, A | P, kNone, 0, 0, kNone, 0, 0, 12},
    {3, "Bodrac-ARINC", QAV_BUS_ISA, A | P, kNone, 0, 0, kNone, 0, 0, 12},
    {4, "Ruskell-ARINC", QAV_BUS_ISA, A, kNone, 0, 0, kNone, 0, 0, 11},
    {5, "Duxbeck-ARINC", QAV_BUS_ISA, A, kNone, 0, 0, kNone, 0, 0, 11},
    {6, "Elbonne-ARINC", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0006", 0x1AE5, 0x0006, kNone, 0, 0, 11},
    {7, "Fallorn-ARINC", QAV_BUS_PCMCIA, 0, "ARVENDALE-FALLORN-71A3", 0, 0, kNone, 0, 0, 9},
    {8, "Gubbley-429", QAV_BUS_NONE, 0, kNone, 0, 0, kNone, 0, 0, 13},
    {9, "Harnevik-ARINC", QAV_BUS_VME, 0, kNone, 0, 0, kNone, 0, 0, 8},
    {10, "Ivrenne-ARINC", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0010", 0x1AE5, 0x0010, kNone, 0, 0, 11},
    {17, "Jorvath-K", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0017", 0x1AE5, 0x0017, kNone, 0, 0, 11},
    {11, "Jorvath", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0011", 0x1AE5, 0x0011, kNone, 0, 0, 11},
    {12, "Kesmoor-708", QAV_BUS_NONE, 0, kNone, 0, 0, kNone, 0, 0, 13},
    {16, "Lostrevin-ARINC", QAV_BUS_PCMCIA, 0, "ARVENDALE-LOSTREVIN-2B6D", 0, 0, kNone, 0, 0, 10},
    {27, "Mertock-ARINC", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0027", 0x1AE5, 0x0027, kNone, 0, 0, 17},
    {19, "Nessarn-ARINC", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0019", 0x1AE5, 0x0019, kNone, 0, 0, 17},
    {31, "Oxmond-ARINC-K", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0031", 0x1AE5, 0x0031, kNone, 0, 0, 17},
    {21, "Oxmond-ARINC", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0021", 0x1AE5, 0x0021, kNone, 0, 0, 17},
    {22, "Plinnet", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0022", 0x1AE5, 0x0022, kNone, 0, 0, 17},
    {23, "Rathwen-Serial", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0023", 0x1AE5, 0x0023, kNone, 0, 0, 24},
    {25, "Slidwick-Discrete", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0025", 0x1AE5, 0x0025, kNone, 0, 0, 24},
    {20, "Tarvolt-708", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0020", 0x1AE5, 0x0020, kNone, 0, 0, 22},
    {26, "Umbrava-ARINC", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0026", 0x1AE5, 0x0026, kNone, 0, 0, 17},
    {28, "Voskey-ARINC", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0028", 0x1AE5, 0x0028, kNone, 0, 0, 17},
    {29, "Wrangby-ARINC", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0029", 0x1AE5, 0x0029, kNone, 0, 0, 17},
    {30, "Yaffel-ARINC", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0030", 0x1AE5, 0x0030, kNone, 0, 0, 17},
    {128, "Zinnock", QAV_BUS_ISA, A, kNone, 0, 0, kNone, 0, 0, 13},
    {132, "Brenlow-N", QAV_BUS_PCI, 0, kEnumGroup3, 0x1C3B, 0x0132, kNone, 0, 0, 13},
    {131, "Brenlow-S", QAV_BUS_PCI, 0, kEnumGroup4, 0x1B7D, 0x0131, kNone, 0, 0, 13},
    {134, "Lunmere-N", QAV_BUS_PCI, 0, kEnumGroup3, 0x1C3B, 0x0132, kNone, 0, 0, 13},
    {133, "Lunmere", QAV_BUS_PCI, 0, kEnumGroup4, 0x1B7D, 0x0131, kNone, 0, 0, 13},
    {140, "Caskary", QAV_BUS_VME, 0, kNone, 0, 0, kNone, 0, 0, kNoOwner},
    {256, "Lomberth-1553", QAV_BUS_PCI, 0, kEnumGroup1, 0x1AE5, 0x0256, kNone, 0, 0, 6},
    {257, "Birtwin-1553", QAV_BUS_PCI, 0, kEnumGroup1, 0x1AE5, 0x0256, kNone, 0, 0, 6},
    {258, "Cuvelo-1553", QAV_BUS_PCI, 0, kEnumGroup1, 0x1AE5, 0x0256, kNone, 0, 0, 6},
    {259, "Dravik-1553", QAV_BUS_PCI, 0, kEnumGroup1, 0x1AE5, 0x0256, kNone, 0, 0, 6},
    {260, "Elvorth-1553 on a Carrier", QAV_BUS_PCI, 0, kEnumGroup4, 0x1B7D, 0x0131, kNone, 0, 0, 6},
    {261, "Etchley-1553 on a Carrier", QAV_BUS_PCI, 0, kEnumGroup4, 0x1B7D, 0x0131, kNone, 0, 0, 6},
    {262, "Etchley-1553", QAV_BUS_NONE, 0, kNone, 0, 0, kNone, 0, 0, 6},
    {263, "VN-1553-API VxWorks-only", QAV_BUS_NONE, 0, kNone, 0, 0, kNone, 0, 0, 6},
    {264, "Farrowen-1553", QAV_BUS_PCMCIA, 0, kEnumGroup2, 0, 0, kNone, 0, 0, 6},
    {265, "Hexley-1553", QAV_BUS_VME, 0, kNone, 0, 0, kNone, 0, 0, 6},
    {267, "Jabbot-1553", QAV_BUS_VME, 0, kNone, 0, 0, kNone, 0, 0, 6},
    {268, "Kindrow-1553", QAV_BUS_ISA, A | I, kNone, 0, 0, kNone, 0, 0, 6},
    {269, "Lemmix-1553-K", QAV_BUS_ISA, A, kNone, 0, 0, kNone, 0, 0, 6},
    {270, "Lemmix-1553", QAV_BUS_ISA, A | P | I, kNone, 0, 0, kNone, 0, 0, 6},
    {271, "Mossick-1773", QAV_BUS_ISA, A | P | I, kNone, 0, 0, kNone, 0, 0, 6},
    {272, "Mirravel-1553", QAV_BUS_ISA, A | I, kNone, 0, 0, kNone, 0, 0, 6},
    {273, "Wemble (Dunmarsk)", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0273", 0x1AE5, 0x0273, kNone, 0, 0, kNoOwner},
    {274, "Norwynd-1553", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0274", 0x1AE5, 0x0274, kNone, 0, 0, 6},
    {276, "Nubbick-1553-K", QAV_BUS_PCI, 0, kEnumGroup1, 0x1AE5, 0x0256, kNone, 0, 0, 6},
    {275, "Nubbick-1553", QAV_BUS_ISA, A | I, kNone, 0, 0, kNone, 0, 0, 6},
    {277, "Pimmock-1553", QAV_BUS_VME, 0, kNone, 0, 0, kNone, 0, 0, 6},
    {278, "Pomeval-1553", QAV_BUS_VME, 0, kNone, 0, 0, kNone, 0, 0, 6},
    {279, "Rackley-1553", QAV_BUS_VME, 0, kNone, 0, 0, kNone, 0, 0, 6},
    {280, "Rolbrin-1553", QAV_BUS_VME, 0, kNone, 0, 0, kNone, 0, 0, 6},
    {281, "Selvarik-1553-K", QAV_BUS_VME, 0, kNone, 0, 0, kNone, 0, 0, 6},
    {282, "Selvarik-1553-L/M", QAV_BUS_VME, 0, kNone, 0, 0, kNone, 0, 0, 6},
    {291, "Selvarik-1553-N/P", QAV_BUS_VME, 0, kNone, 0, 0, kNone, 0, 0, 6},
    {283, "Soddart-1553", QAV_BUS_PCMCIA, 0, kEnumGroup2, 0, 0, kNone, 0, 0, 6},
    {284, "Tumsley-1553", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0284", 0x1AE5, 0x0284, kNone, 0, 0, 6},
    {285, "Thimber-1553", QAV_BUS_PCI, 0, kEnumGroup1, 0x1AE5, 0x0256, kNone, 0, 0, 6},
    {286, "Iskett-1553", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0286", 0x1AE5, 0x0286, kNone, 0, 0, 6},
    {287, "Velsith-1553", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0287", 0x1AE5, 0x0287, kNone, 0, 0, 6},
    {288, "Vernholt-1553", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0288", 0x1AE5, 0x0288, kNone, 0, 0, 6},
    {289, "Wendimar-1553", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0289", 0x1AE5, 0x0289, kNone, 0, 0, 6},
    {292, "Wimpton-1553", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0292", 0x1AE5, 0x0292, kNone, 0, 0, 6},
    {293, "Yorbeck-1553", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0293", 0x1AE5, 0x0293, kNone, 0, 0, 6},
    {294, "Yomack-1553", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0294", 0x1AE5, 0x0294, kNone, 0, 0, 6},
    {295, "Zavrinel-1553", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0295", 0x1AE5, 0x0295, kNone, 0, 0, 6},
    {296, "Zoffey-1553", QAV_BUS_USB, 0, "VID_2A7C&PID_0296", 0x2A7C, 0x0296, "VID_2A7C&PID_8296",
     0x8296, 1, 6},
    {290, "Brastovin-1553", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0290", 0x1AE5, 0x0290, kNone, 0, 0, 6},
    {512, "Grevmont NIC", QAV_BUS_PCI, 0, "VEN_1E2F&DEV_0512&SUBSYS_05121AE5", 0x1E2F, 0x0512,
     kNone, 0, 0, kNoOwner},
    {513, "Hapsley NIC", QAV_BUS_PCI, 0, "VEN_1F19&DEV_0513&SUBSYS_05131AE5", 0x1F19, 0x0513,
     kNone, 0, 0, kNoOwner},
    {514, "Dessaly-AFDX", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0514", 0x1AE5, 0x0514, kNone, 0, 0, 21},
    {515, "Fenwyth-AFDX", QAV_BUS_PCI, 0, "VEN_1AE5&DEV_0515", 0x1AE5, 0x0515, kNone, 0, 0, 21},
    {kUnknownDeviceTypeId, "< unknown device >", QAV_BUS_NONE, 0, kNone, 0, 0, kNone, 0, 0,
     kNoOwner},
};

// Each file name appears once and is_64bit is 0 or 1; systemLibrariesOk also pins the number of
// 64-bit rows at twelve, so adding or removing a 64-bit file means changing that count.
constexpr SystemLibraryEntry systemLibraryTable[kSystemLibraryCount] = {
    {0, "qav_install.dll"},       {1, "qav_install_64.dll"},    {0, "qav_uninstall.dll"},
    {0, "vnapi32.dll"},           {1, "vnapi64.dll"},           {0, "vnuser0.dll"},
    {0, "vnuser1.dll"},           {0, "krw1553.dll"},           {0, "vnvximap.dll"},
    {0, "qavfq2_api.dll"},        {0, "qlw3_api.dll"},          {0, "qavbdr.dll"},
    {0, "aedemo_api.dll"},        {1, "aedemo_api64.dll"},      {0, "mzr32.dll"},
    {0, "qavrsk32.dll"},          {1, "qavrsk64.dll"},          {0, "qav_ll.dll"},
    {0, "qav_conv.dll"},          {0, "qav_hsw.dll"},           {0, "ut4_api.dll"},
    {0, "tesklin.dll"},           {0, "gd9_api.dll"},           {1, "gd9_api_64.dll"},
    {0, "gd9_mio.dll"},           {0, "wdev_api.dll"},          {1, "wdev_api64.dll"},
    {0, "tv7_api.dll"},           {1, "tv7_api64.dll"},         {0, "bkv_ll.dll"},
    {0, "bkv_hr8.dll"},           {0, "tb2_api.dll"},           {0, "kw6_api.dll"},
    {1, "kw6_api64.dll"},         {0, "wtm_api.dll"},           {1, "wtm_api64.dll"},
    {0, "sdw_api.dll"},           {1, "sdw_api64.dll"},         {0, "qavdev.sys"},
    {1, "vnapi64_hsw.dll"},       {0, "vnapi32_hsw.dll"},       {0, "zelkusbvnx_api_32.dll"},
    {1, "zelkusbvnx_api_64.dll"},
};

// Each allowed list ends at its first 0, and unused slots are zero-filled. Group 1 uses six of the
// seven slots. overloadedGroupsOk requires every listed id to be a row carrying exactly the
// group's string, and each group to list at least two ids.
constexpr OverloadedEnumEntry overloadedEnumTable[kOverloadedEnumCount] = {
    {kEnumGroup1, {256, 257, 258, 259, 276, 285, 0}},
    {kEnumGroup2, {264, 283, 0}},
    {kEnumGroup3, {132, 134, 0}},
    {kEnumGroup4, {131, 133, 260, 261, 0}},
};

// First version with improved support for several Plug and Play devices.
constexpr ProductMinVersion multiPnpMinVersionTable[kMultiPnpMinVersionCount] = {
    {11, "4.10"}, {5, "6.52"},  {6, "5.90"}, {13, "3.40"}, {17, "1.50"},
    {22, "1.30"}, {4, "3.20"},  {10, "2.00"}, {1, "3.30"},
};

// First version that supports 64-bit Windows.
constexpr ProductMinVersion win64MinVersionTable[kWin64MinVersionCount] = {
    {11, "4.30"}, {17, "3.00"}, {24, "2.00"}, {22, "2.00"}, {6, "6.40"}, {5, "7.10"},
    {4, "3.50"},  {2, "4.10"},  {3, "4.00"},  {20, "2.20"}, {7, "6.42"},
};

// ---------------------------------------------------------------------------
// Compile-time checks of the catalogue rules. The load-time self-check
// repeats the essential ones for the running library.

namespace {

// Needs a non-null pointer; a null string in any row would stop constant evaluation, so
// compilation fails.
constexpr int textLength(const char *s) {
  int n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Text equality: the loop stops at a's end or at the first difference, and the final test is true
// only when both end together. For example, "abc" against "abcd" stops at i = 3 and compares '\0'
// with 'd', giving false.
constexpr bool sameText(const char *a, const char *b) {
  int i = 0;
  for (; a[i] != '\0' && a[i] == b[i]; ++i) {
  }
  return a[i] == b[i];
}

// Plain substring search over every start that leaves room for part. An empty part matches at
// start 0, so it counts as contained in any text.
constexpr bool contains(const char *text, const char *part) {
  const int n = textLength(text);
  const int m = textLength(part);
  for (int start = 0; start + m <= n; ++start) {
    int k = 0;
    while (k < m && text[start + k] == part[k]) ++k;
    if (k == m) return true;
  }
  return false;
}

// Folds only ASCII A-Z; other bytes are returned unchanged.
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// A name that is a case-insensitive prefix of a later row's name would hide
// that row from the description look-up.
constexpr bool isPrefixNoCase(const char *prefix, const char *text) {
  int i = 0;
  for (; prefix[i] != '\0'; ++i) {
    // A shorter text fails here: its terminator differs from the prefix character still left to
    // compare.
    if (lowerAscii(prefix[i]) != lowerAscii(text[i])) return false;  // also text's end
  }
  return true;
}

// True when the row's string is anything other than "< none >".
constexpr bool hasEnum(const DeviceTypeInfo &t) { return !sameText(t.enum_string, kNone); }
constexpr bool hasDefault(const DeviceTypeInfo &t) {
  return !sameText(t.default_enum_string, kNone);
}
// The buses whose rows must carry an enumeration string (enforced in deviceRowsOk).
constexpr bool isPnpBus(uint32_t bus) {
  return bus == QAV_BUS_PCI || bus == QAV_BUS_PCMCIA || bus == QAV_BUS_USB;
}

// Accepts only upper-case hex digits. A lower-case digit gives -1, which is one reason the strings
// must be upper case.
constexpr int hexValue(char c) {
  return c >= '0' && c <= '9' ? c - '0' : (c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1);
}

// Four upper-case hex digits at s[at]; -1 when they are not.
constexpr long hex4(const char *s, int at) {
  // Worked example: "1AE5" gives ((1*16+10)*16+14)*16+5 = 6885, which is 0x1AE5. The terminator is
  // not a hex digit, so a short string stops with -1 before any byte past its end is read.
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexValue(s[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

constexpr bool startsWith(const char *s, int at, const char *lit) {
  // Stops at the first mismatch, the terminator included, so it never reads beyond the end of a
  // shorter s.
  for (int i = 0; lit[i] != '\0'; ++i) {
    if (s[at + i] != lit[i]) return false;
  }
  return true;
}

constexpr bool pciFormOk(const char *s, uint32_t ven, uint32_t dev) {
  const int n = textLength(s);
  // 17 is "VEN_" + 4 digits + "&DEV_" + 4 digits. 33 adds "&SUBSYS_" and eight hex digits, which
  // are checked only as hex and are not compared with any id.
  if (n != 17 && n != 33) return false;
  if (!startsWith(s, 0, "VEN_") || !startsWith(s, 8, "&DEV_")) return false;
  // The numeric ven_id and dev_id must equal the ids written in the string, which keeps the two
  // forms in step.
  if (hex4(s, 4) != static_cast<long>(ven) || hex4(s, 13) != static_cast<long>(dev)) return false;
  if (n == 33) {
    return startsWith(s, 17, "&SUBSYS_") && hex4(s, 25) >= 0 && hex4(s, 29) >= 0;
  }
  return true;
}

constexpr bool usbFormOk(const char *s, uint32_t vid, uint32_t pid) {
  // The same 17-character layout as the short PCI form, with "VID_" and "&PID_".
  return textLength(s) == 17 && startsWith(s, 0, "VID_") && startsWith(s, 8, "&PID_") &&
         hex4(s, 4) == static_cast<long>(vid) && hex4(s, 13) == static_cast<long>(pid);
}

// MANUFACTURER-CARD-hhhh: two non-empty names of upper-case letters, digits
// and underscores, then four hex digits.
constexpr bool pcCardFormOk(const char *s) {
  const int n = textLength(s);
  // s[n-5] must be the dash before the last four characters, which must be hex. Example:
  // "ARVENDALE-FALLORN-71A3" has n = 22, s[17] = '-', and hex digits from index 18.
  if (n < 9 || s[n - 5] != '-' || hex4(s, n - 4) < 0) return false;
  int dashes = 0;
  int run = 0;
  // Scans only the part before the last dash. A dash with an empty run before it rejects a leading
  // dash or two dashes in a row; the final run > 0 rejects a trailing dash.
  for (int i = 0; i < n - 5; ++i) {
    char c = s[i];
    if (c == '-') {
      if (run == 0) return false;
      ++dashes;
      run = 0;
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      ++run;
    } else {
      return false;
    }
  }
  return dashes == 1 && run > 0;
}

constexpr bool noLowerCase(const char *s) {
  for (int i = 0; s[i] != '\0'; ++i) {
    if (s[i] >= 'a' && s[i] <= 'z') return false;
  }
  return true;
}

// Matches by containment, not equality, so a string that merely embeds a group string is also
// found. enumSharingOk then demands the two be equal.
constexpr const OverloadedEnumEntry *overloadedEntryFor(const char *enum_string) {
  for (const auto &e : overloadedEnumTable) {
    if (contains(enum_string, e.enum_substring)) return &e;
  }
  return nullptr;
}

constexpr bool isAllowed(const OverloadedEnumEntry &e, int32_t id) {
  // Bounded both by the array size and by the first 0, so a list that fills all seven slots is
  // still read safely.
  for (int i = 0; i < kOverloadedAllowedTypes && e.allowed_device_types[i] != 0; ++i) {
    if (e.allowed_device_types[i] == id) return true;
  }
  return false;
}

constexpr bool productExists(uint32_t id) {
  for (const auto &p : productTypeTable) {
    if (p.product_id == id) return true;
  }
  return false;
}

constexpr bool productIdsOk() {
  for (int i = 0; i < kProductTypeCount; ++i) {
    uint32_t id = productTypeTable[i].product_id;
    // Ids 18 and 19 are outside the allowed set along with 0 and anything above 27. The inner loop
    // rejects any duplicate in O(n²) comparisons.
    if (id < 1 || id > 27 || id == 18 || id == 19) return false;
    for (int j = i + 1; j < kProductTypeCount; ++j) {
      if (productTypeTable[j].product_id == id) return false;
    }
  }
  return true;
}

constexpr bool productIdStringsOk() {
  for (int i = 0; i < kProductTypeCount; ++i) {
    const char *s = productTypeTable[i].id_string;
    // Exactly three characters. Only upper-case letters are refused; digits and other bytes pass.
    if (textLength(s) != kIdStringLength) return false;
    for (int k = 0; k < kIdStringLength; ++k) {
      if (s[k] >= 'A' && s[k] <= 'Z') return false;
    }
    for (int j = i + 1; j < kProductTypeCount; ++j) {
      if (sameText(s, productTypeTable[j].id_string)) return false;
    }
  }
  return true;
}

constexpr bool deviceIdsOk() {
  for (int i = 0; i < kDeviceTypeCount; ++i) {
    int32_t id = deviceTypeTable[i].device_type_id;
    // Id 0 is refused anywhere. The id -1 must appear at the last row and only there, so the
    // unknown-device row is the last one a scan reaches.
    if (id == 0 || (id == kUnknownDeviceTypeId) != (i == kDeviceTypeCount - 1)) return false;
    for (int j = i + 1; j < kDeviceTypeCount; ++j) {
      if (deviceTypeTable[j].device_type_id == id) return false;
    }
  }
  return sameText(deviceTypeTable[kDeviceTypeCount - 1].name, "< unknown device >");
}

// Example: "Jorvath-K" must stand before "Jorvath". In the other order, "Jorvath" would prefix
// "Jorvath-K" and the description look-up would never reach the longer name. An empty name would
// prefix every later name, so it is refused too.
constexpr bool deviceNamesOk() {
  for (int i = 0; i < kDeviceTypeCount; ++i) {
    if (deviceTypeTable[i].name[0] == '\0') return false;
    for (int j = i + 1; j < kDeviceTypeCount; ++j) {
      if (isPrefixNoCase(deviceTypeTable[i].name, deviceTypeTable[j].name)) return false;
    }
  }
  return true;
}

constexpr bool deviceRowsOk() {
  for (const auto &t : deviceTypeTable) {
    // Enumeration strings must fit the limit of kMaxEnumStringLength (63) characters.
    if (textLength(t.enum_string) > kMaxEnumStringLength ||
        textLength(t.default_enum_string) > kMaxEnumStringLength) {
      return false;
    }
    // A row carries an enumeration string exactly when its bus is PCI, PC Card or USB.
    if (hasEnum(t) != isPnpBus(t.bus_type)) return false;
    // Resource flags belong to ISA rows only.
    if (t.resource_flags != 0 && t.bus_type != QAV_BUS_ISA) return false;
    if ((t.resource_flags & ~(kResourceMemory | kResourceIoPorts | kResourceInterrupt)) != 0) {
      return false;
    }
    if (t.owner_product_id != kNoOwnerProduct && !productExists(t.owner_product_id)) return false;
    if (t.instance_resolution_type > 1) return false;
    // Resolving instances by serial number (type 1) is allowed only for USB rows.
    if (t.instance_resolution_type == 1 && t.bus_type != QAV_BUS_USB) return false;
    const bool usb = t.bus_type == QAV_BUS_USB;
    // A USB row must have both a default string and a non-zero default product id; a row on any
    // other bus must have neither.
    if (usb != hasDefault(t) || usb != (t.default_dev_id != 0)) return false;
    if (!hasEnum(t)) {
      // Without a string, both numeric ids must be 0.
      if (t.ven_id != 0 || t.dev_id != 0) return false;
      continue;
    }
    if (!noLowerCase(t.enum_string)) return false;
    switch (t.bus_type) {
      case QAV_BUS_PCI:
        if (!pciFormOk(t.enum_string, t.ven_id, t.dev_id)) return false;
        break;
      case QAV_BUS_PCMCIA:
        if (!pcCardFormOk(t.enum_string) || t.ven_id != 0 || t.dev_id != 0) return false;
        break;
      default:  // USB
        // The default string must use the same vendor id as the enumeration string but a different
        // product id. The Zoffey row, with PID_0296 and PID_8296, satisfies this.
        if (!usbFormOk(t.enum_string, t.ven_id, t.dev_id) ||
            !usbFormOk(t.default_enum_string, t.ven_id, t.default_dev_id) ||
            sameText(t.enum_string, t.default_enum_string) || t.default_dev_id == t.dev_id) {
          return false;
        }
        break;
    }
  }
  return true;
}

// Rows may share an enumeration string only as members of one overloaded
// group; no other string (or USB default string) may occur inside another.
constexpr bool enumSharingOk() {
  for (int i = 0; i < kDeviceTypeCount; ++i) {
    const DeviceTypeInfo &t = deviceTypeTable[i];
    if (!hasEnum(t)) continue;
    const OverloadedEnumEntry *group = overloadedEntryFor(t.enum_string);
    if (group != nullptr) {
      // A string that contains a group string must be exactly that string, and the row must be one
      // of the group's listed ids.
      if (!isAllowed(*group, t.device_type_id) || !sameText(t.enum_string, group->enum_substring)) {
        return false;
      }
    }
    for (int j = 0; j < kDeviceTypeCount; ++j) {
      if (j == i) continue;
      const DeviceTypeInfo &o = deviceTypeTable[j];
      // No row's string may contain another row's USB default string. Each row's own default is
      // kept apart by the equality check in deviceRowsOk instead.
      if (hasDefault(o) && contains(t.enum_string, o.default_enum_string)) return false;
      if (!hasEnum(o) || !contains(t.enum_string, o.enum_string)) continue;
      // Containing another row's string, which includes sharing it, is tolerated only when both
      // rows are members of the same group. Rows 256 and 257 both pass because kEnumGroup1 lists
      // them.
      if (group == nullptr || !isAllowed(*group, o.device_type_id)) return false;
    }
  }
  return true;
}

// Every allowed member of a group is a row that carries the group's string.
constexpr bool overloadedGroupsOk() {
  for (const auto &e : overloadedEnumTable) {
    int members = 0;
    for (int i = 0; i < kOverloadedAllowedTypes && e.allowed_device_types[i] != 0; ++i) {
      bool found = false;
      for (const auto &t : deviceTypeTable) {
        if (t.device_type_id == e.allowed_device_types[i]) {
          // The last matching row decides. Since deviceIdsOk makes ids unique, at most one row
          // matches.
          found = hasEnum(t) && sameText(t.enum_string, e.enum_substring);
        }
      }
      if (!found) return false;
      ++members;
    }
    // A group with fewer than two members shares nothing, so it is refused.
    if (members < 2) return false;
  }
  return true;
}

// The run-time table gets one row per distinct string and one per USB default.
constexpr int pnpRowCount() {
  // Counts only PnP rows. A row adds rows only when no earlier PnP row has the same string, and a
  // USB row adds two: one for its string and one for its default string.
  int rows = 0;
  for (int i = 0; i < kDeviceTypeCount; ++i) {
    const DeviceTypeInfo &t = deviceTypeTable[i];
    if (!isPnpBus(t.bus_type)) continue;
    bool seen = false;
    for (int j = 0; j < i; ++j) {
      if (isPnpBus(deviceTypeTable[j].bus_type) &&
          sameText(deviceTypeTable[j].enum_string, t.enum_string)) {
        seen = true;
      }
    }
    // The default string of a USB row is not checked against earlier rows here; enumSharingOk has
    // already made it distinct.
    if (!seen) rows += t.bus_type == QAV_BUS_USB ? 2 : 1;
  }
  return rows;
}

constexpr bool systemLibrariesOk() {
  int wide = 0;
  for (int i = 0; i < kSystemLibraryCount; ++i) {
    // The flag must be 0 or 1, because the total below counts it.
    if (systemLibraryTable[i].is_64bit > 1) return false;
    wide += static_cast<int>(systemLibraryTable[i].is_64bit);
    for (int j = i + 1; j < kSystemLibraryCount; ++j) {
      if (sameText(systemLibraryTable[i].file_name, systemLibraryTable[j].file_name)) return false;
    }
  }
  return wide == 12;
}

template <int N>
constexpr bool minVersionsOk(const ProductMinVersion (&table)[N]) {
  for (int i = 0; i < N; ++i) {
    if (!productExists(table[i].product_id) || !isVersionString(table[i].min_version)) {
      return false;
    }
    for (int j = i + 1; j < N; ++j) {
      if (table[j].product_id == table[i].product_id) return false;
    }
  }
  return true;
}

// Each assert is a constant evaluation over the tables above; a table that breaks a rule stops
// compilation with the message shown.
static_assert(productIdsOk(), "product ids are unique, 1-17 or 20-27");
static_assert(productIdStringsOk(), "id strings: three characters, no upper case, unique");
static_assert(deviceIdsOk(), "device type ids unique, non-zero, \"< unknown device >\" last");
static_assert(deviceNamesOk(), "a device type name that prefixes a later one hides it");
static_assert(deviceRowsOk(), "device type row breaks a rule of its bus");
static_assert(enumSharingOk(), "enumeration strings shared or contained outside their groups");
static_assert(overloadedGroupsOk(), "overloaded enumeration groups do not match the rows");
// Pinned at 40, so adding a PnP row with a new string, or a USB row, requires updating this count.
static_assert(pnpRowCount() == 40, "the run-time enumeration table has 40 rows");
// Leaves at least one row of pnpEnumTable's 152 unused, for the null enum_string that ends the
// table.
static_assert(pnpRowCount() < kPnpEnumTableSize, "the run-time table keeps a terminating row");
static_assert(systemLibrariesOk(), "shared library names unique, twelve of them 64-bit");
static_assert(minVersionsOk(multiPnpMinVersionTable), "multi-PnP minimum versions");
static_assert(minVersionsOk(win64MinVersionTable), "64-bit minimum versions");

}  // namespace

}  // namespace qav
