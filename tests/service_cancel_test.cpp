// The assembled service in this process, over real sockets to the fake hub
// (bus and REST on one port, the REST side storing what the service
// publishes so the next turn reads it back) and the fake model: a cancel
// from the bus wherever it finds the turn, what busy_thread does with a
// second request, and the stop, which cancels every running turn and waits
// for its last words, also when the outbound queue is full.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "cmd/anthropic/service.hpp"
#include "lib/base/strings.hpp"
#include "support/http_exchange.hpp"
#include "testkit/fixtures/log_capture.hpp"
#include "testkit/fixtures/loop_thread.hpp"
#include "testkit/fixtures/pattern.hpp"
#include "testkit/servers/hub.hpp"
#include "testkit/servers/model.hpp"
#include "testkit/servers/rest.hpp"

namespace anthropic {
namespace {

using namespace std::chrono_literals;
using testkit::StreamReply;
using testkit::ToolUseScript;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;  // bound of every wait

std::string jsonText(const std::string& text) {
  return tv::json::encode(text).value();
}
std::string messageOf(std::string_view role, const std::string& text) {
  return tv::concat(R"(agent.message {"role":")", role, R"(","text":)", jsonText(text), "}");
}
std::string deltaOf(const std::string& text) {
  return tv::concat(R"(change {"data":{"type":"text_delta","text":)", jsonText(text), "}}");
}
std::string toolEventOf(const std::string& tool) {
  return tv::concat(R"(change {"data":{"type":"tool_call","tool_name":")", tool, "\"}}");
}
std::string errorOf(const std::string& text) {
  return tv::concat(R"(change {"data":{"type":"error","error":)", jsonText(text), "}}");
}
const std::string kEnd = R"(change {"data":{"type":"end"}})";

// A publication reduced for comparison: its type and payload.
std::string describe(const Envelope& env) {
  if (env.Type == "changes") {
    if (env.Topic.ends_with(".thinking")) return "thinking";
    return "change " + env.Payload.text;
  }
  return env.Type + " " + env.Payload.text;
}

bool isEnding(const std::string& described) {
  return described == kEnd || described.starts_with(R"(change {"data":{"type":"error")");
}

// The value of one series in a scrape.
std::optional<double> sample(const std::string& scrape, const std::string& series) {
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

// A streamed answer that stops after its first `fragments` of `texts` and
// keeps its connection open until the client leaves.
StreamReply stallingAnswer(const std::vector<std::string>& texts, std::size_t fragments) {
  // message_start, the block's start and a ping come before the fragments.
  return StreamReply{.events = testkit::textAnswer(texts),
                     .end = testkit::StreamEnd::stall,
                     .endAfter = 3 + fragments};
}

class ServiceCancelTest : public ::testing::Test {
 protected:
  ServiceCancelTest() : hub_(testkit::FakeHub::Options{.http = rest_.handler()}) {
    cfg_.TradevaneWSURL = hub_.busURL();
    cfg_.Anthropic.APIKey = "sk-test";
    cfg_.ReconnectBaseMs = 20;
    cfg_.ReconnectMaxMs = 100;
    cfg_.LogTurnUsage = true;
    cfg_.MetricsListen = "127.0.0.1:0";
    // The hub keeps what the service publishes on agent.{thread} and hands
    // it back as the thread's messages.
    rest_.answer("GET", "/threads/*/messages", [this](const testkit::RecordedRequest& request) {
      const std::string thread = request.path.substr(9, request.path.size() - 9 - 9);
      std::string list = "[";
      for (const Envelope& env : published()) {
        if (!env.Durable || env.Topic != "agent." + thread) continue;
        if (list.size() > 1) list += ",";
        list += *tv::json::encode(env);
      }
      return testkit::jsonAnswer(list + "]");
    });
    rest_.answer("GET", "/status", testkit::RestAnswer{.delay = testkit::kNeverAnswer});
  }

  void TearDown() override {
    if (!service_) return;
    loop_.call([&] { ctx_->cancel(); });
    EXPECT_EQ(ran_.wait_for(2 * kWait), std::future_status::ready) << "the service did not end";
    loop_.call([&] {
      service_.reset();
      ctx_.reset();
    });
  }

  void start(std::string busyThread = "queue") {
    cfg_.BusyThread = std::move(busyThread);
    ctx_ = loop_.call([&] { return tv::Context::background(loop_.executor()).withCancel(); });
    tv::messages::ClientOptions modelOptions{.baseURL = model_.baseURL(),
                                             .retryBase = std::chrono::milliseconds(5)};
    auto made = loop_.spawn(newService(*ctx_, cfg_, std::move(modelOptions)));
    ASSERT_EQ(made.wait_for(kWait), std::future_status::ready) << "the service was not made";
    tv::Result<std::unique_ptr<service>> assembled = made.get();
    ASSERT_TRUE(assembled) << assembled.error().message();
    service_ = std::move(*assembled);
    ran_ = loop_.spawn(service_->run(*ctx_));
    ASSERT_TRUE(hub_.waitForFrames(1, kWait)) << "no subscription";
    ASSERT_TRUE(log_.waitForLinesStartingWith("anthropic: metrics: serving http://", 1, kWait));
    const std::optional<testkit::Pattern::Captures> served =
        testkit::Pattern(R"(^anthropic: metrics: serving http://127\.0\.0\.1:(\d+)/metrics)")
            .search(log_.linesStartingWith("anthropic: metrics: serving")[0]);
    ASSERT_TRUE(served);
    metricsPort_ = static_cast<std::uint16_t>(std::stoi((*served)[1]));
  }

  void ask(const std::string& thread, const std::string& text) {
    const std::string payload = *tv::json::encode(AgentRequestPayload{text, ""});
    ASSERT_TRUE(hub_.push(
        testkit::FakeHub::envelope("agent.request", "chat", "agent.anthropic." + thread, payload)));
  }
  void cancel(const std::string& topic, const std::string& source = "chat") {
    ASSERT_TRUE(hub_.push(testkit::FakeHub::envelope("agent.cancel", source, topic, std::nullopt)));
  }

  std::vector<Envelope> published() const {
    std::vector<Envelope> out;
    for (const testkit::Frame& frame : hub_.frames()) {
      auto command = tv::json::decode<ClientCmd>(frame.text);
      if (command && command->Cmd == "pub" && command->Body) out.push_back(*command->Body);
    }
    return out;
  }

  // The thread's publications so far, reduced.
  std::vector<std::string> turnsOf(const std::string& thread) const {
    std::vector<std::string> seen;
    for (const Envelope& env : published()) {
      if (env.Topic.ends_with("." + thread) || env.Topic.ends_with("." + thread + ".thinking")) {
        seen.push_back(describe(env));
      }
    }
    return seen;
  }

  // Waits until the thread has `count` publications, `ends` of them an
  // "end" or an "error"; the publications then.
  std::vector<std::string> waitForThread(const std::string& thread, std::size_t count,
                                         std::size_t ends = 0) const {
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      std::vector<std::string> seen = turnsOf(thread);
      if ((seen.size() >= count &&
           static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), isEnding)) >= ends) ||
          Clock::now() > deadline) {
        return seen;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::string scrape() const {
    const std::optional<testsupport::HttpAnswer> answer =
        testsupport::httpGet(metricsPort_, "/metrics");
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << "no scrape";
      return "";
    }
    return answer->body;
  }
  double metric(const std::string& series) const {
    return sample(scrape(), "tradevane_agent_" + series).value_or(-1);
  }

