// pidwatch: waits until the process with the given decimal id has ended.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

const size_t kMessageSize = 256;  // one failure line, terminator included
const char kUsage[] = "usage: pidwatch <decimal process id>";

// Writes one failure line to the standard error stream and ends with status 1.
// The line is cut to kMessageSize - 1 characters.
[[noreturn]] __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2))) void fatal(const char *format,
                                                                             ...) {
  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (n < 0) message[0] = '\0';
  message[sizeof message - 1] = '\0';
  fprintf(stderr, "%s\n", message);
  fflush(stderr);
  exit(1);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an unsigned 32-bit decimal number the way strtoul does in base 10:
// leading white space, one optional sign, digits. A value too large for 32
// bits becomes 0xFFFFFFFF; a minus sign then negates modulo 2^32. Anything
// after the digits, or no digit at all, makes the word invalid; the empty
// word reads as 0.
bool parseProcessId(const char *word, DWORD *id) {
  const char *p = word;
  if (!*p) {
    *id = 0;
    return true;
  }
  while (isBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!isDigit(*p)) return false;
  unsigned long long value = 0;
  bool too_large = false;
  for (; isDigit(*p); ++p) {
    if (too_large) continue;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    too_large = value > 0xFFFFFFFFull;
  }
  if (*p) return false;
  DWORD result = too_large ? 0xFFFFFFFFul : static_cast<DWORD>(value);
  *id = negative ? 0u - result : result;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  DWORD id = 0;
  if (argc < 2 || !parseProcessId(argv[1], &id)) fatal("%s", kUsage);

  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, id);
  if (!process) fatal("Failed to open handle to process '%lu'", id);
  DWORD wait = WaitForSingleObject(process, INFINITE);
  if (!CloseHandle(process)) fatal("Failed to close handle to process '%lu'", id);
  if (wait != WAIT_OBJECT_0) fatal("Failed to detect termination of process '%lu'", id);
  return 0;
}
