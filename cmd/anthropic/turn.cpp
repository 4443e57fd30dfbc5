/*
 * Answers one user request by alternating model calls and tool runs over a conversation rebuilt
 * from the stored thread. runTurn opens the report and hands over to answer, which loads the
 * history and then loops: a model call goes down through streamWithFallback (which model),
 * streamWithin (how much history) and stream (the events themselves), and a tool goes through
 * callTool. The request, the context budget and the fallback position are passed down by
 * reference, so a trimmed history or a changed model holds for the rest of the turn. The runner's
 * own members stay as the constructor set them; what belongs to a turn lives in its coroutine
 * frames.
 */
#include "cmd/anthropic/turn.hpp"

#include <atomic>
#include <utility>

#include "cmd/anthropic/tools.hpp"
#include "lib/base/duration.hpp"
#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;
using tv::messages::ContentBlock;
using tv::messages::Message;

// ---- construction ----

agentTurnRunner::agentTurnRunner(const Config& cfg, turnPorts ports, std::string systemPrompt,
                                 std::vector<AgentTool> tools)
    : ports_(ports),
      name_(cfg.Name),
      model_(kDefaultModel),
      fallbackModels_(cfg.Anthropic.FallbackModels),
      maxTokens_(cfg.Anthropic.MaxTokens > 0 ? cfg.Anthropic.MaxTokens : defaultAnthropicMaxTokens),
      systemPrompt_(std::move(systemPrompt)),
      toolDefinitions_(modelToolDefinitions(tools)),
      maxHistoryMessages_(cfg.MaxHistoryMessages),
      contextTokens_(cfg.Anthropic.ContextTokens > 0 ? cfg.Anthropic.ContextTokens
                                                     : kDefaultContextTokens),
      historyToolResultMaxBytes_(cfg.HistoryToolResultMaxBytes),
      toolCallTimeout_(tv::fromMilliseconds(cfg.ToolCallTimeoutMs)),
      callMaxMs_(cfg.Anthropic.CallMaxMs > 0 ? cfg.Anthropic.CallMaxMs : kDefaultCallMaxMs),
      toolResultMaxBytes_(static_cast<std::size_t>(
          cfg.ToolResultMaxBytes > 0 ? cfg.ToolResultMaxBytes : kDefaultToolResultMaxBytes)),
      promptCaching_(cfg.Anthropic.PromptCaching),
      prices_(cfg.Anthropic.Prices) {}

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

// Numbers turns across every runner of the process (tests make several).
turnID nextTurnID() {
  static std::atomic<turnID> last = 0;
  // The pre-increment returns the new value, so the first turn is 1 and two runners never share a
  // number.
  return ++last;
}

// A failed turn's end: its "error" event for the thread's watchers, showing
// `shown`, then `failure` for the caller to log.
asio::awaitable<tv::Result<void>> failTurn(turnPublisher::changes& changes, std::string_view shown,
                                           tv::Error failure) {
  // `shown` is only a view: the caller's text has to stay alive until this coroutine has finished,
  // which holds as long as the caller awaits it at once.
  const agentStreamEvent failed{.Type = "error", .Error = shown};
  co_await changes.publish(failed);
  co_return tv::fail(std::move(failure));
}

// A cancelled turn's end: its last publication, the "error" event with the
// reason its context ended with, and that reason for the caller.
asio::awaitable<tv::Result<void>> endCancelled(turnPublisher::changes& changes,
                                               const tv::Context& ctx) {
  const tv::Error reason = ctx.error();
  const agentStreamEvent cancelled{.Type = "error", .Error = reason.message()};
  co_await changes.publish(cancelled);
  co_return tv::fail(reason);
}

}  // namespace

asio::awaitable<tv::Result<void>> agentTurnRunner::runTurn(tv::Context ctx, std::string threadID,
                                                           std::string userText,
                                                           std::string model) {
  // The report begins before answer() looks at the text, so a blank request also takes a turn
  // number.
  turnReport report(ports_.observer, nextTurnID(), threadID);
  tv::Result<void> done =
      co_await answer(ctx, threadID, std::move(userText), std::move(model), report);
  // Success is tested first: a turn that already sent its "end" event counts as ended even if its
  // context ends at the same moment. A failure with the context still running takes neither
  // branch.
  if (done) {
    report.ended(turnOutcome::end);
  } else if (ctx.done()) {
    report.ended(turnOutcome::cancelled);
  }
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
  // No value means the event is already queued, and the emitter may go at the end of this
  // function.
  std::optional<asio::awaitable<void>> wait = changes->emit(refused);
  if (!wait) return std::nullopt;
  // The pending wait still needs the emitter, which would otherwise be destroyed on return. The
  // wrapper keeps it as a parameter in its own coroutine frame, and runs nothing until it is
  // awaited.
  return awaitWithEmitter(std::move(changes), std::move(*wait));
}

