// The canned answers of the fake hub's REST side: enough sample data for the
// agent to have something to say about routes, orders, positions and accounts.
#include "testkit/servers/rest.hpp"

namespace testkit {

namespace {

// The default provider names the one entry in providers, and that entry's only model carries the
// default mark, so a client that follows either finds claude-opus-5. Rename them together.
constexpr std::string_view kProviders = R"({
  "default": "anthropic",
  "default_system_prompt": "You are the trading assistant of a tradevane hub. Answer briefly and use the tools to look things up before you answer.",
  "providers": [
    {"name": "anthropic", "models": [{"id": "claude-opus-5", "label": "Claude Opus 5", "default": true}]}
  ]
})";

// Each endpoint here has a script in addSampleAnswers, so a tool called by its endpoint gets
// sample data instead of the 404 for unmatched requests. A tool added here needs a script there
// too. The text is served over HTTP and returned by sampleToolCatalog(), so one edit reaches both.
constexpr std::string_view kTools = R"([
  {"name": "list_routes", "description": "List the hub's trading routes with their settings.",
   "input_schema": {"type": "object", "properties": {}}, "endpoint": "/routes"},
  {"name": "get_open_orders", "description": "List the identifiers of the open orders on an order topic.",
   "input_schema": {"type": "object", "properties": {"topic": {"type": "string", "description": "order topic of a route"}}, "required": ["topic"]},
   "endpoint": "/orders/open"},
  {"name": "get_order_history", "description": "Replay every bus event of one order.",
   "input_schema": {"type": "object", "properties": {"order_id": {"type": "string"}}, "required": ["order_id"]},
   "endpoint": "/orders/replay"},
  {"name": "replay", "description": "Replay recent bus traffic on a topic.",
   "input_schema": {"type": "object", "properties": {
     "topic": {"type": "string"}, "start_id": {"type": "string"}, "end_id": {"type": "string"},
     "since_ts": {"type": "integer"}, "until_ts": {"type": "integer"}, "limit": {"type": "integer"},
     "direction": {"type": "string", "enum": ["asc", "desc"]}, "filters": {"type": "object"}},
     "required": ["topic"]},
   "endpoint": "/replay"},
  {"name": "explore", "description": "Browse the hub's topic tree.",
   "input_schema": {"type": "object", "properties": {
     "prefix": {"type": "string"}, "limit": {"type": "integer"},
     "types": {"type": "string", "description": "event types separated by commas"}}},
   "endpoint": "/explore"},
  {"name": "get_status", "description": "The hub's health and counters.",
   "input_schema": {"type": "object", "properties": {}}, "endpoint": "/status"},
  {"name": "get_positions", "description": "Open positions per account and symbol.",
   "input_schema": {"type": "object", "properties": {}}, "endpoint": "/positions"},
  {"name": "get_accounts", "description": "Trading accounts with balances.",
   "input_schema": {"type": "object", "properties": {}}, "endpoint": "/accounts"}
])";

// The first route fills in every field used here, while the second leaves out the account, fees,
// size and default order settings and explorer_meta, so a reader of routes meets both a full and a
// sparse object. The order topic of the first route appears again in kOrderEvents and kExplore and
// has to stay the same in all three.
constexpr std::string_view kRoutes = R"([
  {"route_id": "btc-usd-main", "account_id": "acct-1", "symbol": "BTC-USD", "venue": "alpha",
   "tick_size": 0.5, "book_depth": 20, "maker_fee_percent": 0.02, "taker_fee_percent": 0.05,
   "size_decimals": 4, "default_size": 0.01, "default_order_type": "limit", "default_post_only": true,
   "topics": {"market": "market.alpha.BTC-USD", "order": "orders.alpha.BTC-USD"},
   "explorer_meta": {"desk": "crypto"}},
  {"route_id": "eth-usd-main", "symbol": "ETH-USD", "venue": "beta", "tick_size": 0.01,
   "book_depth": 10, "topics": {"market": "market.beta.ETH-USD", "order": "orders.beta.ETH-USD"}}
])";

