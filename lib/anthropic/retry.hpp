// When and how long the model client waits before it sends a request again:
// after no answer, or after a status that says the request may succeed later
// (408, 409, 429, 500 and above), unless the answer's "x-should-retry" says
// otherwise; for as long as "retry-after-ms" or "retry-after" asks when that
// is at most kLongestRequestedDelay, else a backoff that doubles from its
// base up to its longest, shortened by up to a quarter at random.
//
//   if (shouldRetry(status, headers)) wait = retryDelay(headers, retry, base, random01(), 8s);
#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <optional>

namespace tv::messages {

// The longest wait asked for by an answer that is taken; a longer one is
// ignored and the backoff applies instead.
inline constexpr std::chrono::milliseconds kLongestRequestedDelay = std::chrono::seconds(60);

// Whether an answer with this status (0: no answer at all) may be retried.
bool shouldRetry(unsigned status, const boost::beast::http::fields& headers);

// The wait the answer asks for in "retry-after-ms" (milliseconds, fractions
// allowed) or "retry-after" (seconds, or an HTTP date), if it asks and the
// value reads as a wait that is not negative.
std::optional<std::chrono::milliseconds> requestedDelay(
    const boost::beast::http::fields& headers,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The wait before retry number `retry` (1 for the first): the requested one
// when there is one of at most kLongestRequestedDelay, else
// min(base * 2^(retry-1), longest) * (1 - random01 / 4).
std::chrono::milliseconds retryDelay(
    const boost::beast::http::fields& headers, int retry, std::chrono::milliseconds base,
    double random01, std::chrono::milliseconds longest = std::chrono::milliseconds::max());

// Whether an answer refuses for now and asks the client to wait: a 429 or
// 529, or any answer that names a wait (requestedDelay).
bool isRefusal(unsigned status, const boost::beast::http::fields& headers);

}  // namespace tv::messages
