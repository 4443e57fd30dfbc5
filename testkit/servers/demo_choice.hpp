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
// ("show" for "list", "last" for "recent", "healthy" and "ok" for "health"),
// and an identifier speaks of what its letters begin ("ord-9" of an order
// when a tool takes an order_id). A word found in a tool's name counts twice
// what it counts in its description, and a word that many tools share counts
// for less, so "list" decides nothing between two tools that both list.
//
// The demo also reads what a question asks that no tool can do: a change
// ("cancel", "buy", "place") where every tool only reads, or a kind of value
// ("price") that no tool's name or description mentions.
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
// question's words match best; none when no word matches any tool. Of
// equals, the first whose every required input the question holds ("cancel
// order ord-7" is about the tool that takes an order_id), else the first.
std::optional<std::size_t> pickTool(std::string_view question,
                                    std::span<const CatalogTool> catalog);

// Whether the question asks for a change: one of its words is a verb that
// acts ("cancel", "buy", "sell", "place", "close", ...).
bool asksForAChange(std::string_view question);

// Whether every tool of a non-empty catalog only reads: its name begins with
// a verb that looks things up ("get_", "list_", "replay", "explore", ...).
bool onlyReads(std::span<const CatalogTool> catalog);

// The kind of value the question asks for that no tool's name or
// description mentions, in the plural ("prices" for "what is the price of
// ETH?"); none when it asks for no such kind or a tool mentions it.
std::optional<std::string> unofferedAsk(std::string_view question,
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
