// The hub connection against a fake hub over real sockets: the upgrade
// headers and the connection identifier across dials, the subscription, the
// first-ack rules, refusals, the reader's filtering and dispatch, the
// backoff, the outbound queue across connections, write failures, and a
// silent shutdown. Log lines are compared exactly, after the date prefix.
#include "cmd/anthropic/conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cmd/anthropic/publications.hpp"
#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"
#include "testkit/fixtures/log_capture.hpp"
#include "testkit/fixtures/loop_thread.hpp"
#include "testkit/fixtures/pattern.hpp"
#include "testkit/servers/hub.hpp"

namespace anthropic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::BusSession;
using testkit::FakeHub;

// stop() waits with this bound too, so a reconnect loop that ignored its cancelled context during
// a 60 s backoff is reported after 10 s instead of holding the test run.
constexpr auto kWait = 10s;  // bound of every wait for an event

// What the request handler keeps of a ServiceRequest, flattened to plain values. The defaulted
// comparison and the stream operator let EXPECT_EQ check whole vectors of requests and print
// readable differences; an entry written as {"t3", "", ""} leaves cancel false.
struct SeenRequest {
  std::string thread;
  std::string text;
  std::string model;
  bool cancel = false;  // an agent.cancel
  friend bool operator==(const SeenRequest&, const SeenRequest&) = default;
  friend std::ostream& operator<<(std::ostream& out, const SeenRequest& r) {
    return out << "{" << r.thread << ", " << r.text << ", " << r.model
               << (r.cancel ? ", cancel" : "") << "}";
  }
};

// A count that the loop raises and the test body waits on.
class Counter {
 public:
  // The count changes under the mutex, so a waiter that has just tested its predicate can't miss
  // the change. The lock is released before the notification, which spares the woken thread a wait
  // for the mutex.
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++value_;
    }
    changed_.notify_all();
  }
  int value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // True once the count is at least `wanted`, false when `limit` runs out first. The predicate is
  // tested before sleeping, so a count already reached returns at once. Since an overshoot passes
  // as well, tests that need an exact count compare value() afterwards.
  bool waitFor(int wanted, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return value_ >= wanted; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int value_ = 0;
};

// The fields are fixed because pubFrame() spells out the frame they encode to, byte for byte: a
// change here needs the same change there. The number goes in twice, so n = 7 gives the ID "e7"
// and the payload {"n":7}.
Envelope changesEnvelope(int n) {
  Envelope env;
  env.ID = tv::concat("e", n);
  env.Type = "changes";
  env.Version = "1.1";
  env.TS = 1;
  env.Source = "svc";
  env.Topic = "agent.t";
  env.Payload.text = tv::concat(R"({"n":)", n, "}");
  return env;
}

// The frame the hub receives for changesEnvelope(n).
std::string pubFrame(int n) {
  // Written out by hand rather than made with encodeCommand(), so a change in the encoder's key
  // order or spacing shows up as a mismatch. For n = 7 the body starts with "id":"e7" and ends
  // with "payload":{"n":7}.
  return tv::concat(R"({"cmd":"pub","body":{"id":"e)", n,
                    R"(","type":"changes","version":"1.1","ts":1,"source":"svc",)",
                    R"("topic":"agent.t","payload":{"n":)", n, "}}}");
}

// A command whose write cannot finish while the hub does not read.
Envelope largeEnvelope() {
  // The payload is a JSON string of 24 MiB of x between two quotes. The number -1 gives it the ID
  // "e-1", apart from the commands that the tests number from 0 or 1.
  Envelope env = changesEnvelope(-1);
  env.Payload.text = tv::concat('"', std::string(24 * 1024 * 1024, 'x'), '"');
  return env;
}

// Runs on the loop. The envelopes are taken by value, so they live in the coroutine's frame across
// its suspensions; the queue and the two counts are references and must outlive it. Each
// publication is awaited before the next starts, which keeps the order. `published` rises once
// publishEnvelope() has returned, so it stands still while the publisher waits for room in the
// queue.
asio::awaitable<void> publishAll(outboundQueue& queue, std::vector<Envelope> envelopes,
                                 Counter& published, int& publishersRunning) {
  ++publishersRunning;
  for (Envelope& env : envelopes) {
    co_await publishEnvelope(queue, std::move(env));
    published.add();
  }
  --publishersRunning;
}

// The backoffs of the reconnect lines, in order.
std::vector<long> backoffsLogged(const std::vector<std::string>& lines) {
  // Lines that don't end this way, such as the connected lines, are passed over. The optional
  // minus sign makes a negative backoff appear in the result as a wrong value instead of dropping
  // its line unnoticed. A line ending in "reconnecting in 40ms" yields 40.
  static const testkit::Pattern reconnect(" \u2014 reconnecting in (-?[0-9]+)ms$");
  std::vector<long> out;
  for (const std::string& line : lines) {
    if (const auto match = reconnect.search(line)) out.push_back(std::stol((*match)[1]));
  }
  return out;
}

// Counts over whatever lines it is given. The capture keeps the lines of earlier runs within a
// test, so a test that starts the loop several times has to compare against the count it took
// before each start.
std::size_t countReconnectLines(const std::vector<std::string>& lines) {
  return backoffsLogged(lines).size();
}

// Runs a real conn's reconnect loop on a loop thread against a FakeHub, while the test body drives
// both from its own thread. A test sets cfg, limits and the hub's sessions, calls start(), then
// waits for frames, log lines or counters; the conn and the queue are reached through the loop,
// and what the handler records passes through a mutex or a Counter. start() and stop() may be
// repeated within one test, but stop() closes the queue, so the tests that start again publish
// nothing.
class ConnTest : public ::testing::Test {
 protected:
  ConnTest() {
    cfg.TradevaneWSURL = hub.busURL();
    cfg.TradevaneAPIKey = "k1";
    cfg.Name = "svc";
    // Long enough that a test sees one dial per failure unless it lowers it.
    cfg.ReconnectBaseMs = 60000;
    cfg.ReconnectMaxMs = 60000;
    // The limits are as long as kWait, so they don't cut in during a normal exchange. The tests
    // about a limit lower it before start(), for instance the write limit to 300 ms.
    limits.dial = 10s;
    limits.firstAck = 10s;
    limits.write = 10s;
    // A connection has to last this long before the backoff starts over at its base. The backoff
    // test lowers it to 1 s so that a connection of 1.5 s counts as long.
    limits.backoffReset = 60s;
  }

  // Runs after a failed ASSERT as well, so the loop is ended while the fixture's members still
  // exist. When the test body has already stopped the loop, stop() returns true at once.
  void TearDown() override { EXPECT_TRUE(stop()) << "the reconnect loop did not end"; }

