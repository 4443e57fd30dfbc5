#include "lib/net/websocket.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "lib/base/await.hpp"
#include "lib/base/base64.hpp"
#include "lib/base/random.hpp"
#include "lib/base/sha1.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/host_header.hpp"
#include "lib/net/loggable_url.hpp"
#include "lib/net/transport.hpp"
#include "lib/net/transport_stream.hpp"
#include "lib/net/websocket_frames.hpp"

namespace tv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// How long a connection waits for the peer to end TCP after a close frame
// exchange, the answer's write included. Only the peer starts that
// exchange: this client never sends a close frame of its own.
constexpr std::chrono::seconds kCloseExchangeLimit{5};

// The most bytes one read asks for: many frames at once when they wait.
constexpr std::size_t kReadSize = 64 * 1024;

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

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

// The Sec-WebSocket-Key of an upgrade request: 16 random bytes.
Result<std::string> newUpgradeKey() {
  std::array<std::uint8_t, 16> nonce;
  if (!cryptoRandom(nonce.data(), nonce.size())) {
    return fail("websocket upgrade: no random bytes for the key");
  }
  return base64(nonce);
}

// The Sec-WebSocket-Accept a server that understood `key` answers with.
std::string expectedAccept(std::string_view key) {
  return base64(sha1(concat(key, kAcceptGuid)));
}

// Whether a 101 answer proves the upgrade the request asked for: no
// extension and no subprotocol were asked for, so none may be chosen.
const char* upgradeProblem(const http::response_header<>& answer, std::string_view key) {
  if (!beast::iequals(answer[http::field::upgrade], "websocket")) return "no Upgrade: websocket";
  if (!http::token_list(answer[http::field::connection]).exists("upgrade")) {
    return "no Connection: upgrade";
  }
  if (answer[http::field::sec_websocket_accept] != expectedAccept(key)) {
    return "wrong Sec-WebSocket-Accept";
  }
  if (answer.count(http::field::sec_websocket_extensions) != 0) return "an extension was chosen";
  if (answer.count(http::field::sec_websocket_protocol) != 0) return "a subprotocol was chosen";
  return nullptr;
}

}  // namespace

class WebSocket::Impl {
 public:
  virtual ~Impl() = default;
  virtual asio::awaitable<Result<std::string>> read(std::optional<Clock::time_point> deadline) = 0;
  virtual void appendText(std::string& frames, std::string_view text) = 0;
  virtual asio::awaitable<WriteOutcome> writeFrames(std::string_view frames,
                                                    std::optional<Clock::time_point> deadline) = 0;
  virtual void close() = 0;
};

namespace {

// An established connection over one stream type. Writes pass a gate: the
// caller's batch and the control frames the reader answers with never
// interleave inside a frame, and whoever holds the gate writes under a time
// limit (the caller's deadline, or the answer limit). The answers owed to
// the peer (a pong for the latest ping, the answer to its close frame) go
// out with the next write: before the caller's batch when owed as it
// starts, once right after it when owed while it was under way, and by the
// reader itself when the gate is open.
template <class Stream>
class StreamSocket final : public WebSocket::Impl {
 public:
  StreamSocket(Stream stream, std::string_view received, const DialOptions& options)
      : stream_(std::move(stream)),
        reader_(options.maxMessageBytes),
        answerLimit_(options.answerLimit),
        onSkippedMessage_(options.onSkippedMessage),
        gateOpened_(stream_.get_executor(), asio::steady_timer::time_point::max()),
        writeWatch_(std::make_shared<WriteWatch>()),
        writeWatchTimer_(stream_.get_executor()),
        buffer_(std::max(kReadSize, received.size()), '\0') {
    received.copy(buffer_.data(), received.size());
    unread_ = std::string_view(buffer_.data(), received.size());
  }
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;
  ~StreamSocket() override { writeWatch_->socketGone = true; }

  asio::awaitable<Result<std::string>> read(
      std::optional<WebSocket::Clock::time_point> deadline) override {
    DeadlineGuard guard(stream_.get_executor(), deadline, [this] { close(); });
    for (;;) {
      ws::Incoming item = reader_.next(unread_);
      switch (item.kind) {
        case ws::Incoming::Kind::message:
          co_return std::move(item.payload);
        case ws::Incoming::Kind::ping: {
          owePong(item.payload);
          Result<void> answered = co_await answer(false);
          if (guard.expired()) co_return fail(timeoutError());
          if (!answered) co_return fail(std::move(answered.error()));
          continue;
        }
        case ws::Incoming::Kind::pong:
          continue;
        case ws::Incoming::Kind::skipped:
          if (onSkippedMessage_) onSkippedMessage_(item.size);
          continue;
        case ws::Incoming::Kind::close: {
          Error closed = co_await answerClose(item.payload);
          co_return fail(std::move(closed));
        }
        case ws::Incoming::Kind::error:
          close();
          co_return fail(concat("websocket: ", item.error));
        case ws::Incoming::Kind::needMore:
          break;
      }
      auto [ec, size] = co_await stream_.async_read_some(asio::buffer(buffer_), kAwait);
      if (guard.expired()) co_return fail(timeoutError());
      // An answer the writer carried ran out of time and closed the socket.
      if (ec && answerFailure_) co_return fail(*answerFailure_);
      if (ec) co_return fail(Error::fromCode(ec));
      unread_ = std::string_view(buffer_.data(), size);
    }
  }

