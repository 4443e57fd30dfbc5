// The WebSocket client against real servers on 127.0.0.1: what the upgrade
// carries, messages both ways (beyond the usual 16 MB limit), the status of
// a refused upgrade, read deadlines, the dial limit and cancellation, pings
// and close frames (also in the middle of a busy batch, in a flood, to a
// peer that stops reading, with a status no peer may send), nothing written
// after the answer to a close frame, messages above the limit, masking,
// frames split and merged on reads, and peer verification for wss.
#include "lib/net/websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <span>

#include "lib/base/await.hpp"
#include "lib/base/strings.hpp"
#include "support/environment.hpp"
#include "support/localhost.hpp"
#include "support/raw_ws_peer.hpp"
#include "support/ws_frames.hpp"
#include "testkit/fixtures/certs.hpp"
#include "testkit/fixtures/loop_thread.hpp"
#include "testkit/servers/hub.hpp"
#include "testkit/servers/server.hpp"
#include "testkit/servers/server_websocket.hpp"

namespace tv::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// The wss tests trust the test CA from the first TLS use on.
const auto* const kTrustTestCA = testsupport::trustTestCAForAllTests();

// Bounds the wait for a coroutine's result, so that a hang becomes a failed check. Test it before
// calling get(), which would block without limit on a future that is not ready.
template <class T>
bool finishes(std::future<T>& result, std::chrono::seconds limit = 20s) {
  return result.wait_for(limit) == std::future_status::ready;
}

// The context is created inside loop.call, as the cancel in the stalled-upgrade test is made, so
// the test's own thread does not work on it directly.
tv::Context newContext(testkit::LoopThread& loop) {
  return loop.call([&] { return tv::Context::background(loop.executor()); });
}

// Dials and reads the hub's first message.
asio::awaitable<Result<std::string>> dialAndRead(Context ctx, std::string url, Headers headers,
                                                 DialOptions options = {}) {
  // A failed dial and a failed read come back through the same Result, so tests of a refused
  // upgrade and tests of a bad close frame can share this helper. The connection is a local and
  // ends with the coroutine.
  Result<WebSocket> ws = co_await dialWebSocket(ctx, url, headers, options);
  if (!ws) co_return fail(ws.error());
  co_return co_await ws->read();
}

struct Exchange {
  std::string first;
  std::string pushed;
};

// Reads the greeting, writes a small and a large message, then reads what
// the hub pushes afterwards.
asio::awaitable<Result<Exchange>> exchange(Context ctx, std::string url, Headers headers,
                                           std::string large) {
  Result<WebSocket> ws = co_await dialWebSocket(ctx, url, headers);
  if (!ws) co_return fail(ws.error());
  Exchange seen;
  Result<std::string> first = co_await ws->read();
  if (!first) co_return fail(first.error());
  seen.first = *first;
  // The braced list holds copies of both strings and lives until the loop ends, so the text stays
  // valid while writeText is suspended.
  for (const std::string& text : {std::string("hello"), large}) {
    if (auto sent = co_await ws->writeText(text, WebSocket::Clock::now() + 20s); !sent) {
      co_return fail(sent.error());
    }
  }
  Result<std::string> pushed = co_await ws->read();
  if (!pushed) co_return fail(pushed.error());
  seen.pushed = *pushed;
  co_return seen;
}

TEST(WebSocket, DialsWithHeadersAndCarriesMessagesBothWays) {
  testkit::FakeHub hub;
  testkit::LoopThread loop;
  const std::string large(17 * 1024 * 1024, 'a');  // beyond the usual 16 MB message limit
  std::string largeFromHub(17 * 1024 * 1024, 'b');
  // A different first byte marks the start of the message, so losing or moving its beginning is
  // noticed even though the rest is uniform.
  largeFromHub.front() = '<';

  auto result = loop.spawn(exchange(newContext(loop), hub.busURL(),
                                    {{"X-Test", "one"}, {"Authorization", "Bearer k"}}, large));
  // The hub pushes only after both of the client's messages have arrived. By then the exchange has
  // finished writing and goes on to the read that is meant to get the pushed message.
  ASSERT_TRUE(hub.waitForFrames(2, 20s)) << "the hub did not receive both messages";
  ASSERT_TRUE(hub.push(largeFromHub));
  ASSERT_TRUE(finishes(result)) << "the exchange did not finish";
  Result<Exchange> seen = result.get();
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->first, testkit::FakeHub::ack("cid-1"));
  // The comparison sits inside EXPECT_TRUE so that a mismatch does not print two strings of 17 MB.
  EXPECT_TRUE(seen->pushed == largeFromHub) << "the large pushed message came back altered";

  const std::vector<testkit::Frame> frames = hub.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].text, "hello");
  EXPECT_TRUE(frames[1].text == large) << "the large message arrived altered";

  const testkit::Handshake handshake = hub.handshakes().at(0);
  EXPECT_EQ(handshake.target, "/ws");
  EXPECT_EQ(handshake.header("Host"), concat("127.0.0.1:", hub.port()));
  EXPECT_TRUE(handshake.hasHeaderSpelled("X-Test"));
  EXPECT_EQ(handshake.header("X-Test"), "one");
  EXPECT_EQ(handshake.header("Authorization"), "Bearer k");
  // The client offers neither a subprotocol nor an extension. That is why an answer that chooses
  // an extension is an error in AnUpgradeAnswerMustProveTheUpgrade.
  EXPECT_EQ(handshake.header("Sec-WebSocket-Protocol"), std::nullopt) << "no subprotocol";
  EXPECT_EQ(handshake.header("Sec-WebSocket-Extensions"), std::nullopt) << "no compression";
}

TEST(WebSocket, RefusedUpgradeKeepsItsStatus) {
  testkit::FakeHub hub;
  testkit::LoopThread loop;
  // The scripted sessions are used up in order by the first three dials, so they must match the
  // first three cases below. The fourth case asks for a path other than the hub's own and expects
  // 404.
  hub.scriptSessions({{.refuseStatus = 409}, {.refuseStatus = 400}, {.refuseStatus = 503}});
  const std::string wrongPath = concat("ws://127.0.0.1:", hub.port(), "/elsewhere");
  const struct {
    std::string url;
    int status;
  } cases[] = {{hub.busURL(), 409}, {hub.busURL(), 400}, {hub.busURL(), 503}, {wrongPath, 404}};
  for (const auto& c : cases) {
    auto result = loop.spawn(dialAndRead(newContext(loop), c.url, {}));
    ASSERT_TRUE(finishes(result)) << "the dial did not finish";
    Result<std::string> read = result.get();
    ASSERT_FALSE(read) << "status " << c.status;
    // The status is carried as a number under its own error kind, so a caller can tell 409 from
    // 503 without parsing the message.
    EXPECT_EQ(read.error().kind(), ErrorKind::http_status) << read.error().message();
    EXPECT_EQ(read.error().code(), c.status) << read.error().message();
  }
}

// Both results are kept as values because their failures are what the test looks at. Only a failed
// dial fails the coroutine itself.
struct DeadlineOutcome {
  Result<std::string> read;
  Result<void> writeAfter;
};

asio::awaitable<Result<DeadlineOutcome>> readPastDeadline(Context ctx, std::string url) {
  Result<WebSocket> ws = co_await dialWebSocket(ctx, url, {});
  if (!ws) co_return fail(ws.error());
  // The hub is set up to send no greeting, so nothing can arrive and the deadline of 100 ms has to
  // end the read.
  Result<std::string> read = co_await ws->read(WebSocket::Clock::now() + 100ms);
  // The write gets five seconds of its own, so its failure comes from the connection that the
  // read's deadline closed and not from a lack of time.
  Result<void> writeAfter = co_await ws->writeText("late", WebSocket::Clock::now() + 5s);
  co_return DeadlineOutcome{std::move(read), std::move(writeAfter)};
}

