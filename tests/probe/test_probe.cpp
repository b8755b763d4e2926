// The System Probe's texts: the command-line option, the report path, the
// 80-column wrap of issue lines, product lines and registry value texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "report_text.h"

namespace {

std::vector<std::string> wrap(const std::string &text, int width = probe::kReportWrapWidth) {
  fw::StringList lines;
  probe::WrapText(fw::String(text.c_str()), lines, width);
  std::vector<std::string> out;
  for (const fw::String &l : lines) out.push_back(l.c_str());
  return out;
}

std::string words(int count, const char *word) {
  std::string s;
  for (int i = 0; i < count; ++i) s += (i ? " " : "") + std::string(word);
  return s;
}

TEST(ProbeText, RestoreOptionIsAPlainSubstringInAnyCase) {
  struct Case {
    const char *command_line;
    bool restore;
  } cases[] = {
      {"/restore_shared_libs", true},
      {"/RESTORE_SHARED_LIBS", true},
      {"x/Restore_Shared_Libsy other words", true},
      {"-v /restore_shared_libs -q", true},
      {"", false},
      {"/restore_shared_lib", false},
      {"restore_shared_libs", false},
  };
  for (const Case &c : cases) EXPECT_EQ(probe::HasRestoreOption(c.command_line), c.restore) << c.command_line;
}

TEST(ProbeText, ReportGoesToTheUsersDesktop) {
  char path[probe::kReportPathSize];
  memset(path, 'x', sizeof path);
  probe::GetReportPath(path);
  std::string p(path);
  ASSERT_GT(p.size(), strlen("\\Desktop\\QAV Report.txt"));
  EXPECT_EQ(p.substr(p.size() - strlen("\\Desktop\\QAV Report.txt")), "\\Desktop\\QAV Report.txt") << p;
  EXPECT_EQ(p.rfind("C:\\users\\", 0), 0u) << p;
}

TEST(ProbeText, WrapBreaksAtBlanksWithinTheWidth) {
  // "1:  " and a 200-character issue of five-letter words.
  std::string issue = "1:  " + words(33, "abcde");
  std::vector<std::string> lines = wrap(issue);
  ASSERT_GE(lines.size(), 3u);
  std::string joined;
  for (const std::string &l : lines) {
    EXPECT_LE(l.size(), 80u) << l;
    EXPECT_NE(l.back(), ' ');
    joined += (joined.empty() ? "" : " ") + l;
  }
  EXPECT_EQ(lines[0].rfind("1:  abcde", 0), 0u);
  EXPECT_EQ(joined, issue);
  // "1:  " and twelve words make 75 characters; a thirteenth would make 81.
  EXPECT_EQ(lines[0], "1:  " + words(12, "abcde"));
}

TEST(ProbeText, WrapCases) {
  std::string long_word(95, 'w');
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"  one line \r\n", {"one line"}},
      // Exactly 80 characters stay on one line; 81 break before the last word.
      {std::string(75, 'a') + " bbbb", {std::string(75, 'a') + " bbbb"}},
      {std::string(75, 'a') + " bbbbb", {std::string(75, 'a'), "bbbbb"}},
      // A word longer than the width stands alone.
      {"1:  short " + long_word + " tail", {"1:  short", long_word, "tail"}},
      {long_word, {long_word}},
      // Runs of blanks inside a line stay.
      {"a   b", {"a   b"}},
  };
  for (const Case &c : cases) EXPECT_EQ(wrap(c.text), c.lines) << c.text;
}

TEST(ProbeText, ProductLines) {
  struct Case {
    int is_hardware, has_device_number;
    unsigned device_number;
    int has_serial;
    const char *line;
  } cases[] = {
      {0, 0, 0, 0, "Kallix-ARINC v2.10"},
      {0, 0, 0, 1, "Kallix-ARINC v2.10 Serial Number: KX7-1"},
      {1, 0, 0, 0, "Kallix-ARINC v2.10 is installed for a Kindrow-1553"},
      {1, 1, 2, 0, "Kallix-ARINC v2.10 is installed for a Kindrow-1553 defined as Device 2"},
      {1, 1, 2, 1, "Kallix-ARINC v2.10 is installed for a Kindrow-1553 defined as Device 2 Serial Number: KX7-1"},
      // Device numbers print as signed longs.
      {1, 1, 0xFFFFFFFFu, 0, "Kallix-ARINC v2.10 is installed for a Kindrow-1553 defined as Device -1"},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(probe::ProductLine("Kallix-ARINC", "2.10", c.is_hardware, "Kindrow-1553",
                                    c.has_device_number, c.device_number, c.has_serial, "KX7-1")
                     .c_str(),
                 c.line);
  }
  // Outside text is never a format.
  EXPECT_STREQ(probe::ProductLine("%s%n%d", "%x", 0, "", 0, 0, 1, "%s").c_str(), "%s%n%d v%x Serial Number: %s");
}

TEST(ProbeText, RegistryValueTexts) {
  unsigned char value[128] = {};
  EXPECT_STREQ(probe::RegistryTypeWord(0), "CUSTOM");
  EXPECT_STREQ(probe::RegistryTypeWord(1), "STRING");
  EXPECT_STREQ(probe::RegistryTypeWord(4), "NUMERIC");
  EXPECT_STREQ(probe::RegistryTypeWord(3), "NUMERIC");
  EXPECT_STREQ(probe::RegistryValueText(0, value, sizeof value).c_str(), "");
  value[0] = 31;
  EXPECT_STREQ(probe::RegistryValueText(4, value, sizeof value).c_str(), "0x0000001F");
  const unsigned char big[4] = {0xEF, 0xBE, 0xAD, 0xDE};
  memcpy(value, big, 4);
  EXPECT_STREQ(probe::RegistryValueText(4, value, sizeof value).c_str(), "0xDEADBEEF");
  strcpy(reinterpret_cast<char *>(value), "C:\\%s%n");
  EXPECT_STREQ(probe::RegistryValueText(1, value, sizeof value).c_str(), "C:\\%s%n");
  // A text that fills the whole field unterminated stops at the field's end.
  memset(value, 'v', sizeof value);
  EXPECT_EQ(probe::RegistryValueText(1, value, sizeof value).GetLength(), 128);
}

}  // namespace
