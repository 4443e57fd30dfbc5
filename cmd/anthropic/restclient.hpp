// The client of the hub's REST API: the bootstrap calls (system prompt, tool
// catalog), thread upkeep (touch, stored messages) and the read-only queries
// behind the agent tools. One client is made at start and shared by every
// turn; it keeps no state between calls, never retries and logs nothing.
//
//   restClient hub = newRESTClient(config.tradevane_ws_url, config.tradevane_api_key);
//   tv::Result<std::vector<Envelope>> stored = co_await hub.ThreadMessages(ctx, threadID);
//
// Every call runs under the caller's context (cancellation and deadline, the
// reading of the answer included) and under the client's own time limit of
// 15 seconds per request. An answer's body holds at most kMaxAnswerBytes
// (16 MiB), JSON and NDJSON alike: a longer one ends the call with "answer
// larger than 16 MiB". Errors are returned unwrapped: the caller adds its
// own context. Results tell an absent list (a JSON null answer) from an empty
// one where the tools render the two differently.
//
// Pass arguments as named values or function results, never as braced
// temporaries (ReplayRequest{...}, {"a", "b"}): g++ 12 destroys a braced
// temporary of an expression that holds a co_await twice.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cmd/anthropic/ndjson.hpp"
#include "cmd/anthropic/wire.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/json/json.hpp"
#include "lib/net/http_client.hpp"

namespace anthropic {

// The most bytes of body a hub answer may have.
inline constexpr std::uint64_t kMaxAnswerBytes = 16 * 1024 * 1024;

// The limit of one REST exchange, from the dial to the last byte of the answer.
inline constexpr std::chrono::seconds kHubRequestLimit{15};

// One entry of the hub's tool catalog.
struct AgentTool {
  std::string Name;
  std::string Description;
  tv::json::Value::Object InputSchema;
  // Kept with the entry; tools are dispatched by name, never by endpoint.
  std::string Endpoint;
};

struct agentModel {
  std::string ID;
  std::string Label;
  bool Default = false;
};

struct agentProvider {
  std::string Name;
  std::vector<agentModel> Models;
};

// The providers endpoint's answer. Only DefaultSystemPrompt is used; the rest
// is decoded so that a malformed answer still fails the call.
struct agentProvidersResponse {
  std::string Default;
  std::string DefaultSystemPrompt;
  std::vector<agentProvider> Providers;
};

struct RouteTopics {
  std::string Market;
  std::string Order;
};

// One trading route of the hub. The tools re-encode routes through this
// record, so its omission rules decide what the model sees.
struct RouteConfig {
  std::string RouteID;
  std::string AccountID;
  std::string Symbol;
  std::string Venue;
  double TickSize = 0;
  std::int64_t BookDepth = 0;
  double MakerFeePercent = 0;
  double TakerFeePercent = 0;
  std::int64_t SizeDecimals = 0;
  double DefaultSize = 0;
  std::int64_t DefaultTTL = 0;
  std::string DefaultOrderType;
  bool DefaultPostOnly = false;
  bool DefaultReduceOnly = false;
  bool DefaultShowPnl = false;
  bool DefaultShowRaw = false;
  std::string DefaultOrderMode;
  double DefaultSizePercent = 0;
  double DefaultExitPercent = 0;
  double DefaultExitAmount = 0;
  std::string DefaultExitAmountUnit;
  RouteTopics Topics;
  std::map<std::string, std::string> ExplorerMeta;
};

// The bus replay request. SinceTS, UntilTS, Direction and Filters mean
// nothing to the service: they pass from the model to the hub as they are.
struct ReplayRequest {
  std::string Topic;
  std::string StartID;
  std::string EndID;
  std::int64_t SinceTS = 0;
  std::int64_t UntilTS = 0;
  std::int64_t Limit = 0;
  std::string Direction;
  tv::json::Value::Object Filters;
};

// scheme and authority of the REST API for a bus URL: ws becomes http, wss
// becomes https, path, query and fragment are dropped. Empty text when the URL
// does not parse; every request then fails in the HTTP client.
std::string tradevaneHTTPBase(std::string_view wsURL);

// The explorer's path: /explore, then ?limit=..&prefix=..&types=.. with
// only the parameters that are set (prefix not empty, limit above 0, some
// types), in that order; the types joined by commas, each value escaped by
// tv::net::escapeQueryComponent.
std::string explorePath(std::string_view prefix, std::int64_t limit,
                        const std::vector<std::string>& types);

// Reads an answer's body up to the end of its first JSON value and no
// further: what follows the value may be missing (a connection closed
// before the announced length) or slow to come without failing the call.
// A body cut off inside the value fails with the read's error. Stopping
// early drops the answer, so its connection is not reused; an answer read
// to its end keeps its connection. The text is not validated here.
[[nodiscard]] boost::asio::awaitable<tv::Result<std::string>> readFirstJSONValue(
    tv::net::HttpResponse& response);

class restClient {
 public:
  restClient(std::string baseURL, std::string apiKey, std::chrono::milliseconds requestLimit,
             tv::net::PoolLimits connections = {});