TEST(WebSocket, ReadDeadlineFailsTheReadAndClosesTheConnection) {
  testkit::FakeHub hub;
  hub.setDefaultSession({.firstMessage = std::nullopt});
  testkit::LoopThread loop;
  auto result = loop.spawn(readPastDeadline(newContext(loop), hub.busURL()));
  ASSERT_TRUE(finishes(result)) << "the read did not end at its deadline";
  Result<DeadlineOutcome> outcome = result.get();
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_FALSE(outcome->read);
  EXPECT_TRUE(outcome->read.error().is(ErrorKind::deadline_exceeded));
  EXPECT_EQ(outcome->read.error().message(), "i/o timeout");
  EXPECT_FALSE(outcome->writeAfter) << "a write after the deadline must fail";
}

// `stuck` is the first write that failed, and `writeAfter` is the one tried right after it, which
// shows whether the connection stayed usable.
struct StuckWrite {
  Result<void> stuck;
  Result<void> writeAfter;
};

// Writes a short message under `firstLimit`, then large ones under `limit`
// each to a hub that never reads, until one fails; then one more.
asio::awaitable<Result<StuckWrite>> writeUntilStuck(Context ctx, std::string url,
                                                    std::chrono::milliseconds firstLimit,
                                                    std::chrono::milliseconds limit) {
  Result<WebSocket> ws = co_await dialWebSocket(ctx, url, {});
  if (!ws) co_return fail(ws.error());
  if (auto first = co_await ws->writeText("first", WebSocket::Clock::now() + firstLimit); !first) {
    co_return fail(Error::wrap("the first write", first.error()));
  }
  const std::string large(256 * 1024, 'x');
  // 4096 writes of 256 KiB are 1 GiB. The bound turns a connection that never backs up into a
  // failure with a clear message instead of an endless loop.
  for (int written = 0; written < 4096; ++written) {
    Result<void> sent = co_await ws->writeText(large, WebSocket::Clock::now() + limit);
    // Early writes succeed while the socket buffers still have room. Each gets a fresh limit, so
    // only the write that really waits can run out of time.
    if (sent) continue;
    Result<void> writeAfter = co_await ws->writeText("late", WebSocket::Clock::now() + 5s);
    co_return StuckWrite{std::move(sent), std::move(writeAfter)};
  }
  co_return fail("a gigabyte went to a hub that reads nothing");
}

TEST(WebSocket, AWriteThatBacksUpFailsAtItsOwnLimit) {
  // The write limit is watched by one timer for the connection. It may be
  // asleep until an earlier write's limit, later (first case) or sooner
  // (second case) than the stuck write's own; either way the stuck write
  // ends at its limit.
  const struct {
    std::chrono::milliseconds firstLimit;
    std::chrono::milliseconds limit;
  } cases[] = {{60s, 200ms}, {100ms, 400ms}};
  // In the first case a timer that slept on until the earlier limit would wake after 60 s, beyond
  // the 20 s that `finishes` allows. In the second it wakes at 100 ms, when the first write is
  // long done, and has to be set again or the stuck write would never end.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "first limit " << c.firstLimit.count() << " ms");
    testkit::FakeHub hub;
    // With readFrames off the hub takes nothing from its socket, so the buffers on both sides fill
    // up and a write is left waiting.
    hub.setDefaultSession({.firstMessage = std::nullopt, .readFrames = false});
    testkit::LoopThread loop;
    auto result =
        loop.spawn(writeUntilStuck(newContext(loop), hub.busURL(), c.firstLimit, c.limit));
    ASSERT_TRUE(finishes(result)) << "the stuck write did not end at its limit";
    Result<StuckWrite> outcome = result.get();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_TRUE(outcome->stuck.error().is(ErrorKind::deadline_exceeded));
    EXPECT_EQ(outcome->stuck.error().message(), "i/o timeout");
    EXPECT_FALSE(outcome->writeAfter) << "a write after the limit must fail";
  }
}

TEST(WebSocket, StalledUpgradeEndsAtTheDialLimitOrWithTheContext) {
  // Takes the upgrade request and never answers it.
  testkit::Server server;
  // The handler and the test's own thread both use `requests`, so it is guarded by the mutex, and
  // the condition variable wakes the test once an upgrade request has come.
  std::mutex mutex;
  std::condition_variable arrived;
  int requests = 0;
  server.onUpgrade([&](testkit::Transport stream, testkit::Request,
                       beast::flat_buffer) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mutex);
      ++requests;
    }
    arrived.notify_all();
    // The timer only keeps the coroutine, and with it the open stream, alive. The client sees a
    // connection that is up but silent, which is the state that both the dial limit and the
    // cancellation have to end.
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    co_await forever.async_wait(kAwait);
    closeTransport(stream);
  });
  server.start();
  const std::string url = concat("ws://127.0.0.1:", server.port(), "/ws");
  testkit::LoopThread loop;

  auto limited = loop.spawn(dialAndRead(newContext(loop), url, {}, DialOptions{200ms}));
  ASSERT_TRUE(finishes(limited)) << "the dial outlived its limit";
  Result<std::string> outcome = limited.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is(ErrorKind::deadline_exceeded)) << outcome.error().message();

  Context ctx = newContext(loop);
  auto cancelled = loop.spawn(dialAndRead(ctx, url, {}));
  {
    std::unique_lock lock(mutex);
    // The first dial has already made one request, so 2 means that the second has arrived.
    // Cancelling earlier might hit a dial that is still connecting and would not test the wait for
    // the answer.
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return requests == 2; }))
        << "the second upgrade request did not arrive";
  }
  loop.call([&] { ctx.cancel(); });
  ASSERT_TRUE(finishes(cancelled)) << "the dial went on after its context ended";
  outcome = cancelled.get();
  ASSERT_FALSE(outcome);
  // The kind differs from that of the first dial, so a caller can tell a context it ended itself
  // from a server that was too slow.
  EXPECT_TRUE(outcome.error().is(ErrorKind::cancelled)) << outcome.error().message();
}

struct PeerSaw {
  std::string pong;
  int closeCode = 0;
};

struct ClientSaw {
  Result<std::string> message;
  Result<std::string> afterClose;
};

asio::awaitable<Result<ClientSaw>> readThroughPingAndClose(Context ctx, std::string url) {
  Result<WebSocket> ws = co_await dialWebSocket(ctx, url, {});
  if (!ws) co_return fail(ws.error());
  ClientSaw saw;
  // The server's ping is sent before its message, so it has to be answered inside this read,
  // without the caller taking part.
  saw.message = co_await ws->read();
  if (auto sent = co_await ws->writeText("got it"); !sent) co_return fail(sent.error());
  // This read meets the server's close frame and has to answer it. The server's close() is waiting
  // for that answer, so without a read here the exchange would not complete.
  saw.afterClose = co_await ws->read(WebSocket::Clock::now() + 10s);
  co_return saw;
}

TEST(WebSocket, AnswersPingsAndCloseFramesWhileReading) {
  // Pings the client, sends a message, reads the answer (the pong comes
  // first), then closes with 1001 and notes the code the client sends back.
  std::promise<PeerSaw> peer;
  testkit::Server server;
  server.onUpgrade([&](testkit::Transport stream, testkit::Request request,
                       beast::flat_buffer) -> asio::awaitable<void> {
    testkit::ServerWebSocket ws(stream);
    PeerSaw saw;
    // The handler is set before any read, because the pong is delivered while ws.read() is waiting
    // for the client's message. `saw` lives in the coroutine's frame, so the reference stays good
    // through the reads.
    ws.onPong([&](std::string_view payload) { saw.pong = std::string(payload); });
    const auto acceptError = co_await ws.accept(request);
    const auto pingError = co_await ws.ping("p1");
    const auto writeError = co_await ws.writeText("next");
    const std::optional<std::string> read = co_await ws.read();
    const auto closeError = co_await ws.close(websocket::close_code::going_away);
    // The errors are gathered and judged together so that the promise is set on this path too.
    // Otherwise the test would wait out its limit and report a server that did not finish instead
    // of one that failed.
    if (acceptError || pingError || writeError || !read || closeError) {
      peer.set_value(PeerSaw{"the server side failed", -1});
      co_return;
    }
    saw.closeCode = ws.peerCloseStatus();
    peer.set_value(saw);
  });
  server.start();
  testkit::LoopThread loop;

  auto result = loop.spawn(
      readThroughPingAndClose(newContext(loop), concat("ws://127.0.0.1:", server.port(), "/ws")));
  ASSERT_TRUE(finishes(result)) << "the client did not finish";
  Result<ClientSaw> client = result.get();
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(client->message);
  EXPECT_EQ(*client->message, "next");
  EXPECT_FALSE(client->afterClose) << "a read must fail once the peer closed";
  auto peerResult = peer.get_future();
  ASSERT_TRUE(finishes(peerResult)) << "the server did not finish";
  const PeerSaw saw = peerResult.get();
  EXPECT_EQ(saw.pong, "p1");
  EXPECT_EQ(saw.closeCode, websocket::close_code::going_away);
}

