/*
 * Implements the framework's text type on top of a std::string. Formatting measures with a first
 * vsnprintf pass, then formats into a buffer of exactly that size. The editing helpers change the
 * text in place and return a count or the object itself. Find and Mid turn out-of-range positions
 * into -1 or an empty result instead of failing.
 */
#include "fwstring.h"

#include <cstring>
#include <vector>

namespace fw {

namespace {

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

void String::FormatV(const char *fmt, va_list args) {
  va_list probe;
  // The measuring pass uses up a va_list, so it works on a copy and leaves args for the real pass.
  va_copy(probe, args);
  int length = vsnprintf(nullptr, 0, fmt, probe);
  va_end(probe);
  // Zero covers empty output and a negative value covers a formatting error; both leave the text
  // empty.
  if (length <= 0) {
    s_.clear();
    return;
  }
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  // For example, "%d" with 42 measures 2, so the buffer holds 3 bytes and the text keeps the 2
  // digits.
  vsnprintf(buffer.data(), buffer.size(), fmt, args);
  s_.assign(buffer.data(), static_cast<size_t>(length));
}

void String::Format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  FormatV(fmt, args);
  va_end(args);
}

void String::AppendFormat(const char *fmt, ...) {
  String more;
  va_list args;
  va_start(args, fmt);
  more.FormatV(fmt, args);
  va_end(args);
  // The extra text is formatted on its own first, so a formatting error appends nothing.
  s_ += more.s_;
}

int String::Compare(const char *text) const { return strcmp(s_.c_str(), text ? text : ""); }

int String::Replace(const char *from, const char *to) {
  size_t from_length = strlen(from);
  // An empty pattern would match at every position, so nothing is replaced.
  if (from_length == 0) return 0;
  size_t to_length = strlen(to);
  int count = 0;
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again: "aa" with "a" to "aa" gives "aaaa" and a count of 2.
  for (size_t at = s_.find(from); at != std::string::npos; at = s_.find(from, at + to_length)) {
    s_.replace(at, from_length, to);
    ++count;
  }
  return count;
}

int String::Remove(char c) {
  size_t before = s_.size();
  std::string kept;
  kept.reserve(before);
  for (char x : s_)
    if (x != c) kept += x;
  s_.swap(kept);
  return static_cast<int>(before - s_.size());
}

String &String::TrimLeft() {
  size_t i = 0;
  while (i < s_.size() && isWhite(s_[i])) ++i;
  s_.erase(0, i);
  return *this;
}

String &String::TrimRight() {
  size_t n = s_.size();
  while (n > 0 && isWhite(s_[n - 1])) --n;
  s_.resize(n);
  return *this;
}

String &String::MakeLower() {
  for (char &c : s_)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return *this;
}

int String::Find(char c, int start) const {
  // start may equal the length; for a character that finds nothing, and an empty text is found at
  // the end.
  if (start < 0 || static_cast<size_t>(start) > s_.size()) return -1;
  size_t at = s_.find(c, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int String::Find(const char *text, int start) const {
  if (start < 0 || static_cast<size_t>(start) > s_.size()) return -1;
  size_t at = s_.find(text, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

String String::Mid(int first, int count) const {
  if (first < 0) first = 0;
  // substr clamps count to what is left, so "abcde".Mid(2, 10) gives "cde".
  if (static_cast<size_t>(first) >= s_.size() || count <= 0) return String();
  return String(s_.substr(static_cast<size_t>(first), static_cast<size_t>(count)).c_str());
}

// The whole length is always at least the remainder, so this takes everything from first on.
String String::Mid(int first) const { return Mid(first, GetLength()); }

String operator+(const String &a, const char *b) {
  String r(a);
  r += b;
  return r;
}

}  // namespace fw
