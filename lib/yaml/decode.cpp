/*
 * Converts YAML nodes into C++ values; the decodeValue overloads here leave the target untouched
 * when the value is null or does not convert. Documents and aliases are resolved by valueNode
 * first, and scalarFor then separates failure, null and a scalar to convert. The typed overloads
 * check the effective tag before parsing the text. recordMapping and keyText serve the header's
 * templates, which walk a mapping's pairs themselves.
 */
#include "lib/yaml/decode.hpp"

#include <map>

#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"
#include "lib/yaml/scalar.hpp"

namespace tv::yaml {

namespace {

// The node a value stands for: the root of a document, the anchored node of
// an alias.
const Node& valueNode(const Node& node) {
  const Node* current = &dereference(node);
  if (current->kind == NodeKind::document) {
    // An empty document is returned as itself, which lets callers differ: scalarFor refuses it,
    // while recordMapping treats it like null.
    if (current->children.empty() || !current->children.front()) return *current;
    current = &dereference(*current->children.front());
  }
  return *current;
}

std::string_view describe(NodeKind kind) {
  switch (kind) {
    case NodeKind::mapping:
      return "a mapping";
    case NodeKind::sequence:
      return "a sequence";
    case NodeKind::document:
      return "an empty document";
    default:
      return "a value";
  }
}

// Quotes the value as the file wrote it, so that the expansion of a reference
// (an API key, a token file) never reaches the message.
Error cannotDecode(const Node& node, std::string_view as) {
  // The tag is worked out from the current text, not the quoted one, so the message names the type
  // that the conversion saw.
  if (node.kind == NodeKind::scalar) {
    return Error(concat("yaml: line ", node.line, ": cannot decode ", quote(writtenText(node)),
                        " (", effectiveTag(node.tag, node.text), ") as ", as));
  }
  return Error(
      concat("yaml: line ", node.line, ": cannot decode ", describe(node.kind), " as ", as));
}

bool isNull(const Node& node) {
  return node.kind == NodeKind::scalar && effectiveTag(node.tag, node.text) == kNullTag;
}

// The scalar to convert, or nullptr when the value is null and the field
// stays as it is.
Result<const Node*> scalarFor(const Node& node, std::string_view as) {
  const Node& value = valueNode(node);
  if (value.kind != NodeKind::scalar) return fail(cannotDecode(value, as));
  if (isNull(value)) return nullptr;
  return &value;
}

}  // namespace

Result<void> decodeValue(const Node& node, std::string& out) {
  Result<const Node*> scalar = scalarFor(node, "a string");
  if (!scalar) return fail(scalar.error());
  // The tag is not consulted, so a plain 9090 becomes the string "9090".
  if (*scalar != nullptr) out = (*scalar)->text;
  return {};
}

Result<void> decodeValue(const Node& node, std::int64_t& out) {
  Result<const Node*> scalar = scalarFor(node, "an integer");
  if (!scalar) return fail(scalar.error());
  if (*scalar == nullptr) return {};
  const Node& value = **scalar;
  std::optional<std::int64_t> converted;
  // `converted` stays empty both when the tag is another one and when the text does not parse, and
  // both end in the same error.
  if (effectiveTag(value.tag, value.text) == kIntTag) converted = parseInteger(value.text);
  if (!converted) return fail(cannotDecode(value, "an integer"));
  out = *converted;
  return {};
}

Result<void> decodeValue(const Node& node, bool& out) {
  Result<const Node*> scalar = scalarFor(node, "a boolean");
  if (!scalar) return fail(scalar.error());
  if (*scalar == nullptr) return {};
  const Node& value = **scalar;
  std::optional<bool> converted;
  if (effectiveTag(value.tag, value.text) == kBoolTag) converted = parseBool(value.text);
  if (!converted) return fail(cannotDecode(value, "a boolean"));
  out = *converted;
  return {};
}

Result<void> decodeValue(const Node& node, double& out) {
  Result<const Node*> scalar = scalarFor(node, "a number");
  if (!scalar) return fail(scalar.error());
  if (*scalar == nullptr) return {};
  const Node& value = **scalar;
  std::optional<double> converted;
  const std::string_view tag = effectiveTag(value.tag, value.text);
  // An integer tag is accepted as well, so a number field may be written as 3 instead of 3.0.
  if (tag == kFloatTag || tag == kIntTag) converted = parseFloat(value.text);
  if (!converted) return fail(cannotDecode(value, "a number"));
  out = *converted;
  return {};
}

Result<void> decodeValue(const Node& node, std::vector<std::string>& out) {
  const Node& value = valueNode(node);
  // Null keeps the current list, whereas an empty sequence replaces it with an empty one.
  if (isNull(value)) return {};
  if (value.kind != NodeKind::sequence) return fail(cannotDecode(value, "a list of strings"));
  // Items are gathered aside so that a bad one halfway through leaves `out` as it was.
  std::vector<std::string> items;
  items.reserve(value.children.size());
  for (const std::shared_ptr<Node>& child : value.children) {
    Result<const Node*> scalar = scalarFor(*child, "a string");
    if (!scalar) return fail(scalar.error());
    // A null item keeps its place as an empty string: [a, ~, b] gives three items.
    items.push_back(*scalar != nullptr ? (*scalar)->text : std::string());
  }
  out = std::move(items);
  return {};
}

namespace internal {

// An alias used as a key counts as its anchored scalar. The pointer leads into the node tree and
// is valid only as long as that node lives.
const std::string* keyText(const Node& key) {
  const Node& value = dereference(key);
  return value.kind == NodeKind::scalar ? &value.text : nullptr;
}

Result<const Node*> recordMapping(const Node& node) {
  const Node& value = valueNode(node);
  if (value.kind == NodeKind::document || isNull(value)) return nullptr;
  if (value.kind != NodeKind::mapping) return fail(cannotDecode(value, "a mapping"));
  // The views point at text inside the tree, which does not change during the check. Keys are
  // compared by text alone, so 1 and "1" count as the same key.
  std::map<std::string_view, int> firstLines;
  for (std::size_t i = 0; i < value.children.size(); i += 2) {
    const std::string* key = keyText(*value.children[i]);
    if (key == nullptr) continue;
    const int line = value.children[i]->line;
    auto [first, added] = firstLines.emplace(*key, line);
    if (!added) {
      return fail(Error(concat("yaml: line ", line, ": mapping key ", quote(*key),
                               " already defined at line ", first->second)));
    }
  }
  return &value;
}

}  // namespace internal

}  // namespace tv::yaml