  // Waits until `done` holds; false when the bound passes first.
  static bool eventually(const std::function<bool()>& done) {
    for (const auto bound = Clock::now() + kWait; !done();) {
      if (Clock::now() > bound) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::size_t toolCalls() const {
    const auto calls = rest_.requests();
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(),
                      [](const testkit::RecordedRequest& r) { return r.path == "/status"; }));
  }
  // The model client is in its wait before the n-th retry.
  bool waitForRetries(double count) const {
    return eventually([&] { return metric(R"(model_retries_total{outcome="529"})") == count; });
  }

  std::size_t linesOf(const std::string& exact) const {
    const std::vector<std::string> lines = log_.lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), exact));
  }

  testkit::LogCapture log_;
  testkit::FakeRest rest_;
  testkit::FakeHub hub_;
  testkit::FakeModel model_;
  Config cfg_;
  testkit::LoopThread loop_;  // after what the loop touches: it stops first
  // Made and ended on the loop.
  std::optional<tv::Context> ctx_;
  std::unique_ptr<service> service_;
  std::future<bool> ran_;
  std::uint16_t metricsPort_ = 0;
};

// The cases differ in when the cancel comes. Each cancelled turn is followed
// by a request on its thread, whose history holds what the cancelled turn
// stored: its partial answer, and every tool use with its result.
TEST_F(ServiceCancelTest, ACancelEndsTheRunningTurnWheneverItComes) {
  struct Case {
    const char* when;
    testkit::ModelReply reply;
    // The thread's publications to wait for before the cancel, and whether
    // the tool's REST call or the model's retry wait must have begun.
    std::size_t publishedBefore;
    bool inToolCall = false;
    bool inRetryWait = false;
    // The next question is asked before the cancel, to wait behind the turn.
    bool nextWaits = false;
    std::vector<std::string> wantCancelled;
    std::string wantHistory;  // the end of the next turn's model request
    bool streamClosed = false;
  };
  const std::string next = R"({"role":"user","content":[{"type":"text","text":"next?"}]}])";
  const std::vector<std::string> streamed = {"thinking",
                                             messageOf("user", "q"),
                                             deltaOf("par"),
                                             deltaOf("tial"),
                                             messageOf("assistant", "partial"),
                                             errorOf("turn cancelled")};
  const std::string partialHistory =
      R"({"role":"assistant","content":[{"type":"text","text":"partial"}]},)" + next;
  const Case cases[] = {
      {.when = "while the model streams",
       .reply = stallingAnswer({"par", "tial", "never"}, 2),
       .publishedBefore = 4,
       .wantCancelled = streamed,
       .wantHistory = partialHistory,
       .streamClosed = true},
      {.when = "during a tool call",
       .reply = StreamReply{.events = testkit::toolUseAnswer(
                                {"Checking."}, {ToolUseScript{"toolu_A", "get_status", {}}})},
       .publishedBefore = 5,
       .inToolCall = true,
       .wantCancelled = {"thinking", messageOf("user", "q"), deltaOf("Checking."),
                         messageOf("assistant", "Checking."), toolEventOf("get_status"),
                         R"(agent.tool_call {"tool_name":"get_status","tool_use_id":"toolu_A",)"
                         R"("input":{},"output":"turn cancelled","error":"turn cancelled"})",
                         errorOf("turn cancelled")},
       .wantHistory = R"({"role":"assistant","content":[{"type":"text","text":"Checking."},)"
                      R"({"type":"tool_use","id":"toolu_A","name":"get_status","input":{}}]},)"
                      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_A",)"
                      R"("content":[{"type":"text","text":"turn cancelled"}],"is_error":true}]},)" +
                      next},
      {.when = "during a retry wait",
       .reply = testkit::errorReply(529, "overloaded_error", "Overloaded",
                                    {{"retry-after-ms", "60000"}}),
       .publishedBefore = 2,
       .inRetryWait = true,
       .wantCancelled = {"thinking", messageOf("user", "q"), errorOf("turn cancelled")},
       .wantHistory =
           R"("messages":[{"role":"user","content":[{"type":"text","text":"q"}]},)" + next},
      {.when = "while the thread's next turn waits behind it",
       .reply = stallingAnswer({"par", "tial", "never"}, 2),
       .publishedBefore = 4,
       .nextWaits = true,
       .wantCancelled = streamed,
       .wantHistory = partialHistory,
       .streamClosed = true},
  };
  start();
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.when);
    const std::string thread = tv::concat("t", n);
    const std::size_t callsBefore = model_.requests().size();
    model_.script({c.reply, StreamReply{.events = testkit::textAnswer({"ok"})}});
    ask(thread, "q");
    ASSERT_EQ(waitForThread(thread, c.publishedBefore).size(), c.publishedBefore);
    if (c.inToolCall) {
      ASSERT_TRUE(eventually([&] { return toolCalls() == 1; })) << "no tool call";
    }
    if (c.inRetryWait) {
      ASSERT_TRUE(waitForRetries(1)) << "no retry wait";
    }
    if (c.nextWaits) ask(thread, "next?");
    cancel("agent.anthropic." + thread);
    if (c.streamClosed) {
      EXPECT_TRUE(model_.waitForFinishedReplies(callsBefore + 1, kWait))
          << "the model's connection stayed open";
    }
    const std::vector<std::string> cancelled = waitForThread(thread, c.wantCancelled.size(), 1);
    ASSERT_EQ(std::vector<std::string>(
                  cancelled.begin(),
                  cancelled.begin() + std::min(cancelled.size(), c.wantCancelled.size())),
              c.wantCancelled);
    if (!c.nextWaits) ask(thread, "next?");
    std::vector<std::string> want = c.wantCancelled;
    for (const std::string& p : {std::string("thinking"), messageOf("user", "next?"), deltaOf("ok"),
                                 messageOf("assistant", "ok"), kEnd}) {
      want.push_back(p);
    }
    EXPECT_EQ(waitForThread(thread, want.size(), 2), want) << "something followed the error";
    const std::vector<testkit::RecordedRequest> calls = model_.requests();
    ASSERT_EQ(calls.size(), callsBefore + 2) << "no retry after the cancel";
    EXPECT_NE(calls.back().body.find(c.wantHistory + R"(,"system")"), std::string::npos)
        << calls.back().body;
    EXPECT_EQ(linesOf(tv::concat("anthropic: turn ", thread, ": turn cancelled")), 1u);
  }
  // The usage line counts what a cancelled stream had used: message_start's
  // 25 input tokens and 1 output token.
  EXPECT_EQ(linesOf("anthropic: turn t0: 1 model calls, 25 input tokens (0 cache read, 0 cache "
                    "write), 1 output tokens"),
            1u);
  EXPECT_EQ(metric(R"(turns_cancelled_total{by="request"})"), 4.0);
  EXPECT_EQ(metric(R"(turns_ended_total{outcome="cancelled"})"), 4.0);
  EXPECT_EQ(metric(R"(turns_ended_total{outcome="end"})"), 4.0);
}