// A failure is stored in `failed` instead of being returned as a Result, so the coroutine always
// gives back one plain value. The other fields mean something only when `failed` is empty.
struct PingSaw {
  std::optional<Error> failed;
  std::string next;
  bool heardSince = false;
};

asio::awaitable<PingSaw> pingAndRead(Context ctx, std::string url) {
  PingSaw saw;
  Result<WebSocket> ws = co_await dialWebSocket(ctx, url, {});
  if (!ws) {
    saw.failed = ws.error();
    co_return saw;
  }
  // The time is taken before the ping goes out. The peer sends its frames only after it has read
  // that ping, so the time of their arrival cannot lie before this one.
  const WebSocket::Clock::time_point pingedAt = WebSocket::Clock::now();
  Result<void> pinged = co_await ws->ping();
  if (!pinged) {
    saw.failed = pinged.error();
    co_return saw;
  }
  Result<std::string> next = co_await ws->read();
  if (!next) {
    saw.failed = next.error();
    co_return saw;
  }
  saw.next = *next;
  saw.heardSince = ws->lastReceived() >= pingedAt;
  co_return saw;
}

TEST(WebSocket, APingOfItsOwnGoesOutAndWhatComesBackIsNoted) {
  std::promise<std::optional<testsupport::ClientFrame>> peer;
  testkit::Server server;
  testsupport::serveRawUpgrades(server, [&](testsupport::RawPeer& raw) -> asio::awaitable<void> {
    // The peer waits for the client's first frame before it sends anything, so the pong and the
    // text really follow the ping.
    std::optional<testsupport::ClientFrame> frame = co_await raw.next();
    (void)co_await raw.send(testsupport::serverFrame(ws::Opcode::pong, "") +
                            testsupport::serverFrame(ws::Opcode::text, "after"));
    peer.set_value(std::move(frame));
  });
  testkit::LoopThread loop;
  auto client =
      loop.spawn(pingAndRead(newContext(loop), concat("ws://127.0.0.1:", server.port(), "/ws")));
  auto peerResult = peer.get_future();
  ASSERT_TRUE(finishes(peerResult)) << "the peer got no frame";
  const std::optional<testsupport::ClientFrame> frame = peerResult.get();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 0x9);
  EXPECT_TRUE(frame->masked);
  EXPECT_EQ(frame->payload, "");
  ASSERT_TRUE(finishes(client)) << "the client did not finish";
  const PingSaw saw = client.get();
  ASSERT_FALSE(saw.failed) << saw.failed->message();
  EXPECT_EQ(saw.next, "after");
  // The caller never gets the pong as a message; read() returns "after". lastReceived is how a
  // caller can learn that the peer is still there.
  EXPECT_TRUE(saw.heardSince) << "the time of the last bytes from the peer did not move";
}

// Takes the upgrade with the reference server side and hands the
// established connection to `session`.
template <class Session>
void serveUpgrades(testkit::Server& server, Session session) {
  // The session is copied into the handler, so the callable passed in may be a temporary, but
  // whatever it captured by reference has to outlive its use there. If accept fails, the session
  // does not run, and a test waiting for its promise reports a timeout.
  server.onUpgrade([session](testkit::Transport stream, testkit::Request request,
                             beast::flat_buffer) -> asio::awaitable<void> {
    testkit::ServerWebSocket ws(stream);
    if (!co_await ws.accept(request)) co_await session(ws);
  });
  server.start();
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(kAwait);
}

// Makes a text of exactly `size` bytes that shows its number, as numbered(7, 10) gives "m7
// xxxxxxx". The resize would also cut, so `size` has to leave room for the number and the space.
// The space keeps m1 and m10 apart.
std::string numbered(int n, std::size_t size) {
  std::string text = concat("m", n, ' ');
  text.resize(size, 'x');
  return text;
}

// Reads until the connection fails; the last failure is kept.
asio::awaitable<void> readUntilFailure(WebSocket& ws, std::vector<std::string>& got,
                                       std::optional<Error>& ended) {
  for (;;) {
    // Each read gets a new limit of 20 s, so a connection that goes silent ends with a deadline
    // error and cannot hold up the coroutine joined with this one.
    Result<std::string> message = co_await ws.read(WebSocket::Clock::now() + 20s);
    if (!message) {
      ended = message.error();
      co_return;
    }
    got.push_back(std::move(*message));
  }
}

TEST(WebSocket, AnUpgradeAnswerMustProveTheUpgrade) {
  struct Case {
    const char* what;
    std::function<void(testkit::Response&)> change;
    const char* want;
  };
  // Each case changes one header of an otherwise proper answer, so the error has to name exactly
  // that header.
  const Case cases[] = {
      {"a wrong accept key",
       [](testkit::Response& r) { r.set(http::field::sec_websocket_accept, "d3Jvbmc="); },
       "websocket upgrade: wrong Sec-WebSocket-Accept"},
      {"no Upgrade header", [](testkit::Response& r) { r.erase(http::field::upgrade); },
       "websocket upgrade: no Upgrade: websocket"},
      {"an extension nobody asked for",
       [](testkit::Response& r) {
         r.set(http::field::sec_websocket_extensions, "permessage-deflate");
       },
       "websocket upgrade: an extension was chosen"},
  };
  testkit::LoopThread loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::Server server;
    // The reference to the case is good for as long as it is needed: `cases` is declared before
    // the loop, while the server is made anew in each round.
    server.onUpgrade([&c](testkit::Transport stream, testkit::Request request,
                          beast::flat_buffer) -> asio::awaitable<void> {
      testkit::ServerWebSocket ws(stream);
      // The pause keeps the connection open after the altered answer. The dial then fails because
      // of what the answer says and not because the stream ended.
      if (!co_await ws.accept(request, c.change)) co_await pause(1s);
    });
    server.start();
    auto result = loop.spawn(
        dialAndRead(newContext(loop), concat("ws://127.0.0.1:", server.port(), "/ws"), {}));
    ASSERT_TRUE(finishes(result)) << "the dial did not finish";
    Result<std::string> read = result.get();
    ASSERT_FALSE(read) << "the upgrade was taken as proven";
    EXPECT_EQ(read.error().message(), c.want);
  }
}

