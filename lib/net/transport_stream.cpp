#include "lib/net/transport_stream.hpp"

#include <boost/asio/bind_executor.hpp>

namespace tv::net {

namespace {

// A type-erased handler names an executor that cannot be posted to, which
// the streams' operations do when they complete at once: it completes on
// the stream's executor instead, which is the same loop.
template <class Stream>
auto onStreamExecutor(Stream& stream, TransportStream::IoHandler handler) {
  return boost::asio::bind_executor(stream.get_executor(), std::move(handler));
}

}  // namespace

TransportStream::executor_type TransportStream::get_executor() const {
  return visitTransport(*transport_,
                        [](auto& stream) -> executor_type { return stream.get_executor(); });
}

void TransportStream::readSome(Transport& transport, boost::asio::mutable_buffer into,
                               IoHandler handler) {
  visitTransport(transport, [&](auto& stream) {
    stream.async_read_some(into, onStreamExecutor(stream, std::move(handler)));
  });
}

void TransportStream::writeSome(Transport& transport, WriteBuffers from, IoHandler handler) {
  visitTransport(transport, [&](auto& stream) {
    stream.async_write_some(from, onStreamExecutor(stream, std::move(handler)));
  });
}

void beast_close_socket(TransportStream& stream) {
  closeTransport(stream.transport());
}

void teardown(boost::beast::role_type role, TransportStream& stream,
              boost::system::error_code& ec) {
  visitTransport(stream.transport(), [&](auto& concrete) {
    using boost::beast::websocket::teardown;
    teardown(role, concrete, ec);
  });
}

}  // namespace tv::net
