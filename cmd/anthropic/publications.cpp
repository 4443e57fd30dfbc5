/*
 * Wraps what a turn says in envelopes and hands them to the connection by two paths. Live events
 * go through a changeEmitter, which rewrites its one envelope and gives back a wait only if the
 * queue is full; stored messages get a new envelope each and await the connection's publish().
 * Both paths check the stop flag, the emitters through a pointer into turnPublications, which must
 * therefore outlive their use. A runningTurn puts an emitter on the list that stop() walks before
 * it raises the flag.
 */
#include "cmd/anthropic/publications.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "lib/base/event_id.hpp"
#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;

// An emitter copies the connection pointer when it is built, so a later setConn() does not reach
// emitters that already exist.
turnPublications::turnPublications(conn* hub, std::string source, std::int64_t threadTTLSecs)
    : conn_(hub), source_(std::move(source)), threadTTLSecs_(threadTTLSecs) {}

// ---- the live events of a turn ----

turnPublications::changeEmitter::changeEmitter(const turnPublications& publications,
                                               std::string_view threadID)
    : conn_(publications.conn_),
      stopped_(&publications.stopped_),
      env_(publications.newEnvelope(
          "changes", tv::concat("changes.service.", publications.source_, ".", threadID))) {}

// Not a coroutine: the event is encoded before this returns, so the wait does not depend on `ev`.
// An empty result means queued or dropped alike.
std::optional<asio::awaitable<void>> turnPublications::changeEmitter::emit(
    const agentStreamEvent& ev) {
  if (*stopped_) return std::nullopt;
  return queueEvent(ev);
}

// Holds `ev` by reference and starts only when awaited, so a temporary event must be awaited in
// the expression that makes it.
asio::awaitable<void> turnPublications::changeEmitter::publish(const agentStreamEvent& ev) {
  if (std::optional<asio::awaitable<void>> wait = emit(ev)) co_await std::move(*wait);
}

// stop() is no coroutine and cannot wait, hence the detached task; it owns the encoded command and
// needs the connection, not this emitter.
void turnPublications::changeEmitter::emitLast(const agentStreamEvent& ev) {
  if (std::optional<asio::awaitable<void>> wait = queueEvent(ev)) {
    asio::co_spawn(conn_->executor(), std::move(*wait), asio::detached);
  }
}

std::optional<asio::awaitable<void>> turnPublications::changeEmitter::queueEvent(
    const agentStreamEvent& ev) {
  tv::newEventID(env_.ID);
  env_.TS = tv::nowUnixNanos();
  // The same bytes as mustMarshalChanges of the encoded event, written in
  // one pass, with room for the worst case of escaping (six bytes a byte).
  std::string& payload = env_.Payload.text;
  payload.clear();
  // A text of 10 bytes alone reserves 64 + 60 = 124 bytes.
  payload.reserve(64 + 6 * (ev.Text.size() + ev.Error.size() + ev.ToolName.size()));
  payload.append(R"({"data":)");
  if (!tv::json::encode(ev, payload)) return std::nullopt;
  payload.push_back('}');
  env_.Payload.markEncoded();

  // The envelope's other members take about 150 bytes.
  std::string command = conn_->commandBuffer();
  command.reserve(256 + env_.Source.size() + env_.Topic.size() + payload.size());
  if (!encodePublication(env_, command)) return std::nullopt;
  // Relies on tryQueue() leaving `command` whole when it refuses, since the same bytes are then
  // moved into the wait.
  if (conn_->tryQueue(command)) return std::nullopt;
  return conn_->queue(std::move(command));
}

// The list holds a bare pointer to `changes`, so the registration must be destroyed before the
// emitter: declare it after.
turnPublications::runningTurn::runningTurn(const turnPublications& publications,
                                           changeEmitter& changes)
    : running_(publications.running_), entry_(running_->insert(running_->end(), &changes)) {}

turnPublications::runningTurn::~runningTurn() {
  // Erasing from a std::list leaves the other entries' iterators valid, so turns may end in any
  // order.
  running_->erase(entry_);
}

void turnPublications::stop(std::string_view reason) {
  if (stopped_) return;
  // An emitter without a runningTurn gets no error event here; its later events are just dropped.
  for (changeEmitter* changes : *running_) {
    changes->emitLast(agentStreamEvent{.Type = "error", .Error = reason});
  }
  stopped_ = true;
}

asio::awaitable<void> turnPublications::streamError(std::string_view threadID,
                                                    std::string_view message) {
  changeEmitter changes(*this, threadID);
  co_await changes.publish(agentStreamEvent{.Type = "error", .Error = message});
}

// For source "anthropic" and thread "t1" the topic is "agent.anthropic.t1.thinking", not the
// emitter's "changes.service.anthropic.t1".
asio::awaitable<void> turnPublications::emitThinking(std::string_view threadID) {
  if (stopped_) co_return;
  Envelope env = newEnvelope("changes", tv::concat("agent.", source_, ".", threadID, ".thinking"));
  env.Payload = mustMarshalChanges(tv::json::Raw{});
  co_await conn_->publish(std::move(env));
}

tv::json::Raw mustMarshalChanges(const tv::json::Raw& data) {
  tv::Result<tv::json::Raw> payload = encodePayload(ChangesPayload{false, data});
  if (!payload) return tv::json::Raw{"{}"};
  return std::move(*payload);
}

// ---- the stored messages ----

Envelope turnPublications::newEnvelope(std::string_view type, std::string topic) const {
  Envelope env;
  env.ID = tv::newEventID();
  env.TS = tv::nowUnixNanos();
  env.Type = type;
  env.Version = kProtocolVersion;
  env.Source = source_;
  env.Topic = std::move(topic);
  return env;
}

// Both kinds of stored message end here, so the stop is checked once for them, after their payload
// is encoded.
asio::awaitable<void> turnPublications::publishDurable(std::string_view threadID,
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

asio::awaitable<void> turnPublications::publishAgentMessage(std::string_view threadID,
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

asio::awaitable<void> turnPublications::publishToolCall(
    std::string_view threadID, std::string_view toolUseID, std::string_view toolName,
    std::string_view input, std::string_view output, std::string_view errStr) {
  // `input` is taken as JSON text and goes in as Raw; the output and the error are plain strings.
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

}  // namespace anthropic
