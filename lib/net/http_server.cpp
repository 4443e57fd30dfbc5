#include "lib/net/http_server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <limits>
#include <list>

#include "lib/base/await.hpp"
#include "lib/base/strings.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// One open connection, as the server weighs it when it is full. Made when
// the connection is accepted, so that it counts before its task runs.
struct ConnectionSlot {
  explicit ConnectionSlot(tcp::socket socket) : stream(std::move(socket)) {}

  beast::tcp_stream stream;
  Clock::time_point accepted = Clock::now();
  // Bytes the client has sent on it so far.
  std::uint64_t received = 0;
  // Closed to make room: no longer counted.
  bool evicted = false;

  // Whether it has sent fewer bytes for its time open than `other`, a first
  // byte counted before it came (so that a connection just accepted is not
  // the slowest); of two that sent alike, the older.
  bool slowerThan(const ConnectionSlot& other, Clock::time_point now) const {
    const double age = std::chrono::duration<double>(now - accepted).count();
    const double otherAge = std::chrono::duration<double>(now - other.accepted).count();
    const double rate = static_cast<double>(received + 1) * otherAge;
    const double otherRate = static_cast<double>(other.received + 1) * age;
    return rate < otherRate || (rate == otherRate && accepted < other.accepted);
  }
};

}  // namespace

struct internal::HttpServerState {
  HttpServerState(const asio::any_io_executor& executor, ServerHandler serve,
                  HttpServerOptions limits)
      : acceptor(executor), handler(std::move(serve)), options(limits) {}

  // Closes the connection that has sent the least for the time it has been
  // open, to make room for a new one; false when there is none to close.
  bool evictSlowest() {
    const Clock::time_point now = Clock::now();
    ConnectionSlot* slowest = nullptr;
    for (ConnectionSlot& slot : open) {
      if (slot.evicted) continue;
      if (slowest == nullptr || slot.slowerThan(*slowest, now)) slowest = &slot;
    }
    if (slowest == nullptr) return false;
    slowest->evicted = true;
    --connections;
    boost::system::error_code ignored;
    slowest->stream.socket().close(ignored);
    return true;
  }

  tcp::acceptor acceptor;
  ServerHandler handler;
  HttpServerOptions options;
  // Open connections, evicted ones aside.
  std::size_t connections = 0;
  // Every connection whose task has not ended, oldest first.
  std::list<ConnectionSlot> open;
};

// Splits at the last colon: "[::1]:8080" gives host "::1" and port 8080, while "::1:8080" is
// refused because its host part still holds colons. Names are not resolved, and an empty host
// fails as an address.
Result<tcp::endpoint> parseListenAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(concat("no port in ", address));
  std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail(concat("an IPv6 address goes in brackets: ", address));
  }
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars takes no sign or space and stops at the first non-digit, so "80x" fails on end;
  // 70000 fits unsigned and is caught by the range check. Port 0 passes: the system then picks a
  // port, which endpoint() reports.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > std::numeric_limits<std::uint16_t>::max()) {
    return fail(concat("bad port in ", address));
  }
  boost::system::error_code parsed;
  const asio::ip::address ip = asio::ip::make_address(std::string(host), parsed);
  if (parsed) return fail(concat("not an IP address: ", host));
  return tcp::endpoint(ip, static_cast<std::uint16_t>(port));
}

HttpServer::HttpServer(std::shared_ptr<internal::HttpServerState> state)
    : state_(std::move(state)) {}

