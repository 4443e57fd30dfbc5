// Whole turns over real sockets: the runner and the scheduler, wired as the
// service wires them, against the fake hub (bus and REST on one port) and
// the fake model. What the hub receives is compared in order and in shape;
// what the model receives shows the conversation the turn built.
#include "cmd/anthropic/turn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "cmd/anthropic/conn.hpp"
#include "cmd/anthropic/publications.hpp"
#include "cmd/anthropic/turnscheduler.hpp"
#include "lib/base/strings.hpp"
#include "support/stored_threads.hpp"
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

constexpr auto kWait = 10s;  // bound of every wait

// One publication as the hub received it, reduced to what a test compares.
struct Published {
  std::string type;
  std::string topic;
  std::string payload;
  friend bool operator==(const Published&, const Published&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Published& p) {
    return out << "{" << p.type << " " << p.topic << " " << p.payload << "}";
  }
};

class TurnTest : public ::testing::Test {
 protected:
  TurnTest()
      : hub_(testkit::FakeHub::Options{
            .http = rest_.handler(),
            .refuseUpgrade = [this](const testkit::Handshake&) { return refuseDials_ ? 503 : 0; },
        }) {
    cfg_.TradevaneWSURL = hub_.busURL();
    cfg_.Anthropic.APIKey = "sk-test";
    cfg_.ToolCallTimeoutMs = 5000;
    cfg_.ReconnectBaseMs = 20;
  }

  void TearDown() override {
    if (!runner_) return;
    loop_.call([&] { ctx_->cancel(); });
    EXPECT_EQ(connDone_.wait_for(kWait), std::future_status::ready);
    // As the service ends: the bus is gone, every turn ends.
    loop_.call([&] { queue_.close(); });
    auto stopped = loop_.spawn(scheduler_->stop(kWait));
    ASSERT_EQ(stopped.wait_for(2 * kWait), std::future_status::ready);
    EXPECT_TRUE(stopped.get()) << "a turn outlived the stop";
    loop_.call([&] {
      conn_.reset();
      scheduler_.reset();
      runner_.reset();
      model_client_.reset();
      publications_.reset();
      toolBox_.reset();
      threadStore_.reset();
      hubREST_.reset();
    });
  }

  // Connects to the hub and makes the runner with the configuration as it
  // is now.
  void start(std::string systemPrompt = "Be brief.", std::vector<AgentTool> tools = {}) {
    loop_.call([&] {
      ctx_ = tv::Context::background(loop_.executor()).withCancel();
      publications_ = std::make_unique<turnPublications>(queue_, cfg_.Name, cfg_.ThreadTTLSeconds);
      hubREST_ = std::make_unique<restClient>(newRESTClient(hub_.busURL(), ""));
      threadStore_ = std::make_unique<hubThreadStore>(*hubREST_);
      toolBox_ = std::make_unique<hubToolBox>(*hubREST_, cfg_.ReplayToolMaxLimit);
      model_client_ = newModelClient(cfg_, {.baseURL = model_.baseURL(), .retryBase = 5ms});
      auto made = newAgentTurnRunner(cfg_,
                                     {.publisher = *publications_,
                                      .thread = *threadStore_,
                                      .tools = *toolBox_,
                                      .model = *model_client_,
                                      .observer = silentTurnObserver()},
                                     std::move(systemPrompt), std::move(tools));
      ASSERT_TRUE(made) << made.error().message();
      runner_ = std::move(*made);
      scheduler_ =
          std::make_unique<turnScheduler>(queue_, turnScheduler::Limits{.handover = handover_});
      conn_ = newConn(queue_, cfg_.Name, nullptr);
    });
    connDone_ = loop_.spawn(conn_->reconnectLoop(*ctx_, cfg_));
    ASSERT_TRUE(hub_.waitForFrames(1, kWait)) << "no subscription";
  }

  // A turn as the service runs one: admitted, run in the thread's turn
  // under `ctx` (the fixture's when none), then handed over.
  std::future<tv::Result<void>> startTurn(std::string thread, std::string text,
                                          std::string model = "",
                                          std::optional<tv::Context> ctx = std::nullopt) {
    return loop_.spawn([](TurnTest& t, std::string threadID, std::string userText,
                          std::string asked,
                          tv::Context under) -> boost::asio::awaitable<tv::Result<void>> {
      auto admitted = t.scheduler_->admit(threadID);
      if (!admitted) co_return tv::fail(admitted.error().message);
      std::optional<tv::Context> turnCtx = co_await admitted->turn(under);
      if (!turnCtx) co_return tv::fail("the turn never started");
      tv::Result<void> done =
          co_await t.runner_->runTurn(std::move(*turnCtx), threadID, userText, asked);
      co_await admitted->handOver();
      co_return done;
    }(*this, std::move(thread), std::move(text), std::move(model), ctx ? *ctx : *ctx_));
  }

  tv::Result<void> turn(std::string thread, std::string text, std::string model = "") {
    auto done = startTurn(std::move(thread), std::move(text), std::move(model));
    if (done.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the turn did not end within " << kWait.count() << " s";
      return tv::fail("did not end");
    }
    return done.get();
  }

  // Every envelope published so far, in order (the subscription left out).
  std::vector<Envelope> envelopes() const {
    std::vector<Envelope> out;
    for (const testkit::Frame& frame : hub_.frames()) {
      auto command = tv::json::decode<ClientCmd>(frame.text);
      EXPECT_TRUE(command) << frame.text;
      if (command && command->Cmd == "pub" && command->Body) out.push_back(*command->Body);
    }
    return out;
  }

