/*
 * Turns a caller's text into one bounded line on standard error. The escaped length is measured
 * first, because it decides how much room the text gets. Prefix, escaped text, any cut marker and
 * the line feed are then gathered in one string, so the write loop can pass the whole line in its
 * first call.
 */
#include "lib/base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace tv {

namespace {

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default:
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

// Drops the bytes of a UTF-8 sequence that a cut left unfinished at the end.
void dropPartialRune(std::string& text, std::size_t from) {
  std::size_t lead = text.size();
  while (lead > from && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == from) return;
  const unsigned char first = static_cast<unsigned char>(text[lead - 1]);
  // The lead byte tells how long the sequence should be: a text ending in E2 82 needs 3 bytes and
  // has 2, so both go; a complete sequence stays.
  const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (text.size() - (lead - 1) < length) text.resize(lead - 1);
}

// The bytes `text` takes once its control characters are escaped.
std::size_t escapedLength(std::string_view text) {
  std::size_t length = text.size();
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // A line feed grows from 1 byte to 2, a control such as \x1b from 1 to 4; this must agree with
    // appendEscaped.
    if (isControl(byte)) length += (c == '\n' || c == '\r' || c == '\t') ? 1 : 3;
  }
  return length;
}

}  // namespace

void logLine(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  int prefixLength = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ",
                                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                   local.tm_hour, local.tm_min, local.tm_sec);
  // Removed before escaping, or it would show as \n; just one is dropped, and a line feed before
  // it is escaped.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);

  const std::size_t start = static_cast<std::size_t>(prefixLength);
  const bool cut = escapedLength(line) > kMaxLogLine;
  // The marker takes 9 bytes, so a cut text gets 8192 - 9 = 8183; an uncut one fits its limit and
  // the loop below runs to its end.
  const std::size_t end = start + (cut ? kMaxLogLine - kLogLineCut.size() : kMaxLogLine);
  std::string whole;
  whole.reserve(std::min(start + line.size(), end) + kLogLineCut.size() + 1);
  whole.append(prefix, start);
  for (const char c : line) {
    const std::size_t mark = whole.size();
    if (isControl(static_cast<unsigned char>(c))) {
      appendEscaped(whole, static_cast<unsigned char>(c));
    } else {
      whole.push_back(c);
    }
    if (whole.size() > end) {
      // Takes back the whole escape, so a cut line never ends in half of one, such as \x1.
      whole.resize(mark);
      break;
    }
  }
  if (cut) {
    dropPartialRune(whole, start);
    whole.append(kLogLineCut);
  }
  whole.push_back('\n');
  writeAll(STDERR_FILENO, whole);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace tv
