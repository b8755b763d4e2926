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

#ifdef __cplusplus
}
#endif

#endif /* QAV_INSTALL_H */