  void appendText(std::string& frames, std::string_view text) override {
    std::optional<ws::MaskKey> key = keys_.next();
    if (!key) {
      // Unmasked or predictably masked frames must never go out: the
      // connection ends, and its next write says why.
      keyFailure_ = true;
      close();
      return;
    }
    ws::appendFrame(frames, ws::Opcode::text, text, *key);
  }

  asio::awaitable<WebSocket::WriteOutcome> writeFrames(
      std::string_view frames, std::optional<WebSocket::Clock::time_point> deadline) override {
    while (writing_ && !closed_) co_await gateOpened_.async_wait(kAwait);
    if (keyFailure_)
      co_return WebSocket::WriteOutcome{fail("websocket: no random bytes for masking keys"), 0};
    // After the peer's close frame only the answer may go out; what the
    // caller wanted written was not.
    if (closeReceived_) co_return WebSocket::WriteOutcome{fail(closedByPeer()), 0};
    if (closed_)
      co_return WebSocket::WriteOutcome{fail(Error::fromCode(asio::error::bad_descriptor)), 0};

    const GateHold hold(*this, deadline);
    buildOwedAnswers();
    const std::size_t before = answerFrames_.size();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(answerFrames_),
                                                    asio::buffer(frames)};
    auto [ec, size] = co_await asio::async_write(stream_, buffers, kAwait);
    const std::size_t written = size > before ? size - before : 0;
    const bool expired = writeWatch_->expired;
    // Answers owed meanwhile go out once, before the gate opens; those owed
    // during this last write are the reader's to write.
    if (!ec && owesAnswer()) {
      answeringAfterBatch_ = true;
      buildOwedAnswers();
      auto [answerError, answerSize] =
          co_await asio::async_write(stream_, asio::buffer(answerFrames_), kAwait);
      answeringAfterBatch_ = false;
      if (answerError) noteAnswerFailure(answerError);
    }
    if (expired) co_return WebSocket::WriteOutcome{fail(timeoutError()), written};
    if (ec) co_return WebSocket::WriteOutcome{fail(Error::fromCode(ec)), written};
    co_return WebSocket::WriteOutcome{{}, written};
  }

  void close() override {
    closed_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    gateOpened_.cancel();
  }

 private:
  // The write time limit, kept by one timer for the connection's life
  // rather than one a write: a busy connection writes thousands of times a
  // second, each time with a limit a little later than the last. The timer
  // sleeps until the earliest limit it was given; when it fires, it closes
  // the connection if the write in progress has run out of time, sleeps on
  // until that write's limit if not, and stops if no write is in progress.
  struct WriteWatch {
    std::optional<WebSocket::Clock::time_point> deadline;  // of the write in progress
    bool expired = false;    // the connection was closed for the write in progress
    bool sleeping = false;   // the timer waits
    std::uint64_t wait = 0;  // which of the timer's waits counts
    bool socketGone = false;
  };

  // Holds the write gate, its writes watched until `deadline`, for as long
  // as it lives; then opens the gate.
  class GateHold {
   public:
    GateHold(StreamSocket& socket, std::optional<WebSocket::Clock::time_point> deadline)
        : socket_(socket) {
      socket_.writing_ = true;
      socket_.watchWrite(deadline);
    }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;
    ~GateHold() {
      socket_.writeWatch_->deadline.reset();
      socket_.writing_ = false;
      socket_.gateOpened_.cancel();
    }

   private:
    StreamSocket& socket_;
  };

  void watchWrite(std::optional<WebSocket::Clock::time_point> deadline) {
    writeWatch_->deadline = deadline;
    writeWatch_->expired = false;
    if (!deadline) return;
    if (writeWatch_->sleeping && writeWatchTimer_.expiry() <= *deadline) return;
    sleepUntil(*deadline);
  }

  void sleepUntil(WebSocket::Clock::time_point when) {
    WriteWatch& watch = *writeWatch_;
    watch.sleeping = true;
    const std::uint64_t wait = ++watch.wait;
    // Moving the expiry ends the earlier wait, which then does not count.
    writeWatchTimer_.expires_at(when);
    writeWatchTimer_.async_wait(
        [this, watched = writeWatch_, wait](const boost::system::error_code& ec) {
          if (watched->socketGone || wait != watched->wait) return;
          watched->sleeping = false;
          if (ec || !watched->deadline) return;
          if (WebSocket::Clock::now() < *watched->deadline) {
            sleepUntil(*watched->deadline);
            return;
          }
          watched->expired = true;
          close();
        });
  }

