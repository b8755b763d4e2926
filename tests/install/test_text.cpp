// Bounded formatting, error texts, message boxes and the trace log.
#include <gtest/gtest.h>
#include <windows.h>

#include <regex>
#include <string>
#include <vector>

#include "logfile.h"
#include "regfixture.h"
#include "text.h"
#include "threadstart.h"

using namespace qavtest;

namespace {

// Text sizes that callers and the log rely on.
static_assert(qav::kErrorTextSize == 512, "error buffers and lastErrorText");
// The message box test expects a 3000-character text to arrive as 2047 characters, this size less
// one for the terminator.
static_assert(qav::kMessageBoxTextSize == 2048, "message box text");
// The overlong-line test relies on the 1024 size: a whole log line, stamp included, is cut to 1023
// characters.
static_assert(qav::kLogMessageSize == 1024 && qav::kLogStampSize == 128, "log line and stamp");
static_assert(qav::kLogPathSize == 512, "log file path");

// Starts and ends the va_list around formatTextV so the table-driven test below can pass its
// arguments as a variadic call; the count is returned unchanged.
int formatInto(char *buf, int size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = qav::formatTextV(buf, size, fmt, args);
  va_end(args);
  return n;
}

// With a size of 5, at most four characters and the terminator fit. The result is the full length
// while that length is at most the size, so "abcde" (5 characters) is cut to "abcd" yet returns 5,
// while "abcdef" (6) returns -1.
TEST(FormatText, KeepsWhatFitsAndReportsTheFullLengthOnlyWhenItFits) {
  struct Case {
    const char *text;
    const char *kept;
    int result;
  } cases[] = {
      {"abc", "abc", 3},           // shorter than the buffer
      {"abcd", "abcd", 4},         // exactly fills it with the terminator
      {"abcde", "abcd", 5},        // one too long: cut, but the length still reported
      {"abcdef", "abcd", -1},      // longer: cut and -1
      {"abcdefg", "abcd", -1},
  };
  for (const Case &c : cases) {
    // The buffer has three bytes more than the size passed, all set to 'x', so a write at index 5
    // or later stays visible to the check below.
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(formatInto(buf, 5, "%s", c.text), c.result) << c.text;
    EXPECT_STREQ(buf, c.kept) << c.text;
    EXPECT_EQ(buf[5], 'x') << "wrote past the buffer for " << c.text;
  }
}

// A size of one leaves room only for the terminator; the call still returns the buffer pointer,
// and index 1 keeping its 'z' shows nothing was written past the single byte.
TEST(FormatText, ReturnsTheBufferAndTerminatesASizeOfOne) {
  char buf[4] = "zzz";
  EXPECT_EQ(qav::formatText(buf, 1, "%s", "abc"), buf);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'z');
}

class ErrorTexts : public ::testing::Test {
 protected:
  // The last error text is process-wide, so each test starts from the reset state; without it a
  // test could see another test's failure instead of the initial text.
  void SetUp() override { qav::resetTextStateForTests(); }
};

TEST_F(ErrorTexts, StartWithNoErrorsAndKeepTheLastFailure) {
  EXPECT_STREQ(qav::lastErrorText(), "no errors have occurred");
  // The text is formatted like printf, stored as the last error text, and the call returns 0.
  EXPECT_EQ(qav::setLastErrorText("failed to obtain Windows directory (last error = %ld)", 5L), 0);
  EXPECT_STREQ(qav::lastErrorText(), "failed to obtain Windows directory (last error = 5)");
}

TEST_F(ErrorTexts, ErrorBufferAndLastErrorHoldTheSameTextEvenWithAPercentSign) {
  char err[qav::kErrorTextSize];
  // The percent signs sit in the argument, not the format, so they are copied literally and the
  // caller's buffer and the last error text end up identical.
  EXPECT_EQ(qav::setErrorText(err, "failed to open '%s'", "c:\\data\\100%\\%s%n.txt"), 0);
  EXPECT_STREQ(err, "failed to open 'c:\\data\\100%\\%s%n.txt'");
  EXPECT_STREQ(qav::lastErrorText(), err);
}

TEST_F(ErrorTexts, NullErrorBufferOnlyChangesTheLastErrorText) {
  // With a null buffer the formatted message is kept nowhere: the last error text becomes a fixed
  // complaint about the null address instead.
  EXPECT_EQ(qav::setErrorText(nullptr, "failed %s", "x"), 0);
  EXPECT_STREQ(qav::lastErrorText(), "error description buffer address must be non-null");
  void *block = malloc(64);
  EXPECT_EQ(qav::freeAndSetErrorText(nullptr, block, "failed"), 0);
  EXPECT_STREQ(qav::lastErrorText(), "error description buffer address must be non-null");
}