  // Waits until `count` envelopes have arrived and returns them reduced.
  std::vector<Published> published(std::size_t count) const {
    EXPECT_TRUE(hub_.waitForFrames(count + 1, kWait)) << "fewer than " << count << " publications";
    std::vector<Published> out;
    for (const Envelope& env : envelopes()) out.push_back({env.Type, env.Topic, env.Payload.text});
    return out;
  }

  // The JSON of the n-th request the model received.
  std::string modelRequest(std::size_t n) const {
    const auto all = model_.requests();
    return n < all.size() ? all[n].body : "<no request>";
  }

  static Published thinking() {
    return {"changes", "agent.anthropic.t1.thinking", R"({"data":null})"};
  }
  static Published message(const char* role, const char* text) {
    return {"agent.message", "agent.t1",
            tv::concat(R"({"role":")", role, R"(","text":")", text, "\"}")};
  }
  static Published change(std::string data) {
    return {"changes", "changes.service.anthropic.t1", tv::concat(R"({"data":)", data, "}")};
  }
  static Published delta(const char* text) {
    return change(tv::concat(R"({"type":"text_delta","text":")", text, "\"}"));
  }
  static Published toolEvent(const char* name) {
    return change(tv::concat(R"({"type":"tool_call","tool_name":")", name, "\"}"));
  }
  static Published end() { return change(R"({"type":"end"})"); }
  static Published error(const std::string& text) {
    return change(tv::concat(R"({"type":"error","error":")", text, "\"}"));
  }

  testkit::FakeRest rest_;
  // While set, the hub answers every dial with 503; its REST API goes on.
  std::atomic<bool> refuseDials_ = false;
  testkit::FakeHub hub_;
  testkit::FakeModel model_;
  Config cfg_;
  testkit::LoopThread loop_;  // after what the loop touches: it stops first
  // Contexts and I/O objects go before the loop.
  std::optional<tv::Context> ctx_;
  // How long a thread is held for what its turn published; set before start().
  std::chrono::milliseconds handover_{5000};
  // Built as the service builds them, in start().
  outboundQueue queue_;
  std::unique_ptr<turnPublications> publications_;
  // Its pooled connections go before the loop: reset on it in TearDown.
  std::unique_ptr<restClient> hubREST_;
  std::unique_ptr<hubThreadStore> threadStore_;
  std::unique_ptr<hubToolBox> toolBox_;
  std::unique_ptr<apiModelClient> model_client_;
  std::unique_ptr<agentTurnRunner> runner_;
  std::unique_ptr<turnScheduler> scheduler_;
  std::unique_ptr<conn> conn_;
  std::future<void> connDone_;
};

TEST_F(TurnTest, APlainAnswerIsPublishedInOrder) {
  start();
  model_.script(StreamReply{.events = testkit::textAnswer({"Hel", "lo"})});
  ASSERT_TRUE(turn("t1", "Hi there"));
  EXPECT_EQ(published(6),
            (std::vector<Published>{thinking(), message("user", "Hi there"), delta("Hel"),
                                    delta("lo"), message("assistant", "Hello"), end()}));

  // Envelope members beyond type, topic and payload.
  const std::vector<Envelope> all = envelopes();
  std::set<std::string> ids;
  std::int64_t lastTS = 0;
  for (const Envelope& env : all) {
    ids.insert(env.ID);
    EXPECT_EQ(env.ID.size(), 20u);
    EXPECT_EQ(env.Version, "1.1");
    EXPECT_EQ(env.Source, "anthropic");
    EXPECT_GE(env.TS, lastTS);
    lastTS = env.TS;
    const bool durable = env.Type == "agent.message";
    EXPECT_EQ(env.Durable, durable) << env.Type;
    EXPECT_EQ(env.TTL, durable ? 2592000 : 0);
    EXPECT_EQ(env.PersistentMeta.size(), durable ? 2u : 0u);
  }
  EXPECT_EQ(ids.size(), all.size()) << "every envelope has its own id";
  EXPECT_EQ(all[1].PersistentMeta.at("role"), tv::json::Value("user"));
  EXPECT_EQ(all[1].PersistentMeta.at("thread_id"), tv::json::Value("t1"));
  EXPECT_EQ(all[4].PersistentMeta.at("role"), tv::json::Value("assistant"));

  // The touch came first, then the history.
  const auto rest = rest_.requests();
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest[0].method + " " + rest[0].path, "POST /threads/t1/touch");
  EXPECT_EQ(rest[1].method + " " + rest[1].path, "GET /threads/t1/messages");

  // The model got the system prompt and the default model.
  EXPECT_NE(modelRequest(0).find(R"("model":"claude-opus-5","max_tokens":4096)"),
            std::string::npos);
  EXPECT_NE(modelRequest(0).find(R"("system":[{"type":"text","text":"Be brief."}])"),
            std::string::npos);
}

TEST_F(TurnTest, TwoTextBlocksMakeOneAnswer) {
  start();
  model_.script(
      StreamReply{.events = {testkit::messageStart(), testkit::textBlockStart(0),
                             testkit::textDelta(0, "First."), testkit::textDelta(0, ""),
                             testkit::blockStop(0), testkit::textBlockStart(1),
                             testkit::textDelta(1, " Second."), testkit::blockStop(1),
                             testkit::messageDelta("end_turn", 4), testkit::messageStop()}});
  ASSERT_TRUE(turn("t1", "hi"));
  EXPECT_EQ(published(6), (std::vector<Published>{thinking(), message("user", "hi"),
                                                  delta("First."), delta(" Second."),
                                                  message("assistant", "First. Second."), end()}));
}

