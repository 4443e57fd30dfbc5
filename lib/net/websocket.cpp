#include "lib/net/websocket.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "lib/base/await.hpp"
#include "lib/base/base64.hpp"
#include "lib/base/deadline_watch.hpp"
#include "lib/base/duration.hpp"
#include "lib/base/random.hpp"
#include "lib/base/sha1.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/host_header.hpp"
#include "lib/net/loggable_url.hpp"
#include "lib/net/socket_reader.hpp"
#include "lib/net/transport.hpp"
#include "lib/net/transport_stream.hpp"
#include "lib/net/websocket_answers.hpp"
#include "lib/net/websocket_frames.hpp"
#include "lib/net/write_gate.hpp"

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
  virtual asio::awaitable<Result<void>> writeText(std::string_view text,
                                                  std::optional<Clock::time_point> deadline) = 0;
  virtual asio::awaitable<MessagesWritten> writeMessages(
      std::span<const std::string> messages, std::optional<Clock::time_point> deadline) = 0;
  virtual asio::awaitable<Result<void>> ping() = 0;
  virtual Clock::time_point lastReceived() const = 0;
  virtual std::size_t frameBufferCapacity() const = 0;
  virtual void close() = 0;
};

namespace {

// The reading side of a connection: the frames read and not yet taken
// apart, and the deadline of the read under way.
struct Reader {
  Reader(const asio::any_io_executor& executor, std::string_view received,
         const DialOptions& options, std::function<void()> closeConnection)
      : frames(options.maxMessageBytes),
        onSkippedMessage(options.onSkippedMessage),
        deadline(executor, std::move(closeConnection)),
        buffer(std::max(kReadSize, received.size()), '\0') {
    received.copy(buffer.data(), received.size());
    unread = std::string_view(buffer.data(), received.size());
  }

  ws::FrameReader frames;
  const std::function<void(std::uint64_t)> onSkippedMessage;
  // When the last bytes came from the peer.
  WebSocket::Clock::time_point lastReceived = WebSocket::Clock::now();
  // Closes the connection when the read's deadline passes, or the close
  // exchange's limit.
  DeadlineWatch deadline;
  // What the last read of the socket gave, and of it what the frame reader
  // has not taken yet.
  std::string buffer;
  std::string_view unread;
  // A message that arrives alone costs one read of the socket.
  SocketReader socket;
};

// An established connection over one stream type. Writes pass the gate:
// the caller's batch and the control frames the reader answers with never
// interleave inside a frame, and whoever holds the gate writes under a time
// limit (the caller's deadline, or the answer limit). The answers owed to
// the peer go out with the next write: before the caller's batch when owed
// as it starts, once right after it when owed while it was under way, and
// by the reader itself when the gate is open.
template <class Stream>
class StreamSocket final : public WebSocket::Impl {
 public:
  using Clock = WebSocket::Clock;

