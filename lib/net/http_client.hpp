// The HTTP/1.1 client of the service: requests to http and https URLs over
// keep-alive connections pooled per origin, TLS that verifies the peer, the
// proxy from the environment, and answers whose body is read piece by piece.
//
//   HttpClient client({.timeout = std::chrono::seconds(15)});
//   Result<HttpResponse> response = co_await client.send(ctx, {"GET", url});
//   Result<std::string> body = co_await response->readAll();
//
// One client is shared by every task of the event loop's thread (no locks:
// nothing here is touched from another thread). Every exchange is bounded:
// the caller's context and the client's time limit both cover the wait for
// a connection, the dial, the request, the wait for the answer and the
// reading of its body. Connections are opened at the pool's pace (a few
// dials per origin at a time, requests waiting in arrival order for the
// first connection that comes free: connection_pool.hpp). A connection
// goes back to the pool only when its answer was read to the end and the
// server keeps it open; an answer dropped before its end closes its connection.
//
// The bytes held for an answer are bounded: its header by 64 KiB, the bytes
// read ahead of the parser by kMaxReadAhead (a line of the chunked framing
// that never ends fails with "answer line longer than 128 KiB"), the body
// by bodyLimit when it is set, and a body piece handed out by 16 KiB.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/connection_pool.hpp"

namespace tv::net {

// The most bytes read from the socket and not yet taken by the parser: the
// answer's header (at most 64 KiB) or one line of its framing, and a read's
// worth more.
inline constexpr std::size_t kMaxReadAhead = 128 * 1024;

struct HttpRequest {
  std::string method = "GET";
  // An absolute http or https URL.
  std::string url;
  // Sent as given, after Host (which the client sets from the URL).
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Sent with its length declared in advance, never chunked. An empty body
  // declares a length of 0 on POST, PUT and OPTIONS and nothing elsewhere.
  std::string body = {};
};

struct HttpClientOptions {
  // The longest one exchange may take, from the dial to the body's last byte.
  // Zero leaves the bound to the caller's context alone.
  std::chrono::steady_clock::duration timeout{};
  // The longest wait from the start of an exchange to the answer's header;
  // the body is not bound by it (an event stream may run long). Zero: no
  // such bound.
  std::chrono::steady_clock::duration headerTimeout{};
  // The longest the body may send no byte at all, from the answer's header
  // on; the body then fails as a cut one does. Zero: no such bound.
  std::chrono::steady_clock::duration idleTimeout{};
  // The most bytes of body an answer may have; a longer one fails with
  // "answer larger than <limit>", as soon as its declared length or the
  // bytes read show it. Zero: no such bound (an event stream, bounded by
  // what reads it).
  std::uint64_t bodyLimit = 0;
  PoolLimits pool = {};
};

// An answer whose header has arrived. Owns its connection until the body has
// been read to the end (the connection then goes back to the pool, or is
// closed when the server does not keep it) or until it is closed or
// destroyed, which closes an unfinished connection.
class HttpResponse {
 public:
  HttpResponse();
  ~HttpResponse();
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;

  unsigned status() const;
  const boost::beast::http::fields& headers() const;
  // The body's length as the server announced it, when it did.
  std::optional<std::uint64_t> contentLength() const;

  // The next piece of the body as it arrives, valid until the next call;
  // empty once the body has ended. Bounded by the context given to send()
  // and by the client's time limit. After a failure every call fails again.
  [[nodiscard]] boost::asio::awaitable<Result<std::string_view>> readSome();
  // The rest of the body.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> readAll();

  // Reads the rest of the body from what has already arrived, without
  // waiting for the network, and drops it: true once the body has ended
  // (the connection then goes back to the pool, as after readSome), false
  // when some of it has yet to come or cannot be read.
  bool discardArrived();

  // True once the body has been read to its end.
  bool finished() const;
  // Drops the answer: an unfinished connection is closed, never reused.
  void close();

  // Made by HttpClient::send.
  struct Exchange;
  explicit HttpResponse(std::unique_ptr<Exchange> exchange);

 private:
  std::unique_ptr<Exchange> exchange_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Takes a connection, sends the request and waits for the answer's header.
  // A failure to reach the server, the end of `ctx` and the time limits
  // (the header's covers the wait for a connection too) are failures; any HTTP
  // status is an answer. A pooled connection that turns out to have been
  // closed by the server before it answered is replaced by a new one once.
  // Errors read `METHOD "url": cause`.
  [[nodiscard]] boost::asio::awaitable<Result<HttpResponse>> send(Context ctx,
                                                                  HttpRequest request) const;

  // Idle pooled connections, for tests and diagnostics.
  std::size_t idleConnections() const { return pool_->idleCount(); }

 private:
  HttpClientOptions options_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace tv::net
