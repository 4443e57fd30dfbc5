#include "lib/net/socket_reader.hpp"

#include <boost/asio/error.hpp>
#include <variant>

#include "lib/base/await.hpp"

namespace tv::net {

namespace asio = boost::asio;

asio::awaitable<SocketReader::Outcome> SocketReader::readSome(TcpStream& stream,
                                                              asio::mutable_buffer into) {
  asio::ip::tcp::socket& socket = stream.socket();
  if (!drained_) {
    // Asio's read: it tries the socket at once, and its completion goes
    // through the loop, so that a peer that never stops sending cannot keep
    // the other tasks from running.
    auto [ec, size] = co_await socket.async_read_some(into, kAwait);
    drained_ = !ec && size < into.size();
    co_return Outcome{ec, size};
  }
  for (;;) {
    // Asio arms the socket's interest anew for a wait, so bytes that came
    // while nobody waited (the reader was busy elsewhere) end it at once.
    auto [waited] = co_await socket.async_wait(asio::socket_base::wait_read, kAwait);
    if (waited) co_return Outcome{waited, 0};
    boost::system::error_code ec;
    // A read that would block must fail rather than wait inside Asio; set
    // once per socket, and async operations are not affected by it.
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    const std::size_t size = ec ? 0 : socket.read_some(into, ec);
    // Readable, yet nothing to read: wait again.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    drained_ = !ec && size < into.size();
    co_return Outcome{ec, size};
  }
}

asio::awaitable<SocketReader::Outcome> SocketReader::readSome(TlsStream& stream,
                                                              asio::mutable_buffer into) {
  co_return co_await stream.async_read_some(into, kAwait);
}

// Not a coroutine: the read of the concrete stream is handed out as it is,
// without a frame of its own around it.
asio::awaitable<SocketReader::Outcome> SocketReader::readSome(Transport& transport,
                                                              asio::mutable_buffer into) {
  if (auto* plain = std::get_if<TcpStream>(&transport)) return readSome(*plain, into);
  return readSome(std::get<TlsStream>(transport), into);
}

}  // namespace tv::net
