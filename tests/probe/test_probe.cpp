// The System Probe's texts: the command-line option, the report path, the
// 80-column wrap of issue lines, product lines and registry value texts.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report_text.h"

namespace {

// Runs probe::WrapText at the report width unless a test gives another, and copies the resulting
// fw::StringList into std::string lines so that cases can be compared with plain vectors.
std::vector<std::string> wrap(const std::string &text, int width = probe::kReportWrapWidth) {
  fw::StringList lines;
  probe::WrapText(fw::String(text.c_str()), lines, width);
  std::vector<std::string> out;
  for (const fw::String &l : lines) out.push_back(l.c_str());
  return out;
}

// Joins count copies of word with single blanks, with no blank at either end; words(3, "ab") gives
// "ab ab ab", which is 3*2 + 2 = 8 characters.
std::string words(int count, const char *word) {
  std::string s;
  for (int i = 0; i < count; ++i) s += (i ? " " : "") + std::string(word);
  return s;
}

// The option is matched anywhere in the command line and in any letter case, but only with its
// leading slash and its full spelling.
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
  // The buffer is filled with 'x' first, so a path that is left unterminated or unwritten shows up
  // as a wrong suffix instead of passing by chance.
  memset(path, 'x', sizeof path);
  probe::GetReportPath(path);
  std::string p(path);
  // ASSERT rather than EXPECT: the substr below needs the path to be at least as long as the
  // suffix.
  ASSERT_GT(p.size(), strlen("\\Desktop\\QAV Report.txt"));
  EXPECT_EQ(p.substr(p.size() - strlen("\\Desktop\\QAV Report.txt")), "\\Desktop\\QAV Report.txt") << p;
  // rfind from position 0 only matches at the start, so this is a prefix check.
  EXPECT_EQ(p.rfind("C:\\users\\", 0), 0u) << p;
}

// Each line must fit the width and have no trailing blank. Rejoining the lines with one blank each
// must give back the input exactly, so a break may drop only the single blank it replaces.
TEST(ProbeText, WrapBreaksAtBlanksWithinTheWidth) {
  // "1:  " and a 200-character issue of five-letter words.
  std::string issue = "1:  " + words(33, "abcde");
  std::vector<std::string> lines = wrap(issue);
  // The 201-character input cannot fit in two lines: after a first line of 12 words, the 21 words
  // left take 125 characters, and at most 13 words (77 characters) fit on one line, so the text
  // splits into 12, 13 and 8 words.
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
  // 95 characters is wider than the 80 columns and has no blank, so no line can hold it within the
  // width.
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
  // Empty or all-whitespace input gives no lines at all, and blanks and line-end characters at the
  // ends are trimmed.
  for (const Case &c : cases) EXPECT_EQ(wrap(c.text), c.lines) << c.text;
}

// The optional parts are added in a fixed order after "NAME vVERSION": the hardware phrase, then
// the device number, which appears only when the hardware flag is also set, then the serial
// number.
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

// Type 0 gives CUSTOM, 1 gives STRING, and both 3 and 4 give NUMERIC. A numeric value prints as 0x
// followed by eight upper-case hex digits.
TEST(ProbeText, RegistryValueTexts) {
  unsigned char value[128] = {};
  EXPECT_STREQ(probe::RegistryTypeWord(0), "CUSTOM");
  EXPECT_STREQ(probe::RegistryTypeWord(1), "STRING");
  EXPECT_STREQ(probe::RegistryTypeWord(4), "NUMERIC");
  EXPECT_STREQ(probe::RegistryTypeWord(3), "NUMERIC");
  // An all-zero field of type 0 gives an empty text.
  EXPECT_STREQ(probe::RegistryValueText(0, value, sizeof value).c_str(), "");
  value[0] = 31;
  // Only the first byte is set, so the field's first four bytes, read lowest byte first, give 31,
  // which prints as 0x0000001F.
  EXPECT_STREQ(probe::RegistryValueText(4, value, sizeof value).c_str(), "0x0000001F");
  // The byte at the lowest address is the least significant, so the printed digits are these bytes
  // in reverse order.
  const unsigned char big[4] = {0xEF, 0xBE, 0xAD, 0xDE};
  memcpy(value, big, 4);
  EXPECT_STREQ(probe::RegistryValueText(4, value, sizeof value).c_str(), "0xDEADBEEF");
  // A text holding % signs comes back unchanged.
  strcpy(reinterpret_cast<char *>(value), "C:\\%s%n");
  EXPECT_STREQ(probe::RegistryValueText(1, value, sizeof value).c_str(), "C:\\%s%n");
  // A text that fills the whole field unterminated stops at the field's end.
  memset(value, 'v', sizeof value);
  // 128 is sizeof value, so the text is cut at the field's end and nothing past it is read.
  EXPECT_EQ(probe::RegistryValueText(1, value, sizeof value).GetLength(), 128);
}

