// What the turns of this service publish on the bus, through the outbound
// queue: on the thread's durable topic the messages and tool calls the hub
// stores ("agent.message", "agent.tool_call"), and on its live topics the
// thinking signal and the turn's events (text fragments, tool calls, the
// end or an error).
//
//   turnPublications out(queue, "anthropic", 86400);
//   co_await out.publishAgentMessage("t1", "user", "What is open?");
//   std::unique_ptr<turnPublisher::changes> changes = out.changesOf("t1");  // one per turn
//   co_await changes->publish(agentStreamEvent{.Type = "end"});
//
// None fails: an envelope that cannot be encoded is logged (messages) or
// dropped (live events), and each waits while the outbound queue is full.
// Everything runs on the service's one event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/anthropic/outboundqueue.hpp"
#include "cmd/anthropic/stream.hpp"
#include "cmd/anthropic/turnports.hpp"
#include "cmd/anthropic/wire.hpp"
#include "lib/json/json.hpp"

namespace anthropic {

class turnPublications final : public turnPublisher {
 public:
  // Publishes through `queue`, which must outlive it; `source` names this
  // service in every envelope; stored messages live `threadTTLSecs` on the
  // hub.
  turnPublications(outboundQueue& queue, std::string source, std::int64_t threadTTLSecs);
  turnPublications(const turnPublications&) = delete;
  turnPublications& operator=(const turnPublications&) = delete;

  std::unique_ptr<changes> changesOf(std::string_view threadID) override;
  boost::asio::awaitable<void> emitThinking(std::string_view threadID) override;
  boost::asio::awaitable<void> publishAgentMessage(std::string_view threadID, std::string_view role,
                                                   std::string_view text) override;
  boost::asio::awaitable<void> publishToolCall(std::string_view threadID,
                                               std::string_view toolUseID,
                                               std::string_view toolName, std::string_view input,
                                               std::string_view output,
                                               std::string_view errorText) override;

  // An "error" event on the thread's live topic, also outside a turn (for a
  // request refused before its turn starts).
  boost::asio::awaitable<void> streamError(std::string_view threadID, std::string_view message);

 private:
  class changeEmitter;

  // An envelope with a new identifier, the time, the protocol version and
  // this service as its source.
  Envelope newEnvelope(std::string_view type, std::string topic) const;
  boost::asio::awaitable<void> publishDurable(std::string_view threadID, std::string_view type,
                                              std::string_view role, tv::json::Raw payload);

  outboundQueue& queue_;
  std::string source_;
  std::int64_t threadTTLSecs_;
};

// Queues a "pub" command carrying `env`, waiting while the queue is full;
// an envelope that cannot be encoded is dropped.
boost::asio::awaitable<void> publishEnvelope(outboundQueue& queue, Envelope env);

// The payload of a "changes" envelope carrying `data` (absent: null), or {}
// when it cannot be encoded.
tv::json::Raw changesPayloadOrEmpty(const tv::json::Raw& data);

}  // namespace anthropic
