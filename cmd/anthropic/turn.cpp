/*
 * Runs one turn of a thread: it loads the history from the hub, streams the model's answer, runs
 * the tools the model asks for and sends their results back until an answer needs none. runTurn
 * holds the thread's lock around answer, which drives stream and callTool in a loop and publishes
 * progress as it goes. The conversation lives only in the running turn's request, and the next
 * turn rebuilds its own from the hub. That is why the lock is kept until this turn's publications
 * are written or the wait runs out.
 */
#include "cmd/anthropic/turn.hpp"

#include <utility>

#include "cmd/anthropic/tools.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;
using tv::messages::ContentBlock;
using tv::messages::Message;

// ---- construction ----

agentTurnRunner::agentTurnRunner(const Config& cfg, restClient client, conn* hub,
                                 std::string systemPrompt, std::vector<AgentTool> tools,
                                 tv::messages::ClientOptions modelOptions)
    : anthropic_(std::make_unique<tv::messages::Client>(std::move(modelOptions))),
      model_(kDefaultModel),
      maxTokens_(cfg.Anthropic.MaxTokens > 0 ? cfg.Anthropic.MaxTokens : defaultAnthropicMaxTokens),
      client_(std::move(client)),
      conn_(hub),
      publications_(hub, cfg.Name, cfg.ThreadTTLSeconds),
      systemPrompt_(std::move(systemPrompt)),
      toolDefinitions_(modelToolDefinitions(tools)),
      maxHistoryMessages_(cfg.MaxHistoryMessages),
      toolCallTimeout_(cfg.ToolCallTimeoutMs),
      replayMaxLimit_(cfg.ReplayToolMaxLimit),
      toolResultMaxBytes_(static_cast<std::size_t>(
          cfg.ToolResultMaxBytes > 0 ? cfg.ToolResultMaxBytes : kDefaultToolResultMaxBytes)),
      promptCaching_(cfg.Anthropic.PromptCaching) {}

tv::Result<std::unique_ptr<agentTurnRunner>> newAgentTurnRunner(
    const Config& cfg, restClient client, conn* hub, std::string systemPrompt,
    std::vector<AgentTool> tools, tv::messages::ClientOptions modelOptions) {
  // Checked here because a constructor has no result through which to report a missing key.
  if (cfg.Anthropic.APIKey.empty()) {
    return tv::fail("anthropic: api key required (anthropic.api_key or ANTHROPIC_API_KEY)");
  }
  modelOptions.apiKey = cfg.Anthropic.APIKey;
  // A value of zero or less keeps the idle timeout that modelOptions came with; the key above is
  // replaced in every case.
  if (cfg.Anthropic.StreamIdleTimeoutMs > 0) {
    modelOptions.streamIdleTimeout = std::chrono::milliseconds(cfg.Anthropic.StreamIdleTimeoutMs);
  }
  return std::make_unique<agentTurnRunner>(cfg, std::move(client), hub, std::move(systemPrompt),
                                           std::move(tools), std::move(modelOptions));
}

// Keeps the catalog's order. The constructor runs it once and buildParams copies the result, so
// each request carries the same tool list.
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
  // Declared first and released by its destructor, so the lock covers both answer and the wait
  // after it, and passes on when answer fails too.
  const threadLocks::held lock = co_await threadLocks_.lock(threadID);
  tv::Result<void> done = co_await answer(ctx, threadID, std::move(userText), std::move(model));
  // The next turn of the thread loads its history from the hub: it waits
  // until the hub has what this one published, or until waiting longer
  // would hold the thread for an absent hub.
  (void)co_await conn_->waitUntilWritten(std::chrono::steady_clock::now() + handoverLimit);
  co_return done;
}

