// Starting test helper programs as second processes, under a chosen
// Windows version.
#pragma once

#include <windows.h>
#include <string>

namespace qavtest {

// Windows versions as Wine's per-program setting names them. kDefaultWindows
// gives the prefix default, Windows 7 SP1 workstation 64-bit ("win7" would
// report a server product type).
extern const char kDefaultWindows[];

struct ProcessResult {
  bool started = false;
  bool timed_out = false;
  DWORD exit_code = 0;   // whole 32-bit exit code
  std::string output;    // stdout and stderr, interleaved as written
};

// The bitness of the Windows that a helper started under `windows` meets:
// 32, 64, or 0 where no real machine is that release in this prefix.
// The x64 build runs on 64-bit Windows and takes the 32-bit Windows paths for
// real under the releases that had no 64-bit edition (95 to 2000, and XP,
// whose 64-bit edition is "winxp64"). The x86 build runs in a WoW64 prefix,
// where those releases do not apply, or in a 32-bit prefix, where every
// release is 32-bit but "winxp64", which had no other edition.
int windowsBits(const std::string &windows);
// Whether the test program itself runs on 64-bit Windows (a 64-bit or a
// WOW64 process).
bool onWindows64();
constexpr bool kBuild64 = sizeof(void *) == 8;

// Folder of the running test program (helpers are built next to it).
std::string programFolder();

// Returns the path of a helper program set up to run under `windows` (a Wine
// version name or kDefaultWindows). Each version gets its own copy of the
// program, since Wine keys the setting by file name.
std::string helperForWindows(const std::string &program, const std::string &windows);

// Runs `program` (a file name in programFolder()) with the command-line tail
// `args` under `windows`, waits at most timeout_ms and collects its output. A
// program that runs too long is killed and reported as timed out.
ProcessResult runHelper(const std::string &program, const std::string &windows,
                        const std::string &args, DWORD timeout_ms = 60000);

// A helper left running in the background; killed by the destructor if it
// has not ended.
class RunningHelper {
 public:
  RunningHelper(const std::string &program, const std::string &windows, const std::string &args);
  ~RunningHelper();
  RunningHelper(const RunningHelper &) = delete;
  RunningHelper &operator=(const RunningHelper &) = delete;
  bool started() const { return process_ != nullptr; }
  HANDLE process() const { return process_; }
  DWORD pid() const { return pid_; }
  // Waits for the end, at most timeout_ms; returns false on time-out.
  bool wait(DWORD timeout_ms, DWORD *exit_code);

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

}  // namespace qavtest