TEST_F(ErrorTexts, LongTextsAreCutTo511Characters) {
  std::string long_text(700, 'e');
  // Sixteen bytes past the 512-byte size are set to 'x'; the 700-character text is cut to 511
  // characters plus the terminator at index 511, leaving index 512 untouched.
  char err[qav::kErrorTextSize + 16];
  memset(err, 'x', sizeof err);
  qav::freeAndSetErrorText(err, malloc(8), "%s", long_text.c_str());
  EXPECT_EQ(strlen(err), 511u);
  EXPECT_EQ(err[qav::kErrorTextSize], 'x');
  // The last error text gets the same 511-character cut as the caller's buffer.
  EXPECT_EQ(std::string(qav::lastErrorText()), std::string(511, 'e'));
}

TEST(MessageBox, GoesThroughOneFunctionWithCaptionTypeAndFormattedText) {
  MessageBoxCapture capture;
  std::string long_text(3000, 'm');
  // The box result, IDOK here, is passed back, and the 3000-character text is cut to 2047
  // characters before the box sees it.
  EXPECT_EQ(qav::showMessageBox("Error", MB_OK | MB_ICONSTOP, "%s", long_text.c_str()), IDOK);
  ASSERT_EQ(capture.boxes().size(), 1u);
  EXPECT_EQ(capture.boxes()[0].caption, "Error");
  EXPECT_EQ(capture.boxes()[0].type, unsigned(MB_OK | MB_ICONSTOP));
  EXPECT_EQ(capture.boxes()[0].text.size(), 2047u);
}

// The trace log, with the option written under the maker roots.
class TraceLog : public ::testing::Test {
 protected:
  // Removed before and after each test, like the default file, so a read sees only the current
  // test's lines.
  const std::string log_path = "c:\\qav_trace_test.txt";
  CleanMakerRoots clean;
  MessageBoxCapture boxes;

  void SetUp() override {
    // Each test relies on this reset to let the logging decision be taken again, which the
    // once-per-process test shows does not happen otherwise.
    qav::resetTextStateForTests();
    removeFile(log_path);
    removeFile(qav::kDefaultLogPath);
  }
  void TearDown() override {
    removeFile(log_path);
    removeFile(qav::kDefaultLogPath);
  }
  void enableLogging(const char *root, const std::string &path) {
    // The option is written with the value 0 and the tests below still find their lines, so its
    // presence is what turns logging on here.
    ASSERT_TRUE(regSetDword(View::Reg32, root, "EnableInstallationLibraryLogging", 0));
    // An empty path leaves InstallationLibraryLogPath unset, which sends lines to kDefaultLogPath.
    if (!path.empty()) {
      ASSERT_TRUE(regSetString(View::Reg32, root, "InstallationLibraryLogPath", path));
    }
  }
  // Read as raw bytes so the carriage return and line feed endings can be checked.
  std::string log() { return readFileBytes(log_path); }
};

TEST_F(TraceLog, LinesCarryTheStampAndEndInCarriageReturnLineFeed) {
  enableLogging(kArvendaleRoot, log_path);
  SYSTEMTIME before;
  GetLocalTime(&before);
  qav::writeLogLine("opening device %d of '%s'", 3, "100%s");
  EXPECT_EQ(qav::logAndReturn(7, "mapped %d regions", 2), 7);

  char pid[16];
  // The process id appears as eight upper-case hex digits, e.g. 0x1A2C as 00001A2C.
  snprintf(pid, sizeof pid, "%08lX", GetCurrentProcessId());
  // Groups 1 to 3 are month, day and two-digit year; since '.' stops at a line feed, group 4 holds
  // the first line's message only.
  std::regex line(R"((\d\d)/(\d\d)/(\d\d) \d\d:\d\d:\d\d PID)" + std::string(pid) +
                  R"( (.*)\r\n)");
  std::string text = log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, line)) << text;
  // Only month and year are compared with the time read just before writing.
  EXPECT_EQ(std::stoi(m[1]), before.wMonth);
  EXPECT_EQ(std::stoi(m[3]), before.wYear % 100);
  EXPECT_EQ(m[4], "opening device 3 of '100%s'");
  size_t first_end = text.find("\r\n");
  // The logAndReturn line is looked for after the end of the first line.
  EXPECT_NE(text.find(" mapped 2 regions\r\n", first_end), std::string::npos) << text;
  EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(TraceLog, EntryAndExitLinesOfTracedExports) {
  enableLogging(kArvendaleRoot, log_path);
  // The entry line lists the given parameters and appends ver=4.10 after them.
  qav::traceEntry("QAV_DLL_OpenGlobalNamedObject", "type=%d,name=%s", 1, "dev0");
  // A result of 1 logs result=success, leaves the error text out and appends the extra parameters.
  qav::traceExit("QAV_DLL_OpenGlobalNamedObject", 1, "unused", "preexisted=%d", 0);
  qav::traceExit("QAV_DLL_CloseGlobalNamedObject", 1, "unused", "");
  // A result of 0 logs result=fail with the error text quoted; the expected line carries no
  // persists=1 after it.
  qav::traceExit("QAV_DLL_CloseGlobalNamedObject", 0, "failed to close object handle 0x1 (last error = 6)",
                 "persists=%d", 1);
  std::string text = log();
  for (const char *message :
       {" -> QAV_DLL_OpenGlobalNamedObject (type=1,name=dev0,ver=4.10)\r\n",
        " <- QAV_DLL_OpenGlobalNamedObject (result=success,preexisted=0)\r\n",
        " <- QAV_DLL_CloseGlobalNamedObject (result=success)\r\n",
        " <- QAV_DLL_CloseGlobalNamedObject (result=fail,error='failed to close object handle 0x1 "
        "(last error = 6)')\r\n"})
    EXPECT_NE(text.find(message), std::string::npos) << message << " not in\n" << text;
}

