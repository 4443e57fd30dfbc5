// What model calls cost: the operator's price list (`anthropic.prices`), a
// model's price found in it, and the cost of one call from the usage its
// answer reported.
//
//   priceList prices(cfg.Anthropic.Prices);
//   if (const ModelPrice* price = prices.find("claude-opus-5")) dollars = callCost(*price, usage);
//
// Prices are US dollars per million tokens. A name is either exact or a
// prefix ending in `*` ("claude-haiku-4-5*" prices every dated snapshot of
// that model); an exact name wins over any prefix, and a longer prefix over
// a shorter one. The list is the operator's to keep: nothing here knows a
// price of its own.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/anthropic/events.hpp"
#include "lib/base/error.hpp"
#include "lib/yaml/decode.hpp"

namespace anthropic {

// One model's price per million tokens of each kind the API bills.
struct ModelPrice {
  double Input = 0;       // input: tokens neither read from nor written to the cache
  double Output = 0;      // output
  double CacheWrite = 0;  // cache_write: tokens written to the prompt cache
  double CacheRead = 0;   // cache_read: tokens read from it

  static std::span<const tv::yaml::Field<ModelPrice>> yamlFields();
};

// The configuration's form: model name (or prefix with `*`) to its price.
using ModelPrices = std::map<std::string, ModelPrice>;

// Fails for a price list an operator cannot have meant: a name that is
// empty or holds a `*` anywhere but at its end, or a price that is negative
// or not a finite number ("anthropic.prices: \"NAME\": ...").
[[nodiscard]] tv::Result<void> checkPrices(const ModelPrices& prices);

// The dollars one call cost: each kind of token at its own price.
double callCost(const ModelPrice& price, const tv::messages::Usage& usage);

// An amount of dollars as text, without the sign: with `decimals` digits
// after the point ("0.0123" for 4), or in its shortest form when none are
// asked for ("5", "2.5").
std::string dollarText(double amount, std::optional<int> decimals = std::nullopt);

class priceList {
 public:
  priceList() = default;
  explicit priceList(const ModelPrices& prices);

  // No prices at all: nothing is priced, and nothing counts as unpriced.
  bool empty() const { return exact_.empty() && prefixes_.empty(); }

  // The price of `model`, or nullptr when the list has none for it.
  const ModelPrice* find(std::string_view model) const;

 private:
  std::map<std::string, ModelPrice, std::less<>> exact_;
  // Longest prefix first, so the first that matches is the most specific.
  std::vector<std::pair<std::string, ModelPrice>> prefixes_;
};

}  // namespace anthropic
