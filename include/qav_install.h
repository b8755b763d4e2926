/*
 * qav_install: installation and device-access library of the QAV avionics
 * data-bus interface products.
 *
 * Exported interface, usable from C and C++.
 *
 * Calling convention: every export is __cdecl (QAV_CALL below), in the x86
 * and the x64 build alike. Names are exported undecorated with fixed
 * ordinals. All texts are 8-bit ANSI. Unless said otherwise an export
 * returns int 1 for success and 0 for failure; the failure text goes to the
 * caller's 512-character error buffer (if the export takes one) and to the
 * library's last-error text (QAV_DLL_GetLastError).
 */
#ifndef QAV_INSTALL_H
#define QAV_INSTALL_H

#ifdef __cplusplus
extern "C" {
#endif

#define QAV_CALL __cdecl

#if defined(QAV_INSTALL_BUILDING)
#define QAV_API
#else
#define QAV_API __declspec(dllimport)
#endif

/* Size of every error text buffer, terminator included. */
#define QAV_ERROR_TEXT_SIZE 512

/* Interface version of this library. */
#define QAV_LIBRARY_VERSION "4.10"

/*
 * Windows identification (OsVersionMask), returned as two 32-bit halves.
 * The low half has one bit per release, the high half a family bit and a
 * bitness bit. 0 in both halves: not detected or not supported.
 */
#define QAV_OS_WIN95       0x00000001u
#define QAV_OS_WIN95_OSR2  0x00000002u
#define QAV_OS_WIN98       0x00000004u
#define QAV_OS_WIN98SE     0x00000008u
#define QAV_OS_WINME       0x00000010u
#define QAV_OS_WINNT       0x00000020u
#define QAV_OS_WIN2000     0x00000040u
#define QAV_OS_WINXP       0x00000080u
#define QAV_OS_WIN2003     0x00000100u
#define QAV_OS_VISTA       0x00000200u
#define QAV_OS_WIN2008     0x00000400u
#define QAV_OS_WIN7        0x00000800u

#define QAV_OS_32BIT       0x00001000u
#define QAV_OS_64BIT       0x00002000u
#define QAV_OS_FAMILY_9X   0x00100000u
#define QAV_OS_FAMILY_NT4  0x00200000u
#define QAV_OS_FAMILY_NT5  0x00400000u
#define QAV_OS_FAMILY_NT6  0x00800000u

/* Global named object types. */
#define QAV_GSO_MUTEX      1
#define QAV_GSO_EVENT      2
#define QAV_GSO_SHARED_MEM 3

/* Folder ids of QAV_DLL_GetFolderPath; the X64 ones exist on 64-bit Windows only. */
#define QAV_FOLDER_SYSDIR_X86     1
#define QAV_FOLDER_SYSDIR_X64     2
#define QAV_FOLDER_PROGFILES_X86  3
#define QAV_FOLDER_PROGFILES_X64  4
#define QAV_FOLDER_COMMON_DOCS    5

/* ---- Library frame ---------------------------------------------------- */

/* First call of every process, with the interface version the caller was
   built against (for example "4.10"). Errors: QAV_DLL_GetLastError. */
QAV_API int QAV_CALL QAV_DLL_InitLibrary(const char *caller_version);
/* Both need no initialisation; they return buf. */
QAV_API char *QAV_CALL QAV_DLL_GetVersion(char *buf, int buf_size);
QAV_API char *QAV_CALL QAV_DLL_GetLastError(char *buf, int buf_size);
/* *other_users = 1 when another process has initialised the library. */
QAV_API int QAV_CALL QAV_DLL_CheckForOtherLibraryUsers(int *other_users, char *err);

/* ---- Windows version, folders, administrator ---------------------------- */

/* version[0] = low half, version[1] = high half of the QAV_OS_* mask. */
QAV_API int QAV_CALL QAV_DLL_GetSystemVersionEx(unsigned int version[2], char *desc, int desc_size);
/* The older 32-bit version code. */
QAV_API int QAV_CALL QAV_DLL_GetSystemVersion(unsigned int *legacy_version, char *desc, int desc_size);
QAV_API int QAV_CALL QAV_DLL_GetFolderPath(int folder_id, char *buf, int buf_size, char *err);
QAV_API int QAV_CALL QAV_DLL_IsAdmin(int *is_admin, char *err);

/* ---- Global named objects ------------------------------------------------ */

/* param: QAV_GSO_MUTEX low 32 bits = initially owned; QAV_GSO_EVENT high 32
   bits = manual reset, low 32 bits = initially signalled; QAV_GSO_SHARED_MEM
   the block size. block_ptr is required for shared memory only. Handles are
   Windows HANDLEs. */
QAV_API int QAV_CALL QAV_DLL_OpenGlobalNamedObject(int type, unsigned long long param,
                                                   const char *name, int *preexisted,
                                                   void **block_ptr, void **obj_handle, char *err);
QAV_API int QAV_CALL QAV_DLL_OpenGlobalNamedObjectEx(int type, unsigned int param_high,
                                                     unsigned int param_low, const char *name,
                                                     int *preexisted, void **block_ptr,
                                                     void **obj_handle, char *err);
/* *persists = 1 when the object still exists after this process closed it. */
QAV_API int QAV_CALL QAV_DLL_CloseGlobalNamedObject(void *obj_handle, int *persists, char *err);

/* ---- Installed products ------------------------------------------------ */

#include <stddef.h>

#ifndef QAV_LAYOUT_ASSERT
#ifdef __cplusplus
#define QAV_LAYOUT_ASSERT(cond, what) static_assert(cond, what)
#else
#define QAV_LAYOUT_ASSERT(cond, what) _Static_assert(cond, what)
#endif
#endif

/* Bus type codes of a board (ProductRecord.bus_type). */
#define QAV_BUS_ISA    1u
#define QAV_BUS_PCI    5u   /* also cPCI, PMC and PCI Express boards */
#define QAV_BUS_VME    6u   /* VME and VXI */
#define QAV_BUS_PCMCIA 8u
#define QAV_BUS_USB    16u
#define QAV_BUS_NONE   32u  /* no bus of its own */

/* Resources a board record holds (ProductRecord.resource_flags). */
#define QAV_RES_MEMORY    1u
#define QAV_RES_IO_PORTS  2u
#define QAV_RES_INTERRUPT 4u

/* Product list versions of QAV_DLL_GetProductListEx and their capacities. */
#define QAV_PRODUCT_LIST_VER        4
#define QAV_MAX_PRODUCTS            64   /* list versions 2, 3 and 4 */
#define QAV_MAX_PRODUCTS_V1         32
#define QAV_MAX_DEVICE_TYPES        64   /* supported device types per record */
#define QAV_MAX_DEVICE_TYPES_V1     32
#define QAV_PRODUCT_NAME_SIZE       64
#define QAV_PRODUCT_VERSION_SIZE    32
#define QAV_PRODUCT_SERIAL_SIZE     32
#define QAV_DEVICE_TYPE_NAME_SIZE   64
#define QAV_DRIVER_TEXT_SIZE        32   /* driver_type, driver_version */
#define QAV_DRIVER_NAME_SIZE        64   /* driver names of list version 4 */
#define QAV_DRIVER_NAME_SIZE_V3     32

/* One supported device type of a software product. */
typedef struct ProductDeviceType {
  unsigned int id;
  char name[QAV_DEVICE_TYPE_NAME_SIZE];
} ProductDeviceType;

/* One installed software product, or one board of a hardware product
   (list version 4). Texts are always terminated within their field. */
typedef struct ProductRecord {
  unsigned int product_id;
  char name[QAV_PRODUCT_NAME_SIZE];
  char version[QAV_PRODUCT_VERSION_SIZE];
  int has_serial;
  char serial[QAV_PRODUCT_SERIAL_SIZE];
  int is_hardware;                       /* 1: one board; 0: a software product */
  int device_type_count;                 /* software: valid entries of device_types */
  ProductDeviceType device_types[QAV_MAX_DEVICE_TYPES];
  unsigned int has_board_type;           /* software: configured for one board type */
  unsigned int board_type_id;
  char board_type_name[QAV_DEVICE_TYPE_NAME_SIZE];
  int device_type_id;                    /* hardware: -1 for an unknown board */
  char device_type_name[QAV_DEVICE_TYPE_NAME_SIZE];
  int has_device_number;
  unsigned int device_number;            /* logical device id */
  unsigned int bus_type;                 /* QAV_BUS_* */
  unsigned int resource_flags;           /* QAV_RES_* */
  unsigned int memory_address;
  unsigned int memory_count;
  unsigned int io_address;
  unsigned int io_count;
  unsigned int irq;
  char driver_type[QAV_DRIVER_TEXT_SIZE];   /* "winrt", "windriver_32", "windriver_64", "tolvusb" */
  char driver_version[QAV_DRIVER_TEXT_SIZE];
  char driver_name_primary[QAV_DRIVER_NAME_SIZE];
  char driver_name_secondary[QAV_DRIVER_NAME_SIZE];
  int expected_serial_valid;
  char expected_serial[QAV_PRODUCT_SERIAL_SIZE];  /* empty: any serial number */
  int flex_setup;
} ProductRecord;

typedef struct ProductList {
  int count;
  ProductRecord records[QAV_MAX_PRODUCTS];
} ProductList;

/* List version 1: no driver, expected-serial or FlexSetup fields, 32 device
   types per record and 32 records. */
typedef struct ProductRecordV1 {
  unsigned int product_id;
  char name[QAV_PRODUCT_NAME_SIZE];
  char version[QAV_PRODUCT_VERSION_SIZE];
  int has_serial;
  char serial[QAV_PRODUCT_SERIAL_SIZE];
  int is_hardware;
  int device_type_count;
  ProductDeviceType device_types[QAV_MAX_DEVICE_TYPES_V1];
  unsigned int has_board_type;
  unsigned int board_type_id;
  char board_type_name[QAV_DEVICE_TYPE_NAME_SIZE];
  int device_type_id;
  char device_type_name[QAV_DEVICE_TYPE_NAME_SIZE];
  int has_device_number;
  unsigned int device_number;
  unsigned int bus_type;
  unsigned int resource_flags;
  unsigned int memory_address;
  unsigned int memory_count;
  unsigned int io_address;
  unsigned int io_count;
  unsigned int irq;
} ProductRecordV1;

typedef struct ProductListV1 {
  int count;
  ProductRecordV1 records[QAV_MAX_PRODUCTS_V1];
} ProductListV1;

/* The part of a record that list versions 2, 3 and 4 share (product_id to irq). */
#define QAV_PRODUCT_RECORD_COMMON_SIZE 4672

/* List version 2: the shared part, then 140 bytes that are always zero. */
typedef struct ProductRecordV2 {
  unsigned char common[QAV_PRODUCT_RECORD_COMMON_SIZE];
  unsigned char reserved[140];
} ProductRecordV2;

typedef struct ProductListV2 {
  int count;
  ProductRecordV2 records[QAV_MAX_PRODUCTS];
} ProductListV2;

/* List version 3: the shared part, then the driver fields with 32-character
   driver names ("< buffer too small >" for a longer name). */
typedef struct ProductRecordV3 {
  unsigned char common[QAV_PRODUCT_RECORD_COMMON_SIZE];
  char driver_type[QAV_DRIVER_TEXT_SIZE];
  char driver_version[QAV_DRIVER_TEXT_SIZE];
  char driver_name_primary[QAV_DRIVER_NAME_SIZE_V3];
  char driver_name_secondary[QAV_DRIVER_NAME_SIZE_V3];
} ProductRecordV3;

typedef struct ProductListV3 {
  int count;
  ProductRecordV3 records[QAV_MAX_PRODUCTS];
} ProductListV3;

/* The layouts are the same in the x86 and the x64 build. */
QAV_LAYOUT_ASSERT(sizeof(ProductDeviceType) == 68, "ProductDeviceType size");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, name) == 4, "ProductRecord.name");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, version) == 68, "ProductRecord.version");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, has_serial) == 100, "ProductRecord.has_serial");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, serial) == 104, "ProductRecord.serial");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, is_hardware) == 136, "ProductRecord.is_hardware");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, device_type_count) == 140, "ProductRecord.device_type_count");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, device_types) == 144, "ProductRecord.device_types");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, has_board_type) == 4496, "ProductRecord.has_board_type");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, board_type_id) == 4500, "ProductRecord.board_type_id");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, board_type_name) == 4504, "ProductRecord.board_type_name");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, device_type_id) == 4568, "ProductRecord.device_type_id");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, device_type_name) == 4572, "ProductRecord.device_type_name");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, has_device_number) == 4636, "ProductRecord.has_device_number");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, device_number) == 4640, "ProductRecord.device_number");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, bus_type) == 4644, "ProductRecord.bus_type");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, resource_flags) == 4648, "ProductRecord.resource_flags");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, memory_address) == 4652, "ProductRecord.memory_address");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, memory_count) == 4656, "ProductRecord.memory_count");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, io_address) == 4660, "ProductRecord.io_address");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, io_count) == 4664, "ProductRecord.io_count");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, irq) == 4668, "ProductRecord.irq");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, driver_type) == 4672, "ProductRecord.driver_type");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, driver_version) == 4704, "ProductRecord.driver_version");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, driver_name_primary) == 4736, "ProductRecord.driver_name_primary");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, driver_name_secondary) == 4800, "ProductRecord.driver_name_secondary");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, expected_serial_valid) == 4864, "ProductRecord.expected_serial_valid");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, expected_serial) == 4868, "ProductRecord.expected_serial");
QAV_LAYOUT_ASSERT(offsetof(ProductRecord, flex_setup) == 4900, "ProductRecord.flex_setup");
QAV_LAYOUT_ASSERT(sizeof(ProductRecord) == 4904, "ProductRecord size");
QAV_LAYOUT_ASSERT(offsetof(ProductList, records) == 4, "ProductList.records");
QAV_LAYOUT_ASSERT(sizeof(ProductList) == 313860, "ProductList size");

QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, name) == 4, "ProductRecordV1.name");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, version) == 68, "ProductRecordV1.version");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, has_serial) == 100, "ProductRecordV1.has_serial");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, serial) == 104, "ProductRecordV1.serial");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, is_hardware) == 136, "ProductRecordV1.is_hardware");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, device_type_count) == 140, "ProductRecordV1.device_type_count");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, device_types) == 144, "ProductRecordV1.device_types");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, has_board_type) == 2320, "ProductRecordV1.has_board_type");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, board_type_id) == 2324, "ProductRecordV1.board_type_id");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, board_type_name) == 2328, "ProductRecordV1.board_type_name");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, device_type_id) == 2392, "ProductRecordV1.device_type_id");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, device_type_name) == 2396, "ProductRecordV1.device_type_name");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, has_device_number) == 2460, "ProductRecordV1.has_device_number");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, device_number) == 2464, "ProductRecordV1.device_number");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, bus_type) == 2468, "ProductRecordV1.bus_type");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, resource_flags) == 2472, "ProductRecordV1.resource_flags");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, memory_address) == 2476, "ProductRecordV1.memory_address");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, memory_count) == 2480, "ProductRecordV1.memory_count");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, io_address) == 2484, "ProductRecordV1.io_address");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, io_count) == 2488, "ProductRecordV1.io_count");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV1, irq) == 2492, "ProductRecordV1.irq");
QAV_LAYOUT_ASSERT(sizeof(ProductRecordV1) == 2496, "ProductRecordV1 size");
QAV_LAYOUT_ASSERT(offsetof(ProductListV1, records) == 4, "ProductListV1.records");
QAV_LAYOUT_ASSERT(sizeof(ProductListV1) == 79876, "ProductListV1 size");

