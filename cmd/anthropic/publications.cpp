/*
 * Turns what happens in a turn into envelopes, encodes each as a command and puts it on the
 * outbound queue. Stored messages and tool calls pass through publishDurable, which adds the
 * durable flag, lifetime and metadata to what newEnvelope fills in; live events go through a
 * changeEmitter, which keeps one envelope and rewrites it per event. On both paths tryPush comes
 * first, and the suspending push is used only when it refuses, so order among publishers is left
 * to the queue.
 */
#include "cmd/anthropic/publications.hpp"

#include <utility>

#include "lib/base/event_id.hpp"
#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;

turnPublications::turnPublications(outboundQueue& queue, std::string source,
                                   std::int64_t threadTTLSecs)
    : queue_(queue), source_(std::move(source)), threadTTLSecs_(threadTTLSecs) {}

asio::awaitable<void> publishEnvelope(outboundQueue& queue, Envelope env) {
  outboundQueue::Command command;
  if (!encodePublication(env, command)) co_return;
  // tryPush leaves the command untouched when it returns false, so it can still be moved into push
  // below.
  if (queue.tryPush(command)) co_return;
  co_await queue.push(std::move(command));
}

// ---- the live events of a turn ----

// The events of one turn go out on the thread's changes topic in envelopes
// that differ only in identifier, time and payload, so one envelope serves
// the whole turn: a text fragment costs one allocation, the command it
// becomes, and no coroutine unless the outbound queue is full.
class turnPublications::changeEmitter final : public turnPublisher::changes {
 public:
  // Copies what it needs into its own envelope and keeps a reference to the queue only, so it is
  // the queue that must outlive the emitter.
  changeEmitter(const turnPublications& publications, std::string_view threadID)
      : queue_(publications.queue_),
        env_(publications.newEnvelope(
            "changes", tv::concat("changes.service.", publications.source_, ".", threadID))) {}

  // An event that cannot be encoded is dropped.
  std::optional<asio::awaitable<void>> emit(const agentStreamEvent& ev) override {
    // The identifier and time are renewed for each event; type, topic and source stay as the
    // constructor set them.
    tv::newEventID(env_.ID);
    env_.TS = tv::nowUnixNanos();
    // The same bytes as changesPayloadOrEmpty of the encoded event, written
    // in one pass, with room for the worst case of escaping (six bytes a
    // byte).
    std::string& payload = env_.Payload.text;
    payload.clear();
    // A five-byte text with no error or tool name reserves 64 + 30 = 94 bytes. The string is kept
    // between events, so a later event that needs no more room finds it already there.
    payload.reserve(64 + 6 * (ev.Text.size() + ev.Error.size() + ev.ToolName.size()));
    payload.append(R"({"data":)");
    // A failed encoding may leave half a payload behind; the clear at the start of the next emit
    // discards it.
    if (!tv::json::encode(ev, payload)) return std::nullopt;
    payload.push_back('}');
    env_.Payload.markEncoded();

    // The envelope's other members take about 150 bytes.
    outboundQueue::Command command = queue_.commandBuffer();
    command.reserve(256 + env_.Source.size() + env_.Topic.size() + payload.size());
    if (!encodePublication(env_, command)) return std::nullopt;
    // nullopt means there is nothing to wait for, whether the event was queued or dropped; the
    // caller is not told which.
    if (queue_.tryPush(command)) return std::nullopt;
    // push takes the command by value, so the awaitable owns it and this emitter may be reused
    // meanwhile. The coroutine does not start until awaited: destroying the awaitable unawaited
    // means the event is never queued.
    return queue_.push(std::move(command));
  }

 private:
  outboundQueue& queue_;
  Envelope env_;
};

std::unique_ptr<turnPublisher::changes> turnPublications::changesOf(std::string_view threadID) {
  return std::make_unique<changeEmitter>(*this, threadID);
}

// Both views are read only once the coroutine runs, so the text behind them must live until it is
// awaited to its end. The emitter sits in the coroutine's frame and so lasts through the wait.
asio::awaitable<void> turnPublications::streamError(std::string_view threadID,
                                                    std::string_view message) {
  changeEmitter emitter(*this, threadID);
  co_await emitter.publish(agentStreamEvent{.Type = "error", .Error = message});
}

asio::awaitable<void> turnPublications::emitThinking(std::string_view threadID) {
  // The type is "changes" as for the turn's events, but the topic is another: source "anthropic"
  // and thread "t1" give "agent.anthropic.t1.thinking".
  Envelope env = newEnvelope("changes", tv::concat("agent.", source_, ".", threadID, ".thinking"));
  env.Payload = changesPayloadOrEmpty(tv::json::Raw{});
  co_await publishEnvelope(queue_, std::move(env));
}

tv::json::Raw changesPayloadOrEmpty(const tv::json::Raw& data) {
  tv::Result<tv::json::Raw> payload = encodePayload(ChangesPayload{false, data});
  if (!payload) return tv::json::Raw{"{}"};
  return std::move(*payload);
}

// ---- the stored messages ----

Envelope turnPublications::newEnvelope(std::string_view type, std::string topic) const {
  // Sets nothing about durability; publishDurable adds that for the envelopes the hub is to store.
  Envelope env;
  env.ID = tv::newEventID();
  env.TS = tv::nowUnixNanos();
  env.Type = type;
  env.Version = kProtocolVersion;
  env.Source = source_;
  env.Topic = std::move(topic);
  return env;
}

asio::awaitable<void> turnPublications::publishDurable(std::string_view threadID,
                                                       std::string_view type, std::string_view role,
                                                       tv::json::Raw payload) {
  Envelope env = newEnvelope(type, tv::concat("agent.", threadID));
  // Unlike the live topics, the one above leaves out the source: thread "t1" publishes on
  // "agent.t1" whichever service sends it.
  env.Durable = true;
  env.TTL = threadTTLSecs_;
  env.PersistentMeta = {{"role", std::string(role)}, {"thread_id", std::string(threadID)}};
  env.Payload = std::move(payload);
  co_await publishEnvelope(queue_, std::move(env));
}

asio::awaitable<void> turnPublications::publishAgentMessage(std::string_view threadID,
                                                            std::string_view role,
                                                            std::string_view text) {
  AgentMessagePayload message{std::string(role), std::string(text)};
  tv::Result<tv::json::Raw> payload = encodePayload(message);
  // Losing a message is logged, unlike a lost live event, and the coroutine ends normally, so the
  // turn goes on.
  if (!payload) {
    tv::logLine(tv::concat(source_, ": agent: marshal agent.message: ", payload.error().message()));
    co_return;
  }
  co_await publishDurable(threadID, "agent.message", role, std::move(*payload));
}

asio::awaitable<void> turnPublications::publishToolCall(
    std::string_view threadID, std::string_view toolUseID, std::string_view toolName,
    std::string_view input, std::string_view output, std::string_view errorText) {
  // The input is handed over as JSON already encoded, while output and error text are plain
  // strings for the encoder to quote.
  AgentToolCallPayload call{std::string(toolName), std::string(toolUseID),
                            tv::json::Raw{std::string(input)}, std::string(output),
                            std::string(errorText)};
  tv::Result<tv::json::Raw> payload = encodePayload(call);
  if (!payload) {
    tv::logLine(
        tv::concat(source_, ": agent: marshal agent.tool_call: ", payload.error().message()));
    co_return;
  }
  // The caller gives no role for a tool call; it is stored under "assistant".
  co_await publishDurable(threadID, "agent.tool_call", "assistant", std::move(*payload));
}

}  // namespace anthropic