TEST_F(ServiceCancelTest, ACancelForAnotherThreadOrForNoRunningTurnDoesNothing) {
  start();
  model_.script(StreamReply{.events = testkit::textAnswer({"done"})});
  ask("t2", "answered");
  ASSERT_EQ(waitForThread("t2", 5, 1).back(), kEnd);

  // Held before its second fragment.
  model_.script(StreamReply{.events = testkit::textAnswer({"one", "two"}), .holdBefore = 4});
  ask("t1", "held");
  ASSERT_EQ(waitForThread("t1", 3).size(), 3u);
  cancel("agent.anthropic.t2");               // its turn has ended
  cancel("agent.anthropic.t3");               // it never had one
  cancel("agent.anthropic.t1.thinking");      // not a request topic
  cancel("agent.anthropic.t1", "anthropic");  // the service's own echo
  // The reader takes the bus in order: once t4 is answered, the cancels have
  // been handled.
  model_.script(StreamReply{.events = testkit::textAnswer({"four"})});
  ask("t4", "after the cancels");
  ASSERT_EQ(waitForThread("t4", 5, 1).back(), kEnd);
  model_.release();
  EXPECT_EQ(waitForThread("t1", 6, 1),
            (std::vector<std::string>{"thinking", messageOf("user", "held"), deltaOf("one"),
                                      deltaOf("two"), messageOf("assistant", "onetwo"), kEnd}));
  EXPECT_EQ(turnsOf("t2").size(), 5u);
  EXPECT_TRUE(turnsOf("t3").empty());
  for (const std::string& line : log_.lines()) {
    EXPECT_FALSE(line.ends_with(": turn cancelled")) << line;
  }
  EXPECT_EQ(metric(R"(turns_cancelled_total{by="request"})"), 0.0);
}

