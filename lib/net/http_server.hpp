// A small HTTP/1.1 server for the service's own endpoints (metrics, health):
// plain TCP on one listening address, every request answered by one handler
// on the event loop's thread.
//
//   Result<std::unique_ptr<HttpServer>> server = HttpServer::listen(executor, "127.0.0.1:9464",
//       [](const ServerRequest& r) { return ServerResponse{200, "text/plain", "ok"}; });
//   co_spawn(executor, (*server)->serve(ctx), detached);   // until ctx ends
//
// Bounded on every side, since anyone who can reach the address may call it:
// a request (its header and body together, as they come on the wire) of at
// most maxRequestBytes, else 413 and the connection closes; each request
// must arrive within readTimeout of the wait for it and each answer be taken
// within the same time, else the connection closes; at most maxConnections
// at once. A connection accepted while that many are open makes room: the
// open one that has sent the fewest bytes for the time it has been open is
// closed, so clients that send slowly cannot keep a quick one (a health
// probe) out. A connection is kept for further requests while the client
// asks for it. The handler is called synchronously and must not block.
// Nothing here is touched from another thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tv::net {

namespace internal {
struct HttpServerState;
}  // namespace internal

struct ServerRequest {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target as sent: path and query
};

struct ServerResponse {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body = {};
};

using ServerHandler = std::function<ServerResponse(const ServerRequest&)>;

struct HttpServerOptions {
  std::size_t maxRequestBytes = 8 * 1024;
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(10);
  std::size_t maxConnections = 64;
};

class HttpServer {
 public:
  // Listens on "HOST:PORT": HOST a literal IPv4 address or an IPv6 address
  // in brackets, PORT a decimal port (0: one the system picks). Fails with
  // the reason for an address that does not parse or cannot be bound.
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> listen(
      const boost::asio::any_io_executor& executor, std::string_view address, ServerHandler handler,
      HttpServerOptions options = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // The address bound, with the port the system picked.
  boost::asio::ip::tcp::endpoint endpoint() const;

  // Accepts and serves connections until `ctx` ends, then closes the
  // listener and every open connection. Call once.
  boost::asio::awaitable<void> serve(Context ctx);

 private:
  explicit HttpServer(std::shared_ptr<internal::HttpServerState> state);
  std::shared_ptr<internal::HttpServerState> state_;
};

// "HOST:PORT" as HttpServer::listen reads it.
[[nodiscard]] Result<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view address);

}  // namespace tv::net