TEST_F(TurnTest, ToolsRunInOrderAndTheirResultsGoBackTogether) {
  cfg_.ThreadTTLSeconds = 0;
  start();
  rest_.answer("GET", "/status", testkit::jsonAnswer(R"({"ok":true})"));
  model_.script({StreamReply{.events = testkit::toolUseAnswer(
                                 {"Checking."},
                                 {ToolUseScript{"toolu_A", "get_status", {}},
                                  ToolUseScript{"toolu_B", "no_such_tool", {R"({"x":)", "1}"}}})},
                 StreamReply{.events = testkit::textAnswer({"All good."})}});
  ASSERT_TRUE(turn("t1", "status?", "claude-other"));

  const std::string notKnown = R"(unknown tool \"no_such_tool\")";
  EXPECT_EQ(
      published(11),
      (std::vector<Published>{
          thinking(),
          message("user", "status?"),
          delta("Checking."),
          message("assistant", "Checking."),
          toolEvent("get_status"),
          {"agent.tool_call", "agent.t1",
           R"({"tool_name":"get_status","tool_use_id":"toolu_A","input":{},"output":"{\n  \"ok\": true\n}"})"},
          toolEvent("no_such_tool"),
          {"agent.tool_call", "agent.t1",
           tv::concat(
               R"({"tool_name":"no_such_tool","tool_use_id":"toolu_B","input":{"x":1},"output":")",
               notKnown, R"(","error":")", notKnown, "\"}")},
          delta("All good."),
          message("assistant", "All good."),
          end()}));
  for (const Envelope& env : envelopes()) {
    if (env.Durable) {
      EXPECT_EQ(env.TTL, 0) << "a TTL of 0 is left out";
    }
  }

  ASSERT_EQ(model_.requests().size(), 2u);
  const std::string second = modelRequest(1);
  EXPECT_NE(second.find(R"("model":"claude-other")"), std::string::npos);
  EXPECT_NE(
      second.find(
          R"({"role":"assistant","content":[{"type":"text","text":"Checking."},)"
          R"({"type":"tool_use","id":"toolu_A","name":"get_status","input":{}},)"
          R"({"type":"tool_use","id":"toolu_B","name":"no_such_tool","input":{"x":1}}]},)"
          R"({"role":"user","content":[)"
          R"({"type":"tool_result","tool_use_id":"toolu_A","content":[{"type":"text","text":"{\n  \"ok\": true\n}"}],"is_error":false},)"
          R"({"type":"tool_result","tool_use_id":"toolu_B","content":[{"type":"text","text":")" +
          notKnown + R"("}],"is_error":true}]}])"),
      std::string::npos)
      << second;
}

TEST_F(TurnTest, ToolUsesWithoutTheToolUseStopAreNotRun) {
  start();
  model_.script(
      {StreamReply{.events = testkit::toolUseAnswer(
                       {}, {ToolUseScript{"toolu_A", "get_status", {}}}, "max_tokens")},
       // "tool_use" without a completed block: the block never stops.
       StreamReply{.events = {testkit::messageStart(),
                              testkit::toolUseBlockStart(0, "toolu_B", "get_status"),
                              testkit::messageDelta("tool_use", 3), testkit::messageStop()}}});
  ASSERT_TRUE(turn("t1", "a"));
  ASSERT_TRUE(turn("t1", "b"));
  const std::vector<Published> all = published(6);
  EXPECT_EQ(all, (std::vector<Published>{thinking(), message("user", "a"), end(), thinking(),
                                         message("user", "b"), end()}));
  EXPECT_EQ(model_.requests().size(), 2u);
}

TEST_F(TurnTest, TwentyFiveRoundsAndNoAnswerEndTheTurn) {
  start();
  model_.setResponder([](const testkit::RecordedRequest&) -> testkit::ModelReply {
    return StreamReply{.events = testkit::toolUseAnswer({}, {ToolUseScript{"", "get_status", {}}})};
  });
  const tv::Result<void> done = turn("t1", "loop");
  const std::string text = "anthropic: exceeded 25 tool-use rounds without a final answer";
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), text);
  EXPECT_EQ(model_.requests().size(), 25u);
  const std::vector<Published> all = published(2 + 25 * 2 + 1);
  ASSERT_EQ(all.size(), 53u);
  EXPECT_EQ(all[all.size() - 3], toolEvent("get_status")) << "the 25th answer's tools ran";
  EXPECT_EQ(all.back(), error(text));
}

TEST_F(TurnTest, FailuresBeforeTheModel) {
  start();
  rest_.answer("POST", "/threads/t1/touch", testkit::RestAnswer{.status = 500});
  const tv::Result<void> touched = turn("t1", "hi");
  ASSERT_FALSE(touched);
  EXPECT_EQ(touched.error().message(), "touch thread: POST /threads/t1/touch: status 500");

  rest_.answer("GET", "/threads/t2/messages", testkit::RestAnswer{.status = 503});
  const tv::Result<void> loaded = turn("t2", "hi");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "load history: GET /threads/t2/messages: status 503");
  const std::vector<Published> all = published(2);
  ASSERT_EQ(all.size(), 2u) << "a failed touch publishes nothing";
  EXPECT_EQ(all[0].topic, "agent.anthropic.t2.thinking");
  EXPECT_EQ(
      all[1],
      (Published{"changes", "changes.service.anthropic.t2",
                 R"({"data":{"type":"error","error":"GET /threads/t2/messages: status 503"}})"}));
  EXPECT_TRUE(model_.requests().empty());
}

