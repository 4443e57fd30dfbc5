// Fuzz target for the configuration file: the YAML tree, the expansion of
// ${...} references and the decoding into Config. The input is the file.
// The expansion sees a fixed environment (the process's own is replaced at
// the first run) and the fixed files of fuzz/fake_files.cpp, so nothing the
// input names is read from the machine. Checks:
// - a document has one root, mappings hold key and value pairs, aliases
//   their anchored node, lines start at 1, and no path through the tree
//   (aliases counted as the node they stand for) is deeper than the limit;
//   a failure names its line or, without a document, is end_of_input;
// - expansion leaves keys, aliases and scalars that are not strings or hold
//   no reference as they were; a string with references becomes what Expand
//   makes of its text, losing its tag when written plainly; otherwise the
//   first reference that fails fails it all with "config line N: ";
// - Expand gives back any text whose dollars were doubled;
// - decoding into Config succeeds or fails whatever the record held, and a
//   field the document does not set keeps what the record held;
// - the scalar conversions: integers and floats read back from their
//   canonical text, and exactly the boolean words are typed boolean.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "cmd/anthropic/config.hpp"
#include "cmd/anthropic/configexpand.hpp"
#include "fuzz/fuzz.hpp"
#include "lib/base/strings.hpp"
#include "lib/yaml/parse.hpp"
#include "lib/yaml/scalar.hpp"

namespace {

using tv::yaml::Node;
using tv::yaml::NodeKind;

void useFakeEnvironment() {
  static const bool done = [] {
    clearenv();
    setenv("HUB_PORT", "9090", 1);
    setenv("HUB_HOST", "127.0.0.1", 1);
    setenv("EMPTY", "", 1);
    setenv("NESTED", "${HUB_PORT}$$", 1);
    setenv("MULTI", "a: b\n- c", 1);
    return true;
  }();
  (void)done;
}

// The height of a node, aliases counted as their target's; remembered per
// node, as aliases may share one subtree many times over.
std::size_t heightOf(const Node& node, std::map<const Node*, std::size_t>& known) {
  if (node.kind == NodeKind::alias) {
    if (!node.target) fuzz::failCheck("an alias without its node", "");
    return heightOf(*node.target, known);
  }
  if (auto found = known.find(&node); found != known.end()) return found->second;
  std::size_t tallest = 0;
  for (const auto& child : node.children) {
    if (!child) fuzz::failCheck("a null child", "");
    tallest = std::max(tallest, heightOf(*child, known));
  }
  if (node.line < 1) fuzz::failCheck("a node before line 1", node.text);
  if (node.kind == NodeKind::mapping && node.children.size() % 2 != 0) {
    fuzz::failCheck("a mapping with a key without value", "");
  }
  if (node.kind == NodeKind::scalar && !node.children.empty()) {
    fuzz::failCheck("a scalar with children", node.text);
  }
  return known[&node] = tallest + 1;
}

void checkTree(const tv::Result<std::shared_ptr<Node>>& document, std::string_view text) {
  if (!document) {
    const tv::Error& error = document.error();
    if (!error.is(tv::ErrorKind::end_of_input) && !error.message().starts_with("yaml: line ")) {
      fuzz::failCheck("a parse failure without its line", error.message());
    }
    return;
  }
  const Node& root = **document;
  if (root.kind != NodeKind::document || root.children.size() != 1) {
    fuzz::failCheck("a document without one root", text);
  }
  std::map<const Node*, std::size_t> known;
  // The document and its root collection count as the first two levels.
  if (heightOf(root, known) > tv::yaml::kMaxDepth + 2)
    fuzz::failCheck("a tree past the limit", text);
}

bool expands(const Node& scalar) {
  return scalar.tag == tv::yaml::kStrTag && anthropic::HasReference(scalar.text);
}

// Calls `visit` on each scalar the expansion looks at, in its order: items
// of documents and sequences, values of mappings, never keys or aliases.
template <class Visit>
void forEachExpandable(const Node& node, Visit&& visit) {
  switch (node.kind) {
    case NodeKind::document:
    case NodeKind::sequence:
      for (const auto& child : node.children) forEachExpandable(*child, visit);
      return;
    case NodeKind::mapping:
      for (std::size_t i = 1; i < node.children.size(); i += 2) {
        forEachExpandable(*node.children[i], visit);
      }
      return;
    case NodeKind::scalar:
      visit(node);
      return;
    case NodeKind::alias:
      return;
  }
}

// The failure the expansion must report: that of the first reference that
// does not resolve.
std::optional<std::string> firstFailure(const Node& document) {
  std::optional<std::string> failure;
  forEachExpandable(document, [&](const Node& scalar) {
    if (failure || !expands(scalar)) return;
    tv::Result<std::string> expanded = anthropic::Expand(scalar.text);
    if (!expanded)
      failure = tv::concat("config line ", scalar.line, ": ", expanded.error().message());
  });
  return failure;
}

// `after` is `before` expanded; `expanded` tells whether the place is one
// the expansion visits.
void compareExpanded(const Node& before, const Node& after, bool visited) {
  if (before.kind != after.kind || before.children.size() != after.children.size() ||
      before.line != after.line || before.style != after.style) {
    fuzz::failCheck("expansion changed the tree's shape", before.text);
  }
  for (std::size_t i = 0; i < before.children.size(); ++i) {
    const bool value = before.kind != NodeKind::mapping || i % 2 == 1;
    compareExpanded(*before.children[i], *after.children[i], visited && value);
  }
  if (before.kind != NodeKind::scalar) return;
  if (!visited || !expands(before)) {
    if (after.text != before.text || after.tag != before.tag) {
      fuzz::failCheck("expansion changed a value without references", before.text);
    }
    return;
  }
  tv::Result<std::string> wanted = anthropic::Expand(before.text);
  const std::string_view wantedTag =
      before.style == tv::yaml::ScalarStyle::plain ? std::string_view() : before.tag;
  if (!wanted || after.text != *wanted || after.tag != wantedTag) {
    fuzz::failCheck("a value expanded otherwise than Expand", before.text);
  }
}

void checkExpansion(const Node& document, std::string_view text) {
  tv::Result<std::shared_ptr<Node>> expanded = anthropic::parseExpanded(text);
  const std::optional<std::string> failure = firstFailure(document);
  if (failure) {
    if (expanded || expanded.error().message() != *failure) {
      fuzz::failCheck("expansion did not fail with the first bad reference", *failure);
    }
    return;
  }
  if (!expanded)
    fuzz::failCheck("expansion failed without a bad reference", expanded.error().message());
  compareExpanded(document, **expanded, true);
}

void checkEscapedDollars(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    escaped.push_back(c);
    if (c == '$') escaped.push_back('$');
  }
  tv::Result<std::string> back = anthropic::Expand(escaped);
  if (!back || *back != text) fuzz::failCheck("doubled dollars do not expand to the text", text);
}

