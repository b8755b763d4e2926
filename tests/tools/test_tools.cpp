// The console tools run as real processes: whole exit codes, exact standard
// error bytes, program search through real folders and PATH.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tool_runner.h"

using qavtest::PathSetting;
using qavtest::ToolOptions;
using qavtest::ToolProcess;
using qavtest::ToolResult;
using qavtest::builtProgram;
using qavtest::runTool;

namespace {

// One limit for every run; a run that reaches it is killed and fails the ASSERT_FALSE(r.timed_out)
// checks.
const DWORD kTimeoutMs = 30000;

// The tools are found beside the test program.
std::string spawnhold() { return builtProgram("spawnhold.exe"); }
std::string pidwatch() { return builtProgram("pidwatch.exe"); }
std::string helper() { return builtProgram("exitwith_helper.exe"); }

// The standard streams are in text mode: a line feed goes out as CR LF.
std::string line(const std::string &text) { return text + "\r\n"; }

// Expected standard error when nothing can be started: "prog" gives "Failed to spawn child process
// 'prog'.\r\n".
std::string spawnFailure(const std::string &name) {
  return line("Failed to spawn child process '" + name + "'.");
}

// The tail is compared without case, so "C:\\T\\CWD\\PROG.EXE" ends with "\\cwd\\prog.exe".
bool endsWithNoCase(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         _stricmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0;
}

// Files and subfolders go before the folder itself; errors are ignored, so a folder that does not
// exist costs nothing.
void removeTree(const std::string &folder) {
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      std::string full = folder + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        removeTree(full);
      else
        DeleteFileA(full.c_str());
    } while (FindNextFileA(find, &found));
    FindClose(find);
  }
  RemoveDirectoryA(folder.c_str());
}

// A folder tree under the temporary folder, removed at the end. Names are
// relative to its root; "cwd" is made at once, to serve as current folder.
class TempTree {
 public:
  TempTree() {
    // The process id plus a counter makes each tree's name unique within one run and across test
    // processes running at the same time; the second tree in process 1234 is "qav_tools_1234_2".
    static int counter = 0;
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    char name[64];
    snprintf(name, sizeof name, "qav_tools_%lu_%d", GetCurrentProcessId(), ++counter);
    root_ = std::string(temp) + name;
    // Removes anything left under the same name before creating the root.
    removeTree(root_);
    CreateDirectoryA(root_.c_str(), nullptr);
    folder("cwd");
  }
  ~TempTree() { removeTree(root_); }
  TempTree(const TempTree &) = delete;
  TempTree &operator=(const TempTree &) = delete;

  const std::string &root() const { return root_; }
  std::string path(const std::string &relative) const { return root_ + "\\" + relative; }

  void folder(const std::string &relative) const {
    // Creates each prefix in turn: "a\\b\\c" gives "a", then "a\\b", then the whole path once find
    // returns npos. A folder that already exists only makes CreateDirectoryA fail, which is
    // ignored.
    for (size_t at = 0; at != std::string::npos;) {
      at = relative.find('\\', at + 1);
      CreateDirectoryA(path(relative.substr(0, at)).c_str(), nullptr);
    }
  }
  // A copy of the helper program under another name.
  void program(const std::string &relative) const {
    makeParent(relative);
    // In a void helper, ASSERT returns only from this function, not from the test; the failure is
    // still recorded.
    ASSERT_TRUE(CopyFileA(helper().c_str(), path(relative).c_str(), FALSE)) << relative;
  }
  void text(const std::string &relative, const std::string &content) const {
    makeParent(relative);
    // Binary mode writes the bytes unchanged, so "\r\n" stays as given.
    FILE *f = fopen(path(relative).c_str(), "wb");
    ASSERT_NE(f, nullptr) << relative;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }

 private:
  void makeParent(const std::string &relative) const {
    // "cwd\\prog.exe" makes folder("cwd"); a name without a backslash needs no parent.
    size_t slash = relative.find_last_of('\\');
    if (slash != std::string::npos) folder(relative.substr(0, slash));
  }
  std::string root_;
};