  // Runs the reconnect loop with cfg and limits as they are now.
  void start() {
    // The conn is built on the loop's thread, where it is also run and destroyed. cfg and limits
    // are read at this point, so changes made after start() wait for the next one.
    running_ = loop.call([&] {
      return newConn(queue, cfg.Name,
                     [this](const tv::Context&, const ServiceRequest& request) {
                       const SeenRequest seen{request.threadID, request.payload.Text,
                                              request.payload.Model,
                                              request.kind == ServiceRequest::Kind::cancel};
                       {
                         // The loop adds requests while the test body may be copying them in
                         // requests().
                         std::lock_guard lock(requestsMutex_);
                         requests_.push_back(seen);
                       }
                       // Raised after the request is stored, so a body woken by handled.waitFor()
                       // finds that request in requests().
                       handled.add();
                       // Comes last and outside the lock because a reaction may throw: the request
                       // is then already recorded and counted, and the exception goes on into the
                       // conn.
                       if (reaction) reaction(seen);
                     },
                     {.limits = limits});
    });
    // The loop is given this copy, so a test body can change cfg for its next run without reaching
    // the loop that is running.
    startedCfg_ = cfg;
    // Each run needs a new context, since stop() leaves the previous one cancelled. It is made on
    // the loop because it is bound to that loop's executor.
    ctx_ = loop.call([&] { return tv::Context::background(loop.executor()); });
    loopDone_ = loop.spawn(running_->reconnectLoop(*ctx_, startedCfg_));
  }

  // Ends the process context and waits (bounded) for the loop to return.
  bool stop() {
    // The future is invalid before the first start() and after a completed stop(), which clears it
    // below. That makes a second call, such as the one from TearDown(), a plain success.
    if (!loopDone_.valid()) return true;
    loop.call([&] { ctx_->cancel(); });
    // Returns before the conn is destroyed: a loop that has not ended may still be using it.
    if (loopDone_.wait_for(kWait) != std::future_status::ready) return false;
    loopDone_ = {};
    loop.call([&] {
      // As the service ends: publishers still waiting (after a failed test)
      // go on.
      queue.close();
      // Done on the loop's thread and after the loop has returned, so no coroutine of
      // reconnectLoop() is left running on the object.
      running_.reset();
    });
    return true;
  }

  // Usable between start() and stop(), as the pointer is null otherwise. State that changes on the
  // loop has to be read through loop.call(), as the check of commandsLost does.
  conn& connection() { return *running_; }

  // Polls without blocking. Validity is tested first because waiting on a future without a state
  // is undefined; with no run in progress the answer is false.
  bool loopReturned() const {
    return loopDone_.valid() && loopDone_.wait_for(0s) == std::future_status::ready;
  }

  std::vector<SeenRequest> requests() {
    std::lock_guard lock(requestsMutex_);
    return requests_;
  }

  // Publishes on the loop, one after another, counting each one queued.
  void publish(std::vector<Envelope> envelopes) {
    // Returns at once, and with asio::detached nothing reports the end of the coroutine, so tests
    // follow it through `published`. If the queue is full, the coroutine stays suspended until the
    // writer makes room or stop() closes the queue.
    asio::co_spawn(loop.executor(),
                   publishAll(queue, std::move(envelopes), published, publishersRunning_),
                   asio::detached);
  }

  // Everything logged so far has reached the capture once this returns.
  void flushLog() {
    // The running number makes each marker unique, so a second flush can't be satisfied by the
    // first one's line. The marker itself stays in the capture and counts as a line there. A
    // failed assertion below returns from flushLog() alone; the test goes on with the failure
    // recorded.
    const std::string marker = tv::concat("-- flush ", ++flushes_, " --");
    tv::logLine(marker);
    ASSERT_TRUE(log.waitForLine(marker, kWait)) << "the log did not reach the capture";
  }

  testkit::LogCapture log;
  FakeHub hub;
  Config cfg;
  conn::Limits limits;
  // Belongs to the fixture and not to a connection, which is how commands left by one connection
  // can be sent by the next.
  outboundQueue queue;
  Counter handled;
  Counter published;
  // Runs in the request handler after the request is recorded; set before start().
  std::function<void(const SeenRequest&)> reaction;
  testkit::LoopThread loop;  // after what the loop touches: it stops first

 private:
  Config startedCfg_;
  std::unique_ptr<conn> running_;
  std::optional<tv::Context> ctx_;
  // Valid from start() until stop() has completed, and so also the mark of whether a loop is
  // running.
  std::future<void> loopDone_;
  std::mutex requestsMutex_;
  std::vector<SeenRequest> requests_;
  int publishersRunning_ = 0;  // touched on the loop only
  int flushes_ = 0;
};

constexpr const char* kSubscription = R"({"cmd":"sub","topic":"agent.svc.\u003e"})";

// Follows the cid through four dials. The first has none to send; the ack with "c1" puts it on the
// second. The second ack has a null payload and leaves "c1" in place for the third dial, and the
// third ack, with an empty cid, clears it, so the fourth dial carries no X-Service-Cid. The fourth
// connection gets the hub's default session, which assigns "cid-1".
TEST_F(ConnTest, DialsCarryKeyNameAndTheLastCid) {
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 40;
  hub.scriptSessions({
      {.firstMessage = FakeHub::ack("c1")},
      {.firstMessage = FakeHub::envelope("control.ack", "hub", "", "null")},
      {.firstMessage = FakeHub::ack("")},
  });
  start();
  // Each of the first three connections is dropped once its subscription
  // has arrived, however long the service took to send it.
  for (int i = 1; i <= 3; ++i) {
    // The count runs over all connections. Each one sends just its subscription here, so the i-th
    // frame shows that connection i has accepted its ack and may be dropped.
    ASSERT_TRUE(hub.waitForFrames(i, kWait)) << "subscription " << i << " did not arrive";
    ASSERT_TRUE(hub.drop()) << "connection " << i << " was not open to drop";
  }
  ASSERT_TRUE(hub.waitForHandshakes(4, kWait)) << "four dials did not happen";
  ASSERT_TRUE(hub.waitForFrames(4, kWait)) << "four subscriptions did not arrive";

  const std::vector<testkit::Handshake> dials = hub.handshakes();
  const std::optional<std::string> wantCid[] = {std::nullopt, "c1", "c1", std::nullopt};
  for (int i = 0; i < 4; ++i) {
    const testkit::Handshake& dial = dials[static_cast<std::size_t>(i)];
    EXPECT_EQ(dial.target, "/ws");
    EXPECT_EQ(dial.header("X-Service-Cid"), wantCid[i]) << "dial " << i + 1;
    if (wantCid[i]) {
      EXPECT_TRUE(dial.hasHeaderSpelled("X-Service-Cid"));
    }
    for (const char* name : {"Authorization", "X-Service-Name", "X-Protocol-Version"}) {
      EXPECT_TRUE(dial.hasHeaderSpelled(name)) << name << " on dial " << i + 1;
    }
    EXPECT_EQ(dial.header("Authorization"), "Bearer k1");
    EXPECT_EQ(dial.header("X-Service-Name"), "svc");
    EXPECT_EQ(dial.header("X-Protocol-Version"), "1.1");
    // A client that offered permessage-deflate would name it in this header.
    EXPECT_EQ(dial.header("Sec-WebSocket-Extensions"), std::nullopt) << "no compression";
    EXPECT_EQ(hub.framesOf(i + 1), std::vector<std::string>{kSubscription}) << "dial " << i + 1;
  }
  // The subscription reaching the hub says nothing about the log line having reached the capture,
  // so the fourth line is waited for before the exact comparison.
  ASSERT_TRUE(log.waitForLinesStartingWith("svc: tradevane: connected cid=", 4, kWait))
      << "four connected lines did not come";
  EXPECT_EQ(log.linesStartingWith("svc: tradevane: connected"),
            (std::vector<std::string>{
                "svc: tradevane: connected cid=c1",
                "svc: tradevane: connected cid=c1",
                "svc: tradevane: connected cid=",
                "svc: tradevane: connected cid=cid-1",
            }));
}

