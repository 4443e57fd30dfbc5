#include "lib/net/transport.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "lib/base/strings.hpp"
#include "lib/net/proxy.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string defaultPort(std::string_view scheme) {
  return scheme == "wss" || scheme == "https" ? "443" : "80";
}

asio::awaitable<Result<TcpStream>> connectTcp(const std::string& host, const std::string& port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(host, port, kAwait);
  if (resolveError) co_return fail(Error::fromCode(concat("resolve ", host), resolveError));
  TcpStream stream(executor);
  auto [connectError, endpoint] = co_await stream.async_connect(endpoints, kAwait);
  if (connectError) co_return fail(Error::fromCode(concat("connect ", host, ':', port), connectError));
  stream.socket().set_option(tcp::no_delay(true));
  co_return stream;
}

// Asks the proxy for a tunnel to the target. A 2xx answer to CONNECT has no
// body: the parser must not wait for one.
asio::awaitable<Result<void>> requestTunnel(TcpStream& stream, const Target& target,
                                            const ProxyEndpoint& proxy) {
  http::request<http::empty_body> request(http::verb::connect, target.authority(), 11);
  request.set(http::field::host, target.authority());
  if (!proxy.authorization.empty()) {
    request.set(http::field::proxy_authorization, proxy.authorization);
  }
  auto [writeError, written] = co_await http::async_write(stream, request, kAwait);
  if (writeError) co_return fail(Error::fromCode("proxy CONNECT", writeError));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  auto [readError, read] = co_await http::async_read_header(stream, buffer, parser, kAwait);
  if (readError) co_return fail(Error::fromCode("proxy CONNECT", readError));
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    // Wrapped, so that a proxy's refusal is never taken for the target's own
    // answer by a caller looking at the top of the chain.
    co_return fail(Error::wrap("proxy CONNECT", Error(ErrorKind::http_status,
                                                      concat("status ", status),
                                                      static_cast<int>(status))));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<TlsStream>> startTls(TcpStream tcpStream, const Target& target) {
  TlsStream stream(std::move(tcpStream), clientTlsContext());
  // SNI carries names only, never addresses.
  boost::system::error_code addressError;
  asio::ip::make_address(target.host, addressError);
  if (addressError && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
    co_return fail(Error("tls: cannot set the server name"));
  }
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(target.host));
  auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (handshakeError) co_return fail(Error::fromCode("tls handshake", handshakeError));
  co_return stream;
}

asio::awaitable<Result<OpenedTransport>> openUnbounded(Target target, ProxyMode mode) {
  const std::optional<ProxyEndpoint> proxy = proxyFor(target.scheme, target.host, target.port);
  const bool forward = proxy && mode == ProxyMode::forwardPlainHttp && !target.secure();

  // Not `proxy ? co_await a : co_await b`: g++ 12 destroys the chosen
  // operand's result a second time, closing the new socket.
  const std::string& connectHost = proxy ? proxy->host : target.host;
  const std::string& connectPort = proxy ? proxy->port : target.port;
  Result<TcpStream> tcpStream = co_await connectTcp(connectHost, connectPort);
  if (!tcpStream) co_return fail(std::move(tcpStream.error()));
  if (proxy && !forward) {
    Result<void> tunnel = co_await requestTunnel(*tcpStream, target, *proxy);
    if (!tunnel) co_return fail(std::move(tunnel.error()));
  }
  if (!target.secure()) {
    co_return OpenedTransport{Transport(std::in_place_type<TcpStream>, std::move(*tcpStream)),
                              forward};
  }
  Result<TlsStream> tlsStream = co_await startTls(std::move(*tcpStream), target);
  if (!tlsStream) co_return fail(std::move(tlsStream.error()));
  co_return OpenedTransport{Transport(std::in_place_type<TlsStream>, std::move(*tlsStream)), false};
}

}  // namespace

std::string Target::authority() const {
  if (host.find(':') != std::string::npos) return concat('[', host, "]:", port);
  return concat(host, ':', port);
}

Result<ParsedURL> parseURL(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail(concat("parse url ", url, ": ", parsed.error().message()));
  ParsedURL out;
  out.target.scheme = std::string(parsed->scheme());
  for (char& c : out.target.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.target.scheme != "ws" && out.target.scheme != "wss" && out.target.scheme != "http" &&
      out.target.scheme != "https") {
    return fail(concat("parse url ", url, ": unsupported scheme ", out.target.scheme));
  }
  out.target.host = std::string(parsed->encoded_host_address());
  if (out.target.host.size() >= 2 && out.target.host.front() == '[') {
    out.target.host = out.target.host.substr(1, out.target.host.size() - 2);
  }
  if (out.target.host.empty()) return fail(concat("parse url ", url, ": no host"));
  out.target.port = parsed->has_port() && !parsed->port().empty()
                        ? std::string(parsed->port())
                        : defaultPort(out.target.scheme);
  out.pathAndQuery = std::string(parsed->encoded_path());
  // Boost.URL 1.81 reads "http://host:port/x" as an empty port followed by
  // the path "port/x"; after an authority a path must start with a slash.
  if (!out.pathAndQuery.empty() && out.pathAndQuery.front() != '/') {
    return fail(concat("parse url ", url, ": invalid port"));
  }
  if (out.pathAndQuery.empty()) out.pathAndQuery = "/";
  if (parsed->has_query()) out.pathAndQuery += concat('?', parsed->encoded_query());
  return out;
}

asio::awaitable<Result<OpenedTransport>> openTransport(const Context& ctx, const Target& target,
                                                       ProxyMode mode) {
  co_return co_await ctx.run(openUnbounded(target, mode));
}

asio::ssl::context& clientTlsContext() {
  static asio::ssl::context context = [] {
    asio::ssl::context made(asio::ssl::context::tls_client);
    made.set_default_verify_paths();
    made.set_verify_mode(asio::ssl::verify_peer);
    return made;
  }();
  return context;
}

void closeTransport(Transport& transport) {
  boost::system::error_code ignored;
  visitTransport(transport, [&](auto& stream) {
    beast::get_lowest_layer(stream).socket().close(ignored);
  });
}

}  // namespace tv::net
