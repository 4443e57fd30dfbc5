// A span as OpenTelemetry's protocol carries it, and its JSON encoding
// (OTLP/JSON): object keys in lowerCamelCase, trace and span identifiers as
// lower-case hex, enums (the kind, the status code) as integers, 64-bit
// integers (times, integer attributes) as decimal strings.
//
//   otlp::span chat{.trace = turn.trace, .id = otlp::newSpanID(random), ...};
//   std::string json = otlp::encodeSpan(chat);
//   std::string body = otlp::exportRequest(otlp::resourcePrefix("anthropic"), spans.begin(),
//   spans.end());
//
// A span here is built, encoded and dropped in one go: its texts are views
// of what it describes and must outlive only the encoding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace anthropic::otlp {

using traceID = std::array<std::uint8_t, 16>;
using spanID = std::array<std::uint8_t, 8>;

// SpanKind and Status.StatusCode as the protocol numbers them.
enum class spanKind : std::uint8_t { internal = 1, server = 2, client = 3 };
enum class statusCode : std::uint8_t { unset = 0, ok = 1, error = 2 };

// An attribute's value: a string, a 64-bit integer or a list of strings.
using attributeValue = std::variant<std::string_view, std::int64_t, std::vector<std::string_view>>;

struct attribute {
  std::string_view key;
  attributeValue value;
};

struct event {
  std::string_view name;
  std::uint64_t timeUnixNano = 0;
  std::vector<attribute> attributes;
};

struct span {
  traceID trace{};
  spanID id{};
  std::optional<spanID> parent;
  std::string_view name;
  spanKind kind = spanKind::internal;
  std::uint64_t startTimeUnixNano = 0;
  std::uint64_t endTimeUnixNano = 0;
  std::vector<attribute> attributes;
  std::vector<event> events;
  statusCode status = statusCode::unset;
};

// Identifiers that are never all zero, which the protocol takes for none.
traceID newTraceID(std::mt19937_64& random);
spanID newSpanID(std::mt19937_64& random);

// The identifiers as the JSON carries them: 32 and 16 lower-case hex digits.
std::string hexOf(std::span<const std::uint8_t> bytes);

// One span as an element of "spans".
std::string encodeSpan(const span& s);

// What comes before the spans in a request: the resource (its
// service.name) and the instrumentation scope. Made once.
std::string resourcePrefix(std::string_view serviceName);

// An ExportTraceServiceRequest of the encoded spans [first, last), under one
// resource and one scope.
template <class Iterator>
std::string exportRequest(std::string_view prefix, Iterator first, Iterator last);

// What closes a request after its spans.
inline constexpr std::string_view kRequestEnd = "]}]}]}";

template <class Iterator>
std::string exportRequest(std::string_view prefix, Iterator first, Iterator last) {
  std::size_t size = prefix.size() + kRequestEnd.size();
  for (Iterator it = first; it != last; ++it) size += it->size() + 1;
  std::string body;
  body.reserve(size);
  body.append(prefix);
  for (Iterator it = first; it != last; ++it) {
    if (it != first) body.push_back(',');
    body.append(*it);
  }
  body.append(kRequestEnd);
  return body;
}

}  // namespace anthropic::otlp