// The cid goes into the next dial's headers: one with a line break fails
// its connection and is not kept, so no header can be smuggled in with it.
TEST_F(ConnTest, ACidWithALineBreakFailsTheConnectionAndIsNotKept) {
  // Short waits let the test go through its three dials quickly; with the fixture's 60 s the
  // second dial would come after kWait.
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 40;
  hub.scriptSessions({
      {.firstMessage = FakeHub::ack("c1")},
      {.firstMessage = FakeHub::ack("c2\r\nX-Injected: 1")},
      {.firstMessage = FakeHub::ack("c3")},
  });
  start();
  ASSERT_TRUE(hub.waitForFrames(1, kWait)) << "the first subscription did not arrive";
  ASSERT_TRUE(hub.drop()) << "the first connection was not open to drop";
  ASSERT_TRUE(hub.waitForHandshakes(3, kWait)) << "three dials did not happen";
  // Two frames for three connections: the one with the refused cid fails before it subscribes, so
  // the second subscription is that of the third connection.
  ASSERT_TRUE(hub.waitForFrames(2, kWait)) << "the third connection did not subscribe";

  const std::vector<testkit::Handshake> dials = hub.handshakes();
  EXPECT_EQ(dials[1].header("X-Service-Cid"), "c1");
  EXPECT_EQ(dials[2].header("X-Service-Cid"), "c1") << "the refused cid was kept";
  EXPECT_EQ(dials[2].header("X-Injected"), std::nullopt);
  ASSERT_TRUE(log.waitForLinesStartingWith("svc: tradevane: connected cid=", 2, kWait));
  EXPECT_EQ(log.linesStartingWith("svc: tradevane: connected"),
            (std::vector<std::string>{"svc: tradevane: connected cid=c1",
                                      "svc: tradevane: connected cid=c3"}));
  // The cid appears with its CR and LF escaped, which keeps the refusal on a single log line. The
  // text is compared as a prefix, leaving open which backoff follows.
  const std::vector<std::string> refused = log.linesStartingWith("svc: tradevane: control.ack");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with(
      "svc: tradevane: control.ack: cid \"c2\\r\\nX-Injected: 1\" holds CR, LF or NUL, which a "
      "header cannot carry \u2014 reconnecting in "))
      << refused[0];
}

