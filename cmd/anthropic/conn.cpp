#include "cmd/anthropic/conn.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <utility>
#include <vector>

#include "cmd/anthropic/handshake.hpp"
#include "lib/base/await.hpp"
#include "lib/base/duration.hpp"
#include "lib/base/event_id.hpp"
#include "lib/base/log.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kLongestMs = std::numeric_limits<std::int64_t>::max();

// A negative wait setting counts as 0.
std::int64_t nonNegative(std::int64_t ms) {
  return std::max<std::int64_t>(ms, 0);
}

// Both arguments are non-negative; the doubling saturates.
std::int64_t doubledBackoff(std::int64_t backoffMs, std::int64_t maxMs) {
  const std::int64_t doubled = backoffMs <= kLongestMs / 2 ? 2 * backoffMs : kLongestMs;
  return std::min(doubled, maxMs);
}

// A setting of 0 or less means the default, 16 MiB.
std::uint64_t messageLimit(std::int64_t setting) {
  return setting > 0 ? static_cast<std::uint64_t>(setting) : std::uint64_t{16} * 1024 * 1024;
}

bool rejectedByHub(const tv::Error& dialError) {
  return dialError.kind() == tv::ErrorKind::http_status &&
         (dialError.code() == 409 || dialError.code() == 400);
}

}  // namespace

conn::conn(outboundQueue& queue, std::string name, RequestHandler onRequest, Options options)
    : queue_(queue),
      name_(std::move(name)),
      onRequest_(std::move(onRequest)),
      limits_(options.limits),
      writeBatch_(std::max<std::size_t>(options.writeBatch, 1)),
      random_(std::random_device{}()) {
  // The one line the identifier generator may write carries the service's
  // name like every other line.
  tv::setEventIDLogName(name_);
}

std::unique_ptr<conn> newConn(outboundQueue& queue, std::string name, RequestHandler onRequest,
                              conn::Options options) {
  return std::make_unique<conn>(queue, std::move(name), std::move(onRequest), options);
}

Clock::duration conn::jittered(std::int64_t backoffMs) {
  const double r = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  const double waitMs = (0.9 + 0.2 * r) * static_cast<double>(backoffMs);
  // 2^63 as a double: anything from there on does not fit an int64.
  constexpr double kBeyondLongest = 9223372036854775808.0;
  const std::int64_t wholeMs =
      waitMs >= kBeyondLongest ? kLongestMs : static_cast<std::int64_t>(waitMs);
  // Saturates where the clock's nanoseconds end (in about 292 years).
  return tv::clockDuration(std::chrono::milliseconds(wholeMs));
}

asio::awaitable<void> conn::reconnectLoop(tv::Context ctx, const Config& cfg) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::int64_t baseMs = nonNegative(cfg.ReconnectBaseMs);
  const std::int64_t maxMs = nonNegative(cfg.ReconnectMaxMs);
  std::int64_t backoffMs = baseMs;
  for (;;) {
    if (ctx.done()) co_return;
    const Clock::time_point started = Clock::now();
    tv::Result<void> ended = co_await connect(ctx, cfg);
    if (ctx.done()) co_return;
    if (Clock::now() - started > limits_.backoffReset) backoffMs = baseMs;
    const std::string reason = ended ? std::string("connection ended") : ended.error().message();
    stats_.lastFailure = reason;
    tv::logLine(
        tv::concat(name_, ": tradevane: ", reason, " \u2014 reconnecting in ", backoffMs, "ms"));
    timer.expires_after(jittered(backoffMs));
    (void)co_await ctx.run(timer.async_wait(tv::kAwait));
    if (ctx.done()) co_return;
    backoffMs = doubledBackoff(backoffMs, maxMs);
  }
}

