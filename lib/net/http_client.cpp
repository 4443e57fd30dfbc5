#include "lib/net/http_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <variant>

#include "lib/base/await.hpp"
#include "lib/base/deadline_watch.hpp"
#include "lib/base/duration.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/host_header.hpp"
#include "lib/net/loggable_url.hpp"
#include "lib/net/proxy.hpp"
#include "lib/net/socket_reader.hpp"
#include "lib/net/transport_stream.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A body comes out in pieces, which readSome hands out from a buffer of the
// exchange, filled from the socket through the read buffer. Both start small
// (a thousand event streams at once each hold both, and a trickle of events
// needs little) and double, up to these limits, after a piece or a read that
// came out at least half full: a sender that is ahead then costs fewer reads
// and pieces.
constexpr std::size_t kFirstPieceSize = 1024;
constexpr std::size_t kPieceLimit = 16 * 1024;
constexpr std::size_t kReadBufferLimit = 16 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The most one read of the body asks the socket for, as Beast's reads do.
constexpr std::size_t kLargestRead = 64 * 1024;
static_assert(kMaxReadAhead >= kHeaderLimit + kReadBufferLimit);

// The size after one that came out `used` full.
std::size_t grown(std::size_t size, std::size_t used, std::size_t limit) {
  return used >= size / 2 ? std::min(std::max(2 * size, size + 1), limit) : size;
}

// Connections are shared only between requests that would open the same one.
std::string originKey(const Target& target, const std::optional<ProxyEndpoint>& proxy) {
  std::string key = concat(target.scheme, "://", target.authority());
  if (proxy) key += concat(" via ", proxy->host, ':', proxy->port, ' ', proxy->authorization);
  return key;
}

// Why an exchange ended before its end: the caller's own reason, else the
// request's time limit, else the limit on the wait for the answer's header.
Error endedError(const Context& caller, const Context& exchange, const Context& waiting) {
  if (caller.done()) return caller.error();
  if (exchange.done()) return Error(ErrorKind::deadline_exceeded, "request time limit exceeded");
  if (waiting.done()) {
    return Error(ErrorKind::deadline_exceeded, "time limit on the answer's header exceeded");
  }
  return Error("the exchange has not ended");
}

// The failure of a read that the parser or the read buffer refused, named
// after the limit that refused it.
Error readFailure(const boost::system::error_code& ec, std::uint64_t bodyLimit) {
  if (ec == http::error::body_limit)
    return Error(concat("answer larger than ", byteSize(bodyLimit)));
  if (ec == http::error::buffer_overflow) {
    return Error(concat("answer line longer than ", byteSize(kMaxReadAhead)));
  }
  return Error::fromCode(ec);
}

// Takes the request's body rather than a copy of it: a model request carries
// the whole conversation.
http::request<http::string_body> buildMessage(HttpRequest&& request, const Target& target,
                                              const std::optional<ProxyEndpoint>& proxy) {
  http::request<http::string_body> message;
  message.version(11);
  const http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) {
    message.method_string(request.method);
  } else {
    message.method(verb);
  }
  message.set(http::field::host, hostHeader(target));
  for (const auto& [name, value] : request.headers) message.set(name, value);
  if (proxy && !proxy->authorization.empty() && !target.secure()) {
    // Only sent when the request itself goes to the proxy (absolute form);
    // buildMessage's caller drops it for direct and tunnelled connections.
    message.set(http::field::proxy_authorization, proxy->authorization);
  }
  message.body() = std::move(request.body);
  message.prepare_payload();
  return message;
}

}  // namespace

