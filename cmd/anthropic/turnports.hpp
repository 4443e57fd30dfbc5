// What a turn needs of the world outside it, as four small interfaces: the
// thread as the hub stores it, the hub's read-only tools, the model, and the
// bus the turn publishes on (publications.hpp implements that one). The
// service gives the runner the real ones; tests give it plain fakes.
//
//   hubThreadStore store(hub);                      // hub: the restClient
//   hubToolBox tools(hub, cfg.ReplayToolMaxLimit);
//   std::unique_ptr<apiModelClient> model = newModelClient(cfg, {});
//
// Everything runs on the service's one event loop; every call runs under
// the context it is given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/anthropic/config.hpp"
#include "cmd/anthropic/restclient.hpp"
#include "cmd/anthropic/stream.hpp"
#include "cmd/anthropic/wire.hpp"
#include "lib/anthropic/client.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace anthropic {

// The thread as the hub stores it.
class threadStore {
 public:
  virtual ~threadStore() = default;
  // Keeps the thread alive on the hub.
  [[nodiscard]] virtual boost::asio::awaitable<tv::Result<void>> touchThread(
      tv::Context ctx, std::string threadID) = 0;
  // The envelopes the hub stored for the thread, oldest first.
  [[nodiscard]] virtual boost::asio::awaitable<tv::Result<std::vector<Envelope>>> threadMessages(
      tv::Context ctx, std::string threadID) = 0;
};

// The tools the model may call: each answers with a text for the model, or
// fails with a text the model reads.
class toolBox {
 public:
  virtual ~toolBox() = default;
  [[nodiscard]] virtual boost::asio::awaitable<tv::Result<std::string>> callTool(
      tv::Context ctx, std::string name, std::string input) = 0;
};

// One streamed answer of the model, read event by event (see
// tv::messages::EventStream, which the real one is).
class modelAnswer {
 public:
  virtual ~modelAnswer() = default;
  // The next event of what has been read, the end (nullptr) or a failure;
  // nothing when more must be read first, which next() does.
  [[nodiscard]] virtual std::optional<tv::Result<const tv::messages::StreamEvent*>> nextRead() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<tv::Result<const tv::messages::StreamEvent*>>
  next() = 0;
  // The answer accumulated so far.
  virtual const tv::messages::AccumulatedMessage& message() const = 0;
};

// The model: a request answered as a stream. `observer` hears the call's
// retries and its end, and is used only during the call.
class modelClient {
 public:
  virtual ~modelClient() = default;
  [[nodiscard]] virtual boost::asio::awaitable<tv::Result<std::unique_ptr<modelAnswer>>>
  createStream(tv::Context ctx, const tv::messages::MessageRequest& request,
               tv::messages::ClientObserver* observer) = 0;
};

// What a turn publishes on the bus, in the order it calls these. None
// fails: what cannot be encoded is logged or dropped, and each waits while
// the bus's outbound queue is full.
class turnPublisher {
 public:
  // The live events of one turn on its thread's changes topic.
  class changes {
   public:
    virtual ~changes() = default;
    // Queues the event and returns at once; hands back the wait when the
    // queue has no room, to be awaited before the next event.
    virtual std::optional<boost::asio::awaitable<void>> emit(const agentStreamEvent& ev) = 0;
    // emit(), waiting as long as it takes.
    boost::asio::awaitable<void> publish(const agentStreamEvent& ev);
  };

  virtual ~turnPublisher() = default;
  // The live events of a turn of `threadID`, made once a turn.
  virtual std::unique_ptr<changes> changesOf(std::string_view threadID) = 0;
  virtual boost::asio::awaitable<void> emitThinking(std::string_view threadID) = 0;
  virtual boost::asio::awaitable<void> publishAgentMessage(std::string_view threadID,
                                                           std::string_view role,
                                                           std::string_view text) = 0;
  virtual boost::asio::awaitable<void> publishToolCall(
      std::string_view threadID, std::string_view toolUseID, std::string_view toolName,
      std::string_view input, std::string_view output, std::string_view errorText) = 0;
};

// ---- the real ones ----

// The thread on the hub's REST API; `hub` must outlive it.
class hubThreadStore final : public threadStore {
 public:
  explicit hubThreadStore(const restClient& hub) : hub_(hub) {}
  boost::asio::awaitable<tv::Result<void>> touchThread(tv::Context ctx,
                                                       std::string threadID) override;
  boost::asio::awaitable<tv::Result<std::vector<Envelope>>> threadMessages(
      tv::Context ctx, std::string threadID) override;

 private:
  const restClient& hub_;
};

// The hub's read-only queries as the agent's tools (tools.hpp); a replay
// asks for at most `replayMaxLimit` events. `hub` must outlive it.
class hubToolBox final : public toolBox {
 public:
  hubToolBox(const restClient& hub, std::int64_t replayMaxLimit)
      : hub_(hub), replayMaxLimit_(replayMaxLimit) {}
  boost::asio::awaitable<tv::Result<std::string>> callTool(tv::Context ctx, std::string name,
                                                           std::string input) override;

 private:
  const restClient& hub_;
  std::int64_t replayMaxLimit_;
};

// The model API through tv::messages::Client.
class apiModelClient final : public modelClient {
 public:
  explicit apiModelClient(tv::messages::ClientOptions options) : client_(std::move(options)) {}
  boost::asio::awaitable<tv::Result<std::unique_ptr<modelAnswer>>> createStream(
      tv::Context ctx, const tv::messages::MessageRequest& request,
      tv::messages::ClientObserver* observer) override;

  // The URL every model request goes to.
  const std::string& endpoint() const { return client_.endpoint(); }
  // Model calls waiting to send (tv::messages::Client::callsWaiting).
  std::size_t callsWaiting() const { return client_.callsWaiting(); }
  // The earliest a new request may go (tv::messages::Client::notBefore).
  std::chrono::steady_clock::time_point notBefore() const { return client_.notBefore(); }

 private:
  tv::messages::Client client_;
};

// The model client of the configuration: its key, the pace of its
// connections, its stream idle limit when one is set, its retries and their
// longest wait, the shared backoff, the rate-limit headers and the bound on
// calls in flight; `options` may set
// the rest (tests shorten the retry waits).
[[nodiscard]] std::unique_ptr<apiModelClient> newModelClient(const Config& cfg,
                                                             tv::messages::ClientOptions options);

}  // namespace anthropic
