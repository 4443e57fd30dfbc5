// The agent turn: one request of one thread answered end to end. The runner
// rebuilds the thread's conversation from what the hub stored, streams the
// model's answer onto the bus fragment by fragment, runs the tools the model
// asks for and hands their results back, until the model answers without
// tools, something fails, or 25 model calls have been made.
//
//   std::unique_ptr<agentTurnRunner> runner =
//       *newAgentTurnRunner(cfg, hub, nullptr, prompt, tools);
//   runner->setConn(bus);                                    // before the first turn
//   tv::Result<void> done = co_await runner->runTurn(ctx, "t1", "What is open?", "");
//
// Everything a turn produces goes out through the connection's outbound
// queue, in the order the turn makes it: the thinking signal, the user's
// message, per model call its text fragments and then its text as one
// message, per tool a "tool_call" event and the "agent.tool_call" message,
// and finally an "end" or an "error" event. A failure is returned for the
// caller to log; the thread's watchers see it as the "error" event.
//
// Turns of one thread run one after another (a later turn waits before it
// touches the thread, until the earlier one's publications have been
// written to the hub or handoverLimit has passed); turns of different
// threads run at once. The runner keeps no conversation between turns: it
// rebuilds it each time (history.hpp), publishes through
// turnPublications (publications.hpp) and orders turns with threadLocks
// (threadlocks.hpp). It and everything here run on the service's one event
// loop.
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
#include "cmd/anthropic/conn.hpp"
#include "cmd/anthropic/history.hpp"
#include "cmd/anthropic/publications.hpp"
#include "cmd/anthropic/restclient.hpp"
#include "cmd/anthropic/stream.hpp"
#include "cmd/anthropic/threadlocks.hpp"
#include "cmd/anthropic/turnobserver.hpp"
#include "cmd/anthropic/wire.hpp"
#include "lib/anthropic/client.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace anthropic {

// Model calls per turn.
inline constexpr int maxToolLoopIterations = 25;
inline constexpr std::int64_t defaultAnthropicMaxTokens = 4096;
inline constexpr std::string_view kDefaultModel = "claude-opus-5";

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

class agentTurnRunner {
 public:
  agentTurnRunner(const Config& cfg, restClient client, conn* hub, std::string systemPrompt,
                  std::vector<AgentTool> tools, tv::messages::ClientOptions modelOptions);
  agentTurnRunner(const agentTurnRunner&) = delete;
  agentTurnRunner& operator=(const agentTurnRunner&) = delete;

  // Sets the connection once, before the first turn.
  void setConn(conn* hub) {
    conn_ = hub;
    publications_.setConn(hub);
  }
  // Sets who hears of model calls, tool calls and turn totals, once, before
  // the first turn.
  void setObserver(std::shared_ptr<turnObserver> observer) { observer_ = std::move(observer); }

  // Runs one turn under `ctx` (the process context). Fails with "touch
  // thread: ...", "load history: ...", the model call's failure, or
  // "anthropic: exceeded 25 tool-use rounds without a final answer". A text
  // that is empty or only white space is refused before anything else: the
  // thread gets an "error" event with kEmptyRequestText, nothing is touched
  // or stored, and the turn fails with that text. Returns, and lets the
  // thread's next turn in, once everything queued before the turn ended has
  // been written to the hub, or after handoverLimit.
  [[nodiscard]] boost::asio::awaitable<tv::Result<void>> runTurn(tv::Context ctx,
                                                                 std::string threadID,
                                                                 std::string userText,
                                                                 std::string model);

  // The model request for the conversation: the request's model, or the
  // default when it is empty; the configured answer size; the system prompt
  // and the tool catalog when there are any (viewed: the request must not
  // outlive the runner).
  tv::messages::MessageRequest buildParams(modelMessages history, std::string_view model) const;

  // One streamed model call. Each non-empty text fragment goes to
  // `onTextDelta` (when given) before the next event is read; on failure the
  // fragments handed on stay handed on and nothing else is returned. The
  // call, failed or not, is reported to the observer and added to `spent`
  // when that is given.
  [[nodiscard]] boost::asio::awaitable<tv::Result<streamResult>> stream(
      tv::Context ctx, const tv::messages::MessageRequest& params,
      const textDeltaHandler& onTextDelta, turnUsage* spent = nullptr) const;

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

  // What the turns publish, for a request refused before its turn starts.
  turnPublications& publications() { return publications_; }

  // The stop: each running turn's last word is an "error" event with
  // `reason`; nothing a turn publishes afterwards is queued.
  void stopTurns(std::string_view reason) { publications_.stop(reason); }

  // Threads with a turn running or waiting; an entry goes when its last turn
  // does.
  std::size_t lockTableSize() const { return threadLocks_.size(); }

  // Text fragments relayed since start.
  std::uint64_t textFragments() const { return textFragments_; }

  const std::string& model() const { return model_; }
  std::int64_t maxTokens() const { return maxTokens_; }

  // How long a turn that has ended keeps its thread while what it published
  // waits for a connection: the next turn of the thread then loads a
  // history that holds it, unless the hub takes nothing for this long.
  // Tests shorten it.
  std::chrono::milliseconds handoverLimit{5000};

 private:
  // The turn itself, under its thread's lock.
  [[nodiscard]] boost::asio::awaitable<tv::Result<void>> answer(tv::Context ctx,
                                                                std::string threadID,
                                                                std::string userText,
                                                                std::string model);

  std::unique_ptr<tv::messages::Client> anthropic_;
  std::string model_;
  std::int64_t maxTokens_;
  restClient client_;
  conn* conn_;
  turnPublications publications_;
  std::string systemPrompt_;
  // The catalog as the model is sent it, made once.
  std::vector<tv::messages::Tool> toolDefinitions_;
  std::int64_t maxHistoryMessages_;
  std::chrono::milliseconds toolCallTimeout_;
  std::int64_t replayMaxLimit_;
  std::size_t toolResultMaxBytes_;
  bool promptCaching_;
  threadLocks threadLocks_;
  std::shared_ptr<turnObserver> observer_ = silentTurnObserver();
  std::uint64_t textFragments_ = 0;
};

// The tool definitions the model is sent for a catalog, in its order.
std::vector<tv::messages::Tool> modelToolDefinitions(const std::vector<AgentTool>& tools);

// Fails with "anthropic: api key required (anthropic.api_key or
// ANTHROPIC_API_KEY)" when the configuration has no model key. The model
// client takes the key from the configuration; `modelOptions` may set the
// rest (tests shorten the retry waits).
[[nodiscard]] tv::Result<std::unique_ptr<agentTurnRunner>> newAgentTurnRunner(
    const Config& cfg, restClient client, conn* hub, std::string systemPrompt,
    std::vector<AgentTool> tools, tv::messages::ClientOptions modelOptions = {});

// Why a request is refused whose text is empty or only white space: the
// model takes no such text, and stored it would break every later turn.
inline constexpr std::string_view kEmptyRequestText = "request text is empty";

}  // namespace anthropic
