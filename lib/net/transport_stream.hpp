// A Transport seen as one stream type. Beast's composed operations (HTTP
// reads and writes, a WebSocket session) and Asio's whole-buffer writes are
// templates over the stream they run on: run on a Transport's TCP and TLS
// streams in turn, each is compiled twice. Run on a TransportStream, each is
// compiled once; only this file's reads and writes know the two streams.
//
//   TransportStream s(transport);          // a view: the transport outlives it
//   co_await http::async_write(s, request, asio::as_tuple(asio::use_awaitable));
//
// A read fills the first non-empty buffer it is given, and a write sends
// the first 32, which is what read_some and write_some allow: enough for an
// HTTP request's header, a piece a field, and its body to leave in one
// write, so that the server gets them in one segment. The handler is
// type-erased, which costs an allocation an operation. For what
// happens once a connection or an exchange (the WebSocket upgrade, an HTTP
// request and its answer's header) and for the test and development
// servers; the service's reads and writes of a live connection run on the
// concrete stream.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

#include "lib/net/transport.hpp"

namespace tv::net {

class TransportStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using WriteBuffers = std::array<boost::asio::const_buffer, 32>;

  explicit TransportStream(Transport& transport) : transport_(&transport) {}

  executor_type get_executor() const;
  Transport& transport() const { return *transport_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](IoHandler handler, Transport* transport, boost::asio::mutable_buffer into) {
          readSome(*transport, into, std::move(handler));
        },
        token, transport_, firstOf(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](IoHandler handler, Transport* transport, WriteBuffers from) {
          writeSome(*transport, from, std::move(handler));
        },
        token, transport_, firstWriteBuffers(buffers));
  }

 private:
  static void readSome(Transport& transport, boost::asio::mutable_buffer into, IoHandler handler);
  static void writeSome(Transport& transport, WriteBuffers from, IoHandler handler);

  template <class MutableBuffers>
  static boost::asio::mutable_buffer firstOf(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return {};
  }

  template <class ConstBuffers>
  static WriteBuffers firstWriteBuffers(const ConstBuffers& buffers) {
    WriteBuffers out{};
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < out.size(); ++it) {
      const boost::asio::const_buffer buffer(*it);
      if (buffer.size() != 0) out[count++] = buffer;
    }
    return out;
  }

  Transport* transport_;
};

// Closes the transport's socket (what Beast does when a WebSocket session
// times out).
void beast_close_socket(TransportStream& stream);

// The end of a WebSocket session on a TransportStream: the transport's own
// teardown (for TLS the close_notify exchange, then the TCP close).
void teardown(boost::beast::role_type role, TransportStream& stream, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, TransportStream& stream, Handler&& handler) {
  visitTransport(stream.transport(), [&](auto& concrete) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, concrete, std::forward<Handler>(handler));
  });
}

}  // namespace tv::net