  const std::string& baseURL() const { return baseURL_; }

  // A request for baseURL + path: the JSON body (when given) with its content
  // type, and the bearer key when one is configured. No other header is set.
  tv::net::HttpRequest newRequest(std::string_view method, std::string_view path,
                                  std::optional<std::string> jsonBody) const;

  // Sends the request and checks for a status from 200 to 299 ("METHOD path:
  // status N" otherwise, the body unread). The answer comes back unread.
  [[nodiscard]] boost::asio::awaitable<tv::Result<tv::net::HttpResponse>> exchange(
      tv::Context ctx, std::string method, std::string path,
      std::optional<std::string> jsonBody) const;

  // One JSON exchange: `out` takes the first JSON value of a 2xx answer;
  // what follows it is neither read nor looked at. A failed decode leaves
  // `out` as it was.
  template <class Out>
  [[nodiscard]] boost::asio::awaitable<tv::Result<void>> doJSON(tv::Context ctx, std::string method,
                                                                std::string path,
                                                                std::optional<std::string> jsonBody,
                                                                Out& out) const;
  // One exchange whose answer is not read.
  [[nodiscard]] boost::asio::awaitable<tv::Result<void>> doJSON(
      tv::Context ctx, std::string method, std::string path,
      std::optional<std::string> jsonBody) const;

  [[nodiscard]] boost::asio::awaitable<tv::Result<std::string>> DefaultSystemPrompt(
      tv::Context ctx) const;
  // An absent catalog (JSON null) is an empty one.
  [[nodiscard]] boost::asio::awaitable<tv::Result<std::vector<AgentTool>>> AgentTools(
      tv::Context ctx) const;
  // The thread's stored envelopes, oldest first. A member of the wrong kind
  // in any of them fails the call; null elements are left out.
  [[nodiscard]] boost::asio::awaitable<tv::Result<std::vector<Envelope>>> ThreadMessages(
      tv::Context ctx, std::string threadID) const;
  [[nodiscard]] boost::asio::awaitable<tv::Result<void>> TouchThread(tv::Context ctx,
                                                                     std::string threadID) const;
  [[nodiscard]] boost::asio::awaitable<tv::Result<std::optional<std::vector<RouteConfig>>>> Routes(
      tv::Context ctx) const;
  [[nodiscard]] boost::asio::awaitable<EnvelopeStream> Replay(tv::Context ctx,
                                                              ReplayRequest request) const;
  [[nodiscard]] boost::asio::awaitable<EnvelopeStream> ReplayOrder(tv::Context ctx,
                                                                   std::string orderID) const;
  [[nodiscard]] boost::asio::awaitable<tv::Result<std::optional<std::vector<std::string>>>>
  OpenOrders(tv::Context ctx, std::string topic) const;
  [[nodiscard]] boost::asio::awaitable<tv::Result<std::optional<std::vector<tv::json::Raw>>>>
  Explore(tv::Context ctx, std::string prefix, std::int64_t limit,
          std::vector<std::string> types) const;
  [[nodiscard]] boost::asio::awaitable<tv::Result<std::optional<tv::json::Value::Object>>> Status(
      tv::Context ctx) const;
  [[nodiscard]] boost::asio::awaitable<tv::Result<std::optional<std::vector<tv::json::Raw>>>>
  Positions(tv::Context ctx) const;
  [[nodiscard]] boost::asio::awaitable<tv::Result<std::optional<std::vector<tv::json::Raw>>>>
  Accounts(tv::Context ctx) const;

 private:
  // POST with a JSON body, exactly 200 accepted, the answer read as NDJSON.
  [[nodiscard]] boost::asio::awaitable<EnvelopeStream> replayExchange(
      tv::Context ctx, std::string path, tv::Result<std::string> body) const;

