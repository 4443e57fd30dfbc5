/*
 * Matches scalar text against fixed spellings and small hand-written grammars to pick its tag or
 * convert it to a value. The matchers take a view by reference and cut what they accept off its
 * front, so a form is a chain of such calls that must end with nothing left. Tagging tries the
 * forms from null down to timestamp and falls back to string. The conversions check the text again
 * for themselves and do not depend on a tag having been chosen first.
 */
#include "lib/yaml/scalar.hpp"

#include <charconv>
#include <limits>

#include "lib/yaml/node.hpp"

namespace tv::yaml {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Consumes a run of at least `least` and at most `most` decimal digits.
bool takeDigits(std::string_view& text, std::size_t least, std::size_t most) {
  std::size_t count = 0;
  while (count < text.size() && count < most && isDigit(text[count])) ++count;
  // Too short a run leaves the view as it was. Digits beyond `most` are no failure but stay in the
  // view: with 4 and 4, "12345" leaves "5" for the next matcher to refuse.
  if (count < least) return false;
  text.remove_prefix(count);
  return true;
}

bool takeChar(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

bool isNull(std::string_view text) {
  return isOneOf(text, {"", "~", "null", "Null", "NULL"});
}

// [-+]? ( "." digits | digits ( "." digits? )? ) ( [eE] [-+]? digits )?
bool isDecimalFloat(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (takeChar(text, '.')) {
    if (!takeDigits(text, 1, std::string_view::npos)) return false;
  } else {
    if (!takeDigits(text, 1, std::string_view::npos)) return false;
    // A minimum of 0 cannot fail, so "1." is a float, while "." alone has already failed above for
    // want of a digit.
    if (takeChar(text, '.')) takeDigits(text, 0, std::string_view::npos);
  }
  if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    // An exponent mark needs at least one digit after it: "1e5" passes, "1e" and "1e+" do not.
    if (!takeDigits(text, 1, std::string_view::npos)) return false;
  }
  return text.empty();
}

bool isSpecialFloat(std::string_view text) {
  // Tested before the sign is dropped, so "-.inf" is a float but "-.nan" is not.
  if (isOneOf(text, {".nan", ".NaN", ".NAN"})) return true;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return isOneOf(text, {".inf", ".Inf", ".INF"});
}

// YYYY-MM-DD, or YYYY-M-D followed by a time: ("T" | "t" | blanks) H:MM:SS,
// an optional fraction and an optional zone (blanks then "Z", or +-H[:MM]).
bool isTimestamp(std::string_view text) {
  std::string_view rest = text;
  if (!takeDigits(rest, 4, 4) || !takeChar(rest, '-')) return false;
  // The short form is tried on a copy. With "2024-01-02 03:04:05" the copy ends up holding the
  // time and is given up, while `rest` still starts at "01-02" for the longer form.
  std::string_view dateOnly = rest;
  if (takeDigits(dateOnly, 2, 2) && takeChar(dateOnly, '-') && takeDigits(dateOnly, 2, 2) &&
      dateOnly.empty()) {
    return true;
  }
  if (!takeDigits(rest, 1, 2) || !takeChar(rest, '-') || !takeDigits(rest, 1, 2)) return false;
  if (!takeChar(rest, 'T') && !takeChar(rest, 't')) {
    // A one-digit month or day is accepted only with a time, so "2024-1-2" ends here with nothing
    // left and is refused.
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) return false;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  }
  if (!takeDigits(rest, 1, 2) || !takeChar(rest, ':') || !takeDigits(rest, 2, 2) ||
      !takeChar(rest, ':') || !takeDigits(rest, 2, 2)) {
    return false;
  }
  if (takeChar(rest, '.')) takeDigits(rest, 0, std::string_view::npos);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.empty() || (rest == "Z")) return true;
  if (!takeChar(rest, '+') && !takeChar(rest, '-')) return false;
  if (!takeDigits(rest, 1, 2)) return false;
  // Zone minutes may be missing, but a colon demands two digits: "+5" and "+05:30" pass, "+5:3"
  // does not.
  if (takeChar(rest, ':') && !takeDigits(rest, 2, 2)) return false;
  return rest.empty();
}

}  // namespace

// The sign is taken off first and the rest read as an unsigned magnitude, so one path serves each
// base: "-0x10" becomes base 16, magnitude 16, result -16.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  }
  // from_chars would accept a sign of its own and leave trailing bytes; both
  // are refused here.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    // The negative side reaches one further: magnitude 9223372036854775808 is allowed with a minus
    // and refused without.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // Negating in unsigned arithmetic wraps instead of overflowing, which a signed negation of the
    // lowest value would do. The cast then gives the negative number.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseFloat(std::string_view text) {
  if (isOneOf(text, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (isOneOf(text, {".inf", ".Inf", ".INF"})) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // isDecimalFloat accepts a sign of its own, so without this test "+-1" would pass as a number.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  // This check also keeps out words such as "inf" and "nan", which from_chars would accept without
  // the leading dot.
  if (!isDecimalFloat(text)) {
    // Hex and octal integers are numbers too.
    auto integer = parseInteger(text);
    if (!integer) return std::nullopt;
    double value = static_cast<double>(*integer);
    return negative ? -value : value;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A decimal too large for a double is out of range; refuse it rather than
  // store an infinity nobody wrote.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<bool> parseBool(std::string_view text) {
  if (isOneOf(text, {"true", "True", "TRUE"})) return true;
  if (isOneOf(text, {"false", "False", "FALSE"})) return false;
  return std::nullopt;
}

std::string_view resolvePlainTag(std::string_view text) {
  if (isNull(text)) return kNullTag;
  if (parseBool(text)) return kBoolTag;
  std::string_view withoutSign = text;
  if (!withoutSign.empty() && (withoutSign.front() == '-' || withoutSign.front() == '+')) {
    withoutSign.remove_prefix(1);
  }
  const bool digitsOnly =
      !withoutSign.empty() && withoutSign.find_first_not_of("0123456789") == std::string_view::npos;
  const bool hex =
      withoutSign.size() > 2 && withoutSign.starts_with("0x") &&
      withoutSign.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
  const bool octal = withoutSign.size() > 2 && withoutSign.starts_with("0o") &&
                     withoutSign.find_first_not_of("01234567", 2) == std::string_view::npos;
  // Integers go before floats because isDecimalFloat also matches plain digits. The tag speaks for
  // the form only: a digit run too long for 64 bits is still tagged int, and parseInteger returns
  // nullopt for it.
  if (digitsOnly || hex || octal) return kIntTag;
  if (isDecimalFloat(text) || isSpecialFloat(text)) return kFloatTag;
  if (isTimestamp(text)) return kTimestampTag;
  return kStrTag;
}

std::string_view effectiveTag(std::string_view tag, std::string_view text) {
  // A given tag comes back as the caller's own view, so the result lives no longer than the text
  // behind it.
  return tag.empty() ? resolvePlainTag(text) : tag;
}

}  // namespace tv::yaml
