// What the turns of this service publish on the bus, through the
// connection's outbound queue: on the thread's durable topic the messages
// and tool calls the hub stores ("agent.message", "agent.tool_call"), and on
// its live topics the thinking signal and the turn's events (text
// fragments, tool calls, the end or an error).
//
//   turnPublications out(bus, "anthropic", 86400);
//   co_await out.publishAgentMessage("t1", "user", "What is open?");
//   turnPublications::changeEmitter changes(out, "t1");  // one per turn
//   const turnPublications::runningTurn listed(out, changes);
//   co_await changes.publish(agentStreamEvent{.Type = "end"});
//
// None fails: an envelope that cannot be encoded is logged (messages) or
// dropped (live events), and each waits while the outbound queue is full.
// At the stop each running turn's last word is an error event; nothing
// published after it is queued. Everything runs on the service's one event
// loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/anthropic/conn.hpp"
#include "cmd/anthropic/stream.hpp"
#include "cmd/anthropic/wire.hpp"
#include "lib/json/json.hpp"

namespace anthropic {

class turnPublications {
 public:
  // Publishes through `hub`; `source` names this service in every
  // envelope; stored messages live `threadTTLSecs` on the hub.
  turnPublications(conn* hub, std::string source, std::int64_t threadTTLSecs);
  turnPublications(const turnPublications&) = delete;
  turnPublications& operator=(const turnPublications&) = delete;

  // Sets the connection once, before the first publication.
  void setConn(conn* hub) { conn_ = hub; }

  boost::asio::awaitable<void> publishAgentMessage(std::string_view threadID, std::string_view role,
                                                   std::string_view text);
  boost::asio::awaitable<void> publishToolCall(std::string_view threadID,
                                               std::string_view toolUseID,
                                               std::string_view toolName, std::string_view input,
                                               std::string_view output, std::string_view errStr);
  boost::asio::awaitable<void> emitThinking(std::string_view threadID);
  // An "error" event on the thread's live topic, also outside a turn (for a
  // request refused before its turn starts).
  boost::asio::awaitable<void> streamError(std::string_view threadID, std::string_view message);

  // The stop: every running turn publishes an "error" event with `reason`
  // (queued at once, or waiting for room in the queue), and from then on
  // nothing is queued, so that the error is each running turn's last word.
  // Later calls change nothing.
  void stop(std::string_view reason);

  // The live events of one turn. They go out on the thread's changes topic
  // in envelopes that differ only in identifier, time and payload, so one
  // envelope serves the whole turn: a text fragment costs one allocation,
  // the command it becomes, and no coroutine unless the outbound queue is
  // full.
  class changeEmitter {
   public:
    changeEmitter(const turnPublications& publications, std::string_view threadID);

    // Queues the event; hands back the wait when the queue has no room. An
    // event that cannot be encoded, or one made after the stop, is dropped.
    std::optional<boost::asio::awaitable<void>> emit(const agentStreamEvent& ev);
    // emit(), waiting as long as it takes.
    boost::asio::awaitable<void> publish(const agentStreamEvent& ev);
    // The turn's last event, at the stop: queued, or waiting for room on a
    // task of its own.
    void emitLast(const agentStreamEvent& ev);

   private:
    std::optional<boost::asio::awaitable<void>> queueEvent(const agentStreamEvent& ev);

    conn* conn_;
    const bool* stopped_;
    Envelope env_;
  };

  // Lists a turn's live events among the running turns while it answers,
  // for the stop. The list is shared with the registrations, which may
  // outlive the publications at exit.
  class runningTurn {
   public:
    runningTurn(const turnPublications& publications, changeEmitter& changes);
    runningTurn(const runningTurn&) = delete;
    runningTurn& operator=(const runningTurn&) = delete;
    ~runningTurn();

   private:
    using list = std::list<changeEmitter*>;
    std::shared_ptr<list> running_;
    list::iterator entry_;
  };

 private:
  // An envelope with a new identifier, the time, the protocol version and
  // this service as its source.
  Envelope newEnvelope(std::string_view type, std::string topic) const;
  boost::asio::awaitable<void> publishDurable(std::string_view threadID, std::string_view type,
                                              std::string_view role, tv::json::Raw payload);

  conn* conn_;
  std::string source_;
  std::int64_t threadTTLSecs_;
  std::shared_ptr<std::list<changeEmitter*>> running_ =
      std::make_shared<std::list<changeEmitter*>>();
  // Set by stop(): publications are dropped from then on.
  bool stopped_ = false;
};

// The payload of a "changes" envelope carrying `data` (absent: null), or {}
// when it cannot be encoded.
tv::json::Raw mustMarshalChanges(const tv::json::Raw& data);

}  // namespace anthropic