TEST(WebSocket, ClientFramesAreMaskedEachWithAFreshKey) {
  // Reads the client's bytes raw after the upgrade and takes them apart.
  constexpr int kBatched = 100;
  constexpr int kSingle = 20;
  std::promise<std::vector<testsupport::ClientFrame>> seen;
  testkit::Server server;
  serveUpgrades(server, [&](testkit::ServerWebSocket& ws) -> asio::awaitable<void> {
    // The transport is a variant, and this connection is plain ws, so it holds the TCP stream.
    // Reading it directly goes around the server's WebSocket layer, which would remove the masks
    // that the test wants to see.
    auto& socket = std::get<TcpStream>(ws.transport());
    std::vector<testsupport::ClientFrame> frames;
    std::string bytes;
    std::array<char, 4096> chunk;
    while (frames.size() < kBatched + kSingle) {
      auto [ec, size] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
      if (ec) break;
      bytes.append(chunk.data(), size);
      // One read may bring many frames or part of one, so whole frames are taken off the front
      // until none is left. The rest stays in `bytes` until the next read completes it.
      while (std::optional<testsupport::ClientFrame> frame = testsupport::parseClientFrame(bytes)) {
        bytes.erase(0, frame->size);
        frames.push_back(std::move(*frame));
      }
    }
    seen.set_value(std::move(frames));
  });
  testkit::LoopThread loop;
  // The lambda is called at once and its object is gone while the coroutine still runs, so it must
  // not capture anything. Context and URL are passed by value and live in the coroutine's frame;
  // the two counts are constants and need no capture.
  auto written = loop.spawn([](Context ctx, std::string url) -> asio::awaitable<Result<void>> {
    Result<WebSocket> ws = co_await dialWebSocket(ctx, url, {});
    if (!ws) co_return fail(ws.error());
    std::vector<std::string> batch;
    for (int n = 0; n < kBatched; ++n) batch.push_back(numbered(n, 40));
    // A message of 40 bytes makes a frame of 2 + 4 + 40 = 46, so a hundred of them are 4600 bytes.
    // That is well below the batch size, and one call has to take them all.
    WebSocket::MessagesWritten taken = co_await ws->writeMessages(batch);
    if (!taken.result) co_return fail(taken.result.error());
    if (taken.messages != batch.size()) co_return fail("the batch was not written whole");
    // The single writes carry on the numbering of the batch, so the server side can check all 120
    // frames with one running index.
    for (int n = kBatched; n < kBatched + kSingle; ++n) {
      Result<void> sent = co_await ws->writeText(numbered(n, 40));
      if (!sent) co_return fail(sent.error());
    }
    co_return Result<void>{};
  }(newContext(loop), concat("ws://127.0.0.1:", server.port(), "/ws")));
  ASSERT_TRUE(finishes(written)) << "the writes did not finish";
  Result<void> outcome = written.get();
  ASSERT_TRUE(outcome) << outcome.error().message();
  auto frames = seen.get_future();
  ASSERT_TRUE(finishes(frames)) << "the server did not see every frame";
  const std::vector<testsupport::ClientFrame> got = frames.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kBatched + kSingle));
  std::set<ws::MaskKey> keys;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(got[i].fin);
    EXPECT_EQ(got[i].opcode, 1) << "a text frame";
    ASSERT_TRUE(got[i].masked);
    EXPECT_EQ(got[i].payload, numbered(static_cast<int>(i), 40));
    if (i > 0) {
      EXPECT_NE(got[i].key, got[i - 1].key) << "a key was used twice in a row";
    }
    keys.insert(got[i].key);
  }
  // One repeat is allowed, since random keys may collide by chance, while a key shared by a whole
  // batch would leave far fewer different ones.
  EXPECT_GE(keys.size(), got.size() - 1) << "keys repeat";
}

TEST(WebSocket, ReadsFramesSplitAcrossWritesAndManyInOneWrite) {
  const std::string large(70000, 'L');
  // Four frames go out in one write but make three messages, because "two" is a fragment that "+2"
  // completes.
  const std::string merged = testsupport::serverFrame(ws::Opcode::text, "one") +
                             testsupport::serverFrame(ws::Opcode::text, "two", false) +
                             testsupport::serverFrame(ws::Opcode::continuation, "+2") +
                             testsupport::serverFrame(ws::Opcode::binary, "three");
  const std::string split = testsupport::serverFrame(ws::Opcode::text, large) +
                            testsupport::serverFrame(ws::Opcode::text, "last");
  testkit::Server server;
  serveUpgrades(server, [&](testkit::ServerWebSocket& ws) -> asio::awaitable<void> {
    auto& socket = std::get<TcpStream>(ws.transport());
    auto [mergedError, mergedSize] =
        co_await asio::async_write(socket, asio::buffer(merged), kAwait);
    if (mergedError) co_return;
    // The long frame in pieces: inside its header, inside its payload, and
    // its end together with the next frame.
    for (auto [from, to] :
         {std::pair<std::size_t, std::size_t>{0, 5}, {5, 40000}, {40000, split.size()}}) {
      // The short pause makes it likely that the pieces reach the client in separate reads and are
      // not joined on the way.
      co_await pause(20ms);
      auto [ec, size] =
          co_await asio::async_write(socket, asio::buffer(split.data() + from, to - from), kAwait);
      if (ec) co_return;
    }
    // The connection stays open for a while after the last piece, so the client is not reading its
    // messages in a race with the end of the stream.
    co_await pause(1s);
  });
  testkit::LoopThread loop;
  auto read = loop.spawn(
      [](Context ctx, std::string url) -> asio::awaitable<Result<std::vector<std::string>>> {
        Result<WebSocket> ws = co_await dialWebSocket(ctx, url, {});
        if (!ws) co_return fail(ws.error());
        std::vector<std::string> got;
        while (got.size() < 5) {
          Result<std::string> message = co_await ws->read(WebSocket::Clock::now() + 20s);
          if (!message) co_return fail(message.error());
          got.push_back(std::move(*message));
        }
        co_return got;
      }(newContext(loop), concat("ws://127.0.0.1:", server.port(), "/ws")));
  ASSERT_TRUE(finishes(read)) << "the reads did not finish";
  Result<std::vector<std::string>> got = read.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"one", "two+2", "three", large, "last"}));
}

// What a Beast server saw of a busy batch with a ping or a close frame of
// its own in the middle.
struct BusyPeerSaw {
  std::vector<std::string> messages;
  std::string pong;
  int closeCode = 0;
  bool failed = false;
};

struct BusyClientSaw {
  // How many messages the writes took, and the result of the last write.
  std::size_t written = 0;
  Result<void> last;
  // How many messages the last write took.
  std::size_t lastWritten = 0;
  std::optional<Error> readEnded;
};

// Writes `count` messages, too many for the socket buffers (so the peer's
// control frame arrives while a write is under way), a batch a write, until
// every one is written or a write fails; then `after`, while reading.
asio::awaitable<Result<BusyClientSaw>> writeBusyBatch(Context ctx, std::string url, int count,
                                                      std::string after) {
  Result<WebSocket> ws = co_await dialWebSocket(ctx, url, {});
  if (!ws) co_return fail(ws.error());
  BusyClientSaw saw;
  std::vector<std::string> messages;
  for (int n = 0; n < count; ++n) messages.push_back(numbered(n, 2048));
  std::vector<std::string> got;
  // This lambda captures by reference, which works because it is a named local: it and all it
  // refers to stay in the frame of writeBusyBatch until the joined co_await below has finished.
  auto writer = [&]() -> asio::awaitable<void> {
    while (saw.written < messages.size()) {
      // A write may take fewer messages than it was offered, so each round continues at the first
      // one not yet taken.
      WebSocket::MessagesWritten batch = co_await ws->writeMessages(
          std::span(messages).subspan(saw.written), WebSocket::Clock::now() + 20s);
      saw.written += batch.messages;
      saw.lastWritten = batch.messages;
      saw.last = std::move(batch.result);
      // After a failed write `after` is not sent either, and the results of that last write remain
      // in `saw` for the test to judge.
      if (!saw.last) co_return;
    }
    // The result is dropped on purpose: if this message does not get through, the peer does not
    // see it and the check on that side fails.
    if (!after.empty()) (void)co_await ws->writeText(after);
  };
  using asio::experimental::awaitable_operators::operator&&;
  // Both run on the same connection, so the reader can receive a control frame while the writer is
  // suspended in a long write. The && waits for both, so the coroutine ends only when the reads
  // have ended too.
  co_await (writer() && readUntilFailure(*ws, got, saw.readEnded));
  co_return saw;
}

constexpr int kBusyCount = 4000;  // 8 MB: more than loopback buffers take at once