QAV_LAYOUT_ASSERT(offsetof(ProductRecordV2, reserved) == 4672, "ProductRecordV2.reserved");
QAV_LAYOUT_ASSERT(sizeof(ProductRecordV2) == 4812, "ProductRecordV2 size");
QAV_LAYOUT_ASSERT(offsetof(ProductListV2, records) == 4, "ProductListV2.records");
QAV_LAYOUT_ASSERT(sizeof(ProductListV2) == 307972, "ProductListV2 size");

QAV_LAYOUT_ASSERT(offsetof(ProductRecordV3, driver_type) == 4672, "ProductRecordV3.driver_type");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV3, driver_version) == 4704, "ProductRecordV3.driver_version");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV3, driver_name_primary) == 4736, "ProductRecordV3.driver_name_primary");
QAV_LAYOUT_ASSERT(offsetof(ProductRecordV3, driver_name_secondary) == 4768, "ProductRecordV3.driver_name_secondary");
QAV_LAYOUT_ASSERT(sizeof(ProductRecordV3) == 4800, "ProductRecordV3 size");
QAV_LAYOUT_ASSERT(offsetof(ProductListV3, records) == 4, "ProductListV3.records");
QAV_LAYOUT_ASSERT(sizeof(ProductListV3) == 307204, "ProductListV3 size");

/* Fills the caller's list of version list_ver (1 to 4) with the installed
   products. strict 1 makes a board of unknown type an error; 0 lists it with
   device type -1. Errors: QAV_DLL_GetLastError. For versions 1 to 3 the
   caller's list is not written when detection fails. */
QAV_API int QAV_CALL QAV_DLL_GetProductListEx(int list_ver, void *list, int strict);
/* List version 1. */
QAV_API int QAV_CALL QAV_DLL_GetProductList(void *list, int strict);

/* ---- Uninstall strings and upper address --------------------------------- */

/* Size of each output of QAV_DLL_FormatUninstallString, terminator included. */
#define QAV_UNINSTALL_TEXT_SIZE 512
/* Size of the output of QAV_DLL_CalcUpperAddr: eight hex digits and terminator. */
#define QAV_UPPER_ADDRESS_SIZE 9

/* Both need no QAV_DLL_InitLibrary and set no error text.
   Finds the uninstall command of the board whose registry key (holding
   "BoardType" and "WinRT Device") is product_key and splits it into program
   and arguments, the arguments without the -c option. Returns 1 when a
   command was found, else 0; outputs written before a failure stay written. */
QAV_API int QAV_CALL QAV_DLL_FormatUninstallString(const char *product_key, char *uninstall_program,
                                                   char *uninstall_args, char *device_number,
                                                   char *board_type);
/* upper_address = base + size - 1 (hex texts, 32-bit, wrapping), written in
   lower-case hex. Returns -1 when the result is 0 or an argument is NULL,
   else 0. */
QAV_API int QAV_CALL QAV_DLL_CalcUpperAddr(const char *base_address, const char *size_text,
                                           char *upper_address);

/* ---- File list and registry key list ------------------------------------- */

#include <stddef.h>

#ifndef QAV_LAYOUT_ASSERT
#ifdef __cplusplus
#define QAV_LAYOUT_ASSERT(cond, what) static_assert(cond, what)
#else
#define QAV_LAYOUT_ASSERT(cond, what) _Static_assert(cond, what)
#endif
#endif

#define QAV_FILE_NAME_SIZE        512
#define QAV_FILE_VERSION_SIZE     32
#define QAV_FILE_TIME_SIZE        32
#define QAV_FILE_LIST_CAPACITY    1024  /* list version 2 */
#define QAV_FILE_LIST_V1_CAPACITY 512   /* list version 1 */