  StreamSocket(Stream stream, std::string_view received, const DialOptions& options)
      : stream_(std::move(stream)),
        reader_(stream_.get_executor(), received, options, [this] { close(); }),
        gate_(stream_.get_executor(), [this] { close(); }),
        answerLimit_(options.answerLimit) {}
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  asio::awaitable<Result<std::string>> read(std::optional<Clock::time_point> deadline) override {
    const DeadlineWatch::Scope watched(reader_.deadline, deadline);
    for (;;) {
      ws::Incoming item = reader_.frames.next(reader_.unread);
      switch (item.kind) {
        case ws::Incoming::Kind::message:
          co_return std::move(item.payload);
        case ws::Incoming::Kind::ping: {
          answers_.ping(item.payload);
          Result<void> answered = co_await answer(false);
          if (reader_.deadline.expired()) co_return fail(timeoutError());
          if (!answered) co_return fail(std::move(answered.error()));
          continue;
        }
        case ws::Incoming::Kind::pong:
          continue;
        case ws::Incoming::Kind::skipped:
          if (reader_.onSkippedMessage) reader_.onSkippedMessage(item.size);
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
      auto [ec, size] = co_await reader_.socket.readSome(stream_, asio::buffer(reader_.buffer));
      if (reader_.deadline.expired()) co_return fail(timeoutError());
      // An answer the writer carried ran out of time and closed the socket.
      if (ec && answerFailure_) co_return fail(*answerFailure_);
      if (ec) co_return fail(Error::fromCode(ec));
      reader_.lastReceived = Clock::now();
      reader_.unread = std::string_view(reader_.buffer.data(), size);
    }
  }

  asio::awaitable<Result<void>> writeText(std::string_view text,
                                          std::optional<Clock::time_point> deadline) override {
    WebSocket::MessagesWritten written =
        co_await writeTexts(std::span<const std::string_view>(&text, 1), deadline);
    co_return std::move(written.result);
  }

  asio::awaitable<WebSocket::MessagesWritten> writeMessages(
      std::span<const std::string> messages, std::optional<Clock::time_point> deadline) override {
    return writeTexts(messages, deadline);
  }

  asio::awaitable<Result<void>> ping() override {
    if (std::optional<Error> refused = refusal()) co_return fail(std::move(*refused));
    answers_.pingPeer();
    co_return co_await answer(false);
  }

  Clock::time_point lastReceived() const override { return reader_.lastReceived; }

  std::size_t frameBufferCapacity() const override { return frames_.capacity(); }

  void close() override {
    closed_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    gate_.wakeAll();
  }

 private:
  // Frames texts from the start of `texts` in place into frames_, as many
  // as a batch holds, and writes them under the gate.
  template <class Text>
  asio::awaitable<WebSocket::MessagesWritten> writeTexts(
      std::span<const Text> texts, std::optional<Clock::time_point> deadline) {
    while (gate_.held() && !closed_) co_await gate_.opened();
    if (std::optional<Error> refused = refusal())
      co_return WebSocket::MessagesWritten{fail(std::move(*refused)), 0};
    if (texts.empty()) co_return WebSocket::MessagesWritten{};
    const WriteGate::Hold hold(gate_, deadline);
    frames_.clear();
    std::size_t framed = 0;
    while (framed < texts.size() && (framed == 0 || frames_.size() < WebSocket::kWriteBatchBytes)) {
      std::optional<ws::MaskKey> key = keys_.next();
      if (!key) {
        noMaskingKey();
        co_return WebSocket::MessagesWritten{fail(*refusal()), 0};
      }
      ws::appendFrame(frames_, ws::Opcode::text, texts[framed], *key);
      ++framed;
    }
    const std::size_t before = frameOwedAnswers();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(answerFrames_),
                                                    asio::buffer(frames_)};
    auto [ec, size] = co_await asio::async_write(stream_, buffers, kAwait);
    const bool expired = gate_.expired();
    if (!ec && answers_.owed()) co_await answerAfterBatch();
    const std::size_t taken =
        ec ? wholeFrames(texts.first(framed), size > before ? size - before : 0) : framed;
    if (frames_.capacity() > WebSocket::kFrameBufferKeep) std::string().swap(frames_);
    co_return WebSocket::MessagesWritten{writeResult(ec, expired), taken, framed};
  }

  // How many of `texts`, framed one after another, lie wholly within the
  // first `written` bytes.
  template <class Text>
  static std::size_t wholeFrames(std::span<const Text> texts, std::size_t written) {
    std::size_t whole = 0;
    for (const Text& text : texts) {
      const std::size_t size = ws::frameSize(std::string_view(text).size());
      if (size > written) break;
      written -= size;
      ++whole;
    }
    return whole;
  }

  // Why a write fails before it starts, if it does.
  std::optional<Error> refusal() const {
    if (keyFailure_) return Error("websocket: no random bytes for masking keys");
    // After the peer's close frame only the answer may go out; what the
    // caller wanted written was not.
    if (answers_.closeReceived()) return answers_.closedByPeer();
    if (closed_) return Error::fromCode(asio::error::bad_descriptor);
    return std::nullopt;
  }

  static Result<void> writeResult(const boost::system::error_code& ec, bool expired) {
    if (expired) return fail(timeoutError());
    if (ec) return fail(Error::fromCode(ec));
    return {};
  }

