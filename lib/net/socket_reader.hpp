// Reads of a connection that cost one system call for what arrives alone.
// Asio tries the socket before every wait, so a stream of small messages
// that each arrive on their own (a model's text fragments, the hub's
// requests) costs a read that fails with EAGAIN before every read that
// succeeds. This reader remembers whether its last read emptied the socket
// (it gave fewer bytes than it asked for): if it did, the next read first
// waits until the socket is readable and then takes what it holds; if it
// filled its buffer, the next read is Asio's, which tries the socket at
// once, since more is likely waiting, so a burst takes no more reads than
// its size needs. Either way the read completes through the event loop: a
// peer that never stops sending cannot starve the loop's other tasks.
//
//   SocketReader reader;  // one per connection or exchange, kept between reads
//   auto [ec, size] = co_await reader.readSome(stream, asio::buffer(chunk));
//
// A read gives at least one byte or fails; the end of the stream is
// asio::error::eof, a socket closed under a pending read fails it (closing is
// how callers bound and cancel reads). Over TLS the read is the TLS stream's
// own: the TLS layer may hold decrypted bytes that no socket wait would see.
// Everything runs on the socket's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <tuple>

#include "lib/net/transport.hpp"

namespace tv::net {

class SocketReader {
 public:
  using Outcome = std::tuple<boost::system::error_code, std::size_t>;

  [[nodiscard]] boost::asio::awaitable<Outcome> readSome(TcpStream& stream,
                                                         boost::asio::mutable_buffer into);
  [[nodiscard]] boost::asio::awaitable<Outcome> readSome(TlsStream& stream,
                                                         boost::asio::mutable_buffer into);
  [[nodiscard]] boost::asio::awaitable<Outcome> readSome(Transport& transport,
                                                         boost::asio::mutable_buffer into);

 private:
  // The last read left the socket empty: the next one waits first.
  bool drained_ = false;
};

}  // namespace tv::net
