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
// text fragments and then its text as one message, per tool a "tool_call"
// event and the "agent.tool_call" message, and finally an "end" or an
// "error" event. A failure is returned for the caller to log; the thread's
// watchers see it as the "error" event. The runner keeps no conversation
// between turns: it rebuilds it each time (history.hpp). Which turn runs
// when is the scheduler's (turnscheduler.hpp). It and everything here run
// on the service's one event loop.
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

// What one model call gave: its text, its completed tool uses in the order
// their blocks ended, and the stop reason.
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
  // call's failure, or "anthropic: exceeded 25 tool-use rounds without a
  // final answer". A text that is empty or only white space is refused
  // before anything else: the thread gets an "error" event with
  // kEmptyRequestText, nothing is touched or stored, and the turn fails
  // with that text.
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

  // One streamed model call, within anthropic.call_max_ms from its request
  // to the end of its answer, its retries and their waits included: past it
  // the call fails as a cut stream does ("anthropic: model call longer than
  // N ms (anthropic.call_max_ms)"). Each non-empty text fragment goes to
  // `onTextDelta` (when given) before the next event is read; on failure the
  // fragments handed on stay handed on and nothing else is returned. The
  // call, failed or not, is reported to the observer and added to `spent`.
  [[nodiscard]] boost::asio::awaitable<tv::Result<streamResult>> stream(
      tv::Context ctx, const tv::messages::MessageRequest& params,
      const textDeltaHandler& onTextDelta, turnUsage& spent) const;

  // One tool under the configured time limit: its text, cut to
  // tool_result_max_bytes (capToolOutput), or a failure whose text the model
  // reads.
  [[nodiscard]] boost::asio::awaitable<tv::Result<std::string>> callTool(tv::Context ctx,
                                                                         std::string name,
                                                                         std::string input) const;

  // The thread's conversation as the hub stored it, rebuilt and trimmed to
  // the configured length.
  [[nodiscard]] boost::asio::awaitable<tv::Result<modelMessages>> loadHistory(
      tv::Context ctx, std::string threadID) const;

  const std::string& model() const { return model_; }
  std::int64_t maxTokens() const { return maxTokens_; }

 private:
  // The turn after its report began; `spent` gathers its model calls.
  [[nodiscard]] boost::asio::awaitable<tv::Result<void>> answer(tv::Context ctx,
                                                                std::string threadID,
                                                                std::string userText,
                                                                std::string model,
                                                                turnUsage& spent);

  turnPorts ports_;
  std::string model_;
  std::int64_t maxTokens_;
  std::string systemPrompt_;
  // The catalog as the model is sent it, made once.
  std::vector<tv::messages::Tool> toolDefinitions_;
  std::int64_t maxHistoryMessages_;
  std::chrono::steady_clock::duration toolCallTimeout_;
  std::int64_t callMaxMs_;
  std::size_t toolResultMaxBytes_;
  bool promptCaching_;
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