  // Unmasked or predictably masked frames must never go out: the
  // connection ends, and its next write says why.
  void noMaskingKey() {
    keyFailure_ = true;
    close();
  }

  // Frames the owed answers into answerFrames_ (empty when none is owed);
  // their size.
  std::size_t frameOwedAnswers() {
    answerFrames_.clear();
    if (!answers_.appendOwed(answerFrames_, keys_)) noMaskingKey();
    return answerFrames_.size();
  }

  void noteAnswerFailure(const boost::system::error_code& ec) {
    if (answerFailure_) return;
    answerFailure_ = Error::wrap("websocket: answering the peer",
                                 gate_.expired() ? timeoutError() : Error::fromCode(ec));
  }

  // The answers owed while the caller's batch was under way go out once,
  // before the gate opens; those owed during this last write are the
  // reader's to write.
  asio::awaitable<void> answerAfterBatch() {
    answeringAfterBatch_ = true;
    frameOwedAnswers();
    auto [ec, size] = co_await asio::async_write(stream_, asio::buffer(answerFrames_), kAwait);
    answeringAfterBatch_ = false;
    if (ec) noteAnswerFailure(ec);
  }

  // Writes the owed answers under the answer limit when the gate is open.
  // While the caller's batch holds the gate they wait for its end, which
  // carries them; `waitForGate` waits instead until they are out, as does
  // an answer owed while the batch's own answers are being written.
  asio::awaitable<Result<void>> answer(bool waitForGate) {
    while (answers_.owed() && !closed_) {
      if (gate_.held()) {
        if (!waitForGate && !answeringAfterBatch_) co_return Result<void>{};
        co_await gate_.opened();
        continue;
      }
      const WriteGate::Hold hold(gate_, deadlineAfter(answerLimit_));
      frameOwedAnswers();
      auto [ec, size] = co_await asio::async_write(stream_, asio::buffer(answerFrames_), kAwait);
      if (ec) {
        noteAnswerFailure(ec);
        co_return fail(*answerFailure_);
      }
    }
    if (answerFailure_) co_return fail(*answerFailure_);
    co_return Result<void>{};
  }

  // Answers the peer's close frame with the same status, waits (bounded,
  // and within the read's own deadline) for the peer to end TCP, and gives
  // the error the read fails with.
  asio::awaitable<Error> answerClose(std::string_view payload) {
    answers_.close(payload);
    const Clock::time_point limit = Clock::now() + kCloseExchangeLimit;
    const std::optional<Clock::time_point> readDeadline = reader_.deadline.deadline();
    reader_.deadline.watch(readDeadline && *readDeadline < limit ? *readDeadline : limit);
    Result<void> answered = co_await answer(true);
    while (answered) {
      auto [ec, size] = co_await stream_.async_read_some(asio::buffer(reader_.buffer), kAwait);
      if (ec) break;
    }
    close();
    co_return answers_.closedByPeer();
  }

  Stream stream_;
  Reader reader_;
  ws::MaskKeys keys_;
  ws::OwedAnswers answers_;
  WriteGate gate_;
  const std::chrono::milliseconds answerLimit_;
  bool closed_ = false;
  bool keyFailure_ = false;
  // The caller's batch is out and its answers are being written.
  bool answeringAfterBatch_ = false;
  // Why an answer could not be written; the read fails with it.
  std::optional<Error> answerFailure_;
  // The frames of the write under way, written by the gate's holder: the
  // owed answers, and the caller's messages. Both keep their storage
  // between writes.
  std::string answerFrames_;
  std::string frames_;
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
  return impl_->writeText(text, deadline);
}

asio::awaitable<WebSocket::MessagesWritten> WebSocket::writeMessages(
    std::span<const std::string> messages, std::optional<Clock::time_point> deadline) {
  return impl_->writeMessages(messages, deadline);
}

asio::awaitable<Result<void>> WebSocket::ping() {
  return impl_->ping();
}

WebSocket::Clock::time_point WebSocket::lastReceived() const {
  return impl_->lastReceived();
}

std::size_t WebSocket::frameBufferCapacity() const {
  return impl_->frameBufferCapacity();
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