/* One detected file. Texts are always terminated within their field. */
typedef struct FileRecord {
  char name[QAV_FILE_NAME_SIZE];       /* full path, or an OEM INF with an explanation */
  char version[QAV_FILE_VERSION_SIZE]; /* version text; empty when there is none */
  char modified[QAV_FILE_TIME_SIZE];   /* local short date, a blank, local time */
} FileRecord;

typedef struct FileList {              /* list version 2 */
  int count;
  FileRecord records[QAV_FILE_LIST_CAPACITY];
} FileList;

typedef struct FileListV1 {            /* list version 1 */
  int count;
  FileRecord records[QAV_FILE_LIST_V1_CAPACITY];
} FileListV1;

QAV_LAYOUT_ASSERT(sizeof(FileRecord) == 576, "FileRecord layout");
QAV_LAYOUT_ASSERT(offsetof(FileRecord, version) == 512, "FileRecord layout");
QAV_LAYOUT_ASSERT(offsetof(FileRecord, modified) == 544, "FileRecord layout");
QAV_LAYOUT_ASSERT(sizeof(FileList) == 589828, "FileList layout");
QAV_LAYOUT_ASSERT(offsetof(FileList, records) == 4, "FileList layout");
QAV_LAYOUT_ASSERT(sizeof(FileListV1) == 294916, "FileListV1 layout");
QAV_LAYOUT_ASSERT(offsetof(FileListV1, records) == 4, "FileListV1 layout");

#define QAV_REGKEY_NAME_SIZE     512
#define QAV_REGKEY_VALUE_SIZE    128
#define QAV_REGKEY_LIST_CAPACITY 256

/* One detected registry value, byte-packed. type: 1 (REG_SZ, value holds the
   terminated text), 4 (REG_DWORD, value holds the number in its first four
   bytes, little-endian and unaligned) or 0 (listed for its existence only).
   The bytes of value behind the data are 0. */
#pragma pack(push, 1)
typedef struct RegistryKeyRecord {
  char name[QAV_REGKEY_NAME_SIZE];     /* key path, a backslash and the value name */
  unsigned char type;
  unsigned char value[QAV_REGKEY_VALUE_SIZE];
} RegistryKeyRecord;

typedef struct RegistryKeyList {       /* list version 1, sorted by name */
  int count;
  RegistryKeyRecord records[QAV_REGKEY_LIST_CAPACITY];
} RegistryKeyList;
#pragma pack(pop)

QAV_LAYOUT_ASSERT(sizeof(RegistryKeyRecord) == 641, "RegistryKeyRecord layout");
QAV_LAYOUT_ASSERT(offsetof(RegistryKeyRecord, type) == 512, "RegistryKeyRecord layout");
QAV_LAYOUT_ASSERT(offsetof(RegistryKeyRecord, value) == 513, "RegistryKeyRecord layout");
QAV_LAYOUT_ASSERT(sizeof(RegistryKeyList) == 164100, "RegistryKeyList layout");
QAV_LAYOUT_ASSERT(offsetof(RegistryKeyList, records) == 4, "RegistryKeyList layout");

/* No lock; errors only through QAV_DLL_GetLastError. The file list exports
   use process-wide working storage: one call at a time per process.
   list: a FileList (list_ver 2) or a FileListV1 (list_ver 1). */
QAV_API int QAV_CALL QAV_DLL_GetFileListEx(int list_ver, void *list);
/* List version 1. */
QAV_API int QAV_CALL QAV_DLL_GetFileList(void *list);
/* list_ver must be 1. */
QAV_API int QAV_CALL QAV_DLL_GetRegistryKeyListEx(int list_ver, RegistryKeyList *list);
QAV_API int QAV_CALL QAV_DLL_GetRegistryKeyList(RegistryKeyList *list);

/* ---- Shared-file reference counts ------------------------------------------ */

/* Longest target path and count path, terminator included. */
#define QAV_SHARED_PATH_SIZE 1024
/* Count given to qav_install.dll and qav_uninstall.dll on 64-bit Windows. */
#define QAV_PINNED_SHARE_COUNT 4096

/* No lock, no trace lines; the caller must be an administrator.
   install 1: copies source to target when the target is missing or older
   (file version, then last-write time; ".spt" files always) and adds one to
   the target's count in the 32-bit registry view, under HKLM
   "Software\Microsoft\Windows\CurrentVersion\SharedDlls" (the key must
   exist; it is never created). install 0: takes one from
   the count and deletes the target and its count at zero. target is a full
   path or "%sys32%\name" / "%sys64%\name" (the 32-bit programs' and the
   native system folder). *sharing_violation is 1 when the copy or deletion
   was refused because the file is in use or not writable. */
QAV_API int QAV_CALL QAV_DLL_SetupSharedFile(int install, const char *source, const char *target,
                                             int *sharing_violation, char *err);

/* ---- Installation error checks --------------------------------------- */

/* Size of the issue text the checks produce, terminator included. */
#define QAV_ISSUE_TEXT_SIZE 16384

/* The installation issues of this machine, one line ending in '\n' each,
   cut to text_size - 1 characters; *issue_count = the number of issues.
   Errors: QAV_DLL_GetLastError. */
QAV_API int QAV_CALL QAV_DLL_RunErrorProbe(char *text, int text_size, int *issue_count);

/* ---- Installer check ----------------------------------------------------- */

/* Layout versions of QAV_INSTALL_DESC and the bytes each one covers. The
   library reads nStructVer first and then only the bytes of that version. */
#define QAV_INSTALL_DESC_VER      4
#define QAV_INSTALL_DESC_SIZE_V1  276
#define QAV_INSTALL_DESC_SIZE_V2  280
#define QAV_INSTALL_DESC_SIZE_V3  408
#define QAV_INSTALL_DESC_SIZE_V4  508

/* nFlags bits (versions 2 to 4). */
#define QAV_INSTALL_FLAG_PATCH             1u  /* the installation is a patch */
#define QAV_INSTALL_FLAG_SKIP_BOARD_CHECK  2u  /* skip the board-required check */

/* Texts are 8-bit and must end within their field. Hardware products fill
   szDevNum (decimal, empty = none), szBoardType, the resource texts
   (hexadecimal addresses and sizes, decimal IRQ, empty szIRQ = none);
   software products bHasDependency and nDependencyHWID. */