TEST_F(TurnTest, AModelFailureAfterFragmentsKeepsThem) {
  start();
  model_.script(StreamReply{.events = testkit::textAnswer({"par", "tial", "!"}),
                            .end = testkit::StreamEnd::error,
                            .endAfter = 5});
  const tv::Result<void> done = turn("t1", "hi");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "anthropic: stream error: overloaded_error: Overloaded");
  EXPECT_EQ(published(5), (std::vector<Published>{thinking(), message("user", "hi"), delta("par"),
                                                  delta("tial"), error(done.error().message())}));
}

TEST_F(TurnTest, TheNextTurnSeesTheStoredHistory) {
  struct Case {
    const char* what;
    std::string stored;  // the thread's messages as the hub answers them
    std::string want;    // the conversation the model gets
  };
  const std::string toolUse =
      R"({"role":"assistant","content":[{"type":"tool_use","id":"u1","name":"get_status","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"u1","content":[{"type":"text","text":"ok"}],"is_error":false}]},)";
  const std::string endsWithA1 = R"({"role":"assistant","content":[{"type":"text","text":"a1"}]},)"
                                 R"({"role":"user","content":[{"type":"text","text":"q2"}]}])";
  const Case cases[] = {
      {"a question, a tool call and an answer",
       R"([{"type":"agent.message","payload":{"role":"user","text":"q1"}},)"
       R"({"type":"agent.tool_call","payload":{"tool_name":"get_status","tool_use_id":"u1","input":null,"output":"ok"}},)"
       R"({"type":"agent.message","payload":{"role":"assistant","text":"a1"}}])",
       tv::concat(R"("messages":[{"role":"user","content":[{"type":"text","text":"q1"}]},)",
                  toolUse, endsWithA1)},
      // A blank question stored before such requests were refused, and an
      // assistant message whose text is empty before its tool call.
      {"blank texts are left out, and messages left without blocks",
       R"([{"type":"agent.message","payload":{"role":"user","text":"q0"}},)"
       R"({"type":"agent.message","payload":{"role":"assistant","text":"a0"}},)"
       R"({"type":"agent.message","payload":{"role":"user","text":" \n "}},)"
       R"({"type":"agent.message","payload":{"role":"user","text":"q1"}},)"
       R"({"type":"agent.message","payload":{"role":"assistant","text":""}},)"
       R"({"type":"agent.tool_call","payload":{"tool_name":"get_status","tool_use_id":"u1","input":{},"output":"ok"}},)"
       R"({"type":"agent.message","payload":{"role":"assistant","text":"a1"}}])",
       tv::concat(R"("messages":[{"role":"user","content":[{"type":"text","text":"q0"}]},)",
                  R"({"role":"assistant","content":[{"type":"text","text":"a0"}]},)",
                  R"({"role":"user","content":[{"type":"text","text":"q1"}]},)", toolUse,
                  endsWithA1)},
  };
  start();
  std::size_t call = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rest_.answer("GET", "/threads/t1/messages", testkit::jsonAnswer(c.stored));
    model_.script(StreamReply{.events = testkit::textAnswer({"a2"})});
    ASSERT_TRUE(turn("t1", "q2"));
    EXPECT_NE(modelRequest(call).find(c.want), std::string::npos) << modelRequest(call);
    ++call;
  }
}

