// The hub connection: dials the bus, waits for the hub's first
// "control.ack", subscribes to this service's request topics, hands each
// request to a handler and writes queued publications (what waits in the
// queue goes out in one write of consecutive frames), then dials again with
// jittered exponential backoff whenever the connection fails, until the
// process context ends.
//
//   std::unique_ptr<conn> hub = newConn(loop.get_executor(), cfg.Name, handler);
//   co_await hub->reconnectLoop(processCtx, cfg);        // on the main task
//   co_await hub->publish(envelope);                     // from any turn task
//   if (!hub->tryQueue(command)) co_await hub->queue(std::move(command));
//
// Everything here runs on the service's one event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/anthropic/busstats.hpp"
#include "cmd/anthropic/config.hpp"
#include "cmd/anthropic/wire.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/websocket.hpp"

namespace anthropic {

// Called on the reader's task for each accepted request, with the context
// given to reconnectLoop; the reader waits for it to return, so it must
// return at once (start a task and leave).
using RequestHandler = std::function<void(const tv::Context&, const std::string& threadID,
                                          const AgentRequestPayload&)>;

class conn {
 public:
  // Time limits of a connection. The defaults are the service's; tests
  // lower them.
  struct Limits {
    std::chrono::milliseconds dial{45000};     // the whole dial
    std::chrono::milliseconds firstAck{5000};  // the hub's first message
    std::chrono::milliseconds write{5000};     // one queued command
    // A connection that lasted longer than this, dial included, brings the
    // backoff back to its base.
    std::chrono::milliseconds backoffReset{10000};
  };

  // How many commands wait in the outbound queue before publish suspends.
  static constexpr std::size_t kQueueCapacity = 256;

  conn(const boost::asio::any_io_executor& executor, std::string name, RequestHandler onRequest);
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // Queues a "pub" command carrying `env` for the next live connection. It
  // suspends while kQueueCapacity commands wait and never fails (an envelope
  // that cannot be encoded is dropped); whether a connection is live does
  // not matter. Commands are written in the order they were queued.
  boost::asio::awaitable<void> publish(Envelope env);

  // The same for a command already encoded (encodePublication), without a
  // coroutine: queues it and takes it from `command` when there is room and
  // nobody waits for room; otherwise false, and `command` is untouched, for
  // queue() to wait with.
  [[nodiscard]] bool tryQueue(std::string& command);
  boost::asio::awaitable<void> queue(std::string command);

  // An empty string to encode the next command into, with the storage of a
  // small one the writer has sent: a turn's text fragments then cost no
  // allocation of their own.
  [[nodiscard]] std::string commandBuffer();

  // Runs connections one after another until `ctx` ends, waiting
  // trunc((0.9 + 0.2 r) * backoff) ms between them; the backoff starts at
  // cfg.ReconnectBaseMs, doubles up to cfg.ReconnectMaxMs and goes back to
  // the base after a connection that lasted longer than limits.backoffReset.
  // A negative setting counts as 0, and the arithmetic saturates (a wait
  // too long for the clock is a wait for the context's end). Every failed
  // connection is logged; the end of the context is not.
  boost::asio::awaitable<void> reconnectLoop(tv::Context ctx, const Config& cfg);

  // One connection, from dial to end. Succeeds only when the connection
  // ended because `ctx` ended; any other end is an error ("dial: ...",
  // "handshake: ...", "expected control.ack, got type=...", "resubscribe
  // ...: ...", "read: ..."). An exception thrown by the request handler
  // ends the connection with a "read: exception: ..." error.
  boost::asio::awaitable<tv::Result<void>> connect(tv::Context ctx, const Config& cfg);

  // Commands queued or taken by a writer but not yet written.
  std::size_t commandsWaiting() const {
    return stats.commandsQueued - stats.commandsTaken + pending_.size();
  }

  Limits limits;
  busStats stats;
  // The most commands one write carries (and at most 64 KiB of frames). Only
  // a benchmark changes it: 1 writes one frame per write.
  std::size_t writeBatch = kQueueCapacity;

 private:
  // A command travels as its encoded text: encoded by its publisher, so
  // that the envelope it came from can be reused at once, and framed by the
  // writer.
  using Command = std::string;
  using Channel = boost::asio::experimental::channel<void(boost::system::error_code, Command)>;

  boost::asio::awaitable<tv::Result<void>> readLoop(tv::Context ctx, tv::Context live,
                                                    std::shared_ptr<tv::net::WebSocket> socket);
  void dispatch(const tv::Context& ctx, std::string_view message);
  boost::asio::awaitable<void> writeLoop(tv::Context live,
                                         std::shared_ptr<tv::net::WebSocket> socket);
  // The next command, waiting for one; nothing when `live` ends first.
  boost::asio::awaitable<std::optional<Command>> takeCommand(const tv::Context& live);
  // The next command without waiting: a pending one, else one from the
  // queue; nothing when none waits.
  std::optional<Command> takeWaiting();
  // Keeps the storage of small sent commands for commandBuffer; empties
  // `sent`.
  void keepSpare(std::vector<Command>& sent);
  std::chrono::steady_clock::duration jittered(std::int64_t backoffMs);

  std::string name_;
  RequestHandler onRequest_;
  Channel outbound_;
  // Commands a writer took from the queue but did not wholly hand to its
  // socket before its connection ended; the next writer sends them before
  // anything else, so they are neither lost nor overtaken.
  std::deque<Command> pending_;
  // The storage of sent commands, for commandBuffer.
  std::vector<Command> spare_;
  // The connection identifier of the last first-ack; sent on later dials.
  std::string currentCid_;
  std::mt19937_64 random_;
};

// Also names the service in the event-identifier generator's log line.
[[nodiscard]] std::unique_ptr<conn> newConn(const boost::asio::any_io_executor& executor,
                                            std::string name, RequestHandler onRequest);

}  // namespace anthropic
