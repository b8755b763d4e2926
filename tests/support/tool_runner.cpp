/*
 * Runs a console program as a child process with its standard output and standard error on
 * separate pipes, each drained into its own string by a reader thread. The child is placed in a
 * job object, so killing the job also ends any processes the program started. The constructor sets
 * up the pipes, the job and an optional environment block, then starts the program suspended so it
 * joins the job before it runs any code. finish waits, kills on time-out, ends leftover job
 * members, joins the readers, then collects the exit code and the text. The destructor does the
 * same cleanup when finish was never called. runTool does both steps at once.
 */
#include "tool_runner.h"

#include <cstring>
#include <vector>

namespace qavtest {

namespace {

// Passed to the reader thread, which owns it and deletes it.
struct ReaderJob {
  HANDLE pipe;
  std::string *text;
};

DWORD WINAPI readAll(void *param) {
  ReaderJob *job = static_cast<ReaderJob *>(param);
  char buf[4096];
  DWORD n;
  while (ReadFile(job->pipe, buf, sizeof buf, &n, nullptr) && n > 0) job->text->append(buf, n);
  delete job;
  return 0;
}

HANDLE startReader(HANDLE pipe, std::string *text) {
  ReaderJob *job = new ReaderJob{pipe, text};
  HANDLE thread = CreateThread(nullptr, 0, readAll, job, 0, nullptr);
  // No thread will delete the job, so it is freed here.
  if (!thread) delete job;
  return thread;
}

bool isPathEntry(const char *entry) {
  // Compared without case, as environment names are; "Path=x" matches, while "PATHEXT=..." does
  // not, because its fifth character is not '='.
  return _strnicmp(entry, "PATH=", 5) == 0;
}

// The current environment with PATH replaced or removed, as a block of
// terminated entries ending in an empty one.
std::vector<char> environmentFor(const ToolOptions &options) {
  std::vector<char> block;
  char *strings = GetEnvironmentStringsA();
  for (const char *p = strings; p && *p; p += strlen(p) + 1)
    if (!isPathEntry(p)) block.insert(block.end(), p, p + strlen(p) + 1);
  if (strings) FreeEnvironmentStringsA(strings);
  // With unset, PATH is simply left out. With set, it is appended; an empty path gives the entry
  // "PATH=".
  if (options.path_setting == PathSetting::set) {
    std::string entry = "PATH=" + options.path;
    block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  }
  block.push_back('\0');
  // An environment with no entries still needs two terminating nulls.
  if (block.size() == 1) block.push_back('\0');
  return block;
}

std::string testProgramFolder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  // Cuts at the last backslash, dropping the file name of the test program.
  return p.substr(0, p.find_last_of('\\'));
}

}  // namespace

std::string builtProgram(const std::string &file_name) {
  return testProgramFolder() + "\\" + file_name;
}

