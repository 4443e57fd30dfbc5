// The hub connection against a hub that speaks WebSocket at the frame level
// over real sockets: a graceful close (1001, going away) while publications
// are being written loses none of them and writes none after the answering
// close frame, and a message above max_message_bytes is skipped with one
// log line while the connection goes on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include "cmd/anthropic/conn.hpp"
#include "cmd/anthropic/publications.hpp"
#include "lib/base/await.hpp"
#include "lib/base/strings.hpp"
#include "support/raw_ws_peer.hpp"
#include "testkit/fixtures/log_capture.hpp"
#include "testkit/fixtures/loop_thread.hpp"
#include "testkit/servers/hub.hpp"

namespace anthropic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::serverFrame;
using tv::net::ws::Opcode;

using tv::kAwait;
constexpr auto kWait = 20s;  // bound of every wait for an event

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(kAwait);
}

// What the hub read on one connection: the text messages, whether the
// client sent its close frame, and the messages that came after it.
struct ConnectionSaw {
  std::vector<std::string> messages;
  bool clientClosed = false;
  std::size_t afterClose = 0;
};

// A hub on a raw server: greets every connection with an ack, records what
// each one carries, and runs `script` on each, numbered from 1, after the
// greeting.
class RawHub {
 public:
  using Script = std::function<asio::awaitable<void>(RawHub&, int connection, testsupport::RawPeer&,
                                                     ConnectionSaw&)>;

  explicit RawHub(Script script) : script_(std::move(script)) {
    testsupport::serveRawUpgrades(server_,
                                  [this](testsupport::RawPeer& peer) { return session(peer); });
  }

  std::string url() const { return tv::concat("ws://127.0.0.1:", server_.port(), "/ws"); }

  std::vector<ConnectionSaw> connections() const {
    std::lock_guard lock(mutex_);
    return {connections_.begin(), connections_.end()};
  }

  // Until the connections together carried `count` messages.
  bool waitForMessages(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t carried = 0;
      for (const ConnectionSaw& saw : connections_) carried += saw.messages.size();
      return carried >= count;
    });
  }

  // Reads the client's frames into `saw` until `stop` holds or the client
  // ends; false when it ended. For scripts, on the hub's loop.
  asio::awaitable<bool> readUntil(testsupport::RawPeer& peer, ConnectionSaw& saw,
                                  const std::function<bool()>& stop) {
    while (!stop()) {
      std::optional<testsupport::ClientFrame> frame = co_await peer.next();
      if (!frame) co_return false;
      {
        std::lock_guard lock(mutex_);
        if (frame->opcode == 0x8) saw.clientClosed = true;
        if (frame->opcode == 0x1) {
          saw.messages.push_back(frame->payload);
          if (saw.clientClosed) ++saw.afterClose;
        }
      }
      changed_.notify_all();
    }
    co_return true;
  }

 private:
  asio::awaitable<void> session(testsupport::RawPeer& peer) {
    int number = 0;
    ConnectionSaw* saw = nullptr;
    {
      std::lock_guard lock(mutex_);
      saw = &connections_.emplace_back();
      number = static_cast<int>(connections_.size());
    }
    if (co_await peer.send(serverFrame(Opcode::text, testkit::FakeHub::ack("c1")))) {
      co_await script_(*this, number, peer, *saw);
    }
  }

  Script script_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<ConnectionSaw> connections_;  // a deque keeps each one in place
  testkit::Server server_;
};

Config configFor(const std::string& url) {
  Config cfg;
  cfg.TradevaneWSURL = url;
  cfg.Name = "svc";
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 20;
  return cfg;
}

// Runs a conn's reconnect loop on its own loop until the object ends.
class RunningConn {
 public:
  RunningConn(const Config& cfg, RequestHandler onRequest) : cfg_(cfg) {
    conn_ = loop_.call([&] { return newConn(queue_, cfg_.Name, std::move(onRequest)); });
    ctx_ = loop_.call([&] { return tv::Context::background(loop_.executor()); });
    done_ = loop_.spawn(conn_->reconnectLoop(*ctx_, cfg_));
  }
  ~RunningConn() {
    loop_.call([&] { ctx_->cancel(); });
    EXPECT_EQ(done_.wait_for(kWait), std::future_status::ready) << "the loop did not end";
    loop_.call([&] {
      queue_.close();  // a publisher still waiting after a failed test goes on
      conn_.reset();
    });
  }

  // Publishes on the loop, one after another.
  void publish(std::vector<Envelope> envelopes) {
    asio::co_spawn(
        loop_.executor(),
        [this, envelopes = std::move(envelopes)]() mutable -> asio::awaitable<void> {
          for (Envelope& env : envelopes) co_await publishEnvelope(queue_, std::move(env));
        },
        asio::detached);
  }

 private:
  Config cfg_;
  outboundQueue queue_;
  testkit::LoopThread loop_;
  std::unique_ptr<conn> conn_;
  std::optional<tv::Context> ctx_;
  std::future<void> done_;
};