  std::string baseURL_;
  std::string apiKey_;
  std::shared_ptr<tv::net::HttpClient> http_;
};

// The client for the bus URL and key of the configuration, with the 15-second
// limit per request (tests pass a shorter one) and the pace of its
// connections (connectionlimits.hpp).
restClient newRESTClient(std::string_view wsURL, std::string apiKey,
                         std::chrono::milliseconds requestLimit = kHubRequestLimit,
                         tv::net::PoolLimits connections = {});

template <class Out>
boost::asio::awaitable<tv::Result<void>> restClient::doJSON(tv::Context ctx, std::string method,
                                                            std::string path,
                                                            std::optional<std::string> jsonBody,
                                                            Out& out) const {
  tv::Result<tv::net::HttpResponse> response =
      co_await exchange(std::move(ctx), std::move(method), std::move(path), std::move(jsonBody));
  if (!response) co_return tv::fail(std::move(response.error()));
  tv::Result<std::string> body = co_await readFirstJSONValue(*response);
  if (!body) co_return tv::fail(std::move(body.error()));
  tv::Result<Out> decoded = tv::json::decodeFirst<Out>(*body);
  if (!decoded) co_return tv::fail(std::move(decoded.error()));
  out = std::move(*decoded);
  co_return tv::Result<void>{};
}

}  // namespace anthropic

template <>
struct tv::json::Fields<anthropic::AgentTool> {
  using T = anthropic::AgentTool;
  static constexpr auto list = std::tuple{
      field("name", &T::Name),
      field("description", &T::Description),
      field("input_schema", &T::InputSchema),
      field("endpoint", &T::Endpoint),
  };
};

template <>
struct tv::json::Fields<anthropic::agentModel> {
  using T = anthropic::agentModel;
  static constexpr auto list = std::tuple{
      field("id", &T::ID),
      field("label", &T::Label),
      field("default", &T::Default),
  };
};

template <>
struct tv::json::Fields<anthropic::agentProvider> {
  using T = anthropic::agentProvider;
  static constexpr auto list = std::tuple{
      field("name", &T::Name),
      field("models", &T::Models),
  };
};

template <>
struct tv::json::Fields<anthropic::agentProvidersResponse> {
  using T = anthropic::agentProvidersResponse;
  static constexpr auto list = std::tuple{
      field("default", &T::Default),
      field("default_system_prompt", &T::DefaultSystemPrompt),
      field("providers", &T::Providers),
  };
};

template <>
struct tv::json::Fields<anthropic::RouteTopics> {
  using T = anthropic::RouteTopics;
  static constexpr auto list = std::tuple{
      field("market", &T::Market),
      field("order", &T::Order),
  };
};

template <>
struct tv::json::Fields<anthropic::RouteConfig> {
  using T = anthropic::RouteConfig;
  static constexpr auto list = std::tuple{
      field("route_id", &T::RouteID),
      field("account_id", &T::AccountID, omitEmpty),
      field("symbol", &T::Symbol),
      field("venue", &T::Venue),
      field("tick_size", &T::TickSize),
      field("book_depth", &T::BookDepth),
      field("maker_fee_percent", &T::MakerFeePercent, omitEmpty),
      field("taker_fee_percent", &T::TakerFeePercent, omitEmpty),
      field("size_decimals", &T::SizeDecimals, omitEmpty),
      field("default_size", &T::DefaultSize, omitEmpty),
      field("default_ttl", &T::DefaultTTL, omitEmpty),
      field("default_order_type", &T::DefaultOrderType, omitEmpty),
      field("default_post_only", &T::DefaultPostOnly, omitEmpty),
      field("default_reduce_only", &T::DefaultReduceOnly, omitEmpty),
      field("default_show_pnl", &T::DefaultShowPnl, omitEmpty),
      field("default_show_raw", &T::DefaultShowRaw, omitEmpty),
      field("default_order_mode", &T::DefaultOrderMode, omitEmpty),
      field("default_size_percent", &T::DefaultSizePercent, omitEmpty),
      field("default_exit_percent", &T::DefaultExitPercent, omitEmpty),
      field("default_exit_amount", &T::DefaultExitAmount, omitEmpty),
      field("default_exit_amount_unit", &T::DefaultExitAmountUnit, omitEmpty),
      field("topics", &T::Topics),
      field("explorer_meta", &T::ExplorerMeta, omitEmpty),
  };
};

template <>
struct tv::json::Fields<anthropic::ReplayRequest> {
  using T = anthropic::ReplayRequest;
  static constexpr auto list = std::tuple{
      field("topic", &T::Topic),
      field("start_id", &T::StartID, omitEmpty),
      field("end_id", &T::EndID, omitEmpty),
      field("since_ts", &T::SinceTS, omitEmpty),
      field("until_ts", &T::UntilTS, omitEmpty),
      field("limit", &T::Limit, omitEmpty),
      field("direction", &T::Direction, omitEmpty),
      field("filters", &T::Filters, omitEmpty),
  };
};
