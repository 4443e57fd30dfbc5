// How the demo model chooses what to call: a tool of the catalog the request
// offers, picked by the words of the question, and the values of its input
// taken from what the conversation holds. The model knows no tool by name:
// everything comes from the catalog's names, descriptions and input schemas.
//
//   std::vector<CatalogTool> catalog = catalogOf(request);
//   std::optional<std::size_t> tool = pickTool("list my open orders", catalog);
//
// Words compare without regard to case, plural and singular alike ("orders"
// finds "order"), and a few common words stand for the words a catalog uses
// ("show" for "list", "last" for "recent", "healthy" for "health"). A word
// found in a tool's name counts twice what it counts in its description, and
// a word that many tools share counts for less, so "list" decides nothing
// between two tools that both list.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

struct InputProperty {
  std::string name;
  std::string description;
  bool required = false;
};

struct CatalogTool {
  std::string name;
  std::string description;
  std::vector<InputProperty> properties;  // in the order of the schema's properties
};

// The lower-case words of a text, each in its singular form, without the
// words that say nothing about a tool ("the", "what", "my", ...).
std::vector<std::string> wordsOf(std::string_view text);

// The index in `catalog` of the tool whose name and description the
// question's words match best; the first of equals; none when no word
// matches any tool.
std::optional<std::size_t> pickTool(std::string_view question,
                                    std::span<const CatalogTool> catalog);

// What a property's value looks like: a topic (dot-separated tokens,
// "orders.alpha.BTC-USD"), an identifier (letters, a dash and digits,
// "ord-7"), or anything else, which the demo cannot find in a text.
enum class ValueKind { topic, identifier, other };
ValueKind kindOf(const InputProperty& property, const CatalogTool& tool);

// The value of that kind in `texts` that fits best: the one sharing the
// most words with `context` (the question's and the tool's words; for an
// identifier, the property's name), the earliest of equals. Texts are
// searched in order, and the first that holds any value of the kind decides.
std::optional<std::string> findValue(ValueKind kind, std::span<const std::string_view> texts,
                                     const std::vector<std::string>& context);

// The word a tool that lists values of this property would mention: "topic"
// for topics, the property's name without its "_id" for identifiers.
std::string listedAs(const InputProperty& property, ValueKind kind);

}  // namespace testkit
