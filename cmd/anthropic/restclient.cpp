#include "cmd/anthropic/restclient.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "lib/base/strings.hpp"
#include "lib/net/url_escape.hpp"

namespace anthropic {

namespace {

namespace asio = boost::asio;
using tv::net::escapePathSegment;
using tv::net::escapeQueryComponent;

// Bodies of the two calls that send a single member.
struct orderReplayBody {
  std::string OrderID;
};
struct openOrdersBody {
  std::string Topic;
};

// Finds where the first JSON value of a text that arrives in pieces ends,
// without validating it (the decoder does that on the text so far). An
// object, array or string ends with its closing byte; a number or a literal
// at the first byte that cannot continue it, or at the end of the body; a
// byte that cannot start a value ends the scan at once.
class firstValueEnd {
 public:
  // Takes the next piece; true once the first value is complete.
  bool feed(std::string_view piece) {
    for (const char c : piece) {
      if (step(c)) return true;
    }
    return false;
  }

 private:
  enum class State { before, scalar, text, container };

  static bool continuesScalar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
  }

  // True when `c` completes the value (or, for a scalar, shows it complete).
  bool step(char c) {
    switch (state_) {
      case State::before:
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
        if (c == '{' || c == '[') {
          state_ = State::container;
          depth_ = 1;
          return false;
        }
        if (c == '"') {
          state_ = State::text;
          return false;
        }
        state_ = State::scalar;
        return !continuesScalar(c);
      case State::scalar:
        return !continuesScalar(c);
      case State::text:
        return inString(c) == StringStep::closed;
      case State::container:
        if (inString_) {
          inString_ = inString(c) != StringStep::closed;
          return false;
        }
        if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          return --depth_ == 0;
        }
        return false;
    }
    return false;
  }

  enum class StringStep { open, closed };
  StringStep inString(char c) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      return StringStep::closed;
    }
    return StringStep::open;
  }

  State state_ = State::before;
  std::size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

tv::Error statusError(std::string_view method, std::string_view path, unsigned status) {
  return tv::Error(tv::ErrorKind::http_status, tv::concat(method, ' ', path, ": status ", status),
                   static_cast<int>(status));
}

}  // namespace
}  // namespace anthropic

template <>
struct tv::json::Fields<anthropic::orderReplayBody> {
  static constexpr auto list = std::tuple{field("order_id", &anthropic::orderReplayBody::OrderID)};
};
template <>
struct tv::json::Fields<anthropic::openOrdersBody> {
  static constexpr auto list = std::tuple{field("topic", &anthropic::openOrdersBody::Topic)};
};

namespace anthropic {

std::string tradevaneHTTPBase(std::string_view wsURL) {
  auto parsed = boost::urls::parse_uri_reference(wsURL);
  if (!parsed) return {};
  // Boost.URL 1.81 reads "ws://host:port/ws" as an empty port followed by
  // the path "port/ws"; after an authority a path must start with a slash.
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      !parsed->encoded_path().starts_with('/')) {
    return {};
  }
  boost::urls::url base(*parsed);
  base.normalize_scheme();
  if (base.scheme() == "ws") {
    base.set_scheme("http");
  } else if (base.scheme() == "wss") {
    base.set_scheme("https");
  }
  base.set_encoded_path("");
  base.remove_query();
  // A fragment would end up in front of every request path.
  base.remove_fragment();
  return std::string(base.buffer());
}

std::string explorePath(std::string_view prefix, std::int64_t limit,
                        const std::vector<std::string>& types) {
  // Parameters in byte order of their names: limit, prefix, types.
  std::string query;
  auto add = [&query](std::string_view name, std::string_view value) {
    query += tv::concat(query.empty() ? "" : "&", name, '=', escapeQueryComponent(value));
  };
  if (limit > 0) add("limit", tv::concat(limit));
  if (!prefix.empty()) add("prefix", prefix);
  if (!types.empty()) {
    std::string joined;
    for (const std::string& type : types) joined += tv::concat(joined.empty() ? "" : ",", type);
    add("types", joined);
  }
  return query.empty() ? std::string("/explore") : tv::concat("/explore?", query);
}

asio::awaitable<tv::Result<std::string>> readFirstJSONValue(tv::net::HttpResponse& response) {
  std::string text;
  firstValueEnd end;
  for (;;) {
    tv::Result<std::string_view> piece = co_await response.readSome();
    if (!piece) co_return tv::fail(std::move(piece.error()));
    if (piece->empty()) co_return text;
    text.append(*piece);
    if (end.feed(*piece)) {
      response.close();
      co_return text;
    }
  }
}

