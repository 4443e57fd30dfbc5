#include "lib/yaml/parse.hpp"

#include <yaml.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"
#include "lib/yaml/scalar.hpp"

namespace tv::yaml {

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

std::string_view textOf(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : reinterpret_cast<const char*>(text);
}

int lineOf(const yaml_mark_t& mark) {
  return static_cast<int>(mark.line) + 1;
}

Error errorAt(int line, std::string_view problem) {
  return Error(concat("yaml: line ", line, ": ", problem));
}

// Tags as the file wrote them, core tags in their short "!!" form. The
// non-specific tag "!" makes a scalar a string.
std::string shortTag(std::string_view tag) {
  if (tag.starts_with(kCoreTagPrefix)) return concat("!!", tag.substr(kCoreTagPrefix.size()));
  if (tag == "!") return std::string(kStrTag);
  return std::string(tag);
}

ScalarStyle styleOf(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::single_quoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::double_quoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::folded;
    default:
      return ScalarStyle::plain;
  }
}

Error noDocument() {
  return Error(ErrorKind::end_of_input, "yaml: no document in input");
}

class LibyamlParser {
 public:
  explicit LibyamlParser(std::string_view text) : text_(text) {
    initialised_ = yaml_parser_initialize(&parser_) != 0;
    if (initialised_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~LibyamlParser() {
    if (initialised_) yaml_parser_delete(&parser_);
  }
  LibyamlParser(const LibyamlParser&) = delete;
  LibyamlParser& operator=(const LibyamlParser&) = delete;

  bool initialised() const { return initialised_; }

  // The next event, or the parser's failure. The caller owns the event.
  bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }

  Error failure() const {
    std::string problem = parser_.problem != nullptr ? parser_.problem : "invalid YAML";
    if (parser_.error == YAML_READER_ERROR) {
      // Reader errors (bad encoding, control characters) carry a byte offset
      // rather than a line.
      const std::size_t offset = std::min(parser_.problem_offset, text_.size());
      const auto newlines = std::count(text_.begin(), text_.begin() + offset, '\n');
      return errorAt(static_cast<int>(newlines) + 1, problem);
    }
    if (parser_.context != nullptr) {
      problem =
          concat(problem, " (", parser_.context, " at line ", lineOf(parser_.context_mark), ")");
    }
    return errorAt(lineOf(parser_.problem_mark), problem);
  }

 private:
  std::string_view text_;
  yaml_parser_t parser_{};
  bool initialised_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t& get() { return event_; }

 private:
  yaml_event_t event_{};
};

// Builds the tree from the event stream. Anchors are registered when their
// node is complete, so an alias inside its own anchor's collection is an
// unknown anchor and the tree never holds a cycle.
class TreeBuilder {
 public:
  std::shared_ptr<Node> document() const { return document_; }

  Result<void> startDocument(const yaml_event_t& event) {
    document_ = std::make_shared<Node>();
    document_->kind = NodeKind::document;
    document_->line = lineOf(event.start_mark);
    open_.push_back({document_, {}, 0});
    return {};
  }

  Result<void> scalar(const yaml_event_t& event) {
    const auto& data = event.data.scalar;
    auto node = std::make_shared<Node>();
    node->kind = NodeKind::scalar;
    node->line = lineOf(event.start_mark);
    node->text.assign(reinterpret_cast<const char*>(data.value), data.length);
    node->style = styleOf(data.style);
    if (data.tag != nullptr) {
      node->explicitTag = true;
      node->tag = shortTag(textOf(data.tag));
    } else if (node->style == ScalarStyle::plain) {
      node->tag = std::string(resolvePlainTag(node->text));
    } else {
      node->tag = std::string(kStrTag);
    }
    attach(node, 1);
    remember(textOf(data.anchor), node, 1);
    return {};
  }

