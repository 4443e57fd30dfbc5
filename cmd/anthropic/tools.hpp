// The agent tools: eight read-only queries of the hub's REST API that the
// model may call during a turn. callTool maps a tool name and the model's JSON
// arguments to one REST call and renders the answer as indented JSON text,
// which goes back to the model as the tool's result.
//
//   tv::Result<std::string> text =
//       co_await callTool(ctx.withTimeout(limit), hub, replayMaxLimit, "replay",
//       R"({"topic":"t"})");
//
// Tools are dispatched by name alone, compared byte for byte: list_routes,
// get_open_orders, get_order_history, replay, explore, get_status,
// get_positions and get_accounts. Errors are values whose text the model
// reads: the JSON reader's message for arguments that do not decode (checked
// before any required argument), "topic is required" and "order_id is
// required", the REST client's error unchanged, and "unknown tool \"name\"".
// A call holds no state and may run in many turns at once; `ctx` bounds the
// whole REST exchange, the reading of the answer included.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cmd/anthropic/restclient.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/json/json.hpp"

namespace anthropic {

// Arguments of "explore". `types` is one text of names separated by commas.
struct exploreArgs {
  std::string Prefix;
  std::int64_t Limit = 0;
  std::string Types;
};

// Arguments of "get_open_orders".
struct openOrdersArgs {
  std::string Topic;
};

// Arguments of "get_order_history".
struct orderHistoryArgs {
  std::string OrderID;
};

// Runs the tool `name` with the model's raw JSON `input` (possibly empty).
// "replay" takes a ReplayRequest; its limit outside 1..replayMaxLimit becomes
// replayMaxLimit, and an empty direction becomes "desc".
[[nodiscard]] boost::asio::awaitable<tv::Result<std::string>> callTool(tv::Context ctx,
                                                                       restClient client,
                                                                       std::int64_t replayMaxLimit,
                                                                       std::string name,
                                                                       std::string input);

// The text the model sees: JSON indented by two spaces per level, empty lists
// and objects as [] and {}, no line break at the end.
template <class T>
[[nodiscard]] tv::Result<std::string> marshalToolResult(const T& value) {
  return tv::json::encodeIndented(value);
}

// The default bound of a tool's output, in bytes.
inline constexpr std::int64_t kDefaultToolResultMaxBytes = 256 * 1024;

// Bounds a tool's output before it is published or sent to the model: an
// output longer than `maxBytes` keeps its first `maxBytes` bytes at most,
// cut where a UTF-8 sequence begins, followed by the line
// "[tool output cut: N bytes left out]". A shorter one is left as it is.
void capToolOutput(std::string& output, std::size_t maxBytes);

// The non-empty pieces of `s` between commas, unchanged and in order.
std::vector<std::string> splitComma(std::string_view s);

}  // namespace anthropic

template <>
struct tv::json::Fields<anthropic::exploreArgs> {
  using T = anthropic::exploreArgs;
  static constexpr auto list = std::tuple{
      field("prefix", &T::Prefix),
      field("limit", &T::Limit),
      field("types", &T::Types),
  };
};

template <>
struct tv::json::Fields<anthropic::openOrdersArgs> {
  static constexpr auto list = std::tuple{field("topic", &anthropic::openOrdersArgs::Topic)};
};

template <>
struct tv::json::Fields<anthropic::orderHistoryArgs> {
  static constexpr auto list = std::tuple{field("order_id", &anthropic::orderHistoryArgs::OrderID)};
};
