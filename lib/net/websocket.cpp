#include "lib/net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>

#include "lib/base/strings.hpp"
#include "lib/net/transport.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// How long a connection waits for the peer to end TCP after a close frame
// exchange. Only the peer starts that exchange: this client never sends a
// close frame of its own.
constexpr std::chrono::seconds kCloseExchangeLimit{5};

Error timeoutError() {
  return Error(ErrorKind::deadline_exceeded, "i/o timeout");
}

// Closes the connection when a deadline passes during one operation. The
// operation then fails on the closed socket and expired() tells why.
class DeadlineGuard {
 public:
  DeadlineGuard(const asio::any_io_executor& executor,
                std::optional<WebSocket::Clock::time_point> deadline,
                std::function<void()> onExpiry)
      : state_(std::make_shared<State>()), timer_(executor) {
    if (!deadline) return;
    timer_.expires_at(*deadline);
    timer_.async_wait(
        [state = state_, onExpiry = std::move(onExpiry)](const boost::system::error_code& ec) {
          if (ec || !state->armed) return;
          state->expired = true;
          onExpiry();
        });
  }
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;
  ~DeadlineGuard() {
    state_->armed = false;
    timer_.cancel();
  }

  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// The Host header: the port only when it is not the scheme's default.
std::string hostHeader(const Target& target) {
  const bool defaultPort = (target.scheme == "ws" && target.port == "80") ||
                           (target.scheme == "wss" && target.port == "443");
  if (!defaultPort) return target.authority();
  if (target.host.find(':') != std::string::npos) return concat('[', target.host, ']');
  return target.host;
}

}  // namespace

class WebSocket::Impl {
 public:
  virtual ~Impl() = default;
  virtual asio::awaitable<Result<std::string>> read(std::optional<Clock::time_point> deadline) = 0;
  virtual asio::awaitable<Result<void>> writeText(std::string_view text,
                                                  std::optional<Clock::time_point> deadline) = 0;
  virtual void close() = 0;
};

namespace {

template <class Stream>
class StreamSocket final : public WebSocket::Impl {
 public:
  explicit StreamSocket(Stream stream) : ws_(std::move(stream)) {}

  websocket::stream<Stream>& stream() { return ws_; }

  asio::awaitable<Result<std::string>> read(
      std::optional<WebSocket::Clock::time_point> deadline) override {
    DeadlineGuard guard(ws_.get_executor(), deadline, [this] { close(); });
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws_.async_read(buffer, kAwait);
    if (guard.expired()) co_return fail(timeoutError());
    if (ec) co_return fail(Error::fromCode(ec));
    const auto data = buffer.cdata();
    co_return std::string(static_cast<const char*>(data.data()), data.size());
  }

  asio::awaitable<Result<void>> writeText(
      std::string_view text, std::optional<WebSocket::Clock::time_point> deadline) override {
    DeadlineGuard guard(ws_.get_executor(), deadline, [this] { close(); });
    ws_.text(true);
    auto [ec, size] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), kAwait);
    if (guard.expired()) co_return fail(timeoutError());
    if (ec) co_return fail(Error::fromCode(ec));
    co_return Result<void>{};
  }

  void close() override { beast::get_lowest_layer(ws_).close(); }

 private:
  websocket::stream<Stream> ws_;
};

// The upgrade on an open transport. The socket is closed if the dial's
// context ends meanwhile, so the handshake can never outlive the dial limit.
template <class Stream>
asio::awaitable<Result<std::unique_ptr<WebSocket::Impl>>> upgrade(Stream stream, Context dialCtx,
                                                                  const ParsedURL& url,
                                                                  const Headers& headers) {
  auto socket = std::make_unique<StreamSocket<Stream>>(std::move(stream));
  auto& ws = socket->stream();
  beast::get_lowest_layer(ws).expires_never();
  // The dial's context bounds the upgrade, and reads have no idle limit: the
  // hub may stay silent for as long as it likes.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  websocket::permessage_deflate noCompression;
  noCompression.client_enable = false;
  noCompression.server_enable = false;
  ws.set_option(noCompression);
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  ws.read_message_max(0);  // no limit on a message's size
  ws.auto_fragment(false);

  StreamSocket<Stream>* raw = socket.get();
  ContextRegistration closeOnEnd = dialCtx.onDone([raw] { raw->close(); });
  websocket::response_type response;
  auto [ec] =
      co_await ws.async_handshake(response, hostHeader(url.target), url.pathAndQuery, kAwait);
  closeOnEnd.reset();
  if (ec == websocket::error::upgrade_declined) {
    const int status = static_cast<int>(response.result_int());
    co_return fail(Error(ErrorKind::http_status,
                         concat("websocket upgrade refused with status ", status), status));
  }
  if (ec) co_return fail(Error::fromCode("websocket upgrade", ec));
  ws.set_option(
      websocket::stream_base::timeout{kCloseExchangeLimit, websocket::stream_base::none(), false});
  co_return std::unique_ptr<WebSocket::Impl>(std::move(socket));
}

asio::awaitable<Result<std::unique_ptr<WebSocket::Impl>>> dialSteps(Context dialCtx, ParsedURL url,
                                                                    Headers headers) {
  Result<OpenedTransport> opened = co_await openTransport(dialCtx, url.target, ProxyMode::tunnel);
  if (!opened) co_return fail(std::move(opened.error()));
  if (auto* tls = std::get_if<TlsStream>(&opened->transport)) {
    co_return co_await upgrade(std::move(*tls), dialCtx, url, headers);
  }
  co_return co_await upgrade(std::move(std::get<TcpStream>(opened->transport)), dialCtx, url,
                             headers);
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

asio::awaitable<Result<std::string>> WebSocket::read(std::optional<Clock::time_point> deadline) {
  return impl_->read(deadline);
}

asio::awaitable<Result<void>> WebSocket::writeText(std::string_view text,
                                                   std::optional<Clock::time_point> deadline) {
  return impl_->writeText(text, deadline);
}

void WebSocket::close() {
  impl_->close();
}

asio::awaitable<Result<WebSocket>> dialWebSocket(const Context& ctx, std::string_view url,
                                                 const Headers& headers, DialOptions options) {
  Result<ParsedURL> parsed = parseURL(url);
  if (!parsed) co_return fail(std::move(parsed.error()));
  if (parsed->target.scheme != "ws" && parsed->target.scheme != "wss") {
    co_return fail(concat("dial ", url, ": not a WebSocket URL"));
  }
  const Context dialCtx = ctx.withTimeout(options.limit);
  Result<std::unique_ptr<WebSocket::Impl>> socket =
      co_await dialCtx.run(dialSteps(dialCtx, std::move(*parsed), headers));
  if (!socket) co_return fail(std::move(socket.error()));
  co_return WebSocket(std::move(*socket));
}

}  // namespace tv::net
