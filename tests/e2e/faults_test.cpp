// The service binary under faults, as it meets them in production: a hub
// that ends the connection again and again while turns stream, a hub that
// stops reading, a model that refuses, breaks off or stalls, and a stop
// with many turns in flight. The real binary runs against the development
// hub and the test model; a bus member of the test's own asks the questions
// and hears every publication the way a chat does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/anthropic/wire.hpp"
#include "lib/base/context.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/websocket.hpp"
#include "support/scratch.hpp"
#include "support/service_process.hpp"
#include "testkit/fixtures/loop_thread.hpp"
#include "testkit/fixtures/pattern.hpp"
#include "testkit/servers/devhub.hpp"
#include "testkit/servers/hub.hpp"
#include "testkit/servers/model.hpp"

namespace anthropic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::StreamReply;
using testsupport::Child;
using testsupport::logLines;
using testsupport::serviceOptions;

constexpr auto kBound = 10s;
const std::string kEnd = R"(change {"data":{"type":"end"}})";
const std::string kErrorStart = R"(change {"data":{"type":"error",)";

std::string jsonString(const std::string& text) {
  return tv::json::encode(text).value();
}

std::string deltaOf(const std::string& fragment) {
  return tv::concat(R"(change {"data":{"type":"text_delta","text":)", jsonString(fragment), "}}");
}

std::string messageOf(std::string_view role, const std::string& text) {
  return tv::concat(R"(agent.message {"role":")", role, R"(","text":)", jsonString(text), "}");
}

std::string errorOf(const std::string& text) {
  return tv::concat(R"(change {"data":{"type":"error","error":)", jsonString(text), "}}");
}

// What a turn publishes when the model streams `fragments`, up to the
// assistant's message.
std::vector<std::string> answeredTurn(const std::string& question,
                                      const std::vector<std::string>& fragments) {
  std::vector<std::string> out = {"thinking", messageOf("user", question)};
  std::string whole;
  for (const std::string& fragment : fragments) {
    out.push_back(deltaOf(fragment));
    whole += fragment;
  }
  out.push_back(messageOf("assistant", whole));
  return out;
}

std::vector<std::string> numberedFragments(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(tv::concat("f", i, " "));
  return out;
}

