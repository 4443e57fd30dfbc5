/*
 * Runs a scripted WebSocket hub that tests steer from outside while its sessions run as coroutines
 * on the server's loop. Each upgrade request is numbered and recorded, takes the next scripted
 * session or else the default one, and is then refused or run until its reader, its writer or its
 * drop timer finishes. Recorded handshakes, frames, ping and pong counts and the script are shared
 * with test threads under mutex_, and changed_ wakes the waiting calls. Open connections are
 * reached through server_.call instead, which finds them by weak pointers in open_.
 */
#include "testkit/servers/hub.hpp"

#include <strings.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <stdexcept>

#include "lib/base/await.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"
#include "testkit/servers/server_websocket.hpp"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

using tv::kAwait;

// The result carries its own quotes and escapes, so callers splice it in directly after a colon.
std::string jsonString(std::string_view text) {
  std::string out;
  (void)tv::json::encode(std::string(text), out);
  return out;
}

}  // namespace

// One open connection, reachable from the test body through the hub's loop.
struct FakeHub::Live {
  // Both timers start at the far end of time, so a wait on them ends by cancellation, unless
  // runSession gives `ended` a nearer expiry.
  Live(const asio::any_io_executor& executor, int connection)
      : number(connection),
        outbox(executor, 1024),
        ended(executor, asio::steady_timer::time_point::max()),
        readingResumed(executor, asio::steady_timer::time_point::max()) {}

  // Closes the socket and ends the session, also one that does not read.
  void close() {
    closeSocket();
    // Wakes dropLater in runSession, which ends the session even while the reader is waiting on a
    // timer and would not notice the closed socket.
    ended.cancel();
  }

  const int number;  // as in Handshake
  asio::experimental::channel<void(boost::system::error_code, std::string)> outbox;
  // Expires when the session is to be dropped; cancelled by close().
  asio::steady_timer ended;
  // Set by stallReading: the reader takes no message after the current one
  // until halfClose or resumeReading clears it and cancels readingResumed.
  bool readingStalled = false;
  asio::steady_timer readingResumed;
  // Set by halfClose: what is queued afterwards is dropped rather than
  // written, since a failed write would end the reading too.
  bool sendingEnded = false;
  // Both callbacks are set by runSession and refer to the stream in its coroutine frame, so they
  // must not be called once that session has returned.
  std::function<void()> closeSocket;
  std::function<void()> halfClose;
};

// Ignores case, so "x-service-name" finds "X-Service-Name"; the first match wins when a header is
// repeated. The lengths are compared first because strncasecmp alone would accept a longer name
// with the same beginning.
std::optional<std::string> Handshake::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

// Compares byte for byte, for tests that care how the client capitalised a name.
bool Handshake::hasHeaderSpelled(std::string_view name) const {
  for (const auto& header : headers) {
    if (header.first == name) return true;
  }
  return false;
}

FakeHub::FakeHub() : FakeHub(Options{}) {}

// Listening comes last, so the first connection already finds its session and handlers in place.
// The upgrade handler holds `this`, which ties the server's callbacks to this object's address. A
// failed listen is thrown, as a constructor has no result to return.
FakeHub::FakeHub(Options options)
    : tls_(options.tls.has_value()),
      keepFrames_(options.keepFrames),
      refuseUpgrade_(std::move(options.refuseUpgrade)),
      onOpen_(std::move(options.onOpen)),
      onFrame_(std::move(options.onFrame)),
      onClose_(std::move(options.onClose)),
      server_(options.tls) {
  if (options.defaultSession) {
    defaultSession_ = std::move(*options.defaultSession);
  } else {
    defaultSession_.firstMessage = ack("cid-1");
  }
  if (options.http) server_.onHttp(std::move(options.http));
  server_.onUpgrade([this](Transport stream, Request request, beast::flat_buffer) {
    return serveUpgrade(std::move(stream), std::move(request));
  });
  if (tv::Result<void> listening = server_.listen(options.listenAt); !listening) {
    throw std::runtime_error(listening.error().message());
  }
}

// Sessions are closed on the loop before the server stops. Closing only cancels pending
// operations, whose coroutines resume later, so no session erases itself from open_ during this
// iteration.
FakeHub::~FakeHub() {
  server_.call([this] {
    for (auto& weak : open_) {
      if (auto live = weak.lock()) live->close();
    }
  });
  server_.stop();
}

std::string FakeHub::busURL() const {
  return tv::concat(tls_ ? "wss" : "ws", "://127.0.0.1:", server_.port(), "/ws");
}

// Affects later upgrades only: a running session works on the copy it took at its handshake.
void FakeHub::setDefaultSession(BusSession session) {
  std::lock_guard lock(mutex_);
  defaultSession_ = std::move(session);
}

// Appends to what is still queued. Each upgrade request uses up one entry in order, even one that
// is then refused for its path.
void FakeHub::scriptSessions(std::vector<BusSession> sessions) {
  std::lock_guard lock(mutex_);
  for (auto& session : sessions) script_.push_back(std::move(session));
}

