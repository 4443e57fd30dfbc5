// What an answer's rate-limit headers say about the next requests: when a
// limit it reports is used up ("anthropic-ratelimit-requests-remaining: 0",
// or one of the tokens-remaining headers at 0), new requests had better
// wait until that limit's "...-reset" time, an RFC 3339 timestamp.
//
//   if (auto reset = rateLimitReset(answer.headers())) notBefore = *reset;
//
// Headers that are missing or do not read as they should say nothing.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <optional>
#include <string_view>

namespace tv::messages {

// The latest reset time among the limits the headers report used up, if any:
// requests, tokens, input tokens and output tokens. A limit counts only when
// its remaining count reads as 0 and its reset time reads as RFC 3339.
std::optional<std::chrono::system_clock::time_point> rateLimitReset(
    const boost::beast::http::fields& headers);

// An RFC 3339 date and time ("2026-03-01T09:30:00Z", "...T09:30:00.250+01:00"),
// or nothing when the text is not one.
std::optional<std::chrono::system_clock::time_point> readRfc3339(std::string_view text);

}  // namespace tv::messages
