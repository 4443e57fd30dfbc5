/*
 * Reads JSON text token by token, with p_ as the position and end_ as the limit. Callers peek() at
 * the kind of the next value and call the matching read function; containers go through open(),
 * then more() before each item, with readKey() ahead of each value in an object. Underneath, the
 * scan functions check the grammar and hand back views into the input, while walk() checks or
 * copies a whole nested value without recursion. The first failure is the one kept, and as the
 * callers unwind, notePath and noteIndex build the path that error() puts before the message.
 */
#include "lib/json/reader.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "lib/base/strings.hpp"
#include "lib/json/text.hpp"
#include "lib/json/writer.hpp"

namespace tv::json::internal {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The -1 for a non-hex character lets the scanners use this as their check; hex4 uses it for the
// value once that check has passed.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (the caller checked they exist).
char32_t hex4(const char* p) {
  // Each digit shifts the earlier ones up four bits: "20AC" goes 0x2, 0x20, 0x20A, 0x20AC. A
  // non-hex digit would set all bits through the -1.
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 4) | static_cast<char32_t>(hexValue(p[i]));
  return value;
}

// Appends one code point as one to four bytes: 0x20AC takes the three-byte branch and becomes E2
// 82 AC. Surrogates are not refused here, so unescape replaces lone ones before calling.
void appendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// Appends the string token's inner text decoded: escapes resolved, lone
// surrogates and invalid UTF-8 bytes replaced by U+FFFD. The text was
// validated by the scanner.
void unescape(std::string_view inner, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(inner.data());
  const auto* end = p + inner.size();
  while (p < end) {
    // Bytes that need no treatment are appended in one go; what stops the run is handled below,
    // one item per turn.
    const std::size_t run = plainRun<Stops::token>(p, end);
    out.append(reinterpret_cast<const char*>(p), run);
    p += run;
    if (p == end) break;
    if (*p >= 0x80) {
      const std::size_t length = utf8Length(p, end);
      if (length == 0) {
        appendUtf8(out, kReplacement);
        // Stepping a single byte gives the bytes after a broken sequence their own chance to start
        // a valid one.
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), length);
        p += length;
      }
      continue;
    }
    // Here *p can only be a backslash: the scanner ended the token at the quote and refused
    // control characters. It also checked the escape, so p[1] and the four digits after u are read
    // without bounds checks.
    const char escape = static_cast<char>(p[1]);
    p += 2;
    switch (escape) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        char32_t rune = hex4(reinterpret_cast<const char*>(p));
        p += 4;
        if (rune >= 0xD800 && rune <= 0xDFFF) {
          char32_t low = 0;
          if (rune < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            low = hex4(reinterpret_cast<const char*>(p + 2));
          }
          if (low >= 0xDC00 && low <= 0xDFFF) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          } else {
            rune = kReplacement;
          }
        }
        appendUtf8(out, rune);
        break;
      }
      default:
        out.push_back(escape);
        break;  // " \ /
    }
  }
}

// Quotes one byte for an error message. Control and non-ASCII bytes appear in hex, a line feed as
// '\x0a', because a single byte of a multibyte character would make the message invalid UTF-8.
std::string describe(char c) {
  if (c == '\'') return "'\\''";
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte >= 0x7F) {
    static constexpr char kHex[] = "0123456789abcdef";
    return concat("'\\x", kHex[byte >> 4], kHex[byte & 0xF], "'");
  }
  return concat("'", c, "'");
}

