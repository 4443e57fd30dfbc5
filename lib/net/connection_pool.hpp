// Idle keep-alive connections of the HTTP client, grouped by origin (scheme,
// host, port and the proxy in between), so that a request after warm-up pays
// no TCP or TLS handshake.
//
//   std::unique_ptr<HttpConnection> conn = pool.take(key);  // null: dial a new one
//   ...                                                     // one whole exchange
//   pool.put(key, std::move(conn));                         // only when reusable
//
// Everything runs on the event loop's one thread; no locks. A connection is
// in the pool only while no request uses it, so a taker owns it outright.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "lib/net/transport.hpp"

namespace tv::net {

// One open connection to an origin (or to the proxy that forwards to it).
struct HttpConnection {
  explicit HttpConnection(OpenedTransport opened)
      : transport(std::move(opened.transport)), absoluteForm(opened.absoluteForm) {}

  Transport transport;
  // Requests through a forwarding proxy carry the absolute URL as target.
  bool absoluteForm = false;
  // Set when the connection comes out of the pool rather than from a dial:
  // such a connection may have been closed by the server while it sat idle.
  bool reused = false;
  std::chrono::steady_clock::time_point idleSince;
};

struct PoolLimits {
  // Idle connections kept per origin; more are closed when they come back.
  // Enough for a busy moment: a hundred turns starting at once each open a
  // connection to the hub's API, and each needs one again a moment later
  // (touch, then history); closing the surplus would cost every turn a
  // second handshake.
  std::size_t maxIdlePerOrigin = 256;
  // An idle connection older than this is closed rather than reused: servers
  // drop idle connections after a while, and a stale one costs a failed write.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
};

class ConnectionPool {
 public:
  explicit ConnectionPool(PoolLimits limits = {}) : limits_(limits) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The most recently used idle connection of the origin that is still open
  // and has no unread bytes, or null. Stale ones met on the way are closed.
  [[nodiscard]] std::unique_ptr<HttpConnection> take(const std::string& origin);

  // Keeps a connection whose last response was read to its end and which
  // allows another request.
  void put(const std::string& origin, std::unique_ptr<HttpConnection> connection);

  std::size_t idleCount() const;

 private:
  PoolLimits limits_;
  // Per origin, oldest idle connection first.
  std::map<std::string, std::deque<std::unique_ptr<HttpConnection>>> idle_;
};

}  // namespace tv::net
