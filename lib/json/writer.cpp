#include "lib/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "lib/base/strings.hpp"
#include "lib/json/codec.hpp"
#include "lib/json/reader.hpp"
#include "lib/json/text.hpp"

namespace tv::json {

namespace {

// Appends `text` escaped between double quotes, followed by `suffix` (the
// colon after a key).
void appendQuoted(std::string& out, std::string_view text, std::string_view suffix) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // A sequence that starts before a chunk's end may end past it: 8 bytes spare.
  internal::appendStringToken(
      out, p, end, 8 + suffix.size(),
      [end](char*& w, const unsigned char*& at) {
        if (*at >= 0x80) {
          w = internal::writeMultibyte(w, at, end);
        } else {
          w = internal::writeAsciiEscape(w, *at);
          ++at;
        }
        return true;
      },
      [suffix](char*& w) {
        *w++ = '"';
        for (char c : suffix) *w++ = c;
      });
}

}  // namespace

void Writer::integer(std::int64_t i) {
  separate();
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, i);
  out_.append(digits, end);
}

// Non-finite values are refused before separate(), so no stray comma is written for them.
bool Writer::number(double d) {
  if (!std::isfinite(d)) {
    return fail(std::isnan(d) ? "unsupported value: NaN" : "unsupported value: infinity");
  }
  separate();
  if (d == 0) {
    // Negative zero keeps its sign so that it reads back as itself.
    if (std::signbit(d)) {
      out_.append("-0", 2);
    } else {
      out_.push_back('0');
    }
    return true;
  }
  // The shortest digits that read back as d, then laid out: to_chars gives
  // them in scientific form ("d.ddde+XX"); plain notation is built from
  // them, as fixed notation would print every digit of a large integer.
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, d, std::chars_format::scientific);
  const char* e =
      static_cast<const char*>(std::memchr(text, 'e', static_cast<std::size_t>(end - text)));
  int exponent = 0;
  // from_chars rejects a leading plus sign, so it is stepped over; a minus is parsed as part of
  // the number.
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
  char digits[20];
  std::size_t count = 0;
  const char* p = text;
  if (*p == '-') {
    out_.push_back('-');
    ++p;
  }
  for (; p < e; ++p) {
    // Keeps the significant digits without the point: 1.25e+01 gives "125" with exponent 1.
    if (*p != '.') digits[count++] = *p;
  }
  const double magnitude = std::fabs(d);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out_.push_back(digits[0]);
    if (count > 1) {
      out_.push_back('.');
      out_.append(digits + 1, count - 1);
    }
    out_.push_back('e');
    out_.push_back(exponent < 0 ? '-' : '+');
    char power[8];
    auto [power_end, power_ec] =
        std::to_chars(power, power + sizeof power, exponent < 0 ? -exponent : exponent);
    out_.append(power, static_cast<std::size_t>(power_end - power));
  } else if (exponent < 0) {
    // For 0.00012 the digits are "12" and the exponent -4, so three zeros follow the point.
    out_.append("0.", 2);
    out_.append(static_cast<std::size_t>(-exponent - 1), '0');
    out_.append(digits, count);
  } else {
    // With exponent 3, digits "15" are padded to 1500; with exponent 1, digits "125" are split
    // after two, giving 12.5.
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (count <= integer_digits) {
      out_.append(digits, count);
      out_.append(integer_digits - count, '0');
    } else {
      out_.append(digits, integer_digits);
      out_.push_back('.');
      out_.append(digits + integer_digits, count - integer_digits);
    }
  }
  return true;
}

void Writer::string(std::string_view text) {
  separate();
  appendQuoted(out_, text, {});
}

void Writer::key(std::string_view name) {
  separate();
  appendQuoted(out_, name, indented_ ? ": " : ":");
  // Tells the next separate() to write nothing, so the value directly follows the colon.
  next_ = Next::value;
}

void Writer::newline(int depth) {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth) * 2, ' ');
}

bool Writer::open(char bracket) {
  if (failed_) return false;
  if (depth_ >= internal::kMaxDepth) {
    return fail(
        concat("exceeded max depth of ", internal::kMaxDepth, " nested arrays and objects"));
  }
  separate();
  out_.push_back(bracket);
  ++depth_;
  next_ = Next::first;
  return true;
}

void Writer::close(char bracket) {
  // After a failure (a container refused for depth) opens and closes no
  // longer pair up; the output is discarded anyway.
  if (failed_) return;
  --depth_;
  // If next_ is still first, nothing was written inside, so an empty container stays {} or [] even
  // when indented.
  if (next_ != Next::first && indented_) newline(depth_);
  out_.push_back(bracket);
  // The closed container counts as an item of its parent, so a sibling after it gets a comma.
  next_ = depth_ == 0 ? Next::top : Next::item;
}

bool Writer::beginObject() {
  return open('{');
}
void Writer::endObject() {
  close('}');
}
bool Writer::beginArray() {
  return open('[');
}
void Writer::endArray() {
  close(']');
}

bool Writer::raw(std::string_view text) {
  const int depth = depth_;
  const Next next = next_;
  internal::Reader reader(text);
  if (!reader.copyValue(*this) || !reader.atEnd()) {
    if (!reader.failed()) reader.failUnexpected("after top-level value");
    // Leave the layout as it was, so the failure is reported cleanly.
    depth_ = depth;
    next_ = next;
    const Error error = reader.error();
    std::string_view reason = error.message();
    if (reason.starts_with("json: ")) reason.remove_prefix(6);
    return fail(concat("invalid raw value: ", reason));
  }
  return !failed_;
}

bool Writer::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
  }
  return false;
}

namespace internal {

bool writeGeneric(Writer& writer, const Value& value) {
  // Recursion is bounded by the writer's depth limit on open().
  return std::visit(
      [&](const auto& held) -> bool {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::same_as<T, std::nullptr_t>) {
          writer.null();
          return true;
        } else if constexpr (std::same_as<T, Value::Array>) {
          if (!writer.beginArray()) return false;
          for (const Value& element : held) {
            if (!writeGeneric(writer, element)) return false;
          }
          writer.endArray();
          return true;
        } else if constexpr (std::same_as<T, Value::Object>) {
          if (!writer.beginObject()) return false;
          for (const auto& [key, element] : held) {
            writer.key(key);
            if (!writeGeneric(writer, element)) return false;
          }
          writer.endObject();
          return true;
        } else {
          // Only bool, double and std::string get here; a non-finite double makes the whole tree
          // fail.
          return write(writer, held);
        }
      },
      value.data());
}

}  // namespace internal

}  // namespace tv::json