// Whether a valid number token that a double cannot hold is too large (as
// opposed to too small): the sign of its decimal exponent in scientific form.
bool magnitudeAboveOne(std::string_view number) {
  // The token must be a valid, non-empty number, since front() and the exponent's first character
  // are read unchecked.
  std::size_t i = number.front() == '-' ? 1 : 0;
  long long position = 0;  // exponent of the first non-zero digit, before 'e'
  bool found = false;
  long long integer_digits = 0;
  for (; i < number.size() && isDigit(number[i]); ++i, ++integer_digits) {
    // Holds minus the digit's index until the number of integer digits is known. For 1200 that is
    // 0, and the line after the loop adds 4 - 1 to give 3.
    if (!found && number[i] != '0') found = true, position = -integer_digits;
  }
  if (found) position += integer_digits - 1;
  if (i < number.size() && number[i] == '.') {
    long long fraction_digits = 0;
    for (++i; i < number.size() && isDigit(number[i]); ++i) {
      ++fraction_digits;
      // Places after the point count down from -1, so the 5 in 0.005 sits at -3.
      if (!found && number[i] != '0') found = true, position = -fraction_digits;
    }
  }
  long long exponent = 0;
  if (i < number.size()) {  // 'e' or 'E'
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '-' || number[i] == '+') ++i;
    for (; i < number.size(); ++i) {
      // The cap keeps a very long exponent from overflowing; ten times 2^40 still fits in a long
      // long.
      exponent = std::min(exponent * 10 + (number[i] - '0'), 1LL << 40);
    }
    if (negative) exponent = -exponent;
  }
  // Numbers outside a double's range lie far from 1, so the sign is enough: 0.005e-400 gives -403,
  // too small.
  return position + exponent > 0;
}

// Does nothing with the tokens: readRaw only validates.
struct NoSink {
  // stringToken branches on this at compile time, so a sink that does not copy needs no
  // stringOutput() or afterKey().
  static constexpr bool kCopies = false;
  void beginObject() {}
  void endObject() {}
  void beginArray() {}
  void endArray() {}
  void scalar(std::string_view) {}
};

// Re-emits the tokens through a writer, in its layout.
struct CopySink {
  static constexpr bool kCopies = true;
  Writer& writer;
  void beginObject() { writer.beginObject(); }
  void endObject() { writer.endObject(); }
  void beginArray() { writer.beginArray(); }
  void endArray() { writer.endArray(); }
  // The token's own spelling is appended, so 1.50 stays 1.50 and a number too big for a double
  // passes through unchanged.
  void scalar(std::string_view text) { writer.beginToken().append(text); }
  std::string& stringOutput() { return writer.beginToken(); }
  void afterKey() { writer.endKey(); }
};

}  // namespace

// The names carry their articles because failKind sets them straight into "expected ..., found
// ...".
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::end:
      return "end of input";
    case Kind::object:
      return "an object";
    case Kind::array:
      return "an array";
    case Kind::string:
      return "a string";
    case Kind::number:
      return "a number";
    case Kind::boolean:
      return "a boolean";
    case Kind::null:
      return "null";
    case Kind::invalid:
      return "an invalid character";
  }
  return "?";
}

// Skips white space and judges by the first byte alone, consuming nothing of the value. A word
// such as "nope" therefore counts as null here and fails later in scanLiteral. The read functions
// rely on p_ standing on that first byte afterwards.
Kind Reader::peek() {
  skipSpace();
  if (p_ == end_) return Kind::end;
  switch (*p_) {
    case '{':
      return Kind::object;
    case '[':
      return Kind::array;
    case '"':
      return Kind::string;
    case 't':
    case 'f':
      return Kind::boolean;
    case 'n':
      return Kind::null;
    case '-':
      return Kind::number;
    default:
      return isDigit(*p_) ? Kind::number : Kind::invalid;
  }
}

// Returns false in both cases so that callers can return its result directly. A later failure
// changes nothing, and the offset is taken now, so p_ must stand on the byte to blame before the
// call.
bool Reader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  fail_offset_ = offset();
  message_ = std::move(message);
  return false;
}

bool Reader::failUnexpected(const char* looking_for) {
  if (p_ == end_) {
    // Set only for the failure that fail() is about to record; otherwise error() would pair an
    // earlier message with the end_of_input kind.
    if (!failed_) at_end_failure_ = true;
    return fail("unexpected end of input");
  }
  return fail(concat("invalid character ", describe(*p_), " ", looking_for));
}

// Separates a valid value of the wrong kind from text that starts no value: an array where a
// string belongs gives "expected a string, found an array", while a stray ? is reported as an
// invalid character.
bool Reader::failKind(const char* expected) {
  const Kind found = peek();
  if (found == Kind::end || found == Kind::invalid) {
    return failUnexpected("looking for beginning of value");
  }
  return fail(concat("expected ", expected, ", found ", kindName(found)));
}