Envelope numberedEnvelope(int n) {
  Envelope env;
  env.ID = tv::concat("e", n);
  env.Type = "changes";
  env.Topic = "agent.t";
  env.Payload.text = tv::concat(R"({"n":)", n, R"(,"pad":")", std::string(500, 'p'), R"("})");
  return env;
}

std::string publicationOf(int n) {
  std::string text;
  EXPECT_TRUE(encodePublication(numberedEnvelope(n), text));
  return text;
}

TEST(ConnBusFrames, AGracefulCloseWhilePublishingLosesNothing) {
  // The first connection gets a close frame (1001) after 100 publications
  // while thousands more are being written, and the hub reads on for a
  // second after the answer before it ends TCP; later connections read.
  constexpr int kPublications = 5000;
  RawHub hub([](RawHub& self, int connection, testsupport::RawPeer& peer,
                ConnectionSaw& saw) -> asio::awaitable<void> {
    if (connection == 1) {
      // The subscription, then 100 publications.
      if (!co_await self.readUntil(peer, saw, [&] { return saw.messages.size() >= 101; })) {
        co_return;
      }
      std::string going = {static_cast<char>(1001 >> 8), static_cast<char>(1001 & 0xFF)};
      if (!co_await peer.send(serverFrame(Opcode::close, going))) co_return;
      if (!co_await self.readUntil(peer, saw, [&] { return saw.clientClosed; })) co_return;
      using asio::experimental::awaitable_operators::operator||;
      co_await (self.readUntil(peer, saw, [] { return false; }) || pause(1s));
      co_return;
    }
    (void)co_await self.readUntil(peer, saw, [] { return false; });
  });
  testkit::LogCapture log;
  RunningConn running(configFor(hub.url()), nullptr);
  std::vector<Envelope> envelopes;
  for (int n = 0; n < kPublications; ++n) envelopes.push_back(numberedEnvelope(n));
  running.publish(std::move(envelopes));

  // Every connection opens with the subscription; all of them together
  // carry every publication once, in order.
  ASSERT_TRUE(hub.waitForMessages(kPublications + 2, kWait)) << "publications are missing";
  const std::vector<ConnectionSaw> connections = hub.connections();
  ASSERT_GE(connections.size(), 2u);
  EXPECT_EQ(connections[0].afterClose, 0u) << "publications came after the answering close frame";
  std::vector<std::string> carried;
  for (const ConnectionSaw& saw : connections) {
    ASSERT_FALSE(saw.messages.empty());
    carried.insert(carried.end(), saw.messages.begin() + 1, saw.messages.end());
  }
  ASSERT_EQ(carried.size(), static_cast<std::size_t>(kPublications)) << "lost or repeated";
  for (int n = 0; n < kPublications; ++n) {
    ASSERT_EQ(carried[static_cast<std::size_t>(n)], publicationOf(n)) << "publication " << n;
  }
  EXPECT_TRUE(log.linesStartingWith("svc: tradevane: write:").empty())
      << "a command was dropped as if its write had failed";
}

TEST(ConnBusFrames, AMessageAboveTheLimitIsSkippedWithOneLineAndTheConnectionGoesOn) {
  const std::string request =
      testkit::FakeHub::envelope("agent.request", "user", "agent.svc.t1", R"({"text":"after"})");
  const std::string big =
      testkit::FakeHub::envelope("agent.request", "user", "agent.svc.big",
                                 tv::concat(R"({"text":")", std::string(5000, 'b'), R"("})"));
  RawHub hub([&](RawHub&, int, testsupport::RawPeer& peer,
                 ConnectionSaw&) -> asio::awaitable<void> {
    if (co_await peer.send(serverFrame(Opcode::text, big) + serverFrame(Opcode::text, request))) {
      co_await pause(10s);
    }
  });
  testkit::LogCapture log;
  Config cfg = configFor(hub.url());
  cfg.MaxMessageBytes = 4096;
  std::promise<std::string> handled;
  RunningConn running(cfg, [&](const tv::Context&, const ServiceRequest& asked) {
    handled.set_value(tv::concat(asked.threadID, ": ", asked.payload.Text));
  });
  std::future<std::string> seen = handled.get_future();
  ASSERT_EQ(seen.wait_for(kWait), std::future_status::ready) << "the next request was not read";
  EXPECT_EQ(seen.get(), "t1: after") << "the oversized request was handled";
  ASSERT_TRUE(log.waitForLinesStartingWith("svc: tradevane: skipped", 1, kWait));
  EXPECT_EQ(log.linesStartingWith("svc: tradevane: skipped"),
            std::vector<std::string>{tv::concat("svc: tradevane: skipped a message of ", big.size(),
                                                " bytes or more: above max_message_bytes (4096)")});
  EXPECT_TRUE(log.linesStartingWith("svc: tradevane: read:").empty()) << "the connection ended";
}

}  // namespace
}  // namespace anthropic
