#include "text.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qav_install.h"
#include "registry.h"
#include "statelock.h"

namespace qav {

const char kDefaultLogPath[] = "c:\\qav_install_log.txt";
static const char kNoErrors[] = "no errors have occurred";

static char lastError[kErrorTextSize] = "no errors have occurred";
static MessageBoxHook messageBoxHook = nullptr;

// -1 undecided until the first log event, then 0 off or 1 on. The path is
// written once, before the switch is published, and never again; the device
// layer logs from threads that hold no library lock.
static int logSwitch = -1;
static char logFilePath[kLogPathSize];

static int currentLogSwitch() { return __atomic_load_n(&logSwitch, __ATOMIC_ACQUIRE); }

// The C runtime of Windows itself formats (not a replacement printf), so texts
// read exactly as on the machines the library runs on ("%p" in upper case,
// "%I64x"); its _vsnprintf also gives the length rule callers rely on: the
// length when the text fits without or with its terminator, else -1.
int formatTextV(char *buf, int buf_size, const char *fmt, va_list args) {
  if (buf == nullptr || buf_size < 1) return -1;
  int n = _vsnprintf(buf, static_cast<size_t>(buf_size), fmt, args);
  buf[buf_size - 1] = '\0';
  return n;
}

char *formatText(char *buf, int buf_size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  formatTextV(buf, buf_size, fmt, args);
  va_end(args);
  return buf;
}

void formatPendingText(char *pending, int size, const char *fmt, va_list args) {
  if (fmt)
    formatTextV(pending, size, fmt, args);
  else
    formatText(pending, size, "%s", "<none>");
}

const char *lastErrorText() { return lastError; }

int setLastErrorText(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  formatTextV(lastError, kErrorTextSize, fmt, args);
  va_end(args);
  return 0;
}

static int setErrorTextV(char *err, const char *fmt, va_list args) {
  if (err == nullptr) {
    formatText(lastError, kErrorTextSize, "%s", "error description buffer address must be non-null");
    return 0;
  }
  formatTextV(err, kErrorTextSize, fmt, args);
  // Copied as text, never formatted again: it may hold a '%'.
  if (err != lastError) formatText(lastError, kErrorTextSize, "%s", err);
  return 0;
}

int setErrorText(char *err, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  setErrorTextV(err, fmt, args);
  va_end(args);
  return 0;
}

int freeAndSetErrorText(char *err, void *block, const char *fmt, ...) {
  free(block);
  va_list args;
  va_start(args, fmt);
  setErrorTextV(err, fmt, args);
  va_end(args);
  return 0;
}

void setMessageBoxHook(MessageBoxHook hook) { messageBoxHook = hook; }

int showMessageBox(const char *caption, unsigned type, const char *fmt, ...) {
  char text[kMessageBoxTextSize];
  va_list args;
  va_start(args, fmt);
  formatTextV(text, sizeof text, fmt, args);
  va_end(args);
  if (messageBoxHook) return messageBoxHook(caption, type, text);
  return MessageBoxA(nullptr, text, caption, type);
}

static void decideLogging() {
  // Decided into locals without a lock (the registry is read), then
  // published once: the first thread to finish wins.
  const int decided = isRegOptionPresent(kOptEnableInstallationLibraryLogging) ? 1 : 0;
  char path[kLogPathSize];
  DWORD type = 0;
  DWORD size = sizeof path;
  if (decided != 1 ||
      !getRegOption(kOptInstallationLibraryLogPath, &type, reinterpret_cast<BYTE *>(path), &size) ||
      type != REG_SZ) {
    formatText(path, sizeof path, "%s", kDefaultLogPath);
  } else {
    // The stored text need not be terminated.
    path[size < sizeof path ? size : sizeof path - 1] = '\0';
  }
  StateLock lock;
  if (currentLogSwitch() != -1) return;
  memcpy(logFilePath, path, sizeof logFilePath);
  __atomic_store_n(&logSwitch, decided, __ATOMIC_RELEASE);
}

static void writeLogMessage(const char *message) {
  if (currentLogSwitch() == -1) decideLogging();
  if (currentLogSwitch() != 1) return;

  SYSTEMTIME now;
  GetLocalTime(&now);
  char stamp[kLogStampSize];
  formatText(stamp, sizeof stamp, "%02ld/%02ld/%02ld %02ld:%02ld:%02ld PID%08lX",
             static_cast<long>(now.wMonth), static_cast<long>(now.wDay),
             static_cast<long>(now.wYear % 100), static_cast<long>(now.wHour),
             static_cast<long>(now.wMinute), static_cast<long>(now.wSecond),
             static_cast<unsigned long>(GetCurrentProcessId()));
  char line[kLogMessageSize];
  formatText(line, sizeof line, "%s %s\n", stamp, message);

  size_t length = strlen(line);
  FILE *file = fopen(logFilePath, "at");
  bool written = false;
  if (file) {
    written = fwrite(line, 1, length, file) == length;
    if (fclose(file) != 0) written = false;
  }
  // Logging goes off before the box is shown, and only the thread that
  // turned it off shows it: one box per process, however many threads fail.
  if (!written && __atomic_exchange_n(&logSwitch, 0, __ATOMIC_ACQ_REL) == 1)
    showMessageBox("Error", MB_OK,
                   "Failed to write to the QAV installation library log file '%s' - logging has "
                   "been disabled.",
                   logFilePath);
}

static void writeLogLineV(const char *fmt, va_list args) {
  if (currentLogSwitch() == 0) return;
  char message[kLogMessageSize];
  formatTextV(message, sizeof message, fmt, args);
  writeLogMessage(message);
}

int writeLogLine(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  writeLogLineV(fmt, args);
  va_end(args);
  return 0;
}

int logAndReturn(int result, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  writeLogLineV(fmt, args);
  va_end(args);
  return result;
}

void traceEntry(const char *export_name, const char *args_fmt, ...) {
  if (currentLogSwitch() == 0) return;
  char formatted[kLogMessageSize];
  va_list args;
  va_start(args, args_fmt);
  formatTextV(formatted, sizeof formatted, args_fmt, args);
  va_end(args);
  writeLogLine("-> %s (%s,ver=%s)", export_name, formatted, QAV_LIBRARY_VERSION);
}

void traceExit(const char *export_name, int result, const char *err, const char *result_fmt, ...) {
  if (currentLogSwitch() == 0) return;
  if (result != 1) {
    writeLogLine("<- %s (result=fail,error='%s')", export_name, err ? err : lastError);
    return;
  }
  char formatted[kLogMessageSize];
  va_list args;
  va_start(args, result_fmt);
  formatTextV(formatted, sizeof formatted, result_fmt, args);
  va_end(args);
  writeLogLine("<- %s (result=success%s%s)", export_name, result_fmt[0] ? "," : "", formatted);
}

void resetTextStateForTests() {
  logSwitch = -1;
  logFilePath[0] = '\0';
  formatText(lastError, sizeof lastError, "%s", kNoErrors);
}

}  // namespace qav