ToolProcess::ToolProcess(const std::string &exe, const std::string &args,
                         const ToolOptions &options) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE out_write = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read_, &out_write, &inheritable, 0)) return;
  if (!CreatePipe(&err_read_, &err_write, &inheritable, 0)) {
    CloseHandle(out_write);
    return;
  }
  // Only the write ends are for the child; the read ends stay with this process.
  SetHandleInformation(out_read_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read_, HANDLE_FLAG_INHERIT, 0);
  // Standard input is NUL, so a program that reads input sees end of file at once instead of
  // waiting.
  HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr);

  // Killing the job ends the program and every process it started, so no
  // grandchild keeps a pipe open after a time-out.
  job_ = CreateJobObjectA(nullptr, nullptr);
  if (job_) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // With this limit, closing job_ in the destructor also ends any members still running.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  // The exe is quoted so a path with blanks stays one word, and args are appended as given: exe
  // "C:\\a b\\x.exe" with args "0 self" gives "\"C:\\a b\\x.exe\" 0 self".
  std::string cmd = "\"" + exe + "\"" + (args.empty() ? "" : " " + args);
  // CreateProcessA may write into the command line, so it gets a writable copy.
  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back('\0');
  std::vector<char> environment;
  // An empty block means inherit and is passed as nullptr below.
  if (options.path_setting != PathSetting::inherit) environment = environmentFor(options);
  std::string folder = options.folder.empty() ? testProgramFolder() : options.folder;

  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = input != INVALID_HANDLE_VALUE ? input : nullptr;
  si.hStdOutput = out_write;
  si.hStdError = err_write;
  PROCESS_INFORMATION pi{};
  // Suspended so the process joins the job before it can start children of its own; inheritance is
  // on so the pipe write ends and NUL reach it.
  BOOL ok = CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                           environment.empty() ? nullptr : environment.data(), folder.c_str(),
                           &si, &pi);
  // Closing this process's copies of the write ends lets the readers see the end of the pipe once
  // the child and its children have closed theirs. This happens on failure too.
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  // process_ stays null, so started() is false and finish returns started == false; the destructor
  // closes the read ends.
  if (!ok) return;
  // Without a job the program runs outside one, and kill can only end the program itself.
  if (job_) AssignProcessToJobObject(job_, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = pi.dwProcessId;
  out_thread_ = startReader(out_read_, &out_);
  err_thread_ = startReader(err_read_, &err_);
}

ToolProcess::~ToolProcess() {
  // Ends a program still running before joining, since the readers return only when the pipes
  // close.
  if (process_ && running()) kill();
  joinReaders();
  if (process_) CloseHandle(process_);
  if (job_) CloseHandle(job_);
  if (out_read_) CloseHandle(out_read_);
  if (err_read_) CloseHandle(err_read_);
}

bool ToolProcess::running() const {
  return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

void ToolProcess::kill() {
  // Ends the job's members, then the process itself (which covers the case with no job), and waits
  // up to 5 s for it to end.
  if (job_) TerminateJobObject(job_, 0xDEAD);
  TerminateProcess(process_, 0xDEAD);
  WaitForSingleObject(process_, 5000);
}

void ToolProcess::joinReaders() {
  for (HANDLE *thread : {&out_thread_, &err_thread_}) {
    if (!*thread) continue;
    // Waits up to 5 s for each reader.
    if (WaitForSingleObject(*thread, 5000) != WAIT_OBJECT_0) {
      // Something outside the job still holds the pipe: stop reading.
      CancelSynchronousIo(*thread);
      // CancelSynchronousIo makes the blocked ReadFile fail, so the loop ends; the handle is
      // closed either way.
      WaitForSingleObject(*thread, 5000);
    }
    CloseHandle(*thread);
    *thread = nullptr;
  }
}

ToolResult ToolProcess::finish(DWORD timeout_ms) {
  ToolResult result;
  if (!process_) return result;
  result.started = true;
  // For example, with timeout_ms 30000 and a program that sleeps 60 s, the program is killed,
  // timed_out is true and exit_code is the termination value.
  if (WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) {
    timed_out_ = true;
    kill();
  }
  // Children that outlive the program may still hold the pipes; they are
  // part of the job and end with it.
  if (job_ && !timed_out_) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    // Only checked when the program ended on its own, since kill has already ended the job after a
    // time-out.
    if (QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &accounting,
                                  sizeof accounting, nullptr) &&
        accounting.ActiveProcesses > 0)
      TerminateJobObject(job_, 0xDEAD);
  }
  joinReaders();
  result.timed_out = timed_out_;
  // The whole 32-bit exit code is kept.
  GetExitCodeProcess(process_, &result.exit_code);
  // The readers have been joined, so the strings no longer change.
  result.out = out_;
  result.err = err_;
  return result;
}

ToolResult runTool(const std::string &exe, const std::string &args, const ToolOptions &options,
                   DWORD timeout_ms) {
  // When tool goes out of scope after finish, its destructor closes the handles.
  ToolProcess tool(exe, args, options);
  return tool.finish(timeout_ms);
}

}  // namespace qavtest
