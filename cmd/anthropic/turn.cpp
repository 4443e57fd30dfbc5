#include "cmd/anthropic/turn.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "cmd/anthropic/tools.hpp"
#include "lib/base/event_id.hpp"
#include "lib/base/log.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;
using tv::messages::ContentBlock;
using tv::messages::Message;

// ---- the per-thread lock ----

// Holds a thread's lock; hands it on when the turn leaves, on every way out.
class agentTurnRunner::lockGuard {
 public:
  lockGuard(std::shared_ptr<lockTable> table, std::string threadID)
      : table_(std::move(table)), threadID_(std::move(threadID)) {}
  lockGuard(lockGuard&& other) noexcept = default;
  lockGuard& operator=(lockGuard&&) = delete;
  ~lockGuard() {
    if (table_) releaseLock(*table_, threadID_);
  }

 private:
  std::shared_ptr<lockTable> table_;
  std::string threadID_;
};

void agentTurnRunner::releaseLock(lockTable& table, const std::string& threadID) {
  const auto entry = table.find(threadID);
  if (entry == table.end()) return;
  waitList<>& waiters = entry->second.waiters;
  if (waitList<>::waiter* next = waiters.front()) {
    waiters.wake(*next);
  } else {
    table.erase(entry);
  }
}

asio::awaitable<agentTurnRunner::lockGuard> agentTurnRunner::lockFor(const std::string& threadID) {
  const std::shared_ptr<lockTable> table = threadLocks_;
  // An entry exists exactly while a turn holds the lock.
  const auto [entry, created] = table->try_emplace(threadID);
  if (created) co_return lockGuard(table, threadID);

  // The holder hands the lock over by waking this waiter. Should this turn
  // be torn down while it waits, its waiter leaves the line; torn down
  // after the lock was handed to it, it hands the lock on.
  waitList<>::waiter turn(co_await asio::this_coro::executor);
  entry->second.waiters.join(turn);
  struct HandOnIfTornDown {
    lockTable& table;
    const std::string& threadID;
    const waitList<>::waiter& turn;
    bool taken = false;
    ~HandOnIfTornDown() {
      if (turn.woken() && !taken) releaseLock(table, threadID);
    }
  } handOn{*table, threadID, turn};
  // Only a cancelled wait ends unwoken; waiting again then throws, as every
  // operation of a cancelled task does, and the turn leaves the line.
  while (!turn.woken()) (void)co_await turn.wait();
  handOn.taken = true;
  co_return lockGuard(table, threadID);
}

// ---- the live events of a turn ----

// The live events of a turn go out on the thread's changes topic in
// envelopes that differ only in identifier, time and payload, so one
// envelope serves the whole turn: a text fragment costs one allocation, the
// command it becomes, and no coroutine unless the outbound queue is full.
class agentTurnRunner::changeEmitter {
 public:
  changeEmitter(const agentTurnRunner& runner, std::string_view threadID)
      : conn_(runner.conn_),
        stopped_(&runner.stopped_),
        env_(runner.newEnvelope("changes",
                                tv::concat("changes.service.", runner.source_, ".", threadID))) {}

  // Queues the event; hands back the wait when the queue has no room. An
  // event that cannot be encoded, or one made after the stop, is dropped.
  std::optional<asio::awaitable<void>> emit(const agentStreamEvent& ev) {
    if (*stopped_) return std::nullopt;
    return queueEvent(ev);
  }

  // emit(), waiting as long as it takes.
  asio::awaitable<void> publish(const agentStreamEvent& ev) {
    if (std::optional<asio::awaitable<void>> wait = emit(ev)) co_await std::move(*wait);
  }

  // The turn's last event, at the stop: queued, or waiting for room on a
  // task of its own.
  void emitLast(const agentStreamEvent& ev) {
    if (std::optional<asio::awaitable<void>> wait = queueEvent(ev)) {
      asio::co_spawn(conn_->executor(), std::move(*wait), asio::detached);
    }
  }

 private:
  std::optional<asio::awaitable<void>> queueEvent(const agentStreamEvent& ev) {
    tv::newEventID(env_.ID);
    env_.TS = tv::nowUnixNanos();
    // The same bytes as mustMarshalChanges of the encoded event, written in
    // one pass, with room for the worst case of escaping (six bytes a byte).
    std::string& payload = env_.Payload.text;
    payload.clear();
    payload.reserve(64 + 6 * (ev.Text.size() + ev.Error.size() + ev.ToolName.size()));
    payload.append(R"({"data":)");
    if (!tv::json::encode(ev, payload)) return std::nullopt;
    payload.push_back('}');
    env_.Payload.markEncoded();

    // The envelope's other members take about 150 bytes.
    std::string command = conn_->commandBuffer();
    command.reserve(256 + env_.Source.size() + env_.Topic.size() + payload.size());
    if (!encodePublication(env_, command)) return std::nullopt;
    if (conn_->tryQueue(command)) return std::nullopt;
    return conn_->queue(std::move(command));
  }

