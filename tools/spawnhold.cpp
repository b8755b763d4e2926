// spawnhold: starts a program with the given parameters, waits for it to end
// and exits with that program's exit status, all 32 bits of it.
//
// The program is looked up the way the C runtime's searched spawn does it
// (the name as typed with ".com", ".exe", ".bat" and ".cmd", then the folders
// of PATH), but the search and the start are done here with CreateProcessA,
// so that the whole exit code comes back and a child that ends with -1 can
// never be mistaken for a failed start.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const int kMaxWords = 256;            // the tool's name, the application, 254 parameters
const size_t kMessageSize = 256;      // one failure line, terminator included
const size_t kMaxPathEntry = 258;     // a PATH entry this long ends the search
const size_t kMaxJoinedName = 260;    // folder, separator and name must stay below this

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

// started: the program ran and its exit code is known; missing: nothing of
// that name; failed: it would not start; lost: it started, but the wait for
// it or its exit code failed. A program that started is never started again,
// so only missing and failed let the search go on.
enum class Start { started, missing, failed, lost };

bool isSlash(char c) { return c == '\\' || c == '/'; }

bool exists(const char *name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }

// Errors that mean "no such file" rather than "that file would not start".
bool isMissingError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return true;
    default:
      return false;
  }
}

// Creates the process, waits for it and collects its exit code.
Start startAndWait(const char *application, char *command_line, DWORD *exit_code) {
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof process);
  if (!CreateProcessA(application, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process))
    return isMissingError(GetLastError()) ? Start::missing : Start::failed;
  bool ok = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(process.hProcess, exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ok ? Start::started : Start::lost;
}

// Tries one name: as it is when its last element has a full stop, otherwise
// with the four program extensions in turn. A bare name is looked up in the
// current folder.
Start tryName(const char *name, char *command_line, DWORD *exit_code) {
  bool bare = strpbrk(name, "\\/:") == nullptr;
  size_t length = strlen(name) + (bare ? 2 : 0);
  char *base = static_cast<char *>(malloc(length + 5));  // room for an extension
  if (!base) return Start::failed;
  snprintf(base, length + 1, "%s%s", bare ? ".\\" : "", name);

  const char *last = base;
  for (const char *p = base; *p; ++p)
    if (isSlash(*p)) last = p + 1;
  if (last == base) {
    const char *colon = strrchr(base, ':');
    if (colon) last = colon + 1;
  }

  Start result = Start::missing;
  if (strchr(last, '.')) {
    if (exists(base)) result = startAndWait(base, command_line, exit_code);
  } else {
    static const char *const extensions[] = {".com", ".exe", ".bat", ".cmd"};
    for (const char *extension : extensions) {
      snprintf(base + length, 5, "%s", extension);
      if (exists(base)) {
        result = startAndWait(base, command_line, exit_code);
        break;
      }
    }
  }
  free(base);
  return result;
}

// Goes through the folders of PATH after the name as typed was not found.
Start searchPath(const char *name, const char *path, char *command_line, DWORD *exit_code) {
  char folder[kMaxPathEntry];
  char joined[kMaxJoinedName];
  size_t name_length = strlen(name);
  const char *p = path;
  for (;;) {
    while (*p == ';') ++p;
    if (!*p) return Start::missing;
    // One entry: up to the next semicolon outside double quotes, quotes removed.
    size_t length = 0;
    bool quoted = false;
    for (; *p && (quoted || *p != ';'); ++p) {
      if (*p == '"') {
        quoted = !quoted;
        continue;
      }
      if (length + 1 >= kMaxPathEntry) return Start::missing;
      folder[length++] = *p;
    }
    folder[length] = '\0';
    if (length == 0) continue;

    const char *separator = isSlash(folder[length - 1]) ? "" : "\\";
    if (length + strlen(separator) + name_length >= kMaxJoinedName) return Start::missing;
    snprintf(joined, sizeof joined, "%s%s%s", folder, separator, name);

    Start result = tryName(joined, command_line, exit_code);
    if (result == Start::started || result == Start::lost) return result;
    // A network folder that will not serve the program is passed over.
    if (result == Start::failed && !(isSlash(folder[0]) && isSlash(folder[1]))) return result;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) fatal("%s", "usage: spawnhold <application> <param1> <param2> ...");
  if (argc > kMaxWords) fatal("%s", "Maximum command-line argument count exceeded.");

  // The child's command line: the words after the tool's name joined by
  // single blanks, the application word as typed first. No quotes are added.
  size_t size = 0;
  for (int i = 1; i < argc; ++i) size += strlen(argv[i]) + 1;
  char *command_line = static_cast<char *>(malloc(size));
  if (!command_line) fatal("Failed to spawn child process '%s'.", argv[1]);
  char *end = command_line;
  for (int i = 1; i < argc; ++i) {
    size_t n = strlen(argv[i]);
    if (i > 1) *end++ = ' ';
    memcpy(end, argv[i], n);
    end += n;
  }
  *end = '\0';

  const char *application = argv[1];
  DWORD exit_code = 0;
  Start result = tryName(application, command_line, &exit_code);
  const char *path = getenv("PATH");
  if (result == Start::missing && !strchr(application, '/') && path && *path)
    result = searchPath(application, path, command_line, &exit_code);
  free(command_line);
  if (result != Start::started) fatal("Failed to spawn child process '%s'.", application);

  // The exit code goes back whole: -1 and codes above 0x7FFFFFFF included.
  return static_cast<int>(exit_code);
}
