// Fuzz target for the JSON reader and writer: whatever the reader accepts,
// the writer must encode, and the encoding must decode to the same value;
// a stored envelope must come back byte for byte after a second round.
// Built by scripts/fuzz; the entry point follows the LLVMFuzzerTestOneInput
// convention so any in-process driver can run it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/anthropic/wire.hpp"
#include "fuzz/fuzz.hpp"
#include "lib/json/json.hpp"

namespace {

// Any JSON value: decode, encode (compact and indented), decode again.
void checkGenericValue(std::string_view text) {
  auto value = tv::json::decode<tv::json::Value>(text);
  if (!value) return;
  for (bool indented : {false, true}) {
    auto encoded = indented ? tv::json::encodeIndented(*value) : tv::json::encode(*value);
    if (!encoded) fuzz::failCheck("decoded value does not encode", encoded.error().message());
    auto again = tv::json::decode<tv::json::Value>(*encoded);
    if (!again) fuzz::failCheck("encoded value does not decode", again.error().message());
    if (!(*again == *value)) fuzz::failCheck("value changed in a round trip", *encoded);
  }
}

// The same text kept raw: re-emitted compact and indented, it must stay
// valid JSON with the same meaning as the original.
void checkRawValue(std::string_view text) {
  auto raw = tv::json::decode<tv::json::Raw>(text);
  if (!raw) return;
  auto original = tv::json::decode<tv::json::Value>(raw->text);
  for (bool indented : {false, true}) {
    auto encoded = indented ? tv::json::encodeIndented(*raw) : tv::json::encode(*raw);
    if (!encoded) fuzz::failCheck("accepted raw value does not encode", encoded.error().message());
    auto reread = tv::json::decode<tv::json::Value>(*encoded);
    if (original.has_value() != reread.has_value())
      fuzz::failCheck("raw value changed validity", *encoded);
    if (original && !(*original == *reread)) fuzz::failCheck("raw value changed meaning", *encoded);
  }
}

// Arbitrary text embedded as a raw member: the writer accepts exactly what
// the reader accepts.
void checkRawAgreement(std::string_view text) {
  if (text.empty()) return;  // an empty Raw is absent and written as null
  const bool read = tv::json::decode<tv::json::Raw>(text).has_value();
  const bool written = tv::json::encode(tv::json::Raw{std::string(text)}).has_value();
  if (read != written)
    fuzz::failCheck(read ? "writer refuses valid raw text" : "writer accepts invalid raw text",
                    text);
}

// A stored envelope: the second encoding equals the first.
void checkEnvelope(std::string_view text) {
  auto env = anthropic::decodeEnvelope(text);
  if (!env) return;
  auto first = tv::json::encode(*env);
  if (!first) fuzz::failCheck("decoded envelope does not encode", first.error().message());
  auto again = anthropic::decodeEnvelope(*first);
  if (!again) fuzz::failCheck("encoded envelope does not decode", again.error().message());
  auto second = tv::json::encode(*again);
  if (!second || *second != *first) fuzz::failCheck("envelope changed in a round trip", *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkGenericValue(text);
  checkRawValue(text);
  checkRawAgreement(text);
  checkEnvelope(text);
  (void)tv::json::decodeFirst<tv::json::Value>(text);
  return 0;
}
