// Text and text-list helpers of the dialog framework: a growable 8-bit text
// with printf-style formatting, and an ordered list of texts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <list>
#include <string>

#include <stdio.h>

namespace fw {

class String {
 public:
  String() = default;
  String(const char *text) : s_(text ? text : "") {}
  String(const char *text, size_t length) : s_(text, length) {}

  const char *c_str() const { return s_.c_str(); }
  operator const char *() const { return s_.c_str(); }
  int GetLength() const { return static_cast<int>(s_.size()); }
  bool IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }
  char operator[](int i) const { return s_[static_cast<size_t>(i)]; }

  // Formats without a length limit. The format is always the caller's own
  // constant; outside text only ever comes in as an argument.
  void Format(const char *fmt, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)));
  void FormatV(const char *fmt, va_list args);
  void AppendFormat(const char *fmt, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)));

  String &operator=(const char *text) { s_ = text ? text : ""; return *this; }
  String &operator+=(const char *text) { s_ += text ? text : ""; return *this; }
  String &operator+=(const String &text) { s_ += text.s_; return *this; }
  String &operator+=(char c) { s_ += c; return *this; }

  // Byte-wise, case-sensitive.
  int Compare(const char *text) const;
  bool operator==(const char *text) const { return Compare(text) == 0; }
  bool operator!=(const char *text) const { return Compare(text) != 0; }

  // Every occurrence of `from` becomes `to`; returns the number replaced.
  int Replace(const char *from, const char *to);
  // Removes every occurrence of c; returns the number removed.
  int Remove(char c);
  // White space: blank, tab, carriage return, line feed, vertical tab, form feed.
  String &TrimLeft();
  String &TrimRight();
  String &Trim() { return TrimRight().TrimLeft(); }
  String &MakeLower();

  // Position of the first occurrence at or after start, or -1.
  int Find(char c, int start = 0) const;
  int Find(const char *text, int start = 0) const;
  String Mid(int first, int count) const;
  String Mid(int first) const;

  const std::string &str() const { return s_; }

 private:
  std::string s_;
};

String operator+(const String &a, const char *b);

class StringList {
 public:
  using const_iterator = std::list<String>::const_iterator;
  void AddTail(const String &text) { items_.push_back(text); }
  void RemoveAll() { items_.clear(); }
  int GetCount() const { return static_cast<int>(items_.size()); }
  bool IsEmpty() const { return items_.empty(); }
  const String &GetHead() const { return items_.front(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  std::list<String> items_;
};

}  // namespace fw
