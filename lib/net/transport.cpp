#include "lib/net/transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "lib/base/await.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/loggable_url.hpp"
#include "lib/net/proxy.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

std::string defaultPort(std::string_view scheme) {
  return scheme == "wss" || scheme == "https" ? "443" : "80";
}

// TCP keep-alive on every connection the service opens: the bus protocol has
// no pings of ours, and a peer that vanishes without a FIN or a reset (a
// host that lost power, a NAT that forgot the flow) is otherwise never
// noticed by a reader without a time limit. The peer does not see probes.
constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 3;

// How long an attempt to one address of a host runs alone before the next
// address is tried beside it.
constexpr std::chrono::milliseconds kNextAddressDelay{250};

Result<void> tuneSocket(tcp::socket& socket) {
  using KeepAliveIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using KeepAliveInterval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using KeepAliveProbes = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (!ec) socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (!ec) socket.set_option(KeepAliveIdle(kKeepAliveIdleSeconds), ec);
  if (!ec) socket.set_option(KeepAliveInterval(kKeepAliveIntervalSeconds), ec);
  if (!ec) socket.set_option(KeepAliveProbes(kKeepAliveProbes), ec);
  if (ec) return fail(Error::fromCode("socket options", ec));
  return {};
}

// Connection attempts to the addresses of one host, raced: each address is
// tried when the attempts before it have all failed or kNextAddressDelay
// after the last one started, whichever comes first, so an address that
// drops packets (an IPv6 route to nowhere) costs a quarter of a second, not
// the whole dial. The first attempt to connect wins; the others are closed.
class AddressRace : public std::enable_shared_from_this<AddressRace> {
 public:
  explicit AddressRace(const asio::any_io_executor& executor)
      : executor_(executor), wake_(executor) {}

  asio::awaitable<Result<tcp::socket>> run(std::vector<tcp::endpoint> addresses) {
    auto keepAlive = shared_from_this();
    std::size_t started = 0;
    Clock::time_point nextStart = Clock::now();
    while (!winner_) {
      const bool mayStart =
          started < addresses.size() && (pending_ == 0 || Clock::now() >= nextStart);
      if (mayStart) {
        start(addresses[started++]);
        nextStart = Clock::now() + kNextAddressDelay;
        continue;
      }
      if (pending_ == 0) break;  // every address failed
      wake_.expires_at(started < addresses.size() ? nextStart : Clock::time_point::max());
      co_await wake_.async_wait(kAwait);
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none) {
        closeAll();
        co_return fail(Error::fromCode(asio::error::operation_aborted));
      }
    }
    if (!winner_) co_return fail(Error::fromCode(lastError_));
    tcp::socket connected = std::move(*attempts_[*winner_]);
    closeAll();
    co_return connected;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void start(const tcp::endpoint& address) {
    const std::size_t index = attempts_.size();
    tcp::socket& socket = *attempts_.emplace_back(std::make_unique<tcp::socket>(executor_));
    ++pending_;
    socket.async_connect(address,
                         [self = shared_from_this(), index](const boost::system::error_code& ec) {
                           --self->pending_;
                           if (!ec && !self->winner_) {
                             self->winner_ = index;
                           } else if (ec) {
                             self->lastError_ = ec;
                           }
                           self->wake_.cancel();
                         });
  }

  void closeAll() {
    boost::system::error_code ignored;
    for (auto& socket : attempts_) socket->close(ignored);
  }

  asio::any_io_executor executor_;
  asio::steady_timer wake_;
  std::vector<std::unique_ptr<tcp::socket>> attempts_;
  std::optional<std::size_t> winner_;
  std::size_t pending_ = 0;
  boost::system::error_code lastError_ = asio::error::host_not_found;
};