TEST_F(TurnTest, PublishingFailuresAreLoggedAndTheTurnGoesOn) {
  testkit::LogCapture log;
  start();
  auto published1 = loop_.spawn([](turnPublications& out) -> boost::asio::awaitable<void> {
    co_await out.publishToolCall("t1", "u1", "get_status", "{bad", "out", "");
    co_await out.publishToolCall("t1", "u2", "get_status", "", "", "");
  }(*publications_));
  ASSERT_EQ(published1.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(
      log.waitForLinesStartingWith("anthropic: agent: marshal agent.tool_call: ", 1, kWait));
  const std::vector<Published> all = published(1);
  ASSERT_EQ(all.size(), 1u) << "only the second call is published";
  EXPECT_EQ(all[0].payload, R"({"tool_name":"get_status","tool_use_id":"u2","input":null})")
      << "empty input is null, empty output and error are left out";
}

TEST_F(TurnTest, TurnsOfOneThreadWaitAndOthersDoNot) {
  start();
  // The first question's answer never comes; the others are answered at once.
  model_.setResponder([](const testkit::RecordedRequest& request) -> testkit::ModelReply {
    if (request.body.find(R"("text":"first")") != std::string::npos) {
      return StreamReply{.events = testkit::textAnswer({"never"}), .delay = 1h};
    }
    const bool second = request.body.find(R"("text":"second")") != std::string::npos;
    return StreamReply{.events = testkit::textAnswer({second ? "two" : "nine"})};
  });
  const tv::Context firstCtx = loop_.call([&] { return ctx_->withCancel(); });
  auto first = startTurn("t1", "first", "", firstCtx);
  ASSERT_TRUE(model_.waitForRequests(1, kWait));
  auto second = startTurn("t1", "second");
  auto other = startTurn("t9", "other");
  ASSERT_EQ(other.wait_for(kWait), std::future_status::ready) << "another thread is not held up";
  EXPECT_TRUE(other.get());

  const auto callsOf = [&](std::string_view thread) {
    std::vector<std::string> calls;
    for (const auto& r : rest_.requests()) {
      if (r.path.starts_with(tv::concat("/threads/", thread, "/"))) calls.push_back(r.method);
    }
    return calls;
  };
  EXPECT_EQ(callsOf("t1"), (std::vector<std::string>{"POST", "GET"}))
      << "the second turn of t1 has not touched its thread";
  EXPECT_EQ(loop_.call([&] { return scheduler_->threadCount(); }), 1u);

  loop_.call([&] { firstCtx.cancel(); });
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(first.get());
  ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(callsOf("t1"), (std::vector<std::string>{"POST", "GET", "POST", "GET"}));
  EXPECT_EQ(loop_.call([&] { return scheduler_->threadCount(); }), 0u)
      << "the lock table is empty again";
}

TEST_F(TurnTest, ARequestWithoutTextTouchesNothingStoresNothingAndGetsAnError) {
  start();
  model_.script(StreamReply{.events = testkit::textAnswer({"Hi."})});
  // Empty (a null payload decodes so too), ASCII and Unicode white space.
  const char* const blanks[] = {"", "   ", "\t\r\n", "\xe3\x80\x80\xc2\xa0"};
  for (const char* text : blanks) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    const tv::Result<void> refused = turn("t1", text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kEmptyRequestText);
  }
  ASSERT_TRUE(turn("t1", "hello"));
  const Published refusal = error(std::string(kEmptyRequestText));
  EXPECT_EQ(published(9), (std::vector<Published>{refusal, refusal, refusal, refusal, thinking(),
                                                  message("user", "hello"), delta("Hi."),
                                                  message("assistant", "Hi."), end()}));
  const auto rest = rest_.requests();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest[0].method + " " + rest[0].path, "POST /threads/t1/touch")
      << "the refused requests touched nothing";
  EXPECT_EQ(model_.requests().size(), 1u);
}

TEST_F(TurnTest, AToolOutputOverTheLimitIsCutBeforeItIsPublishedOrSent) {
  cfg_.ToolResultMaxBytes = 65;
  start();
  std::string accents;
  for (int i = 0; i < 500; ++i) accents += "\xc3\xa9";
  rest_.answer("GET", "/status", testkit::jsonAnswer(tv::concat(R"({"k":")", accents, "\"}")));
  model_.script({StreamReply{.events = testkit::toolUseAnswer(
                                 {}, {ToolUseScript{"toolu_A", "get_status", {}}})},
                 StreamReply{.events = testkit::textAnswer({"ok"})}});
  ASSERT_TRUE(turn("t1", "status?"));

  // The rendered answer opens with 10 bytes before the accents, so byte 65
  // falls inside one: the cut keeps 64.
  const std::string rendered = tv::concat("{\n  \"k\": \"", accents, "\"\n}");
  const std::string want = tv::concat(
      rendered.substr(0, 64), "\n[tool output cut: ", rendered.size() - 64, " bytes left out]");
  // The turn ends once its publications are written; the hub reads them a
  // moment later: thinking, the question, the tool's event and call, one
  // fragment, the answer and the end.
  ASSERT_TRUE(hub_.waitForFrames(1 + 7, kWait)) << "fewer than 7 publications";
  std::optional<AgentToolCallPayload> call;
  for (const Envelope& env : envelopes()) {
    if (env.Type == "agent.tool_call") {
      auto decoded = decodePayload<AgentToolCallPayload>(env.Payload);
      ASSERT_TRUE(decoded);
      call = *decoded;
    }
  }
  ASSERT_TRUE(call) << "no agent.tool_call published";
  EXPECT_EQ(call->Output, want);
  const std::string sent = *tv::json::encode(want);
  EXPECT_NE(modelRequest(1).find(tv::concat(R"("content":[{"type":"text","text":)", sent, "}]")),
            std::string::npos)
      << modelRequest(1);
}

// Against a model whose context is 200,000 tokens, a thread of 40 messages
// with 256 KiB tool outputs: the request the count of messages alone allows
// is refused, as the model API refuses it; the turn sends the last turns
// that fit and answers.
TEST_F(TurnTest, ALongThreadIsSentWithinTheModelsContext) {
  start();
  model_.setContextLimit({.tokens = 200000});
  const std::vector<Envelope> stored = testsupport::turnsWithOutputs(10, 256 * 1024);
  rest_.answer("GET", "/threads/t1/messages", testkit::jsonAnswer(testsupport::threadJSON(stored)));

  // The coroutine's parameters live in its frame; a lambda's captures would not.
  auto byCountAlone = loop_.spawn(
      [](const agentTurnRunner& runner, modelClient& model, tv::Context ctx, std::int64_t max,
         const std::vector<Envelope>& thread) -> boost::asio::awaitable<tv::Result<void>> {
        tv::messages::MessageRequest params =
            runner.buildParams(trimHistory(reconstructMessages(thread), max), "");
        params.messages.push_back({"user", {tv::messages::ContentBlock::textBlock("now?")}});
        tv::Result<std::unique_ptr<modelAnswer>> answer =
            co_await model.createStream(ctx, params, nullptr);
        if (!answer) co_return tv::fail(std::move(answer.error()));
        co_return tv::Result<void>{};
      }(*runner_, *model_client_, *ctx_, cfg_.MaxHistoryMessages, stored));
  ASSERT_EQ(byCountAlone.wait_for(kWait), std::future_status::ready);
  const tv::Result<void> refused = byCountAlone.get();
  ASSERT_FALSE(refused) << "the model took the whole thread";
  EXPECT_TRUE(testkit::Pattern(R"(anthropic: status 400: invalid_request_error: prompt is too )"
                               R"(long: \d+ tokens > 200000 maximum)")
                  .match(refused.error().message()))
      << refused.error().message();
  EXPECT_TRUE(promptTooLong(refused.error()));

  model_.script(StreamReply{.events = testkit::textAnswer({"ok"})});
  ASSERT_TRUE(turn("t1", "now?"));
  ASSERT_EQ(model_.requests().size(), 2u);
  std::vector<std::string> want = testsupport::turnLines(8, 256 * 1024);
  const std::vector<std::string> last = testsupport::turnLines(9, 256 * 1024);
  want.insert(want.end(), last.begin(), last.end());
  want.push_back("user now?");
  EXPECT_EQ(testsupport::conversationOf(modelRequest(1)), want);
}

