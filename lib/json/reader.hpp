// The strict JSON scanner under the decoding templates of codec.hpp. It walks
// the input text once, validates every token as it goes, and decodes the
// tokens a record asks for. Callers outside lib/json use json.hpp instead.
//
// Failures are sticky: the first one is kept (message, offset) and every
// later call returns false, so the templates only propagate `false`.
// Nesting deeper than kMaxDepth fails cleanly; nothing here recurses
// without that bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/json/value.hpp"

namespace tv::json {
class Writer;
}  // namespace tv::json

namespace tv::json::internal {

// Deep enough for any document the hub or the model sends, shallow enough
// that the bounded recursion of generic values stays far from the stack's end.
inline constexpr int kMaxDepth = 512;

// The kind of a value, told by its first byte.
enum class Kind : std::uint8_t { end, object, array, string, number, boolean, null, invalid };
const char* kindName(Kind kind);

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Skips white space; the kind of the next value (end at the end of input).
  Kind peek();
  // After skipping white space: true at the end of the input.
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Scalars: each consumes one value of its kind and fails on another kind
  // with "expected <what>, found <kind>".
  bool readNull();
  bool readBool(bool& out);
  bool readInteger(std::int64_t& out);  // no fraction, no exponent, within 64 bits
  bool readDouble(double& out);         // finite doubles only
  bool readString(std::string& out);    // unescaped; invalid UTF-8 becomes U+FFFD
  // Validates one value of any kind and returns its exact text.
  bool readRaw(std::string_view& span);
  // One value of any kind as a tree, numbers as doubles.
  bool readGeneric(Value& out);

  // Containers: open consumes '{' or '[' (failing on another kind), then
  //   for (bool first = true; reader.more('}', first);) { ... }
  // yields each item; for objects readKey reads the key and its colon.
  // `more` returns false at the close and on failure (check failed()).
  bool open(char bracket);
  bool more(char close, bool& first);
  // The member key, unescaped (using scratch when it holds escapes).
  bool readKey(std::string& scratch, std::string_view& key);

  // Re-emits one value of any kind through the writer, token for token
  // (Writer::raw), validating it as it goes.
  bool copyValue(Writer& writer);

  // Validates one value without decoding it.
  bool skipValue() {
    std::string_view ignored;
    return readRaw(ignored);
  }

  bool failed() const { return failed_; }
  // Records the first failure; always returns false.
  bool fail(std::string message);
  bool failUnexpected(const char* looking_for);
  bool failKind(const char* expected);
  // Prefixes the failure's location with a member key or an array index, as
  // the templates unwind: "persistent_meta.role", "[3].ts".
  void notePath(std::string_view key);
  void noteIndex(std::size_t index);
  // The failure as an Error: end_of_input when the text ended too early.
  Error error() const;

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool enter();
  // Token scanners: p_ at the token's first byte.
  bool scanString(std::string_view& inner, bool& plain);
  bool scanNumber(std::string_view& span, bool& integral);
  bool scanLiteral(std::string_view word);
  // Walks one value of any depth with an explicit stack, handing each token
  // to the sink; readRaw validates with it, copyValue re-emits.
  template <class Sink>
  bool walk(Sink& sink);
  template <class Sink>
  bool stringToken(Sink& sink, bool key);
  bool copyString(std::string& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool failed_ = false;
  bool at_end_failure_ = false;
  std::size_t fail_offset_ = 0;
  std::string message_;
  std::string path_;
};

}  // namespace tv::json::internal