// A member of the development hub on a loop of its own, as a chat is: it
// asks the service on agent.anthropic.{thread} and keeps every envelope the
// service publishes about turns, in the order the hub sent them.
class Watcher {
 public:
  explicit Watcher(const std::string& busURL) {
    std::future<tv::Result<void>> joined = loop_.spawn(join(busURL));
    if (joined.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the watcher could not join the hub within the bound";
      return;
    }
    if (tv::Result<void> result = joined.get(); !result) {
      ADD_FAILURE() << "the watcher could not join the hub: " << result.error().message();
      return;
    }
    reader_ = loop_.spawn(readAll());
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // The socket belongs to the loop: it is closed and destroyed there, before
  // the loop goes.
  ~Watcher() {
    loop_.call([this] {
      if (ws_) ws_->close();
    });
    if (reader_.valid()) reader_.wait_for(kBound);
    loop_.call([this] { ws_.reset(); });
  }

  void ask(const std::string& thread, const std::string& question) {
    const std::string payload = encodePayload(AgentRequestPayload{question, ""}).value().text;
    const std::string frame =
        tv::concat(R"({"cmd":"pub","body":)",
                   testkit::FakeHub::envelope("agent.request", "watcher",
                                              "agent.anthropic." + thread, payload),
                   "}");
    std::future<tv::Result<void>> sent = loop_.spawn(write(frame));
    ASSERT_EQ(sent.wait_for(kBound), std::future_status::ready) << "the request was not sent";
    tv::Result<void> result = sent.get();
    ASSERT_TRUE(result) << result.error().message();
  }

  // The descriptions of what the service published about `thread`, in order:
  // "thinking", "agent.message PAYLOAD", "change PAYLOAD".
  std::vector<std::string> turnOf(const std::string& thread) const {
    std::lock_guard lock(mutex_);
    return turnLocked(thread);
  }

  // Waits until `done` holds for the publications of `thread`; false when
  // the bound passes first.
  bool waitForTurn(const std::string& thread,
                   const std::function<bool(const std::vector<std::string>&)>& done,
                   Clock::duration bound = kBound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return done(turnLocked(thread)); });
  }

  // Until the thread's turn has published its end or an error.
  bool waitForEnd(const std::string& thread, Clock::duration bound = kBound) const {
    return waitForTurn(
        thread,
        [](const std::vector<std::string>& turn) {
          return !turn.empty() && (turn.back() == kEnd || turn.back().starts_with(kErrorStart));
        },
        bound);
  }

  // How many text fragments have arrived so far, over all threads.
  std::size_t fragmentCount() const {
    std::lock_guard lock(mutex_);
    return fragments_;
  }

 private:
  asio::awaitable<tv::Result<void>> join(std::string url) {
    const tv::net::Headers headers;
    tv::Result<tv::net::WebSocket> dialed = co_await tv::net::dialWebSocket(ctx_, url, headers);
    if (!dialed) co_return tv::fail(std::move(dialed.error()));
    ws_.emplace(std::move(*dialed));
    tv::Result<std::string> greeting = co_await ws_->read();
    if (!greeting) co_return tv::fail(std::move(greeting.error()));
    for (const char* pattern : {"agent.>", "changes.service.anthropic.>"}) {
      std::string frame;
      if (tv::Result<void> encoded = encodeCommand(ClientCmd{"sub", pattern, std::nullopt}, frame);
          !encoded) {
        co_return encoded;
      }
      tv::Result<void> sent = co_await ws_->writeText(frame);
      if (!sent) co_return sent;
    }
    co_return tv::Result<void>{};
  }

  asio::awaitable<tv::Result<void>> write(std::string frame) {
    tv::Result<void> sent = co_await ws_->writeText(frame);
    co_return sent;
  }

  asio::awaitable<void> readAll() {
    for (;;) {
      tv::Result<std::string> message = co_await ws_->read();
      if (!message) co_return;
      tv::Result<Envelope> env = decodeEnvelope(*message);
      if (!env || env->Source != "anthropic") continue;
      {
        std::lock_guard lock(mutex_);
        keep(*env);
      }
      changed_.notify_all();
    }
  }

  // Files a publication under its thread, described; called with mutex_ held.
  void keep(const Envelope& env) {
    static const testkit::Pattern thinking(R"(agent\.anthropic\.([^.]+)\.thinking)");
    static const testkit::Pattern change(R"(changes\.service\.anthropic\.([^.]+))");
    static const testkit::Pattern durable(R"(agent\.([^.]+))");
    if (const auto thought = thinking.match(env.Topic)) {
      turns_[(*thought)[1]].push_back("thinking");
    } else if (const auto changed = change.match(env.Topic)) {
      turns_[(*changed)[1]].push_back("change " + env.Payload.text);
      if (env.Payload.text.find(R"("type":"text_delta")") != std::string::npos) ++fragments_;
    } else if (const auto kept = durable.match(env.Topic)) {
      turns_[(*kept)[1]].push_back(env.Type + " " + env.Payload.text);
    }
  }

  const std::vector<std::string>& turnLocked(const std::string& thread) const {
    static const std::vector<std::string> kNone;
    const auto found = turns_.find(thread);
    return found == turns_.end() ? kNone : found->second;
  }

  testkit::LoopThread loop_;
  tv::Context ctx_ = tv::Context::background(loop_.executor());
  std::optional<tv::net::WebSocket> ws_;
  std::future<void> reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::vector<std::string>> turns_;
  std::size_t fragments_ = 0;
};

// The development hub with its log kept, the test model, and the service
// started against both from a scratch directory.
class FaultTest : public ::testing::Test {
 protected:
  FaultTest()
      : hub_([this](std::string_view line) {
          {
            std::lock_guard lock(mutex_);
            hubLog_.emplace_back(line);
          }
          changed_.notify_all();
        }) {
    env_.set("ANTHROPIC_API_KEY", "sk-test");
    env_.set("ANTHROPIC_BASE_URL", model_.baseURL());
  }

  void SetUp() override {
    tv::Result<void> listening = hub_.listen();
    ASSERT_TRUE(listening) << listening.error().message();
  }