#define QAV_INSTALL_DESC_COMMON_FIELDS \
  int nStructVer;                      \
  int nInstallType;                    \
  char szVersion[32];                  \
  char szDevNum[10];                   \
  char szBoardType[128];               \
  char szBaseAddr[20];                 \
  char szMemSize[20];                  \
  char szBaseIO[20];                   \
  char szIoSize[20];                   \
  char szIRQ[10];                      \
  int bHasDependency;                  \
  int nDependencyHWID;

/* Version 1. */
typedef struct QAV_INSTALL_DESC_V1 {
  QAV_INSTALL_DESC_COMMON_FIELDS
} QAV_INSTALL_DESC_V1;

/* Version 2: adds nFlags. */
typedef struct QAV_INSTALL_DESC_V2 {
  QAV_INSTALL_DESC_COMMON_FIELDS
  unsigned int nFlags;
} QAV_INSTALL_DESC_V2;

/* Version 3: adds the driver fields with 32-character driver names. */
typedef struct QAV_INSTALL_DESC_V3 {
  QAV_INSTALL_DESC_COMMON_FIELDS
  unsigned int nFlags;
  char szDriverType[32];   /* "winrt", "windriver_32", "windriver_64", "tolvusb" */
  char szDriverVer[32];
  char szDriverNamePri[32];
  char szDriverNameSec[32];
} QAV_INSTALL_DESC_V3;

/* Version 4, the current layout: 64-character driver names and the
   expected serial number. */
typedef struct QAV_INSTALL_DESC {
  QAV_INSTALL_DESC_COMMON_FIELDS
  unsigned int nFlags;
  char szDriverType[32];
  char szDriverVer[32];
  char szDriverNamePri[64];
  char szDriverNameSec[64];
  int bExpSerialValid;
  char szExpSerial[32];
} QAV_INSTALL_DESC;

/* The layouts are the same in the x86 and the x64 build. */
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V1, nInstallType) == 4, "QAV_INSTALL_DESC.nInstallType");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V1, szVersion) == 8, "QAV_INSTALL_DESC.szVersion");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V1, szDevNum) == 40, "QAV_INSTALL_DESC.szDevNum");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V1, szBoardType) == 50, "QAV_INSTALL_DESC.szBoardType");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V1, szBaseAddr) == 178, "QAV_INSTALL_DESC.szBaseAddr");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V1, szMemSize) == 198, "QAV_INSTALL_DESC.szMemSize");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V1, szBaseIO) == 218, "QAV_INSTALL_DESC.szBaseIO");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V1, szIoSize) == 238, "QAV_INSTALL_DESC.szIoSize");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V1, szIRQ) == 258, "QAV_INSTALL_DESC.szIRQ");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V1, bHasDependency) == 268, "QAV_INSTALL_DESC.bHasDependency");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V1, nDependencyHWID) == 272, "QAV_INSTALL_DESC.nDependencyHWID");
QAV_LAYOUT_ASSERT(sizeof(QAV_INSTALL_DESC_V1) == QAV_INSTALL_DESC_SIZE_V1, "QAV_INSTALL_DESC_V1 size");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V2, nFlags) == 276, "QAV_INSTALL_DESC_V2.nFlags");
QAV_LAYOUT_ASSERT(sizeof(QAV_INSTALL_DESC_V2) == QAV_INSTALL_DESC_SIZE_V2, "QAV_INSTALL_DESC_V2 size");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V3, szDriverType) == 280, "QAV_INSTALL_DESC_V3.szDriverType");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V3, szDriverVer) == 312, "QAV_INSTALL_DESC_V3.szDriverVer");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V3, szDriverNamePri) == 344, "QAV_INSTALL_DESC_V3.szDriverNamePri");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC_V3, szDriverNameSec) == 376, "QAV_INSTALL_DESC_V3.szDriverNameSec");
QAV_LAYOUT_ASSERT(sizeof(QAV_INSTALL_DESC_V3) == QAV_INSTALL_DESC_SIZE_V3, "QAV_INSTALL_DESC_V3 size");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC, nFlags) == 276, "QAV_INSTALL_DESC.nFlags");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC, szDriverType) == 280, "QAV_INSTALL_DESC.szDriverType");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC, szDriverVer) == 312, "QAV_INSTALL_DESC.szDriverVer");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC, szDriverNamePri) == 344, "QAV_INSTALL_DESC.szDriverNamePri");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC, szDriverNameSec) == 408, "QAV_INSTALL_DESC.szDriverNameSec");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC, bExpSerialValid) == 472, "QAV_INSTALL_DESC.bExpSerialValid");
QAV_LAYOUT_ASSERT(offsetof(QAV_INSTALL_DESC, szExpSerial) == 476, "QAV_INSTALL_DESC.szExpSerial");
QAV_LAYOUT_ASSERT(sizeof(QAV_INSTALL_DESC) == QAV_INSTALL_DESC_SIZE_V4, "QAV_INSTALL_DESC size");

/* Checks the installation that desc describes against this machine before
   anything is installed. Initialises the library with "4.10" when the process
   has not. *issue_count = the number of issues; with at least one issue the
   report is written at report_path (a file already there is replaced), with
   none no file is written. A failed step returns 0 and writes the report's
   failure form instead; a NULL pointer returns 0 and writes no file. desc
   may be of any layout version
   1 to 4; only the bytes of its version are read. Errors:
   QAV_DLL_GetLastError. */
QAV_API int QAV_CALL QAV_DLL_RunInstallErrorCheck(const QAV_INSTALL_DESC *desc,
                                                  const char *report_path, int *issue_count);


/* ---- Device access ----------------------------------------------------- */

/* The caller's handle of an open device; opaque. */
typedef struct QavDevice *DeviceHandle;

/* A read/write request of a USB device (rwr_ver 1). Its layout belongs to the
   USB API library; the library passes it through without looking inside. */
typedef struct ReadWriteRequest ReadWriteRequest;
#define QAV_RWR_VER  1

/* Capability types of LL_GetCapability; *cap_value is 1 (yes) or 0 (no). */
#define QAV_CAP_HW_INTS             1  /* the device interrupt can be hooked */
#define QAV_CAP_CONTIG_DMA          2  /* contiguous DMA buffers can be mapped */
#define QAV_CAP_HW_INTS_MULTI_PROC  3  /* several processes may hook together */
#define QAV_CAP_QUERY_HW_INT_NUM    4  /* QAV_DAT_HW_INT_NUM can be asked */
#define QAV_CAP_READ_WRITE_REQ      5  /* read/write requests can be run */

