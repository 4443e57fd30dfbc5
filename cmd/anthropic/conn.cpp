#include "cmd/anthropic/conn.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <utility>

#include "cmd/anthropic/handshake.hpp"
#include "lib/base/log.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::int64_t doubledBackoff(std::int64_t backoffMs, std::int64_t maxMs) {
  constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t doubled = kHighest;
  if (backoffMs < kLowest / 2) {
    doubled = kLowest;
  } else if (backoffMs <= kHighest / 2) {
    doubled = 2 * backoffMs;
  }
  return std::min(doubled, maxMs);
}

bool rejectedByHub(const tv::Error& dialError) {
  return dialError.kind() == tv::ErrorKind::http_status &&
         (dialError.code() == 409 || dialError.code() == 400);
}

}  // namespace

conn::conn(const asio::any_io_executor& executor, std::string name, RequestHandler onRequest)
    : name_(std::move(name)),
      onRequest_(std::move(onRequest)),
      outbound_(executor, kQueueCapacity),
      random_(std::random_device{}()) {}

std::unique_ptr<conn> newConn(const asio::any_io_executor& executor, std::string name,
                              RequestHandler onRequest) {
  return std::make_unique<conn>(executor, std::move(name), std::move(onRequest));
}

asio::awaitable<void> conn::publish(Envelope env) {
  ClientCmd command{"pub", "", std::move(env)};
  co_await outbound_.async_send(boost::system::error_code{}, std::move(command), kAwait);
}

std::chrono::milliseconds conn::jittered(std::int64_t backoffMs) {
  const double r = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>((0.9 + 0.2 * r) * static_cast<double>(backoffMs)));
}

asio::awaitable<void> conn::reconnectLoop(tv::Context ctx, const Config& cfg) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::int64_t backoffMs = cfg.ReconnectBaseMs;
  for (;;) {
    if (ctx.done()) co_return;
    const Clock::time_point started = Clock::now();
    tv::Result<void> ended = co_await connect(ctx, cfg);
    if (ctx.done()) co_return;
    if (Clock::now() - started > limits.backoffReset) backoffMs = cfg.ReconnectBaseMs;
    const std::string reason = ended ? std::string("connection ended") : ended.error().message();
    tv::logLine(
        tv::concat(name_, ": tradevane: ", reason, " \u2014 reconnecting in ", backoffMs, "ms"));
    timer.expires_after(jittered(backoffMs));
    (void)co_await ctx.run(timer.async_wait(kAwait));
    if (ctx.done()) co_return;
    backoffMs = doubledBackoff(backoffMs, cfg.ReconnectMaxMs);
  }
}

// g++ 12 pairs the coroutine frame's allocation, which Asio inlines here,
// with the wrong deallocation and warns; Asio frees what it allocates.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<tv::Result<void>> conn::connect(tv::Context ctx, const Config& cfg) {
  tv::Result<tv::net::WebSocket> dialed = co_await tv::net::dialWebSocket(
      ctx, cfg.TradevaneWSURL, ConnectHeaders(cfg.TradevaneAPIKey, name_, currentCid_),
      tv::net::DialOptions{limits.dial});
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
  struct CloseOnExit {
    std::shared_ptr<tv::net::WebSocket> socket;
    ~CloseOnExit() { socket->close(); }
  } closeOnExit{socket};
  tv::ContextRegistration closer = ctx.onDone([socket] { socket->close(); });

  tv::Result<std::string> first = co_await socket->read(Clock::now() + limits.firstAck);
  if (!first) co_return tv::fail(tv::Error::wrap("handshake", std::move(first.error())));
  tv::Result<Envelope> ack = decodeEnvelope(*first);
  if (!ack || ack->Type != "control.ack") {
    co_return tv::fail(
        tv::concat("expected control.ack, got type=", tv::quote(ack ? ack->Type : "")));
  }
  if (ack->Ack) currentCid_ = ack->Ack->Reason;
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
  tv::Result<void> readEnd = co_await (readLoop(ctx, live, socket) && writeLoop(live, socket));
  if (readEnd || ctx.done()) co_return tv::Result<void>{};
  co_return tv::fail(tv::Error::wrap("read", std::move(readEnd.error())));
}
#pragma GCC diagnostic pop

asio::awaitable<tv::Result<void>> conn::readLoop(tv::Context ctx, tv::Context live,
                                                 std::shared_ptr<tv::net::WebSocket> socket) {
  tv::Result<std::string> message;
  while ((message = co_await socket->read())) dispatch(ctx, *message);
  // Closing fails a write still in flight, so the writer ends with the
  // connection instead of waiting for its write limit.
  socket->close();
  live.cancel();
  co_return tv::fail(std::move(message.error()));
}

void conn::dispatch(const tv::Context& ctx, std::string_view message) {
  tv::Result<Envelope> env = decodeEnvelope(message);
  if (!env) return;
  // Control messages come before the echo test: the hub's errors are
  // logged whatever source they carry.
  if (env->Type == "control.ack" || env->Type == "control.stored") return;
  if (env->Type == "control.error") {
    tv::logLine(tv::concat(name_, ": tradevane: control.error: ", env->Payload.text));
    return;
  }
  if (env->Source == name_ ||
      (env->Source.size() > name_.size() && env->Source.starts_with(name_) &&
       env->Source[name_.size()] == '.')) {
    return;
  }
  if (env->Type != "agent.request") return;
  const std::string threadID = threadIDFromRequestTopic(env->Topic, name_);
  if (threadID.empty()) return;
  tv::Result<AgentRequestPayload> payload = decodePayload<AgentRequestPayload>(env->Payload);
  if (!payload) return;
  if (onRequest_) onRequest_(ctx, threadID, *payload);
}

asio::awaitable<void> conn::writeLoop(tv::Context live,
                                      std::shared_ptr<tv::net::WebSocket> socket) {
  std::string frame;
  for (;;) {
    std::optional<ClientCmd> command = std::exchange(pending_, std::nullopt);
    if (!command) command = co_await takeCommand(live);
    if (!command) break;
    if (live.done()) {
      pending_ = std::move(command);
      break;
    }
    frame.clear();
    if (!encodeCommand(*command, frame)) continue;
    tv::Result<void> written = co_await socket->writeText(frame, Clock::now() + limits.write);
    if (written) continue;
    if (live.done() && !written.error().is(tv::ErrorKind::deadline_exceeded)) {
      // The connection ended under the write (its reader failed first, or
      // the process is stopping), so the hub cannot have the whole frame:
      // the next connection sends it. A write that ran out of time failed
      // on its own, whoever noticed the closed socket first.
      pending_ = std::move(command);
      break;
    }
    tv::logLine(tv::concat(name_, ": tradevane: write: ", written.error().message()));
    break;
  }
  socket->close();
}

asio::awaitable<std::optional<ClientCmd>> conn::takeCommand(const tv::Context& live) {
  if (live.done()) co_return std::nullopt;
  // A receive that is cancelled hands out nothing, and one that completed
  // before the cancellation hands out its command: no command is dropped
  // between the queue and the writer.
  asio::cancellation_signal stop;
  tv::ContextRegistration onEnd =
      live.onDone([&stop] { stop.emit(asio::cancellation_type::terminal); });
  auto [ec, command] =
      co_await outbound_.async_receive(asio::bind_cancellation_slot(stop.slot(), kAwait));
  if (ec) co_return std::nullopt;
  co_return std::move(command);
}

}  // namespace anthropic