std::vector<Handshake> FakeHub::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

std::vector<Frame> FakeHub::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::size_t FakeHub::frameCount() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

std::vector<std::string> FakeHub::framesOf(int connection) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Frame& frame : frames_) {
    if (frame.connection == connection) out.push_back(frame.text);
  }
  return out;
}

// Counts from the hub's start, refused upgrades included. A handshake is recorded before the
// upgrade is answered, so success here does not mean that the connection is open for push() yet.
bool FakeHub::waitForHandshakes(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return handshakes_.size() >= count; });
}

// Counts the frames of all connections together. With keepFrames off nothing is recorded, so any
// count above zero runs into the limit.
bool FakeHub::waitForFrames(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
}

bool FakeHub::waitForFrame(std::string_view text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Kept across wake-ups, which works because frames_ only grows: after three frames without a
  // match, the next check starts at index 3.
  std::size_t checked = 0;  // frames looked at so far: each is looked at once
  return changed_.wait_for(lock, limit, [&] {
    for (; checked < frames_.size(); ++checked) {
      if (frames_[checked].text == text) return true;
    }
    return false;
  });
}

bool FakeHub::waitForPongs(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return pongs_ >= count; });
}

bool FakeHub::waitForPings(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return pings_ >= count; });
}

// Walks open_ backwards, since sessions append themselves as they open. False means that no
// session is open and the action did not run.
bool FakeHub::onNewest(std::function<void(Live&)> action) {
  return server_.call([this, &action] {
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (auto live = it->lock()) {
        action(*live);
        return true;
      }
    }
    return false;
  });
}

bool FakeHub::onConnection(int connection, std::function<void(Live&)> action) {
  return server_.call([this, connection, &action] {
    for (auto& weak : open_) {
      auto live = weak.lock();
      if (!live || live->number != connection) continue;
      action(*live);
      return true;
    }
    return false;
  });
}

// True says that a connection was open, not that the text was queued: the outcome of try_send,
// which does not wait for room, is dropped.
bool FakeHub::push(std::string text) {
  return onNewest(
      [&](Live& live) { (void)live.outbox.try_send(boost::system::error_code{}, text); });
}

bool FakeHub::drop() {
  return onNewest([](Live& live) { live.close(); });
}

bool FakeHub::halfClose() {
  return onNewest([](Live& live) { live.halfClose(); });
}

bool FakeHub::halfClose(int connection) {
  return onConnection(connection, [](Live& live) { live.halfClose(); });
}

bool FakeHub::stallReading(int connection) {
  return onConnection(connection, [](Live& live) { live.readingStalled = true; });
}

bool FakeHub::resumeReading(int connection) {
  return onConnection(connection, [](Live& live) {
    // The flag is cleared before the cancel because the woken reader checks it again and would
    // otherwise end the session. The timer keeps its far expiry, so the connection can be stalled
    // again.
    live.readingStalled = false;
    live.readingResumed.cancel();
  });
}

std::string FakeHub::ack(std::string_view cid) {
  return tv::concat(R"({"id":"hub-ack","type":"control.ack","version":"1.1","ts":1,)",
                    R"("source":"hub","topic":"","payload":null,)",
                    R"("ack":{"for_id":"","status":"ok","reason":)", jsonString(cid), "}}");
}

// The payload is inserted as it stands and must already be encoded JSON. Without one the member is
// left out altogether, rather than sent as null.
std::string FakeHub::envelope(std::string_view type, std::string_view source,
                              std::string_view topic, std::optional<std::string_view> payload) {
  std::string out = tv::concat(R"({"id":"hub-1","type":)", jsonString(type),
                               R"(,"version":"1.1","ts":1,"source":)", jsonString(source),
                               R"(,"topic":)", jsonString(topic));
  if (payload) out += tv::concat(R"(,"payload":)", *payload);
  out += "}";
  return out;
}

