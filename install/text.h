// Bounded text formatting, the last-error text, message boxes and the trace log.
#pragma once

#include <cstdarg>

namespace qav {

constexpr int kErrorTextSize = 512;     // caller error buffers and lastErrorText
constexpr int kMessageBoxTextSize = 2048;
constexpr int kLogMessageSize = 1024;   // one log line, stamp and line end included
constexpr int kLogStampSize = 128;
constexpr int kLogPathSize = 512;

extern const char kDefaultLogPath[];    // "c:\qav_install_log.txt"

// Formats into buf without writing past buf_size characters and always
// terminates buf[buf_size - 1]. Returns the full length of the text when it is
// at most buf_size, else -1.
int formatTextV(char *buf, int buf_size, const char *fmt, va_list args);
char *formatText(char *buf, int buf_size, const char *fmt, ...)
    __attribute__((format(ms_printf, 3, 4)));

// The failure being unwound, for the "(pending error: %s, ...)" texts of the
// release routines: fmt formatted into pending, or "<none>" without fmt.
void formatPendingText(char *pending, int size, const char *fmt, va_list args);

// The library's last error text (always terminated, at most 511 characters).
const char *lastErrorText();

// Setters: they return 0 so that a failing step can `return setErrorText(...)`.
int setLastErrorText(const char *fmt, ...) __attribute__((format(ms_printf, 1, 2)));
int setErrorText(char *err, const char *fmt, ...) __attribute__((format(ms_printf, 2, 3)));
int freeAndSetErrorText(char *err, void *block, const char *fmt, ...)
    __attribute__((format(ms_printf, 3, 4)));

// Every message box of the library goes through here.
int showMessageBox(const char *caption, unsigned type, const char *fmt, ...)
    __attribute__((format(ms_printf, 3, 4)));

// Lets tests see message boxes instead of Windows showing them. The hook gets
// caption, type and formatted text and returns what MessageBoxA would.
using MessageBoxHook = int (*)(const char *caption, unsigned type, const char *text);
void setMessageBoxHook(MessageBoxHook hook);

// Trace log.
int writeLogLine(const char *fmt, ...) __attribute__((format(ms_printf, 1, 2)));
int logAndReturn(int result, const char *fmt, ...) __attribute__((format(ms_printf, 2, 3)));
void traceEntry(const char *export_name, const char *args_fmt, ...)
    __attribute__((format(ms_printf, 2, 3)));
void traceExit(const char *export_name, int result, const char *err, const char *result_fmt, ...)
    __attribute__((format(ms_printf, 4, 5)));

// Test support: forget the per-process log decision and the last error text.
void resetTextStateForTests();

}  // namespace qav