  // Starts the service and waits until it has subscribed, so that the hub
  // routes requests to it.
  std::unique_ptr<Child> startService(int reconnectMs) {
    const std::string config =
        dir_.write("agent.yml", tv::concat("tradevane_ws_url: ", hub_.busURL(),
                                           "\nreconnect_base_ms: ", reconnectMs,
                                           "\nreconnect_max_ms: ", reconnectMs, "\n"));
    auto service = std::make_unique<Child>(serviceOptions({"-config", config}, dir_.path()));
    EXPECT_TRUE(service->waitForOutput("tradevane: connected")) << service->output();
    serviceConnection_ = nextServiceConnection();
    EXPECT_TRUE(serviceConnection_) << "the service did not subscribe";
    return service;
  }

  // The hub's number of the service's next subscribed connection (the
  // subscription also shows that its writer runs); none within the bound.
  std::optional<int> nextServiceConnection() {
    static const testkit::Pattern subscribed(R"(hub: c([0-9]+) sub agent\.anthropic\.>)");
    std::unique_lock lock(mutex_);
    std::optional<int> found;
    changed_.wait_for(lock, kBound, [&] {
      for (std::size_t count = 0; const std::string& line : hubLog_) {
        const std::optional<testkit::Pattern::Captures> match = subscribed.match(line);
        if (!match || ++count <= subscriptionsSeen_) continue;
        found = std::stoi((*match)[1]);
        ++subscriptionsSeen_;
        return true;
      }
      return false;
    });
    return found;
  }

  std::size_t hubLinesWith(std::string_view text) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        hubLog_.begin(), hubLog_.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

  // The hub's last lines, for failure messages.
  std::string hubLogTail() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (std::size_t i = hubLog_.size() > 30 ? hubLog_.size() - 30 : 0; i < hubLog_.size(); ++i) {
      out += hubLog_[i] + "\n";
    }
    return out;
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir dir_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> hubLog_;
  std::size_t subscriptionsSeen_ = 0;
  // The hub's number of the service's connection, once subscribed.
  std::optional<int> serviceConnection_;
  testkit::FakeModel model_;
  testkit::DevHub hub_;
};

std::size_t linesStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.starts_with(prefix); }));
}

// How `got` departs from `expected`: the number of items left out when it
// is `expected` with some left out, or else the position in `got` of the
// first item that is repeated, out of order or unknown.
struct Departure {
  std::size_t missing = 0;
  std::optional<std::size_t> outOfPlace;
};

Departure departureFrom(const std::vector<std::string>& expected,
                        const std::vector<std::string>& got) {
  auto want = expected.begin();
  for (std::size_t at = 0; at < got.size(); ++at) {
    want = std::find(want, expected.end(), got[at]);
    if (want == expected.end()) return {.outOfPlace = at};
    ++want;
  }
  return {.missing = expected.size() - got.size()};
}

std::uint64_t faultSeed() {
  if (const char* fixed = std::getenv("TV_FAULT_SEED"); fixed != nullptr && *fixed != '\0') {
    return std::stoull(fixed);
  }
  return std::random_device{}();
}

// The hub ends connections at random moments, and reads an ended connection
// to its end, refusing the service's next dial until then, as a hub refuses
// a second process of one service: so every frame the service's socket
// took is routed, in the order written, and nothing may be lost that the
// service did not report. (A hub that closes at once loses what the
// service's socket had taken and it had not read, which no write reports.)
class DropTest : public FaultTest {
 protected:
  void SetUp() override {
    hub_.refuseDuplicateNames();
    FaultTest::SetUp();
  }
};

