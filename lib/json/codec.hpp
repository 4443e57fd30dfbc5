// How each C++ type maps to JSON, in both directions. Used through json.hpp.
//
// Supported types: std::string (std::string_view for writing only), bool, integers (int,
// std::int64_t, ...), double, std::optional<T> (absent vs present), std::vector<T>,
// std::map<std::string, T>, Value (any JSON), Raw (JSON text kept as is) and
// records with a Fields<T> table.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/strings.hpp"
#include "lib/json/fields.hpp"
#include "lib/json/reader.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"

namespace tv::json::internal {

// Type traits for the if constexpr chains in isEmpty, write and read. They match the exact type,
// so T must come in without const, as deduction from const T& delivers it.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// bool has branches of its own. char is kept out so that a char member stops the build at the
// Record assertion instead of travelling as a number.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// ---- encoding ----

// The value a member marked omitEmpty is left out for.
template <class T>
bool isEmpty(const T& value) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
                IsVector<T>::value || IsStringMap<T>::value) {
    return value.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;
  } else if constexpr (IsOptional<T>::value) {
    // Presence counts, not the content: an optional holding 0 or "" is still written under
    // omitEmpty.
    return !value.has_value();
  } else if constexpr (std::same_as<T, Raw>) {
    return !value.present();
  } else if constexpr (std::same_as<T, Value>) {
    return value.isNull();
  } else {
    return false;  // a nested record is always written
  }
}

bool writeGeneric(Writer& writer, const Value& value);

// Stops at the first part that fails and leaves what was written so far in the output; encodeInto
// in json.hpp cuts the buffer back to its mark.
template <class T>
bool write(Writer& writer, const T& value) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    writer.string(value);
    return true;
  } else if constexpr (std::same_as<T, bool>) {
    writer.boolean(value);
    return true;
  } else if constexpr (Integer<T>) {
    writer.integer(static_cast<std::int64_t>(value));
    return true;
  } else if constexpr (std::floating_point<T>) {
    return writer.number(static_cast<double>(value));
  } else if constexpr (IsOptional<T>::value) {
    if (!value) {
      writer.null();
      return true;
    }
    return write(writer, *value);
  } else if constexpr (std::same_as<T, Raw>) {
    if (!value.present()) {
      writer.null();
      return true;
    }
    if (value.encoded()) return writer.encoded(value.text);
    return writer.raw(value.text);
  } else if constexpr (std::same_as<T, Value>) {
    return writeGeneric(writer, value);
  } else if constexpr (IsVector<T>::value) {
    if (!writer.beginArray()) return false;
    for (const auto& element : value) {
      if (!write(writer, element)) return false;
    }
    writer.endArray();
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (!writer.beginObject()) return false;
    for (const auto& [key, element] : value) {
      writer.key(key);
      if (!write(writer, element)) return false;
    }
    writer.endObject();
    return true;
  } else {
    static_assert(Record<T>, "no JSON mapping for this type: declare a tv::json::Fields<T> table");
    if (!writer.beginObject()) return false;
    // The && fold runs the fields left to right and ends at the first false, which gives the
    // table's order and lets no member be written after a failure.
    bool ok = std::apply(
        [&](const auto&... fields) {
          return ([&](const auto& f) {
            const auto& member = value.*(f.member);
            if (f.omit == Omit::whenEmpty && isEmpty(member)) return true;
            if (f.plain_key) {
              writer.plainKey(f.key);
            } else {
              writer.key(f.key);
            }
            return write(writer, member);
          }(fields) &&
                  ...);
        },
        Fields<T>::list);
    if (!ok) return false;
    writer.endObject();
    return true;
  }
}

// ---- decoding ----

template <class T>
bool read(Reader& reader, T& out);