TEST(WebSocket, APingInTheMiddleOfABusyBatchIsAnsweredAfterIt) {
  std::promise<BusyPeerSaw> peer;
  testkit::Server server;
  serveUpgrades(server, [&](testkit::ServerWebSocket& ws) -> asio::awaitable<void> {
    BusyPeerSaw saw;
    ws.onPong([&](std::string_view payload) { saw.pong = std::string(payload); });
    co_await pause(100ms);  // the client's batch fills the buffers meanwhile
    const auto pingError = co_await ws.ping("mid");
    // The batch, then "done": the pong comes between them.
    while (!saw.failed && (saw.messages.empty() || saw.messages.back() != "done")) {
      // The pong handler runs inside these reads. Since "done" is written after the whole batch, a
      // pong that was sent before it has been noted by the time the loop ends.
      std::optional<std::string> message = co_await ws.read();
      saw.failed = !message || pingError;
      if (message) saw.messages.push_back(std::move(*message));
    }
    peer.set_value(std::move(saw));
    // Closing the transport ends the client's reads. Without it the joined coroutine would wait
    // until the read limit of 20 s before it could finish.
    closeTransport(ws.transport());
  });
  testkit::LoopThread loop;
  auto client = loop.spawn(writeBusyBatch(
      newContext(loop), concat("ws://127.0.0.1:", server.port(), "/ws"), kBusyCount, "done"));
  auto peerResult = peer.get_future();
  ASSERT_TRUE(finishes(peerResult)) << "the server did not get the batch";
  const BusyPeerSaw saw = peerResult.get();
  EXPECT_FALSE(saw.failed) << "the server could not read the client's frames";
  EXPECT_EQ(saw.pong, "mid");
  ASSERT_EQ(saw.messages.size(), static_cast<std::size_t>(kBusyCount + 1));
  // Every message is compared at its own place, so a control frame put inside a data frame, or a
  // batch continued at the wrong message, shows up with its number.
  for (int n = 0; n < kBusyCount; ++n) {
    ASSERT_EQ(saw.messages[static_cast<std::size_t>(n)], numbered(n, 2048)) << "message " << n;
  }
  ASSERT_TRUE(finishes(client)) << "the client did not finish";
  Result<BusyClientSaw> outcome = client.get();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(outcome->last);
  EXPECT_EQ(outcome->written, static_cast<std::size_t>(kBusyCount));
}

TEST(WebSocket, ACloseFrameInTheMiddleOfABusyBatchIsAnsweredAfterIt) {
  std::promise<BusyPeerSaw> peer;
  testkit::Server server;
  serveUpgrades(server, [&](testkit::ServerWebSocket& ws) -> asio::awaitable<void> {
    BusyPeerSaw saw;
    co_await pause(100ms);  // the client's batch fills the buffers meanwhile
    // Sends the close frame, then reads (and drops) what comes until the
    // client's answer.
    saw.failed = static_cast<bool>(co_await ws.close(websocket::close_code::going_away));
    saw.closeCode = ws.peerCloseStatus();
    peer.set_value(std::move(saw));
  });
  testkit::LoopThread loop;
  auto client = loop.spawn(writeBusyBatch(
      newContext(loop), concat("ws://127.0.0.1:", server.port(), "/ws"), kBusyCount, ""));
  auto peerResult = peer.get_future();
  ASSERT_TRUE(finishes(peerResult)) << "the server did not get the answer to its close frame";
  const BusyPeerSaw saw = peerResult.get();
  EXPECT_FALSE(saw.failed) << "the close exchange failed on the server's side";
  EXPECT_EQ(saw.closeCode, websocket::close_code::going_away);
  ASSERT_TRUE(finishes(client)) << "the client did not finish";
  Result<BusyClientSaw> outcome = client.get();
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The write under way when the close frame came went out whole, its
  // answer after it; the next write was refused with nothing written.
  ASSERT_FALSE(outcome->last) << "every message went out after the close frame";
  EXPECT_EQ(outcome->last.error().message(), "websocket: closed by the peer with status 1001")
      << "a write was cut";
  // Zero messages together with the peer's status in the error mean a refusal before anything was
  // written. The caller can therefore keep all the messages of that call as unsent.
  EXPECT_EQ(outcome->lastWritten, 0u);
  ASSERT_TRUE(outcome->readEnded) << "the read went on after the close frame";
}

// Bodies of close frames, two bytes of status and the reason.
std::string closeBody(unsigned status, std::string_view reason = "") {
  // The status goes first, highest byte first: 1001 gives 0x03 and 0xE9.
  return concat(static_cast<char>(status >> 8), static_cast<char>(status & 0xFF), reason);
}

// The numbers in the payloads show which ping a pong belongs to. `size` only pads: with 0 the
// first payload is "p0", and with 125 it is filled with dots to the longest that a control frame
// may carry.
std::string pingFrames(int from, int count, std::size_t size = 0) {
  std::string frames;
  for (int n = from; n < from + count; ++n) {
    std::string payload = concat("p", n);
    if (size > payload.size()) payload.resize(size, '.');
    frames += testsupport::serverFrame(ws::Opcode::ping, payload);
  }
  return frames;
}

// What a raw peer read of the client's frames: the data in order, the pongs,
// the close answers, and the data frames that came after a close answer.
struct RawPeerSaw {
  std::vector<std::string> messages;
  std::vector<std::string> pongs;
  std::vector<std::string> closes;
  std::size_t messagesAfterClose = 0;
  bool pingsDone = false;
};

// Sorts one frame by its opcode. A data frame counts as late as soon as a close answer has been
// noted, so the frames have to be passed in the order in which they were read. Other opcodes are
// ignored.
void noteFrame(RawPeerSaw& saw, const testsupport::ClientFrame& frame) {
  switch (frame.opcode) {
    case 0x1:
      saw.messages.push_back(frame.payload);
      if (!saw.closes.empty()) ++saw.messagesAfterClose;
      break;
    case 0xA:
      saw.pongs.push_back(frame.payload);
      break;
    case 0x8:
      saw.closes.push_back(frame.payload);
      break;
  }
}

TEST(WebSocket, PingsDuringABlockedBatchOweOnePongWithTheLatestData) {
  // While the client's batch waits for the peer to read, the peer pings
  // 2000 times; then it reads everything. One pong answers them all, after
  // the batch and with the last ping's data.
  constexpr int kPings = 2000;
  std::promise<RawPeerSaw> peer;
  testkit::Server server;
  testsupport::serveRawUpgrades(server, [&](testsupport::RawPeer& raw) -> asio::awaitable<void> {
    RawPeerSaw saw;
    co_await pause(100ms);  // the client's batch fills the buffers meanwhile
    // pingsDone says that all the pings were sent. That needs a client that goes on reading while
    // its own write is blocked, or the pings would back up as well.
    saw.pingsDone = co_await raw.send(pingFrames(0, kPings));
    co_await pause(200ms);  // the client reads the pings while its batch waits
    while (saw.messages.empty() || saw.messages.back() != "done") {
      std::optional<testsupport::ClientFrame> frame = co_await raw.next();
      if (!frame) break;
      noteFrame(saw, *frame);
    }
    peer.set_value(std::move(saw));
  });
  testkit::LoopThread loop;
  auto client = loop.spawn(writeBusyBatch(
      newContext(loop), concat("ws://127.0.0.1:", server.port(), "/ws"), kBusyCount, "done"));
  auto peerResult = peer.get_future();
  ASSERT_TRUE(finishes(peerResult)) << "the peer did not get the batch and \"done\"";
  const RawPeerSaw saw = peerResult.get();
  ASSERT_TRUE(saw.pingsDone);
  ASSERT_EQ(saw.messages.size(), static_cast<std::size_t>(kBusyCount + 1));
  EXPECT_EQ(saw.messages.back(), "done");
  ASSERT_FALSE(saw.pongs.empty()) << "the pings went unanswered";
  // A second pong is allowed because some pings may be read only after the first answer has been
  // framed. Those then owe one more.
  EXPECT_LE(saw.pongs.size(), 2u) << "a pong for every ping";
  // With 2000 pings numbered from 0, the last one carries "p1999". An older number here would mean
  // that a later ping had been forgotten.
  EXPECT_EQ(saw.pongs.back(), concat("p", kPings - 1)) << "the last pong is not the last ping's";
  ASSERT_TRUE(finishes(client)) << "the client did not finish";
  Result<BusyClientSaw> outcome = client.get();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(outcome->last);
}