// The key governs Authorization, while the name governs both X-Service-Name and
// X-Protocol-Version: with an empty name neither of these two is sent.
TEST_F(ConnTest, EmptyKeyOrNameLeavesTheirHeadersOut) {
  struct HeaderCase {
    const char* key;
    const char* name;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  const HeaderCase cases[] = {
      {"", "svc", {"X-Service-Name", "X-Protocol-Version"}, {"Authorization"}},
      {"k1", "", {"Authorization"}, {"X-Service-Name", "X-Protocol-Version"}},
  };
  // The hub's handshakes add up over the runs, so the expected count does too. The 60 s backoff
  // keeps each run to one dial, which makes the last handshake the one of the current case.
  std::size_t dials = 0;
  for (const HeaderCase& c : cases) {
    cfg.TradevaneAPIKey = c.key;
    cfg.Name = c.name;
    start();
    ASSERT_TRUE(hub.waitForHandshakes(++dials, kWait)) << "no dial";
    ASSERT_TRUE(stop());
    const testkit::Handshake dial = hub.handshakes().back();
    for (const char* name : c.present) {
      EXPECT_TRUE(dial.hasHeaderSpelled(name)) << name << " missing with key=" << c.key;
    }
    for (const char* name : c.absent) {
      EXPECT_EQ(dial.header(name), std::nullopt) << name << " sent with name=" << c.name;
    }
  }
}

// All four statuses fail the dial and lead to a reconnect line; 409 and 400 also get a REJECTED
// line ahead of it. The capture is shared by the four runs, and the status inside both texts is
// what tells their lines apart.
TEST_F(ConnTest, RefusalsWith409Or400AreLoggedAsRejected) {
  const std::string rejected =
      "svc: tradevane: REJECTED (%d): dial refused for service \"svc\" \u2014 check for a "
      "duplicate process or a misconfigured name; will keep retrying";
  for (int status : {409, 400, 503, 401}) {
    hub.setDefaultSession({.refuseStatus = status});
    start();
    const std::string reconnect =
        tv::concat("svc: tradevane: dial: websocket upgrade refused with status ", status,
                   " \u2014 reconnecting in 60000ms");
    ASSERT_TRUE(log.waitForLine(reconnect, kWait)) << "no reconnect line for " << status;
    ASSERT_TRUE(stop());
    // Without the flush, a missing REJECTED line for 503 or 401 could just mean that the line was
    // still on its way to the capture.
    flushLog();
    std::string wantRejected = rejected;
    wantRejected.replace(wantRejected.find("%d"), 2, std::to_string(status));
    const bool logged = !log.linesStartingWith(wantRejected).empty();
    EXPECT_EQ(logged, status == 409 || status == 400) << "status " << status;
    if (logged) {
      const std::vector<std::string> lines = log.lines();
      // Looks for the complete line, where the check above accepts a prefix. If the logged line
      // went on after the wanted text, find() would give the end of the list, which does not come
      // before the reconnect line, and the comparison would fail.
      const auto rejectedAt = std::find(lines.begin(), lines.end(), wantRejected);
      const auto reconnectAt = std::find(lines.begin(), lines.end(), reconnect);
      EXPECT_LT(rejectedAt, reconnectAt) << "REJECTED comes before the reconnect line";
    }
  }
  // One line for 409 and one for 400, so neither was logged twice.
  EXPECT_EQ(log.linesStartingWith("svc: tradevane: REJECTED").size(), 2u);
}

TEST_F(ConnTest, TheFirstMessageMustBeAnAck) {
  // The last case sends no first message and has to run into this limit. The fixture's 10 s would
  // end no sooner than the wait for the log line.
  limits.firstAck = 200ms;
  struct FirstCase {
    // Without a value the hub accepts the upgrade and then sends nothing.
    std::optional<std::string> first;
    const char* error;
  };
  // A message of another type is refused by name, and text that isn't JSON counts as a message
  // with an empty type. Silence ends in a timeout of the handshake instead.
  const FirstCase cases[] = {
      {FakeHub::envelope("control.error", "hub", "", R"({"why":"no"})"),
       R"(expected control.ack, got type="control.error")"},
      {FakeHub::envelope("agent.request", "user", "agent.svc.t1", R"({"text":"hi"})"),
       R"(expected control.ack, got type="agent.request")"},
      {"not json", R"(expected control.ack, got type="")"},
      {std::nullopt, "handshake: i/o timeout"},
  };
  for (const FirstCase& c : cases) {
    hub.setDefaultSession({.firstMessage = c.first});
    start();
    const std::string line =
        tv::concat("svc: tradevane: ", c.error, " \u2014 reconnecting in 60000ms");
    EXPECT_TRUE(log.waitForLine(line, kWait)) << "missing: " << line;
    ASSERT_TRUE(stop());
  }
  // Checked over all four runs: none counted as connected, the control.error was not logged the
  // way the reader logs one, and the agent.request that came in place of the ack did not reach the
  // handler.
  EXPECT_TRUE(log.linesStartingWith("svc: tradevane: connected").empty());
  EXPECT_TRUE(log.linesStartingWith("svc: tradevane: control.error").empty());
  EXPECT_EQ(requests(), std::vector<SeenRequest>{});
}

// The dotted name separates a true name match from a shared prefix: "a.b" and "a.b.x" are the
// service itself and its child, while "a.bx" is someone else.
TEST_F(ConnTest, ReaderSkipsEchoesAndNonRequestsAndHandsOnTheRest) {
  cfg.Name = "a.b";
  start();
  ASSERT_TRUE(hub.waitForFrames(1, kWait)) << "no subscription";
  EXPECT_EQ(hub.frames()[0].text, R"({"cmd":"sub","topic":"agent.a.b.\u003e"})");

  const std::string request = "agent.request";
  // Four of these pass. The source "a.bx" is no echo, so t1 does. The topic must be agent.a.b.
  // plus one non-empty segment, which rules out "t2.thinking" and the empty thread. A null payload
  // gives a request with empty text (t3), but a missing payload, an array or a numeric text drops
  // the message. A cancel is held to the same source and topic rules while its payload is ignored,
  // so t7 passes with {"text":5}.
  const std::string pushes[] = {
      FakeHub::envelope(request, "a.b", "agent.a.b.t1", R"({"text":"own echo"})"),
      FakeHub::envelope(request, "a.b.x", "agent.a.b.t1", R"({"text":"own child"})"),
      FakeHub::envelope(request, "a.bx", "agent.a.b.t1", R"({"text":"hello","model":"m1"})"),
      FakeHub::envelope(request, "user", "agent.a.b.t2.thinking", R"({"text":"too deep"})"),
      FakeHub::envelope(request, "user", "agent.a.b.", R"({"text":"no thread"})"),
      FakeHub::envelope(request, "user", "agent.other.t2", R"({"text":"other name"})"),
      FakeHub::envelope(request, "user", "agent.a.b.t3", "null"),
      FakeHub::envelope(request, "user", "agent.a.b.t4", std::nullopt),
      FakeHub::envelope(request, "user", "agent.a.b.t5", "[1]"),
      FakeHub::envelope(request, "user", "agent.a.b.t5", R"({"text":5})"),
      FakeHub::envelope("agent.message", "user", "agent.a.b.t6", R"({"text":"not a request"})"),
      FakeHub::envelope("control.error", "a.b", "", R"({ "code": "own source" })"),
      FakeHub::envelope("control.ack", "hub", "", "null"),
      FakeHub::envelope("control.stored", "hub", "", "null"),
      "not json",
      FakeHub::envelope("agent.cancel", "a.b", "agent.a.b.t7", std::nullopt),
      FakeHub::envelope("agent.cancel", "user", "agent.a.b.t7.thinking", std::nullopt),
      FakeHub::envelope("agent.cancel", "user", "agent.a.b.t7", R"({"text":5})"),
      FakeHub::envelope(request, "user", "agent.a.b.last", R"({"text":"end"})"),
  };
  for (const std::string& text : pushes) ASSERT_TRUE(hub.push(text));
  // Messages are handled in the order sent, so once the fourth request, "last", has arrived, those
  // before it have been dealt with and the comparison below also proves the skips.
  ASSERT_TRUE(handled.waitFor(4, kWait)) << "the last request was not handed on";
  EXPECT_EQ(requests(), (std::vector<SeenRequest>{
                            {"t1", "hello", "m1"},
                            {"t3", "", ""},
                            {"t7", "", "", true},
                            {"last", "end", ""},
                        }));
  flushLog();
  // The skipped messages leave no line. The control.error is logged although its source is the
  // service's own name, and its payload keeps the spaces it was sent with.
  std::vector<std::string> serviceLines = log.linesStartingWith("a.b: ");
  EXPECT_EQ(serviceLines, (std::vector<std::string>{
                              "a.b: tradevane: connected cid=cid-1",
                              R"(a.b: tradevane: control.error: { "code": "own source" })",
                          }));
}

// The backoff doubles from 40 to 80, and the next step, 160, is held to 100. The fifth dial
// connects for 1.5 s, longer than the 1 s of backoffReset, so the waits start again at 40, 80,
// 100: seven reconnect lines for the seven scripted sessions.
TEST_F(ConnTest, BackoffGrowsToItsCapAndResetsAfterALongConnection) {
  cfg.ReconnectBaseMs = 40;
  cfg.ReconnectMaxMs = 100;
  limits.backoffReset = 1s;
  const BusSession refuse{.refuseStatus = 503};
  const BusSession longLived{.firstMessage = FakeHub::ack("c1"), .dropAfter = 1500ms};
  hub.scriptSessions({refuse, refuse, refuse, refuse, longLived, refuse, refuse});
  // The loop goes on dialing until stop(), so dials after the scripted seven need a session as
  // well.
  hub.setDefaultSession(refuse);
  start();
  ASSERT_TRUE(log.waitFor([](const auto& lines) { return countReconnectLines(lines) >= 7; }, kWait))
      << "seven reconnect lines did not come";
  ASSERT_TRUE(stop());
  const std::vector<long> backoffs = backoffsLogged(log.lines());
  ASSERT_GE(backoffs.size(), 7u);
  EXPECT_EQ(std::vector<long>(backoffs.begin(), backoffs.begin() + 7),
            (std::vector<long>{40, 80, 100, 100, 40, 80, 100}));

  // Each wait lies within -10 % and +10 % of its backoff; the upper bound is
  // loose, as a busy machine may run a timer late.
  const std::vector<testkit::Handshake> dials = hub.handshakes();
  ASSERT_GE(dials.size(), 7u);
  // backoffs[i] is the wait between dial i and dial i + 1, so seven dials give six gaps to check.
  for (std::size_t i = 0; i + 1 < 7; ++i) {
    if (i == 4) continue;  // the long connection lies between these two dials
    const auto gap = dials[i + 1].at - dials[i].at;
    const auto backoff = std::chrono::milliseconds(backoffs[i]);
    // For a backoff of 40 ms the gap must be at least 36 ms and at most 44 ms plus 2 s.
    EXPECT_GE(gap, backoff * 9 / 10) << "wait " << i + 1;
    EXPECT_LE(gap, backoff * 11 / 10 + 2s) << "wait " << i + 1;
  }
  EXPECT_GE(dials[5].at - dials[4].at, 1500ms + 36ms) << "the long connection, then 0.9 * 40 ms";
}

// The base is used as it is for the first wait and the cap applies from the second on: base 80
// with max 30 gives 80, then 160 held to 30. A base of 0 stays 0 when doubled.
TEST_F(ConnTest, ZeroBaseRedialsAtOnceAndMaxBelowBaseCapsLaterWaits) {
  hub.setDefaultSession({.refuseStatus = 503});
  struct BackoffCase {
    std::int64_t base;
    std::int64_t max;
    std::vector<long> want;
  };
  const BackoffCase cases[] = {
      {0, 100, {0, 0, 0, 0}},
      {80, 30, {80, 30, 30, 30}},
      // A negative setting counts as 0.
      {-5, 100, {0, 0, 0, 0}},
      {40, -1, {40, 0, 0, 0}},
  };
  for (const BackoffCase& c : cases) {
    cfg.ReconnectBaseMs = c.base;
    cfg.ReconnectMaxMs = c.max;
    // Lines of the earlier cases are still in the capture. They are counted here and skipped
    // below, so that each case looks at its own first four backoffs.
    const std::size_t before = countReconnectLines(log.lines());
    start();
    // With a backoff of 0 the loop may log many more than four lines before it is stopped, hence
    // "at least".
    ASSERT_TRUE(log.waitFor(
        [&](const auto& lines) { return countReconnectLines(lines) >= before + 4; }, kWait))
        << "four reconnect lines did not come";
    ASSERT_TRUE(stop());
    const std::vector<long> backoffs = backoffsLogged(log.lines());
    EXPECT_EQ(std::vector<long>(backoffs.begin() + static_cast<long>(before),
                                backoffs.begin() + static_cast<long>(before) + 4),
              c.want)
        << "base " << c.base << ", max " << c.max;
  }
}

// Both settings are 2^63 - 1 ms. Converting that to nanoseconds would multiply it by a million and
// overflow; the log line must still show the full value and the wait must stay a long one.
TEST_F(ConnTest, HugeWaitSettingsSaturateInsteadOfWrapping) {
  cfg.ReconnectBaseMs = std::numeric_limits<std::int64_t>::max();
  cfg.ReconnectMaxMs = std::numeric_limits<std::int64_t>::max();
  hub.setDefaultSession({.refuseStatus = 503});
  start();
  ASSERT_TRUE(
      log.waitForLine("svc: tradevane: dial: websocket upgrade refused with status 503 "
                      "\u2014 reconnecting in 9223372036854775807ms",
                      kWait))
      << "no reconnect line";
  // A wait that wrapped into the past would dial again at once.
  EXPECT_FALSE(hub.waitForHandshakes(2, 500ms)) << "the loop dialed again without waiting";
  // TearDown: the loop still ends at once during such a wait.
}

// One publisher sends 300 commands in turn. With nobody to write them, 256 fit and the 257th
// publication stays suspended, so `published` stops at 256. Once a dial succeeds, the hub gets the
// subscription and 300 commands, 301 frames.
TEST_F(ConnTest, QueueHolds256CommandsWhileTheHubIsDown) {
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 20;
  hub.setDefaultSession({.refuseStatus = 503});
  start();
  std::vector<Envelope> envelopes;
  for (int n = 0; n < 300; ++n) envelopes.push_back(changesEnvelope(n));
  publish(std::move(envelopes));

  ASSERT_TRUE(published.waitFor(256, kWait)) << "256 commands were not queued";
  // Let the loop dial (and be refused) a few more times: the 257th
  // publisher is still waiting.
  const std::size_t dials = hub.handshakes().size();
  ASSERT_TRUE(hub.waitForHandshakes(dials + 3, kWait)) << "the loop stopped dialing";
  // Three further refused dials have neither made room in the queue nor let another command in.
  EXPECT_EQ(published.value(), 256);
  EXPECT_TRUE(hub.frames().empty());

  hub.setDefaultSession({.firstMessage = FakeHub::ack("up")});
  ASSERT_TRUE(hub.waitForFrames(301, kWait)) << "the queue was not drained";
  ASSERT_TRUE(published.waitFor(300, kWait)) << "not every publisher returned";
  const std::vector<testkit::Frame> frames = hub.frames();
  ASSERT_EQ(frames.size(), 301u);
  EXPECT_EQ(frames[0].text, kSubscription);
  // Command n is frame n + 1, because the subscription comes first. Comparing the connection as
  // well shows that one connection drained the whole backlog.
  for (int n = 0; n < 300; ++n) {
    ASSERT_EQ(frames[static_cast<std::size_t>(n) + 1].text, pubFrame(n)) << "command " << n;
    ASSERT_EQ(frames[static_cast<std::size_t>(n) + 1].connection, frames[0].connection);
  }
}

// The command is published after the read error has been logged and well inside the 1 s gap, so it
// enters the queue while no connection exists.
TEST_F(ConnTest, CommandQueuedBetweenConnectionsGoesToTheNextOne) {
  cfg.ReconnectBaseMs = 1000;  // the gap between the two connections
  cfg.ReconnectMaxMs = 1000;
  start();
  ASSERT_TRUE(hub.waitForFrames(1, kWait)) << "no subscription";
  ASSERT_TRUE(hub.drop());
  ASSERT_TRUE(log.waitForLinesStartingWith("svc: tradevane: read: ", 1, kWait))
      << "the dropped connection was not noticed";
  publish({changesEnvelope(7)});
  ASSERT_TRUE(published.waitFor(1, kWait)) << "the command was not queued";
  // Three frames in all: one subscription for each connection and the command, which follows the
  // second subscription.
  ASSERT_TRUE(hub.waitForFrames(3, kWait)) << "the next connection did not send the command";
  EXPECT_EQ(hub.framesOf(1), std::vector<std::string>{kSubscription});
  EXPECT_EQ(hub.framesOf(2), (std::vector<std::string>{kSubscription, pubFrame(7)}));
}

TEST_F(ConnTest, CommandCutOffByTheConnectionsEndIsSentByTheNextOne) {
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 20;
  // The first connection takes no data, so the large command's write hangs
  // until the hub ends the connection under it.
  hub.scriptSessions({{.firstMessage = FakeHub::ack("c1"), .readFrames = false}});
  start();
  ASSERT_TRUE(log.waitForLine("svc: tradevane: connected cid=c1", kWait)) << "not connected";
  publish({largeEnvelope(), changesEnvelope(1)});
  // Publishing returns once a command is queued, not once it is written, so both count here
  // although the first write is stuck.
  ASSERT_TRUE(published.waitFor(2, kWait)) << "the commands were not queued";
  ASSERT_TRUE(hub.halfClose());
  // The first connection's frames are not read, so all three belong to the second: the
  // subscription, the large command and the small one.
  ASSERT_TRUE(hub.waitForFrames(3, kWait)) << "the next connection did not send both commands";
  const std::vector<std::string> second = hub.framesOf(2);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0], kSubscription);
  const std::string cutOff = tv::concat(
      R"({"cmd":"pub","body":{"id":"e-1","type":"changes","version":"1.1","ts":1,)",
      R"("source":"svc","topic":"agent.t","payload":)", largeEnvelope().Payload.text, "}}");
  // EXPECT_TRUE on the comparison keeps a failure from printing two texts of 24 MiB, as EXPECT_EQ
  // would try to.
  EXPECT_TRUE(second[1] == cutOff) << "the cut-off command comes first, whole";
  EXPECT_EQ(second[2], pubFrame(1));
  flushLog();
  // A write cut by the connection's end keeps its command and logs no write error, unlike one that
  // runs into the write limit.
  EXPECT_TRUE(log.linesStartingWith("svc: tradevane: write:").empty());
}