TEST_F(DropTest, TurnsStreamThroughFiftyEndedConnections) {
  constexpr int kThreads = 6;
  constexpr int kDrops = 50;
  const std::uint64_t seed = faultSeed();
  SCOPED_TRACE(tv::concat("seed ", seed, " (TV_FAULT_SEED repeats it)"));
  std::mt19937_64 random(seed);

  // Each answer streams a fragment of about 1 KiB every few milliseconds and
  // waits before its end until every drop is done, so every turn runs
  // through all of them.
  std::vector<std::string> fragments = numberedFragments(500);
  for (std::string& fragment : fragments) fragment += std::string(1000, '.');
  const std::vector<testkit::SseEvent> events = testkit::textAnswer(fragments);
  const std::size_t beforeBlockStop = events.size() - 3;
  model_.setDefault(
      StreamReply{.events = events, .eventDelay = 3ms, .holdBefore = beforeBlockStop});

  auto service = startService(5);
  std::optional<int> connection = serviceConnection_;
  ASSERT_TRUE(connection);
  Watcher watcher(hub_.busURL());
  for (int t = 0; t < kThreads; ++t) watcher.ask(tv::concat("t", t), tv::concat("question ", t));
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(
        watcher.waitForTurn(tv::concat("t", t), [](const auto& turn) { return !turn.empty(); }))
        << "turn t" << t << " did not start";
  }

  // At a random moment the hub stops reading for a random while, so that the
  // service's writes back up, then ends the connection; the service dials
  // again (refused until the hub has read the ended connection to its end)
  // and goes on.
  std::uniform_int_distribution<int> pause(1, 20);
  for (int drop = 0; drop < kDrops; ++drop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    ASSERT_TRUE(hub_.stallReading(*connection)) << "drop " << drop << ": c" << *connection;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    ASSERT_TRUE(hub_.endConnection(*connection)) << "drop " << drop << ": c" << *connection;
    connection = nextServiceConnection();
    ASSERT_TRUE(connection) << "no new connection after drop " << drop << "\n" << hubLogTail();
    // Reading the log as it comes keeps the service from blocking on it.
    ASSERT_TRUE(service->waitForOutput(tv::concat("connected cid=c", *connection, "\n")))
        << service->output();
  }
  std::cout << "fragments heard during the drops: " << watcher.fragmentCount() << " of "
            << kThreads * fragments.size() << "; dials refused: " << hubLinesWith(" refused: ")
            << "\n";
  model_.release();
  const Clock::time_point deadline = Clock::now() + 3 * kBound;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(watcher.waitForEnd(tv::concat("t", t), deadline - Clock::now())) << "turn t" << t;
  }
  EXPECT_TRUE(model_.waitForFinishedReplies(kThreads, kBound)) << "a model answer did not end";

  service->signal(SIGTERM);
  ASSERT_EQ(service->waitForExit(), 0);
  const std::vector<std::string> lines = logLines(service->output());
  EXPECT_EQ(linesStartingWith(lines, "anthropic: tradevane: connected cid="), kDrops + 1u);
  EXPECT_EQ(linesStartingWith(lines, "anthropic: turn "), 0u) << service->output();
  // A command may be lost only with a write that failed, which the log
  // reports; and since the hub read every ended connection to its end, no
  // write had a reason to fail.
  const std::size_t failedWrites = linesStartingWith(lines, "anthropic: tradevane: write: ");
  EXPECT_EQ(failedWrites, 0u) << service->output();
  std::size_t lost = 0;
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> expected = answeredTurn(tv::concat("question ", t), fragments);
    expected.push_back(kEnd);
    const std::vector<std::string> got = watcher.turnOf(tv::concat("t", t));
    const Departure departure = departureFrom(expected, got);
    ASSERT_FALSE(departure.outOfPlace)
        << "turn t" << t << ": publication " << *departure.outOfPlace << " of " << got.size()
        << " is repeated or out of order: " << got[*departure.outOfPlace].substr(0, 100);
    lost += departure.missing;
  }
  EXPECT_LE(lost, failedWrites);
}