  // A later ping's pong replaces an earlier one not yet written.
  void owePong(std::string_view payload) {
    pongOwed_ = true;
    pongSize_ = payload.copy(pongPayload_.data(), pongPayload_.size());
  }

  bool owesAnswer() const { return (pongOwed_ && !closeSent_) || closeOwed_; }

  // Frames the owed answers into answerFrames_ (empty when none is owed),
  // which are then no longer owed.
  void buildOwedAnswers() {
    answerFrames_.clear();
    if (pongOwed_ && !closeSent_) {
      pongOwed_ = false;
      appendAnswer(ws::Opcode::pong, std::string_view(pongPayload_.data(), pongSize_));
    }
    if (closeOwed_) {
      closeOwed_ = false;
      closeSent_ = true;
      appendAnswer(ws::Opcode::close, std::string_view(closeStatus_.data(), closeStatusSize_));
    }
  }

  void appendAnswer(ws::Opcode opcode, std::string_view payload) {
    if (std::optional<ws::MaskKey> key = keys_.next()) {
      ws::appendFrame(answerFrames_, opcode, payload, *key);
    } else {
      keyFailure_ = true;
      close();
    }
  }

  void noteAnswerFailure(const boost::system::error_code& ec) {
    if (answerFailure_) return;
    answerFailure_ = Error::wrap("websocket: answering the peer",
                                 writeWatch_->expired ? timeoutError() : Error::fromCode(ec));
  }

  // Writes the owed answers under the answer limit when the gate is open.
  // While the caller's batch holds the gate they wait for its end, which
  // carries them; `waitForGate` waits instead until they are out, as does
  // an answer owed while the batch's own answers are being written.
  asio::awaitable<Result<void>> answer(bool waitForGate) {
    while (owesAnswer() && !closed_) {
      if (writing_) {
        if (!waitForGate && !answeringAfterBatch_) co_return Result<void>{};
        co_await gateOpened_.async_wait(kAwait);
        continue;
      }
      const GateHold hold(*this, WebSocket::Clock::now() + answerLimit_);
      buildOwedAnswers();
      auto [ec, size] = co_await asio::async_write(stream_, asio::buffer(answerFrames_), kAwait);
      if (ec) {
        noteAnswerFailure(ec);
        co_return fail(*answerFailure_);
      }
    }
    if (answerFailure_) co_return fail(*answerFailure_);
    co_return Result<void>{};
  }

  Error closedByPeer() const {
    if (closeStatusSize_ < 2) return Error("websocket: closed by the peer");
    const unsigned code =
        (static_cast<unsigned>(static_cast<unsigned char>(closeStatus_[0])) << 8) |
        static_cast<unsigned char>(closeStatus_[1]);
    return Error(concat("websocket: closed by the peer with status ", code));
  }

  // Answers the peer's close frame with the same status, waits (bounded)
  // for the peer to end TCP, and gives the error the read fails with.
  asio::awaitable<Error> answerClose(std::string_view payload) {
    closeReceived_ = true;
    closeOwed_ = true;
    closeStatusSize_ = payload.substr(0, 2).copy(closeStatus_.data(), closeStatus_.size());
    DeadlineGuard guard(stream_.get_executor(), WebSocket::Clock::now() + kCloseExchangeLimit,
                        [this] { close(); });
    Result<void> answered = co_await answer(true);
    while (answered) {
      auto [ec, size] = co_await stream_.async_read_some(asio::buffer(buffer_), kAwait);
      if (ec) break;
    }
    close();
    co_return closedByPeer();
  }

  Stream stream_;
  ws::FrameReader reader_;
  ws::MaskKeys keys_;
  const std::chrono::milliseconds answerLimit_;
  const std::function<void(std::uint64_t)> onSkippedMessage_;
  // Cancelled whenever the write gate opens (or the connection closes).
  asio::steady_timer gateOpened_;
  std::shared_ptr<WriteWatch> writeWatch_;
  asio::steady_timer writeWatchTimer_;
  bool writing_ = false;  // the gate is held
  bool closed_ = false;
  bool keyFailure_ = false;

  // The answers owed to the peer: one pong, for the latest ping (an earlier
  // ping's may be left out), and the answer to its close frame, after which
  // nothing else goes out.
  bool pongOwed_ = false;
  std::array<char, ws::kMaxControlPayload> pongPayload_{};
  std::size_t pongSize_ = 0;
  bool closeReceived_ = false;
  bool closeOwed_ = false;
  bool closeSent_ = false;
  std::array<char, 2> closeStatus_{};
  std::size_t closeStatusSize_ = 0;
  // The caller's batch is out and its answers are being written.
  bool answeringAfterBatch_ = false;
  // The owed answers as frames, written by the gate's holder; keeps its
  // storage between writes.
  std::string answerFrames_;
  // Why an answer could not be written; the read fails with it.
  std::optional<Error> answerFailure_;

