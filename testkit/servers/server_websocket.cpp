/*
 * Speaks the server side of a WebSocket over a connection the caller supplies. accept() comes
 * first and answers the upgrade request; after it, messages can be read and written, and failures
 * come back as error codes or, from read(), as an empty optional. The stream refers to the
 * caller's Transport, which must outlive this object.
 */
#include "testkit/servers/server_websocket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "lib/base/await.hpp"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using tv::kAwait;

struct ServerWebSocket::Impl {
  explicit Impl(Transport& stream) : ws(stream) {
    // Beast calls this during reads, so pings and pongs surface while a read() is pending. It
    // captures this, so an Impl must stay at one address.
    ws.control_callback([this](websocket::frame_type kind, std::string_view payload) {
      if (kind == websocket::frame_type::pong && onPong) onPong(payload);
      if (kind == websocket::frame_type::ping && onPing) onPing(payload);
    });
  }

  websocket::stream<TransportStream> ws;
  std::function<void(std::string_view)> onPong;
  std::function<void(std::string_view)> onPing;
};

ServerWebSocket::ServerWebSocket(Transport& stream) : impl_(std::make_unique<Impl>(stream)) {
  // 0 lifts the limit on message size; without auto_fragment each write goes out as one frame.
  impl_->ws.read_message_max(0);
  impl_->ws.auto_fragment(false);
}

ServerWebSocket::~ServerWebSocket() = default;

void ServerWebSocket::onPong(std::function<void(std::string_view payload)> handler) {
  impl_->onPong = std::move(handler);
}

void ServerWebSocket::onPing(std::function<void(std::string_view payload)> handler) {
  impl_->onPing = std::move(handler);
}

asio::awaitable<ServerWebSocket::ErrorCode> ServerWebSocket::accept(
    const Request& request, std::function<void(Response&)> decorate) {
  // Must be set before async_accept, which builds the response.
  if (decorate) impl_->ws.set_option(websocket::stream_base::decorator(std::move(decorate)));
  auto [ec] = co_await impl_->ws.async_accept(request, kAwait);
  co_return ec;
}

asio::awaitable<ServerWebSocket::ErrorCode> ServerWebSocket::ping(std::string_view payload) {
  websocket::ping_data data;
  // A control frame carries at most 125 bytes: 126 return an error here and nothing is sent.
  if (payload.size() > data.max_size()) co_return websocket::error::bad_control_size;
  data.assign(payload.data(), payload.size());
  auto [ec] = co_await impl_->ws.async_ping(data, kAwait);
  co_return ec;
}

asio::awaitable<ServerWebSocket::ErrorCode> ServerWebSocket::writeText(std::string_view text) {
  impl_->ws.text(true);
  auto [ec, size] = co_await impl_->ws.async_write(asio::buffer(text), kAwait);
  co_return ec;
}

asio::awaitable<std::optional<std::string>> ServerWebSocket::read() {
  beast::flat_buffer buffer;
  auto [ec, size] = co_await impl_->ws.async_read(buffer, kAwait);
  // A close from the peer ends up here like any other error, while an empty message gives an empty
  // string.
  if (ec) co_return std::nullopt;
  co_return beast::buffers_to_string(buffer.cdata());
}

asio::awaitable<ServerWebSocket::ErrorCode> ServerWebSocket::close(std::uint16_t status) {
  auto [ec] = co_await impl_->ws.async_close(websocket::close_reason(status), kAwait);
  co_return ec;
}

// Stays 0 until a close frame has been received.
std::uint16_t ServerWebSocket::peerCloseStatus() const {
  return impl_->ws.reason().code;
}

Transport& ServerWebSocket::transport() {
  return impl_->ws.next_layer().transport();
}

}  // namespace testkit