TEST_F(FaultTest, AHubThatStopsReadingIsLeftAfterTheWriteLimit) {
  // Three small fragments, then, once the hub has stopped reading, more than
  // the sockets between the two hold (the service's send buffer grows to
  // 4 MiB at most), so that a write blocks.
  std::vector<std::string> fragments = {"one ", "two ", "three "};
  for (int i = 0; i < 100; ++i)
    fragments.push_back(tv::concat(i, ":", std::string(64 * 1024, 'x')));
  constexpr std::size_t kBeforeTheLarge = 3 + 3;  // message and block start, ping, small ones
  model_.script(
      StreamReply{.events = testkit::textAnswer(fragments), .holdBefore = kBeforeTheLarge});

  auto service = startService(20);
  ASSERT_TRUE(serviceConnection_);
  Watcher watcher(hub_.busURL());
  watcher.ask("t1", "a long one");
  ASSERT_TRUE(watcher.waitForTurn("t1", [](const auto& turn) { return turn.size() >= 5; }))
      << testing::PrintToString(watcher.turnOf("t1"));

  ASSERT_TRUE(hub_.stallReading(*serviceConnection_));
  const Clock::time_point stalled = Clock::now();
  model_.release();
  ASSERT_TRUE(service->waitForOutput("anthropic: tradevane: write: ")) << service->output();
  const auto gaveUpAfter = Clock::now() - stalled;
  std::cout << "the service gave up the write after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(gaveUpAfter).count()
            << " ms\n";
  // The limit is the service's own 5 s, which no setting changes: the write
  // that ran out started after the stall, so no earlier end is allowed.
  EXPECT_GE(gaveUpAfter, 5s);
  ASSERT_TRUE(nextServiceConnection()) << "the service did not connect again";
  ASSERT_TRUE(watcher.waitForEnd("t1", 3 * kBound)) << "the turn did not go on";

  service->signal(SIGTERM);
  ASSERT_EQ(service->waitForExit(), 0);
  const std::vector<std::string> lines = logLines(service->output());
  const auto write =
      std::find(lines.begin(), lines.end(), "anthropic: tradevane: write: i/o timeout");
  ASSERT_NE(write, lines.end()) << service->output();
  ASSERT_NE(write + 1, lines.end());
  EXPECT_TRUE(testkit::Pattern("anthropic: tradevane: read: .+ \u2014 reconnecting in 20ms")
                  .match(*(write + 1)))
      << *(write + 1);
  EXPECT_EQ(linesStartingWith(lines, "anthropic: tradevane: write: "), 1u);
  EXPECT_EQ(linesStartingWith(lines, "anthropic: turn "), 0u);

  // What the hub read before it stalled, then one gap (what the stalled
  // sockets held and the write that ran out), then the rest of the turn
  // from the next connection.
  std::vector<std::string> expected = answeredTurn("a long one", fragments);
  expected.push_back(kEnd);
  const std::vector<std::string> got = watcher.turnOf("t1");
  ASSERT_LT(got.size(), expected.size()) << "nothing was lost with the stalled connection";
  const std::size_t head = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin());
  EXPECT_GE(head, 5u) << "what arrived before the stall is missing";
  const std::size_t tail = got.size() - head;
  EXPECT_GE(tail, 1u) << "nothing arrived after the stall";
  EXPECT_TRUE(std::equal(got.begin() + static_cast<std::ptrdiff_t>(head), got.end(),
                         expected.end() - static_cast<std::ptrdiff_t>(tail)))
      << "more than one gap, or publications out of order";
}

struct ModelFaultCase {
  const char* what;
  std::vector<testkit::ModelReply> replies;
  std::size_t wantCalls;
  // How many fragments of kFaultFragments the watcher hears.
  std::size_t wantFragments;
  // The turn's error event and log line, for a failed turn; empty: the turn
  // ends with the assistant's message and "end".
  std::string wantError;
};

const std::vector<std::string> kFaultFragments = {"It ", "is ", "fine."};