  conn* conn_;
  const bool* stopped_;
  Envelope env_;
};

// Lists a turn's live events among the running turns while it answers.
class agentTurnRunner::runningTurn {
 public:
  runningTurn(std::shared_ptr<runningTurns> running, changeEmitter& changes)
      : running_(std::move(running)), entry_(running_->insert(running_->end(), &changes)) {}
  runningTurn(const runningTurn&) = delete;
  runningTurn& operator=(const runningTurn&) = delete;
  ~runningTurn() { running_->erase(entry_); }

 private:
  std::shared_ptr<runningTurns> running_;
  runningTurns::iterator entry_;
};

void agentTurnRunner::stopTurns(std::string_view reason) {
  if (stopped_) return;
  for (changeEmitter* changes : *running_) {
    changes->emitLast(agentStreamEvent{.Type = "error", .Error = reason});
  }
  stopped_ = true;
}

// ---- construction ----

agentTurnRunner::agentTurnRunner(const Config& cfg, restClient client, conn* hub,
                                 std::string systemPrompt, std::vector<AgentTool> tools,
                                 tv::messages::ClientOptions modelOptions)
    : anthropic_(std::make_unique<tv::messages::Client>(std::move(modelOptions))),
      model_(kDefaultModel),
      maxTokens_(cfg.Anthropic.MaxTokens > 0 ? cfg.Anthropic.MaxTokens : defaultAnthropicMaxTokens),
      client_(std::move(client)),
      conn_(hub),
      source_(cfg.Name),
      systemPrompt_(std::move(systemPrompt)),
      tools_(std::move(tools)),
      toolDefinitions_(modelToolDefinitions(tools_)),
      threadTTLSecs_(cfg.ThreadTTLSeconds),
      maxHistoryMessages_(cfg.MaxHistoryMessages),
      toolCallTimeout_(cfg.ToolCallTimeoutMs),
      replayMaxLimit_(cfg.ReplayToolMaxLimit),
      toolResultMaxBytes_(static_cast<std::size_t>(
          cfg.ToolResultMaxBytes > 0 ? cfg.ToolResultMaxBytes : kDefaultToolResultMaxBytes)),
      promptCaching_(cfg.Anthropic.PromptCaching) {}

tv::Result<std::unique_ptr<agentTurnRunner>> newAgentTurnRunner(
    const Config& cfg, restClient client, conn* hub, std::string systemPrompt,
    std::vector<AgentTool> tools, tv::messages::ClientOptions modelOptions) {
  if (cfg.Anthropic.APIKey.empty()) {
    return tv::fail("anthropic: api key required (anthropic.api_key or ANTHROPIC_API_KEY)");
  }
  modelOptions.apiKey = cfg.Anthropic.APIKey;
  if (cfg.Anthropic.StreamIdleTimeoutMs > 0) {
    modelOptions.streamIdleTimeout = std::chrono::milliseconds(cfg.Anthropic.StreamIdleTimeoutMs);
  }
  return std::make_unique<agentTurnRunner>(cfg, std::move(client), hub, std::move(systemPrompt),
                                           std::move(tools), std::move(modelOptions));
}

std::vector<tv::messages::Tool> modelToolDefinitions(const std::vector<AgentTool>& tools) {
  std::vector<tv::messages::Tool> definitions;
  definitions.reserve(tools.size());
  for (const AgentTool& tool : tools) {
    definitions.push_back({tool.Name, tool.Description, anthropicInputSchema(tool.InputSchema)});
  }
  return definitions;
}

// ---- the turn ----

asio::awaitable<tv::Result<void>> agentTurnRunner::runTurn(tv::Context ctx, std::string threadID,
                                                           std::string userText,
                                                           std::string model) {
  const lockGuard held = co_await lockFor(threadID);
  tv::Result<void> done = co_await answer(ctx, threadID, std::move(userText), std::move(model));
  // The next turn of the thread loads its history from the hub: it waits
  // until the hub has what this one published, or until waiting longer
  // would hold the thread for an absent hub.
  (void)co_await conn_->waitUntilWritten(std::chrono::steady_clock::now() + handoverLimit);
  co_return done;
}