// A model that counts half as many bytes a token as the service estimates:
// it refuses the first request, and the call is made once more with the
// history its counts leave room for.
TEST_F(TurnTest, AModelThatCountsMoreIsAskedOnceMoreWithAShorterHistory) {
  start();
  model_.setContextLimit({.tokens = 200000, .bytesPerToken = 2});
  rest_.answer(
      "GET", "/threads/t1/messages",
      testkit::jsonAnswer(testsupport::threadJSON(testsupport::turnsWithOutputs(5, 100 * 1024))));
  model_.script(StreamReply{.events = testkit::textAnswer({"ok"})});
  ASSERT_TRUE(turn("t1", "now?"));
  const std::vector<testkit::RecordedRequest> requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<std::string> first = testsupport::conversationOf(requests[0].body);
  const std::vector<std::string> second = testsupport::conversationOf(requests[1].body);
  EXPECT_EQ(first.front(), "user q0");
  EXPECT_LT(second.size(), first.size());
  EXPECT_TRUE(second.front().starts_with("user q")) << second.front();
  EXPECT_EQ(second.back(), "user now?");
  EXPECT_LE(requests[1].body.size(), 2u * 200000) << "within what the model counts";
  const std::vector<Published> got = published(5);
  EXPECT_EQ(got.back(), end());
}

TEST_F(TurnTest, ASilentModelFailsTheTurnAtTheIdleLimitAndFreesTheThread) {
  cfg_.Anthropic.StreamIdleTimeoutMs = 300;
  start();
  model_.script({StreamReply{.events = testkit::textAnswer({"never"}),
                             .end = testkit::StreamEnd::stall,
                             .endAfter = 0},
                 StreamReply{.events = testkit::textAnswer({"back"})}});
  const tv::Result<void> silent = turn("t1", "hi");
  ASSERT_FALSE(silent);
  const std::string text = "anthropic: read response body: no byte for 300 ms (idle time limit)";
  EXPECT_EQ(silent.error().message(), text);
  ASSERT_TRUE(turn("t1", "again"));
  EXPECT_EQ(published(8),
            (std::vector<Published>{thinking(), message("user", "hi"), error(text), thinking(),
                                    message("user", "again"), delta("back"),
                                    message("assistant", "back"), end()}));
}

// An idle limit too long for the clock's nanoseconds waits for ever; it
// does not wrap around into a limit of half a millisecond.
TEST_F(TurnTest, AnIdleLimitTooLongForTheClockWaitsForEver) {
  cfg_.Anthropic.StreamIdleTimeoutMs = 18446744073710;
  start();
  model_.script(StreamReply{.events = testkit::textAnswer({"slow", "ly"}), .eventDelay = 20ms});
  const tv::Result<void> done = turn("t1", "hi");
  ASSERT_TRUE(done) << done.error().message();
}

// anthropic.call_max_ms bounds a model call from its request to the end of
// its answer, whatever keeps it going: a trickle of events that never
// leaves the stream idle, or a retry's long wait. Past it the call fails
// as a cut stream does: what was relayed stays, an "error" event follows.
TEST_F(TurnTest, AModelCallEndsAtItsTimeLimit) {
  cfg_.Anthropic.CallMaxMs = 300;
  start();
  struct Case {
    const char* what;
    testkit::ModelReply reply;
    std::vector<Published> wantFirst;
  };
  // The first fragment at once, then an event every 50 ms for five seconds.
  std::vector<std::string> fragments(100, "x");
  fragments[0] = "first";
  std::vector<testkit::SseEvent> trickle = testkit::textAnswer(fragments);
  const auto first = std::ranges::find_if(trickle, [](const testkit::SseEvent& e) {
    return e.data.find("first") != std::string::npos;
  });
  ASSERT_NE(first, trickle.end());
  for (auto later = std::next(first); later != trickle.end(); ++later) later->delay = 50ms;
  const Case cases[] = {
      {"a trickle that is never idle",
       StreamReply{.events = trickle},
       {thinking(), message("user", "hi"), delta("first")}},
      {"a retry asked for after five seconds",
       testkit::errorReply(529, "overloaded_error", "Overloaded", {{"retry-after-ms", "5000"}}),
       {thinking(), message("user", "hi")}},
  };
  const std::string limit = "anthropic: model call longer than 300 ms (anthropic.call_max_ms)";
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_.script(c.reply);
    const tv::Result<void> done = turn("t1", "hi");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), limit);
    // The turn's publications up to its error event, which ends them.
    std::vector<Published> turnOnly;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      const std::vector<Published> all = published(seen + 1);
      const auto ended =
          std::find(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end(), error(limit));
      if (ended != all.end()) {
        turnOnly.assign(all.begin() + static_cast<std::ptrdiff_t>(seen), std::next(ended));
        seen = static_cast<std::size_t>(std::distance(all.begin(), ended)) + 1;
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no error event";
      std::this_thread::sleep_for(10ms);
    }
    // A fragment or two more may have come before the limit.
    std::erase(turnOnly, delta("x"));
    std::vector<Published> want = c.wantFirst;
    want.push_back(error(limit));
    EXPECT_EQ(turnOnly, want);
  }
}

