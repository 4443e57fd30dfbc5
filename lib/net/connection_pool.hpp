// The HTTP client's connections, grouped by origin (scheme, host, port and
// the proxy in between): kept open between requests, so that a request after
// warm-up pays no TCP or TLS handshake, and opened at a measured pace, so
// that a burst of requests neither overflows the server's queue of
// connections waiting to be accepted (a SYN it drops is sent again only a
// second later) nor opens more connections than it needs.
//
//   auto pool = std::make_shared<ConnectionPool>(limits);
//   Result<PooledConnection> conn = co_await pool->acquire(ctx, origin, target);
//   ...                                       // one whole exchange
//   pool->put(std::move(*conn));              // only when reusable; else drop it
//
// A request takes the origin's most recently used idle connection that is
// still open and quiet. When there is none, it waits in line, in arrival
// order, for the first connection that comes free: one dialled while it
// waits (for it or for a request before it) or one given back by an exchange
// that ended. Dials run while requests wait, at most maxDialsPerOrigin at a
// time and never beyond maxConnectionsPerOrigin open connections. The wait is
// bounded by the request's context: its end (the caller's cancel, the stop, a
// time limit) ends the wait with the context's error.
//
// Everything runs on the event loop's one thread; no locks. A connection is
// in the pool only while no request uses it, so a taker owns it outright. The
// pool is shared (std::shared_ptr): connections in use, waiting requests and
// dials under way keep it alive.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/transport.hpp"

namespace tv::net {

// One open connection to an origin (or to the proxy that forwards to it).
struct HttpConnection {
  explicit HttpConnection(OpenedTransport opened)
      : transport(std::move(opened.transport)), absoluteForm(opened.absoluteForm) {}

  Transport transport;
  // Requests through a forwarding proxy carry the absolute URL as target.
  bool absoluteForm = false;
  // Set when the connection was used before, rather than freshly dialled:
  // such a connection may have been closed by the server while it sat idle.
  bool reused = false;
  // Dialled over plain TCP, and the server has not answered on it yet: it
  // still counts among the origin's dials (see PoolLimits).
  bool opening = false;
  std::chrono::steady_clock::time_point idleSince;
};

struct PoolLimits {
  // Idle connections kept per origin; more are closed when they come back.
  // Enough for a busy moment: a hundred turns starting at once each open a
  // connection to the hub's API, and each needs one again a moment later
  // (touch, then history); closing the surplus would cost every turn a
  // second handshake.
  std::size_t maxIdlePerOrigin = 256;
  // An idle connection is closed once it has been idle this long: servers
  // drop idle connections after a while, and a stale one costs a failed
  // write. The pool sweeps them out, also when no request comes.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
  // Connections of one origin being opened at once (0 counts as 1): from
  // the dial until the server has shown that it accepted the connection,
  // by the TLS handshake or, for plain HTTP, by its first answer on it (the
  // server's kernel establishes a TCP connection before the server takes it
  // from its accept queue). A thousand turns starting at once would
  // otherwise open a thousand connections in one burst, and what the
  // server's accept queue cannot hold waits a second for its SYN to be
  // sent again.
  std::size_t maxDialsPerOrigin = 16;
  // Connections open to one origin, in use, idle or being dialled; a
  // request beyond it waits for one to come free. 0: no limit.
  std::size_t maxConnectionsPerOrigin = 0;
};

class ConnectionPool;
namespace internal {
struct PoolOrigin;
struct PoolWaiter;
struct PoolDial;
}  // namespace internal

// A connection taken from the pool for one exchange. Dropping it (reset()
// or its end) closes the connection and frees its place among the origin's
// connections; ConnectionPool::put gives it back instead.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& other) noexcept = default;
  // Closes the connection held before, if any.
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection() { reset(); }

  explicit operator bool() const { return connection_ != nullptr; }
  HttpConnection& operator*() const { return *connection_; }
  HttpConnection* operator->() const { return connection_.get(); }

  // Tells the pool that the server has answered on the connection, which
  // therefore no longer counts among the origin's dials.
  void answered();

  // Closes the connection, if any.
  void reset();

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, internal::PoolOrigin* origin,
                   std::unique_ptr<HttpConnection> connection)
      : pool_(std::move(pool)), origin_(origin), connection_(std::move(connection)) {}

  std::shared_ptr<ConnectionPool> pool_;
  internal::PoolOrigin* origin_ = nullptr;
  std::unique_ptr<HttpConnection> connection_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(PoolLimits limits = {});
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection of `origin` for one exchange, dialled to `target` when one
  // must be (plain http through a proxy is forwarded, not tunnelled), as the
  // header says. `fresh` takes only a newly dialled connection. Fails with
  // the context's error when `ctx` ends first, and with the dial's error
  // when a dial made for this request fails. A dial runs under the context
  // of the request it was made for; its connection still goes to whoever is
  // first in line when it opens.
  [[nodiscard]] boost::asio::awaitable<Result<PooledConnection>> acquire(Context ctx,
                                                                         std::string origin,
                                                                         Target target,
                                                                         bool fresh = false);

  // Gives back a connection whose last answer was read to its end and which
  // allows another request: to the first request in line, else to the idle
  // ones.
  void put(PooledConnection connection);

  // Idle connections, for tests and diagnostics.
  std::size_t idleCount() const;

 private:
  friend class PooledConnection;
  using Origin = internal::PoolOrigin;
  using Waiter = internal::PoolWaiter;

  [[nodiscard]] PooledConnection lease(Origin& origin, std::unique_ptr<HttpConnection> connection);
  [[nodiscard]] std::unique_ptr<HttpConnection> takeIdle(Origin& origin);
  void offer(Origin& origin, std::unique_ptr<HttpConnection> connection, bool dialled);
  void keepIdle(Origin& origin, std::unique_ptr<HttpConnection> connection);
  void drop(Origin& origin, std::unique_ptr<HttpConnection> connection);
  void opened(Origin& origin, HttpConnection& connection);
  void closed(Origin& origin);
  void startDials(Origin& origin);
  // `keepAlive` holds the pool while the dial runs.
  [[nodiscard]] boost::asio::awaitable<void> dial(std::shared_ptr<ConnectionPool> keepAlive,
                                                  Origin* origin,
                                                  std::shared_ptr<internal::PoolDial> claim,
                                                  Context ctx, Target target);
  void armSweep(const boost::asio::any_io_executor& executor);
  void sweep();

  PoolLimits limits_;
  // Origins stay for the pool's life: a client talks to a handful.
  std::map<std::string, std::unique_ptr<Origin>, std::less<>> origins_;
  // Closes idle connections past idleTimeout; armed while any is idle.
  std::optional<boost::asio::steady_timer> sweeper_;
  bool sweepArmed_ = false;
};

}  // namespace tv::net
