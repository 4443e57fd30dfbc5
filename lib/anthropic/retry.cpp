/*
 * Decides from an answer's status and headers whether to send a request again and how long to wait
 * first. Header values are read strictly, and one that does not parse counts as absent.
 * requestedDelay is the shared step: retryDelay prefers its wait over the computed backoff, and
 * isRefusal only asks whether there is one.
 */
#include "lib/anthropic/retry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <string_view>

namespace tv::messages {

namespace {

// The whole text must be the number once outer spaces are gone, so "5s" gives nothing. from_chars
// also accepts "inf" and "nan", which the finiteness test turns away.
std::optional<double> readNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// An IMF-fixdate, the form HTTP dates are sent in: "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<std::chrono::system_clock::time_point> readHttpDate(std::string_view text) {
  // strptime needs a terminated string, which a view does not promise. timegm then takes the
  // fields as UTC, whatever the local time zone.
  std::tm parts{};
  const std::string copy(text);
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

std::optional<std::chrono::milliseconds> fromMilliseconds(double ms) {
  if (ms < 0 || ms > 1e12) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(ms)));
}

}  // namespace

bool shouldRetry(unsigned status, const boost::beast::http::fields& headers) {
  const auto verdict = headers.find("x-should-retry");
  // The header outranks the status: a 503 with "false" is not retried. Any other value falls
  // through to the status.
  if (verdict != headers.end()) {
    if (verdict->value() == "true") return true;
    if (verdict->value() == "false") return false;
  }
  return status == 0 || status == 408 || status == 409 || status == 429 || status >= 500;
}

std::optional<std::chrono::milliseconds> requestedDelay(const boost::beast::http::fields& headers,
                                                        std::chrono::system_clock::time_point now) {
  if (const auto ms = headers.find("retry-after-ms"); ms != headers.end()) {
    // A number here settles the matter: a negative one means no wait, without a look at
    // "retry-after". Only unreadable text falls through.
    if (std::optional<double> value = readNumber(ms->value())) return fromMilliseconds(*value);
  }
  const auto after = headers.find("retry-after");
  if (after == headers.end()) return std::nullopt;
  if (std::optional<double> seconds = readNumber(after->value())) {
    return fromMilliseconds(*seconds * 1000);
  }
  if (auto date = readHttpDate(after->value())) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*date - now);
    // A date already past means retry now, unlike a negative number, which counts as no request.
    return wait.count() < 0 ? std::chrono::milliseconds(0) : wait;
  }
  return std::nullopt;
}

std::chrono::milliseconds retryDelay(const boost::beast::http::fields& headers, int retry,
                                     std::chrono::milliseconds base, double random01,
                                     std::chrono::milliseconds longest) {
  // A longer wait asked for is not taken: it would hold the turn, and the
  // thread behind it, silently for as long as the answer likes.
  const std::optional<std::chrono::milliseconds> asked = requestedDelay(headers);
  if (asked && *asked <= kLongestRequestedDelay) return *asked;
  // In doubles, so that many doublings saturate at `longest` instead of
  // overflowing.
  const double doubled = static_cast<double>(base.count()) * std::ldexp(1.0, retry - 1);
  const double cap = static_cast<double>(longest.count());
  const double wait = std::min(doubled, cap) * (1.0 - random01 / 4.0);
  // The default `longest` rounds up as a double, past what the integer holds, so it is returned as
  // it is, not cast back.
  if (wait >= cap) return longest;
  return std::chrono::milliseconds(static_cast<std::int64_t>(wait));
}

bool isRefusal(unsigned status, const boost::beast::http::fields& headers) {
  // No upper bound applies here: a wait too long for retryDelay to take still marks a refusal.
  return status == 429 || status == 529 || requestedDelay(headers).has_value();
}

}  // namespace tv::messages
