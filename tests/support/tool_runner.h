// Starting console programs as second processes with their standard output
// and standard error collected apart, a chosen current folder and PATH, and
// a hard time-out.
#pragma once

#include <windows.h>
#include <string>

namespace qavtest {

struct ToolResult {
  bool started = false;
  bool timed_out = false;
  DWORD exit_code = 0;  // whole 32-bit exit code
  std::string out;      // standard output, bytes as written
  std::string err;      // standard error, bytes as written
};

enum class PathSetting { inherit, set, unset };

struct ToolOptions {
  std::string folder;  // current folder; empty: the test program's folder
  PathSetting path_setting = PathSetting::inherit;
  std::string path;  // PATH value when path_setting is set
};

// Full name of a program built next to the running test program.
std::string builtProgram(const std::string &file_name);

// One started program. Everything it starts belongs to the same job, so a
// time-out or the destructor ends the program and all its children.
class ToolProcess {
 public:
  ToolProcess(const std::string &exe, const std::string &args, const ToolOptions &options = {});
  ~ToolProcess();
  ToolProcess(const ToolProcess &) = delete;
  ToolProcess &operator=(const ToolProcess &) = delete;

  bool started() const { return process_ != nullptr; }
  DWORD pid() const { return pid_; }
  HANDLE process() const { return process_; }
  // True while the program has not ended.
  bool running() const;
  // Waits at most timeout_ms for the end, kills the program (and what it
  // started) when it runs longer, and returns what it wrote.
  ToolResult finish(DWORD timeout_ms);

 private:
  void kill();
  void joinReaders();

  HANDLE process_ = nullptr;
  HANDLE job_ = nullptr;
  DWORD pid_ = 0;
  HANDLE out_read_ = nullptr, err_read_ = nullptr;
  HANDLE out_thread_ = nullptr, err_thread_ = nullptr;
  std::string out_, err_;
  bool timed_out_ = false;
};

// Starts `exe` with the command-line tail `args` and waits for it.
ToolResult runTool(const std::string &exe, const std::string &args,
                   const ToolOptions &options = {}, DWORD timeout_ms = 30000);

}  // namespace qavtest