// Callers report from the innermost level outwards, so each piece goes in front. Index 2, then key
// items, then key order builds "[2]", "items[2]" and "order.items[2]"; no dot is put before a
// bracket.
void Reader::notePath(std::string_view key) {
  if (path_.empty() || path_.front() == '[') {
    path_.insert(0, key);
  } else {
    path_.insert(0, concat(key, "."));
  }
}

void Reader::noteIndex(std::size_t index) {
  path_.insert(0, concat("[", index, "]"));
}

// Meant for use after a failure. An end_of_input error names no offset, as the position is simply
// the end of the text, and its separate kind lets a caller recognise cut-off input.
Error Reader::error() const {
  std::string text = "json: ";
  if (!path_.empty()) text.append(path_).append(": ");
  text.append(message_);
  if (!at_end_failure_) text.append(concat(" at offset ", fail_offset_));
  return Error(at_end_failure_ ? ErrorKind::end_of_input : ErrorKind::other, std::move(text));
}

bool Reader::scanLiteral(std::string_view word) {
  // The length test must come first, or memcmp could read past end_. What follows the word is not
  // looked at: in "truex" the x is left for the caller to meet.
  if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
      std::memcmp(p_, word.data(), word.size()) == 0) {
    p_ += word.size();
    return true;
  }
  // Point the failure at the first byte that differs.
  for (std::size_t i = 0; i < word.size() && p_ != end_ && *p_ == word[i]; ++i) ++p_;
  return failUnexpected(
      concat("in literal ", word, " (expecting ", describe(word.back()), ")").c_str());
}

// Needs p_ on the opening quote and leaves it after the closing one. inner is the text between
// them with its escapes unresolved; plain says it holds neither escapes nor non-ASCII bytes, so
// callers can use it without unescape.
bool Reader::scanString(std::string_view& inner, bool& plain) {
  const char* start = ++p_;  // after the opening quote
  plain = true;
  while (true) {
    p_ += plainRun<Stops::token>(reinterpret_cast<const unsigned char*>(p_),
                                 reinterpret_cast<const unsigned char*>(end_));
    if (p_ == end_) return failUnexpected("in string literal");
    const char c = *p_;
    if (c == '"') break;
    if (static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      // UTF-8 is not checked at this point. Continuation bytes are also 0x80 or above and pass
      // here in turn; unescape replaces the invalid ones.
      ++p_;
      continue;
    }
    if (c != '\\') return failUnexpected("in string literal");
    plain = false;
    ++p_;
    if (p_ == end_) return failUnexpected("in string escape code");
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        break;
      case 'u':
        ++p_;
        // p_ moves along with the digits, so a failure names the first character that is not hex,
        // or the end of input.
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == end_ || hexValue(*p_) < 0)
            return failUnexpected("in \\u hexadecimal character escape");
        }
        break;
      default:
        return failUnexpected("in string escape code");
    }
  }
  inner = std::string_view(start, static_cast<std::size_t>(p_ - start));
  ++p_;  // the closing quote
  return true;
}