asio::awaitable<tv::Result<void>> agentTurnRunner::answer(tv::Context ctx, std::string threadID,
                                                          std::string userText, std::string model,
                                                          turnReport& turn) {
  turnPublisher& out = ports_.publisher;
  const std::unique_ptr<turnPublisher::changes> changes = out.changesOf(threadID);
  if (isBlankText(userText)) {
    tv::Error refused(std::string{kEmptyRequestText});
    co_return co_await failTurn(*changes, kEmptyRequestText, std::move(refused));
  }

  tv::Result<void> touched = co_await ports_.thread.touchThread(ctx, threadID);
  // The context is looked at before the result, here and after the history load: a cancel also
  // makes the call in flight fail, and that failure would otherwise be reported in place of the
  // cancel's reason.
  if (ctx.done()) co_return co_await endCancelled(*changes, ctx);
  if (!touched) co_return tv::fail(tv::Error::wrap("touch thread", std::move(touched.error())));
  co_await out.emitThinking(threadID);

  // The history is loaded before the user's text is published, because the text is appended to the
  // conversation by hand further down. Loaded afterwards, the history could already hold it, and
  // the model would read it twice.
  tv::Result<sizedHistory> history = co_await loadHistory(ctx, threadID);
  if (ctx.done()) co_return co_await endCancelled(*changes, ctx);
  if (!history) {
    // The text is copied out before the error is moved from. Watchers get the bare message, while
    // the caller's error carries the "load history" prefix.
    const std::string shown = history.error().message();
    tv::Error failure = tv::Error::wrap("load history", std::move(history.error()));
    co_return co_await failTurn(*changes, shown, std::move(failure));
  }
  co_await out.publishAgentMessage(threadID, "user", userText);

  // The conversation grows in the request itself from call to call, and
  // `context` keeps the request within the model's context.
  tv::messages::MessageRequest params = buildParams(std::move(history->messages), model);
  // The sizes describe the history's messages one for one. To keep the budget in step, each
  // push_back on `conversation` below is followed by context.added for the new message; a new
  // push_back needs the same.
  turnContext context({.tokens = contextTokens_, .answerTokens = maxTokens_},
                      requestBytesBeyondMessages(params), std::move(history->sizes));
  modelMessages& conversation = params.messages;
  conversation.push_back(Message{"user", {ContentBlock::textBlock(std::move(userText))}});
  context.added(conversation.back());

  // The handler refers to the emitter instead of owning it. Both live in this coroutine's frame,
  // which outlasts the model calls awaited from it.
  const textDeltaHandler forward = [&changes](std::string_view fragment) {
    return changes->emit(agentStreamEvent{.Type = "text_delta", .Text = fragment});
  };
  // Declared outside the loop so that a fallback model already tried is not tried again in a later
  // round. With fallbacks B and C, a first call that finds A unavailable moves on to B; if B fails
  // the same way in round four, C is next, and after C the turn fails.
  std::size_t nextFallback = 0;
  for (int call = 0; call < maxToolLoopIterations; ++call) {
    if (ctx.done()) co_return co_await endCancelled(*changes, ctx);
    streamResult answer;
    tv::Result<void> streamed = co_await streamWithFallback(ctx, threadID, context, params, forward,
                                                            turn, answer, nextFallback);
    if (!streamed && ctx.done()) {
      // What the watchers saw of this call is stored, so that the next
      // turn's history holds it.
      if (!answer.Text.empty()) {
        co_await out.publishAgentMessage(threadID, "assistant", answer.Text);
      }
      // Tool uses the cut call had completed are dropped with `answer`. None of them ran, so
      // storing the text alone leaves no tool use without its result.
      co_return co_await endCancelled(*changes, ctx);
    }
    if (!streamed) {
      const std::string shown = streamed.error().message();
      co_return co_await failTurn(*changes, shown, std::move(streamed.error()));
    }
    if (!answer.Text.empty()) {
      co_await out.publishAgentMessage(threadID, "assistant", answer.Text);
    }
    // Both conditions are needed: an answer that stopped for another reason, such as reaching its
    // token limit, ends the turn even when it holds completed tool uses. Those are neither run nor
    // stored.
    if (answer.ToolUses.empty() || answer.StopReason != "tool_use") {
      co_await changes->publish(agentStreamEvent{.Type = "end"});
      co_return tv::Result<void>{};
    }

    Message asked{"assistant", {}};
    // An answer may consist of tool uses alone, and the model API rejects an empty text block.
    if (!answer.Text.empty()) asked.content.push_back(ContentBlock::textBlock(answer.Text));
    for (const toolUseEvent& use : answer.ToolUses) {
      // Stays empty when the model sent no input or text that is not JSON. The round goes on
      // either way, since the tool below is given the raw text and not this value.
      std::optional<tv::json::Value> input;
      if (!use.ToolInput.empty()) {
        if (auto decoded = tv::json::decode<tv::json::Value>(use.ToolInput))
          input = std::move(*decoded);
      }
      asked.content.push_back(ContentBlock::toolUse(use.ToolUseID, use.ToolName, std::move(input)));
    }
    // The assistant's message with its tool uses has to stand directly before the user message
    // with their results: the model API refuses a tool use that the next message does not answer.
    conversation.push_back(std::move(asked));
    context.added(conversation.back());

    // One message collects the results of the whole round. The tools run one after another, so the
    // results keep the order of the tool uses.
    Message results{"user", {}};
    for (const toolUseEvent& use : answer.ToolUses) {
      // The tools whose event has not gone out are not stored: a tool use
      // is stored with its result, or not at all.
      if (ctx.done()) co_return co_await endCancelled(*changes, ctx);
      co_await changes->publish(agentStreamEvent{.Type = "tool_call", .ToolName = use.ToolName});
      tv::Result<std::string> ran =
          co_await callTool(ctx, turn.turn(), use.ToolUseID, use.ToolName, use.ToolInput);
      // A call the cancel cut short is stored with the cancel's reason.
      const std::string errorText =
          ran ? std::string() : (ctx.done() ? ctx.error() : ran.error()).message();
      // A failed tool does not fail the turn: its error text becomes the result, marked as an
      // error by `!ran`, and the model can react to it in the next round.
      const std::string& output = ran ? *ran : errorText;
      co_await out.publishToolCall(threadID, use.ToolUseID, use.ToolName, use.ToolInput, output,
                                   errorText);
      results.content.push_back(ContentBlock::toolResult(use.ToolUseID, output, !ran));
    }
    conversation.push_back(std::move(results));
    context.added(conversation.back());
  }
  // After round 25 the check at the top of the loop is not reached again, so a cancel during that
  // round's tools is caught here. Without this the turn would report too many rounds instead of
  // the cancel.
  if (ctx.done()) co_return co_await endCancelled(*changes, ctx);

  const tv::Error exceeded(tv::concat("anthropic: exceeded ", maxToolLoopIterations,
                                      " tool-use rounds without a final answer"));
  // A copy, because failTurn takes the failure by move while it still reads the message of
  // `exceeded` through a view.
  tv::Error failure = exceeded;
  co_return co_await failTurn(*changes, exceeded.message(), std::move(failure));
}