// The bus has no acknowledgements: commands the socket took leave the
// queue, and those a hub dies without reading are lost without a trace,
// neither sent again nor counted as lost.
TEST_F(ConnTest, CommandsAHubDiesWithoutReadingAreLostUncounted) {
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 20;
  hub.scriptSessions({{.firstMessage = FakeHub::ack("c1"), .readFrames = false}});
  start();
  ASSERT_TRUE(log.waitForLine("svc: tradevane: connected cid=c1", kWait)) << "not connected";
  publish({changesEnvelope(1), changesEnvelope(2), changesEnvelope(3)});
  ASSERT_TRUE(published.waitFor(3, kWait)) << "the commands were not queued";
  // Written: small enough for the socket's buffers, though nobody reads.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The queue belongs to the loop, so its size is read there. It falls to 0 when the socket has
  // accepted the commands, which says nothing about the hub having read them.
  while (loop.call([&] { return queue.size(); }) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the commands were not written";
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(hub.drop());
  // The hub reads nothing on the first connection, so the first frame it sees is the second
  // connection's subscription.
  ASSERT_TRUE(hub.waitForFrames(1, kWait)) << "no second connection";
  publish({changesEnvelope(4)});
  ASSERT_TRUE(hub.waitForFrames(2, kWait));
  EXPECT_EQ(hub.framesOf(2), (std::vector<std::string>{kSubscription, pubFrame(4)}));
  // Counted as 0 although commands 1 to 3 never arrived: to the client they were written.
  EXPECT_EQ(loop.call([&] { return connection().stats().commandsLost; }), 0u);
}

TEST_F(ConnTest, AHandlerThatThrowsEndsTheConnectionAndLosesNoCommand) {
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 20;
  reaction = [](const SeenRequest& request) {
    if (request.text == "throw") throw std::runtime_error("boom");
  };
  start();
  ASSERT_TRUE(hub.waitForFrames(1, kWait)) << "no subscription";
  ASSERT_TRUE(
      hub.push(FakeHub::envelope("agent.request", "user", "agent.svc.t1", R"({"text":"throw"})")));
  // This line marks the end of the first connection and has to be awaited before publishing;
  // otherwise the command might still go out on that connection.
  ASSERT_TRUE(
      log.waitForLine("svc: tradevane: read: exception: boom \u2014 reconnecting in 20ms", kWait))
      << "the throw did not end the connection";
  // Queued once the first connection has ended: its writer must not take it.
  publish({changesEnvelope(1)});
  ASSERT_TRUE(hub.waitForFrames(3, kWait)) << "the command did not reach the next connection";
  EXPECT_EQ(hub.framesOf(1), std::vector<std::string>{kSubscription});
  EXPECT_EQ(hub.framesOf(2), (std::vector<std::string>{kSubscription, pubFrame(1)}));
  // Arriving on the second connection shows that the loop survived the throw; this checks that it
  // is still running.
  EXPECT_FALSE(loopReturned()) << "the exception escaped the reconnect loop";
}

// The number of a command made by changesEnvelope or paddedEnvelope, from its frame.
int commandNumber(const std::string& frame) {
  // The raw string needs the delimiter "re" because the pattern itself contains )" and would end
  // there. A frame with "id":"e42" gives 42; one without such an ID, like the subscription, gives
  // -1000, which no command here uses.
  static const testkit::Pattern id(R"re("id":"e(-?[0-9]+)")re");
  const std::optional<testkit::Pattern::Captures> match = id.search(frame);
  if (!match) return -1000;
  return std::stoi((*match)[1]);
}

// changesEnvelope(n) with a payload of about 8 KiB: eight to a write.
Envelope paddedEnvelope(int n) {
  Envelope env = changesEnvelope(n);
  // This payload replaces the short one, so pubFrame(n) doesn't match the frame. Tests either
  // encode the envelope or read back its number.
  env.Payload.text = tv::concat(R"({"n":)", n, R"(,"pad":")", std::string(8000, 'p'), R"("})");
  return env;
}

// Sends about 24 MB in 3000 commands and cuts the first connection once 200 frames have arrived,
// so that the cut falls among batches being written. A command taken off the queue too early would
// leave a gap in the numbers, and one kept too long would appear twice.
TEST_F(ConnTest, ABatchCutByTheConnectionsEndLosesNothingAndRepeatsNothing) {
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 20;
  constexpr int kCommands = 3000;
  start();
  ASSERT_TRUE(hub.waitForFrames(1, kWait)) << "no subscription";
  std::vector<Envelope> envelopes;
  for (int n = 0; n < kCommands; ++n) envelopes.push_back(paddedEnvelope(n));
  publish(std::move(envelopes));
  // Ends the connection under the writer's batches: the hub stops sending
  // and the client closes its end, while the hub goes on reading whatever
  // the client's socket took before that.
  ASSERT_TRUE(hub.waitForFrames(200, kWait)) << "the first connection got too little";
  ASSERT_TRUE(hub.halfClose());

  // The frame of command 2999, encoded as the client does it. As commands go out in order, its
  // arrival means there is nothing left to wait for.
  std::string last;
  {
    ClientCmd command{"pub", "", paddedEnvelope(kCommands - 1)};
    ASSERT_TRUE(encodeCommand(command, last));
  }
  ASSERT_TRUE(hub.waitForFrame(last, kWait)) << "the last command did not arrive";
  // Every frame the first socket took whole reached the hub; the next
  // connection starts with the first command it had not, so the two
  // connections together carry every command once, in order.
  std::vector<int> carried;
  for (int connection : {1, 2}) {
    const std::vector<std::string> frames = hub.framesOf(connection);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0], kSubscription) << "connection " << connection;
    // Starts at 1 to leave out the subscription. Connection 1 is read before connection 2, so the
    // joined list must run 0, 1, 2 and so on up to 2999.
    for (std::size_t i = 1; i < frames.size(); ++i) carried.push_back(commandNumber(frames[i]));
  }
  ASSERT_EQ(carried.size(), static_cast<std::size_t>(kCommands));
  for (int n = 0; n < kCommands; ++n) {
    ASSERT_EQ(carried[static_cast<std::size_t>(n)], n) << "command " << n;
  }
  // More than the 200 frames that were waited for, so the first connection carried commands past
  // that point.
  EXPECT_GT(hub.framesOf(1).size(), 200u);
  flushLog();
  EXPECT_TRUE(log.linesStartingWith("svc: tradevane: write:").empty());
}

