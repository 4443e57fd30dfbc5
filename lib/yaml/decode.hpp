// Decoding a node tree into a record. A record declares its YAML keys once,
// in a field table of (key, member) pairs:
//
//   struct Limits {
//     std::int64_t MaxTokens = 4096;
//     static std::span<const tv::yaml::Field<Limits>> yamlFields();
//   };
//   // in the .cpp:  static constexpr tv::yaml::Field<Limits> kFields[] = {
//   //                   tv::yaml::field<&Limits::MaxTokens>("max_tokens")};
//   Result<void> done = tv::yaml::decode(*document, limits);
//
// Fields may be strings, 64-bit integers, booleans, doubles, lists of
// strings, nested records with a table of their own, or maps from text keys
// to any of these (std::map<std::string, T>: every key of the mapping
// becomes an entry, its value decoded as T from a T{}). The rules:
// - keys match exactly; a key that matches no field is ignored;
// - a key given twice in one mapping fails the decode;
// - a null value (nothing, "~", "null") leaves the field as it was, so fields
//   the document does not set keep the values the record already holds;
// - a scalar with an empty tag is typed from its text as if written plainly;
// - a string field takes the text of any scalar; other fields take only
//   scalars of their tag (an integer field refuses "9090" tagged as a
//   string); a value that does not convert fails the decode with a message
//   that names its line;
// - a list of strings takes a sequence of scalars, and replaces what the
//   field held.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/yaml/node.hpp"

namespace tv::yaml {

template <class Record>
struct Field {
  std::string_view key;
  Result<void> (*decode)(const Node& value, Record& record);
};

template <class Record>
concept DecodableRecord = requires {
  { Record::yamlFields() } -> std::convertible_to<std::span<const Field<Record>>>;
};

// Decoding of one value into one field. `node` may be a document, whose root
// is then decoded, or an alias, whose anchored node is.
[[nodiscard]] Result<void> decodeValue(const Node& node, std::string& out);
[[nodiscard]] Result<void> decodeValue(const Node& node, std::int64_t& out);
[[nodiscard]] Result<void> decodeValue(const Node& node, bool& out);
[[nodiscard]] Result<void> decodeValue(const Node& node, double& out);
[[nodiscard]] Result<void> decodeValue(const Node& node, std::vector<std::string>& out);
template <DecodableRecord Record>
[[nodiscard]] Result<void> decodeValue(const Node& node, Record& out);
template <class T>
[[nodiscard]] Result<void> decodeValue(const Node& node, std::map<std::string, T>& out);

namespace internal {

template <class Pointer>
struct MemberOf;
template <class Record, class Value>
struct MemberOf<Value Record::*> {
  using record = Record;
};

// The mapping that a record is decoded from: nullptr for a null value, a
// failure for anything else that is not a mapping or for a mapping with a
// key given twice.
[[nodiscard]] Result<const Node*> recordMapping(const Node& node);

// The text of a mapping key, or nullptr when the key is not a scalar.
const std::string* keyText(const Node& key);

}  // namespace internal

// One entry of a field table: `field<&Config::Name>("name")`.
template <auto Member>
constexpr Field<typename internal::MemberOf<decltype(Member)>::record> field(std::string_view key) {
  using Record = typename internal::MemberOf<decltype(Member)>::record;
  return {key, [](const Node& value, Record& record) -> Result<void> {
            return decodeValue(value, record.*Member);
          }};
}

template <DecodableRecord Record>
Result<void> decodeValue(const Node& node, Record& out) {
  Result<const Node*> mapping = internal::recordMapping(node);
  if (!mapping) return fail(mapping.error());
  if (*mapping == nullptr) return {};
  const auto& children = (*mapping)->children;
  const std::span<const Field<Record>> fields = Record::yamlFields();
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const std::string* key = internal::keyText(*children[i]);
    if (key == nullptr) continue;
    for (const Field<Record>& entry : fields) {
      if (entry.key != *key) continue;
      if (Result<void> decoded = entry.decode(*children[i + 1], out); !decoded) return decoded;
      break;
    }
  }
  return {};
}

// A mapping's entries join the map, each replacing an entry of the same key;
// a null value leaves the map as it was. A key that is not a scalar is
// ignored, as a record ignores a key it does not know.
template <class T>
Result<void> decodeValue(const Node& node, std::map<std::string, T>& out) {
  Result<const Node*> mapping = internal::recordMapping(node);
  if (!mapping) return fail(mapping.error());
  if (*mapping == nullptr) return {};
  const auto& children = (*mapping)->children;
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const std::string* key = internal::keyText(*children[i]);
    if (key == nullptr) continue;
    T value{};
    if (Result<void> decoded = decodeValue(*children[i + 1], value); !decoded) return decoded;
    out.insert_or_assign(*key, std::move(value));
  }
  return {};
}

// Decodes a document (or any node) into a record.
template <DecodableRecord Record>
[[nodiscard]] Result<void> decode(const Node& node, Record& out) {
  return decodeValue(node, out);
}

}  // namespace tv::yaml