TEST_F(ServiceCancelTest, UnderInterruptASecondRequestCancelsTheRunningTurnAndThenRuns) {
  start("interrupt");
  model_.script({stallingAnswer({"par", "tial", "never"}, 2),
                 StreamReply{.events = testkit::textAnswer({"ok"})}});
  ask("t1", "q");
  ASSERT_EQ(waitForThread("t1", 4).size(), 4u);
  ask("t1", "next?");
  EXPECT_TRUE(model_.waitForFinishedReplies(1, kWait)) << "the model's connection stayed open";
  EXPECT_EQ(waitForThread("t1", 11, 2),
            (std::vector<std::string>{
                "thinking", messageOf("user", "q"), deltaOf("par"), deltaOf("tial"),
                messageOf("assistant", "partial"), errorOf("turn cancelled"), "thinking",
                messageOf("user", "next?"), deltaOf("ok"), messageOf("assistant", "ok"), kEnd}));
  ASSERT_EQ(model_.requests().size(), 2u);
  EXPECT_NE(model_.requests()[1].body.find(
                R"({"role":"assistant","content":[{"type":"text","text":"partial"}]},)"
                R"({"role":"user","content":[{"type":"text","text":"next?"}]}],"system")"),
            std::string::npos)
      << model_.requests()[1].body;
  EXPECT_EQ(linesOf("anthropic: turn t1: turn cancelled"), 1u);
  EXPECT_EQ(metric(R"(turns_cancelled_total{by="interrupt"})"), 1.0);
}

