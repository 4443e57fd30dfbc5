/*
 * Turns spans into OTLP/JSON text and makes the random identifiers they carry. encodeSpan writes
 * one complete object for a span, while resourcePrefix writes the opening of a request and leaves
 * it unclosed, so that exportRequest can join the two as plain text without parsing or encoding
 * anything again. Both build their attribute lists through the same helpers, and the functions
 * keep no state between calls; only the caller's random generator advances.
 */
#include "cmd/anthropic/otlpspan.hpp"

#include <string>
#include <type_traits>

#include "lib/json/writer.hpp"

namespace anthropic::otlp {

namespace {

// The instrumentation scope every span is reported under.
constexpr std::string_view kScopeName = "tradevane.agent";

// Each 64-bit draw fills eight bytes, lowest byte first: a draw of 0x0102 gives 02, 01 and six
// zeros. Sixteen bytes take two draws, eight take one. N must not be 0, as the loop would then
// never end.
template <std::size_t N>
std::array<std::uint8_t, N> nonZeroBytes(std::mt19937_64& random) {
  std::array<std::uint8_t, N> bytes{};
  bool zero = true;
  while (zero) {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t draw = random();
      for (std::size_t j = i; j < N && j < i + 8; ++j, draw >>= 8) {
        bytes[j] = static_cast<std::uint8_t>(draw);
        // One non-zero byte clears the flag for good; it stays set only when the whole pass gave
        // zeros, and then all bytes are drawn again.
        zero = zero && bytes[j] == 0;
      }
    }
  }
  return bytes;
}

// 64-bit integers go as decimal strings: JSON numbers lose precision past
// 2^53 in most readers.
void decimal(tv::json::Writer& w, std::uint64_t value) {
  w.string(std::to_string(value));
}

// {"stringValue":...}, {"intValue":"..."} or {"arrayValue":{"values":[...]}}.
void anyValue(tv::json::Writer& w, const attributeValue& value) {
  w.beginObject();
  std::visit(
      [&w](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          w.plainKey("stringValue");
          w.string(held);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.plainKey("intValue");
          // Not through decimal(), whose unsigned parameter would turn -1 into
          // 18446744073709551615.
          w.string(std::to_string(held));
        } else {
          w.plainKey("arrayValue");
          w.beginObject();
          w.plainKey("values");
          w.beginArray();
          // An empty list still gives "values":[].
          for (std::string_view item : held) {
            w.beginObject();
            w.plainKey("stringValue");
            w.string(item);
            w.endObject();
          }
          w.endArray();
          w.endObject();
        }
      },
      value);
  w.endObject();
}

// Writes a key and its array, so the caller must have an object open.
void attributes(tv::json::Writer& w, const std::vector<attribute>& list) {
  w.plainKey("attributes");
  w.beginArray();
  for (const attribute& a : list) {
    w.beginObject();
    w.plainKey("key");
    w.string(a.key);
    w.plainKey("value");
    anyValue(w, a.value);
    w.endObject();
  }
  w.endArray();
}

}  // namespace

traceID newTraceID(std::mt19937_64& random) {
  return nonZeroBytes<16>(random);
}

spanID newSpanID(std::mt19937_64& random) {
  return nonZeroBytes<8>(random);
}

std::string hexOf(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half goes first and leading zeros stay, so 0x05 gives "05" and the length is always
    // twice the byte count.
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

std::string encodeSpan(const span& s) {
  std::string out;
  out.reserve(1024);
  tv::json::Writer w(out, false);
  w.beginObject();
  w.plainKey("traceId");
  w.string(hexOf(s.trace));
  w.plainKey("spanId");
  w.string(hexOf(s.id));
  // A span without a parent is the root of its trace, which the missing key says.
  if (s.parent) {
    w.plainKey("parentSpanId");
    w.string(hexOf(*s.parent));
  }
  w.plainKey("name");
  w.string(s.name);
  w.plainKey("kind");
  w.integer(static_cast<std::int64_t>(s.kind));
  w.plainKey("startTimeUnixNano");
  decimal(w, s.startTimeUnixNano);
  w.plainKey("endTimeUnixNano");
  decimal(w, s.endTimeUnixNano);
  attributes(w, s.attributes);
  if (!s.events.empty()) {
    w.plainKey("events");
    w.beginArray();
    for (const event& e : s.events) {
      w.beginObject();
      w.plainKey("timeUnixNano");
      decimal(w, e.timeUnixNano);
      w.plainKey("name");
      w.string(e.name);
      attributes(w, e.attributes);
      w.endObject();
    }
    w.endArray();
  }
  w.plainKey("status");
  w.beginObject();
  // Unset is the protocol's default, so the object stays empty; ok gives {"code":1}.
  if (s.status != statusCode::unset) {
    w.plainKey("code");
    w.integer(static_cast<std::int64_t>(s.status));
  }
  w.endObject();
  w.endObject();
  return out;
}

std::string resourcePrefix(std::string_view serviceName) {
  std::string out;
  tv::json::Writer w(out, false);
  w.beginObject();
  w.plainKey("resourceSpans");
  w.beginArray();
  w.beginObject();
  w.plainKey("resource");
  w.beginObject();
  attributes(w, {{"service.name", serviceName}});
  w.endObject();
  w.plainKey("scopeSpans");
  w.beginArray();
  w.beginObject();
  w.plainKey("scope");
  w.beginObject();
  w.plainKey("name");
  w.string(kScopeName);
  w.endObject();
  w.plainKey("spans");
  // Six containers are open here, innermost first: spans, its scope entry, scopeSpans, its
  // resource entry, resourceSpans and the request. kRequestEnd closes exactly these, so a change
  // in nesting must be made in both.
  w.beginArray();
  // The writer closes nothing that is left open: the spans and the closing
  // brackets follow in exportRequest.
  return out;
}

}  // namespace anthropic::otlp
