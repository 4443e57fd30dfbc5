// The agent turn: one request of one thread answered end to end. The runner
// rebuilds the thread's conversation from what the hub stored, streams the
// model's answer onto the bus fragment by fragment, runs the tools the model
// asks for and hands their results back, until the model answers without
// tools, something fails, or 25 model calls have been made.
//
//   agentTurnRunner runner(cfg, {.publisher = out, .thread = store, .tools = tools,
//                                .model = model, .observer = metrics}, prompt, catalog);
//   tv::Result<void> done = co_await runner.runTurn(ctx, "t1", "What is open?", "");
//
// Everything a turn produces goes to its publisher, in the order the turn
// makes it: the thinking signal, the user's message, per model call its
// text fragments and then its text as one message (exactly the fragments
// relayed), per tool a "tool_call" event and the "agent.tool_call" message,
// and finally an "end" or an "error" event. A failure is returned for the
// caller to log; the thread's watchers see it as the "error" event. A model
// call that fails as unavailable (tv::messages::isUnavailable) before any of
// its text went out is made again with the next of the configured fallback
// models, logged as "NAME: turn THREAD: model M1 unavailable; trying M2";
// the turn's later calls keep the model that was tried last. Once a
// fragment has gone out a failure fails the turn: the watchers already saw
// the first model's words. The runner keeps no conversation between turns:
// it rebuilds it each time (history.hpp) and keeps every request within the
// model's context (contextbudget.hpp). Which turn runs when is the
// scheduler's (turnscheduler.hpp). It and everything here run on the
// service's one event loop.
//
// A turn whose context ends (a cancel, the stop) ends at once: the model
// call, retry wait or tool call in flight is abandoned (the model's
// connection closed), what was published stays, the text relayed so far in
// the current model call is published as the assistant's message, a tool
// whose "tool_call" event went out gets its "agent.tool_call" with the
// context's reason as its error, and the last publication is one "error"
// event with that reason ("turn cancelled", "service stopping"). The stored
// conversation then holds what the watchers saw, every tool use with its
// result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/anthropic/config.hpp"
#include "cmd/anthropic/contextbudget.hpp"
#include "cmd/anthropic/history.hpp"
#include "cmd/anthropic/restclient.hpp"
#include "cmd/anthropic/stream.hpp"
#include "cmd/anthropic/turnobserver.hpp"
#include "cmd/anthropic/turnports.hpp"
#include "cmd/anthropic/turnscheduler.hpp"
#include "cmd/anthropic/wire.hpp"
#include "lib/anthropic/client.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace anthropic {

// Model calls per turn.
inline constexpr int maxToolLoopIterations = 25;
inline constexpr std::int64_t defaultAnthropicMaxTokens = 4096;
inline constexpr std::string_view kDefaultModel = "claude-opus-5";
// The longest one model call may take when anthropic.call_max_ms is 0 or
// less: long answers take minutes.
inline constexpr std::int64_t kDefaultCallMaxMs = 15 * 60 * 1000;

// What one model call gave: its text (the fragments relayed, in order), its
// completed tool uses in the order their blocks ended, and the stop reason.
struct streamResult {
  std::string Text;
  std::vector<toolUseEvent> ToolUses;
  std::string StopReason;
};

// Takes one text fragment as it arrives, valid only until it returns, and
// returns at once: what it hands back (only when it has to wait, say for
// room in the outbound queue) is awaited before the stream is read on. A
// fragment that needs no wait then costs no coroutine.
using textDeltaHandler =
    std::function<std::optional<boost::asio::awaitable<void>>(std::string_view)>;

// What the runner works with; each must outlive it.
struct turnPorts {
  turnPublisher& publisher;
  threadStore& thread;
  toolBox& tools;
  modelClient& model;
  turnObserver& observer;
};

class agentTurnRunner {
 public:
  agentTurnRunner(const Config& cfg, turnPorts ports, std::string systemPrompt,
                  std::vector<AgentTool> tools);
  agentTurnRunner(const agentTurnRunner&) = delete;
  agentTurnRunner& operator=(const agentTurnRunner&) = delete;

  // Runs one turn under `ctx`, reporting its start and its end to the
  // observer. Fails with "touch thread: ...", "load history: ...", the model
  // call's failure, conversationTooLong when the turn's own messages do not
  // fit the model's context, or "anthropic: exceeded 25 tool-use rounds
  // without a final answer"; a turn whose context ended fails with the
  // context's error (kind cancelled, its reason as the text) and is reported
  // cancelled. A text that is empty or only white space is refused before
  // anything else: the thread gets an "error" event with kEmptyRequestText,
  // nothing is touched or stored, and the turn fails with that text.
  [[nodiscard]] boost::asio::awaitable<tv::Result<void>> runTurn(tv::Context ctx,
                                                                 std::string threadID,
                                                                 std::string userText,
                                                                 std::string model);

