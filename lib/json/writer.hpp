// The streaming JSON writer: appends tokens to a caller's buffer, compact or
// indented by two spaces, and places commas, line breaks and indentation
// itself. The encoding templates of codec.hpp are built on it; code outside
// lib/json uses it only for a document no Fields table describes, writing
// its typed members with json::writeValue (json.hpp).
//
//   Writer w(out, false);
//   w.beginObject(); w.plainKey("model"); w.string(model); w.endObject();
//
// Every string is escaped the way the hub and the model expect: \" \\ \n \r
// \t \b \f, other control characters as \u00XX, < > & U+2028 U+2029 as \u
// escapes, each invalid UTF-8 byte as \ufffd, everything else as raw UTF-8.
// Failures (a non-finite number, an invalid raw value, a value nested too
// deeply) are sticky: the first is kept and the caller discards the output.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace tv::json {

class Writer {
 public:
  Writer(std::string& out, bool indented) : out_(out), indented_(indented) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null() {
    separate();
    out_.append("null", 4);
  }
  void boolean(bool b) {
    separate();
    if (b) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void integer(std::int64_t i);
  // Shortest round-trip form; plain from 1e-6 up to 1e21, exponent form
  // outside; negative zero as -0. Fails on NaN and infinities.
  bool number(double d);
  void string(std::string_view text);
  // Re-emits the raw JSON text token for token (numbers, escapes, key order
  // as written) in this writer's layout, escaping < > & U+2028 U+2029 and
  // invalid UTF-8 inside its strings. Fails when the text is not exactly one
  // JSON value.
  bool raw(std::string_view text);

  // Embeds text this writer's compact form produced, as it is; in the
  // indented form it is re-indented like any raw value.
  bool encoded(std::string_view text) {
    if (indented_) return raw(text);
    separate();
    out_.append(text);
    return true;
  }

  // For lib/json's raw copier (Reader::copyValue): the buffer, after the
  // comma or line break a token needs, and the colon that follows a key.
  std::string& beginToken() {
    separate();
    return out_;
  }
  void endKey() {
    if (indented_) {
      out_.append(": ", 2);
    } else {
      out_.push_back(':');
    }
    next_ = Next::value;
  }

  bool beginObject();
  void key(std::string_view name);
  // A key known to need no escaping (checked when its field table was built).
  void plainKey(std::string_view name) {
    separate();
    const std::size_t old = out_.size();
    const std::size_t size = name.size();
    const bool indented = indented_;
    out_.resize_and_overwrite(old + size + 4, [&](char* buffer, std::size_t) {
      char* w = buffer + old;
      *w++ = '"';
      std::memcpy(w, name.data(), size);
      w += size;
      *w++ = '"';
      *w++ = ':';
      if (indented) *w++ = ' ';
      return static_cast<std::size_t>(w - buffer);
    });
    next_ = Next::value;
  }
  void endObject();
  bool beginArray();
  void endArray();

  bool fail(std::string message);
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }

 private:
  enum class Next : std::uint8_t { top, first, item, value };
  // Writes what goes before a value or key: a comma, a line break and the
  // indentation, or nothing right after a key.
  void separate() {
    switch (next_) {
      case Next::top:
        return;
      case Next::value:
        next_ = Next::item;
        return;
      case Next::item:
        out_.push_back(',');
        break;
      case Next::first:
        next_ = Next::item;
        break;
    }
    if (indented_) newline(depth_);
  }
  void newline(int depth);
  bool open(char bracket);
  void close(char bracket);

  std::string& out_;
  bool indented_;
  Next next_ = Next::top;
  int depth_ = 0;
  bool failed_ = false;
  std::string message_;
};

}  // namespace tv::json
