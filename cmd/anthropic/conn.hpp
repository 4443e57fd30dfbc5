// The hub connection: dials the bus, waits for the hub's first
// "control.ack", subscribes to this service's request topics, hands each
// request (and each cancel) to a handler and writes the outbound queue's
// commands (what waits goes out in one write of consecutive frames), then
// dials again with jittered exponential backoff whenever the connection
// fails, until the process context ends.
//
//   outboundQueue queue;
//   conn hub(queue, cfg.Name, handler);
//   co_await hub.reconnectLoop(processCtx, cfg);        // on the main task
//
// Everything here runs on the service's one event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "cmd/anthropic/busstats.hpp"
#include "cmd/anthropic/config.hpp"
#include "cmd/anthropic/outboundqueue.hpp"
#include "cmd/anthropic/wire.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/websocket.hpp"

namespace anthropic {

// Called on the reader's task for each accepted request or cancel, with the
// context given to reconnectLoop; the reader waits for it to return, so it
// must return at once (start a task and leave).
using RequestHandler = std::function<void(const tv::Context&, const ServiceRequest&)>;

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

  struct Options {
    Limits limits;
    // The most commands one write carries (and at most 64 KiB of frames).
    // Only a benchmark lowers it: 1 writes one frame per write.
    std::size_t writeBatch = outboundQueue::kCapacity;
  };

  // Writes what `queue` holds; `queue` must outlive the connection. Also
  // names the service in the event-identifier generator's log line.
  conn(outboundQueue& queue, std::string name, RequestHandler onRequest, Options options);
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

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
  // ends the connection with a "read: exception: ..." error. With
  // cfg.BusPingIntervalMs above 0, a hub that has sent no frame for that
  // long gets a ping, and one that sends none within as long again ends the
  // connection with "read: no frame from the hub for N ms" (N twice the
  // interval): a hub that stopped without closing its TCP connection is
  // noticed.
  boost::asio::awaitable<tv::Result<void>> connect(tv::Context ctx, const Config& cfg);

  const busStats& stats() const { return stats_; }

 private:
  boost::asio::awaitable<tv::Result<void>> readLoop(tv::Context ctx, tv::Context live,
                                                    std::shared_ptr<tv::net::WebSocket> socket);
  void dispatch(const tv::Context& ctx, std::string_view message);
  boost::asio::awaitable<void> writeLoop(tv::Context live,
                                         std::shared_ptr<tv::net::WebSocket> socket);
  // Pings a hub silent for `interval` and ends the connection, with the
  // reason in `silence`, when the hub stays silent for as long again.
  boost::asio::awaitable<void> keepAliveLoop(tv::Context live,
                                             std::shared_ptr<tv::net::WebSocket> socket,
                                             std::chrono::steady_clock::duration interval,
                                             std::optional<tv::Error>& silence);
  std::chrono::steady_clock::duration jittered(std::int64_t backoffMs);

  outboundQueue& queue_;
  std::string name_;
  RequestHandler onRequest_;
  const Limits limits_;
  const std::size_t writeBatch_;
  busStats stats_;
  // The connection identifier of the last first-ack; sent on later dials.
  std::string currentCid_;
  std::mt19937_64 random_;
};

// The connection for the service named `name`.
[[nodiscard]] std::unique_ptr<conn> newConn(outboundQueue& queue, std::string name,
                                            RequestHandler onRequest, conn::Options options = {});

}  // namespace anthropic