  // A request refused before its turn: the observer hears of it, and its
  // thread's "error" event with the refusal's text is queued at once when
  // the outbound queue has room. Otherwise the wait for room is handed back:
  // awaited, the event goes out; dropped, it is never queued.
  [[nodiscard]] std::optional<boost::asio::awaitable<void>> refuse(std::string_view threadID,
                                                                   const turnRefusal& refusal);

  // The model request for the conversation: the request's model, or the
  // default when it is empty; the configured answer size; the system prompt
  // and the tool catalog when there are any.
  tv::messages::MessageRequest buildParams(modelMessages history, std::string_view model) const;

  // One streamed model call of `turn` into `answer`, within
  // anthropic.call_max_ms from its request to the end of its answer, its
  // retries and their waits included: past it the call fails as a cut
  // stream does ("anthropic: model call longer than N ms
  // (anthropic.call_max_ms)"). Each non-empty text fragment is added to
  // answer.Text and goes to `onTextDelta` (when given) before the next event
  // is read. The call fails as soon as `ctx` ends, before the next event
  // (with the context's error); on any failure the fragments handed on stay
  // handed on and answer.Text holds them. The call, failed or not, is
  // reported to the observer and added to what the turn spent (the tokens
  // its answer reported so far), its cost at anthropic.prices included.
  [[nodiscard]] boost::asio::awaitable<tv::Result<void>> stream(
      tv::Context ctx, const tv::messages::MessageRequest& params,
      const textDeltaHandler& onTextDelta, turnReport& turn, streamResult& answer) const;

  // One tool of `turn` under the configured time limit, reported to the
  // observer: its text, cut to tool_result_max_bytes (capToolOutput), or a
  // failure whose text the model reads. `callID` is the model's tool_use id.
  [[nodiscard]] boost::asio::awaitable<tv::Result<std::string>> callTool(
      tv::Context ctx, turnID turn, std::string callID, std::string name, std::string input) const;

  // The thread's conversation as the hub stored it, rebuilt, its tool
  // outputs cut to history_tool_result_max_bytes, trimmed to the configured
  // length and sized for the model's context (sizeHistory).
  [[nodiscard]] boost::asio::awaitable<tv::Result<sizedHistory>> loadHistory(
      tv::Context ctx, std::string threadID) const;

  const std::string& model() const { return model_; }
  std::int64_t maxTokens() const { return maxTokens_; }

 private:
  // The turn after its report began; `turn` gathers its model calls.
  [[nodiscard]] boost::asio::awaitable<tv::Result<void>> answer(tv::Context ctx,
                                                                std::string threadID,
                                                                std::string userText,
                                                                std::string model,
                                                                turnReport& turn);

  // streamWithin(), made again with the next fallback model (from
  // `nextFallback` on, which it advances) while the call fails as
  // unavailable before any of its text was handed on; `params.model` is
  // left at the last model asked.
  [[nodiscard]] boost::asio::awaitable<tv::Result<void>> streamWithFallback(
      tv::Context ctx, std::string_view threadID, turnContext& context,
      tv::messages::MessageRequest& params, const textDeltaHandler& onTextDelta, turnReport& turn,
      streamResult& answer, std::size_t& nextFallback) const;

  // One model call with the request kept within the model's context: its
  // history trimmed to fit before it is sent, and once more, shorter, when
  // the model API refuses it as longer than its context all the same (the
  // refusal comes before any fragment). Fails with conversationTooLong when
  // the turn's own messages do not fit alone.
  [[nodiscard]] boost::asio::awaitable<tv::Result<void>> streamWithin(
      tv::Context ctx, turnContext& context, tv::messages::MessageRequest& params,
      const textDeltaHandler& onTextDelta, turnReport& turn, streamResult& answer) const;

  turnPorts ports_;
  std::string name_;
  std::string model_;
  std::vector<std::string> fallbackModels_;
  std::int64_t maxTokens_;
  std::string systemPrompt_;
  // The catalog as the model is sent it, made once.
  std::vector<tv::messages::Tool> toolDefinitions_;
  std::int64_t maxHistoryMessages_;
  std::int64_t contextTokens_;
  std::int64_t historyToolResultMaxBytes_;
  std::chrono::steady_clock::duration toolCallTimeout_;
  std::int64_t callMaxMs_;
  std::size_t toolResultMaxBytes_;
  bool promptCaching_;
  priceList prices_;
};

// The tool definitions the model is sent for a catalog, in its order.
std::vector<tv::messages::Tool> modelToolDefinitions(const std::vector<AgentTool>& tools);

// Fails with "anthropic: api key required (anthropic.api_key or
// ANTHROPIC_API_KEY)" when the configuration has no model key.
[[nodiscard]] tv::Result<void> requireModelKey(const Config& cfg);

// The runner, once requireModelKey holds.
[[nodiscard]] tv::Result<std::unique_ptr<agentTurnRunner>> newAgentTurnRunner(
    const Config& cfg, turnPorts ports, std::string systemPrompt, std::vector<AgentTool> tools);

// Why a request is refused whose text is empty or only white space: the
// model takes no such text, and stored it would break every later turn.
inline constexpr std::string_view kEmptyRequestText = "request text is empty";

}  // namespace anthropic
