/*
 * Puts a dollar figure on a model call in two steps: a priceList built from the configured map
 * resolves a model's name to its ModelPrice, and callCost applies that to the token counts of the
 * usage. checkPrices judges the map on its own; the priceList constructor repeats none of its
 * checks, so a map has to pass there before a list is built from it.
 */
#include "cmd/anthropic/prices.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

std::span<const tv::yaml::Field<ModelPrice>> ModelPrice::yamlFields() {
  using tv::yaml::field;
  // The returned span points into this array, so it needs static storage: a plain local would
  // leave the caller a dangling view.
  static constexpr tv::yaml::Field<ModelPrice> kFields[] = {
      field<&ModelPrice::Input>("input"),
      field<&ModelPrice::Output>("output"),
      field<&ModelPrice::CacheWrite>("cache_write"),
      field<&ModelPrice::CacheRead>("cache_read"),
  };
  return kFields;
}

tv::Result<void> checkPrices(const ModelPrices& prices) {
  for (const auto& [name, price] : prices) {
    const auto refuse = [&name](std::string_view why) {
      return tv::fail(tv::concat("anthropic.prices: ", tv::quote(name), ": ", why));
    };
    const std::size_t star = name.find('*');
    if (name.empty()) return refuse("a model name cannot be empty");
    // "claude-*" has its star at 7 and a size of 8, so it passes; "a**" has its first star at 1
    // and a size of 3, so it is refused. A lone "*" passes too.
    if (star != std::string::npos && star + 1 != name.size()) {
      return refuse("a * may only end a name, as the prefix's mark");
    }
    const std::pair<const char*, double> kinds[] = {{"input", price.Input},
                                                    {"output", price.Output},
                                                    {"cache_write", price.CacheWrite},
                                                    {"cache_read", price.CacheRead}};
    for (const auto& [kind, value] : kinds) {
      // NaN compares false with everything, so the sign test alone would let it through.
      if (!std::isfinite(value) || value < 0) {
        return refuse(tv::concat(kind, " must be a price of 0 or more"));
      }
    }
  }
  return {};
}

double callCost(const ModelPrice& price, const tv::messages::Usage& usage) {
  const double perToken = 1e-6;
  // 2000 input tokens at 3 and 500 output tokens at 15 give (6000 + 7500) * 1e-6 = 0.0135 dollars.
  return perToken * (static_cast<double>(usage.input_tokens) * price.Input +
                     static_cast<double>(usage.output_tokens) * price.Output +
                     static_cast<double>(usage.cache_creation_input_tokens) * price.CacheWrite +
                     static_cast<double>(usage.cache_read_input_tokens) * price.CacheRead);
}

std::string dollarText(double amount, std::optional<int> decimals) {
  char text[64];
  const std::to_chars_result written = decimals ? std::to_chars(text, text + sizeof text, amount,
                                                                std::chars_format::fixed, *decimals)
                                                : std::to_chars(text, text + sizeof text, amount);
  // A number that does not fit the buffer, such as 1e70 in fixed form, sets written.ec, and the
  // result is then an empty string.
  return std::string(text, written.ec == std::errc() ? written.ptr : text);
}

priceList::priceList(const ModelPrices& prices) {
  for (const auto& [name, price] : prices) {
    if (name.ends_with('*')) {
      // A lone "*" is stored as the empty prefix, which every model starts with; being the
      // shortest, it sorts last and serves as the fallback.
      prefixes_.emplace_back(name.substr(0, name.size() - 1), price);
    } else {
      exact_.emplace(name, price);
    }
  }
  std::ranges::stable_sort(
      prefixes_, [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

// The pointer refers to an entry of this list, so it must not outlive the list.
const ModelPrice* priceList::find(std::string_view model) const {
  if (const auto exact = exact_.find(model); exact != exact_.end()) return &exact->second;
  for (const auto& [prefix, price] : prefixes_) {
    if (model.starts_with(prefix)) return &price;
  }
  return nullptr;
}

}  // namespace anthropic