TEST(WebSocket, APingFloodDoesNotHoldTheWriter) {
  // The peer pings without pause from the start of the client's batch
  // until it reads "done", which the client writes after the batch: the
  // writer must not stay answering pings while they keep coming.
  std::promise<RawPeerSaw> peer;
  testkit::Server server;
  testsupport::serveRawUpgrades(server, [&](testsupport::RawPeer& raw) -> asio::awaitable<void> {
    RawPeerSaw saw;
    // The two coroutines below share this flag: the reader clears it when it is through, and the
    // flood looks at it before each burst.
    bool reading = true;
    auto flood = [&]() -> asio::awaitable<void> {
      const std::string burst = pingFrames(0, 500);
      // The time limit ends the flood if "done" never comes, so that the handler can still deliver
      // what it saw.
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (reading && std::chrono::steady_clock::now() < until) {
        // If sending fails, the flood ends without setting pingsDone. The checks on the messages
        // then show what is missing.
        if (!co_await raw.send(burst)) co_return;
      }
      saw.pingsDone = reading;  // still flooding when the time ran out
    };
    auto readAll = [&]() -> asio::awaitable<void> {
      while (saw.messages.empty() || saw.messages.back() != "done") {
        std::optional<testsupport::ClientFrame> frame = co_await raw.next();
        if (!frame) break;
        noteFrame(saw, *frame);
      }
      reading = false;
    };
    using asio::experimental::awaitable_operators::operator&&;
    co_await (flood() && readAll());
    peer.set_value(std::move(saw));
  });
  testkit::LoopThread loop;
  auto client = loop.spawn(writeBusyBatch(
      newContext(loop), concat("ws://127.0.0.1:", server.port(), "/ws"), kBusyCount, "done"));
  auto peerResult = peer.get_future();
  // The wait is longer than the flood's own 20 s, so a writer that is held up fails with the
  // message about "done" and not with a general timeout.
  ASSERT_TRUE(finishes(peerResult, 40s)) << "the peer did not finish";
  const RawPeerSaw saw = peerResult.get();
  EXPECT_FALSE(saw.pingsDone) << "\"done\" did not come while the pings kept coming";
  ASSERT_FALSE(saw.messages.empty());
  EXPECT_EQ(saw.messages.back(), "done");
  EXPECT_EQ(saw.messages.size(), static_cast<std::size_t>(kBusyCount + 1));
  ASSERT_TRUE(finishes(client)) << "the client did not finish";
}

TEST(WebSocket, AnAnswerToAPeerThatStopsReadingFailsTheRead) {
  // The peer pings and never reads: the client's pongs back up until one
  // cannot be written within the answer limit.
  testkit::Server server;
  testsupport::serveRawUpgrades(server, [&](testsupport::RawPeer& raw) -> asio::awaitable<void> {
    // Each frame is 2 + 125 bytes, so a burst has 127000. Pings of the greatest length make for
    // pongs of the greatest length, which fill the buffers sooner.
    const std::string burst = pingFrames(0, 1000, 125);
    // 30 s is longer than the test waits for the read, so the flood cannot be what ends a read
    // that is stuck.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (!co_await raw.send(burst)) co_return;
    }
  });
  testkit::LoopThread loop;
  auto read = loop.spawn([](Context ctx, std::string url) -> asio::awaitable<Result<std::string>> {
    Result<WebSocket> ws = co_await dialWebSocket(ctx, url, {}, DialOptions{.answerLimit = 300ms});
    // The prefix keeps a dial that ran out of time from being taken for the expected error, which
    // has the same kind.
    if (!ws) co_return fail(Error::wrap("dial", ws.error()));
    co_return co_await ws->read();
  }(newContext(loop), concat("ws://127.0.0.1:", server.port(), "/ws")));
  ASSERT_TRUE(finishes(read)) << "the read sat in a pong write";
  Result<std::string> outcome = read.get();
  ASSERT_FALSE(outcome) << "a message came";
  EXPECT_TRUE(outcome.error().is(ErrorKind::deadline_exceeded)) << outcome.error().message();
  // The read was given no deadline, so the timeout can only be that of the answer. The prefix says
  // so in the message, while the kind underneath stays deadline_exceeded.
  EXPECT_EQ(outcome.error().message(), "websocket: answering the peer: i/o timeout");
}

TEST(WebSocket, ACloseFrameNoPeerMaySendEndsTheConnectionUnanswered) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The first four cases have a status that may not be sent, 2000 lying in the gap below 3000. The
  // last has the valid status 1000, so only its reason is at fault: the byte FF does not occur in
  // UTF-8.
  const Case cases[] = {
      {closeBody(1005), "websocket: close frame with status 1005, which no peer may send"},
      {closeBody(1006), "websocket: close frame with status 1006, which no peer may send"},
      {closeBody(999), "websocket: close frame with status 999, which no peer may send"},
      {closeBody(2000, "x"), "websocket: close frame with status 2000, which no peer may send"},
      {closeBody(1000, "\xFF"), "websocket: close frame whose reason is not UTF-8"},
  };
  testkit::LoopThread loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::promise<RawPeerSaw> peer;
    testkit::Server server;
    testsupport::serveRawUpgrades(server, [&](testsupport::RawPeer& raw) -> asio::awaitable<void> {
      RawPeerSaw saw;
      if (co_await raw.send(testsupport::serverFrame(ws::Opcode::close, c.body))) {
        // The peer reads until the client ends the connection. An answer sent before that end
        // would have been noted, which makes the empty list of closes below meaningful.
        while (std::optional<testsupport::ClientFrame> frame = co_await raw.next()) {
          noteFrame(saw, *frame);
        }
      }
      peer.set_value(std::move(saw));
    });
    auto read = loop.spawn(
        dialAndRead(newContext(loop), concat("ws://127.0.0.1:", server.port(), "/ws"), {}));
    ASSERT_TRUE(finishes(read)) << "the read did not end";
    Result<std::string> outcome = read.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.error);
    auto peerResult = peer.get_future();
    ASSERT_TRUE(finishes(peerResult)) << "the client did not end the connection";
    EXPECT_EQ(peerResult.get().closes, std::vector<std::string>{})
        << "the close frame was answered";
  }
}

