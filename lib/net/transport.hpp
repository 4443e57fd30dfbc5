// Opening a byte stream to a server: TCP, through an HTTP proxy's CONNECT
// tunnel when the environment names one, then TLS for secure schemes. The
// TLS layer speaks TLS 1.2 or later and always verifies the peer: the
// system's CA store (SSL_CERT_FILE and SSL_CERT_DIR are honoured), the host
// name, and SNI.
//
//   Result<OpenedTransport> opened = co_await openTransport(ctx, target);
//   visitTransport(opened->transport, [&](auto& stream) { ... });
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tv::net {

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using Transport = std::variant<TcpStream, TlsStream>;

// Where to connect: scheme is ws, wss, http or https; port is never empty.
struct Target {
  std::string scheme;
  std::string host;  // a name, or an address (IPv6 without brackets)
  std::string port;

  bool secure() const { return scheme == "wss" || scheme == "https"; }
  // host:port as written in a Host or CONNECT line (IPv6 in brackets).
  std::string authority() const;
};

// Splits an absolute ws/wss/http/https URL into its target and the
// origin-form request target (path and query, "/" when empty).
struct ParsedURL {
  Target target;
  std::string pathAndQuery;
};
[[nodiscard]] Result<ParsedURL> parseURL(std::string_view url);

struct OpenedTransport {
  Transport transport;
  // A plain http request through a proxy: no tunnel, so requests go to the
  // proxy and carry the absolute URL as their target.
  bool absoluteForm = false;
};

enum class ProxyMode {
  tunnel,            // always CONNECT (WebSocket, and every TLS target)
  forwardPlainHttp,  // plain http through a proxy uses absolute-form requests
};

// Opens the stream under `ctx` and returns as soon as `ctx` ends, with its
// error, even while a name lookup (which nothing can interrupt) is still
// under way; a connection that opens after that is closed. The caller bounds
// the whole dial with a deadline on `ctx`. The addresses of a host are
// raced, a new one every quarter second while none has connected. Every TCP
// connection has TCP_NODELAY and keep-alive (idle 30 s, probes every 10 s, 3
// probes), so a peer that silently vanishes fails pending reads within about
// a minute. A proxy variable naming a scheme other than http fails the open.
[[nodiscard]] boost::asio::awaitable<Result<OpenedTransport>> openTransport(
    Context ctx, Target target, ProxyMode mode = ProxyMode::tunnel);

// The process-wide client TLS settings: TLS 1.2 or later, set here rather
// than left to the system's OpenSSL configuration, and peers verified
// against the system's default CA paths. Safe to call from any thread.
boost::asio::ssl::context& clientTlsContext();

// Calls `f` with the concrete stream of the transport.
template <class F>
decltype(auto) visitTransport(Transport& transport, F&& f) {
  return std::visit(std::forward<F>(f), transport);
}

// Closes the underlying socket, failing any pending operation on it. No TLS
// close_notify and no WebSocket close frame are sent.
void closeTransport(Transport& transport);

namespace internal {
// The connection to the first of `addresses` that accepts one, raced the way
// openTransport races a host's addresses; fails with the last attempt's
// error when none does. Cancellable; the socket options are not set here.
[[nodiscard]] boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connectFirst(
    std::vector<boost::asio::ip::tcp::endpoint> addresses);
}  // namespace internal

}  // namespace tv::net