// Needs a character at p_, which the callers have already found to be a digit or a minus. The view
// handed back covers the sign, fraction and exponent.
bool Reader::scanNumber(std::string_view& span, bool& integral) {
  const char* start = p_;
  integral = true;
  if (*p_ == '-') ++p_;
  if (p_ == end_) return failUnexpected("in numeric literal");
  // A leading zero ends the integer part: 012 scans as 0 and leaves 12 behind, which a container
  // then refuses as a missing comma.
  if (*p_ == '0') {
    ++p_;
  } else if (isDigit(*p_)) {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  } else {
    return failUnexpected("in numeric literal");
  }
  if (p_ != end_ && *p_ == '.') {
    // The spelling decides, not the value: 1.0 and 1e3 are both non-integral, and readInteger
    // refuses them.
    integral = false;
    ++p_;
    if (p_ == end_ || !isDigit(*p_))
      return failUnexpected("after decimal point in numeric literal");
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return failUnexpected("in exponent of numeric literal");
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  span = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool Reader::readNull() {
  if (failed_) return false;
  if (peek() != Kind::null) return failKind("null");
  return scanLiteral("null");
}

bool Reader::readBool(bool& out) {
  if (failed_) return false;
  if (peek() != Kind::boolean) return failKind("a boolean");
  if (*p_ == 't') {
    if (!scanLiteral("true")) return false;
    out = true;
  } else {
    if (!scanLiteral("false")) return false;
    out = false;
  }
  return true;
}

bool Reader::readInteger(std::int64_t& out) {
  if (failed_) return false;
  if (peek() != Kind::number) return failKind("an integer");
  const char* start = p_;
  std::string_view span;
  bool integral;
  if (!scanNumber(span, integral)) return false;
  if (!integral) {
    // Moves back so that the reported offset is the start of the number, not its end. span stays
    // valid because it views the input.
    p_ = start;
    return fail(concat("expected an integer, found the number ", span));
  }
  std::int64_t value;
  auto [end, ec] = std::from_chars(span.data(), span.data() + span.size(), value);
  // The grammar is already checked, so this catches size: 9223372036854775807 passes and
  // 9223372036854775808 fails.
  if (ec != std::errc() || end != span.data() + span.size()) {
    p_ = start;
    return fail(concat("number ", span, " out of range for a 64-bit integer"));
  }
  out = value;
  return true;
}

bool Reader::readDouble(double& out) {
  if (failed_) return false;
  if (peek() != Kind::number) return failKind("a number");
  const char* start = p_;
  std::string_view span;
  bool integral;
  if (!scanNumber(span, integral)) return false;
  double value = 0;
  auto [end, ec] = std::from_chars(span.data(), span.data() + span.size(), value);
  // from_chars reports overflow and underflow with the same code. For 1e-400 the helper finds
  // exponent -400 and the value becomes zero; for 1e400 it finds 400 and the error stands.
  if (ec == std::errc::result_out_of_range && !magnitudeAboveOne(span)) {
    // Too small for a double: it reads as zero of its sign, as a decimal
    // reader that rounds to nearest does.
    value = span.front() == '-' ? -0.0 : 0.0;
    ec = std::errc();
  }
  if (ec != std::errc() || !std::isfinite(value)) {
    p_ = start;
    return fail(concat("number ", span, " out of range for a double"));
  }
  out = value;
  return true;
}

// out changes only once the whole token has been scanned, so a syntax error leaves it as it was. A
// plain string is copied in one assign.
bool Reader::readString(std::string& out) {
  if (failed_) return false;
  if (peek() != Kind::string) return failKind("a string");
  std::string_view inner;
  bool plain;
  if (!scanString(inner, plain)) return false;
  if (plain) {
    out.assign(inner);
  } else {
    out.clear();
    unescape(inner, out);
  }
  return true;
}

// key views either the input or, when the key held escapes or non-ASCII bytes, scratch. In the
// second case it lasts until scratch is next written, so a caller that keeps the key must copy it.
// The colon is consumed too, leaving p_ ready for the value.
bool Reader::readKey(std::string& scratch, std::string_view& key) {
  if (failed_) return false;
  skipSpace();
  if (p_ == end_ || *p_ != '"') return failUnexpected("looking for beginning of object key string");
  std::string_view inner;
  bool plain;
  if (!scanString(inner, plain)) return false;
  if (plain) {
    key = inner;
  } else {
    scratch.clear();
    unescape(inner, scratch);
    key = scratch;
  }
  skipSpace();
  if (p_ == end_ || *p_ != ':') return failUnexpected("after object key");
  ++p_;
  return true;
}

// Counts a container in before its bracket is consumed, so a depth failure points at that bracket.
// The matching decrements are in more() and walk().
bool Reader::enter() {
  if (depth_ >= kMaxDepth) {
    return fail(concat("exceeded max depth of ", kMaxDepth, " nested arrays and objects"));
  }
  ++depth_;
  return true;
}

bool Reader::open(char bracket) {
  if (failed_) return false;
  const Kind want = bracket == '{' ? Kind::object : Kind::array;
  if (peek() != want) return failKind(kindName(want));
  if (!enter()) return false;
  ++p_;
  return true;
}

// Call with first true after open(), then before each item. True means an item must follow, so
// [1,] fails in the next read, which meets the bracket where a value belongs. False means either
// the end of the container or a failure.
bool Reader::more(char close, bool& first) {
  if (failed_) return false;
  skipSpace();
  if (p_ != end_ && *p_ == close) {
    ++p_;
    --depth_;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (p_ != end_ && *p_ == ',') {
    ++p_;
    return true;
  }
  return failUnexpected(close == '}' ? "after object key:value pair" : "after array element");
}

// Passes over one complete value, reporting its tokens to the sink. Each turn of the outer loop
// takes one value; the inner loop then closes finished containers until a comma announces another
// item. Nesting lives in a bit set, so deep input uses no call stack.
template <class Sink>
bool Reader::walk(Sink& sink) {
  // Bit i tells whether the container at nesting level i is an object.
  std::bitset<kMaxDepth> in_object;
  // The value may sit inside containers that open() already counted, so levels are taken relative
  // to the depth at entry. enter() limits the total, which keeps the bit index below kMaxDepth.
  const int base = depth_;
  auto level = [&] { return depth_ - base; };
  std::string_view span;
  bool flag;

  while (true) {
    // A value starts here.
    skipSpace();
    if (p_ == end_) return failUnexpected("looking for beginning of value");
    const char c = *p_;
    bool opened = false;
    if (c == '{' || c == '[') {
      if (!enter()) return false;
      ++p_;
      const bool object = c == '{';
      // Overwrites whatever an earlier container left at this level, so closing one needs no
      // clearing.
      in_object[static_cast<std::size_t>(level() - 1)] = object;
      if (object) {
        sink.beginObject();
      } else {
        sink.beginArray();
      }
      skipSpace();
      // Emptiness is accepted only right after the opening bracket. Past a comma the loop demands
      // a value or key, which is how [1,] is refused while [] passes.
      if (p_ != end_ && *p_ == (object ? '}' : ']')) {
        ++p_;
        --depth_;
        if (object) {
          sink.endObject();
        } else {
          sink.endArray();
        }
      } else {
        opened = true;
      }
    } else if (c == '"') {
      if (!stringToken(sink, false)) return false;
    } else if (c == '-' || isDigit(c)) {
      if (!scanNumber(span, flag)) return false;
      sink.scalar(span);
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (!scanLiteral(word)) return false;
      sink.scalar(word);
    } else {
      return failUnexpected("looking for beginning of value");
    }

    if (!opened) {
      // After a complete value: close containers until one has more items.
      while (true) {
        // The value that walk() started with is complete. Returning before looking further leaves
        // a following comma or bracket to the enclosing container.
        if (level() == 0) return true;
        const bool object = in_object[static_cast<std::size_t>(level() - 1)];
        skipSpace();
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          break;
        }
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          // The enclosing container is examined next: in [[1]] the first bracket drops the level
          // from 2 to 1, the second to 0, and the walk ends.
          --depth_;
          if (object) {
            sink.endObject();
          } else {
            sink.endArray();
          }
          continue;
        }
        return failUnexpected(object ? "after object key:value pair" : "after array element");
      }
    }
    // The next item of the innermost container; in an object its key first.
    if (in_object[static_cast<std::size_t>(level() - 1)]) {
      skipSpace();
      if (p_ == end_ || *p_ != '"')
        return failUnexpected("looking for beginning of object key string");
      if (!stringToken(sink, true)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return failUnexpected("after object key");
      ++p_;
    }
  }
}

bool Reader::readRaw(std::string_view& span) {
  if (failed_) return false;
  skipSpace();
  // Taken after the white space, so the span has none around it, while spaces between its tokens
  // remain.
  const char* start = p_;
  NoSink sink;
  if (!walk(sink)) return false;
  span = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

// Builds each array or object in a local and moves it into out when complete. Every number becomes
// a double, so integers above 2^53 can be rounded: 9007199254740993 reads as 9007199254740992.
bool Reader::readGeneric(Value& out) {
  switch (peek()) {
    case Kind::null:
      out = nullptr;
      return scanLiteral("null");
    case Kind::boolean: {
      bool b = false;
      if (!readBool(b)) return false;
      out = b;
      return true;
    }
    case Kind::number: {
      double d = 0;
      if (!readDouble(d)) return false;
      out = d;
      return true;
    }
    case Kind::string: {
      std::string text;
      if (!readString(text)) return false;
      out = std::move(text);
      return true;
    }
    case Kind::array: {
      // Recursion is bounded by kMaxDepth through open().
      if (!open('[')) return false;
      Value::Array array;
      for (bool first = true; more(']', first);) {
        if (!readGeneric(array.emplace_back())) {
          noteIndex(array.size() - 1);
          return false;
        }
      }
      if (failed_) return false;
      out = std::move(array);
      return true;
    }
    case Kind::object: {
      if (!open('{')) return false;
      Value::Object object;
      std::string scratch;
      for (bool first = true; more('}', first);) {
        std::string_view key;
        if (!readKey(scratch, key)) return false;
        Value element;
        if (!readGeneric(element)) {
          notePath(key);
          return false;
        }
        // A repeated key replaces the earlier value whole, since element starts new for each key.
        object.insert_or_assign(std::string(key), std::move(element));
      }
      if (failed_) return false;
      out = std::move(object);
      return true;
    }
    case Kind::end:
    case Kind::invalid:
      break;
  }
  return failUnexpected("looking for beginning of value");
}

// Tokens copied before a failure stay in the writer's output; encodeInto discards them when it
// cuts its buffer back.
bool Reader::copyValue(Writer& writer) {
  if (failed_) return false;
  CopySink sink{writer};
  return walk(sink);
}

// Both branches check the same string grammar; key matters only when copying, where the writer
// must be told that a key has ended.
template <class Sink>
bool Reader::stringToken(Sink& sink, bool key) {
  if constexpr (Sink::kCopies) {
    if (!copyString(sink.stringOutput())) return false;
    if (key) sink.afterKey();
  } else {
    std::string_view inner;
    bool plain;
    if (!scanString(inner, plain)) return false;
  }
  return true;
}

bool Reader::copyString(std::string& out) {
  // One pass that validates the token like scanString and appends it as
  // written, escaping only < > &, U+2028, U+2029 and invalid UTF-8.
  const auto* p = reinterpret_cast<const unsigned char*>(p_) + 1;
  const auto* end = reinterpret_cast<const unsigned char*>(end_);
  // The callback returns false for the closing quote and for an error alike; a non-null problem
  // marks the error.
  const char* problem = nullptr;
  // Every input byte becomes at most six, the closing quote included; a
  // sequence or escape that starts before a chunk's end may run 5 bytes past it.
  appendStringToken(
      out, p, end, 9,
      [end, &problem](char*& w, const unsigned char*& at) {
        const unsigned char c = *at;
        if (c == '"') {
          *w++ = '"';
          ++at;
          return false;
        }
        if (c >= 0x80) {
          w = writeMultibyte(w, at, end);
          return true;
        }
        if (c == '<' || c == '>' || c == '&') {
          w = writeUnicodeEscape(w, c);
          ++at;
          return true;
        }
        if (c != '\\') {
          problem = "in string literal";  // a control character
          return false;
        }
        std::size_t length = 2;
        if (end - at < 2) {
          problem = "in string escape code";
          return false;
        }
        switch (at[1]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          case 'u':
            // Backslash, u and four digits. The bounds test comes before each digit is read.
            length = 6;
            for (std::size_t i = 2; i < 6; ++i) {
              if (at + i >= end || hexValue(static_cast<char>(at[i])) < 0) {
                problem = "in \\u hexadecimal character escape";
                return false;
              }
            }
            break;
          default:
            problem = "in string escape code";
            return false;
        }
        std::memcpy(w, at, length);
        w += length;
        at += length;
        return true;
      },
      [&problem](char*&) { problem = "in string literal"; });
  // The work ran on unsigned pointers, so the reader's position must be brought up to date before
  // the failure below takes its offset from it.
  p_ = reinterpret_cast<const char*>(p);
  if (problem != nullptr) {
    // Point at the offending byte as scanString would.
    if (p_ != end_ && *p_ == '\\' && problem != std::string_view("in string literal")) ++p_;
    return failUnexpected(problem);
  }
  return true;
}

}  // namespace tv::json::internal