// g++ 12 pairs the coroutine frame's allocation, which Asio inlines here,
// with the wrong deallocation and warns; Asio frees what it allocates.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<tv::Result<void>> conn::connect(tv::Context ctx, const Config& cfg) {
  // Answers to the hub's pings and close frame have the write limit of a
  // command; a message above max_message_bytes is skipped with a line.
  const std::uint64_t maxMessageBytes = messageLimit(cfg.MaxMessageBytes);
  tv::net::DialOptions options{
      .limit = limits_.dial,
      .answerLimit = limits_.write,
      .maxMessageBytes = maxMessageBytes,
      .onSkippedMessage = [this, maxMessageBytes](std::uint64_t size) {
        tv::logLine(tv::concat(name_, ": tradevane: skipped a message of ", size,
                               " bytes or more: above max_message_bytes (", maxMessageBytes, ")"));
      }};
  tv::Result<tv::net::WebSocket> dialed = co_await tv::net::dialWebSocket(
      ctx, cfg.TradevaneWSURL, ConnectHeaders(cfg.TradevaneAPIKey, name_, currentCid_),
      std::move(options));
  if (!dialed) {
    if (rejectedByHub(dialed.error())) {
      tv::logLine(tv::concat(name_, ": tradevane: REJECTED (", dialed.error().code(),
                             "): dial refused for service ", tv::quote(name_),
                             " \u2014 check for a duplicate process or a misconfigured name; "
                             "will keep retrying"));
    }
    co_return tv::fail(tv::Error::wrap("dial", std::move(dialed.error())));
  }

  // Every way out of here closes the socket. The closer closes it as soon as
  // the process context ends, also during the handshake, so a pending read
  // or write fails at once.
  auto socket = std::make_shared<tv::net::WebSocket>(std::move(*dialed));
  struct closeOnExit {
    std::shared_ptr<tv::net::WebSocket> socket;
    ~closeOnExit() { socket->close(); }
  } closed{socket};
  tv::ContextRegistration closer = ctx.onDone([socket] { socket->close(); });

  tv::Result<std::string> first = co_await socket->read(Clock::now() + limits_.firstAck);
  if (!first) co_return tv::fail(tv::Error::wrap("handshake", std::move(first.error())));
  tv::Result<Envelope> ack = decodeEnvelope(*first);
  if (!ack || ack->Type != "control.ack") {
    co_return tv::fail(
        tv::concat("expected control.ack, got type=", tv::quote(ack ? ack->Type : "")));
  }
  if (ack->Ack) {
    if (tv::Result<void> usable = checkCid(ack->Ack->Reason); !usable) {
      co_return tv::fail(std::move(usable.error()));
    }
    currentCid_ = ack->Ack->Reason;
  }
  tv::logLine(tv::concat(name_, ": tradevane: connected cid=", currentCid_));

  const ClientCmd subscription{"sub", tv::concat("agent.", name_, ".>"), std::nullopt};
  std::string frame;
  tv::Result<void> subscribed = encodeCommand(subscription, frame);
  if (subscribed) subscribed = co_await socket->writeText(frame);
  if (!subscribed) {
    co_return tv::fail(tv::Error::wrap(tv::concat("resubscribe ", subscription.Topic),
                                       std::move(subscribed.error())));
  }

  // The writer ends with this connection, not only with the process, so a
  // command queued while the hub is away waits for the next connection
  // instead of being taken by a writer whose socket is gone.
  const tv::Context live = ctx.withCancel();
  const Clock::duration pingInterval = tv::fromMilliseconds(cfg.BusPingIntervalMs);
  std::optional<tv::Error> silence;
  tv::Result<void> readEnd = tv::fail("the reader did not run");
  stats_.connected = true;
  ++stats_.connections;
  try {
    if (pingInterval > Clock::duration::zero()) {
      readEnd = co_await (readLoop(ctx, live, socket) && writeLoop(live, socket) &&
                          keepAliveLoop(live, socket, pingInterval, silence));
    } else {
      readEnd = co_await (readLoop(ctx, live, socket) && writeLoop(live, socket));
    }
  } catch (...) {
    // A throw in the reader or the writer (the request handler's, say) ends
    // this connection like a failed read; both tasks have ended by now.
    readEnd = tv::fail(tv::errorFromException(std::current_exception()));
  }
  stats_.connected = false;
  // The read failed because the silent hub's connection was closed.
  if (silence && !ctx.done()) readEnd = tv::fail(std::move(*silence));
  if (readEnd || ctx.done()) co_return tv::Result<void>{};
  co_return tv::fail(tv::Error::wrap("read", std::move(readEnd.error())));
}
#pragma GCC diagnostic pop

