// The turn runner with plain fakes in memory: the order of what a turn
// publishes through its tool loop, what the observer hears of turns, model
// calls and tools, failures before the model, a cancel wherever it comes,
// and the stored answer being exactly the fragments relayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <set>
#include <string>
#include <vector>

#include "cmd/anthropic/turn.hpp"
#include "lib/base/strings.hpp"
#include "support/turn_fakes.hpp"
#include "testkit/fixtures/loop_thread.hpp"

namespace anthropic {
namespace {

using namespace std::chrono_literals;
using testkit::ToolUseScript;

constexpr auto kWait = 10s;  // bound of every wait

// What the observer heard, one line a report (`lines`; `all` adds what a
// call reports as it streams), and the model calls', tools' and turns'
// reports kept whole.
class HeardReports final : public turnObserver {
 public:
  // A model call's report, its texts copied.
  struct Call {
    turnID turn = 0;
    std::string requestModel;
    std::int64_t maxTokens = 0;
    std::string responseID;
    std::string responseModel;
    std::string stopReason;
    std::string errorType;
    std::optional<double> cost;
    bool unpriced = false;
    std::vector<unsigned> retries;  // their statuses
  };
  struct Tool {
    turnID turn = 0;
    std::string tool;
    std::string callID;
    std::string errorType;
  };
  std::vector<std::string> lines;
  // Those, and what a call reports as it streams (its first text, its
  // tokens), in the order heard.
  std::vector<std::string> all;
  std::vector<turnID> started;
  std::vector<Call> calls;
  std::vector<Tool> tools;
  std::vector<turnUsage> ended;

  void turnStarted(turnID turn, std::string_view threadID) override {
    started.push_back(turn);
    note(tv::concat("started ", threadID));
  }
  void turnEnded(turnID, std::string_view threadID, turnOutcome outcome,
                 const turnUsage& spent) override {
    ended.push_back(spent);
    const char* const named = outcome == turnOutcome::end         ? " end "
                              : outcome == turnOutcome::cancelled ? " cancelled "
                                                                  : " error ";
    note(tv::concat("ended ", threadID, named, spent.modelCalls, " calls ",
                    spent.tokens.input_tokens, " in ", spent.tokens.output_tokens, " out"));
  }
  void turnRefused(std::string_view setting) override { note(tv::concat("refused ", setting)); }
  void modelRetrying(unsigned status) override { note(tv::concat("retry ", status)); }
  void modelContextRetrying() override { note("context retry"); }
  void modelFirstText(std::chrono::steady_clock::duration) override { all.push_back("first-text"); }
  void modelTokens(const tv::messages::Usage& added) override {
    all.push_back(tv::concat("tokens ", added.input_tokens, " in ", added.output_tokens, " out ",
                             added.cache_read_input_tokens, " read ",
                             added.cache_creation_input_tokens, " written"));
  }
  void modelCallEnded(const modelCallReport& call) override {
    calls.push_back({call.turn, std::string(call.requestModel), call.maxTokens,
                     std::string(call.responseID), std::string(call.responseModel),
                     std::string(call.stopReason), call.errorType, call.cost, call.unpriced});
    for (const modelRetry& retry : call.retries) calls.back().retries.push_back(retry.status);
    note(tv::concat("call ", call.status, " ", call.textFragments, " fragments ",
                    call.usage.output_tokens, " out", call.firstText ? " first-text" : ""));
  }
  void toolCallEnded(const toolCallReport& call) override {
    tools.push_back({call.turn, std::string(call.tool), std::string(call.callID), call.errorType});
    note(tv::concat("tool ", call.tool, call.succeeded ? " ok" : " failed"));
  }

 private:
  void note(std::string line) {
    all.push_back(line);
    lines.push_back(std::move(line));
  }
};

class TurnRunnerTest : public ::testing::Test {
 protected:
  TurnRunnerTest() { cfg.Anthropic.APIKey = "k"; }