asio::awaitable<tv::Result<void>> agentTurnRunner::answer(tv::Context ctx, std::string threadID,
                                                          std::string userText, std::string model) {
  // stream gets a pointer to usage.spent, so usage must outlive every call below; as the first
  // local it is destroyed last. For the same reason listed, which is given changes, is declared
  // after it.
  turnUsageReport usage(observer_, threadID);
  turnPublications::changeEmitter changes(publications_, threadID);
  const turnPublications::runningTurn listed(publications_, changes);
  // A blank request ends here, before the thread is touched, its history loaded or the model
  // called.
  if (isBlankText(userText)) {
    const agentStreamEvent refused{.Type = "error", .Error = kEmptyRequestText};
    co_await changes.publish(refused);
    co_return tv::fail(tv::Error(std::string(kEmptyRequestText)));
  }

  tv::Result<void> touched = co_await client_.TouchThread(ctx, threadID);
  if (!touched) co_return tv::fail(tv::Error::wrap("touch thread", std::move(touched.error())));
  co_await publications_.emitThinking(threadID);

  tv::Result<modelMessages> history = co_await loadHistory(ctx, threadID);
  if (!history) {
    const agentStreamEvent failed{.Type = "error", .Error = history.error().message()};
    co_await changes.publish(failed);
    co_return tv::fail(tv::Error::wrap("load history", std::move(history.error())));
  }
  // Published only after the history was loaded. The other way round, the history could already
  // hold this message, and the model would see it twice once it is appended below. It must also
  // precede that append, which moves userText away.
  co_await publications_.publishAgentMessage(threadID, "user", userText);

  // The conversation grows in the request itself from call to call.
  tv::messages::MessageRequest params = buildParams(std::move(*history), model);
  modelMessages& conversation = params.messages;
  conversation.push_back(Message{"user", {ContentBlock::textBlock(std::move(userText))}});

  // Capturing changes by reference is sound because stream is awaited inside this function. What
  // emit returns goes back to stream, which awaits it if there is anything to wait for.
  const textDeltaHandler forward = [this, &changes](std::string_view fragment) {
    ++textFragments_;
    return changes.emit(agentStreamEvent{.Type = "text_delta", .Text = fragment});
  };
  // Each pass is one model call. If the limit were 3 and the third answer still asked for tools,
  // they would run, but no fourth call would send their results and the turn would fail below.
  for (int call = 0; call < maxToolLoopIterations; ++call) {
    tv::Result<streamResult> answer = co_await stream(ctx, params, forward, &usage.spent);
    // A failed stream returns no partial answer: fragments already forwarded stay sent, but no
    // assistant message is published for this call.
    if (!answer) {
      const agentStreamEvent failed{.Type = "error", .Error = answer.error().message()};
      co_await changes.publish(failed);
      co_return tv::fail(std::move(answer.error()));
    }
    if (!answer->Text.empty())
      co_await publications_.publishAgentMessage(threadID, "assistant", answer->Text);
    // Both tests matter. An answer cut off at the token limit may hold a tool use, yet its stop
    // reason is "max_tokens", so the turn ends and no tool runs. A "tool_use" stop without any
    // tool use ends it too, rather than sending an empty results message.
    if (answer->ToolUses.empty() || answer->StopReason != "tool_use") {
      const agentStreamEvent end{.Type = "end"};
      co_await changes.publish(end);
      co_return tv::Result<void>{};
    }

    // The model API accepts tool results only after the assistant message that asked for them, so
    // that message is rebuilt here. Empty text is left out because the API refuses empty text
    // blocks.
    Message asked{"assistant", {}};
    if (!answer->Text.empty()) asked.content.push_back(ContentBlock::textBlock(answer->Text));
    for (const toolUseEvent& use : answer->ToolUses) {
      std::optional<tv::json::Value> input;
      if (!use.ToolInput.empty()) {
        // Text that does not decode leaves input unset instead of failing the turn. The raw text
        // still goes to callTool below, where a tool that takes arguments answers with a decoding
        // error.
        if (auto decoded = tv::json::decode<tv::json::Value>(use.ToolInput))
          input = std::move(*decoded);
      }
      asked.content.push_back(ContentBlock::toolUse(use.ToolUseID, use.ToolName, std::move(input)));
    }
    conversation.push_back(std::move(asked));

    Message results{"user", {}};
    // Tools run one after another in the order asked. All results go into one user message, each
    // matched to its request by id.
    for (const toolUseEvent& use : answer->ToolUses) {
      const agentStreamEvent called{.Type = "tool_call", .ToolName = use.ToolName};
      co_await changes.publish(called);
      tv::Result<std::string> ran = co_await callTool(ctx, use.ToolName, use.ToolInput);
      // A failed tool does not end the turn: its error text, such as "topic is required", becomes
      // the output, marked as an error, so the model can try again.
      const std::string errorText = ran ? std::string() : ran.error().message();
      const std::string& output = ran ? *ran : errorText;
      co_await publications_.publishToolCall(threadID, use.ToolUseID, use.ToolName, use.ToolInput,
                                             output, errorText);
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

// Called once per turn. Only the messages grow afterwards, so model, system prompt and tools stay
// the same for all of the turn's calls. An empty model selects the default.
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
  // Created before the error check so that a failed call is metered too, with a null message.
  // Declared after answer, it is destroyed first, while the message it points to still exists.
  modelCallMeter meter(observer_, spent, started, answer ? &answer->message() : nullptr);
  if (!answer) co_return tv::fail(std::move(answer.error()));

  streamResult result;
  for (;;) {
    // Takes an event that can be had at once and suspends in next only when there is none.
    std::optional<tv::Result<const tv::messages::StreamEvent*>> event = answer->nextRead();
    if (!event) event = co_await answer->next();
    if (!*event) co_return tv::fail(std::move(event->error()));
    const tv::messages::StreamEvent* const read = **event;
    // A null event marks the end of the stream. The end_turn case below only leaves the switch, so
    // reading goes on until this point.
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
        // The fragment points into the current event, so the wait has to finish before the loop
        // reads the next one.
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
  // Derived anew for each call, so a slow tool does not use up the time of the next.
  const tv::Context limited = ctx.withTimeout(toolCallTimeout_);
  const auto started = std::chrono::steady_clock::now();
  // The qualified name is needed: plain callTool would find this member instead of the free
  // function. The name is copied, not moved, because the observer needs it afterwards.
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
  // Trimming comes after reconstruction, so the limit counts model messages and not stored
  // envelopes.
  co_return trimHistory(reconstructMessages(*stored), maxHistoryMessages_);
}

}  // namespace anthropic