/* Attribute types of LL_GetDeviceAttribute; every value is 4 bytes. */
#define QAV_DAT_BUS_TYPE       0  /* QAV_BUS_* code */
#define QAV_DAT_HW_INT_NUM     1  /* hardware interrupt number */
#define QAV_DAT_DRIVER_HANDLE  2  /* 32-bit driver handle, USB devices only */

/* Memory region structure, dev_mem_ver 1. user_addr are 32-bit addresses in
   the calling process; entries at and above num_regions are not defined. */
#define QAV_DEV_MEM_VER           1
#define QAV_DEV_MEM_MAX_REGIONS   32
typedef struct DevMem {
  unsigned int num_regions;
  unsigned int reserved;
  unsigned int size[QAV_DEV_MEM_MAX_REGIONS];
  unsigned int user_addr[QAV_DEV_MEM_MAX_REGIONS];
} DevMem;

QAV_LAYOUT_ASSERT(sizeof(DevMem) == 264, "DevMem layout");
QAV_LAYOUT_ASSERT(offsetof(DevMem, reserved) == 4, "DevMem layout");
QAV_LAYOUT_ASSERT(offsetof(DevMem, size) == 8, "DevMem layout");
QAV_LAYOUT_ASSERT(offsetof(DevMem, user_addr) == 136, "DevMem layout");

/* Interrupt control structure, int_ctl_ver 1. Registers lie in the regions
   mapped by LL_MapMemoryRegions; rgn_usr_addr is the BASE of such a region,
   widened to 64 bits with sign extension. */
#define QAV_INT_CONTROL_VER        1
#define QAV_INT_CONTROL_SIZE       9384
#define QAV_INT_MAX_STATUS_REGS    32
#define QAV_INT_MAX_DISABLE_REGS   32
#define QAV_INT_DEVICE_ID_SIZE     64
#define QAV_INT_TEXT_SIZE          512

/* Clear options (clr_reg_opt): exactly one of AND, SET, NONE. */
#define QAV_CRO_AND          0x1ull
#define QAV_CRO_SET          0x2ull
#define QAV_CRO_NONE         0x4ull
#define QAV_CRO_USE_CHK_REG  0x8ull
#define QAV_CRO_PAG_REG      0x10ull

/* Disable options (dis_reg_opt): exactly one. */
#define QAV_DRO_AND  0x1ull
#define QAV_DRO_SET  0x2ull

typedef struct RegisterDesc {
  unsigned long long rgn_usr_addr;
  unsigned int offset_bytes;
  unsigned int len_bytes;            /* 1, 2, 4 or 8 */
  unsigned long long rgn_phy_addr;   /* filled by the library */
  unsigned long long reg_krn_addr;   /* filled by the library */
} RegisterDesc;

typedef struct StatusRegEntry {
  unsigned long long cap_reg_mask;
  RegisterDesc chk_reg;
  unsigned long long chk_reg_opt;
  unsigned long long chk_reg_mask;
  unsigned long long reserved1;
  RegisterDesc clr_reg;
  unsigned long long clr_reg_opt;    /* QAV_CRO_* */
  unsigned long long clr_reg_mask;
  RegisterDesc pag_reg;
  unsigned long long pag_reg_val;
  unsigned char reserved2[40];
} StatusRegEntry;

typedef struct DisableRegEntry {
  unsigned long long cap_reg_mask;
  RegisterDesc dis_reg;
  unsigned long long dis_reg_opt;    /* QAV_DRO_* */
  unsigned long long dis_reg_mask;
  unsigned char reserved[24];
} DisableRegEntry;

typedef struct QAV_INT_CONTROL {
  unsigned int struct_ver;
  unsigned int reserved1;
  char text[QAV_INT_TEXT_SIZE];
  char device_id[QAV_INT_DEVICE_ID_SIZE];
  unsigned char reserved2[32];
  unsigned long long chk_cap_reg;
  RegisterDesc cap_reg;
  unsigned long long add_chk_cnt;
  unsigned long long num_status_reg;
  StatusRegEntry status_reg[QAV_INT_MAX_STATUS_REGS];
  unsigned long long num_disable_reg;
  DisableRegEntry disable_reg[QAV_INT_MAX_DISABLE_REGS];
} QAV_INT_CONTROL;