asio::awaitable<tv::Result<void>> agentTurnRunner::answer(tv::Context ctx, std::string threadID,
                                                          std::string userText, std::string model) {
  turnUsageReport usage(observer_, threadID);
  changeEmitter changes(*this, threadID);
  const runningTurn listed(running_, changes);
  if (isBlankText(userText)) {
    const agentStreamEvent refused{.Type = "error", .Error = kEmptyRequestText};
    co_await changes.publish(refused);
    co_return tv::fail(tv::Error(std::string(kEmptyRequestText)));
  }

  tv::Result<void> touched = co_await client_.TouchThread(ctx, threadID);
  if (!touched) co_return tv::fail(tv::Error::wrap("touch thread", std::move(touched.error())));
  co_await emitThinking(threadID);

  tv::Result<modelMessages> history = co_await loadHistory(ctx, threadID);
  if (!history) {
    const agentStreamEvent failed{.Type = "error", .Error = history.error().message()};
    co_await changes.publish(failed);
    co_return tv::fail(tv::Error::wrap("load history", std::move(history.error())));
  }
  co_await publishAgentMessage(threadID, "user", userText);

  // The conversation grows in the request itself from call to call.
  tv::messages::MessageRequest params = buildParams(std::move(*history), model);
  modelMessages& conversation = params.messages;
  conversation.push_back(Message{"user", {ContentBlock::textBlock(std::move(userText))}});

  const textDeltaHandler forward = [this, &changes](std::string_view fragment) {
    ++textFragments_;
    return changes.emit(agentStreamEvent{.Type = "text_delta", .Text = fragment});
  };
  for (int call = 0; call < maxToolLoopIterations; ++call) {
    tv::Result<streamResult> answer = co_await stream(ctx, params, forward, &usage.spent);
    if (!answer) {
      const agentStreamEvent failed{.Type = "error", .Error = answer.error().message()};
      co_await changes.publish(failed);
      co_return tv::fail(std::move(answer.error()));
    }
    if (!answer->Text.empty()) co_await publishAgentMessage(threadID, "assistant", answer->Text);
    if (answer->ToolUses.empty() || answer->StopReason != "tool_use") {
      const agentStreamEvent end{.Type = "end"};
      co_await changes.publish(end);
      co_return tv::Result<void>{};
    }

    Message asked{"assistant", {}};
    if (!answer->Text.empty()) asked.content.push_back(ContentBlock::textBlock(answer->Text));
    for (const toolUseEvent& use : answer->ToolUses) {
      std::optional<tv::json::Value> input;
      if (!use.ToolInput.empty()) {
        if (auto decoded = tv::json::decode<tv::json::Value>(use.ToolInput))
          input = std::move(*decoded);
      }
      asked.content.push_back(ContentBlock::toolUse(use.ToolUseID, use.ToolName, std::move(input)));
    }
    conversation.push_back(std::move(asked));

    Message results{"user", {}};
    for (const toolUseEvent& use : answer->ToolUses) {
      const agentStreamEvent called{.Type = "tool_call", .ToolName = use.ToolName};
      co_await changes.publish(called);
      tv::Result<std::string> ran = co_await callTool(ctx, use.ToolName, use.ToolInput);
      const std::string errorText = ran ? std::string() : ran.error().message();
      const std::string& output = ran ? *ran : errorText;
      co_await publishToolCall(threadID, use.ToolUseID, use.ToolName, use.ToolInput, output,
                               errorText);
      results.content.push_back(ContentBlock::toolResult(use.ToolUseID, output, !ran));
    }
    conversation.push_back(std::move(results));
  }

  const tv::Error exceeded(tv::concat("anthropic: exceeded ", maxToolLoopIterations,
                                      " tool-use rounds without a final answer"));
  const agentStreamEvent failed{.Type = "error", .Error = exceeded.message()};
  co_await changes.publish(failed);
  co_return tv::fail(exceeded);
}

tv::messages::MessageRequest agentTurnRunner::buildParams(modelMessages history,
                                                          std::string_view model) const {
  tv::messages::MessageRequest params{
      .model = model.empty() ? model_ : std::string(model),
      .maxTokens = maxTokens_,
      .messages = std::move(history),
      .system = systemPrompt_,
      .promptCaching = promptCaching_,
  };
  params.tools = toolDefinitions_;
  return params;
}