constexpr std::string_view kOrderEvents =
    R"({"id":"d0sample00000000001g","type":"order.accepted","version":"1.1","ts":1767225600000000000,"seq":41,"source":"router","topic":"orders.alpha.BTC-USD","payload":{"order_id":"ord-7","side":"buy","price":64250.5,"size":0.01}})"
    "\n"
    R"({"id":"d0sample000000000020","type":"order.filled","version":"1.1","ts":1767225601500000000,"seq":42,"source":"router","topic":"orders.alpha.BTC-USD","payload":{"order_id":"ord-7","filled":0.01,"avg_price":64250.5}})"
    "\n";

// The orders row sums up kOrderEvents: its types are the two event types there, and its last_ts,
// 1767225601500000000, is the ts of the order.filled event. Change them together.
constexpr std::string_view kExplore = R"([
  {"topic": "market.alpha.BTC-USD", "types": ["book", "trade"], "last_ts": 1767225601000000000},
  {"topic": "orders.alpha.BTC-USD", "types": ["order.accepted", "order.filled"], "last_ts": 1767225601500000000}
])";

// The nested storage object and the number 1.5e6 are deliberate variety for a reader to handle: an
// exponent is valid JSON, though code that expects plain digits would stumble on it.
constexpr std::string_view kStatus =
    R"({"uptime_seconds": 86400, "connections": 5, "topics": 12, "storage": {"threads": 3, "bytes": 1.5e6}, "healthy": true})";

// Account and symbol are those of the route btc-usd-main, so answers about routes, positions and
// accounts can be joined.
constexpr std::string_view kPositions = R"([
  {"account_id": "acct-1", "symbol": "BTC-USD", "size": 0.25, "entry_price": 61000.0, "unrealized_pnl": 812.5}
])";

constexpr std::string_view kAccounts = R"([
  {"account_id": "acct-1", "venue": "alpha", "currency": "USD", "balance": 125000.0, "available": 98000.25}
])";

}  // namespace

// The view points into a string literal, so it stays valid for the whole run and needs no
// FakeRest.
std::string_view sampleToolCatalog() {
  return kTools;
}

// The latest matching script wins, so call this before a test's own answers; called later, it
// would override them for these paths. Within the function the order is free, since no two entries
// match the same method and path.
void addSampleAnswers(FakeRest& rest) {
  rest.answer("GET", "/admin/agent-providers", jsonAnswer(std::string(kProviders)));
  rest.answer("GET", "/admin/agent-tools", jsonAnswer(std::string(kTools)));
  // The star stands for exactly one segment: /threads/t1/messages matches, /threads/a/b/messages
  // does not.
  rest.answer("GET", "/threads/*/messages", jsonAnswer("[]"));
  // A 204 response carries no body, so this answer is built directly and not with jsonAnswer,
  // which adds a content type.
  rest.answer("POST", "/threads/*/touch", RestAnswer{.status = 204});
  rest.answer("GET", "/routes", jsonAnswer(std::string(kRoutes)));
  // These answers are fixed, so both replay endpoints return the events of ord-7 whatever topic or
  // order the request body asks for.
  rest.answer("POST", "/replay", ndjsonAnswer(std::string(kOrderEvents)));
  rest.answer("POST", "/orders/replay", ndjsonAnswer(std::string(kOrderEvents)));
  // Only ord-7 has events in kOrderEvents; asking for the history of ord-9 still returns those of
  // ord-7.
  rest.answer("POST", "/orders/open", jsonAnswer(R"(["ord-7","ord-9"])"));
  rest.answer("GET", "/explore", jsonAnswer(std::string(kExplore)));
  rest.answer("GET", "/status", jsonAnswer(std::string(kStatus)));
  rest.answer("GET", "/positions", jsonAnswer(std::string(kPositions)));
  rest.answer("GET", "/accounts", jsonAnswer(std::string(kAccounts)));
}

}  // namespace testkit
