// The server side of a WebSocket connection at the frame level, for tests
// that need what no conforming server library does: sending frames a server
// must not send, pinging while never reading, sending a close frame and then
// reading on to see what the client writes after its answer.
//
//   serveRawUpgrades(server, [&](RawPeer& peer) -> asio::awaitable<void> {
//     co_await peer.send(testsupport::serverFrame(Opcode::close, status));
//     std::optional<ClientFrame> answer = co_await peer.next();
//   });
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/ws_frames.hpp"
#include "testkit/servers/server.hpp"
#include "testkit/servers/server_websocket.hpp"

namespace testsupport {

// An upgraded connection whose frames are read and written raw.
class RawPeer {
 public:
  explicit RawPeer(tv::net::TcpStream& socket) : socket_(socket) {}

  // The client's next frame; none once the connection has ended.
  boost::asio::awaitable<std::optional<ClientFrame>> next() {
    for (;;) {
      if (std::optional<ClientFrame> frame = parseClientFrame(bytes_)) {
        bytes_.erase(0, frame->size);
        co_return frame;
      }
      std::array<char, 64 * 1024> chunk;
      auto [ec, size] = co_await socket_.async_read_some(
          boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::nullopt;
      bytes_.append(chunk.data(), size);
    }
  }

  // Writes `bytes` (server frames, whole or not); false when the write failed.
  boost::asio::awaitable<bool> send(std::string_view bytes) {
    auto [ec, size] = co_await boost::asio::async_write(
        socket_, boost::asio::buffer(bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  tv::net::TcpStream& socket() { return socket_; }

 private:
  tv::net::TcpStream& socket_;
  std::string bytes_;
};

// Takes the upgrade with a conforming server, then hands the connection to
// `session` as a RawPeer; the connection is closed when the session returns.
template <class Session>
void serveRawUpgrades(testkit::Server& server, Session session) {
  server.onUpgrade([session](testkit::Transport stream, testkit::Request request,
                             boost::beast::flat_buffer) -> boost::asio::awaitable<void> {
    testkit::ServerWebSocket ws(stream);
    if (co_await ws.accept(request)) co_return;
    RawPeer peer(std::get<tv::net::TcpStream>(stream));
    co_await session(peer);
    tv::net::closeTransport(stream);
  });
  server.start();
}

}  // namespace testsupport
