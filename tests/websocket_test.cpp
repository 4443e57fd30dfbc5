// The WebSocket client against real servers on 127.0.0.1: what the upgrade
// carries, messages both ways (beyond the usual 16 MB limit), the status of
// a refused upgrade, read deadlines, the dial limit and cancellation, pings
// and close frames, and peer verification for wss.
#include "lib/net/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdlib>
#include <future>

#include "lib/base/strings.hpp"
#include "testkit/certs.hpp"
#include "testkit/hub.hpp"
#include "testkit/loop_thread.hpp"
#include "testkit/server.hpp"

namespace tv::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The certificates of the wss tests; the client trusts their CA for the
// whole process, set before the first TLS use.
testkit::TestCertificates* certificates = nullptr;

class TrustTestCA : public ::testing::Environment {
 public:
  void SetUp() override {
    auto made = testkit::TestCertificates::create();
    ASSERT_TRUE(made) << made.error().message();
    owned_ = std::move(*made);
    certificates = owned_.get();
    ::setenv("SSL_CERT_FILE", certificates->trustedCaFile().c_str(), 1);
  }
  void TearDown() override { owned_.reset(); }

 private:
  std::unique_ptr<testkit::TestCertificates> owned_;
};
const auto* const kTrustTestCA = ::testing::AddGlobalTestEnvironment(new TrustTestCA);

template <class T>
bool finishes(std::future<T>& result, std::chrono::seconds limit = 20s) {
  return result.wait_for(limit) == std::future_status::ready;
}

tv::Context newContext(testkit::LoopThread& loop) {
  return loop.call([&] { return tv::Context::background(loop.executor()); });
}

// Dials and reads the hub's first message.
asio::awaitable<Result<std::string>> dialAndRead(Context ctx, std::string url, Headers headers,
                                                 DialOptions options = {}) {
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
  largeFromHub.front() = '<';

  auto result = loop.spawn(exchange(newContext(loop), hub.busURL(),
                                    {{"X-Test", "one"}, {"Authorization", "Bearer k"}}, large));
  ASSERT_TRUE(hub.waitForFrames(2, 20s)) << "the hub did not receive both messages";
  ASSERT_TRUE(hub.push(largeFromHub));
  ASSERT_TRUE(finishes(result)) << "the exchange did not finish";
  Result<Exchange> seen = result.get();
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->first, testkit::FakeHub::ack("cid-1"));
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
  EXPECT_EQ(handshake.header("Sec-WebSocket-Protocol"), std::nullopt) << "no subprotocol";
  EXPECT_EQ(handshake.header("Sec-WebSocket-Extensions"), std::nullopt) << "no compression";
}

TEST(WebSocket, RefusedUpgradeKeepsItsStatus) {
  testkit::FakeHub hub;
  testkit::LoopThread loop;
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
    EXPECT_EQ(read.error().kind(), ErrorKind::http_status) << read.error().message();
    EXPECT_EQ(read.error().code(), c.status) << read.error().message();
  }
}

struct DeadlineOutcome {
  Result<std::string> read;
  Result<void> writeAfter;
};

asio::awaitable<Result<DeadlineOutcome>> readPastDeadline(Context ctx, std::string url) {
  Result<WebSocket> ws = co_await dialWebSocket(ctx, url, {});
  if (!ws) co_return fail(ws.error());
  Result<std::string> read = co_await ws->read(WebSocket::Clock::now() + 100ms);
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

TEST(WebSocket, StalledUpgradeEndsAtTheDialLimitOrWithTheContext) {
  // Takes the upgrade request and never answers it.
  testkit::Server server;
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
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return requests == 2; }))
        << "the second upgrade request did not arrive";
  }
  loop.call([&] { ctx.cancel(); });
  ASSERT_TRUE(finishes(cancelled)) << "the dial went on after its context ended";
  outcome = cancelled.get();
  ASSERT_FALSE(outcome);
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
  saw.message = co_await ws->read();
  if (auto sent = co_await ws->writeText("got it"); !sent) co_return fail(sent.error());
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
    websocket::stream<TcpStream> ws(std::move(std::get<TcpStream>(stream)));
    PeerSaw saw;
    ws.control_callback([&](websocket::frame_type kind, std::string_view payload) {
      if (kind == websocket::frame_type::pong) saw.pong = std::string(payload);
    });
    auto [acceptError] = co_await ws.async_accept(request, kAwait);
    auto [pingError] = co_await ws.async_ping("p1", kAwait);
    ws.text(true);
    auto [writeError, written] = co_await ws.async_write(asio::buffer("next", 4), kAwait);
    beast::flat_buffer buffer;
    auto [readError, read] = co_await ws.async_read(buffer, kAwait);
    auto [closeError] = co_await ws.async_close(websocket::close_code::going_away, kAwait);
    if (acceptError || pingError || writeError || readError || closeError) {
      peer.set_value(PeerSaw{"the server side failed", -1});
      co_return;
    }
    saw.closeCode = ws.reason().code;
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

TEST(WebSocket, WssVerifiesTheHubCertificate) {
  struct TlsCase {
    const char* what;
    const testkit::TlsFiles* files;
    const char* host;
    bool accepted;
  };
  const TlsCase cases[] = {
      {"trusted, by address", &certificates->server(), "127.0.0.1", true},
      {"trusted, by name", &certificates->server(), "localhost", true},
      {"another CA", &certificates->untrustedServer(), "127.0.0.1", false},
      {"another host name", &certificates->otherNameServer(), "localhost", false},
  };
  testkit::LoopThread loop;
  for (const TlsCase& c : cases) {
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
      EXPECT_TRUE(first.error().message().starts_with("tls handshake"))
          << c.what << ": " << first.error().message();
      EXPECT_TRUE(hub.handshakes().empty()) << c.what << ": the upgrade went out";
    }
  }
}

}  // namespace
}  // namespace tv::net