void checkScalarTyping(std::string_view text) {
  if (std::optional<std::int64_t> integer = tv::yaml::parseInteger(text)) {
    const std::string canonical = std::to_string(*integer);
    if (tv::yaml::resolvePlainTag(text) != tv::yaml::kIntTag ||
        tv::yaml::parseInteger(canonical) != integer) {
      fuzz::failCheck("an integer does not type or read back", text);
    }
  }
  if (tv::yaml::parseBool(text).has_value() !=
      (tv::yaml::resolvePlainTag(text) == tv::yaml::kBoolTag)) {
    fuzz::failCheck("boolean typing and conversion disagree", text);
  }
  if (std::optional<double> number = tv::yaml::parseFloat(text); number && std::isfinite(*number)) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, *number);
    const std::string_view canonical(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const std::string_view tag = tv::yaml::resolvePlainTag(canonical);
    if (tv::yaml::parseFloat(canonical) != number ||
        (tag != tv::yaml::kFloatTag && tag != tv::yaml::kIntTag)) {
      fuzz::failCheck("a float does not type or read back", text);
    }
  }
}

void checkScalars(const Node& node) {
  if (node.kind == NodeKind::scalar) {
    checkEscapedDollars(node.text);
    checkScalarTyping(node.text);
  }
  for (const auto& child : node.children) checkScalars(*child);
}

auto fieldsOf(const anthropic::Config& c) {
  return std::tie(c.TradevaneWSURL, c.TradevaneAPIKey, c.Name, c.ReconnectBaseMs, c.ReconnectMaxMs,
                  c.AutoStart, c.Anthropic.APIKey, c.Anthropic.MaxTokens, c.ThreadTTLSeconds,
                  c.MaxHistoryMessages, c.ToolCallTimeoutMs, c.ReplayToolMaxLimit,
                  c.MaxMessageBytes);
}

anthropic::Config otherStart() {
  anthropic::Config c;
  c.TradevaneWSURL = "ws://other";
  c.TradevaneAPIKey = "other-key";
  c.Name = "";
  c.ReconnectBaseMs = -1;
  c.ReconnectMaxMs = -2;
  c.AutoStart = false;
  c.Anthropic.APIKey = "other-model-key";
  c.Anthropic.MaxTokens = -3;
  c.ThreadTTLSeconds = -4;
  c.MaxHistoryMessages = -5;
  c.ToolCallTimeoutMs = -6;
  c.ReplayToolMaxLimit = -7;
  c.MaxMessageBytes = -8;
  return c;
}

void checkDecoding(std::string_view text) {
  const anthropic::Config defaults;
  const anthropic::Config other = otherStart();
  anthropic::Config fromDefaults = defaults;
  anthropic::Config fromOther = other;
  tv::Result<void> a = anthropic::Decode(text, fromDefaults);
  tv::Result<void> b = anthropic::Decode(text, fromOther);
  if (a.has_value() != b.has_value() || (!a && a.error().message() != b.error().message())) {
    fuzz::failCheck("decoding depends on the record's values", text);
  }
  if (!a) return;
  const auto check = [&](const auto& got1, const auto& got2, const auto& start1,
                         const auto& start2) {
    if (!(got1 == got2 || (got1 == start1 && got2 == start2))) {
      fuzz::failCheck("a field took a value the document did not give it", text);
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (check(std::get<I>(fieldsOf(fromDefaults)), std::get<I>(fieldsOf(fromOther)),
           std::get<I>(fieldsOf(defaults)), std::get<I>(fieldsOf(other))),
     ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(fieldsOf(defaults))>>{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  useFakeEnvironment();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tv::Result<std::shared_ptr<Node>> document = tv::yaml::parse(text);
  checkTree(document, text);
  if (document) {
    checkScalars(**document);
    checkExpansion(**document, text);
  }
  checkDecoding(text);
  return 0;
}
