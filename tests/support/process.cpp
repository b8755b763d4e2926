/*
 * Starts test helper programs under a copy named for the Windows version that Wine should report
 * to them. helperForWindows makes the copy stem_VERSION.exe, or stem_default.exe for an empty
 * version, and sets or removes Wine's per-program Version value. runHelper runs the copy to the
 * end or to a timeout, with stdout and stderr collected through one pipe. RunningHelper keeps a
 * copy running until it is waited for or destroyed. windowsBits tells which bitness a version
 * setting allows for this build.
 */
#include "process.h"

#include <atomic>
#include <thread>
#include <vector>

namespace qavtest {

// An empty name means no version override: the Version value is deleted and the copy is named
// _default.
const char kDefaultWindows[] = "";

bool onWindows64() {
  if (kBuild64) return true;
  BOOL wow64 = FALSE;
  using IsWow64ProcessFn = BOOL(WINAPI *)(HANDLE, PBOOL);
  // IsWow64Process is looked up at run time; if the export cannot be found, the result is false.
  auto isWow64 = reinterpret_cast<IsWow64ProcessFn>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "IsWow64Process")));
  return isWow64 && isWow64(GetCurrentProcess(), &wow64) && wow64;
}

// Returns 32 or 64, or 0 when this build cannot run under that version. For example, a 32-bit
// build on 64-bit Windows gives 0 for "winxp" and 64 for any name not in the list.
int windowsBits(const std::string &windows) {
  static const char *const only32[] = {"win95", "win98", "winme", "nt40", "win2k", "winxp"};
  bool release32 = false;
  for (const char *name : only32) release32 = release32 || windows == name;
  if (kBuild64) return release32 ? 32 : 64;
  if (onWindows64()) return release32 ? 0 : 64;
  return windows == "winxp64" ? 0 : 32;
}

std::string programFolder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // Uses the returned length n, so the string is not read beyond what GetModuleFileNameA wrote.
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\'));
}

static void setWineVersion(const std::string &exe_name, const std::string &windows) {
  std::string key = "Software\\Wine\\AppDefaults\\" + exe_name;
  HKEY k;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                      nullptr) != ERROR_SUCCESS)
    return;
  // REG_SZ data includes the terminating zero, hence size + 1.
  if (windows.empty())
    RegDeleteValueA(k, "Version");
  else
    RegSetValueExA(k, "Version", 0, REG_SZ, reinterpret_cast<const BYTE *>(windows.c_str()),
                   static_cast<DWORD>(windows.size() + 1));
  RegCloseKey(k);
}

static bool sameFile(const std::string &a, const std::string &b) {
  WIN32_FILE_ATTRIBUTE_DATA fa, fb;
  if (!GetFileAttributesExA(a.c_str(), GetFileExInfoStandard, &fa) ||
      !GetFileAttributesExA(b.c_str(), GetFileExInfoStandard, &fb))
    return false;
  // Two files count as the same when their size and last-write time match; contents are not
  // compared.
  return fa.nFileSizeLow == fb.nFileSizeLow && fa.nFileSizeHigh == fb.nFileSizeHigh &&
         CompareFileTime(&fa.ftLastWriteTime, &fb.ftLastWriteTime) == 0;
}

std::string helperForWindows(const std::string &program, const std::string &windows) {
  std::string folder = programFolder();
  // Requires program to end in a four-character extension such as ".exe".
  std::string stem = program.substr(0, program.size() - 4);  // without ".exe"
  std::string name = stem + "_" + (windows.empty() ? "default" : windows) + ".exe";
  std::string source = folder + "\\" + program;
  std::string target = folder + "\\" + name;
  // Copied when the program was rebuilt since. A copy that a process which
  // has just ended may still hold is tried again for a while.
  for (int attempt = 0; attempt < 40 && !sameFile(source, target); ++attempt) {
    if (CopyFileA(source.c_str(), target.c_str(), FALSE)) break;
    Sleep(50);
  }
  setWineVersion(name, windows);
  return target;
}

static HANDLE startProcess(const std::string &exe, const std::string &args, HANDLE out,
                           DWORD *pid) {
  std::string cmd = "\"" + exe + "\"" + (args.empty() ? "" : " " + args);
  // CreateProcessA may write into the command line, so it gets a writable copy.
  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back('\0');
  STARTUPINFOA si{};
  si.cb = sizeof si;
  // stdout and stderr share the given handle, and handles are inherited only when one is given.
  if (out) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
  }
  PROCESS_INFORMATION pi{};
  // A start can fail while a just-ended process still holds the program.
  bool started = false;
  // Up to 20 tries 50 ms apart.
  for (int attempt = 0; attempt < 20 && !started; ++attempt) {
    started = CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, out != nullptr, 0, nullptr,
                             programFolder().c_str(), &si, &pi);
    if (!started) Sleep(50);
  }
  if (!started) return nullptr;
  CloseHandle(pi.hThread);
  if (pid) *pid = pi.dwProcessId;
  return pi.hProcess;
}

ProcessResult runHelper(const std::string &program, const std::string &windows,
                        const std::string &args, DWORD timeout_ms) {
  ProcessResult result;
  std::string exe = helperForWindows(program, windows);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return result;
  // The read end is made non-inheritable so that the child does not hold it.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE process = startProcess(exe, args, write_end, nullptr);
  // After the start, only the child and processes it starts hold the write end.
  CloseHandle(write_end);
  if (!process) {
    CloseHandle(read_end);
    return result;
  }
  result.started = true;
  // The reader never waits for the pipe's end: a process the helper starts
  // inherits its output (Wine's desktop process, started by the first window
  // or message box of a prefix, lives on), so the pipe may never close. It
  // reads what is there until the helper has ended and nothing is left.
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      // ended is sampled before the peek. If the helper had already ended and the peek then finds
      // nothing, all of its output has been read; sampling after the peek could miss data written
      // just before it ended.
      const bool last = ended;
      DWORD available = 0;
      if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;
      if (available > 0) {
        DWORD n = 0;
        if (!ReadFile(read_end, buf, available < sizeof buf ? available : sizeof buf, &n, nullptr) || n == 0) break;
        result.output.append(buf, n);
        continue;
      }
      if (last) break;
      Sleep(2);
    }
  });
  // On timeout the helper is ended with exit code 0xDEAD and given up to 5 seconds to go.
  if (WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) {
    result.timed_out = true;
    TerminateProcess(process, 0xDEAD);
    WaitForSingleObject(process, 5000);
  }
  GetExitCodeProcess(process, &result.exit_code);
  CloseHandle(process);
  // Set only after the helper is gone, so the reader's last empty peek comes after its final
  // write.
  ended = true;
  reader.join();
  CloseHandle(read_end);
  return result;
}

RunningHelper::RunningHelper(const std::string &program, const std::string &windows,
                             const std::string &args) {
  // No output pipe is used. process_ stays null when the start fails.
  process_ = startProcess(helperForWindows(program, windows), args, nullptr, &pid_);
}

RunningHelper::~RunningHelper() {
  if (!process_) return;
  // A helper still running when its RunningHelper is destroyed is ended, with a wait of up to 5
  // seconds.
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 0xDEAD);
    WaitForSingleObject(process_, 5000);
  }
  CloseHandle(process_);
}

bool RunningHelper::wait(DWORD timeout_ms, DWORD *exit_code) {
  // Returns false when nothing was started or the wait timed out; exit_code is written only on
  // true.
  if (!process_ || WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) return false;
  if (exit_code) GetExitCodeProcess(process_, exit_code);
  return true;
}

}  // namespace qavtest