asio::awaitable<void> FakeHub::serveUpgrade(Transport stream, Request request) {
  int number = 0;
  BusSession session;
  Handshake handshake{0, std::chrono::steady_clock::now(), std::string(request.target()), {}};
  for (const auto& field : request) {
    handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  {
    std::lock_guard lock(mutex_);
    // Numbers start at 1 and follow the order of the handshakes; taking the number and recording
    // under one lock keeps them unique and matched to their place in the list.
    number = static_cast<int>(handshakes_.size()) + 1;
    handshake.connection = number;
    handshakes_.push_back(handshake);
    if (script_.empty()) {
      session = defaultSession_;
    } else {
      session = std::move(script_.front());
      script_.pop_front();
    }
  }
  changed_.notify_all();
  // Asked outside the lock, so the hook may itself call handshakes() or frames(). A status set in
  // the session takes precedence, and the hook is then not consulted.
  if (session.refuseStatus == 0 && refuseUpgrade_) session.refuseStatus = refuseUpgrade_(handshake);

  if (request.target() != "/ws" || session.refuseStatus != 0) {
    // A wrong path gives 404 whatever the session says. The whole target is compared, so "/ws?x=1"
    // is refused too.
    const auto status = request.target() != "/ws" ? http::status::not_found
                                                  : static_cast<http::status>(session.refuseStatus);
    Response response(status, request.version());
    response.keep_alive(false);
    response.body() = "refused\n";
    co_await sendResponse(stream, std::move(response));
    tv::net::closeTransport(stream);
    co_return;
  }
  co_await runSession(std::move(stream), std::move(request), std::move(session), number);
}

asio::awaitable<void> FakeHub::runSession(Transport stream, Request request, BusSession session,
                                          int number) {
  auto countPong = [this](std::string_view) {
    {
      std::lock_guard lock(mutex_);
      ++pongs_;
    }
    changed_.notify_all();
  };
  auto countPing = [this](std::string_view) {
    {
      std::lock_guard lock(mutex_);
      ++pings_;
    }
    changed_.notify_all();
  };
  ServerWebSocket ws(stream);
  ws.onPong(countPong);
  ws.onPing(countPing);
  // A failed accept or first ping returns before the session is registered, so neither onOpen_ nor
  // onClose_ hears of it, though its handshake stays recorded.
  if (co_await ws.accept(request)) co_return;
  if (session.pingFirst && co_await ws.ping("")) co_return;

  auto live = std::make_shared<Live>(co_await asio::this_coro::executor, number);
  live->closeSocket = [&stream] { tv::net::closeTransport(stream); };
  // Shuts down only the sending side of the socket, so the member reads the end of the stream
  // while its own data can still arrive. Clearing the stall lets the reader take that data up to
  // the member's end.
  live->halfClose = [&stream, &state = *live] {
    state.sendingEnded = true;
    state.readingStalled = false;
    state.readingResumed.cancel();
    tv::net::visitTransport(stream, [](auto& concrete) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(concrete).socket().shutdown(asio::socket_base::shutdown_send,
                                                          ignored);
    });
  };
  open_.push_back(live);
  // Queued before onOpen_ hands out the sender, so the first message goes ahead of anything the
  // callback sends.
  if (session.firstMessage) {
    (void)live->outbox.try_send(boost::system::error_code{}, *session.firstMessage);
  }
  if (onOpen_) {
    // The sender may be kept after the session: it holds no ownership and returns false once the
    // connection is gone. It uses the channel directly, and channels are not thread-safe, so it
    // belongs on the hub's loop.
    onOpen_(number, [weak = std::weak_ptr<Live>(live)](std::string text) {
      auto open = weak.lock();
      if (!open) return false;
      // Waits in the channel when its buffer is full, in the order sent.
      open->outbox.async_send(boost::system::error_code{}, std::move(text), asio::detached);
      return true;
    });
  }

  auto readFrames = [&]() -> asio::awaitable<void> {
    for (;;) {
      // A session that does not read waits here until the writer or the drop timer finishes and
      // the wait is cancelled; returning at once would end the whole session.
      if (!session.readFrames) {
        asio::steady_timer never(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
        co_await never.async_wait(kAwait);
        co_return;
      }
      if (live->readingStalled) {
        // Woken by halfClose, or by the end of the session.
        co_await live->readingResumed.async_wait(kAwait);
        // Still stalled after waking means that the wait was cancelled by the session's end, not
        // by resumeReading or halfClose.
        if (live->readingStalled) co_return;
        continue;
      }
      std::optional<std::string> message = co_await ws.read();
      if (!message) co_return;
      std::string text = std::move(*message);
      // Runs before the frame is recorded, so a test woken by waitForFrames knows that the
      // callback for that frame has returned.
      if (onFrame_) onFrame_(number, text);
      if (!keepFrames_) continue;
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(Frame{number, std::move(text), std::chrono::steady_clock::now()});
      }
      changed_.notify_all();
    }
  };
  auto writeOutbox = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, text] = co_await live->outbox.async_receive(kAwait);
      if (ec) co_return;
      // Keeps receiving instead of returning, because a finished writer would end the session and
      // cut off the reader; it also frees room for senders waiting on a full channel.
      if (live->sendingEnded) continue;
      if (co_await ws.writeText(text)) co_return;
    }
  };
  // Zero leaves the far expiry in place, so the session lasts until a peer or the test ends it.
  if (session.dropAfter.count() > 0) live->ended.expires_after(session.dropAfter);
  auto dropLater = [&]() -> asio::awaitable<void> { co_await live->ended.async_wait(kAwait); };
  // The first of the three to finish cancels the others, and the operator waits for all of them,
  // so their references to these locals stay valid.
  co_await (readFrames() || writeOutbox() || dropLater());
  live->close();
  // Removed before onClose_ runs, so the callback no longer finds this number among the open
  // connections.
  std::erase_if(open_, [&](const std::weak_ptr<Live>& weak) { return weak.lock() == live; });
  if (onClose_) onClose_(number);
}

}  // namespace testkit