  tv::Result<void> turn(std::string thread, std::string text) {
    agentTurnRunner runner(cfg, fakes.ports(heard), "Be brief.", {});
    const tv::Context ctx = loop.call([&] { return tv::Context::background(loop.executor()); });
    auto done = loop.spawn(runner.runTurn(ctx, std::move(thread), std::move(text), ""));
    if (done.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the turn did not end";
      return tv::fail("did not end");
    }
    return done.get();
  }

  // A turn of t1 whose context is cancelled with `reason` once one of the
  // fakes holds a call.
  tv::Result<void> cancelledTurn(std::string text, std::string_view reason) {
    agentTurnRunner runner(cfg, fakes.ports(heard), "Be brief.", {});
    const tv::Context ctx =
        loop.call([&] { return tv::Context::background(loop.executor()).withCancel(); });
    auto done = loop.spawn(runner.runTurn(ctx, "t1", std::move(text), ""));
    const auto bound = std::chrono::steady_clock::now() + kWait;
    while (!loop.call([&] { return fakes.held(); })) {
      if (std::chrono::steady_clock::now() > bound ||
          done.wait_for(1ms) == std::future_status::ready) {
        ADD_FAILURE() << "no call held the turn";
        break;
      }
    }
    loop.call([&] { ctx.cancel(reason); });
    if (done.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the cancelled turn did not end";
      return tv::fail("did not end");
    }
    return done.get();
  }