TEST_F(TurnTest, AnAnswerCutBeforeMessageStopFailsAndItsToolsDoNotRun) {
  start();
  std::vector<testkit::SseEvent> cut =
      testkit::toolUseAnswer({"Checking."}, {ToolUseScript{"toolu_A", "get_status", {}}});
  cut.pop_back();
  model_.script(StreamReply{.events = cut});
  const tv::Result<void> done = turn("t1", "hi");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "anthropic: stream ended before message_stop");
  EXPECT_EQ(published(4),
            (std::vector<Published>{thinking(), message("user", "hi"), delta("Checking."),
                                    error(done.error().message())}));
  EXPECT_EQ(model_.requests().size(), 1u);
}

TEST_F(TurnTest, AToolUseWhoseInputIsNullGoesBackAsTheEmptyObject) {
  start();
  model_.script(
      {StreamReply{
           .events =
               {testkit::messageStart(),
                {.name = "content_block_start",
                 .data =
                     R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_N","name":"get_status","input":null}})"},
                testkit::blockStop(0),
                testkit::messageDelta("tool_use", 3),
                testkit::messageStop()}},
       StreamReply{.events = testkit::textAnswer({"ok"})}});
  ASSERT_TRUE(turn("t1", "status?"));
  ASSERT_EQ(model_.requests().size(), 2u);
  EXPECT_NE(
      modelRequest(1).find(R"({"type":"tool_use","id":"toolu_N","name":"get_status","input":{}})"),
      std::string::npos)
      << modelRequest(1);
}

