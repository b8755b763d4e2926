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

#ifdef __cplusplus
}
#endif

#endif /* QAV_INSTALL_H */
