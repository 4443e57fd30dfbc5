#include "cmd/anthropic/turn.hpp"

#include <utility>

#include "cmd/anthropic/tools.hpp"
#include "lib/base/duration.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;
using tv::messages::ContentBlock;
using tv::messages::Message;

// ---- construction ----

agentTurnRunner::agentTurnRunner(const Config& cfg, turnPorts ports, std::string systemPrompt,
                                 std::vector<AgentTool> tools)
    : ports_(ports),
      model_(kDefaultModel),
      maxTokens_(cfg.Anthropic.MaxTokens > 0 ? cfg.Anthropic.MaxTokens : defaultAnthropicMaxTokens),
      systemPrompt_(std::move(systemPrompt)),
      toolDefinitions_(modelToolDefinitions(tools)),
      maxHistoryMessages_(cfg.MaxHistoryMessages),
      toolCallTimeout_(tv::fromMilliseconds(cfg.ToolCallTimeoutMs)),
      callMaxMs_(cfg.Anthropic.CallMaxMs > 0 ? cfg.Anthropic.CallMaxMs : kDefaultCallMaxMs),
      toolResultMaxBytes_(static_cast<std::size_t>(
          cfg.ToolResultMaxBytes > 0 ? cfg.ToolResultMaxBytes : kDefaultToolResultMaxBytes)),
      promptCaching_(cfg.Anthropic.PromptCaching) {}

tv::Result<void> requireModelKey(const Config& cfg) {
  if (cfg.Anthropic.APIKey.empty()) {
    return tv::fail("anthropic: api key required (anthropic.api_key or ANTHROPIC_API_KEY)");
  }
  return {};
}