struct HttpResponse::Exchange {
  Exchange(Context callerContext, Context exchangeContext, std::shared_ptr<ConnectionPool> owner,
           PooledConnection conn, bool headRequest, const HttpClientOptions& options)
      : caller(std::move(callerContext)),
        context(std::move(exchangeContext)),
        pool(std::move(owner)),
        connection(std::move(conn)),
        bodyLimit(options.bodyLimit),
        idleTimeout(options.idleTimeout),
        head(headRequest) {
    newParser();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  void stopIdleWatch() { idleWatch.reset(); }

  // A parser for the next answer on the connection: the first one, or the
  // final one after an interim (1xx) answer.
  void newParser() {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    // Replays and event streams run long; the time limit bounds them, and
    // the body limit when there is one.
    if (bodyLimit > 0) {
      parser->body_limit(bodyLimit);
    } else {
      parser->body_limit(boost::none);
    }
    if (head) parser->skip(true);
  }

  // Reads answer headers until the final one. Interim answers (100
  // Continue, 103 Early Hints) precede it on the same connection and are
  // skipped; 101 is final. `answered` tells whether any header came.
  asio::awaitable<boost::system::error_code> readFinalHeader(const Context& bound, bool& answered) {
    for (;;) {
      boost::system::error_code ec =
          co_await io(bound, [&](auto& stream) -> asio::awaitable<boost::system::error_code> {
            auto [readError, read] =
                co_await http::async_read_header(stream, buffer, *parser, kAwait);
            co_return readError;
          });
      if (ec) co_return ec;
      answered = true;
      const unsigned status = parser->get().result_int();
      if (status / 100 != 1 || status == 101) co_return ec;
      newParser();
    }
  }

  // Runs one step of the exchange's start (the request, an answer's
  // header) on the connection, seen as one stream type: these happen once
  // an exchange. When `bound` (the exchange's context, or a child of it)
  // ends first, the socket is closed so that the step stops at once.
  template <class Step>
  asio::awaitable<boost::system::error_code> io(const Context& bound, Step step) {
    ContextRegistration stop = bound.onDone([this] {
      if (connection) closeTransport(connection->transport);
    });
    TransportStream stream(connection->transport);
    co_return co_await step(stream);
  }

  // Hands the parser what the buffer holds, reading from the socket while
  // it asks for more, as Beast's read_some does: ends once the parser made
  // progress or filled the body's piece, or with the read's failure. Each
  // socket read is watched by the idle time limit.
  asio::awaitable<boost::system::error_code> parseSome() {
    for (;;) {
      boost::system::error_code ec;
      if (buffer.size() > 0) {
        buffer.consume(parser->put(buffer.data(), ec));
        if (ec != http::error::need_more) co_return ec;
      }
      const std::size_t size = beast::read_size(buffer, kLargestRead);
      if (size == 0) co_return http::error::buffer_overflow;
      const auto space = buffer.prepare(size);
      if (idleWatch) idleWatch->watch(deadlineAfter(idleTimeout));
      auto [readError, read] = co_await reader.readSome(connection->transport, space);
      if (idleWatch) idleWatch->stop();
      buffer.commit(read);
      buffer.reserve(grown(buffer.capacity(), read, kReadBufferLimit));
      if (readError == asio::error::eof) {
        // The end of the stream ends a body that runs until it, and cuts
        // any other short.
        if (!parser->got_some()) co_return http::error::end_of_stream;
        ec = {};
        parser->put_eof(ec);
        co_return ec;
      }
      if (readError) co_return readError;
    }
  }

  // Called once the parser has seen the whole answer.
  void finish() {
    finished = true;
    stopIdleWatch();
    if (parser->keep_alive() && buffer.size() == 0 && !context.done()) {
      pool->put(std::move(connection));
    }
    connection.reset();
  }

  Context caller;
  Context context;
  std::shared_ptr<ConnectionPool> pool;
  PooledConnection connection;
  SocketReader reader;
  beast::flat_buffer buffer{kMaxReadAhead};
  std::optional<http::response_parser<http::buffer_body>> parser;
  // The buffer of body pieces, taken uncleared, and the size the next
  // piece gets.
  std::unique_ptr<char[]> chunk;
  std::size_t chunkSize = 0;
  std::size_t nextChunkSize = kFirstPieceSize;
  std::uint64_t bodyLimit = 0;
  std::chrono::steady_clock::duration idleTimeout{};
  bool head = false;
  bool finished = false;
  std::optional<Error> failure;
  // Set while the body is read under an idle time limit: one timer for the
  // whole body, not one a read. Each read watches until the limit from its
  // start, so that time the reader spends elsewhere (a turn waiting for
  // room to publish) does not count; one that waits the whole limit has its
  // connection closed.
  std::optional<DeadlineWatch> idleWatch;
  // Closes the connection when the exchange's context ends while the body
  // is read. Declared last: it goes first, before what its callback uses.
  ContextRegistration bodyStop;
};

namespace {

// Why reading the body failed: the end of a context, the idle time limit,
// or the read itself.
Error bodyFailure(const HttpResponse::Exchange& x, const boost::system::error_code& ec) {
  if (x.context.done()) return endedError(x.caller, x.context, x.context);
  if (x.idleWatch && x.idleWatch->expired()) {
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(x.idleTimeout);
    return Error(concat("no byte for ", idle.count(), " ms (idle time limit)"));
  }
  return readFailure(ec, x.bodyLimit);
}

}  // namespace

HttpResponse::HttpResponse() = default;
HttpResponse::~HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::HttpResponse(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}

unsigned HttpResponse::status() const {
  return exchange_ ? exchange_->parser->get().result_int() : 0;
}

const http::fields& HttpResponse::headers() const {
  static const http::fields none;
  return exchange_ ? exchange_->parser->get().base() : none;
}

std::optional<std::uint64_t> HttpResponse::contentLength() const {
  if (!exchange_) return std::nullopt;
  const auto length = exchange_->parser->content_length();
  if (!length) return std::nullopt;
  return *length;
}

bool HttpResponse::finished() const {
  return exchange_ && exchange_->finished;
}

void HttpResponse::close() {
  exchange_.reset();
}

asio::awaitable<Result<std::string_view>> HttpResponse::readSome() {
  if (!exchange_) co_return fail(Error("read response body: the answer is closed"));
  Exchange& x = *exchange_;
  if (x.failure) co_return fail(*x.failure);
  if (!x.chunk) {
    // One registration for the whole body rather than one per read: the
    // body of an event stream is read once for every event.
    x.bodyStop = x.context.onDone([&x] {
      if (x.connection) closeTransport(x.connection->transport);
    });
    if (x.idleTimeout > std::chrono::steady_clock::duration::zero() && !x.finished) {
      x.idleWatch.emplace(co_await asio::this_coro::executor, [&x] {
        if (x.connection) closeTransport(x.connection->transport);
      });
    }
  }
  // Grown here, not when the last piece came out: that piece is valid
  // until this call.
  if (x.chunkSize < x.nextChunkSize) {
    x.chunk = std::make_unique_for_overwrite<char[]>(x.nextChunkSize);
    x.chunkSize = x.nextChunkSize;
  }
  while (!x.finished) {
    auto& body = x.parser->get().body();
    body.data = x.chunk.get();
    body.size = x.chunkSize;
    boost::system::error_code ec = co_await x.parseSome();
    if (ec == http::error::need_buffer) ec = {};
    if (x.context.done() || ec) {
      x.connection.reset();
      x.failure = Error::wrap("read response body", bodyFailure(x, ec));
      x.stopIdleWatch();
      co_return fail(*x.failure);
    }
    const std::size_t produced = x.chunkSize - body.size;
    x.nextChunkSize = grown(x.chunkSize, produced, kPieceLimit);
    if (x.parser->is_done()) x.finish();
    if (produced > 0) co_return std::string_view(x.chunk.get(), produced);
  }
  co_return std::string_view{};
}

bool HttpResponse::discardArrived() {
  if (!exchange_) return false;
  Exchange& x = *exchange_;
  if (x.finished) return true;
  if (x.failure || !x.connection) return false;
  char sink[1024];
  while (!x.parser->is_done()) {
    auto& body = x.parser->get().body();
    body.data = sink;
    body.size = sizeof sink;
    boost::system::error_code ec;
    const std::size_t used = x.parser->put(x.buffer.data(), ec);
    x.buffer.consume(used);
    if (ec == http::error::need_buffer) continue;
    // need_more: the rest has not arrived; anything else is a broken body,
    // which readSome would report.
    if (ec || used == 0) return false;
  }
  x.finish();
  return true;
}

asio::awaitable<Result<std::string>> HttpResponse::readAll() {
  std::string all;
  for (;;) {
    Result<std::string_view> piece = co_await readSome();
    if (!piece) co_return fail(std::move(piece.error()));
    if (piece->empty()) co_return all;
    all.append(*piece);
  }
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), pool_(std::make_shared<ConnectionPool>(options.pool)) {}

asio::awaitable<Result<HttpResponse>> HttpClient::send(Context ctx, HttpRequest request) const {
  const std::string what = concat(request.method, ' ', quote(loggableURL(request.url)));
  Result<ParsedURL> url = parseURL(request.url);
  if (!url) co_return fail(Error::wrap(what, std::move(url.error())));
  const Target& target = url->target;
  if (target.scheme != "http" && target.scheme != "https") {
    co_return fail(Error::wrap(what, Error(concat("unsupported scheme ", quote(target.scheme)))));
  }

  const Context exchange = options_.timeout > std::chrono::steady_clock::duration::zero()
                               ? ctx.withTimeout(options_.timeout)
                               : ctx.withCancel();
  // Bounds the dial, the request and the wait for the answer's header.
  const Context waiting = options_.headerTimeout > std::chrono::steady_clock::duration::zero()
                              ? exchange.withTimeout(options_.headerTimeout)
                              : exchange;
  Result<std::optional<ProxyEndpoint>> chosen = proxyFor(target.scheme, target.host, target.port);
  if (!chosen) co_return fail(Error::wrap(what, std::move(chosen.error())));
  const std::optional<ProxyEndpoint>& proxy = *chosen;
  const std::string origin = originKey(target, proxy);
  http::request<http::string_body> message = buildMessage(std::move(request), target, proxy);
  const std::string absoluteTarget =
      concat(target.scheme, "://", hostHeader(target), url->pathAndQuery);

  for (int attempt = 0;; ++attempt) {
    // A retry takes a newly dialled connection: the pooled one it replaces
    // was closed by the server, and others pooled with it may have been.
    Result<PooledConnection> taken = co_await pool_->acquire(waiting, origin, target, attempt > 0);
    if (!taken) {
      Error cause = std::move(taken.error());
      if (waiting.done()) cause = endedError(ctx, exchange, waiting);
      co_return fail(Error::wrap(what, std::move(cause)));
    }
    PooledConnection connection = std::move(*taken);
    const bool reused = connection->reused;
    if (connection->absoluteForm) {
      message.target(absoluteTarget);
    } else {
      message.target(url->pathAndQuery);
      message.erase(http::field::proxy_authorization);
    }

    auto x =
        std::make_unique<HttpResponse::Exchange>(ctx, exchange, pool_, std::move(connection),
                                                 message.method() == http::verb::head, options_);
    boost::system::error_code ec =
        co_await x->io(waiting, [&](auto& stream) -> asio::awaitable<boost::system::error_code> {
          auto [writeError, written] = co_await http::async_write(stream, message, kAwait);
          co_return writeError;
        });
    bool answered = false;
    if (!ec) ec = co_await x->readFinalHeader(waiting, answered);
    // The server took the connection: it no longer counts among the dials.
    if (answered) x->connection.answered();
    if (waiting.done()) co_return fail(Error::wrap(what, endedError(ctx, exchange, waiting)));
    if (ec) {
      // A kept-alive connection may have been closed by the server just as
      // it was taken: nothing of an answer came back, so the request is
      // sent again once on a new connection.
      if (reused && !answered && !x->parser->got_some()) continue;
      co_return fail(Error::wrap(what, readFailure(ec, options_.bodyLimit)));
    }
    if (x->parser->is_done()) x->finish();
    co_return HttpResponse(std::move(x));
  }
}

}  // namespace tv::net