TEST_F(TraceLog, OptionUnderTheSecondRootWithoutPathUsesTheDefaultFile) {
  // Logging switched on under the second root without a path writes to kDefaultLogPath.
  enableLogging(kZelkRoot, "");
  qav::writeLogLine("hello");
  std::string text = readFileBytes(qav::kDefaultLogPath);
  EXPECT_NE(text.find(" hello\r\n"), std::string::npos) << text;
}

TEST_F(TraceLog, PathOfAnotherTypeFallsBackToTheDefaultFile) {
  enableLogging(kArvendaleRoot, "");
  // A path stored as a DWORD is not used, so the line goes to the default file.
  ASSERT_TRUE(regSetDword(View::Reg32, kArvendaleRoot, "InstallationLibraryLogPath", 1));
  qav::writeLogLine("dword path");
  EXPECT_NE(readFileBytes(qav::kDefaultLogPath).find(" dword path\r\n"), std::string::npos);
}

TEST_F(TraceLog, OffWhenTheOptionIsAbsentAndDecidedOncePerProcess) {
  // With the option absent, this first write settles that logging is off.
  qav::writeLogLine("not logged");
  // Switching it on afterwards changes nothing: the decision is not read again.
  enableLogging(kArvendaleRoot, log_path);
  qav::writeLogLine("still not logged");
  qav::traceEntry("QAV_DLL_X", "%s", "");
  EXPECT_FALSE(fileExists(log_path));
  EXPECT_FALSE(fileExists(qav::kDefaultLogPath));
}

TEST_F(TraceLog, OverlongLineIsCutAt1023CharactersWithoutLineEnd) {
  enableLogging(kArvendaleRoot, log_path);
  // Stamp and message together are cut to 1023 characters and no line end is appended, so the file
  // is exactly those bytes and ends in 'L'.
  qav::writeLogLine("%s", std::string(2000, 'L').c_str());
  std::string text = log();
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.back(), 'L');
}

TEST_F(TraceLog, WriteFailureShowsOneBoxAndDisablesLogging) {
  enableLogging(kArvendaleRoot, "c:\\no_such_folder\\qav\\log.txt");
  // The failed first write shows one box with caption "Error", type 0 and the path in its text,
  // then logging is off, so "second" and the trace entry add no box.
  qav::writeLogLine("first");
  qav::writeLogLine("second");
  qav::traceEntry("QAV_DLL_X", "%s", "");
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].caption, "Error");
  EXPECT_EQ(boxes.boxes()[0].type, 0u);
  EXPECT_EQ(boxes.boxes()[0].text,
            "Failed to write to the QAV installation library log file "
            "'c:\\no_such_folder\\qav\\log.txt' - logging has been disabled.");
}

// Written from several threads, so it is changed only by interlocked increments and reset before
// use.
LONG concurrentBoxes = 0;

// Takes the place of the message box function: it counts calls and answers IDOK.
int countBox(const char *, unsigned, const char *) {
  InterlockedIncrement(&concurrentBoxes);
  return IDOK;
}

// Threads that log for the first time together, with a log path that cannot
// be written: one decision, one box, and logging off for all of them.
TEST_F(TraceLog, ConcurrentWriteFailuresShowExactlyOneBox) {
  enableLogging(kArvendaleRoot, "c:\\no_such_folder\\qav\\log.txt");
  concurrentBoxes = 0;
  qav::setMessageBoxHook(countBox);
  // Manual-reset and initially unset, so all eight threads block on it and SetEvent releases them
  // together, making their first writes race.
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> threads;
  for (int i = 0; i < 8; ++i)
    threads.push_back(qavtest::startThread([](LPVOID event) -> DWORD {
      WaitForSingleObject(event, INFINITE);
      // 160 writes in all; the single box expected means the failure and the switch-off happen
      // once across every thread.
      for (int line = 0; line < 20; ++line) qav::writeLogLine("line %d", line);
      return 0;
    }, go));
  SetEvent(go);
  for (HANDLE t : threads) {
    // Each thread gets 30 seconds; a timeout fails the check but the handle is still closed.
    EXPECT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  CloseHandle(go);
  EXPECT_EQ(concurrentBoxes, 1);
}

}  // namespace
