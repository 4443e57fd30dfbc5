// Decoding YAML configuration into a record, with ${...} references in
// string values expanded between parsing and decoding:
//
//   ${NAME}            the environment variable NAME (unset or empty fails)
//   ${NAME:-FALLBACK}  NAME when set and not empty, else FALLBACK
//   ${file:PATH}       the file's content less one trailing line end
//   $$                 a literal "$"
//
//   Config cfg;                                  // holds the defaults
//   tv::Result<void> done = Decode(text, cfg);   // the file's values win
//
// Expansion works on the node tree, so keys and comments are never
// expanded, and a value written plainly is typed afresh after expansion:
// `reconnect_max_ms: ${HUB_PORT}` gives an integer, `"${HUB_PORT}"` a string.
// An expanded value is never scanned again. A bad reference fails with
// "config line N: " and the reason.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/anthropic/filereader.hpp"
#include "lib/base/error.hpp"
#include "lib/yaml/decode.hpp"
#include "lib/yaml/node.hpp"

namespace anthropic {

// True when `text` contains "${" or "$$".
bool HasReference(std::string_view text);

// True when `name` may name an environment variable in a reference: ASCII
// letters, underscores and digits, not empty and not starting with a digit.
bool validName(std::string_view name);

// The value of one reference; `ref` is the text between "${" and "}".
[[nodiscard]] tv::Result<std::string> resolve(std::string_view ref);

// `text` with every reference replaced by its value.
[[nodiscard]] tv::Result<std::string> Expand(std::string_view text);

// Expands the references of every string value below `node`, in place. A
// plain value that was expanded loses its tag so that the decoder types its
// new text; quoted and block values keep theirs. The text as written stays
// in the node's `original`, which decoding errors quote in place of the
// expansion. Aliases are left alone: their anchored node is expanded where
// it stands.
[[nodiscard]] tv::Result<void> expandNode(tv::yaml::Node& node);

// Parses the first document of `data` and expands its references. Fails
// with kind end_of_input when `data` holds no document.
[[nodiscard]] tv::Result<std::shared_ptr<tv::yaml::Node>> parseExpanded(std::string_view data);

// Decodes the first YAML document of `data` into `target`. Fields the
// document does not set keep their values. The first failure of parsing,
// expansion or decoding is returned unchanged.
template <tv::yaml::DecodableRecord Record>
[[nodiscard]] tv::Result<void> Decode(std::string_view data, Record& target) {
  tv::Result<std::shared_ptr<tv::yaml::Node>> document = parseExpanded(data);
  if (!document) return tv::fail(document.error());
  return tv::yaml::decode(**document, target);
}

// Reads `reader` to its end, then does what Decode does. A read failure is
// returned unchanged and nothing is decoded.
template <ByteReader Reader, tv::yaml::DecodableRecord Record>
[[nodiscard]] tv::Result<void> DecodeReader(Reader& reader, Record& target) {
  tv::Result<std::string> data = readAll(reader);
  if (!data) return tv::fail(data.error());
  return Decode(*data, target);
}

}  // namespace anthropic