asio::awaitable<tv::Result<streamResult>> agentTurnRunner::stream(
    tv::Context ctx, const tv::messages::MessageRequest& params,
    const textDeltaHandler& onTextDelta, turnUsage* spent) const {
  const auto started = std::chrono::steady_clock::now();
  tv::Result<tv::messages::EventStream> answer = co_await anthropic_->createStream(ctx, params);
  modelCallMeter meter(observer_, spent, started, answer ? &answer->message() : nullptr);
  if (!answer) co_return tv::fail(std::move(answer.error()));

  streamResult result;
  for (;;) {
    std::optional<tv::Result<const tv::messages::StreamEvent*>> event = answer->nextRead();
    if (!event) event = co_await answer->next();
    if (!*event) co_return tv::fail(std::move(event->error()));
    const tv::messages::StreamEvent* const read = **event;
    if (read == nullptr) break;
    streamEvent translated = translateStreamEvent(*read, answer->message());
    switch (translated.Kind) {
      case streamEventKind::end_turn:
        result.StopReason = std::move(translated.StopReason);
        break;
      case streamEventKind::tool_use:
        result.ToolUses.push_back(toolUseEvent{std::move(translated.ToolUseID),
                                               std::move(translated.ToolName),
                                               std::move(translated.ToolInput)});
        break;
      case streamEventKind::text_delta:
        meter.textArrived();
        if (!onTextDelta) break;
        if (std::optional<asio::awaitable<void>> wait = onTextDelta(translated.Text)) {
          co_await std::move(*wait);
        }
        break;
      case streamEventKind::none:
        break;
    }
  }
  // The answer's text is every text fragment in order, which is what the
  // accumulated text blocks hold: it is kept once while the answer streams.
  for (const tv::messages::AccumulatedBlock& block : answer->message().content()) {
    if (block.type == "text") result.Text.append(block.text);
  }
  co_return result;
}

asio::awaitable<tv::Result<std::string>> agentTurnRunner::callTool(tv::Context ctx,
                                                                   std::string name,
                                                                   std::string input) const {
  const tv::Context limited = ctx.withTimeout(toolCallTimeout_);
  const auto started = std::chrono::steady_clock::now();
  tv::Result<std::string> output =
      co_await anthropic::callTool(limited, client_, replayMaxLimit_, name, std::move(input));
  observer_->toolCallEnded(name, output.has_value(), std::chrono::steady_clock::now() - started);
  if (output) capToolOutput(*output, toolResultMaxBytes_);
  co_return output;
}

// ---- history ----

asio::awaitable<tv::Result<modelMessages>> agentTurnRunner::loadHistory(
    tv::Context ctx, std::string threadID) const {
  tv::Result<std::vector<Envelope>> stored = co_await client_.ThreadMessages(ctx, threadID);
  if (!stored) co_return tv::fail(std::move(stored.error()));
  co_return trimHistory(reconstructMessages(*stored), maxHistoryMessages_);
}

modelMessages reconstructMessages(const std::vector<Envelope>& envs) {
  modelMessages messages;
  std::optional<std::size_t> assistantIdx;
  std::vector<ContentBlock> pendingResults;
  const auto placeResults = [&] {
    if (pendingResults.empty()) return;
    messages.push_back(Message{"user", std::move(pendingResults)});
    pendingResults.clear();
  };

  for (const Envelope& env : envs) {
    if (env.Type == "agent.message") {
      tv::Result<AgentMessagePayload> payload = decodePayload<AgentMessagePayload>(env.Payload);
      if (!payload) continue;
      placeResults();
      const bool assistant = payload->Role == "assistant";
      // A message whose text is left out stays open for the tool calls that
      // follow it, and goes at the end if none does.
      messages.push_back(Message{assistant ? "assistant" : "user", {}});
      if (!isBlankText(payload->Text)) {
        messages.back().content.push_back(ContentBlock::textBlock(std::move(payload->Text)));
      }
      assistantIdx = assistant ? std::optional(messages.size() - 1) : std::nullopt;
    } else if (env.Type == "agent.tool_call") {
      tv::Result<AgentToolCallPayload> payload = decodePayload<AgentToolCallPayload>(env.Payload);
      if (!payload) continue;
      if (!assistantIdx) {
        messages.push_back(Message{"assistant", {}});
        assistantIdx = messages.size() - 1;
      }
      std::optional<tv::json::Value> input;
      if (payload->Input.present() && payload->Input.text != "null") {
        if (auto decoded = tv::json::decode<tv::json::Value>(payload->Input.text)) {
          input = std::move(*decoded);
        }
      }
      messages[*assistantIdx].content.push_back(
          ContentBlock::toolUse(payload->ToolUseID, payload->ToolName, std::move(input)));
      const bool failed = !payload->Error.empty();
      pendingResults.push_back(ContentBlock::toolResult(
          payload->ToolUseID, failed ? payload->Error : payload->Output, failed));
    }
  }
  placeResults();
  std::erase_if(messages, [](const Message& message) { return message.content.empty(); });
  return messages;
}