tv::messages::MessageRequest agentTurnRunner::buildParams(modelMessages history,
                                                          std::string_view model) const {
  // The prompt and the catalog are copied into the request, so the turn can grow its messages and
  // switch its model without touching the runner.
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

asio::awaitable<tv::Result<void>> agentTurnRunner::streamWithin(
    tv::Context ctx, turnContext& context, tv::messages::MessageRequest& params,
    const textDeltaHandler& onTextDelta, turnReport& turn, streamResult& answer) const {
  // Trims params.messages in place. What is dropped here stays dropped for the later calls of the
  // turn.
  if (tv::Result<void> fits = context.fit(params.messages); !fits) {
    co_return tv::fail(std::move(fits.error()));
  }
  tv::Result<void> streamed = co_await stream(ctx, params, onTextDelta, turn, answer);
  if (streamed || ctx.done()) co_return streamed;
  // Only a refusal for length yields counts; any other failure goes back unchanged for
  // streamWithFallback to judge.
  const std::optional<promptCounts> refused = promptTooLong(streamed.error());
  if (!refused) co_return streamed;
  ports_.observer.modelContextRetrying();
  // The budget has to learn the refusal's counts before it fits again, or the second request would
  // be measured by the same estimate that was just refused. There is one such retry: a second
  // refusal is returned as it is.
  context.learn(*refused);
  if (tv::Result<void> fits = context.fit(params.messages); !fits) {
    co_return tv::fail(std::move(fits.error()));
  }
  // The refusal came before any fragment: the answer starts again.
  answer = streamResult{};
  co_return co_await stream(ctx, params, onTextDelta, turn, answer);
}

namespace {

// A model call's failure: the call's own, or, once only its time limit has
// passed, that limit's.
tv::Error callFailure(const tv::Context& turn, const tv::Context& call, std::int64_t callMaxMs,
                      tv::Error failure) {
  // The call's context derives from the turn's, so it is also done when the turn ends. Only a
  // finished call inside a running turn means the time limit passed. With the default limit the
  // text then reads "model call longer than 900000 ms".
  if (!call.done() || turn.done()) return failure;
  return tv::Error(
      tv::ErrorKind::deadline_exceeded,
      tv::concat("anthropic: model call longer than ", callMaxMs, " ms (anthropic.call_max_ms)"));
}

}  // namespace

asio::awaitable<tv::Result<void>> agentTurnRunner::stream(
    tv::Context ctx, const tv::messages::MessageRequest& params,
    const textDeltaHandler& onTextDelta, turnReport& turn, streamResult& result) const {
  // Bounds the request, its retries and the whole answer: a model that
  // trickles a byte at a time never reaches the idle limit.
  const tv::Context call = ctx.withTimeout(tv::fromMilliseconds(callMaxMs_));
  // Outlives the meter, which reads the answer's usage at its end.
  std::unique_ptr<modelAnswer> began;
  modelCallMeter meter(ports_.observer, turn.turn(), turn.spent, prices_, params);
  tv::Result<std::unique_ptr<modelAnswer>> answer =
      co_await ports_.model.createStream(call, params, &meter);
  if (!answer) {
    tv::Error failure = callFailure(ctx, call, callMaxMs_, std::move(answer.error()));
    meter.failed(failure);
    co_return tv::fail(std::move(failure));
  }
  // Moved out of `answer` because locals are destroyed in reverse order: `answer` is declared
  // after the meter and would take the message away before the meter reads it.
  began = std::move(*answer);
  modelAnswer& events = *began;
  meter.streamBegan(events.message());

  // The stored answer is what was relayed, fragment by fragment, and nothing
  // else: each text block's text past what its start carried, which the
  // stream never relays. It is taken from the blocks once the call ends,
  // however it ends, rather than kept beside them while they grow.
  struct relayedPart {
    std::size_t block;
    // How many bytes the block's start already carried. If a block starts with "Hi" and grows to
    // "Hi there", this is 2 and the relayed text is " there".
    std::size_t from;
  };
  // Holds block positions, not pointers, since the list of blocks may move in memory as it grows.
  std::vector<relayedPart> relayed;
  // Appends to result.Text, so it must run exactly once on each way out of the loop; a second run
  // would double the text. Until then result.Text is empty, and streamWithFallback relies on the
  // final value to tell whether fragments went out.
  const auto takeRelayedText = [&] {
    const std::vector<tv::messages::AccumulatedBlock>& blocks = events.message().content();
    for (const relayedPart& part : relayed) {
      result.Text.append(std::string_view(blocks[part.block].text).substr(part.from));
    }
  };
  for (;;) {
    // Events already read are not handed on once the turn has ended.
    if (ctx.done()) {
      meter.failed(ctx.error());
      takeRelayedText();
      co_return tv::fail(ctx.error());
    }
    // Takes an event that has already been read without suspending, and waits only when there is
    // none.
    std::optional<tv::Result<const tv::messages::StreamEvent*>> event = events.nextRead();
    if (!event) event = co_await events.next();
    if (!*event) {
      tv::Error failure = callFailure(ctx, call, callMaxMs_, std::move(event->error()));
      meter.failed(failure);
      takeRelayedText();
      co_return tv::fail(std::move(failure));
    }
    const tv::messages::StreamEvent* const read = **event;
    // A null event without an error is the regular end of the stream.
    if (read == nullptr) break;
    meter.eventArrived(*read);
    if (read->type == tv::messages::EventType::content_block_start &&
        read->content_block.type == "text") {
      relayed.push_back({static_cast<std::size_t>(read->index), read->content_block.text.size()});
    }
    streamEvent translated = translateStreamEvent(*read, events.message());
    switch (translated.Kind) {
      case streamEventKind::end_turn:
        // This leaves only the switch. Reading goes on until the stream ends, so the events after
        // the stop reason still reach the meter.
        result.StopReason = std::move(translated.StopReason);
        break;
      case streamEventKind::tool_use:
        result.ToolUses.push_back(toolUseEvent{std::move(translated.ToolUseID),
                                               std::move(translated.ToolName),
                                               std::move(translated.ToolInput)});
        break;
      case streamEventKind::text_delta:
        meter.textArrived();
        // Without a handler the text is still metered here and still collected at the end of the
        // call.
        if (!onTextDelta) break;
        if (std::optional<asio::awaitable<void>> wait = onTextDelta(translated.Text)) {
          // Waiting here holds back the next read, so a full outbound queue slows the reading of
          // the answer instead of letting fragments pile up.
          co_await std::move(*wait);
        }
        break;
      case streamEventKind::none:
        break;
    }
  }
  takeRelayedText();
  co_return tv::Result<void>{};
}

asio::awaitable<tv::Result<void>> agentTurnRunner::streamWithFallback(
    tv::Context ctx, std::string_view threadID, turnContext& context,
    tv::messages::MessageRequest& params, const textDeltaHandler& onTextDelta, turnReport& turn,
    streamResult& answer, std::size_t& nextFallback) const {
  for (;;) {
    tv::Result<void> streamed =
        co_await streamWithin(ctx, context, params, onTextDelta, turn, answer);
    // Once a fragment has gone out the watchers have the first model's
    // words: another model would begin its answer after them.
    if (streamed || ctx.done() || !answer.Text.empty() ||
        !tv::messages::isUnavailable(streamed.error())) {
      co_return streamed;
    }
    // Passes over empty names and the model that just failed. With the list "", A, B and A
    // failing, the index goes from 0 to 2, B is tried and the index is left at 3, so a further
    // failure ends the search.
    while (
        nextFallback < fallbackModels_.size() &&
        (fallbackModels_[nextFallback].empty() || fallbackModels_[nextFallback] == params.model)) {
      ++nextFallback;
    }
    if (nextFallback == fallbackModels_.size()) co_return streamed;
    const std::string& next = fallbackModels_[nextFallback++];
    tv::logLine(tv::concat(name_, ": turn ", threadID, ": model ", params.model,
                           " unavailable; trying ", next));
    ports_.observer.modelFellBack(turn.turn(), params.model, next);
    // Set after the log line and the observer's report, which both name the model being left. The
    // request belongs to the turn, so later rounds keep this model.
    params.model = next;
    // The failed call relayed no text but may have left tool uses or a stop reason, which must not
    // mix with the next model's answer.
    answer = streamResult{};
  }
}

asio::awaitable<tv::Result<std::string>> agentTurnRunner::callTool(tv::Context ctx, turnID turn,
                                                                   std::string callID,
                                                                   std::string name,
                                                                   std::string input) const {
  // The limit lies on a derived context: when it passes, this call fails but the turn's own
  // context runs on, so answer() hands the model an error result and continues.
  const tv::Context limited = ctx.withTimeout(toolCallTimeout_);
  const auto started = std::chrono::steady_clock::now();
  // `name` is passed without a move because the report below still needs it; `input` is not used
  // again.
  tv::Result<std::string> output = co_await ports_.tools.callTool(limited, name, std::move(input));
  toolCallReport report{.turn = turn,
                        .tool = name,
                        .callID = callID,
                        .succeeded = output.has_value(),
                        .took = std::chrono::steady_clock::now() - started};
  if (!output) report.errorType = errorTypeOf(output.error());
  ports_.observer.toolCallEnded(report);
  // Cut here, before answer() publishes the output and adds it to the conversation, so both get
  // the same text. At the default limit, an output of 300000 bytes keeps at most its first 262144,
  // plus the line that tells of the cut.
  if (output) capToolOutput(*output, toolResultMaxBytes_);
  co_return output;
}

// ---- history ----

asio::awaitable<tv::Result<sizedHistory>> agentTurnRunner::loadHistory(tv::Context ctx,
                                                                       std::string threadID) const {
  tv::Result<std::vector<Envelope>> stored =
      co_await ports_.thread.threadMessages(ctx, std::move(threadID));
  if (!stored) co_return tv::fail(std::move(stored.error()));
  modelMessages thread = reconstructMessages(*stored);
  // The outputs are cut before sizeHistory measures the messages. The other way round, the sizes
  // would count bytes that are no longer sent, and more history than necessary would be dropped.
  capToolResults(thread, historyToolResultMaxBytes_);
  co_return sizeHistory(std::move(thread), maxHistoryMessages_, contextTokens_);
}

}  // namespace anthropic