TEST_F(ServiceCancelTest, UnderRejectASecondRequestIsToldAndTouchesNothing) {
  start("reject");
  model_.script(StreamReply{.events = testkit::textAnswer({"one", "two"}), .holdBefore = 4});
  ask("t1", "q");
  ASSERT_EQ(waitForThread("t1", 3).size(), 3u);
  const std::size_t restCalls = rest_.requests().size();
  ask("t1", "second");
  const std::string busy = errorOf("thread busy: a turn is running (busy_thread: reject)");
  ASSERT_EQ(waitForThread("t1", 4).back(), busy);
  EXPECT_EQ(rest_.requests().size(), restCalls) << "the refused request touched the thread";
  model_.release();
  EXPECT_EQ(waitForThread("t1", 7, 2),
            (std::vector<std::string>{"thinking", messageOf("user", "q"), deltaOf("one"), busy,
                                      deltaOf("two"), messageOf("assistant", "onetwo"), kEnd}));
  EXPECT_EQ(model_.requests().size(), 1u);
  EXPECT_EQ(metric(R"(turns_refused_total{limit="busy_thread"})"), 1.0);

  // Once the turn has ended, the thread takes a request again.
  model_.script(StreamReply{.events = testkit::textAnswer({"three"})});
  ask("t1", "third");
  EXPECT_EQ(waitForThread("t1", 12, 3).back(), kEnd);
}

// The stop with a turn in each state: streaming (with the thread's next turn
// waiting behind it), in a tool call and in a retry wait. Each running turn
// ends as a cancelled one does, with "service stopping"; the waiting turn
// never starts.
TEST_F(ServiceCancelTest, TheStopCancelsEveryRunningTurnAndWaitsForItsLastWords) {
  start();
  model_.setResponder([](const testkit::RecordedRequest& request) -> testkit::ModelReply {
    if (request.body.find(R"("text":"tool me")") != std::string::npos) {
      return StreamReply{
          .events = testkit::toolUseAnswer({}, {ToolUseScript{"toolu_A", "get_status", {}}})};
    }
    if (request.body.find(R"("text":"retry me")") != std::string::npos) {
      return testkit::errorReply(529, "overloaded_error", "Overloaded",
                                 {{"retry-after-ms", "60000"}});
    }
    return stallingAnswer({"par", "tial", "never"}, 2);
  });
  ask("stream", "stream me");
  ask("stream", "waiting");
  ask("tool", "tool me");
  ask("retry", "retry me");
  ASSERT_EQ(waitForThread("stream", 4).size(), 4u);
  ASSERT_EQ(waitForThread("tool", 3).size(), 3u);
  ASSERT_EQ(waitForThread("retry", 2).size(), 2u);
  ASSERT_TRUE(eventually([&] { return toolCalls() == 1; })) << "no tool call";
  ASSERT_TRUE(waitForRetries(1)) << "no retry wait";

  auto stopped = loop_.spawn(service_->stop(kWait));
  ASSERT_EQ(stopped.wait_for(2 * kWait), std::future_status::ready);
  EXPECT_EQ(metric(R"(turns_cancelled_total{by="stop"})"), 3.0);
  // As the process does after the stop: the connection ends at once.
  loop_.call([&] { ctx_->cancel(); });
  ASSERT_EQ(ran_.wait_for(2 * kWait), std::future_status::ready);

  // What was written before the connection ended reaches the hub.
  const std::string stopping = errorOf("service stopping");
  EXPECT_EQ(
      waitForThread("stream", 6, 1),
      (std::vector<std::string>{"thinking", messageOf("user", "stream me"), deltaOf("par"),
                                deltaOf("tial"), messageOf("assistant", "partial"), stopping}));
  EXPECT_EQ(waitForThread("tool", 5, 1),
            (std::vector<std::string>{
                "thinking", messageOf("user", "tool me"), toolEventOf("get_status"),
                R"(agent.tool_call {"tool_name":"get_status","tool_use_id":"toolu_A",)"
                R"("input":{},"output":"service stopping","error":"service stopping"})",
                stopping}));
  EXPECT_EQ(waitForThread("retry", 3, 1),
            (std::vector<std::string>{"thinking", messageOf("user", "retry me"), stopping}));
  EXPECT_EQ(model_.requests().size(), 3u) << "the waiting turn or a retry went to the model";
  EXPECT_TRUE(model_.waitForFinishedReplies(3, kWait))
      << "the stalled stream's connection stayed open";
  for (const char* thread : {"stream", "tool", "retry"}) {
    EXPECT_EQ(linesOf(tv::concat("anthropic: turn ", thread, ": service stopping")), 1u);
  }
}