bool isBlankText(std::string_view text) {
  while (!text.empty()) {
    const tv::DecodedRune rune = tv::decodeUtf8(text);
    if (rune.length == 0 || !tv::isUnicodeSpace(rune.rune)) return false;
    text.remove_prefix(rune.length);
  }
  return true;
}

modelMessages trimHistory(modelMessages messages, std::int64_t max) {
  if (max <= 0 || static_cast<std::uint64_t>(max) >= messages.size()) return messages;
  const auto opensTheConversation = [](const Message& message) {
    return message.role == "user" &&
           std::any_of(message.content.begin(), message.content.end(), [](const ContentBlock& b) {
             return b.type == tv::messages::BlockType::text;
           });
  };
  auto start = messages.end() - max;
  start = std::find_if(start, messages.end(), opensTheConversation);
  return modelMessages(std::make_move_iterator(start), std::make_move_iterator(messages.end()));
}

// ---- publishing ----

Envelope agentTurnRunner::newEnvelope(std::string_view type, std::string topic) const {
  Envelope env;
  env.ID = tv::newEventID();
  env.TS = tv::nowUnixNanos();
  env.Type = type;
  env.Version = kProtocolVersion;
  env.Source = source_;
  env.Topic = std::move(topic);
  return env;
}

asio::awaitable<void> agentTurnRunner::publishDurable(std::string_view threadID,
                                                      std::string_view type, std::string_view role,
                                                      tv::json::Raw payload) {
  if (stopped_) co_return;
  Envelope env = newEnvelope(type, tv::concat("agent.", threadID));
  env.Durable = true;
  env.TTL = threadTTLSecs_;
  env.PersistentMeta = {{"role", std::string(role)}, {"thread_id", std::string(threadID)}};
  env.Payload = std::move(payload);
  co_await conn_->publish(std::move(env));
}

asio::awaitable<void> agentTurnRunner::publishAgentMessage(std::string_view threadID,
                                                           std::string_view role,
                                                           std::string_view text) {
  AgentMessagePayload message{std::string(role), std::string(text)};
  tv::Result<tv::json::Raw> payload = encodePayload(message);
  if (!payload) {
    tv::logLine(tv::concat(source_, ": agent: marshal agent.message: ", payload.error().message()));
    co_return;
  }
  co_await publishDurable(threadID, "agent.message", role, std::move(*payload));
}

asio::awaitable<void> agentTurnRunner::publishToolCall(
    std::string_view threadID, std::string_view toolUseID, std::string_view toolName,
    std::string_view input, std::string_view output, std::string_view errStr) {
  AgentToolCallPayload call{std::string(toolName), std::string(toolUseID),
                            tv::json::Raw{std::string(input)}, std::string(output),
                            std::string(errStr)};
  tv::Result<tv::json::Raw> payload = encodePayload(call);
  if (!payload) {
    tv::logLine(
        tv::concat(source_, ": agent: marshal agent.tool_call: ", payload.error().message()));
    co_return;
  }
  co_await publishDurable(threadID, "agent.tool_call", "assistant", std::move(*payload));
}

tv::json::Raw mustMarshalChanges(const tv::json::Raw& data) {
  tv::Result<tv::json::Raw> payload = encodePayload(ChangesPayload{false, data});
  if (!payload) return tv::json::Raw{"{}"};
  return std::move(*payload);
}

asio::awaitable<void> agentTurnRunner::streamError(std::string_view threadID,
                                                   std::string_view message) {
  changeEmitter changes(*this, threadID);
  co_await changes.publish(agentStreamEvent{.Type = "error", .Error = message});
}

asio::awaitable<void> agentTurnRunner::emitThinking(std::string_view threadID) {
  if (stopped_) co_return;
  Envelope env = newEnvelope("changes", tv::concat("agent.", source_, ".", threadID, ".thinking"));
  env.Payload = mustMarshalChanges(tv::json::Raw{});
  co_await conn_->publish(std::move(env));
}

}  // namespace anthropic