// "@" in a table text stands for the root of the test's folder tree; "#"
// for the same root without its drive ("\\users\\...", a folder that begins
// with one backslash) and "$" for that with slashes ("/users/...").
std::string expand(const std::string &text, const std::string &root) {
  std::string result;
  for (char c : text) {
    if (c == '@') {
      result += root;
    } else if (c == '#' || c == '$') {
      // Keeps what follows the drive colon: "C:\\Users\\x\\qav" gives "\\Users\\x\\qav", or
      // "/Users/x/qav" for '$'. A root without a colon is kept whole, since npos + 1 is 0.
      std::string rooted = root.substr(root.find(':') + 1);
      if (c == '$') std::replace(rooted.begin(), rooted.end(), '\\', '/');
      result += rooted;
    } else {
      result += c;
    }
  }
  return result;
}

// ---------------------------------------------------------------- spawnhold

TEST(SpawnholdTest, UsageWithoutApplication) {
  // No words after the tool's name.
  ToolResult r = runTool(spawnhold(), "", {}, kTimeoutMs);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(r.err, line("usage: spawnhold <application> <param1> <param2> ..."));
  EXPECT_EQ(r.out, "");
}

TEST(SpawnholdTest, AtMost255WordsAfterItsName) {
  // The application, "0", "argv" and fillers: 255 words start the program,
  // and every word reaches it.
  std::string words = "\"" + helper() + "\" 0 argv";
  // The application, "0" and "argv" are three words, and w3 to w254 add 252 more, giving 255.
  for (int i = 3; i < 255; ++i) words += " w" + std::to_string(i);
  ToolResult r = runTool(spawnhold(), words, {}, kTimeoutMs);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.err, "");
  // The helper prints argv[0] too, which here is the helper's path without its quotes.
  std::string expected = line("[" + helper() + "]") + line("[0]") + line("[argv]");
  for (int i = 3; i < 255; ++i) expected += line("[w" + std::to_string(i) + "]");
  EXPECT_EQ(r.out, expected);

  // One more word and nothing is started.
  r = runTool(spawnhold(), words + " w255", {}, kTimeoutMs);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(r.err, line("Maximum command-line argument count exceeded."));
  EXPECT_EQ(r.out, "");
}

TEST(SpawnholdTest, PassesTheWholeExitCodeOn) {
  // The codes cover the low byte, the sign bit and all ones; written in hexadecimal, they are read
  // whole by the helper's base-0 strtoul.
  const DWORD codes[] = {0, 1, 3, 255, 256, 0x7FFFFFFF, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
  for (DWORD code : codes) {
    char word[16];
    // For example, 4294967294 becomes "0xFFFFFFFE".
    snprintf(word, sizeof word, "0x%lX", code);
    ToolResult r = runTool(spawnhold(), "\"" + helper() + "\" " + word, {}, kTimeoutMs);
    ASSERT_FALSE(r.timed_out) << word;
    EXPECT_EQ(r.exit_code, code) << word;
    EXPECT_EQ(r.err, "") << word;
    EXPECT_EQ(r.out, "") << word;
  }
}

TEST(SpawnholdTest, CommandLineIsTheWordsJoinedByBlanks) {
  // The application word as typed comes first; a quoted parameter with a
  // blank reaches the program as two words.
  TempTree tree;
  tree.program("cwd\\prog.exe");
  ToolOptions options;
  options.folder = tree.path("cwd");
  // The double blank before c and the quotes around "a b" are expected to disappear: the command
  // line joins the words with single blanks, so the helper sees a and b as two words.
  ToolResult r = runTool(spawnhold(), "prog 0 cmdline argv \"a b\"  c", options, kTimeoutMs);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.err, "");
  // argv[0] is expected to be "prog" as typed, although the file found is prog.exe.
  EXPECT_EQ(r.out, line("cmdline=prog 0 cmdline argv a b c") + line("[prog]") + line("[0]") +
                       line("[cmdline]") + line("[argv]") + line("[a]") + line("[b]") +
                       line("[c]"));
}