TEST_F(FaultTest, ModelFailuresReachTheThreadAndTheLog) {
  const std::vector<testkit::SseEvent> answer = testkit::textAnswer(kFaultFragments);
  // message_start, block start, ping and the first two fragments.
  constexpr std::size_t kTwoFragmentsIn = 5;
  const ModelFaultCase cases[] = {
      {"429 then 529, each asking for a short wait, then an answer",
       {testkit::errorReply(429, "rate_limit_error", "Slow down", {{"retry-after-ms", "20"}}),
        testkit::errorReply(529, "overloaded_error", "Overloaded", {{"retry-after-ms", "20"}}),
        StreamReply{.events = answer}},
       3,
       3,
       ""},
      {"an error event after two fragments",
       {StreamReply{
           .events = answer, .end = testkit::StreamEnd::error, .endAfter = kTwoFragmentsIn}},
       1,
       2,
       "anthropic: stream error: overloaded_error: Overloaded"},
      {"the connection cut after two fragments",
       {StreamReply{.events = answer, .end = testkit::StreamEnd::cut, .endAfter = kTwoFragmentsIn}},
       1,
       2,
       "anthropic: read response body: partial message"},
  };
  auto service = startService(20);
  Watcher watcher(hub_.busURL());
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const ModelFaultCase& c = cases[n];
    SCOPED_TRACE(c.what);
    const std::string thread = tv::concat("t", n);
    const std::size_t callsBefore = model_.requests().size();
    model_.script(c.replies);
    watcher.ask(thread, c.what);
    ASSERT_TRUE(watcher.waitForEnd(thread)) << testing::PrintToString(watcher.turnOf(thread));

    const std::vector<std::string> fragments(kFaultFragments.begin(),
                                             kFaultFragments.begin() + c.wantFragments);
    std::vector<std::string> expected = answeredTurn(c.what, fragments);
    if (c.wantError.empty()) {
      expected.push_back(kEnd);
    } else {
      expected.back() = errorOf(c.wantError);  // no assistant message
      ASSERT_TRUE(
          service->waitForOutput(tv::concat("anthropic: turn ", thread, ": ", c.wantError, "\n")))
          << service->output();
    }
    EXPECT_EQ(watcher.turnOf(thread), expected);
    EXPECT_EQ(model_.requests().size() - callsBefore, c.wantCalls);
  }
}

struct StopCase {
  const char* what;
  int threads;
  StreamReply reply;
};

TEST_F(FaultTest, StopsAtOnceWhateverTheTurnsWaitFor) {
  const std::vector<std::string> fragments = numberedFragments(1000);
  const StopCase cases[] = {
      {"one turn whose model stalls after two fragments", 1,
       StreamReply{.events = testkit::textAnswer(fragments),
                   .end = testkit::StreamEnd::stall,
                   .endAfter = 5}},
      {"a hundred turns whose model writes a fragment every 200 ms", 100,
       StreamReply{.events = testkit::textAnswer(fragments), .eventDelay = 200ms}},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    model_.setDefault(c.reply);
    auto service = startService(20);
    Watcher watcher(hub_.busURL());
    for (int t = 0; t < c.threads; ++t) watcher.ask(tv::concat(c.threads, "-", t), "go on");
    // Every turn has streamed a fragment: each is in the middle of its answer.
    for (int t = 0; t < c.threads; ++t) {
      ASSERT_TRUE(watcher.waitForTurn(tv::concat(c.threads, "-", t),
                                      [](const auto& turn) { return turn.size() >= 3; }))
          << "turn " << t << " did not stream: "
          << testing::PrintToString(watcher.turnOf(tv::concat(c.threads, "-", t)))
          << "; model calls: " << model_.requests().size() << "\n"
          << service->output();
    }
    const Clock::time_point signalled = Clock::now();
    service->signal(SIGTERM);
    EXPECT_EQ(service->waitForExit(), 0);
    const auto took = Clock::now() - signalled;
    std::cout << c.what << ": stopped "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after SIGTERM\n";
    // Loose: a loaded machine or a sanitizer build is slow, a stop that waits
    // for the turns is far slower.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(logLines(service->output()).back(), "anthropic: stopped");
    // Whoever watches a thread is told: each turn's last publication is its
    // error, and nothing of it follows.
    for (int t = 0; t < c.threads; ++t) {
      const std::string thread = tv::concat(c.threads, "-", t);
      ASSERT_TRUE(watcher.waitForEnd(thread))
          << "turn " << thread
          << " ended without a word: " << testing::PrintToString(watcher.turnOf(thread));
      const std::vector<std::string> got = watcher.turnOf(thread);
      EXPECT_EQ(got.back(), errorOf("service stopping")) << "turn " << thread;
      EXPECT_EQ(std::count_if(got.begin(), got.end(),
                              [](const std::string& p) { return p.starts_with(kErrorStart); }),
                1)
          << "turn " << thread;
    }
  }
}

}  // namespace
}  // namespace anthropic
