/*
 * Finds how long an answer's headers ask new requests to hold off: the latest reset among the
 * limits reported as used up. A count or time that is absent or malformed makes its limit drop out
 * instead of causing an error. The timestamp reader consumes a view from the front through small
 * helpers, and accepts it only if nothing is left over.
 */
#include "lib/anthropic/rate_limit.hpp"

#include <array>
#include <charconv>

namespace tv::messages {

namespace {

// Each limit's remaining count and its reset time, as the API names them.
struct LimitHeaders {
  std::string_view remaining;
  std::string_view reset;
};
// Each row pairs a count with its own reset, so a limit with requests left never contributes its
// time.
constexpr std::array<LimitHeaders, 4> kLimits = {{
    {"anthropic-ratelimit-requests-remaining", "anthropic-ratelimit-requests-reset"},
    {"anthropic-ratelimit-tokens-remaining", "anthropic-ratelimit-tokens-reset"},
    {"anthropic-ratelimit-input-tokens-remaining", "anthropic-ratelimit-input-tokens-reset"},
    {"anthropic-ratelimit-output-tokens-remaining", "anthropic-ratelimit-output-tokens-reset"},
}};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Reads exactly `digits` decimal digits from the front of `text`.
std::optional<int> fixedDigits(std::string_view& text, std::size_t digits) {
  // Signs and spaces are not digits, so "+5" fails. On failure the view is left as it was.
  if (text.size() < digits) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(digits);
  return value;
}

// Whether a count reads as the integer 0.
bool readsZero(std::string_view text) {
  text = trimmed(text);
  std::int64_t value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "0" and "000" pass, while "0.5", "0 left" and an empty
  // value do not.
  return ec == std::errc() && end == text.data() + text.size() && value == 0;
}

// Consumes nothing on a mismatch, which lets optional parts be tried and passed over.
bool takeChar(std::string_view& text, std::string_view oneOf) {
  if (text.empty() || oneOf.find(text.front()) == std::string_view::npos) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> readRfc3339(std::string_view text) {
  using namespace std::chrono;
  const std::optional<int> year = fixedDigits(text, 4);
  if (!year || !takeChar(text, "-")) return std::nullopt;
  const std::optional<int> month = fixedDigits(text, 2);
  if (!month || !takeChar(text, "-")) return std::nullopt;
  const std::optional<int> day = fixedDigits(text, 2);
  if (!day || !takeChar(text, "Tt")) return std::nullopt;
  const std::optional<int> hour = fixedDigits(text, 2);
  if (!hour || !takeChar(text, ":")) return std::nullopt;
  const std::optional<int> minute = fixedDigits(text, 2);
  if (!minute || !takeChar(text, ":")) return std::nullopt;
  const std::optional<int> second = fixedDigits(text, 2);
  if (!second) return std::nullopt;
  // Two digits can still name an impossible date; ok() turns away month 13 or 30 February.
  const year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                            std::chrono::day(unsigned(*day))};
  // 60 is a leap second.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  nanoseconds fraction{0};
  if (takeChar(text, ".")) {
    std::size_t digits = 0;
    // For ".25" the scale drops to 100,000,000 and then 10,000,000, giving 250 ms. Digits past the
    // ninth are consumed but add nothing.
    std::int64_t scale = 1'000'000'000;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      if (scale > 1) {
        scale /= 10;
        fraction += nanoseconds((text.front() - '0') * scale);
      }
      text.remove_prefix(1);
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }

  minutes offset{0};
  if (!takeChar(text, "Zz")) {
    if (text.empty()) return std::nullopt;
    // The sign is read before takeChar removes it; any character other than a plus or minus fails
    // there.
    const int sign = text.front() == '-' ? -1 : 1;
    if (!takeChar(text, "+-")) return std::nullopt;
    const std::optional<int> offsetHours = fixedDigits(text, 2);
    if (!offsetHours || !takeChar(text, ":")) return std::nullopt;
    const std::optional<int> offsetMinutes = fixedDigits(text, 2);
    if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
    // "-05:30" becomes -330 minutes, the sign covering hours and minutes alike.
    offset = minutes(sign * (*offsetHours * 60 + *offsetMinutes));
  }
  if (!text.empty()) return std::nullopt;

  // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00. A second of 60 simply
  // carries into the next minute.
  const sys_time<nanoseconds> local =
      sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + fraction;
  return time_point_cast<system_clock::duration>(local - offset);
}

std::optional<std::chrono::system_clock::time_point> rateLimitReset(
    const boost::beast::http::fields& headers) {
  std::optional<std::chrono::system_clock::time_point> latest;
  for (const LimitHeaders& limit : kLimits) {
    const auto remaining = headers.find(limit.remaining);
    // A missing count is treated as not used up.
    if (remaining == headers.end() || !readsZero(remaining->value())) continue;
    const auto reset = headers.find(limit.reset);
    if (reset == headers.end()) continue;
    const std::optional<std::chrono::system_clock::time_point> at =
        readRfc3339(trimmed(reset->value()));
    // With resets at 12:00:05 and 12:00:30 both applying, the result is 12:00:30, when neither
    // limit holds requests back any longer.
    if (at && (!latest || *at > *latest)) latest = at;
  }
  return latest;
}

}  // namespace tv::messages