// Decodes the member's value into the field whose key matches; exact keys
// win over case-insensitive ones. Returns false with matched=false when no
// field takes the key.
template <class T>
bool readMember(Reader& reader, T& record, std::string_view key, bool& matched) {
  const auto& fields = Fields<T>::list;
  // Stays true when no field takes the key; the caller then recognises the unknown key by matched
  // alone.
  bool ok = true;
  // Testing matched before equal lets one field at most consume the value, even when several keys
  // would match.
  auto tryMatch = [&](auto equal) {
    std::apply(
        [&](const auto&... f) {
          ((!matched && equal(f.key, key) ? (matched = true, ok = read(reader, record.*(f.member)))
                                          : false),
           ...);
        },
        fields);
  };
  // The exact pass covers the whole table before folding starts: with fields "id" and "ID", the
  // key "ID" reaches the second, not the first.
  tryMatch([](std::string_view a, std::string_view b) { return a == b; });
  // Keys of our records are ASCII, so folding ASCII letters is enough.
  if (!matched) tryMatch([](std::string_view a, std::string_view b) { return equalFold(a, b); });
  return ok;
}

// Decodes over what out already holds: records and maps are merged, vectors replaced. A failure
// may leave out half filled, which is why decode(text, out) works on a copy.
template <class T>
bool read(Reader& reader, T& out) {
  const Kind kind = reader.peek();
  if (kind == Kind::null) {
    // Null leaves the member as it is; a raw member keeps the word itself.
    if constexpr (std::same_as<T, Raw>) {
      out.text.assign("null", 4);
    }
    // An optional that already holds a value therefore keeps it on null.
    return reader.readNull();
  }
  if constexpr (std::same_as<T, std::string>) {
    return reader.readString(out);
  } else if constexpr (std::same_as<T, bool>) {
    return reader.readBool(out);
  } else if constexpr (Integer<T>) {
    // Read at full width first, then checked, so 300 for a std::uint8_t fails instead of wrapping
    // to 44.
    std::int64_t wide;
    if (!reader.readInteger(wide)) return false;
    if (wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) {
      return reader.fail("number out of range for its member");
    }
    out = static_cast<T>(wide);
    return true;
  } else if constexpr (std::floating_point<T>) {
    double d;
    if (!reader.readDouble(d)) return false;
    out = static_cast<T>(d);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return read(reader, *out);
  } else if constexpr (std::same_as<T, Raw>) {
    std::string_view span;
    if (!reader.readRaw(span)) return false;
    out.text.assign(span);
    return true;
  } else if constexpr (std::same_as<T, Value>) {
    return reader.readGeneric(out);
  } else if constexpr (IsVector<T>::value) {
    if (!reader.open('[')) return false;
    // Cleared after open(), so a value of the wrong kind leaves the vector as it was; clear()
    // keeps the capacity for decodeInPlace.
    out.clear();
    for (bool first = true; reader.more(']', first);) {
      // The element is appended before it is decoded, so null in [1,null] leaves a default
      // element, 0 for int, and the failing index is size() - 1.
      if (!read(reader, out.emplace_back())) {
        reader.noteIndex(out.size() - 1);
        return false;
      }
    }
    // more() returns false at the closing bracket and on a syntax error alike; failed() tells them
    // apart.
    return !reader.failed();
  } else if constexpr (IsStringMap<T>::value) {
    if (!reader.open('{')) return false;
    std::string scratch;
    for (bool first = true; reader.more('}', first);) {
      std::string_view key;
      if (!reader.readKey(scratch, key)) return false;
      // A new element per key makes a repeated key replace the earlier value instead of merging
      // into it. Keys the map held before and the text omits stay.
      typename T::mapped_type element{};
      if (!read(reader, element)) {
        reader.notePath(key);
        return false;
      }
      out.insert_or_assign(std::string(key), std::move(element));
    }
    return !reader.failed();
  } else {
    static_assert(Record<T>, "no JSON mapping for this type: declare a tv::json::Fields<T> table");
    if (!reader.open('{')) return false;
    std::string scratch;
    for (bool first = true; reader.more('}', first);) {
      std::string_view key;
      if (!reader.readKey(scratch, key)) return false;
      bool matched = false;
      if (!readMember(reader, out, key, matched)) {
        reader.notePath(key);
        return false;
      }
      // An unknown key's value must still be passed over, or more() would meet it where it expects
      // a comma. A failure in it is reported without this key in the path.
      if (!matched && !reader.skipValue()) return false;
    }
    return !reader.failed();
  }
}

}  // namespace tv::json::internal