  Config cfg;
  testsupport::TurnFakes fakes;
  HeardReports heard;
  testkit::LoopThread loop;  // after what the loop touches: it stops first
};

TEST_F(TurnRunnerTest, AToolLoopPublishesInOrderAndReportsEachStep) {
  fakes.tools.outputs["get_status"] = "all good";
  fakes.model.replies.push_back({.events = testkit::toolUseAnswer(
                                     {"Let me look."}, {ToolUseScript{"toolu_A", "get_status", {}},
                                                        ToolUseScript{"toolu_B", "no_such", {}}})});
  fakes.model.replies.push_back({.events = testkit::textAnswer({"All ", "good."})});
  ASSERT_TRUE(turn("t1", "status?"));

  EXPECT_EQ(fakes.thread.calls, (std::vector<std::string>{"touch t1", "messages t1"}));
  EXPECT_EQ(fakes.publisher.lines,
            (std::vector<std::string>{
                "t1 thinking", "t1 message user status?", "t1 delta Let me look.",
                "t1 message assistant Let me look.", "t1 tool_call get_status",
                "t1 tool get_status toolu_A {} -> all good", "t1 tool_call no_such",
                "t1 tool no_such toolu_B {} -> no such tool: no_such ! no such tool: no_such",
                "t1 delta All ", "t1 delta good.", "t1 message assistant All good.", "t1 end"}));
  ASSERT_EQ(fakes.model.requests.size(), 2u);
  EXPECT_NE(
      fakes.model.requests[1].find(
          R"({"type":"tool_result","tool_use_id":"toolu_B","content":[{"type":"text","text":"no such tool: no_such"}],"is_error":true})"),
      std::string::npos)
      << fakes.model.requests[1];

  // One start, two calls with their fragments, both tools, one end.
  ASSERT_EQ(heard.lines.size(), 6u) << testing::PrintToString(heard.lines);
  EXPECT_EQ(heard.lines[0], "started t1");
  EXPECT_TRUE(heard.lines[1].starts_with("call 200 1 fragments ")) << heard.lines[1];
  EXPECT_TRUE(heard.lines[1].ends_with(" first-text")) << heard.lines[1];
  EXPECT_EQ(heard.lines[2], "tool get_status ok");
  EXPECT_EQ(heard.lines[3], "tool no_such failed");
  EXPECT_TRUE(heard.lines[4].starts_with("call 200 2 fragments ")) << heard.lines[4];
  EXPECT_TRUE(heard.lines[5].starts_with("ended t1 end 2 calls ")) << heard.lines[5];
}

// A tool-use block is one tool call however often the model repeats its
// stop: the repeats carry no copy of its input.
TEST_F(TurnRunnerTest, AToolUseBlockStoppedAgainAndAgainIsOneToolCall) {
  fakes.tools.outputs["get_status"] = "all good";
  std::vector<testkit::SseEvent> events =
      testkit::toolUseAnswer({}, {ToolUseScript{"toolu_A", "get_status", {R"({"topic":"x"})"}}});
  const auto stop = std::find_if(events.begin(), events.end(), [](const testkit::SseEvent& e) {
    return e.name == "content_block_stop";
  });
  ASSERT_NE(stop, events.end());
  events.insert(std::next(stop), 50, testkit::blockStop(0));
  fakes.model.replies.push_back({.events = std::move(events)});
  fakes.model.replies.push_back({.events = testkit::textAnswer({"Done."})});
  ASSERT_TRUE(turn("t1", "status?"));

  EXPECT_EQ(fakes.tools.calls, std::vector<std::string>{R"(get_status {"topic":"x"})"});
  EXPECT_EQ(std::ranges::count(fakes.publisher.lines, std::string("t1 tool_call get_status")), 1)
      << testing::PrintToString(fakes.publisher.lines);
}

// A call's first text and its tokens are reported as they arrive, before
// the call ends: message_start's input and cache counts, then each growth
// of message_delta's output count.
TEST_F(TurnRunnerTest, FirstTextAndTokensAreReportedAsTheyArrive) {
  std::vector<testkit::SseEvent> events =
      testkit::textAnswer({"Hel", "lo"}, "end_turn",
                          {.inputTokens = 30, .cacheCreationTokens = 5, .cacheReadTokens = 7});
  // A running count before the final one, as long answers have.
  const auto last = std::find_if(events.begin(), events.end(), [](const testkit::SseEvent& e) {
    return e.name == "message_delta";
  });
  ASSERT_NE(last, events.end());
  events.insert(last, testkit::messageDelta("", 2));
  fakes.model.replies.push_back({.events = std::move(events)});
  ASSERT_TRUE(turn("t1", "hi"));

  // The start's counts; the first fragment; 1 output token at the running
  // count of 2 and 1 more at the final 3; then the call's end.
  ASSERT_EQ(heard.all.size(), 7u) << testing::PrintToString(heard.all);
  EXPECT_EQ(heard.all[0], "started t1");
  EXPECT_EQ(heard.all[1], "tokens 30 in 1 out 7 read 5 written");
  EXPECT_EQ(heard.all[2], "first-text");
  EXPECT_EQ(heard.all[3], "tokens 0 in 1 out 0 read 0 written");
  EXPECT_EQ(heard.all[4], "tokens 0 in 1 out 0 read 0 written");
  EXPECT_EQ(heard.all[5], "call 200 2 fragments 3 out first-text");
  EXPECT_EQ(heard.all[6], "ended t1 end 1 calls 30 in 3 out");
}

TEST_F(TurnRunnerTest, EveryFailureEndsWithOneErrorEventAndIsReportedAsAnError) {
  struct Case {
    const char* what;
    std::optional<std::string> touchFailure;
    std::optional<std::string> messagesFailure;
    std::vector<testsupport::FakeReply> replies;
    std::vector<std::string> wantPublished;
    const char* wantFailure;
  };
  const Case cases[] = {
      {"the touch fails: nothing is published", "refused", {}, {}, {}, "touch thread: refused"},
      {"the history fails",
       {},
       "hub down",
       {},
       {"t1 thinking", "t1 error hub down"},
       "load history: hub down"},
      {"the model call fails",
       {},
       {},
       {{.callFailure = "anthropic: status 529: overloaded_error: Overloaded"}},
       {"t1 thinking", "t1 message user hi",
        "t1 error anthropic: status 529: overloaded_error: Overloaded"},
       "anthropic: status 529: overloaded_error: Overloaded"},
      {"the stream is cut after a fragment",
       {},
       {},
       {{.events = testkit::textAnswer({"par", "tial"}), .cutAfter = 3}},
       {"t1 thinking", "t1 message user hi", "t1 delta par",
        "t1 error anthropic: read response body: connection reset"},
       "anthropic: read response body: connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes = {};
    heard.lines.clear();
    fakes.thread.touchFailure = c.touchFailure;
    fakes.thread.messagesFailure = c.messagesFailure;
    for (const testsupport::FakeReply& reply : c.replies) fakes.model.replies.push_back(reply);
    const tv::Result<void> done = turn("t1", "hi");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.wantFailure);
    EXPECT_EQ(fakes.publisher.lines, c.wantPublished);
    ASSERT_FALSE(heard.lines.empty());
    EXPECT_TRUE(heard.lines.back().starts_with("ended t1 error ")) << heard.lines.back();
  }
}

// Each call is priced from the usage its answer reported, at the price of
// the model that answered; the turn sums what was priced and counts what
// was not.
TEST_F(TurnRunnerTest, EachCallIsPricedAtTheModelThatAnsweredIt) {
  const ModelPrice opus{.Input = 5, .Output = 25, .CacheWrite = 6.25, .CacheRead = 0.5};
  const ModelPrice haiku{.Input = 1, .Output = 5, .CacheWrite = 1.25, .CacheRead = 0.1};
  const auto answer = [](const char* model) {
    // 100 input tokens, 40 written to the cache and 7 read from it; output
    // 1 at the start and 1 for the fragment.
    return testkit::textAnswer(
        {"Hi"}, "end_turn",
        {.model = model, .inputTokens = 100, .cacheCreationTokens = 40, .cacheReadTokens = 7});
  };
  struct Case {
    const char* what;
    ModelPrices prices;
    testsupport::FakeReply reply;
    std::optional<double> cost;
    bool unpriced;
  };
  const Case cases[] = {
      {"priced by its exact name",
       {{"claude-opus-5", opus}, {"claude-*", haiku}},
       {.events = answer("claude-opus-5")},
       (100 * 5 + 2 * 25 + 40 * 6.25 + 7 * 0.5) * 1e-6,
       false},
      {"priced at the model that answered, by prefix",
       {{"claude-opus-5", opus}, {"claude-haiku-4-5*", haiku}},
       {.events = answer("claude-haiku-4-5-20251001")},
       (100 * 1 + 2 * 5 + 40 * 1.25 + 7 * 0.1) * 1e-6,
       false},
      {"a model without a price",
       {{"claude-opus-5", opus}},
       {.events = answer("claude-x")},
       {},
       true},
      {"a call cut short costs what it reported: message_start's counts",
       {{"claude-opus-5", opus}},
       {.events = answer("claude-opus-5"), .cutAfter = 3},
       (100 * 5 + 1 * 25 + 40 * 6.25 + 7 * 0.5) * 1e-6,
       false},
      {"a call that got no answer costs nothing",
       {{"claude-opus-5", opus}},
       {.callFailure = "anthropic: status 529: overloaded_error: Overloaded"},
       {},
       false},
      {"without prices nothing is priced or unpriced",
       {},
       {.events = answer("claude-x")},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes = {};
    heard = {};
    cfg.Anthropic.Prices = c.prices;
    fakes.model.replies.push_back(c.reply);
    (void)turn("t1", "hi");
    ASSERT_EQ(heard.calls.size(), 1u);
    ASSERT_EQ(heard.ended.size(), 1u);
    EXPECT_EQ(heard.calls[0].unpriced, c.unpriced);
    EXPECT_EQ(heard.ended[0].unpricedCalls, c.unpriced ? 1 : 0);
    ASSERT_EQ(heard.calls[0].cost.has_value(), c.cost.has_value());
    if (c.cost) {
      EXPECT_DOUBLE_EQ(*heard.calls[0].cost, *c.cost);
      EXPECT_DOUBLE_EQ(heard.ended[0].cost, *c.cost);
    } else {
      EXPECT_EQ(heard.ended[0].cost, 0);
    }
  }
}

// What a span needs of a call and a tool: the turn it belongs to, the
// request, the answer's identity and end, and why it failed.
TEST_F(TurnRunnerTest, CallsAndToolsAreReportedWithTheirTurnAndWhatTheySaid) {
  fakes.tools.outputs["get_status"] = "all good";
  fakes.model.replies.push_back(
      {.events = testkit::toolUseAnswer(
           {},
           {ToolUseScript{"toolu_A", "get_status", {}}, ToolUseScript{"toolu_B", "no_such", {}}},
           "tool_use", {.id = "msg_1"})});
  fakes.model.replies.push_back(
      {.events = testkit::textAnswer({"Fine."}, "end_turn", {.id = "msg_2"})});
  fakes.model.replies.push_back({.events = testkit::textAnswer({"par", "tial"}), .cutAfter = 3});
  cfg.Anthropic.MaxTokens = 300;
  ASSERT_TRUE(turn("t1", "status?"));
  ASSERT_FALSE(turn("t2", "again?"));

  ASSERT_EQ(heard.started.size(), 2u);
  const turnID first = heard.started[0];
  const turnID second = heard.started[1];
  EXPECT_NE(first, second);
  ASSERT_EQ(heard.calls.size(), 3u);
  EXPECT_EQ(heard.calls[0].turn, first);
  EXPECT_EQ(heard.calls[0].requestModel, "claude-opus-5");
  EXPECT_EQ(heard.calls[0].maxTokens, 300);
  EXPECT_EQ(heard.calls[0].responseID, "msg_1");
  EXPECT_EQ(heard.calls[0].responseModel, "claude-opus-5");
  EXPECT_EQ(heard.calls[0].stopReason, "tool_use");
  EXPECT_EQ(heard.calls[0].errorType, "");
  EXPECT_EQ(heard.calls[1].turn, first);
  EXPECT_EQ(heard.calls[1].responseID, "msg_2");
  EXPECT_EQ(heard.calls[1].stopReason, "end_turn");
  EXPECT_EQ(heard.calls[2].turn, second);
  EXPECT_EQ(heard.calls[2].stopReason, "") << "cut before its message_delta";
  EXPECT_EQ(heard.calls[2].errorType, "_OTHER");

  ASSERT_EQ(heard.tools.size(), 2u);
  EXPECT_EQ(heard.tools[0].turn, first);
  EXPECT_EQ(heard.tools[0].tool, "get_status");
  EXPECT_EQ(heard.tools[0].callID, "toolu_A");
  EXPECT_EQ(heard.tools[0].errorType, "");
  EXPECT_EQ(heard.tools[1].callID, "toolu_B");
  EXPECT_EQ(heard.tools[1].errorType, "_OTHER");
}

TEST(ErrorType, NamesAFailureInAWordOfFewValues) {
  const tv::Error status(tv::ErrorKind::http_status, "anthropic: status 529: overloaded", 529);
  struct Case {
    tv::Error failure;
    const char* want;
  };
  const Case cases[] = {
      {status, "529"},
      {tv::Error::wrap("tool get_status", status), "529"},
      {tv::Error(tv::ErrorKind::deadline_exceeded, "deadline exceeded"), "timeout"},
      {tv::Error(tv::ErrorKind::cancelled, "cancelled"), "cancelled"},
      {tv::Error("anthropic: stream ended before message_stop"), "_OTHER"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorTypeOf(c.failure), c.want) << c.failure.message();
}

// The meter keeps each retry the client reports, in order, for the call's
// report, while the observer hears each as it happens.
TEST(ModelCallMeter, KeepsTheRetriesOfItsCall) {
  HeardReports heard;
  turnUsage spent;
  const priceList prices;
  const tv::messages::MessageRequest request{.model = "claude-opus-5", .maxTokens = 10};
  {
    modelCallMeter meter(heard, 7, spent, prices, request);
    meter.retrying(529, 500ms);
    meter.retrying(0, 1000ms);
    meter.callEnded(200);
  }
  EXPECT_EQ(heard.lines,
            (std::vector<std::string>{"retry 529", "retry 0", "call 200 0 fragments 0 out"}));
  ASSERT_EQ(heard.calls.size(), 1u);
  EXPECT_EQ(heard.calls[0].turn, 7u);
  EXPECT_EQ(heard.calls[0].retries, (std::vector<unsigned>{529, 0}));
  EXPECT_EQ(spent.modelCalls, 1);
}

TEST_F(TurnRunnerTest, ARefusedRequestIsToldAndReportedWithoutATurn) {
  agentTurnRunner runner(cfg, fakes.ports(heard), "", {});
  const bool waits = loop.call([&] {
    return runner.refuse("t7", turnRefusal{"max_turns_in_flight", "service busy"}).has_value();
  });
  EXPECT_FALSE(waits) << "told at once, with room to publish";
  EXPECT_EQ(fakes.publisher.lines, std::vector<std::string>{"t7 error service busy"});
  EXPECT_EQ(heard.lines, std::vector<std::string>{"refused max_turns_in_flight"});
  EXPECT_TRUE(fakes.thread.calls.empty());
}

// A cancel ends the turn at once wherever it comes; the cases differ only in
// that. What was published stays, the text relayed in the current model call
// is stored as the assistant's message, a tool whose event went out is
// stored with the reason as its result, and the last word is one "error"
// event with the reason.
TEST_F(TurnRunnerTest, ACancelEndsTheTurnAtOnceWhereverItComes) {
  struct Case {
    const char* when;
    bool holdTouch = false;
    bool holdMessages = false;
    std::vector<testsupport::FakeReply> replies = {};
    std::set<std::string> holdingTools = {};
    const char* reason = "turn cancelled";
    std::vector<std::string> wantPublished = {};
    std::size_t wantModelCalls = 0;
    std::vector<std::string> wantToolCalls = {};
  };
  const std::vector<testkit::SseEvent> threeFragments = testkit::textAnswer({"par", "tial", "!"});
  const std::vector<testkit::SseEvent> twoTools = testkit::toolUseAnswer(
      {"Checking."},
      {ToolUseScript{"toolu_A", "get_status", {}}, ToolUseScript{"toolu_B", "get_orders", {}}});
  const std::vector<std::string> askedTwoTools = {
      "t1 thinking", "t1 message user hi", "t1 delta Checking.", "t1 message assistant Checking.",
      "t1 tool_call get_status"};
  const auto with = [](std::vector<std::string> lines, std::vector<std::string> more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  // Events handed out before the hold (pings are not counted): message_start,
  // the block's start, then one a fragment.
  const Case cases[] = {
      {.when = "while the thread is touched",
       .holdTouch = true,
       .wantPublished = {"t1 error turn cancelled"}},
      {.when = "while the history loads",
       .holdMessages = true,
       .wantPublished = {"t1 thinking", "t1 error turn cancelled"}},
      {.when = "before the model's first fragment",
       .replies = {{.events = threeFragments, .holdAfter = 2}},
       .wantPublished = {"t1 thinking", "t1 message user hi", "t1 error turn cancelled"},
       .wantModelCalls = 1},
      {.when = "while the model streams, after two fragments",
       .replies = {{.events = threeFragments, .holdAfter = 4}},
       .wantPublished = {"t1 thinking", "t1 message user hi", "t1 delta par", "t1 delta tial",
                         "t1 message assistant partial", "t1 error turn cancelled"},
       .wantModelCalls = 1},
      {.when = "by the stop, while the model streams",
       .replies = {{.events = threeFragments, .holdAfter = 4}},
       .reason = "service stopping",
       .wantPublished = {"t1 thinking", "t1 message user hi", "t1 delta par", "t1 delta tial",
                         "t1 message assistant partial", "t1 error service stopping"},
       .wantModelCalls = 1},
      {.when = "during the first of two tools",
       .replies = {{.events = twoTools}},
       .holdingTools = {"get_status"},
       .wantPublished =
           with(askedTwoTools, {"t1 tool get_status toolu_A {} -> turn cancelled ! turn cancelled",
                                "t1 error turn cancelled"}),
       .wantModelCalls = 1,
       .wantToolCalls = {"get_status {}"}},
      {.when = "during the second of two tools",
       .replies = {{.events = twoTools}},
       .holdingTools = {"get_orders"},
       .wantPublished = with(
           askedTwoTools, {"t1 tool get_status toolu_A {} -> all good", "t1 tool_call get_orders",
                           "t1 tool get_orders toolu_B {} -> turn cancelled ! turn cancelled",
                           "t1 error turn cancelled"}),
       .wantModelCalls = 1,
       .wantToolCalls = {"get_status {}", "get_orders {}"}},
      {.when = "while the model answers the tools' results",
       .replies = {{.events =
                        testkit::toolUseAnswer({}, {ToolUseScript{"toolu_A", "get_status", {}}})},
                   {.events = testkit::textAnswer({"Fine", "."}), .holdAfter = 3}},
       .wantPublished = {"t1 thinking", "t1 message user hi", "t1 tool_call get_status",
                         "t1 tool get_status toolu_A {} -> all good", "t1 delta Fine",
                         "t1 message assistant Fine", "t1 error turn cancelled"},
       .wantModelCalls = 2,
       .wantToolCalls = {"get_status {}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    fakes = {};
    heard.lines.clear();
    fakes.thread.holdTouch = c.holdTouch;
    fakes.thread.holdMessages = c.holdMessages;
    fakes.tools.outputs["get_status"] = "all good";
    fakes.tools.holding = c.holdingTools;
    for (const testsupport::FakeReply& reply : c.replies) fakes.model.replies.push_back(reply);

    const tv::Result<void> done = cancelledTurn("hi", c.reason);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is(tv::ErrorKind::cancelled));
    EXPECT_EQ(done.error().message(), c.reason);
    EXPECT_EQ(fakes.publisher.lines, c.wantPublished);
    EXPECT_EQ(fakes.model.requests.size(), c.wantModelCalls);
    EXPECT_EQ(fakes.model.abandoned,
              c.holdTouch || c.holdMessages || !c.holdingTools.empty() ? 0 : 1)
        << "a stream cut short is dropped, not read to its end";
    EXPECT_EQ(fakes.tools.calls, c.wantToolCalls);
    ASSERT_FALSE(heard.lines.empty());
    EXPECT_TRUE(heard.lines.back().starts_with("ended t1 cancelled ")) << heard.lines.back();
  }
}

// The tokens a cancelled call had used (message_start's input, the output of
// its last message_delta) count in the turn's usage.
TEST_F(TurnRunnerTest, ACancelledCallsTokensAreCounted) {
  std::vector<testkit::SseEvent> events = testkit::textAnswer({"par", "tial"});
  // message_start, the block's start, a fragment, a usage update, a fragment.
  events.insert(events.begin() + 4, testkit::messageDelta("", 7));
  fakes.model.replies.push_back({.events = events, .holdAfter = 5});
  ASSERT_FALSE(cancelledTurn("hi", "turn cancelled"));
  ASSERT_EQ(heard.lines.size(), 3u) << testing::PrintToString(heard.lines);
  EXPECT_EQ(heard.lines[1], "call 200 2 fragments 7 out first-text");
  EXPECT_EQ(heard.lines[2], "ended t1 cancelled 1 calls 25 in 7 out");
}

// The stored answer is the fragments relayed and nothing else: a text
// block's starting text, which a recorded stream may carry and the live
// stream never relays, is not stored either.
TEST_F(TurnRunnerTest, TheStoredAnswerIsExactlyTheFragmentsRelayed) {
  fakes.model.replies.push_back(
      {.events = {testkit::messageStart(),
                  {.name = "content_block_start",
                   .data = R"({"type":"content_block_start","index":0,)"
                           R"("content_block":{"type":"text","text":"[cited] "}})"},
                  testkit::textDelta(0, "Open: "),
                  testkit::textDelta(0, ""),
                  testkit::textDelta(0, "two."),
                  testkit::blockStop(0),
                  testkit::messageDelta("end_turn", 3),
                  testkit::messageStop()}});
  ASSERT_TRUE(turn("t1", "hi"));
  EXPECT_EQ(fakes.publisher.lines,
            (std::vector<std::string>{"t1 thinking", "t1 message user hi",
                                      "t1 delta Open: ", "t1 delta two.",
                                      "t1 message assistant Open: two.", "t1 end"}));
}

}  // namespace
}  // namespace anthropic
