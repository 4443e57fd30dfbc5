/*
 * Turns configuration text into a node tree whose string values have their references filled in,
 * ready for the decoder. parseExpanded parses, then expandNode walks the tree depth first and
 * hands each string scalar to Expand, which copies literal text and passes what stands between the
 * braces to resolve. Failures travel back up the same path, and expandNode adds the line number.
 * The functions share no state beyond the tree being rewritten.
 */
#include "cmd/anthropic/configexpand.hpp"

#include <cstdlib>

#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"
#include "lib/yaml/parse.hpp"

namespace anthropic {

namespace {

constexpr std::string_view kFilePrefix = "file:";
constexpr std::string_view kFallbackMark = ":-";

// The variable's value, with a variable set to the empty string counted as
// unset.
std::string_view environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// At most one line end goes: a final "\n", then a "\r" before it.
std::string withoutLineEnd(std::string content) {
  if (content.ends_with('\n')) content.pop_back();
  // Tested whether or not a "\n" went, so a lone final "\r" goes too; "key\n\n" keeps one "\n".
  if (content.ends_with('\r')) content.pop_back();
  return content;
}

tv::Result<std::string> resolveFile(std::string_view path) {
  if (path.empty()) return tv::fail("${file:} needs a path");
  tv::Result<std::string> content = readFile(path);
  if (!content) return tv::fail(tv::Error::wrap(tv::concat("${file:", path, "}"), content.error()));
  return withoutLineEnd(std::move(*content));
}

bool expandsInPlace(const tv::yaml::Node& scalar) {
  return scalar.tag == tv::yaml::kStrTag && HasReference(scalar.text);
}

// Quoted and block values were written as strings and stay strings.
bool keepsTagAfterExpansion(tv::yaml::ScalarStyle style) {
  return style != tv::yaml::ScalarStyle::plain;
}

}  // namespace

bool HasReference(std::string_view text) {
  return text.find("${") != std::string_view::npos || text.find("$$") != std::string_view::npos;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

tv::Result<std::string> resolve(std::string_view ref) {
  // Tested before the fallback mark is looked for, so a path may contain ":-" and a file reference
  // has no fallback: "${file:-x}" reads the path "-x".
  if (ref.starts_with(kFilePrefix)) return resolveFile(ref.substr(kFilePrefix.size()));

  // The first mark splits: "PORT:-80" has it at 4, giving the name "PORT" and the fallback "80"
  // from 6. Without a mark, substr takes the whole text as the name.
  const std::size_t mark = ref.find(kFallbackMark);
  const std::string name(ref.substr(0, mark));
  if (!validName(name)) {
    return tv::fail(tv::concat("invalid reference ${", ref, "} (write $$ for a literal $)"));
  }
  if (std::string_view value = environmentValue(name); !value.empty()) return std::string(value);
  // An empty fallback is valid: "${NAME:-}" gives an empty string instead of the error below.
  if (mark != std::string_view::npos) return std::string(ref.substr(mark + kFallbackMark.size()));
  return tv::fail(tv::concat("environment variable ", name, " is not set (or empty) and ${", name,
                             "} has no :-default"));
}

tv::Result<std::string> Expand(std::string_view text) {
  if (!HasReference(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    // A "$" that ends the text or precedes another character is literal, so "a$b" stays as it is.
    if (c != '$' || i + 1 == text.size() || (next != '$' && next != '{')) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (next == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    // The first "}" closes the reference, so a fallback cannot hold one: with A unset, "${A:-{x}}"
    // yields "{x" from the reference and then copies the last "}".
    const std::size_t close = text.find('}', i + 2);
    if (close == std::string_view::npos) {
      return tv::fail(
          tv::concat("unterminated ${ in ", tv::quote(text), " (write $$ for a literal $)"));
    }
    tv::Result<std::string> value = resolve(text.substr(i + 2, close - i - 2));
    if (!value) return tv::fail(value.error());
    out.append(*value);
    i = close + 1;
  }
  return out;
}

// Run this once per tree: a quoted "$$$$" becomes "$$", and a second walk would make it "$". On
// failure, the nodes already visited stay expanded.
tv::Result<void> expandNode(tv::yaml::Node& node) {
  using tv::yaml::NodeKind;
  switch (node.kind) {
    case NodeKind::document:
    case NodeKind::sequence:
      for (const auto& child : node.children) {
        if (tv::Result<void> done = expandNode(*child); !done) return done;
      }
      return {};
    case NodeKind::mapping:
      // Children alternate key, value, so the odd indexes are the values.
      for (std::size_t i = 1; i < node.children.size(); i += 2) {
        if (tv::Result<void> done = expandNode(*node.children[i]); !done) return done;
      }
      return {};
    case NodeKind::scalar: {
      if (!expandsInPlace(node)) return {};
      tv::Result<std::string> expanded = Expand(node.text);
      if (!expanded) {
        return tv::fail(tv::Error::wrap(tv::concat("config line ", node.line), expanded.error()));
      }
      // Must come before the assignment to text, which would otherwise overwrite the written form;
      // an original already present is kept.
      if (node.original.empty()) node.original = std::move(node.text);
      node.text = std::move(*expanded);
      if (!keepsTagAfterExpansion(node.style)) node.tag.clear();
      return {};
    }
    case NodeKind::alias:
      return {};
  }
  return {};
}

tv::Result<std::shared_ptr<tv::yaml::Node>> parseExpanded(std::string_view data) {
  tv::Result<std::shared_ptr<tv::yaml::Node>> document = tv::yaml::parse(data);
  if (!document) return document;
  // A failure drops the half-expanded tree, so the caller gets a whole one or none.
  if (tv::Result<void> expanded = expandNode(**document); !expanded) {
    return tv::fail(expanded.error());
  }
  return document;
}

}  // namespace anthropic