TEST_F(ConnTest, FailedWriteIsLoggedAndTheLoopDialsAgain) {
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 20;
  // Far below the fixture's 10 s, so the large command's write, stuck because the hub doesn't
  // read, times out soon.
  limits.write = 300ms;
  hub.scriptSessions({{.firstMessage = FakeHub::ack("c1"), .readFrames = false}});
  start();
  ASSERT_TRUE(log.waitForLine("svc: tradevane: connected cid=c1", kWait)) << "not connected";
  publish({largeEnvelope(), changesEnvelope(1)});
  ASSERT_TRUE(log.waitForLine("svc: tradevane: write: i/o timeout", kWait))
      << "the stalled write was not logged";
  // The failed command is not retried; the one behind it goes out next.
  ASSERT_TRUE(hub.waitForFrames(2, kWait)) << "no second connection";
  EXPECT_EQ(hub.framesOf(2), (std::vector<std::string>{kSubscription, pubFrame(1)}));
  // The write error must be followed directly by the line for the connection's end, so a failed
  // write also brings about a redial. Both iterators are checked against the end before the next
  // line is dereferenced.
  const std::vector<std::string> lines = log.lines();
  const auto write = std::find(lines.begin(), lines.end(), "svc: tradevane: write: i/o timeout");
  ASSERT_NE(write, lines.end());
  ASSERT_NE(write + 1, lines.end());
  // Matched as a pattern because the wording of the read error is left open.
  EXPECT_TRUE(
      testkit::Pattern("svc: tradevane: read: .+ \u2014 reconnecting in 20ms").match(*(write + 1)))
      << *(write + 1);
}

