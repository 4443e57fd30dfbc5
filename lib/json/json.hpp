// JSON for everything the hub and the model exchange with the service.
// Records declare their members once in a Fields<T> table (fields.hpp); these
// functions encode and decode them, and every other supported type
// (codec.hpp), under one set of rules.
//
//   Result<Envelope> env = tv::json::decode<Envelope>(message);
//   Result<std::string> text = tv::json::encode(env->Payload);
//
// Decoding is strict: the text must be JSON (no comments, no trailing commas,
// control characters escaped in strings), an object's keys match record
// fields exactly or else without regard to ASCII case, unknown keys are
// ignored, null leaves a member as it is (a Raw member then holds "null"), a
// value of the wrong kind fails the whole decode, integers refuse fractions,
// exponents and values out of range, and a repeated key takes its last value.
// A failed decode leaves the target unchanged.
//
// Encoding writes members in table order, leaves out omitEmpty members that
// hold their empty value, sorts map keys by bytes, and re-emits Raw members
// without their white space (failing when they are not valid JSON). It fails
// only on an invalid Raw member, a non-finite double, or nesting deeper than
// 512 levels; the output buffer is then left as it was.
//
// A document no Fields table describes (the model request) is written token
// by token with the streaming Writer (writer.hpp), its typed members through
// writeValue.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/json/codec.hpp"
#include "lib/json/fields.hpp"
#include "lib/json/value.hpp"

namespace tv::json {

// The room a fresh output buffer starts with: a typical bus record fits, so
// that encoding one does not grow the buffer several times. A caller that
// makes its own buffer for encode(value, out) reserves as much.
inline constexpr std::size_t kInitialCapacity = 256;

namespace internal {
template <class T>
[[nodiscard]] Result<void> encodeInto(const T& value, std::string& out, bool indented) {
  const std::size_t mark = out.size();
  Writer writer(out, indented);
  if (!write(writer, value)) {
    out.resize(mark);
    return fail("json: " + writer.message());
  }
  return {};
}

template <class T>
[[nodiscard]] Result<void> decodeInto(std::string_view text, T& out, bool whole) {
  Reader reader(text);
  if (!read(reader, out)) return fail(reader.error());
  if (whole && !reader.atEnd()) {
    reader.failUnexpected("after top-level value");
    return fail(reader.error());
  }
  return {};
}
}  // namespace internal

// Appends the compact encoding of `value` to `out` (the hot path: reuse the
// buffer). On failure `out` keeps its previous content.
template <class T>
[[nodiscard]] Result<void> encode(const T& value, std::string& out) {
  return internal::encodeInto(value, out, false);
}
template <class T>
[[nodiscard]] Result<std::string> encode(const T& value) {
  std::string out;
  out.reserve(kInitialCapacity);
  if (auto done = internal::encodeInto(value, out, false); !done) return fail(done.error());
  return out;
}

// Two spaces per level, one member or element per line, ": " after keys,
// empty containers as [] and {}, no final line break. Raw members are
// re-indented token for token.
template <class T>
[[nodiscard]] Result<void> encodeIndented(const T& value, std::string& out) {
  return internal::encodeInto(value, out, true);
}
template <class T>
[[nodiscard]] Result<std::string> encodeIndented(const T& value) {
  std::string out;
  out.reserve(kInitialCapacity);
  if (auto done = internal::encodeInto(value, out, true); !done) return fail(done.error());
  return out;
}

// Decodes exactly one JSON value (white space around it allowed) into a new T.
// Empty text fails with an end_of_input error.
template <class T>
[[nodiscard]] Result<T> decode(std::string_view text) {
  T out{};
  if (auto done = internal::decodeInto(text, out, true); !done) return fail(done.error());
  return out;
}

// Decodes exactly one JSON value into `out`, over what it already holds
// (members the text does not mention keep their values). On failure `out` is
// unchanged.
template <class T>
[[nodiscard]] Result<void> decode(std::string_view text, T& out) {
  T next = out;
  if (auto done = internal::decodeInto(text, next, true); !done) return done;
  out = std::move(next);
  return {};
}

// Decodes the first JSON value of `text` into a new T and ignores whatever
// follows it (an HTTP answer body read as one value).
template <class T>
[[nodiscard]] Result<T> decodeFirst(std::string_view text) {
  T out{};
  if (auto done = internal::decodeInto(text, out, false); !done) return fail(done.error());
  return out;
}

// Decodes exactly one JSON value into `out` as decode(text, out) does, but in
// place: no copy of `out` is made, so a record decoded again and again (each
// event of a stream) keeps its buffers. A failure leaves `out` partly
// overwritten.
template <class T>
[[nodiscard]] Result<void> decodeInPlace(std::string_view text, T& out) {
  return internal::decodeInto(text, out, true);
}

// Writes `value`, of any type this codec maps, as the next value of a
// document built by hand with a Writer (writer.hpp). False on the failures
// encode() reports; the writer then holds the message.
template <class T>
[[nodiscard]] bool writeValue(Writer& writer, const T& value) {
  return internal::write(writer, value);
}

}  // namespace tv::json
