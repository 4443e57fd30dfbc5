// Parsing YAML text into the node tree of node.hpp, first document only.
//
//   Result<std::shared_ptr<Node>> document = parse(text);
//   if (!document && document.error().is(ErrorKind::end_of_input)) { /* no document */ }
//
// Failures: end_of_input when the text holds no document at all (empty,
// blank or only comments); otherwise a syntax error whose message names the
// line ("yaml: line 3: ..."). Later documents are not read.
#pragma once

#include <memory>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/yaml/node.hpp"

namespace tv::yaml {

// Collections nested deeper than this are refused, so that no walk over the
// tree (nor its destruction) can exhaust the stack.
inline constexpr std::size_t kMaxDepth = 512;

// Returns the document node; its one child is the root.
[[nodiscard]] Result<std::shared_ptr<Node>> parse(std::string_view text);

}  // namespace tv::yaml