QAV_LAYOUT_ASSERT(sizeof(RegisterDesc) == 32, "RegisterDesc layout");
QAV_LAYOUT_ASSERT(offsetof(RegisterDesc, offset_bytes) == 8, "RegisterDesc layout");
QAV_LAYOUT_ASSERT(offsetof(RegisterDesc, len_bytes) == 12, "RegisterDesc layout");
QAV_LAYOUT_ASSERT(offsetof(RegisterDesc, rgn_phy_addr) == 16, "RegisterDesc layout");
QAV_LAYOUT_ASSERT(offsetof(RegisterDesc, reg_krn_addr) == 24, "RegisterDesc layout");
QAV_LAYOUT_ASSERT(sizeof(StatusRegEntry) == 192, "StatusRegEntry layout");
QAV_LAYOUT_ASSERT(offsetof(StatusRegEntry, chk_reg) == 8, "StatusRegEntry layout");
QAV_LAYOUT_ASSERT(offsetof(StatusRegEntry, chk_reg_opt) == 40, "StatusRegEntry layout");
QAV_LAYOUT_ASSERT(offsetof(StatusRegEntry, chk_reg_mask) == 48, "StatusRegEntry layout");
QAV_LAYOUT_ASSERT(offsetof(StatusRegEntry, clr_reg) == 64, "StatusRegEntry layout");
QAV_LAYOUT_ASSERT(offsetof(StatusRegEntry, clr_reg_opt) == 96, "StatusRegEntry layout");
QAV_LAYOUT_ASSERT(offsetof(StatusRegEntry, clr_reg_mask) == 104, "StatusRegEntry layout");
QAV_LAYOUT_ASSERT(offsetof(StatusRegEntry, pag_reg) == 112, "StatusRegEntry layout");
QAV_LAYOUT_ASSERT(offsetof(StatusRegEntry, pag_reg_val) == 144, "StatusRegEntry layout");
QAV_LAYOUT_ASSERT(offsetof(StatusRegEntry, reserved2) == 152, "StatusRegEntry layout");
QAV_LAYOUT_ASSERT(sizeof(DisableRegEntry) == 80, "DisableRegEntry layout");
QAV_LAYOUT_ASSERT(offsetof(DisableRegEntry, dis_reg) == 8, "DisableRegEntry layout");
QAV_LAYOUT_ASSERT(offsetof(DisableRegEntry, dis_reg_opt) == 40, "DisableRegEntry layout");
QAV_LAYOUT_ASSERT(offsetof(DisableRegEntry, dis_reg_mask) == 48, "DisableRegEntry layout");
QAV_LAYOUT_ASSERT(offsetof(DisableRegEntry, reserved) == 56, "DisableRegEntry layout");
QAV_LAYOUT_ASSERT(sizeof(QAV_INT_CONTROL) == QAV_INT_CONTROL_SIZE, "QAV_INT_CONTROL layout");
QAV_LAYOUT_ASSERT(offsetof(QAV_INT_CONTROL, reserved1) == 4, "QAV_INT_CONTROL layout");
QAV_LAYOUT_ASSERT(offsetof(QAV_INT_CONTROL, text) == 8, "QAV_INT_CONTROL layout");
QAV_LAYOUT_ASSERT(offsetof(QAV_INT_CONTROL, device_id) == 520, "QAV_INT_CONTROL layout");
QAV_LAYOUT_ASSERT(offsetof(QAV_INT_CONTROL, reserved2) == 584, "QAV_INT_CONTROL layout");
QAV_LAYOUT_ASSERT(offsetof(QAV_INT_CONTROL, chk_cap_reg) == 616, "QAV_INT_CONTROL layout");
QAV_LAYOUT_ASSERT(offsetof(QAV_INT_CONTROL, cap_reg) == 624, "QAV_INT_CONTROL layout");
QAV_LAYOUT_ASSERT(offsetof(QAV_INT_CONTROL, add_chk_cnt) == 656, "QAV_INT_CONTROL layout");
QAV_LAYOUT_ASSERT(offsetof(QAV_INT_CONTROL, num_status_reg) == 664, "QAV_INT_CONTROL layout");
QAV_LAYOUT_ASSERT(offsetof(QAV_INT_CONTROL, status_reg) == 672, "QAV_INT_CONTROL layout");
QAV_LAYOUT_ASSERT(offsetof(QAV_INT_CONTROL, num_disable_reg) == 6816, "QAV_INT_CONTROL layout");
QAV_LAYOUT_ASSERT(offsetof(QAV_INT_CONTROL, disable_reg) == 6824, "QAV_INT_CONTROL layout");

/* Closes the device; the handle is invalid afterwards. Memory that this
   process still has mapped stays mapped: unmap first. */
QAV_API int QAV_CALL LL_CloseDevice(DeviceHandle handle, char *err);
/* Maps every memory region of the device into this process (dev_mem_ver 1,
   options 0). A second call returns the recorded mapping. *preexisted = 1
   when another process (or an earlier call of this one) maps the device. */
QAV_API int QAV_CALL LL_MapMemoryRegions(DeviceHandle handle, long dev_mem_ver,
                                         unsigned long long options, DevMem *dev_mem_ptr,
                                         long *preexisted, char *err);
/* *persists = 1 when another process still maps the device. */
QAV_API int QAV_CALL LL_UnmapMemoryRegions(DeviceHandle handle, long *persists, char *err);
/* Reads 1, 2 or 4 bytes of the device's configuration space. */
QAV_API int QAV_CALL LL_ReadConfigSpace(DeviceHandle handle, long offset, long num_bytes,
                                        unsigned int *value, char *err);
QAV_API int QAV_CALL LL_GetCapability(DeviceHandle handle, long cap_type, long *cap_value,
                                      char *err);
/* attr_value_size must be 4. */
QAV_API int QAV_CALL LL_GetDeviceAttribute(DeviceHandle handle, long attr_type, void *attr_value,
                                           long attr_value_size, char *err);
/* Zeroes the structure and stamps its version (int_ctl_ver 1, int_ctl_size
   QAV_INT_CONTROL_SIZE). */
QAV_API int QAV_CALL LL_InitInterruptControlStruct(DeviceHandle handle, long int_ctl_ver,
                                                   long int_ctl_size, QAV_INT_CONTROL *int_ctl_ptr,
                                                   char *err);

/* Contiguous DMA buffers (devices whose LL_GetCapability answers
   QAV_CAP_CONTIG_DMA with 1; memory mapped first). buf_unique_id names the
   buffer on the device across processes: a second buffer of the same id is
   refused with *preexisted = 1. allow_phys_64 must be 0. */
QAV_API int QAV_CALL LL_MapContiguousDmaBuffer(DeviceHandle handle, long min_size, long allow_phys_64,
                                               const char *buf_unique_id, void **user_addr,
                                               unsigned long long *phys_addr, long *actual_size,
                                               long *preexisted, char *err);
/* *persists is always 0. */
QAV_API int QAV_CALL LL_UnmapContiguousDmaBuffer(DeviceHandle handle, void *user_addr, long *persists,
                                                 char *err);
QAV_API int QAV_CALL LL_DmaTransferBegin(DeviceHandle handle, void *user_addr, char *err);
QAV_API int QAV_CALL LL_DmaTransferEnd(DeviceHandle handle, void *user_addr, char *err);
/* Interrupts. The hook needs the device memory mapped; *preexisted = 1 when
   another process already had a handler installed. The wait blocks, with no
   time-out, until one of the status registers in wait_on_regs (bit i =
   register i) has been serviced (*aborted 0, *int_regs its bit) or this
   process unhooks (*aborted 1, *int_regs 0); reserved is not used. Threads of
   one process must wait on disjoint registers. *persists = 1 when another
   process still has the interrupt hooked. */
QAV_API int QAV_CALL LL_HookInterrupt(DeviceHandle handle, QAV_INT_CONTROL *int_ctl_ptr,
                                      long *preexisted, char *err);
QAV_API int QAV_CALL LL_WaitForInterrupt(DeviceHandle handle, unsigned long long wait_on_regs,
                                         long *aborted, unsigned long long *int_regs,
                                         unsigned int reserved, char *err);
QAV_API int QAV_CALL LL_UnhookInterrupt(DeviceHandle handle, long *persists, char *err);

/* ---- Read/write requests (USB devices) ---------------------------------- */

/* Both run without the library lock and write no trace lines; any number of
   threads may run them at once. err is not tested for NULL: a failure with a
   NULL err leaves its text only in QAV_DLL_GetLastError. direction is 0 or 1,
   rwr_ver QAV_RWR_VER. LL_CloseDevice waits (up to 30 s) for the calls in
   flight on its handle. */