TEST(WebSocket, MessagesAboveTheLimitAreSkippedAndTheReadGoesOn) {
  // With a limit of 1000 bytes: a whole frame above it, fragments that
  // cross it together (a ping between them), and a frame declaring 2^62
  // bytes of which 1 MB arrives before the peer ends the connection.
  std::string enormous = {static_cast<char>(0x82), 127};
  // The eight length bytes go highest first. 2^62 gives 0x40 and then seven zeros.
  for (int shift = 56; shift >= 0; shift -= 8) {
    enormous.push_back(static_cast<char>((std::uint64_t{1} << 62) >> shift));
  }
  enormous += std::string(1024 * 1024, 'z');
  using testsupport::serverFrame;
  const std::string stream = serverFrame(ws::Opcode::text, "a") +
                             serverFrame(ws::Opcode::text, std::string(5000, 'x')) +
                             serverFrame(ws::Opcode::text, "b") +
                             serverFrame(ws::Opcode::text, std::string(600, 'y'), false) +
                             serverFrame(ws::Opcode::ping, "mid") +
                             serverFrame(ws::Opcode::continuation, std::string(600, 'y')) +
                             serverFrame(ws::Opcode::text, "c") + enormous;
  testkit::Server server;
  testsupport::serveRawUpgrades(server, [&](testsupport::RawPeer& raw) -> asio::awaitable<void> {
    // The pause gives the client time to read everything before the handler returns and the
    // connection ends in the middle of the enormous frame.
    if (co_await raw.send(stream)) co_await pause(200ms);
  });
  struct Seen {
    std::vector<std::string> messages;
    std::vector<std::uint64_t> skipped;
    std::optional<Error> ended;
  };
  testkit::LoopThread loop;
  auto seen = loop.spawn([](Context ctx, std::string url) -> asio::awaitable<Result<Seen>> {
    // The skip handler holds its own share of `Seen`, so it has a valid place to write to for as
    // long as the connection keeps the handler, whichever of the two is destroyed first.
    auto out = std::make_shared<Seen>();
    DialOptions options{.maxMessageBytes = 1000, .onSkippedMessage = [out](std::uint64_t size) {
                          out->skipped.push_back(size);
                        }};
    Result<WebSocket> ws = co_await dialWebSocket(ctx, url, {}, std::move(options));
    if (!ws) co_return fail(ws.error());
    co_await readUntilFailure(*ws, out->messages, out->ended);
    co_return *out;
  }(newContext(loop), concat("ws://127.0.0.1:", server.port(), "/ws")));
  ASSERT_TRUE(finishes(seen)) << "the reads did not end";
  Result<Seen> got = seen.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->messages, (std::vector<std::string>{"a", "b", "c"}));
  // 1200 is 600 + 600, known once the second fragment's header is read. 2^62 is reported from the
  // header alone, although only 1 MiB of that payload ever comes. The peer's ping between the
  // fragments does not disturb the count.
  EXPECT_EQ(got->skipped, (std::vector<std::uint64_t>{5000, 1200, std::uint64_t{1} << 62}));
  EXPECT_TRUE(got->ended) << "the read went on after the peer ended the connection";
}

TEST(WebSocket, AWriteTakesMessagesUntilItsFramesReachTheBatchSize) {
  // Each case is one writeMessages on the same connection to a hub that
  // reads everything.
  const std::string small(1000, 's');
  const std::string large(1024 * 1024, 'L');
  // A payload of 1000 bytes needs the 16-bit length form, so its frame has 2 + 2 + 4 + 1000 = 1008
  // bytes.
  const std::size_t smallFrame = ws::frameSize(small.size());
  // The frames of 65 small messages are short of a batch; the 66th reaches it.
  const std::size_t smallPerBatch = (WebSocket::kWriteBatchBytes + smallFrame - 1) / smallFrame;
  struct Case {
    const char* what;
    std::vector<std::string> messages;
    std::size_t taken;
  };
  // The cases share one connection, so their order matters: the last one repeats the full batch
  // after two rounds with a large message and shows that the buffer serves again. A message that
  // crosses the size is taken whole, and the first is taken however large it is.
  const Case cases[] = {
      {"a few small ones", {"a", "b", "c"}, 3},
      {"more than a batch", std::vector<std::string>(100, small), smallPerBatch},
      {"one larger than a batch", {large}, 1},
      {"a first one larger than a batch goes alone", {large, "after"}, 1},
      {"the last one may cross the batch size", {"before", large, "after"}, 2},
      {"more than a batch again", std::vector<std::string>(100, small), smallPerBatch},
  };
  testkit::FakeHub hub;
  // Nothing for the client to leave unread: its socket closes after the
  // writes, and unread data there would reset the connection.
  hub.setDefaultSession({.firstMessage = std::nullopt});
  testkit::LoopThread loop;
  auto written = loop.spawn(
      [](Context ctx, std::string url,
         std::span<const Case> all) -> asio::awaitable<Result<std::vector<std::size_t>>> {
        Result<WebSocket> ws = co_await dialWebSocket(ctx, url, {});
        if (!ws) co_return fail(ws.error());
        // For each case: the messages taken, then the buffer kept after it.
        std::vector<std::size_t> seen;
        for (const Case& c : all) {
          // There is one call per case, and what it leaves over is not written later. The hub
          // therefore gets only the first `taken` messages of each case.
          WebSocket::MessagesWritten batch =
              co_await ws->writeMessages(c.messages, WebSocket::Clock::now() + 20s);
          if (!batch.result) co_return fail(Error::wrap(c.what, batch.result.error()));
          seen.push_back(batch.messages);
          seen.push_back(ws->frameBufferCapacity());
        }
        co_return seen;
      }(newContext(loop), hub.busURL(), cases));
  ASSERT_TRUE(finishes(written)) << "the writes did not finish";
  Result<std::vector<std::size_t>> seen = written.get();
  ASSERT_TRUE(seen) << seen.error().message();
  std::vector<std::string> want;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(seen->at(2 * i), c.taken);
    const std::size_t kept = seen->at(2 * i + 1);
    // The kept buffer is bounded on both sides: a message of 1 MiB must not leave its storage
    // behind, while a full batch of small ones must, so that the next batch need not allocate. The
    // lower bound is checked only for the cases that filled a batch with small messages.
    EXPECT_LE(kept, WebSocket::kFrameBufferKeep) << "a large message's storage was kept";
    if (c.messages.front() == small) {
      EXPECT_GE(kept, WebSocket::kWriteBatchBytes) << "a batch's storage was given back";
    }
    want.insert(want.end(), c.messages.begin(), c.messages.begin() + c.taken);
  }
  ASSERT_TRUE(hub.waitForFrames(want.size(), 20s)) << "the hub did not get every message";
  const std::vector<testkit::Frame> frames = hub.frames();
  ASSERT_EQ(frames.size(), want.size());
  // The frames are compared in the order of the writes, so a message lost or sent twice at the
  // edge of a batch would move all that follow.
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(frames[i].text == want[i]) << "message " << i << " arrived altered";
  }
}

TEST(WebSocket, AWriteCutByItsDeadlineCountsTheMessagesTakenWhole) {
  // The peer reads nothing until the client's writes have backed up and one
  // ran out of time, then everything the client's socket took. The
  // messages counted as written are exactly the whole frames it reads.
  constexpr int kCount = 20000;  // 20 MB: more than loopback buffers take at once
  // The client's coroutine sets this flag and the peer's handler polls it. They do not run on the
  // same loop, so it has to be atomic.
  std::atomic<bool> writeFailed = false;
  std::promise<std::vector<std::string>> peer;
  testkit::Server server;
  testsupport::serveRawUpgrades(server, [&](testsupport::RawPeer& raw) -> asio::awaitable<void> {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!writeFailed && std::chrono::steady_clock::now() < until) co_await pause(10ms);
    std::vector<std::string> messages;
    // next() gives whole frames only. The frame that the deadline cut in two is not among them,
    // and the loop ends when the client's connection does.
    while (std::optional<testsupport::ClientFrame> frame = co_await raw.next()) {
      messages.push_back(std::move(frame->payload));
    }
    peer.set_value(std::move(messages));
  });
  struct Written {
    std::size_t messages = 0;
    Result<void> failed;
  };
  testkit::LoopThread loop;
  auto client = loop.spawn([](Context ctx, std::string url,
                              std::atomic<bool>& failed) -> asio::awaitable<Result<Written>> {
    Result<WebSocket> ws = co_await dialWebSocket(ctx, url, {});
    if (!ws) co_return fail(ws.error());
    std::vector<std::string> messages;
    for (int n = 0; n < kCount; ++n) messages.push_back(numbered(n, 1000));
    Written out;
    while (out.messages < messages.size()) {
      WebSocket::MessagesWritten batch = co_await ws->writeMessages(
          std::span(messages).subspan(out.messages), WebSocket::Clock::now() + 300ms);
      // The count is added before the result is looked at, because a failed write may still have
      // sent some of its messages whole. Left out, those would be sent a second time by a caller
      // that goes on from the count.
      out.messages += batch.messages;
      if (!batch.result) {
        out.failed = std::move(batch.result);
        break;
      }
    }
    // Set after the loop whichever way it ended, since the peer reads nothing until it sees the
    // flag or its 20 s have passed. The connection closes when the coroutine returns, which gives
    // the peer its end of stream.
    failed = true;
    co_return out;
  }(newContext(loop), concat("ws://127.0.0.1:", server.port(), "/ws"), writeFailed));
  ASSERT_TRUE(finishes(client)) << "the client did not finish";
  Result<Written> written = client.get();
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_FALSE(written->failed) << "20 MB went to a peer that read nothing";
  EXPECT_TRUE(written->failed.error().is(ErrorKind::deadline_exceeded))
      << written->failed.error().message();
  auto peerResult = peer.get_future();
  ASSERT_TRUE(finishes(peerResult)) << "the peer did not read to the end";
  const std::vector<std::string> got = peerResult.get();
  // Equality matters in both directions: too high a count would mean lost messages for a caller
  // that trusts it, and too low a count would mean duplicates.
  ASSERT_EQ(got.size(), written->messages)
      << "the messages counted as written are not the whole frames the peer read";
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], numbered(static_cast<int>(i), 1000)) << "message " << i;
  }
}