// Closing the acceptor ends a pending accept, and with it serve. Connections already running go on
// until they finish or their context ends.
HttpServer::~HttpServer() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const asio::any_io_executor& executor,
                                                       std::string_view address,
                                                       ServerHandler handler,
                                                       HttpServerOptions options) {
  Result<tcp::endpoint> endpoint = parseListenAddress(address);
  if (!endpoint) return fail(std::move(endpoint.error()));
  auto state = std::make_shared<internal::HttpServerState>(executor, std::move(handler), options);
  boost::system::error_code ec;
  state->acceptor.open(endpoint->protocol(), ec);
  // Must precede bind, or a restart could fail while old connections on the port linger in
  // TIME_WAIT.
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(*endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::fromCode(concat("listen on ", address), ec));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

// Once the acceptor is closed this gives a default endpoint, with port 0.
tcp::endpoint HttpServer::endpoint() const {
  boost::system::error_code ignored;
  return state_->acceptor.local_endpoint(ignored);
}

namespace {

http::response<http::string_body> responseFor(const ServerResponse& answer, unsigned version,
                                              bool keepAlive) {
  http::response<http::string_body> response(static_cast<http::status>(answer.status), version);
  response.set(http::field::content_type, answer.contentType);
  response.body() = answer.body;
  response.keep_alive(keepAlive);
  // Derives Content-Length from the body, so it must come after the body is set.
  response.prepare_payload();
  return response;
}

// Reads one request, its header and body together of at most
// maxRequestBytes (else body_limit), counting what the client sends into
// `slot` as it arrives.
asio::awaitable<boost::system::error_code> readRequest(
    beast::tcp_stream& stream, beast::flat_buffer& buffer,
    http::request_parser<http::string_body>& parser, std::size_t maxRequestBytes,
    ConnectionSlot& slot) {
  std::uint64_t taken = 0;
  while (!parser.is_done()) {
    const std::size_t buffered = buffer.size();
    auto [ec, parsed] = co_await http::async_read_some(stream, buffer, parser, kAwait);
    slot.received += buffer.size() + parsed - buffered;
    taken += parsed;
    if (ec) co_return ec;
    const std::uint64_t declared =
        parser.is_header_done() ? parser.content_length_remaining().value_or(0) : 0;
    if (taken + declared > maxRequestBytes) co_return http::error::body_limit;
  }
  co_return boost::system::error_code{};
}

// One connection: a request, its answer, and again while the client keeps
// the connection; ends at the first failure, time limit or refusal, or when
// it is closed to make room for a new one.
asio::awaitable<void> serveConnection(std::shared_ptr<internal::HttpServerState> state,
                                      std::list<ConnectionSlot>::iterator at, Context ctx) {
  struct Slot {
    internal::HttpServerState& state;
    std::list<ConnectionSlot>::iterator at;
    ~Slot() {
      if (!at->evicted) --state.connections;
      state.open.erase(at);
    }
  } slot{*state, at};
  beast::tcp_stream& stream = at->stream;
  const ContextRegistration closeAtEnd = ctx.onDone([&stream] {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  });
  const HttpServerOptions& options = state->options;
  beast::flat_buffer buffer(options.maxRequestBytes);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.maxRequestBytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(options.maxRequestBytes);
    stream.expires_after(options.readTimeout);
    const boost::system::error_code readError =
        co_await readRequest(stream, buffer, parser, options.maxRequestBytes, *slot.at);
    if (slot.at->evicted) break;
    if (readError == http::error::header_limit || readError == http::error::body_limit ||
        readError == http::error::buffer_overflow) {
      const ServerResponse tooLarge{
          413, "text/plain; charset=utf-8",
          concat("request larger than ", options.maxRequestBytes, " bytes\n")};
      const auto refusal = responseFor(tooLarge, 11, false);
      stream.expires_after(options.readTimeout);
      (void)co_await http::async_write(stream, refusal, kAwait);
      break;
    }
    if (readError) break;

    const http::request<http::string_body>& request = parser.get();
    const ServerResponse answer = state->handler(
        ServerRequest{std::string(request.method_string()), std::string(request.target())});
    const bool keepAlive = request.keep_alive() && !ctx.done();
    const auto response = responseFor(answer, request.version(), keepAlive);
    stream.expires_after(options.readTimeout);
    auto [writeError, written] = co_await http::async_write(stream, response, kAwait);
    (void)written;
    if (writeError || !keepAlive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

asio::awaitable<void> HttpServer::serve(Context ctx) {
  const std::shared_ptr<internal::HttpServerState> state = state_;
  asio::steady_timer pause(state->acceptor.get_executor());
  const ContextRegistration closeAtEnd = ctx.onDone([state] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  while (!ctx.done()) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kAwait);
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors, say: a pause rather than a loop that spins.
      pause.expires_after(std::chrono::milliseconds(100));
      (void)co_await pause.async_wait(kAwait);
      continue;
    }
    // A full server makes room, so that clients that send slowly cannot
    // hold every connection (and the health probe with them).
    if (state->connections >= state->options.maxConnections && !state->evictSlowest()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    ++state->connections;
    state->open.emplace_back(std::move(socket));
    asio::co_spawn(state->acceptor.get_executor(),
                   serveConnection(state, std::prev(state->open.end()), ctx), asio::detached);
  }
}

}  // namespace tv::net
