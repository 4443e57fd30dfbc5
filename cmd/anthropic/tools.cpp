/*
 * Answers a model's tool call by decoding its JSON arguments, making one REST call to the hub and
 * rendering the answer as text. callTool picks the handler by name; handlers that take arguments
 * decode and check them before they reach the hub, so a bad call costs no round trip. A failure at
 * any step comes back as an error value instead of text. capToolOutput is not applied here: the
 * turn runner calls it on the finished text.
 */
#include "cmd/anthropic/tools.hpp"

#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;

namespace {

// The envelopes of a replay, or its error alone: envelopes read before a
// failure are dropped.
tv::Result<std::string> renderReplay(EnvelopeStream replayed) {
  if (replayed.error) return tv::fail(std::move(*replayed.error));
  return marshalToolResult(replayed.envelopes);
}

// For calls that return either rows or an error; a replay carries both side by side and goes
// through renderReplay.
template <class Rows>
tv::Result<std::string> renderOrFail(tv::Result<Rows> rows) {
  if (!rows) return tv::fail(std::move(rows.error()));
  return marshalToolResult(*rows);
}

// Like the other handlers, it borrows client and input from callTool's frame. That holds because
// callTool awaits the handler to its end before its own parameters go.
asio::awaitable<tv::Result<std::string>> replayTool(tv::Context ctx, const restClient& client,
                                                    std::int64_t replayMaxLimit,
                                                    std::string_view input) {
  tv::Result<ReplayRequest> request = tv::json::decode<ReplayRequest>(input);
  if (!request) co_return tv::fail(std::move(request.error()));
  if (request->Topic.empty()) co_return tv::fail("topic is required");
  // With a maximum of 500, limits of 0, -3 and 501 all become 500, while 1 and 500 stand.
  if (request->Limit <= 0 || request->Limit > replayMaxLimit) request->Limit = replayMaxLimit;
  if (request->Direction.empty()) request->Direction = "desc";
  co_return renderReplay(co_await client.Replay(std::move(ctx), std::move(*request)));
}

asio::awaitable<tv::Result<std::string>> orderHistoryTool(tv::Context ctx, const restClient& client,
                                                          std::string_view input) {
  tv::Result<orderHistoryArgs> args = tv::json::decode<orderHistoryArgs>(input);
  if (!args) co_return tv::fail(std::move(args.error()));
  if (args->OrderID.empty()) co_return tv::fail("order_id is required");
  co_return renderReplay(co_await client.ReplayOrder(std::move(ctx), std::move(args->OrderID)));
}

asio::awaitable<tv::Result<std::string>> openOrdersTool(tv::Context ctx, const restClient& client,
                                                        std::string_view input) {
  tv::Result<openOrdersArgs> args = tv::json::decode<openOrdersArgs>(input);
  if (!args) co_return tv::fail(std::move(args.error()));
  if (args->Topic.empty()) co_return tv::fail("topic is required");
  co_return renderOrFail(co_await client.OpenOrders(std::move(ctx), std::move(args->Topic)));
}

asio::awaitable<tv::Result<std::string>> exploreTool(tv::Context ctx, const restClient& client,
                                                     std::string_view input) {
  // Empty input means no arguments; anything else must decode.
  exploreArgs args;
  if (!input.empty()) {
    tv::Result<exploreArgs> decoded = tv::json::decode<exploreArgs>(input);
    if (!decoded) co_return tv::fail(std::move(decoded.error()));
    args = std::move(*decoded);
  }
  co_return renderOrFail(co_await client.Explore(std::move(ctx), std::move(args.Prefix), args.Limit,
                                                 splitComma(args.Types)));
}

// Positions and accounts: an absent list is shown as an empty one.
asio::awaitable<tv::Result<std::string>> renderRowsOrEmpty(
    asio::awaitable<tv::Result<std::optional<std::vector<tv::json::Raw>>>> call) {
  tv::Result<std::optional<std::vector<tv::json::Raw>>> rows = co_await std::move(call);
  if (!rows) co_return tv::fail(std::move(rows.error()));
  co_return marshalToolResult(rows->value_or(std::vector<tv::json::Raw>{}));
}

}  // namespace

asio::awaitable<tv::Result<std::string>> callTool(tv::Context ctx, restClient client,
                                                  std::int64_t replayMaxLimit, std::string name,
                                                  std::string input) {
  // Tools without arguments never look at input, so malformed JSON is no error for them.
  if (name == "list_routes") co_return renderOrFail(co_await client.Routes(std::move(ctx)));
  if (name == "get_open_orders") co_return co_await openOrdersTool(std::move(ctx), client, input);
  if (name == "get_order_history") {
    co_return co_await orderHistoryTool(std::move(ctx), client, input);
  }
  if (name == "replay")
    co_return co_await replayTool(std::move(ctx), client, replayMaxLimit, input);
  if (name == "explore") co_return co_await exploreTool(std::move(ctx), client, input);
  if (name == "get_status") co_return renderOrFail(co_await client.Status(std::move(ctx)));
  if (name == "get_positions")
    co_return co_await renderRowsOrEmpty(client.Positions(std::move(ctx)));
  if (name == "get_accounts") co_return co_await renderRowsOrEmpty(client.Accounts(std::move(ctx)));
  co_return tv::fail(tv::concat("unknown tool ", tv::quote(name)));
}

void capToolOutput(std::string& output, std::size_t maxBytes) {
  if (output.size() <= maxBytes) return;
  // Since the output is longer than maxBytes, output[kept] is a valid byte, the first one to be
  // cut. If a two-byte character sits at bytes 9 and 10 and maxBytes is 10, byte 10 is a
  // continuation, kept drops to 9, and the whole character is left out.
  std::size_t kept = maxBytes;
  // Back to the first byte of the sequence the cut falls in (continuation
  // bytes are 10xxxxxx; a sequence has at most three).
  for (int step = 0; step < 3 && kept > 0; ++step) {
    if ((static_cast<unsigned char>(output[kept]) & 0xC0) != 0x80) break;
    --kept;
  }
  // Counted before the resize, which loses the old length. The note is added on top, so the final
  // text can exceed maxBytes by its length.
  const std::size_t leftOut = output.size() - kept;
  output.resize(kept);
  output += tv::concat("\n[tool output cut: ", leftOut, " bytes left out]");
}

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t comma = s.find(',');
    const std::string_view piece = s.substr(0, comma);
    if (!piece.empty()) pieces.emplace_back(piece);
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever. For "a,,b" the pieces are a and b.
    if (comma == std::string_view::npos) return pieces;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace anthropic