  std::string buffer_;
  std::string_view unread_;
};

// The upgrade on an open transport: Beast's HTTP/1.1 for the exchange (on
// the transport as one stream type: it happens once a connection), then the
// established connection on the concrete stream, with whatever the server
// sent after its answer. The socket is closed if the dial's context ends
// meanwhile, so the upgrade can never outlive the dial limit.
asio::awaitable<Result<std::unique_ptr<WebSocket::Impl>>> upgrade(Transport transport,
                                                                  Context dialCtx,
                                                                  const ParsedURL& url,
                                                                  const Headers& headers,
                                                                  const DialOptions& options) {
  visitTransport(transport, [](auto& stream) { beast::get_lowest_layer(stream).expires_never(); });
  Result<std::string> key = newUpgradeKey();
  if (!key) co_return fail(std::move(key.error()));
  http::request<http::empty_body> request(http::verb::get, url.pathAndQuery, 11);
  request.set(http::field::host, hostHeader(url.target));
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, *key);
  request.set(http::field::sec_websocket_version, "13");
  for (const auto& [name, value] : headers) request.set(name, value);

  ContextRegistration closeOnEnd = dialCtx.onDone([&transport] { closeTransport(transport); });
  TransportStream exchange(transport);
  auto [writeError, written] = co_await http::async_write(exchange, request, kAwait);
  if (writeError) co_return fail(Error::fromCode("websocket upgrade", writeError));
  beast::flat_buffer received;
  http::response_parser<http::empty_body> parser;
  // A refusal's body is not needed, only its status.
  parser.skip(true);
  auto [readError, read] = co_await http::async_read_header(exchange, received, parser, kAwait);
  closeOnEnd.reset();
  if (readError) co_return fail(Error::fromCode("websocket upgrade", readError));

  const http::response_header<>& answer = parser.get().base();
  const int status = static_cast<int>(answer.result_int());
  if (status != 101) {
    co_return fail(Error(ErrorKind::http_status,
                         concat("websocket upgrade refused with status ", status), status));
  }
  if (const char* problem = upgradeProblem(answer, *key)) {
    co_return fail(concat("websocket upgrade: ", problem));
  }
  const auto rest = received.cdata();
  const std::string_view after(static_cast<const char*>(rest.data()), rest.size());
  co_return visitTransport(transport, [&](auto& stream) -> std::unique_ptr<WebSocket::Impl> {
    using Stream = std::decay_t<decltype(stream)>;
    return std::make_unique<StreamSocket<Stream>>(std::move(stream), after, options);
  });
}

asio::awaitable<Result<std::unique_ptr<WebSocket::Impl>>> dialSteps(Context dialCtx, ParsedURL url,
                                                                    Headers headers,
                                                                    DialOptions options) {
  Result<OpenedTransport> opened = co_await openTransport(dialCtx, url.target, ProxyMode::tunnel);
  if (!opened) co_return fail(std::move(opened.error()));
  co_return co_await upgrade(std::move(opened->transport), dialCtx, url, headers, options);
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
  std::string frame;
  impl_->appendText(frame, text);
  WriteOutcome outcome = co_await impl_->writeFrames(frame, deadline);
  co_return std::move(outcome.result);
}

void WebSocket::appendText(std::string& frames, std::string_view text) {
  impl_->appendText(frames, text);
}

asio::awaitable<WebSocket::WriteOutcome> WebSocket::writeFrames(
    std::string_view frames, std::optional<Clock::time_point> deadline) {
  return impl_->writeFrames(frames, deadline);
}

void WebSocket::close() {
  impl_->close();
}

asio::awaitable<Result<WebSocket>> dialWebSocket(const Context& ctx, std::string_view url,
                                                 const Headers& headers, DialOptions options) {
  Result<ParsedURL> parsed = parseURL(url);
  if (!parsed) co_return fail(std::move(parsed.error()));
  if (parsed->target.scheme != "ws" && parsed->target.scheme != "wss") {
    co_return fail(concat("dial ", loggableURL(url), ": not a WebSocket URL"));
  }
  const Context dialCtx = ctx.withTimeout(options.limit);
  Result<std::unique_ptr<WebSocket::Impl>> socket =
      co_await dialCtx.run(dialSteps(dialCtx, std::move(*parsed), headers, std::move(options)));
  if (!socket) co_return fail(std::move(socket.error()));
  co_return WebSocket(std::move(*socket));
}

}  // namespace tv::net