TEST(SpawnholdTest, ProgramNotFoundNamesTheWordAsTyped) {
  const char *const names[] = {
      "qav_no_such_program",
      "qav_no_such_program.exe",
      "C:\\qav_no_such_folder\\prog",
      "qav_no_such_folder/prog",
      "%s%n%x%p",  // taken as text, never as a format
  };
  for (const char *name : names) {
    // Quoted so each name stays one word.
    ToolResult r = runTool(spawnhold(), std::string("\"") + name + "\" 0", {}, kTimeoutMs);
    ASSERT_FALSE(r.timed_out) << name;
    EXPECT_EQ(r.exit_code, 1u) << name;
    EXPECT_EQ(r.err, spawnFailure(name)) << name;
    EXPECT_EQ(r.out, "") << name;
  }
}

TEST(SpawnholdTest, LongMessageIsCutTo255Characters) {
  std::string name(300, 'n');
  ToolResult r = runTool(spawnhold(), name, {}, kTimeoutMs);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1u);
  std::string message = "Failed to spawn child process '" + name + "'.";
  // The prefix "Failed to spawn child process '" is 31 characters, so the cut keeps 224 of the 300
  // n's and drops the closing quote and full stop; line() then adds CR LF.
  EXPECT_EQ(r.err, line(message.substr(0, 255)));
}

// One row: its files are made in a fresh tree, spawnhold starts `name` with "0 self", and the path
// the started program reports must end with `ran`.
struct SearchCase {
  const char *what;
  const char *name;                // application word; "@" is the tree's root
  PathSetting path_setting;
  const char *path;                // "@", "#", "$" as expand() says
  std::vector<const char *> files;  // "x" a program copy, "text:x" plain text, "dir:x" a folder
  const char *ran;                 // tail of the program that ran; nullptr: none found
};

// A batch file that tells who it is, for the extension order.
const char kBatch[] = "@echo self=%~f0\r\n";