  Result<void> alias(const yaml_event_t& event) {
    const std::string_view anchor = textOf(event.data.alias.anchor);
    auto found = anchors_.find(anchor);
    if (found == anchors_.end()) {
      return fail(errorAt(lineOf(event.start_mark),
                          concat("unknown anchor ", quote(anchor), " referenced")));
    }
    // The alias's target counts as nested where the alias stands: a chain of
    // anchors may not build a tree deeper than a collection could be.
    if (open_.size() + found->second.height > kMaxDepth) {
      return fail(errorAt(lineOf(event.start_mark),
                          concat("aliases nest deeper than ", kMaxDepth, " levels")));
    }
    auto node = std::make_shared<Node>();
    node->kind = NodeKind::alias;
    node->line = lineOf(event.start_mark);
    node->target = found->second.node;
    attach(node, found->second.height);
    return {};
  }

  Result<void> startCollection(const yaml_event_t& event, NodeKind kind,
                               const yaml_char_t* anchor) {
    if (open_.size() > kMaxDepth) {
      return fail(errorAt(lineOf(event.start_mark),
                          concat("collections nested deeper than ", kMaxDepth, " levels")));
    }
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->line = lineOf(event.start_mark);
    open_.push_back({node, std::string(textOf(anchor)), 0});
    return {};
  }

  Result<void> endCollection() {
    OpenNode finished = std::move(open_.back());
    open_.pop_back();
    const std::size_t height = finished.childHeight + 1;
    attach(finished.node, height);
    remember(finished.anchor, finished.node, height);
    return {};
  }

 private:
  // A collection being built, with the height of its tallest child so far
  // (a scalar is 1 high), aliases counted as the node they stand for.
  struct OpenNode {
    std::shared_ptr<Node> node;
    std::string anchor;
    std::size_t childHeight = 0;
  };
  struct Anchored {
    std::shared_ptr<Node> node;
    std::size_t height = 0;
  };

  // Collections are attached to their parent once complete.
  void attach(const std::shared_ptr<Node>& node, std::size_t height) {
    if (open_.empty()) return;
    open_.back().node->children.push_back(node);
    open_.back().childHeight = std::max(open_.back().childHeight, height);
  }

  // A later anchor of the same name replaces the earlier one for the aliases
  // that follow it.
  void remember(std::string_view anchor, const std::shared_ptr<Node>& node, std::size_t height) {
    if (!anchor.empty()) anchors_.insert_or_assign(std::string(anchor), Anchored{node, height});
  }

  std::shared_ptr<Node> document_;
  std::vector<OpenNode> open_;
  std::map<std::string, Anchored, std::less<>> anchors_;
};

}  // namespace

Result<std::shared_ptr<Node>> parse(std::string_view text) {
  // Blank input holds no document. libyaml would refuse a tab at the start
  // of a line even there.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail(noDocument());
  LibyamlParser parser(text);
  if (!parser.initialised()) return fail("yaml: cannot initialise the parser");
  TreeBuilder builder;
  while (true) {
    Event event;
    if (!parser.next(event.get())) return fail(parser.failure());
    const yaml_event_t& current = event.get();
    Result<void> step;
    switch (current.type) {
      case YAML_STREAM_END_EVENT:
        return fail(noDocument());
      case YAML_DOCUMENT_START_EVENT:
        step = builder.startDocument(current);
        break;
      case YAML_DOCUMENT_END_EVENT:
        return builder.document();
      case YAML_SCALAR_EVENT:
        step = builder.scalar(current);
        break;
      case YAML_ALIAS_EVENT:
        step = builder.alias(current);
        break;
      case YAML_SEQUENCE_START_EVENT:
        step = builder.startCollection(current, NodeKind::sequence,
                                       current.data.sequence_start.anchor);
        break;
      case YAML_MAPPING_START_EVENT:
        step =
            builder.startCollection(current, NodeKind::mapping, current.data.mapping_start.anchor);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        step = builder.endCollection();
        break;
      default:
        break;
    }
    if (!step) return fail(step.error());
  }
}

}  // namespace tv::yaml
