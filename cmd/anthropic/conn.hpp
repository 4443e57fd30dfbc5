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

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/anthropic/busstats.hpp"
#include "cmd/anthropic/config.hpp"
#include "cmd/anthropic/waitlist.hpp"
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

  // How many commands the outbound queue holds: queued ones not yet handed
  // to a connection, and those a connection took but has not wholly
  // written (they go first on the next connection when it ends under
  // them). A publisher waits while it is full, and only then.
  static constexpr std::size_t kQueueCapacity = 256;

  // The writer's frame buffer keeps at most this much storage from one
  // write to the next: a write of queued commands stops taking more at 64
  // KiB, so only a single large command (a tool's long result) grows it
  // past this, and its storage is given back after its write.
  static constexpr std::size_t kFrameBufferKeep = 256 * 1024;

  conn(const boost::asio::any_io_executor& executor, std::string name, RequestHandler onRequest);
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // Queues a "pub" command carrying `env` for the next live connection. It
  // suspends while the queue is full and never fails (an envelope that
  // cannot be encoded is dropped); whether a connection is live does not
  // matter. Commands are written in the order they were queued.
  boost::asio::awaitable<void> publish(Envelope env);

  // The same for a command already encoded (encodePublication), without a
  // coroutine: queues it and takes it from `command` when there is room and
  // nobody waits for room; otherwise false, and `command` is untouched, for
  // queue() to wait with. Queuing allocates nothing.
  [[nodiscard]] bool tryQueue(std::string& command);
  boost::asio::awaitable<void> queue(std::string command);

  // An empty string to encode the next command into, with the storage of a
  // small one the writer has sent: a turn's text fragments then cost no
  // allocation of their own.
  [[nodiscard]] std::string commandBuffer();

  // Suspends until every command queued before the call has left the
  // queue (written whole to a connection, or lost to a write that ran out
  // of its time limit), or until `deadline`; true in the first case. A
  // queue that the process leaves behind at its end never empties: bound
  // the wait.
  [[nodiscard]] boost::asio::awaitable<bool> waitUntilWritten(
      std::chrono::steady_clock::time_point deadline);

  // Commands in the outbound queue: queued, or taken by a writer but not
  // yet wholly written.
  std::size_t commandsWaiting() const { return size_; }

  // The storage the writer's frame buffer holds between writes, for tests.
  std::size_t frameBufferCapacity() const { return frames_.capacity(); }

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

  // The event loop everything here runs on.
  const boost::asio::any_io_executor& executor() const { return executor_; }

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

  boost::asio::awaitable<tv::Result<void>> readLoop(tv::Context ctx, tv::Context live,
                                                    std::shared_ptr<tv::net::WebSocket> socket);
  void dispatch(const tv::Context& ctx, std::string_view message);
  boost::asio::awaitable<void> writeLoop(tv::Context live,
                                         std::shared_ptr<tv::net::WebSocket> socket);

  // The queue's i-th oldest command.
  Command& queued(std::size_t i) { return ring_[(oldest_ + i) % kQueueCapacity]; }
  // Appends to a queue that has room, and wakes the writer.
  void push(Command&& command);
  // Removes the `count` oldest commands, which have left for good, keeping
  // the storage of small ones for commandBuffer; then lets publishers in
  // and wakes those waiting for the writes.
  void removeOldest(std::size_t count);
  std::chrono::steady_clock::duration jittered(std::int64_t backoffMs);

  boost::asio::any_io_executor executor_;
  std::string name_;
  RequestHandler onRequest_;
  // The outbound queue, oldest first, in a ring. The writer frames its
  // oldest commands in place and removes them once written, so that those
  // a connection's end cuts off stay first in line, counted, for the next.
  std::array<Command, kQueueCapacity> ring_;
  std::size_t oldest_ = 0;
  std::size_t size_ = 0;
  // Commands queued and commands gone from the queue, since the start.
  std::uint64_t queuedCount_ = 0;
  std::uint64_t removedCount_ = 0;
  // Publishers waiting for room, each with its command.
  waitList<Command> roomWaiters_;
  // Callers of waitUntilWritten, each with the queued count it waits for;
  // later ones never wait for less.
  waitList<std::uint64_t> writtenWaiters_;
  // The writer's wake-up while it waits for a command; null otherwise.
  boost::asio::steady_timer* writerWake_ = nullptr;
  // The frames of the write under way.
  std::string frames_;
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