TEST(SpawnholdTest, ProgramSearch) {
  const PathSetting set = PathSetting::set, unset = PathSetting::unset;
  const SearchCase cases[] = {
      {"com first", "prog", unset, "",
       {"cwd\\prog.com", "cwd\\prog.exe", "text:cwd\\prog.bat", "text:cwd\\prog.cmd"},
       "\\cwd\\prog.com"},
      {"exe before bat and cmd", "prog", unset, "",
       {"cwd\\prog.exe", "text:cwd\\prog.bat", "text:cwd\\prog.cmd"}, "\\cwd\\prog.exe"},
      {"bat before cmd", "prog", unset, "", {"text:cwd\\prog.bat", "text:cwd\\prog.cmd"},
       "\\cwd\\prog.bat"},
      {"extension typed", "prog.exe", unset, "", {"cwd\\prog.exe", "cwd\\prog.exe.com"},
       "\\cwd\\prog.exe"},
      {"any extension typed", "prog.v2", unset, "", {"cwd\\prog.v2"}, "\\cwd\\prog.v2"},
      {"no extension added after a full stop", "prog.v2", unset, "", {"cwd\\prog.v2.exe"},
       nullptr},
      {"full stop in a folder only", "sub.d\\prog", unset, "", {"cwd\\sub.d\\prog.exe"},
       "\\cwd\\sub.d\\prog.exe"},
      {"full name", "@\\d2\\prog", unset, "", {"d2\\prog.exe"}, "\\d2\\prog.exe"},
      {"current folder with any extension before PATH", "prog", set, "@\\d1",
       {"text:cwd\\prog.cmd", "d1\\prog.com"}, "\\cwd\\prog.cmd"},
      {"current folder before PATH", "prog", set, "@\\d1", {"cwd\\prog.exe", "d1\\prog.com"},
       "\\cwd\\prog.exe"},
      {"PATH folders in order", "prog", set, "@\\d1;@\\d2", {"d1\\prog.exe", "d2\\prog.exe"},
       "\\d1\\prog.exe"},
      {"PATH after all four extensions", "prog", set, "@\\d1;@\\d2",
       {"dir:d1", "d2\\prog.exe"}, "\\d2\\prog.exe"},
      {"PATH folder with extensions in order", "prog", set, "@\\d2",
       {"d2\\prog.exe", "d2\\prog.com"}, "\\d2\\prog.com"},
      {"empty PATH entries", "prog", set, ";;@\\d2;", {"d2\\prog.exe"}, "\\d2\\prog.exe"},
      {"quoted PATH entry", "prog", set, "\"@\\d2\"", {"d2\\prog.exe"}, "\\d2\\prog.exe"},
      {"quoted PATH entry holding a semicolon", "prog", set, "@\\d1;\"@\\semi;colon\"",
       {"dir:d1", "semi;colon\\prog.exe"}, "\\semi;colon\\prog.exe"},
      {"PATH folder ending in a backslash", "prog", set, "@\\d2\\", {"d2\\prog.exe"},
       "\\d2\\prog.exe"},
      {"PATH folder ending in a slash", "prog", set, "@\\d2/", {"d2\\prog.exe"},
       "\\d2\\prog.exe"},
      {"full stop name through PATH", "prog.v2", set, "@\\d2", {"d2\\prog.v2"},
       "\\d2\\prog.v2"},
      {"backslash name through PATH", "sub\\prog", set, "@\\d2", {"d2\\sub\\prog.exe"},
       "\\d2\\sub\\prog.exe"},
      {"slash name not through PATH", "sub/prog", set, "@\\d2", {"d2\\sub\\prog.exe"},
       nullptr},
      {"no PATH", "prog", unset, "", {"d2\\prog.exe"}, nullptr},
      {"empty PATH", "prog", set, "", {"d2\\prog.exe"}, nullptr},
      {"start failure ends the search", "prog", set, "@\\d1;@\\d2",
       {"text:d1\\prog.exe", "d2\\prog.exe"}, nullptr},
      {"folder named like the program ends the search", "prog", set, "@\\d1;@\\d2",
       {"dir:d1\\prog.exe", "d2\\prog.exe"}, nullptr},
      {"start failure in the current folder ends the search", "prog", set, "@\\d2",
       {"text:cwd\\prog.exe", "d2\\prog.exe"}, nullptr},
      // Only a folder that begins with two slashes or backslashes is a
      // network folder, passed over when the program will not start there.
      {"start failure in a folder that begins with one backslash ends the search", "prog", set,
       "#\\d1;@\\d2", {"text:d1\\prog.exe", "d2\\prog.exe"}, nullptr},
      {"start failure in a folder that begins with one slash ends the search", "prog", set,
       "$/d1;@\\d2", {"text:d1\\prog.exe", "d2\\prog.exe"}, nullptr},
      {"start failure in a folder that begins with two backslashes goes on", "prog", set,
       "\\\\?\\@\\d1;@\\d2", {"text:d1\\prog.exe", "d2\\prog.exe"}, "\\d2\\prog.exe"},
  };
  // A fresh tree for each row, so no file from one row affects the next.
  for (const SearchCase &c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    for (const char *file : c.files) {
      std::string f = file;
      // Files named .bat or .cmd get kBatch so they can run and report their own path; other text
      // files hold plain text that cannot start as a program, which the start-failure rows use.
      if (f.compare(0, 5, "text:") == 0)
        tree.text(f.substr(5), f.find(".bat") != std::string::npos ||
                                       f.find(".cmd") != std::string::npos
                                   ? kBatch
                                   : "not a program\r\n");
      else if (f.compare(0, 4, "dir:") == 0)
        tree.folder(f.substr(4));
      else
        tree.program(f);
    }
    ToolOptions options;
    options.folder = tree.path("cwd");
    // unset removes PATH from the child's environment; set replaces it with the expanded value.
    options.path_setting = c.path_setting;
    options.path = expand(c.path, tree.root());
    std::string name = expand(c.name, tree.root());
    // "0 self" makes the helper exit with 0 and print "self=<its path>"; a batch file prints the
    // same form through %~f0.
    ToolResult r = runTool(spawnhold(), name + " 0 self", options, kTimeoutMs);
    ASSERT_FALSE(r.timed_out);
    if (c.ran) {
      EXPECT_EQ(r.exit_code, 0u);
      EXPECT_EQ(r.err, "");
      std::string out = r.out;
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      EXPECT_EQ(out.compare(0, 5, "self="), 0) << r.out;
      EXPECT_TRUE(endsWithNoCase(out, c.ran)) << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 1u);
      // The error names the word after expansion, so "@\\d2\\prog" appears as the full path.
      EXPECT_EQ(r.err, spawnFailure(name));
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(SpawnholdTest, PathEntryLengthLimits) {
  // A PATH entry of 258 characters (quotes not counted) ends the search, and
  // so does a folder whose joined name would reach 260 characters.
  struct Case {
    const char *what;
    std::string name;
    std::string entry;
    bool found;
  };
  // "C:\\qav_" is 7 characters, followed by length - 8 x's and `last`: for 257, that is 7 + 249 +
  // 1.
  auto folderOf = [](size_t length, char last) {
    std::string f = "C:\\qav_" + std::string(length - 8, 'x');
    f += last;
    return f;  // `length` characters, a folder that does not exist
  };
  // The joined length counts folder, separator and name without extension: 249 + 1 + 9
  // ("longprog9") gives 259 and is found, 250 + 1 + 9 gives 260 and is not, and a folder of 250
  // ending in a backslash gets no separator, giving 259 again.
  const Case cases[] = {
      {"entry of 257", "p", folderOf(257, 'x'), true},
      {"entry of 258", "p", folderOf(258, 'x'), false},
      {"quoted entry of 257", "p", "\"" + folderOf(257, 'x') + "\"", true},
      {"quoted entry of 258", "p", "\"" + folderOf(258, 'x') + "\"", false},
      {"joined name of 259", "longprog9", folderOf(249, 'x'), true},
      {"joined name of 260", "longprog9", folderOf(250, 'x'), false},
      {"joined name of 259 without added separator", "longprog9", folderOf(250, '\\'), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    // The program sits in d2, the second PATH entry, so it is found only when the search passes
    // over the first entry, which does not exist.
    tree.program("d2\\" + c.name + ".exe");
    ToolOptions options;
    options.folder = tree.path("cwd");
    options.path_setting = PathSetting::set;
    options.path = c.entry + ";" + tree.path("d2");
    ToolResult r = runTool(spawnhold(), c.name + " 0 self", options, kTimeoutMs);
    ASSERT_FALSE(r.timed_out);
    if (c.found) {
      EXPECT_EQ(r.exit_code, 0u);
      EXPECT_EQ(r.err, "");
      // Searched as a substring, since the output carries "self=" and CR LF.
      EXPECT_NE(r.out.find("\\d2\\" + c.name + ".exe"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 1u);
      EXPECT_EQ(r.err, spawnFailure(c.name));
    }
  }
}

// ----------------------------------------------------------------- pidwatch

TEST(PidwatchTest, UsageForMissingOrMalformedId) {
  // "0x1F", "1.5" and "1e3" are among the words expected to be rejected, along with signs without
  // digits and words with trailing text.
  const std::string words[] = {
      "",  // no word at all
      "12abc", "abc", "+", "-", "\" \"", "\"12 \"", "0x1F", "1.5", "--5", "+-5", "1e3",
      std::string(300, 'a'),
  };
  for (const std::string &word : words) {
    ToolResult r = runTool(pidwatch(), word, {}, kTimeoutMs);
    ASSERT_FALSE(r.timed_out) << word;
    EXPECT_EQ(r.exit_code, 1u) << word;
    EXPECT_EQ(r.err, line("usage: pidwatch <decimal process id>")) << word;
    EXPECT_EQ(r.out, "") << word;
  }
}

TEST(PidwatchTest, IdOfNoProcessFailsToOpen) {
  // Only ids that can never name a process: 0, and 4294967295 which the
  // conversion gives for any value too large or for -1.
  struct Case {
    std::string word;
    const char *id;
  };
  // An empty or blank word is expected to read as 0, and anything past 32 bits, or -1, as
  // 4294967295.
  const Case cases[] = {
      {"\"\"", "0"},
      {"0", "0"},
      {"+0", "0"},
      {"-0", "0"},
      {"\" \t0\"", "0"},
      {"4294967295", "4294967295"},
      {"4294967296", "4294967295"},
      {"18446744073709551616", "4294967295"},  // 2^64, which a 64-bit sum wraps to 0
      {"99999999999999999999", "4294967295"},
      {std::string(300, '9'), "4294967295"},
      {"-1", "4294967295"},
  };
  for (const Case &c : cases) {
    ToolResult r = runTool(pidwatch(), c.word, {}, kTimeoutMs);
    ASSERT_FALSE(r.timed_out) << c.word;
    EXPECT_EQ(r.exit_code, 1u) << c.word;
    // Unlike spawnhold's message, this one is expected to end with the quote and no full stop.
    EXPECT_EQ(r.err, line(std::string("Failed to open handle to process '") + c.id + "'"))
        << c.word;
    EXPECT_EQ(r.out, "") << c.word;
  }
}

// The exit time in FILETIME ticks of 100 ns, as one number; 0 when GetProcessTimes fails.
ULONGLONG exitTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<ULONGLONG>(exited.dwHighDateTime) << 32) | exited.dwLowDateTime;
}

TEST(PidwatchTest, WaitsUntilTheProcessEnds) {
  // The id in the forms the conversion accepts; later words are ignored.
  struct Form {
    const char *what;
    std::string (*word)(DWORD pid);
  };
  // "Negated modulo 2^32": for pid 1000 the word is "-4294966296", which wraps back to 1000 in 32
  // bits.
  const Form forms[] = {
      {"plain", [](DWORD pid) { return std::to_string(pid); }},
      {"leading blank", [](DWORD pid) { return "\" " + std::to_string(pid) + "\""; }},
      {"plus sign", [](DWORD pid) { return "+" + std::to_string(pid); }},
      {"leading zeros", [](DWORD pid) { return "000" + std::to_string(pid); }},
      {"further words", [](DWORD pid) { return std::to_string(pid) + " x 12abc"; }},
      {"negated modulo 2^32",
       [](DWORD pid) { return "-" + std::to_string(0x100000000ull - pid); }},
  };
  for (const Form &form : forms) {
    SCOPED_TRACE(form.what);
    // The target sleeps 1.5 s so pidwatch starts while it still runs.
    ToolProcess target(helper(), "0 sleep=1500");
    ASSERT_TRUE(target.started());
    ToolProcess watch(pidwatch(), form.word(target.pid()));
    ASSERT_TRUE(watch.started());
    ToolResult ended = target.finish(kTimeoutMs);
    ASSERT_FALSE(ended.timed_out);
    ToolResult r = watch.finish(kTimeoutMs);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    // It did not return before the process it watched had ended.
    ULONGLONG target_end = exitTime(target.process());
    EXPECT_NE(target_end, 0u);
    // GE rather than GT, since both ends may fall on the same clock tick.
    EXPECT_GE(exitTime(watch.process()), target_end);
  }
}

TEST(PidwatchTest, ProcessThatHasEndedReturnsAtOnce) {
  // The test still holds the ended process open, so its id stays valid.
  ToolProcess target(helper(), "7");
  ASSERT_TRUE(target.started());
  ToolResult ended = target.finish(kTimeoutMs);
  ASSERT_EQ(ended.exit_code, 7u);
  // The process has already ended, so pidwatch is expected to return 0 without waiting.
  ToolResult r = runTool(pidwatch(), std::to_string(target.pid()), {}, kTimeoutMs);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.err, "");
}

}  // namespace