// The dialog templates as the program carries them, read from its resources:
// one line for the dialog and one per control, in template order.
class TemplateReader {
 public:
  // Walks a dialog resource one 16-bit word at a time; each read advances at_, so the calls must
  // follow the template's field order exactly.
  explicit TemplateReader(const WORD *at) : at_(at) {}
  WORD word() { return *at_++; }
  // The low word comes first, matching the little-endian layout of the resource.
  DWORD dword() {
    DWORD low = word();
    return low | (static_cast<DWORD>(word()) << 16);
  }
  // Coordinates are signed 16-bit values, so 0xFFFF reads as -1.
  short coordinate() { return static_cast<short>(word()); }
  // A name or an ordinal ("#128"); an empty one gives "".
  std::string nameOrOrdinal() {
    // A first word of 0xFFFF marks an ordinal: the next word is the number.
    if (*at_ == 0xFFFF) {
      ++at_;
      return "#" + std::to_string(word());
    }
    return text();
  }
  std::string text() {
    std::string out;
    // Reads up to and including the terminating zero word. Characters at or above 0x80 become '?'
    // so that lines stay ASCII.
    for (WORD c = word(); c != 0; c = word()) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }
  // Each control entry starts on a 4-byte boundary. Because the position is counted in words, an
  // odd word offset from base means one padding word to skip.
  void alignToDword(const WORD *base) {
    if ((at_ - base) % 2) ++at_;
  }
  // Rounds an odd byte count up to a whole word, since the reader can only step by words.
  void skip(size_t bytes) { at_ += (bytes + 1) / 2; }

 private:
  const WORD *at_;
};

// The cast to unsigned char keeps tolower away from negative char values.
std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Loads qav_probe_gui.exe from the test program's own folder as a data file, so none of its code
// runs. It finds the dialog resource (type 5) with this id and returns one text line for the
// dialog and one per control. A failure comes back as a one-line vector, so the EXPECT_EQ message
// shows why.
std::vector<std::string> dialogTemplate(int id) {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, sizeof path);
  // Replaces the file name after the last backslash with the program's name.
  strcpy(strrchr(path, '\\') + 1, "qav_probe_gui.exe");
  HMODULE program = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!program) return {std::string("cannot load ") + path};
  std::vector<std::string> lines;
  HRSRC found = FindResourceA(program, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(5));
  const WORD *base = found ? static_cast<const WORD *>(LockResource(LoadResource(program, found))) : nullptr;
  if (!base) {
    FreeLibrary(program);
    return {"no dialog template"};
  }
  TemplateReader r(base);
  char line[512];
  // An extended template has 0xFFFF as its second word. In a classic one that word is the high
  // half of the style.
  const bool extended = base[1] == 0xFFFF;
  DWORD style, exStyle;
  if (extended) {
    // Skips the version and signature words of the extended header.
    r.word();
    r.word();
    r.dword();  // help id
    exStyle = r.dword();
    style = r.dword();
  } else {
    // The classic header stores style before the extended style; the extended header has them the
    // other way round.
    style = r.dword();
    exStyle = r.dword();
  }
  int count = r.word();
  short x = r.coordinate(), y = r.coordinate(), cx = r.coordinate(), cy = r.coordinate();
  std::string menu = r.nameOrOrdinal();
  std::string windowClass = r.nameOrOrdinal();
  std::string caption = r.text();
  int points = 0;
  std::string font;
  // With DS_SETFONT a point size follows. The extended form adds a weight word and a word holding
  // the italic and charset bytes, and the typeface name comes last.
  if (style & DS_SETFONT) {
    points = r.word();
    if (extended) {
      r.word();
      r.word();
    }
    font = r.text();
  }
  // snprintf truncates anything beyond 512 characters instead of overrunning line.
  snprintf(line, sizeof line, "%s style=%08lX ex=%08lX at %d,%d size %dx%d menu='%s' class='%s' '%s' font %d '%s'",
           extended ? "DIALOGEX" : "DIALOG", static_cast<unsigned long>(style),
           static_cast<unsigned long>(exStyle), x, y, cx, cy, menu.c_str(), windowClass.c_str(),
           caption.c_str(), points, font.c_str());
  lines.push_back(line);
  for (int i = 0; i < count; ++i) {
    r.alignToDword(base);
    DWORD controlId;
    if (extended) {
      r.dword();  // help id
      exStyle = r.dword();
      style = r.dword();
    } else {
      style = r.dword();
      exStyle = r.dword();
    }
    x = r.coordinate(), y = r.coordinate(), cx = r.coordinate(), cy = r.coordinate();
    // Extended control ids are DWORDs and classic ones are WORDs. Both are printed as short, so
    // 0xFFFF prints as -1, as the about box's icon expects.
    controlId = extended ? r.dword() : r.word();
    // Predefined classes may be stored by ordinal or by name.
    windowClass = lower(r.nameOrOrdinal());
    const char *const predefined[] = {"#128", "button", "#129", "edit", "#130", "static"};
    for (int k = 0; k < 6; k += 2)
      if (windowClass == predefined[k]) windowClass = predefined[k + 1];
    // A title may also be an ordinal, such as "#128" for an icon static.
    std::string title = r.nameOrOrdinal();
    // Creation data is a length word followed by that many bytes, which are skipped.
    r.skip(r.word());
    snprintf(line, sizeof line, "%d %s '%s' at %d,%d size %dx%d style=%08lX ex=%08lX",
             static_cast<short>(controlId), windowClass.c_str(), title.c_str(), x, y, cx, cy,
             static_cast<unsigned long>(style), static_cast<unsigned long>(exStyle));
    lines.push_back(line);
  }
  FreeLibrary(program);
  return lines;
}

