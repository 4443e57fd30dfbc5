// A real server for tests: listens on 127.0.0.1 on a port the system picks,
// optionally with TLS, and runs its own event loop on a thread of its own so
// that a test can drive the client on its loop and script the server from
// the test body. Each connection's first request decides its fate: a
// WebSocket upgrade goes to the upgrade handler, anything else to the HTTP
// handler, request after request while the connection stays open.
//
//   testkit::Server server;
//   server.onHttp([](const Request& r, Transport& s) { return sendResponse(s, ok(r)); });
//   server.start();  // then dial 127.0.0.1:server.port()
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "lib/base/error.hpp"
#include "lib/net/transport.hpp"
#include "lib/net/transport_stream.hpp"

namespace testkit {

using Transport = tv::net::Transport;
using TransportStream = tv::net::TransportStream;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct TlsFiles {
  std::string certificateChainFile;
  std::string privateKeyFile;
};

// Writes one response; returns false when the write failed.
boost::asio::awaitable<bool> sendResponse(Transport& stream, Response response);
// Writes `bytes` as they are (an answer cut short, broken, or sent in
// pieces); returns false when the write failed.
boost::asio::awaitable<bool> writeBytes(Transport& stream, std::string_view bytes);
// The port the client's end of the connection is bound to; 0 once closed.
std::uint16_t clientPort(Transport& stream);

class Server {
 public:
  // Serves one plain HTTP request. Returns whether the connection may carry
  // another request; a handler that wants to cut an answer short or drop the
  // connection writes what it likes on `stream` and returns false.
  using HttpHandler = std::function<boost::asio::awaitable<bool>(const Request&, Transport&)>;
  // Takes over a connection whose first request asks for a WebSocket
  // upgrade, with the bytes already read past the request.
  using UpgradeHandler =
      std::function<boost::asio::awaitable<void>(Transport, Request, boost::beast::flat_buffer)>;

  explicit Server(std::optional<TlsFiles> tls = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set the handlers before start().
  void onHttp(HttpHandler handler) { httpHandler_ = std::move(handler); }
  void onUpgrade(UpgradeHandler handler) { upgradeHandler_ = std::move(handler); }

  // Listens on 127.0.0.1, on a port the system picks.
  void start();
  // Listens on `endpoint` (port 0: one the system picks). An address that
  // cannot be bound (a port already taken) is returned as an error naming
  // it, and the server stays stopped.
  [[nodiscard]] tv::Result<void> listen(const boost::asio::ip::tcp::endpoint& endpoint);
  // Closes the listener and every open connection and joins the thread.
  void stop();

  std::uint16_t port() const { return port_; }
  boost::asio::io_context& loop() { return loop_; }

  // Runs `work` on the server's loop and returns its result to the caller's
  // thread. Use it for anything that touches the server's state.
  template <class F>
  auto call(F work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::move(work));
    auto future = task.get_future();
    boost::asio::post(loop_, [&task] { task(); });
    return future.get();
  }

 private:
  struct State;
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(Transport stream);

  boost::asio::io_context loop_;
  std::shared_ptr<State> state_;
  HttpHandler httpHandler_;
  UpgradeHandler upgradeHandler_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace testkit