QAV_API int QAV_CALL LL_InitReadWriteRequestStruct(DeviceHandle handle, long direction,
                                                   long request_arg, long byte_offset, long length,
                                                   void *data_ptr, long rwr_ver,
                                                   ReadWriteRequest *rwr_ptr, char *err);
QAV_API int QAV_CALL LL_ExecuteReadWriteRequest(DeviceHandle handle, long rwr_ver,
                                                ReadWriteRequest *rwr_ptr, long rwr_count, char *err);

/* ---- Driver package data file and serial enumeration -------------------- */

/* The driver package data file, little-endian, in two versions of fixed size.
   DriverPackageData is the larger (version 2) layout, so it holds a file of
   either version; version 1 fills its first QAV_DPD_SIZE_V1 bytes in the
   version 1 layout. */
#define QAV_DPD_SIZE_V1        87936
#define QAV_DPD_SIZE_V2        88896
#define QAV_DPD_MAX_ENTRIES    48
#define QAV_DPD_MAX_ITEMS      16
#define QAV_DPD_ITEM_NAME_SIZE 32
#define QAV_DPD_ITEM_VALUE_SIZE 64

typedef struct DriverPackageDataV1 {
  unsigned int version;                 /* 1 */
  unsigned int checksum;                /* sum of all words with this one taken as 0 */
  unsigned char header[292];
  unsigned int entry_count;
  unsigned int device_type_id[QAV_DPD_MAX_ENTRIES];
  unsigned char middle[6336];
  unsigned int item_count[QAV_DPD_MAX_ENTRIES];
  char item_name[QAV_DPD_MAX_ENTRIES][QAV_DPD_MAX_ITEMS][QAV_DPD_ITEM_NAME_SIZE];
  char item_value[QAV_DPD_MAX_ENTRIES][QAV_DPD_MAX_ITEMS][QAV_DPD_ITEM_VALUE_SIZE];
  unsigned char trailing[7184];
} DriverPackageDataV1;

typedef struct DriverPackageData {
  unsigned int version;                 /* 2 */
  unsigned int checksum;
  unsigned char header[420];
  unsigned int entry_count;
  unsigned int device_type_id[QAV_DPD_MAX_ENTRIES];
  unsigned char middle[6528];
  unsigned int item_count[QAV_DPD_MAX_ENTRIES];
  char item_name[QAV_DPD_MAX_ENTRIES][QAV_DPD_MAX_ITEMS][QAV_DPD_ITEM_NAME_SIZE];
  char item_value[QAV_DPD_MAX_ENTRIES][QAV_DPD_MAX_ITEMS][QAV_DPD_ITEM_VALUE_SIZE];
  unsigned char trailing[7824];
} DriverPackageData;

QAV_LAYOUT_ASSERT(offsetof(DriverPackageDataV1, checksum) == 4, "DriverPackageDataV1 layout");
QAV_LAYOUT_ASSERT(offsetof(DriverPackageDataV1, entry_count) == 300, "DriverPackageDataV1 layout");
QAV_LAYOUT_ASSERT(offsetof(DriverPackageDataV1, device_type_id) == 304, "DriverPackageDataV1 layout");
QAV_LAYOUT_ASSERT(offsetof(DriverPackageDataV1, middle) == 496, "DriverPackageDataV1 layout");
QAV_LAYOUT_ASSERT(offsetof(DriverPackageDataV1, item_count) == 6832, "DriverPackageDataV1 layout");
QAV_LAYOUT_ASSERT(offsetof(DriverPackageDataV1, item_name) == 7024, "DriverPackageDataV1 layout");
QAV_LAYOUT_ASSERT(offsetof(DriverPackageDataV1, item_value) == 31600, "DriverPackageDataV1 layout");
QAV_LAYOUT_ASSERT(offsetof(DriverPackageDataV1, trailing) == 80752, "DriverPackageDataV1 layout");
QAV_LAYOUT_ASSERT(sizeof(DriverPackageDataV1) == QAV_DPD_SIZE_V1, "DriverPackageDataV1 layout");
QAV_LAYOUT_ASSERT(offsetof(DriverPackageData, entry_count) == 428, "DriverPackageData layout");
QAV_LAYOUT_ASSERT(offsetof(DriverPackageData, device_type_id) == 432, "DriverPackageData layout");
QAV_LAYOUT_ASSERT(offsetof(DriverPackageData, middle) == 624, "DriverPackageData layout");
QAV_LAYOUT_ASSERT(offsetof(DriverPackageData, item_count) == 7152, "DriverPackageData layout");
QAV_LAYOUT_ASSERT(offsetof(DriverPackageData, item_name) == 7344, "DriverPackageData layout");
QAV_LAYOUT_ASSERT(offsetof(DriverPackageData, item_value) == 31920, "DriverPackageData layout");
QAV_LAYOUT_ASSERT(offsetof(DriverPackageData, trailing) == 81072, "DriverPackageData layout");
QAV_LAYOUT_ASSERT(sizeof(DriverPackageData) == QAV_DPD_SIZE_V2, "DriverPackageData layout");

/* The serial numbers of the attached devices of one type, ds_ver 1. */
#define QAV_DS_VER            1
#define QAV_DS_MAX_SERIALS    64
#define QAV_DS_SERIAL_SIZE    32
typedef struct DeviceSerialList {
  unsigned int num_devs;
  char serials[QAV_DS_MAX_SERIALS][QAV_DS_SERIAL_SIZE];  /* entries from num_devs on are zero */
} DeviceSerialList;

QAV_LAYOUT_ASSERT(offsetof(DeviceSerialList, serials) == 4, "DeviceSerialList layout");
QAV_LAYOUT_ASSERT(sizeof(DeviceSerialList) == 2052, "DeviceSerialList layout");

/* Reads the whole driver package data file of version dpd_ver (1 or 2) and
   verifies its checksum; buffer must hold that version's size. */
QAV_API int QAV_CALL QAV_DLL_ReadDriverPackageDataFile(const char *driver_pkg_path_str, long dpd_ver,
                                                       DriverPackageData *buffer, char *err);
/* Lists the serial numbers of the attached devices of a type whose driver,
   by the driver package data file, is the USB driver (ds_ver 1). The list is
   written only on success. */
QAV_API int QAV_CALL LL_EnumDeviceInstancesSerial(long dev_type_id, const char *driver_pkg_path_str,
                                                  long ds_ver, DeviceSerialList *list, char *err);

#ifdef __cplusplus
}
#endif

#endif /* QAV_INSTALL_H */