// With bus_ping_interval_ms a hub that sends nothing is pinged; one that
// does not answer (here: it never reads) is left after twice the interval,
// and the next, which answers, is kept however often it is pinged.
TEST_F(ConnTest, WithPingsASilentHubIsLeftAndAnAnsweringOneKept) {
  // The hub is given up after two intervals without a frame, which is the 400 ms in the expected
  // line.
  cfg.BusPingIntervalMs = 200;
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 20;
  hub.scriptSessions({{.firstMessage = FakeHub::ack("c1"), .readFrames = false}});
  start();
  ASSERT_TRUE(log.waitForLine(
      "svc: tradevane: read: no frame from the hub for 400 ms \u2014 reconnecting in 20ms", kWait))
      << "the silent hub was not noticed";
  ASSERT_TRUE(hub.waitForHandshakes(2, kWait)) << "no redial";
  ASSERT_TRUE(hub.waitForPings(3, kWait)) << "an idle hub was not pinged";
  // Still the two handshakes from before: over several ping intervals the answers kept the second
  // connection from being taken for silent.
  EXPECT_EQ(hub.handshakes().size(), 2u) << "a hub that answers was left";
}

TEST_F(ConnTest, ShutdownEndsTheLoopAtOnceAndSilently) {
  struct ShutdownCase {
    const char* when;
    BusSession session;
  };
  // Six times kWait, so a loop that ends in time while waiting for the ack was ended by the
  // cancelled context and not by this limit.
  limits.firstAck = 60s;
  // The hub's pongs add up over the cases, so the wait is for one more than were seen before.
  std::size_t pongs = 0;
  const ShutdownCase cases[] = {
      {"while connected", {.firstMessage = FakeHub::ack("c1")}},
      {"while waiting for the first ack", {.firstMessage = std::nullopt, .pingFirst = true}},
      {"during the backoff wait", {.refuseStatus = 503}},
  };
  for (const ShutdownCase& c : cases) {
    hub.setDefaultSession(c.session);
    start();
    // Each session has its own sign that the loop has reached the stage to be interrupted: a
    // logged dial error, a subscription, or a pong.
    if (c.session.refuseStatus != 0) {
      ASSERT_TRUE(log.waitForLinesStartingWith("svc: tradevane: dial:", 1, kWait)) << c.when;
    } else if (c.session.firstMessage) {
      ASSERT_TRUE(hub.waitForFrames(1, kWait)) << c.when;
    } else {
      // The client answered the ping: it is reading, waiting for the ack.
      ASSERT_TRUE(hub.waitForPongs(pongs + 1, kWait)) << c.when;
      ++pongs;
    }
    flushLog();
    // Taken after a flush, so late lines from the start of the run are not mistaken for lines
    // logged by the shutdown.
    const std::size_t linesBefore = log.lines().size();
    // The limits and the backoff are far longer than this bound.
    ASSERT_TRUE(stop()) << c.when << ": the loop did not return at once";
    flushLog();
    const std::vector<std::string> lines = log.lines();
    // The one added line is the marker of the second flush; the shutdown itself must have logged
    // nothing.
    EXPECT_EQ(lines.size(), linesBefore + 1) << c.when << ": logged " << lines.back();
  }
}