// The endpoint of a host given as an address and a numeric port, which
// needs no resolver (and no trip to its thread); nothing otherwise.
std::optional<tcp::endpoint> literalEndpoint(const std::string& host, const std::string& port) {
  boost::system::error_code notAnAddress;
  const asio::ip::address address = asio::ip::make_address(host, notAnAddress);
  if (notAnAddress) return std::nullopt;
  unsigned short number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return tcp::endpoint(address, number);
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const std::string& host,
                                                            const std::string& port) {
  if (std::optional<tcp::endpoint> literal = literalEndpoint(host, port)) {
    co_return std::vector<tcp::endpoint>{*literal};
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(host, port, kAwait);
  if (resolveError) co_return fail(Error::fromCode(concat("resolve ", host), resolveError));
  std::vector<tcp::endpoint> addresses;
  for (const auto& entry : endpoints) addresses.push_back(entry.endpoint());
  co_return addresses;
}

asio::awaitable<Result<TcpStream>> connectTcp(const std::string& host, const std::string& port) {
  Result<std::vector<tcp::endpoint>> addresses = co_await resolve(host, port);
  if (!addresses) co_return fail(std::move(addresses.error()));
  Result<tcp::socket> socket = co_await internal::connectFirst(std::move(*addresses));
  if (!socket) co_return fail(Error::wrap(concat("connect ", host, ':', port), socket.error()));
  if (Result<void> tuned = tuneSocket(*socket); !tuned) co_return fail(std::move(tuned.error()));
  co_return TcpStream(std::move(*socket));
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
    co_return fail(Error::wrap(
        "proxy CONNECT",
        Error(ErrorKind::http_status, concat("status ", status), static_cast<int>(status))));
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
  Result<std::optional<ProxyEndpoint>> chosen = proxyFor(target.scheme, target.host, target.port);
  if (!chosen) co_return fail(std::move(chosen.error()));
  const std::optional<ProxyEndpoint>& proxy = *chosen;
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
  if (!parsed) return fail(concat("parse url ", loggableURL(url), ": ", parsed.error().message()));
  ParsedURL out;
  out.target.scheme = std::string(parsed->scheme());
  for (char& c : out.target.scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.target.scheme != "ws" && out.target.scheme != "wss" && out.target.scheme != "http" &&
      out.target.scheme != "https") {
    return fail(concat("parse url ", loggableURL(url), ": unsupported scheme ", out.target.scheme));
  }
  out.target.host = std::string(parsed->encoded_host_address());
  if (out.target.host.size() >= 2 && out.target.host.front() == '[') {
    out.target.host = out.target.host.substr(1, out.target.host.size() - 2);
  }
  if (out.target.host.empty()) return fail(concat("parse url ", loggableURL(url), ": no host"));
  out.target.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                                  : defaultPort(out.target.scheme);
  out.pathAndQuery = std::string(parsed->encoded_path());
  // Boost.URL 1.81 reads "http://host:port/x" as an empty port followed by
  // the path "port/x"; after an authority a path must start with a slash.
  if (!out.pathAndQuery.empty() && out.pathAndQuery.front() != '/') {
    return fail(concat("parse url ", loggableURL(url), ": invalid port"));
  }
  if (out.pathAndQuery.empty()) out.pathAndQuery = "/";
  if (parsed->has_query()) out.pathAndQuery += concat('?', parsed->encoded_query());
  return out;
}

asio::awaitable<Result<OpenedTransport>> openTransport(Context ctx, Target target, ProxyMode mode) {
  // Name resolution runs on a helper thread and ignores cancellation, so
  // the steps run as a task of their own that the caller leaves behind when
  // `ctx` ends; a connection that opens after that is closed.
  struct Pending {
    explicit Pending(const asio::any_io_executor& executor)
        : ready(executor, asio::steady_timer::time_point::max()) {}
    void deliver(Result<OpenedTransport> opened) {
      if (abandoned) {
        if (opened) closeTransport(opened->transport);
        return;
      }
      result.emplace(std::move(opened));
      ready.cancel();
    }
    asio::steady_timer ready;
    std::optional<Result<OpenedTransport>> result;
    bool abandoned = false;
  };
  auto executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(executor);
  asio::co_spawn(
      executor,
      [](std::shared_ptr<Pending> state, Context context, Target to,
         ProxyMode how) -> asio::awaitable<void> {
        state->deliver(co_await context.run(openUnbounded(std::move(to), how)));
      }(pending, ctx, std::move(target), mode),
      // Whatever the task throws reaches the caller as a failure, never as
      // a wait for the context's end.
      [pending](std::exception_ptr thrown) {
        if (thrown && !pending->result) pending->deliver(fail(errorFromException(thrown)));
      });

  {
    ContextRegistration wake = ctx.onDone([pending] { pending->ready.cancel(); });
    if (!pending->result && !ctx.done()) co_await pending->ready.async_wait(kAwait);
  }
  if (pending->result) co_return std::move(*pending->result);
  pending->abandoned = true;
  if (ctx.done()) co_return fail(ctx.error());
  co_return fail(Error(ErrorKind::cancelled, "open connection: cancelled"));
}

asio::ssl::context& clientTlsContext() {
  static asio::ssl::context context = [] {
    asio::ssl::context made(asio::ssl::context::tls_client);
    // TLS 1.2 at least, whatever the system's OpenSSL configuration allows:
    // 1.0 and 1.1 lack the modern cipher suites and are deprecated (RFC 8996).
    SSL_CTX_set_min_proto_version(made.native_handle(), TLS1_2_VERSION);
    made.set_default_verify_paths();
    made.set_verify_mode(asio::ssl::verify_peer);
    return made;
  }();
  return context;
}

asio::awaitable<Result<tcp::socket>> internal::connectFirst(std::vector<tcp::endpoint> addresses) {
  auto executor = co_await asio::this_coro::executor;
  if (addresses.size() == 1) {
    // Nothing to race.
    tcp::socket socket(executor);
    auto [connectError] = co_await socket.async_connect(addresses.front(), kAwait);
    if (connectError) co_return fail(Error::fromCode(connectError));
    co_return socket;
  }
  auto race = std::make_shared<AddressRace>(executor);
  co_return co_await race->run(std::move(addresses));
}

void closeTransport(Transport& transport) {
  boost::system::error_code ignored;
  visitTransport(transport,
                 [&](auto& stream) { beast::get_lowest_layer(stream).socket().close(ignored); });
}

}  // namespace tv::net