// Many turns stream while the hub reads nothing, until the outbound queue is
// full and turns wait for room. The stop must still give every running turn
// its last words, queued behind what waits, before it returns: the process
// ends the connection right after it.
TEST_F(ServiceCancelTest, TheStopWaitsForTheLastWordsOfTurnsWaitingForRoomInAFullQueue) {
  constexpr int kThreads = 200;
  std::vector<std::string> fragments;
  for (int i = 0; i < 400; ++i) fragments.push_back(tv::concat(i, ":", std::string(1000, 'x')));
  model_.setDefault(stallingAnswer(fragments, fragments.size()));
  start();
  ASSERT_TRUE(hub_.stallReading(1));
  for (int t = 0; t < kThreads; ++t) ask(tv::concat("m", t), "stream");
  const auto full = [&] {
    const std::string text = scrape();
    return sample(text, "tradevane_agent_outbound_queue_commands") == 256.0 &&
           sample(text, R"(tradevane_agent_turns_started_total)") == double(kThreads);
  };
  for (const auto bound = Clock::now() + 2 * kWait; !full();) {
    ASSERT_LT(Clock::now(), bound) << "the queue did not fill: " << scrape();
    std::this_thread::sleep_for(10ms);
  }

  const Clock::time_point signalled = Clock::now();
  auto stopped = loop_.spawn(service_->stop(2 * kWait));
  ASSERT_TRUE(hub_.resumeReading(1));
  ASSERT_EQ(stopped.wait_for(3 * kWait), std::future_status::ready);
  std::cout
      << "the stop of " << kThreads << " turns in a full queue took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count()
      << " ms\n";
  loop_.call([&] { ctx_->cancel(); });
  ASSERT_EQ(ran_.wait_for(2 * kWait), std::future_status::ready);

  // What was written before the connection ended reaches the hub.
  const auto lastWords = [&] {
    std::map<std::string, std::vector<std::string>> byThread;
    for (const Envelope& env : published()) {
      const std::string thread = env.Topic.substr(env.Topic.find(".m") + 1);
      byThread[thread.substr(0, thread.find('.'))].push_back(describe(env));
    }
    return byThread;
  };
  std::map<std::string, std::vector<std::string>> got;
  for (const auto bound = Clock::now() + kWait;; std::this_thread::sleep_for(50ms)) {
    got = lastWords();
    const bool all = got.size() == kThreads &&
                     std::all_of(got.begin(), got.end(),
                                 [](const auto& thread) { return isEnding(thread.second.back()); });
    if (all || Clock::now() > bound) break;
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [thread, turn] : got) {
    SCOPED_TRACE(thread);
    // A turn the stop found still at the hub's REST API (a slow machine's
    // lot) has published less, but ends the same way.
    ASSERT_FALSE(turn.empty());
    EXPECT_EQ(turn.back(), errorOf("service stopping"));
    EXPECT_EQ(std::count_if(turn.begin(), turn.end(), isEnding), 1);
    // The stored partial answer is what the thread's watchers were sent.
    std::string relayed;
    for (const std::string& p : turn) {
      if (!p.starts_with(R"(change {"data":{"type":"text_delta")")) continue;
      auto event = tv::json::decode<decodedStreamEvent>(
          p.substr(std::string_view(R"(change {"data":)").size(),
                   p.size() - std::string_view(R"(change {"data":)").size() - 1));
      ASSERT_TRUE(event);
      relayed += event->Text;
    }
    if (!relayed.empty()) {
      EXPECT_EQ(turn[turn.size() - 2], messageOf("assistant", relayed));
    }
  }
}

}  // namespace
}  // namespace anthropic
