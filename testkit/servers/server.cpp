/*
 * Runs an accept loop and one coroutine per connection, all on a single thread that listen()
 * starts and stop() joins. A connection does its TLS handshake if the server has certificates,
 * then reads requests one by one and passes each to the HTTP handler until that returns false, a
 * read fails, or an upgrade request hands the connection over for good. The handlers are plain
 * members read from the loop's thread, so they must be in place before listening starts.
 */
#include "testkit/servers/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <list>
#include <sstream>
#include <stdexcept>

#include "lib/base/await.hpp"
#include "lib/base/strings.hpp"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
using tv::kAwait;
}

// No mutex guards this: once the loop runs, its coroutines and the handlers posted to it are what
// touch the list and the acceptor. Connections share ownership, because coroutines still suspended
// are destroyed with loop_, after the server's own state_ pointer has gone.
struct Server::State {
  explicit State(asio::io_context& loop) : acceptor(loop) {}
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  // Sockets of live connections, closed by stop().
  std::list<tcp::socket*> open;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

// Also returns false after a successful write if the response does not keep the connection alive,
// so an HTTP handler can return this result as its own. prepare_payload sets the Content-Length
// from the body.
asio::awaitable<bool> sendResponse(Transport& stream, Response response) {
  response.prepare_payload();
  bool ok = false;
  TransportStream view(stream);
  auto [ec, written] = co_await http::async_write(view, response, kAwait);
  ok = !ec;
  co_return ok&& response.keep_alive();
}

// The bytes are not copied, so the caller's storage must stay alive until the awaited write ends.
asio::awaitable<bool> writeBytes(Transport& stream, std::string_view bytes) {
  TransportStream view(stream);
  auto [ec, written] = co_await asio::async_write(view, asio::buffer(bytes), kAwait);
  co_return !ec;
}

std::uint16_t clientPort(Transport& stream) {
  return tv::net::visitTransport(stream, [](auto& s) {
    boost::system::error_code ignored;
    // On an error the endpoint is a default one, whose port is 0.
    return beast::get_lowest_layer(s).socket().remote_endpoint(ignored).port();
  });
}

// Reads the certificate files at once and throws if they cannot be loaded. The default handlers
// answer 404 to plain requests and drop upgrades: the Transport is a by-value parameter, so it is
// destroyed when the coroutine returns.
Server::Server(std::optional<TlsFiles> tls) : state_(std::make_shared<State>(loop_)) {
  if (tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(tls->certificateChainFile);
    state_->tls->use_private_key_file(tls->privateKeyFile, asio::ssl::context::pem);
  }
  httpHandler_ = [](const Request& request, Transport& stream) -> asio::awaitable<bool> {
    Response response(http::status::not_found, request.version());
    response.body() = "not found\n";
    co_return co_await sendResponse(stream, std::move(response));
  };
  upgradeHandler_ = [](Transport, Request, beast::flat_buffer) -> asio::awaitable<void> {
    co_return;
  };
}

Server::~Server() {
  stop();
}

void Server::start() {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  if (tv::Result<void> listening = listen(endpoint); !listening) {
    throw std::runtime_error(listening.error().message());
  }
}

tv::Result<void> Server::listen(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  tcp::acceptor& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Lets a port be bound again while old connections on it linger in TIME_WAIT. Each step runs
  // only if the one before succeeded, so the first error is the one reported.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
  // Read back from the socket, because a request for port 0 is only resolved to a real port by the
  // bind.
  if (!ec) port_ = acceptor.local_endpoint(ec).port();
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    std::ostringstream address;
    address << endpoint;
    return tv::fail(tv::Error::fromCode(tv::concat("listen ", address.str()), ec));
  }
  // Keeps run() from returning whenever the loop has nothing pending.
  state_->work.emplace(loop_.get_executor());
  asio::co_spawn(loop_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { loop_.run(); });
  return {};
}

void Server::stop() {
  // Makes stop() do nothing on a server that never listened or has already stopped, so the
  // destructor can call it in every case. It must not run on the loop's own thread, which cannot
  // join itself.
  if (!thread_.joinable()) return;
  asio::post(loop_, [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    for (tcp::socket* socket : state->open) socket->close(ignored);
    state->work.reset();
  });
  // Handlers may hold the loop with long waits; stopping it drops them.
  loop_.stop();
  thread_.join();
}

asio::awaitable<void> Server::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await state_->acceptor.async_accept(kAwait);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    tv::net::TcpStream tcpStream(std::move(socket));
    if (state_->tls) {
      tv::net::TlsStream tlsStream(std::move(tcpStream), *state_->tls);
      // The handshake happens inside serve(), so a slow client does not hold up the next accept.
      asio::co_spawn(loop_,
                     serve(Transport(std::in_place_type<tv::net::TlsStream>, std::move(tlsStream))),
                     asio::detached);
    } else {
      asio::co_spawn(loop_,
                     serve(Transport(std::in_place_type<tv::net::TcpStream>, std::move(tcpStream))),
                     asio::detached);
    }
  }
}

asio::awaitable<void> Server::serve(Transport stream) {
  auto state = state_;
  tcp::socket* socket = nullptr;
  tv::net::visitTransport(stream, [&](auto& s) { socket = &beast::get_lowest_layer(s).socket(); });
  // Registered before the handshake, so that a connection stuck there is listed too. The pointer
  // leads into this coroutine's stream and holds only until the stream is moved.
  auto registered = state->open.insert(state->open.end(), socket);
  struct Unregister {
    std::shared_ptr<State> state;
    std::list<tcp::socket*>::iterator it;
    tcp::socket** socket;
    // Runs on every way out of serve(), exceptions included; a null socket means that the entry
    // has already been erased.
    ~Unregister() {
      if (*socket) state->open.erase(it);
    }
  } unregister{state, registered, &socket};

  if (auto* tls = std::get_if<tv::net::TlsStream>(&stream)) {
    auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, kAwait);
    if (ec) co_return;
  }
  // Lives across requests, because a read may take in bytes of the next request, which the next
  // round must parse first.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Raises Beast's default limit of 1 MiB for requests to 64 MiB; a larger body fails the read
    // and ends the connection.
    parser.body_limit(64 * 1024 * 1024);
    TransportStream view(stream);
    auto [readError, read] = co_await http::async_read(view, buffer, parser, kAwait);
    if (readError) co_return;
    Request request = parser.release();
    if (beast::websocket::is_upgrade(request)) {
      // The upgrade handler owns the connection from here; it is no longer
      // closed by stop() through this registration.
      state->open.erase(registered);
      // Keeps Unregister from erasing the same entry twice.
      socket = nullptr;
      co_await upgradeHandler_(std::move(stream), std::move(request), std::move(buffer));
      co_return;
    }
    if (!co_await httpHandler_(request, stream)) {
      boost::system::error_code ignored;
      if (socket) socket->close(ignored);
      co_return;
    }
  }
}

}  // namespace testkit
