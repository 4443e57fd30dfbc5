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

#include "lib/base/await.hpp"
#include "lib/base/strings.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct internal::HttpServerState {
  HttpServerState(const asio::any_io_executor& executor, ServerHandler serve,
                  HttpServerOptions limits)
      : acceptor(executor), handler(std::move(serve)), options(limits) {}
  tcp::acceptor acceptor;
  ServerHandler handler;
  HttpServerOptions options;
  std::size_t connections = 0;
};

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
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(*endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::fromCode(concat("listen on ", address), ec));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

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
  response.prepare_payload();
  return response;
}

// One connection: a request, its answer, and again while the client keeps
// the connection; ends at the first failure, time limit or refusal.
asio::awaitable<void> serveConnection(std::shared_ptr<internal::HttpServerState> state,
                                      tcp::socket socket, Context ctx) {
  struct Count {
    internal::HttpServerState& state;
    ~Count() { --state.connections; }
  } counted{*state};
  beast::tcp_stream stream(std::move(socket));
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
    auto [readError, readBytes] = co_await http::async_read(stream, buffer, parser, kAwait);
    (void)readBytes;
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
    if (state->connections >= state->options.maxConnections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    ++state->connections;
    asio::co_spawn(state->acceptor.get_executor(), serveConnection(state, std::move(socket), ctx),
                   asio::detached);
  }
}

}  // namespace tv::net