TEST_F(ConnTest, APublisherGoesOnWhileTheHubIsAway) {
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 50;
  start();
  ASSERT_TRUE(hub.waitForFrames(1, kWait)) << "no subscription";
  // The hub goes away while the writer waits for a command, and refuses
  // every dial from then on.
  hub.setDefaultSession({.refuseStatus = 503});
  // Comes after the change of the default session: the redial follows about 20 ms later and must
  // already be refused.
  ASSERT_TRUE(hub.drop());
  ASSERT_TRUE(log.waitForLinesStartingWith("svc: tradevane: read: ", 1, kWait))
      << "the dropped connection was not noticed";
  publish({changesEnvelope(1), changesEnvelope(2), changesEnvelope(3)});
  ASSERT_TRUE(published.waitFor(3, kWait))
      << "a publisher waited for the bus with the queue nearly empty";
  const std::size_t dials = hub.handshakes().size();
  ASSERT_TRUE(hub.waitForHandshakes(dials + 1, kWait)) << "the loop stopped dialing";
  // Just the first connection's subscription; the three commands are still queued.
  EXPECT_EQ(hub.frames().size(), 1u);

  hub.setDefaultSession({.firstMessage = FakeHub::ack("up")});
  // Five frames: the subscription of the first connection, that of the new one, and the three
  // commands.
  ASSERT_TRUE(hub.waitForFrames(5, kWait)) << "the queue was not drained";
  // The connection's number is taken from the last frame, so the test doesn't depend on how many
  // dials were refused in between.
  const int last = hub.frames().back().connection;
  EXPECT_EQ(hub.framesOf(last),
            (std::vector<std::string>{kSubscription, pubFrame(1), pubFrame(2), pubFrame(3)}));
}

TEST_F(ConnTest, CommandsACutConnectionLeavesCountAgainstTheQueue) {
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 20;
  // The first connection takes no data: the large command's write hangs
  // while the others queue behind it. Later dials are refused.
  hub.scriptSessions({{.firstMessage = FakeHub::ack("c1"), .readFrames = false}});
  hub.setDefaultSession({.refuseStatus = 503});
  start();
  ASSERT_TRUE(log.waitForLine("svc: tradevane: connected cid=c1", kWait)) << "not connected";
  std::vector<Envelope> envelopes{largeEnvelope()};
  // With the large command in front these make 301. The queue takes the large one and the first
  // 255 of these; command 255 is the one left waiting.
  for (int n = 0; n < 300; ++n) envelopes.push_back(changesEnvelope(n));
  publish(std::move(envelopes));
  ASSERT_TRUE(published.waitFor(256, kWait)) << "256 commands were not queued";
  // The hub ends the connection under the write: the large command stays
  // first in the queue, and with it the queue holds 256 commands.
  ASSERT_TRUE(hub.halfClose());
  ASSERT_TRUE(log.waitForLinesStartingWith("svc: tradevane: read: ", 1, kWait))
      << "the cut was not noticed";
  const std::size_t dials = hub.handshakes().size();
  ASSERT_TRUE(hub.waitForHandshakes(dials + 3, kWait)) << "the loop stopped dialing";
  // A command held by the ended connection outside the count would have let the 257th in during
  // those dials.
  EXPECT_EQ(published.value(), 256) << "more than 256 commands waited";

  hub.setDefaultSession({.firstMessage = FakeHub::ack("up")});
  ASSERT_TRUE(published.waitFor(301, kWait)) << "not every publisher returned";
  std::string lastFrame;
  {
    ClientCmd command{"pub", "", changesEnvelope(299)};
    ASSERT_TRUE(encodeCommand(command, lastFrame));
  }
  ASSERT_TRUE(hub.waitForFrame(lastFrame, kWait)) << "the queue was not drained";
  const std::vector<std::string> frames = hub.framesOf(hub.frames().back().connection);
  // The subscription, the large command and the 300 small ones, which is why command n is found at
  // index n + 2 below.
  ASSERT_EQ(frames.size(), 302u);
  EXPECT_EQ(frames[0], kSubscription);
  std::string cutOff;
  {
    ClientCmd command{"pub", "", largeEnvelope()};
    ASSERT_TRUE(encodeCommand(command, cutOff));
  }
  EXPECT_TRUE(frames[1] == cutOff) << "the cut-off command goes first, whole";
  for (int n = 0; n < 300; ++n) {
    ASSERT_EQ(frames[static_cast<std::size_t>(n) + 2], pubFrame(n)) << "command " << n;
  }
}

TEST_F(ConnTest, WaitingForTheWritesEndsWithThemOrAtTheDeadline) {
  cfg.ReconnectBaseMs = 20;
  cfg.ReconnectMaxMs = 20;
  hub.setDefaultSession({.refuseStatus = 503});
  start();
  ASSERT_TRUE(log.waitForLinesStartingWith("svc: tradevane: dial:", 1, kWait));
  publish({changesEnvelope(1), changesEnvelope(2)});
  ASSERT_TRUE(published.waitFor(2, kWait));
  // Starts waitUntilWritten() on the loop and returns its future. The inner lambda is a coroutine
  // without captures: its closure is a temporary that is gone once spawn() has returned, while
  // parameters are kept in the coroutine's frame. The queue is passed by reference and outlives
  // the wait.
  const auto waitFor = [&](std::chrono::milliseconds limit) {
    return loop.spawn(
        [](outboundQueue& q, std::chrono::milliseconds bound) -> asio::awaitable<bool> {
          co_return co_await q.waitUntilWritten(std::chrono::steady_clock::now() + bound);
        }(queue, limit));
  };
  auto bounded = waitFor(50ms);
  ASSERT_EQ(bounded.wait_for(kWait), std::future_status::ready);
  // The 50 ms deadline passed with both commands still queued, which is reported as false.
  EXPECT_FALSE(bounded.get()) << "nothing was written while the hub was away";

  auto unbounded = waitFor(1h);
  const std::size_t dials = hub.handshakes().size();
  ASSERT_TRUE(hub.waitForHandshakes(dials + 2, kWait)) << "the loop stopped dialing";
  // Two more refused dials have not ended the wait: a failed attempt does not count as written.
  EXPECT_EQ(unbounded.wait_for(0s), std::future_status::timeout);
  hub.setDefaultSession({.firstMessage = FakeHub::ack("up")});
  ASSERT_EQ(unbounded.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(unbounded.get());
  ASSERT_TRUE(hub.waitForFrame(pubFrame(2), kWait));

  // With an empty queue the call returns true without waiting for its deadline an hour away.
  auto nothingQueued = waitFor(1h);
  ASSERT_EQ(nothingQueued.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(nothingQueued.get());
}

}  // namespace
}  // namespace anthropic
