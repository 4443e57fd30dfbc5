// The YAML node tree: what the parser builds from one document and what the
// decoder reads into a record. Scalars keep the text, tag, style and line as
// the file wrote them, so that a later pass (reference expansion) can change
// a value's text and let the decoder type it afresh.
//
//   Result<std::shared_ptr<Node>> document = parse("name: agent\n");
//   const Node& root = document.value()->children.front();  // the mapping
//
// An alias holds the very node of its anchor: a change to the anchored node
// is seen through every alias.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tv::yaml {

enum class NodeKind { document, sequence, mapping, scalar, alias };

enum class ScalarStyle { plain, double_quoted, single_quoted, literal, folded };

// The short forms of the core tags, as scalars carry them.
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kTimestampTag = "!!timestamp";
inline constexpr std::string_view kStrTag = "!!str";

struct Node {
  NodeKind kind = NodeKind::scalar;
  // 1-based line where the node starts.
  int line = 0;

  // Document: the root node. Sequence: the items in order. Mapping: keys and
  // values alternating (key, value, key, value, ...).
  std::vector<std::shared_ptr<Node>> children;

  // Alias: the anchored node, shared with the place where the anchor stands.
  std::shared_ptr<Node> target;

  // Scalar: its text, its tag ("!!int", "!!str", or a custom tag as written;
  // empty means "type the text as if it had been written plainly"), its
  // style, and whether the file wrote the tag explicitly.
  std::string text;
  // The text as the file wrote it, set by a pass that replaces `text` (reference
  // expansion) and empty while `text` is as written. Error messages quote
  // writtenText(), never a value that came from elsewhere, which may be a secret.
  std::string original;
  std::string tag;
  ScalarStyle style = ScalarStyle::plain;
  bool explicitTag = false;
};

// The node itself, or for an alias the node of its anchor.
inline const Node& dereference(const Node& node) {
  return node.kind == NodeKind::alias && node.target ? *node.target : node;
}

// A scalar's text as the file wrote it.
inline const std::string& writtenText(const Node& node) {
  return node.original.empty() ? node.text : node.original;
}

}  // namespace tv::yaml