// A turn whose model asks for a tool while the bus is down: the hub ends
// the connection while the answer is held back and refuses every redial,
// but its REST API answers. The turn's publications wait in the outbound
// queue (far fewer than it holds) while the tool runs and the model is asked
// again; once a dial is taken, everything arrives in order.
class HubAwayTest : public TurnTest {
 protected:
  void toolTurnWhileTheHubIsAway(std::size_t fragments) {
    cfg_.ReconnectMaxMs = 100;
    start();
    rest_.answer("GET", "/status", testkit::jsonAnswer(R"({"ok":true})"));
    const std::vector<std::string> lead(fragments, "x");
    model_.script({StreamReply{.events = testkit::toolUseAnswer(
                                   lead, {ToolUseScript{"toolu_A", "get_status", {}}}),
                               .holdBefore = 0},
                   StreamReply{.events = testkit::textAnswer({"Fine."})}});
    auto done = startTurn("t1", "status?");
    ASSERT_TRUE(model_.waitForRequests(1, kWait));
    ASSERT_TRUE(hub_.waitForFrames(3, kWait)) << "no thinking signal and user message";

    refuseDials_ = true;
    ASSERT_TRUE(hub_.drop());
    ASSERT_TRUE(hub_.waitForHandshakes(3, kWait)) << "the service did not dial again";
    model_.release();
    ASSERT_TRUE(model_.waitForRequests(2, kWait))
        << "the tool call and the next model call waited for the bus";
    const auto rest = rest_.requests();
    EXPECT_EQ(std::count_if(rest.begin(), rest.end(),
                            [](const testkit::RecordedRequest& r) { return r.path == "/status"; }),
              1);
    EXPECT_EQ(hub_.frameCount(), 3u) << "the bus was down all along";

    refuseDials_ = false;
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(done.get());
    std::vector<Published> want{thinking(), message("user", "status?")};
    for (std::size_t i = 0; i < fragments; ++i) want.push_back(delta("x"));
    if (fragments > 0) {
      want.push_back(message("assistant", std::string(fragments, 'x').c_str()));
    }
    want.push_back(toolEvent("get_status"));
    want.push_back(
        {"agent.tool_call", "agent.t1",
         R"({"tool_name":"get_status","tool_use_id":"toolu_A","input":{},"output":"{\n  \"ok\": true\n}"})"});
    for (const Published& p : {delta("Fine."), message("assistant", "Fine."), end()}) {
      want.push_back(p);
    }
    // Two subscriptions besides the publications.
    ASSERT_TRUE(hub_.waitForFrames(want.size() + 2, kWait)) << "not everything arrived";
    EXPECT_EQ(published(want.size()), want);
  }
};

TEST_F(HubAwayTest, AToolRunsWithoutTextWhileTheBusIsDown) {
  toolTurnWhileTheHubIsAway(0);
}

TEST_F(HubAwayTest, AToolRunsAfterManyFragmentsWhileTheBusIsDown) {
  toolTurnWhileTheHubIsAway(200);
}

// The thread's lock goes to the next turn once the hub has what the turn
// before it published: its history then holds the earlier answer.
TEST_F(TurnTest, TheNextTurnLoadsTheThreadOnceThePreviousAnswerReachedTheHub) {
  cfg_.ReconnectMaxMs = 100;
  handover_ = std::chrono::hours(1);
  start();
  // For each history load of t1: how many "end" events the hub had then.
  std::mutex mutex;
  std::vector<std::size_t> endsAtLoad;
  // The service hands the thread on once its socket took the "end"; the
  // hub's reader records it a moment later, on a thread of its own, so the
  // n-th load gives the reader up to a second to have the n - 1 ends before
  // it counts.
  rest_.answer("GET", "/threads/t1/messages", [&](const testkit::RecordedRequest&) {
    const auto countEnds = [&] {
      std::size_t ends = 0;
      for (const testkit::Frame& frame : hub_.frames()) {
        if (frame.text.find(R"({"type":"end"})") != std::string::npos) ++ends;
      }
      return ends;
    };
    const std::size_t earlier = [&] {
      std::lock_guard lock(mutex);
      return endsAtLoad.size();
    }();
    std::size_t ends = countEnds();
    for (const auto bound = std::chrono::steady_clock::now() + 1s;
         ends < earlier && std::chrono::steady_clock::now() < bound; ends = countEnds()) {
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mutex);
    endsAtLoad.push_back(ends);
    return testkit::jsonAnswer("[]");
  });
  model_.script({StreamReply{.events = testkit::textAnswer({"one"}), .holdBefore = 0},
                 StreamReply{.events = testkit::textAnswer({"two"})}});
  auto first = startTurn("t1", "first");
  ASSERT_TRUE(model_.waitForRequests(1, kWait));
  auto second = startTurn("t1", "second");
  ASSERT_TRUE(hub_.waitForFrames(3, kWait)) << "no thinking signal and user message";

  // The first answer ends while the bus is down: its last publications wait.
  refuseDials_ = true;
  ASSERT_TRUE(hub_.drop());
  ASSERT_TRUE(hub_.waitForHandshakes(3, kWait)) << "the service did not dial again";
  model_.release();
  ASSERT_TRUE(model_.waitForFinishedReplies(1, kWait));
  // A bound, not a measurement: a thread handed on at the end of the turn
  // is touched again well within it.
  EXPECT_FALSE(rest_.waitForRequests(3, 2s))
      << "the second turn touched the thread before the first answer reached the hub";

  refuseDials_ = false;
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(first.get());
  ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(second.get());
  std::lock_guard lock(mutex);
  EXPECT_EQ(endsAtLoad, (std::vector<std::size_t>{0, 1}));
}

TEST_F(TurnTest, AThreadIsHandedOnAfterTheLimitWhileTheHubIsAway) {
  cfg_.ReconnectMaxMs = 100;
  handover_ = 200ms;
  start();
  refuseDials_ = true;
  ASSERT_TRUE(hub_.drop());
  ASSERT_TRUE(hub_.waitForHandshakes(3, kWait)) << "the service did not dial again";
  model_.script({StreamReply{.events = testkit::textAnswer({"one"})},
                 StreamReply{.events = testkit::textAnswer({"two"})}});
  auto first = startTurn("t1", "first");
  auto second = startTurn("t1", "second");
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(first.get());
  ASSERT_EQ(second.wait_for(kWait), std::future_status::ready) << "the thread stayed held";
  EXPECT_TRUE(second.get());
  EXPECT_EQ(hub_.frameCount(), 1u) << "the bus was down all along";

  refuseDials_ = false;
  ASSERT_TRUE(hub_.waitForFrames(2 + 10, kWait)) << "not everything arrived";
  EXPECT_EQ(published(10),
            (std::vector<Published>{thinking(), message("user", "first"), delta("one"),
                                    message("assistant", "one"), end(), thinking(),
                                    message("user", "second"), delta("two"),
                                    message("assistant", "two"), end()}));
}

TEST_F(TurnTest, WaitingTurnsOfOneThreadRunInArrivalOrder) {
  handover_ = 0ms;
  start();
  model_.setResponder([](const testkit::RecordedRequest& request) -> testkit::ModelReply {
    const bool first = request.body.find(R"("text":"q0")") != std::string::npos;
    return StreamReply{.events = testkit::textAnswer({"a"}),
                       .holdBefore = first ? 0 : std::optional<std::size_t>{}};
  });
  constexpr int kTurns = 50;
  std::vector<std::future<tv::Result<void>>> turns;
  turns.push_back(startTurn("t1", "q0"));
  ASSERT_TRUE(model_.waitForRequests(1, kWait));
  for (int n = 1; n < kTurns; ++n) turns.push_back(startTurn("t1", tv::concat("q", n)));
  // Every later turn waits in line before it touches the thread.
  ASSERT_TRUE(rest_.waitForRequests(2, kWait));
  EXPECT_EQ(loop_.call([&] { return scheduler_->threadCount(); }), 1u);
  model_.release();
  for (auto& turn : turns) {
    ASSERT_EQ(turn.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(turn.get());
  }
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kTurns));
  for (int n = 0; n < kTurns; ++n) {
    EXPECT_NE(
        requests[static_cast<std::size_t>(n)].body.find(tv::concat(R"("text":"q)", n, "\"}]}]")),
        std::string::npos)
        << "turn " << n << " ran out of order";
  }
  EXPECT_EQ(loop_.call([&] { return scheduler_->threadCount(); }), 0u);
}

}  // namespace
}  // namespace anthropic
