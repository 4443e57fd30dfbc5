// The server side of a WebSocket connection as a conforming server library
// plays it (Beast's WebSocket stream over a Transport), for the fake hub and
// for tests that check the client against a reference peer. Beast's stream
// is the heaviest template the kit uses; behind this class it is compiled
// once instead of in every unit that serves an upgrade.
//
//   ServerWebSocket ws(stream);
//   ws.onPong([](std::string_view payload) { ... });
//   if (co_await ws.accept(request)) co_return;  // an error code
//   co_await ws.writeText("hello");
//   std::optional<std::string> message = co_await ws.read();
//
// Messages of any size are read, and each text written goes out as one
// frame. One read and one write may be pending at the same time; pings and
// close frames from the client are answered while a read is.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "testkit/servers/server.hpp"

namespace testkit {

class ServerWebSocket {
 public:
  using ErrorCode = boost::system::error_code;

  // A view of `stream`, which must outlive it.
  explicit ServerWebSocket(Transport& stream);
  ~ServerWebSocket();
  ServerWebSocket(const ServerWebSocket&) = delete;
  ServerWebSocket& operator=(const ServerWebSocket&) = delete;

  // Calls `handler` with the payload of each pong the client sends.
  void onPong(std::function<void(std::string_view payload)> handler);
  // Calls `handler` with the payload of each ping the client sends (which
  // is answered with a pong while the connection is read).
  void onPing(std::function<void(std::string_view payload)> handler);

  // Answers the upgrade `request`, which has been read from the stream;
  // `decorate` may change the answer before it goes out.
  [[nodiscard]] boost::asio::awaitable<ErrorCode> accept(
      const Request& request, std::function<void(Response&)> decorate = {});
  [[nodiscard]] boost::asio::awaitable<ErrorCode> ping(std::string_view payload);
  [[nodiscard]] boost::asio::awaitable<ErrorCode> writeText(std::string_view text);
  // The next message, text or binary; none once the connection failed or
  // the closing handshake ended it.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> read();
  // Sends a close frame with `status`, then reads (and drops) what arrives
  // until the client's answer.
  [[nodiscard]] boost::asio::awaitable<ErrorCode> close(std::uint16_t status);
  // The status of the client's close frame, once one was read; 0 before.
  std::uint16_t peerCloseStatus() const;

  Transport& transport();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