// Dialog 103 is an extended template. A control's style value includes the WS_CHILD and WS_VISIBLE
// bits along with its own.
TEST(ProbeResources, MainDialogTemplate) {
  // Control styles carry WS_CHILD | WS_VISIBLE.
  const std::vector<std::string> expected = {
      "DIALOGEX style=90CA00C0 ex=00040000 at 0,0 size 472x298 menu='' class='' 'System Probe' font 8 'MS Sans Serif'",
      // left, vertically centred, group
      "1028 static 'Products installed:' at 10,4 size 95x8 style=50020200 ex=00000000",
      // report view, border, tab stop
      "1031 syslistview32 'List2' at 10,139 size 450x65 style=50810001 ex=00000000",
      "1032 syslistview32 'List3' at 10,221 size 450x65 style=50810001 ex=00000000",
      // multi-line, auto vertical scroll, vertical scroll bar, border, tab stop
      "1033 edit '' at 10,16 size 450x44 style=50A10044 ex=00000000",
      "1035 edit '' at 10,77 size 450x45 style=50A10044 ex=00000000",
      "1000 static 'Installation issues:' at 10,65 size 449x8 style=50020000 ex=00000000",
      "1001 static 'Detected files:' at 10,127 size 449x8 style=50020000 ex=00000000",
      "1002 static 'Detected registry keys:' at 10,209 size 449x8 style=50020000 ex=00000000",
  };
  EXPECT_EQ(dialogTemplate(103), expected);
}

// Dialog 104 is a classic template, so it is read with the other header and control field order.
TEST(ProbeResources, AboutBoxTemplate) {
  const std::vector<std::string> expected = {
      "DIALOG style=90C800C0 ex=00000000 at 34,22 size 204x74 menu='' class='' 'About System Probe' font 8 'MS Sans Serif'",
      "-1 static '#128' at 11,13 size 20x20 style=50000003 ex=00000000",
      "1108 static '< product name and version >' at 42,12 size 126x8 style=50020000 ex=00000000",
      "1343 static '< copyright string >' at 42,24 size 148x16 style=50020000 ex=00000000",
      "1 button 'OK' at 92,52 size 32x14 style=50010001 ex=00000000",
  };
  EXPECT_EQ(dialogTemplate(104), expected);
}

}  // namespace