// Drops what is left of an answer nobody uses. Only a connection whose
// answer was read whole goes back to the pool, and a touch of a thread, one
// per turn, answers with a few bytes that come with the header: those are
// read, so the history request that follows reuses the connection. What has
// not arrived is not waited for (a slow or stalled body would hold up the
// turn): dropping the answer closes its connection.
void dropRest(tv::net::HttpResponse& response) {
  (void)response.discardArrived();
}

restClient::restClient(std::string baseURL, std::string apiKey,
                       std::chrono::milliseconds requestLimit, tv::net::PoolLimits connections)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      http_(std::make_shared<tv::net::HttpClient>(tv::net::HttpClientOptions{
          .timeout = requestLimit, .bodyLimit = kMaxAnswerBytes, .pool = connections})) {}

restClient newRESTClient(std::string_view wsURL, std::string apiKey,
                         std::chrono::milliseconds requestLimit, tv::net::PoolLimits connections) {
  return restClient(tradevaneHTTPBase(wsURL), std::move(apiKey), requestLimit, connections);
}

tv::net::HttpRequest restClient::newRequest(std::string_view method, std::string_view path,
                                            std::optional<std::string> jsonBody) const {
  tv::net::HttpRequest request{.method = std::string(method), .url = tv::concat(baseURL_, path)};
  if (jsonBody) {
    request.body = std::move(*jsonBody);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (!apiKey_.empty()) request.headers.emplace_back("Authorization", "Bearer " + apiKey_);
  return request;
}

asio::awaitable<tv::Result<tv::net::HttpResponse>> restClient::exchange(
    tv::Context ctx, std::string method, std::string path,
    std::optional<std::string> jsonBody) const {
  tv::Result<tv::net::HttpResponse> response =
      co_await http_->send(std::move(ctx), newRequest(method, path, std::move(jsonBody)));
  if (!response) co_return tv::fail(std::move(response.error()));
  const unsigned status = response->status();
  // The body of a refusal is not read; dropping the answer closes it.
  if (status < 200 || status > 299) co_return tv::fail(statusError(method, path, status));
  co_return response;
}

asio::awaitable<tv::Result<void>> restClient::doJSON(tv::Context ctx, std::string method,
                                                     std::string path,
                                                     std::optional<std::string> jsonBody) const {
  tv::Result<tv::net::HttpResponse> response =
      co_await exchange(std::move(ctx), std::move(method), std::move(path), std::move(jsonBody));
  if (!response) co_return tv::fail(std::move(response.error()));
  dropRest(*response);
  co_return tv::Result<void>{};
}

asio::awaitable<tv::Result<std::string>> restClient::DefaultSystemPrompt(tv::Context ctx) const {
  agentProvidersResponse providers;
  tv::Result<void> done =
      co_await doJSON(std::move(ctx), "GET", "/admin/agent-providers", std::nullopt, providers);
  if (!done) co_return tv::fail(std::move(done.error()));
  co_return std::move(providers.DefaultSystemPrompt);
}

asio::awaitable<tv::Result<std::vector<AgentTool>>> restClient::AgentTools(tv::Context ctx) const {
  std::optional<std::vector<AgentTool>> tools;
  tv::Result<void> done =
      co_await doJSON(std::move(ctx), "GET", "/admin/agent-tools", std::nullopt, tools);
  if (!done) co_return tv::fail(std::move(done.error()));
  co_return tools ? std::move(*tools) : std::vector<AgentTool>{};
}

asio::awaitable<tv::Result<std::vector<Envelope>>> restClient::ThreadMessages(
    tv::Context ctx, std::string threadID) const {
  // Null elements are read as absent and left out: every entry handed on is
  // an envelope.
  std::optional<std::vector<std::optional<Envelope>>> stored;
  tv::Result<void> done = co_await doJSON(
      std::move(ctx), "GET", tv::concat("/threads/", escapePathSegment(threadID), "/messages"),
      std::nullopt, stored);
  if (!done) co_return tv::fail(std::move(done.error()));
  std::vector<Envelope> envelopes;
  if (stored) {
    envelopes.reserve(stored->size());
    for (std::optional<Envelope>& envelope : *stored) {
      if (envelope) envelopes.push_back(std::move(*envelope));
    }
  }
  co_return envelopes;
}

asio::awaitable<tv::Result<void>> restClient::TouchThread(tv::Context ctx,
                                                          std::string threadID) const {
  co_return co_await doJSON(std::move(ctx), "POST",
                            tv::concat("/threads/", escapePathSegment(threadID), "/touch"),
                            std::nullopt);
}

asio::awaitable<tv::Result<std::optional<std::vector<RouteConfig>>>> restClient::Routes(
    tv::Context ctx) const {
  std::optional<std::vector<RouteConfig>> routes;
  tv::Result<void> done = co_await doJSON(std::move(ctx), "GET", "/routes", std::nullopt, routes);
  if (!done) co_return tv::fail(std::move(done.error()));
  co_return routes;
}

asio::awaitable<EnvelopeStream> restClient::replayExchange(tv::Context ctx, std::string path,
                                                           tv::Result<std::string> body) const {
  if (!body) co_return EnvelopeStream{std::nullopt, std::move(body.error())};
  tv::Result<tv::net::HttpResponse> response =
      co_await http_->send(std::move(ctx), newRequest("POST", path, std::move(*body)));
  if (!response) co_return EnvelopeStream{std::nullopt, std::move(response.error())};
  // Exactly 200: any other status, 2xx included, is refused unread.
  if (response->status() != 200) {
    co_return EnvelopeStream{std::nullopt, statusError("POST", path, response->status())};
  }
  const std::size_t expectedBytes = response->contentLength().value_or(0);
  co_return co_await decodeNDJSON([&response] { return response->readSome(); }, expectedBytes);
}

asio::awaitable<EnvelopeStream> restClient::Replay(tv::Context ctx, ReplayRequest request) const {
  co_return co_await replayExchange(std::move(ctx), "/replay", tv::json::encode(request));
}

asio::awaitable<EnvelopeStream> restClient::ReplayOrder(tv::Context ctx,
                                                        std::string orderID) const {
  // Named, not a braced temporary: g++ 12 destroys temporaries of a
  // full-expression that holds a co_await twice.
  const orderReplayBody body{std::move(orderID)};
  co_return co_await replayExchange(std::move(ctx), "/orders/replay", tv::json::encode(body));
}

asio::awaitable<tv::Result<std::optional<std::vector<std::string>>>> restClient::OpenOrders(
    tv::Context ctx, std::string topic) const {
  tv::Result<std::string> body = tv::json::encode(openOrdersBody{std::move(topic)});
  if (!body) co_return tv::fail(std::move(body.error()));
  std::optional<std::vector<std::string>> orders;
  tv::Result<void> done =
      co_await doJSON(std::move(ctx), "POST", "/orders/open", std::move(*body), orders);
  if (!done) co_return tv::fail(std::move(done.error()));
  co_return orders;
}

asio::awaitable<tv::Result<std::optional<std::vector<tv::json::Raw>>>> restClient::Explore(
    tv::Context ctx, std::string prefix, std::int64_t limit, std::vector<std::string> types) const {
  std::optional<std::vector<tv::json::Raw>> rows;
  tv::Result<void> done =
      co_await doJSON(std::move(ctx), "GET", explorePath(prefix, limit, types), std::nullopt, rows);
  if (!done) co_return tv::fail(std::move(done.error()));
  co_return rows;
}

asio::awaitable<tv::Result<std::optional<tv::json::Value::Object>>> restClient::Status(
    tv::Context ctx) const {
  std::optional<tv::json::Value::Object> status;
  tv::Result<void> done = co_await doJSON(std::move(ctx), "GET", "/status", std::nullopt, status);
  if (!done) co_return tv::fail(std::move(done.error()));
  co_return status;
}

asio::awaitable<tv::Result<std::optional<std::vector<tv::json::Raw>>>> restClient::Positions(
    tv::Context ctx) const {
  std::optional<std::vector<tv::json::Raw>> rows;
  tv::Result<void> done = co_await doJSON(std::move(ctx), "GET", "/positions", std::nullopt, rows);
  if (!done) co_return tv::fail(std::move(done.error()));
  co_return rows;
}

asio::awaitable<tv::Result<std::optional<std::vector<tv::json::Raw>>>> restClient::Accounts(
    tv::Context ctx) const {
  std::optional<std::vector<tv::json::Raw>> rows;
  tv::Result<void> done = co_await doJSON(std::move(ctx), "GET", "/accounts", std::nullopt, rows);
  if (!done) co_return tv::fail(std::move(done.error()));
  co_return rows;
}

}  // namespace anthropic