tv::Result<std::unique_ptr<agentTurnRunner>> newAgentTurnRunner(const Config& cfg, turnPorts ports,
                                                                std::string systemPrompt,
                                                                std::vector<AgentTool> tools) {
  if (tv::Result<void> keyed = requireModelKey(cfg); !keyed) return tv::fail(keyed.error());
  return std::make_unique<agentTurnRunner>(cfg, ports, std::move(systemPrompt), std::move(tools));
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

namespace {

// A failed turn's end: its "error" event for the thread's watchers, showing
// `shown`, then `failure` for the caller to log.
asio::awaitable<tv::Result<void>> failTurn(turnPublisher::changes& changes, std::string_view shown,
                                           tv::Error failure) {
  const agentStreamEvent failed{.Type = "error", .Error = shown};
  co_await changes.publish(failed);
  co_return tv::fail(std::move(failure));
}

}  // namespace

asio::awaitable<tv::Result<void>> agentTurnRunner::runTurn(tv::Context ctx, std::string threadID,
                                                           std::string userText,
                                                           std::string model) {
  turnReport report(ports_.observer, threadID);
  tv::Result<void> done =
      co_await answer(ctx, threadID, std::move(userText), std::move(model), report.spent);
  if (done) report.ended(turnOutcome::end);
  co_return done;
}

namespace {

// Awaits an event's wait for room with its emitter alive.
asio::awaitable<void> awaitWithEmitter(
    [[maybe_unused]] std::unique_ptr<turnPublisher::changes> changes, asio::awaitable<void> wait) {
  co_await std::move(wait);
}

}  // namespace

std::optional<asio::awaitable<void>> agentTurnRunner::refuse(std::string_view threadID,
                                                             const turnRefusal& refusal) {
  ports_.observer.turnRefused(refusal.setting);
  std::unique_ptr<turnPublisher::changes> changes = ports_.publisher.changesOf(threadID);
  const agentStreamEvent refused{.Type = "error", .Error = refusal.message};
  std::optional<asio::awaitable<void>> wait = changes->emit(refused);
  if (!wait) return std::nullopt;
  return awaitWithEmitter(std::move(changes), std::move(*wait));
}

asio::awaitable<tv::Result<void>> agentTurnRunner::answer(tv::Context ctx, std::string threadID,
                                                          std::string userText, std::string model,
                                                          turnUsage& spent) {
  turnPublisher& out = ports_.publisher;
  const std::unique_ptr<turnPublisher::changes> changes = out.changesOf(threadID);
  if (isBlankText(userText)) {
    tv::Error refused(std::string{kEmptyRequestText});
    co_return co_await failTurn(*changes, kEmptyRequestText, std::move(refused));
  }

  tv::Result<void> touched = co_await ports_.thread.touchThread(ctx, threadID);
  if (!touched) co_return tv::fail(tv::Error::wrap("touch thread", std::move(touched.error())));
  co_await out.emitThinking(threadID);

  tv::Result<modelMessages> history = co_await loadHistory(ctx, threadID);
  if (!history) {
    const std::string shown = history.error().message();
    tv::Error failure = tv::Error::wrap("load history", std::move(history.error()));
    co_return co_await failTurn(*changes, shown, std::move(failure));
  }
  co_await out.publishAgentMessage(threadID, "user", userText);

  // The conversation grows in the request itself from call to call.
  tv::messages::MessageRequest params = buildParams(std::move(*history), model);
  modelMessages& conversation = params.messages;
  conversation.push_back(Message{"user", {ContentBlock::textBlock(std::move(userText))}});

  const textDeltaHandler forward = [&changes](std::string_view fragment) {
    return changes->emit(agentStreamEvent{.Type = "text_delta", .Text = fragment});
  };
  for (int call = 0; call < maxToolLoopIterations; ++call) {
    tv::Result<streamResult> answer = co_await stream(ctx, params, forward, spent);
    if (!answer) {
      const std::string shown = answer.error().message();
      co_return co_await failTurn(*changes, shown, std::move(answer.error()));
    }
    if (!answer->Text.empty()) {
      co_await out.publishAgentMessage(threadID, "assistant", answer->Text);
    }
    if (answer->ToolUses.empty() || answer->StopReason != "tool_use") {
      co_await changes->publish(agentStreamEvent{.Type = "end"});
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
      co_await changes->publish(agentStreamEvent{.Type = "tool_call", .ToolName = use.ToolName});
      tv::Result<std::string> ran = co_await callTool(ctx, use.ToolName, use.ToolInput);
      const std::string errorText = ran ? std::string() : ran.error().message();
      const std::string& output = ran ? *ran : errorText;
      co_await out.publishToolCall(threadID, use.ToolUseID, use.ToolName, use.ToolInput, output,
                                   errorText);
      results.content.push_back(ContentBlock::toolResult(use.ToolUseID, output, !ran));
    }
    conversation.push_back(std::move(results));
  }

  const tv::Error exceeded(tv::concat("anthropic: exceeded ", maxToolLoopIterations,
                                      " tool-use rounds without a final answer"));
  tv::Error failure = exceeded;
  co_return co_await failTurn(*changes, exceeded.message(), std::move(failure));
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

namespace {

// A model call's failure: the call's own, or, once only its time limit has
// passed, that limit's.
tv::Error callFailure(const tv::Context& turn, const tv::Context& call, std::int64_t callMaxMs,
                      tv::Error failure) {
  if (!call.done() || turn.done()) return failure;
  return tv::Error(
      tv::ErrorKind::deadline_exceeded,
      tv::concat("anthropic: model call longer than ", callMaxMs, " ms (anthropic.call_max_ms)"));
}

}  // namespace

asio::awaitable<tv::Result<streamResult>> agentTurnRunner::stream(
    tv::Context ctx, const tv::messages::MessageRequest& params,
    const textDeltaHandler& onTextDelta, turnUsage& spent) const {
  // Bounds the request, its retries and the whole answer: a model that
  // trickles a byte at a time never reaches the idle limit.
  const tv::Context call = ctx.withTimeout(tv::fromMilliseconds(callMaxMs_));
  // Outlives the meter, which reads the answer's usage at its end.
  std::unique_ptr<modelAnswer> began;
  modelCallMeter meter(ports_.observer, spent);
  tv::Result<std::unique_ptr<modelAnswer>> answer =
      co_await ports_.model.createStream(call, params, &meter);
  if (!answer) co_return tv::fail(callFailure(ctx, call, callMaxMs_, std::move(answer.error())));
  began = std::move(*answer);
  modelAnswer& events = *began;
  meter.streamBegan(events.message());

  streamResult result;
  for (;;) {
    std::optional<tv::Result<const tv::messages::StreamEvent*>> event = events.nextRead();
    if (!event) event = co_await events.next();
    if (!*event) co_return tv::fail(callFailure(ctx, call, callMaxMs_, std::move(event->error())));
    const tv::messages::StreamEvent* const read = **event;
    if (read == nullptr) break;
    meter.eventArrived(*read);
    streamEvent translated = translateStreamEvent(*read, events.message());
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
  for (const tv::messages::AccumulatedBlock& block : events.message().content()) {
    if (block.type == "text") result.Text.append(block.text);
  }
  co_return result;
}

asio::awaitable<tv::Result<std::string>> agentTurnRunner::callTool(tv::Context ctx,
                                                                   std::string name,
                                                                   std::string input) const {
  const tv::Context limited = ctx.withTimeout(toolCallTimeout_);
  const auto started = std::chrono::steady_clock::now();
  tv::Result<std::string> output = co_await ports_.tools.callTool(limited, name, std::move(input));
  ports_.observer.toolCallEnded(name, output.has_value(),
                                std::chrono::steady_clock::now() - started);
  if (output) capToolOutput(*output, toolResultMaxBytes_);
  co_return output;
}

// ---- history ----

asio::awaitable<tv::Result<modelMessages>> agentTurnRunner::loadHistory(
    tv::Context ctx, std::string threadID) const {
  tv::Result<std::vector<Envelope>> stored =
      co_await ports_.thread.threadMessages(ctx, std::move(threadID));
  if (!stored) co_return tv::fail(std::move(stored.error()));
  co_return trimHistory(reconstructMessages(*stored), maxHistoryMessages_);
}

}  // namespace anthropic