namespace {

// Ends a connection when its reader or its writer ends, on every way out, an
// exception included: closing the socket fails a write or read in flight at
// once, and ending `live` stops the other task before it takes a command
// it could no longer write.
struct endConnectionOnExit {
  std::shared_ptr<tv::net::WebSocket> socket;
  tv::Context live;
  ~endConnectionOnExit() {
    socket->close();
    live.cancel();
  }
};

}  // namespace

asio::awaitable<tv::Result<void>> conn::readLoop(tv::Context ctx, tv::Context live,
                                                 std::shared_ptr<tv::net::WebSocket> socket) {
  const endConnectionOnExit endConnection{socket, live};
  tv::Result<std::string> message;
  while ((message = co_await socket->read())) dispatch(ctx, *message);
  co_return tv::fail(std::move(message.error()));
}

void conn::dispatch(const tv::Context& ctx, std::string_view message) {
  tv::Result<Envelope> env = decodeEnvelope(message);
  if (!env) return;
  // The hub's errors are logged whatever source they carry.
  if (env->Type == "control.error") {
    tv::logLine(tv::concat(name_, ": tradevane: control.error: ", env->Payload.text));
    return;
  }
  std::optional<ServiceRequest> request = requestFor(*env, name_);
  if (request && onRequest_) onRequest_(ctx, *request);
}

asio::awaitable<void> conn::keepAliveLoop(tv::Context live,
                                          std::shared_ptr<tv::net::WebSocket> socket,
                                          Clock::duration interval,
                                          std::optional<tv::Error>& silence) {
  const endConnectionOnExit endConnection{socket, live};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto sleepUntil = [&](Clock::time_point when) -> asio::awaitable<void> {
    timer.expires_at(when);
    (void)co_await live.run(timer.async_wait(tv::kAwait));
  };
  for (;;) {
    // Sleeps until the hub has been silent for the interval.
    const Clock::time_point quietAt = tv::saturatingAdd(socket->lastReceived(), interval);
    if (Clock::now() < quietAt) {
      co_await sleepUntil(quietAt);
      if (live.done()) co_return;
      continue;
    }
    const Clock::time_point pinged = Clock::now();
    if (tv::Result<void> sent = co_await socket->ping(); !sent || live.done()) co_return;
    co_await sleepUntil(tv::saturatingAdd(pinged, interval));
    if (live.done()) co_return;
    if (socket->lastReceived() < pinged) {
      const std::int64_t silentMs =
          2 * std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
      silence = tv::Error(tv::ErrorKind::deadline_exceeded,
                          tv::concat("no frame from the hub for ", silentMs, " ms"));
      co_return;
    }
  }
}

asio::awaitable<void> conn::writeLoop(tv::Context live,
                                      std::shared_ptr<tv::net::WebSocket> socket) {
  const endConnectionOnExit endConnection{socket, live};
  for (;;) {
    // Waits for a first command, unless an ended connection left some; then
    // writes what waits without waiting for more: a lone command goes out
    // at once, a busy queue in one write of many frames.
    co_await queue_.waitForCommands(live);
    if (live.done()) break;
    const std::span<const std::string> batch = queue_.oldest(writeBatch_);
    const tv::net::WebSocket::MessagesWritten outcome =
        co_await socket->writeMessages(batch, Clock::now() + limits_.write);
    if (outcome.result) {
      queue_.removeOldest(outcome.messages);
      continue;
    }
    if (!outcome.result.error().is(tv::ErrorKind::deadline_exceeded)) {
      // The connection ended under the write (its reader failed first, the
      // hub closed it, or the process is stopping): the rest stay first in
      // the queue for the next connection. Only a write that ran out of time
      // failed on its own, whoever noticed the closed socket first.
      queue_.removeOldest(outcome.messages);
      break;
    }
    // A write that failed on its own loses the one command it was writing,
    // which the line reports, as a write of one frame would; the commands
    // behind it go first on the next connection.
    tv::logLine(tv::concat(name_, ": tradevane: write: ", outcome.result.error().message()));
    ++stats_.commandsLost;
    queue_.removeOldest(std::min(outcome.messages + 1, outcome.framed));
    break;
  }
}

}  // namespace anthropic