TEST(WebSocket, AfterThePeersCloseFrameNothingButTheAnswerIsWritten) {
  // The peer sends a close frame after the client's 50th message, and reads
  // on for a second before it ends TCP. The client writes batches of ten
  // until a write fails: every message it counts as written came before
  // its answer, and nothing came after it.
  std::promise<RawPeerSaw> peer;
  testkit::Server server;
  testsupport::serveRawUpgrades(server, [&](testsupport::RawPeer& raw) -> asio::awaitable<void> {
    RawPeerSaw saw;
    bool closeSent = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      // The close frame goes out once, as soon as 50 messages have been read. The client is still
      // writing at that moment, so later messages may already be on their way and are read as
      // usual.
      if (!closeSent && saw.messages.size() >= 50) {
        closeSent = co_await raw.send(
            testsupport::serverFrame(ws::Opcode::close, closeBody(1001, "restart")));
        if (!closeSent) break;
      }
      if (!saw.closes.empty()) {
        // The client answered; what it writes from here on is read for a
        // second, then TCP ends.
        auto later = [&]() -> asio::awaitable<void> {
          while (std::optional<testsupport::ClientFrame> frame = co_await raw.next()) {
            noteFrame(saw, *frame);
          }
        };
        using asio::experimental::awaitable_operators::operator||;
        // The || ends with whichever finishes first and cancels the other, so the peer listens for
        // late frames for a second at most, or until the client ends the connection.
        co_await (later() || pause(1s));
        break;
      }
      std::optional<testsupport::ClientFrame> frame = co_await raw.next();
      if (!frame) break;
      noteFrame(saw, *frame);
    }
    peer.set_value(std::move(saw));
  });
  struct Written {
    std::vector<std::string> messages;
    std::optional<Error> writeFailed;
    std::optional<Error> readEnded;
  };
  testkit::LoopThread loop;
  auto client = loop.spawn([](Context ctx, std::string url) -> asio::awaitable<Result<Written>> {
    Result<WebSocket> ws = co_await dialWebSocket(ctx, url, {});
    if (!ws) co_return fail(ws.error());
    Written out;
    std::vector<std::string> got;
    auto writer = [&]() -> asio::awaitable<void> {
      // The upper bound only keeps the loop finite. The refused write after the close frame is
      // expected to end it much earlier.
      for (int n = 0; n < 100000; n += 10) {
        std::vector<std::string> batch;
        for (int i = n; i < n + 10; ++i) batch.push_back(numbered(i, 100));
        WebSocket::MessagesWritten written =
            co_await ws->writeMessages(batch, WebSocket::Clock::now() + 10s);
        // Exactly the messages that the write counted are noted, even when it failed, so this list
        // can be compared directly with what the peer read.
        for (std::size_t i = 0; i < written.messages; ++i) out.messages.push_back(batch[i]);
        if (!written.result) {
          out.writeFailed = written.result.error();
          co_return;
        }
        co_await pause(1ms);
      }
    };
    using asio::experimental::awaitable_operators::operator&&;
    co_await (writer() && readUntilFailure(*ws, got, out.readEnded));
    co_return out;
  }(newContext(loop), concat("ws://127.0.0.1:", server.port(), "/ws")));
  auto peerResult = peer.get_future();
  ASSERT_TRUE(finishes(peerResult, 30s)) << "the peer did not finish";
  const RawPeerSaw saw = peerResult.get();
  ASSERT_TRUE(finishes(client)) << "the client did not finish";
  Result<Written> written = client.get();
  ASSERT_TRUE(written) << written.error().message();
  // The client returns the status without the reason "restart" that came with it, and does so
  // once.
  EXPECT_EQ(saw.closes, std::vector<std::string>{closeBody(1001)}) << "one answer, status 1001";
  EXPECT_EQ(saw.messagesAfterClose, 0u) << "messages came after the answering close frame";
  // The lists have to agree in number, content and order. Together with the check above that
  // nothing came after the answer, this shows that no message was counted as written and then lost
  // behind the close.
  EXPECT_EQ(written->messages, saw.messages)
      << "the messages counted as written are not those the peer read before the answer";
  ASSERT_TRUE(written->writeFailed) << "writes went on after the close frame";
  // The write has to fail because the peer closed the connection. A timeout would mean that it had
  // waited for its limit of 10 s instead of being refused.
  EXPECT_FALSE(written->writeFailed->is(ErrorKind::deadline_exceeded))
      << written->writeFailed->message();
  ASSERT_TRUE(written->readEnded);
  EXPECT_EQ(written->readEnded->message(), "websocket: closed by the peer with status 1001");
}

TEST(WebSocket, WssVerifiesTheHubCertificate) {
  // `files` selects the certificate that the hub shows and `host` the name in the URL that it has
  // to match. A case is accepted only if both the issuing CA and the name are right.
  struct TlsCase {
    const char* what;
    const testkit::TlsFiles* files;
    const char* host;
    bool accepted;
  };
  const TlsCase cases[] = {
      {"trusted, by address", &testsupport::trustTestCA().server(), "127.0.0.1", true},
      {"another CA", &testsupport::trustTestCA().untrustedServer(), "127.0.0.1", false},
      // The cases by name come last: where localhost does not resolve, the
      // test ends with them skipped.
      {"trusted, by name", &testsupport::trustTestCA().server(), "localhost", true},
      {"another host name", &testsupport::trustTestCA().otherNameServer(), "localhost", false},
  };
  const std::string unresolved = testsupport::localhostUnavailableReason();
  testkit::LoopThread loop;
  for (const TlsCase& c : cases) {
    if (std::string_view(c.host) == "localhost" && !unresolved.empty()) {
      GTEST_SKIP() << "localhost does not resolve here: " << unresolved;
    }
    // The certificate is fixed when the hub is made, so each case gets a hub of its own. This also
    // keeps the list of handshakes free of those from earlier cases.
    testkit::FakeHub hub({.tls = *c.files});
    auto result = loop.spawn(
        dialAndRead(newContext(loop), concat("wss://", c.host, ':', hub.port(), "/ws"), {}));
    ASSERT_TRUE(finishes(result)) << c.what << ": the dial did not finish";
    Result<std::string> first = result.get();
    if (c.accepted) {
      ASSERT_TRUE(first) << c.what << ": " << first.error().message();
      EXPECT_EQ(*first, testkit::FakeHub::ack("cid-1")) << c.what;
    } else {
      ASSERT_FALSE(first) << c.what << ": the certificate was accepted";
      // The start of the message places the failure in the TLS handshake. A refused TCP connection
      // or a rejected upgrade would also fail the dial but would prove nothing about the
      // certificate.
      EXPECT_TRUE(first.error().message().starts_with("tls handshake"))
          << c.what << ": " << first.error().message();
      // The upgrade request must not leave before the certificate is verified, because in real use
      // it carries headers such as Authorization.
      EXPECT_TRUE(hub.handshakes().empty()) << c.what << ": the upgrade went out";
    }
  }
}

}  // namespace
}  // namespace tv::net
