// The turn runner with plain fakes in memory: the order of what a turn
// publishes through its tool loop, what the observer hears of turns, model
// calls and tools, failures before the model, and the stop's last word as
// the publications put it on the outbound queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "cmd/anthropic/publications.hpp"
#include "cmd/anthropic/turn.hpp"
#include "lib/base/strings.hpp"
#include "support/turn_fakes.hpp"
#include "testkit/fixtures/loop_thread.hpp"

namespace anthropic {
namespace {

using namespace std::chrono_literals;
using testkit::ToolUseScript;

constexpr auto kWait = 10s;  // bound of every wait

// What the observer heard, one line a report: `lines` of the turns, calls,
// tools and refusals; `all` of those and of what a call reports as it
// streams (its first text, its tokens), in the order heard.
class HeardReports final : public turnObserver {
 public:
  std::vector<std::string> lines;
  std::vector<std::string> all;

  void turnStarted(std::string_view threadID) override { note(tv::concat("started ", threadID)); }
  void turnEnded(std::string_view threadID, turnOutcome outcome, const turnUsage& spent) override {
    note(tv::concat("ended ", threadID, outcome == turnOutcome::end ? " end " : " error ",
                    spent.modelCalls, " calls ", spent.tokens.output_tokens, " out"));
  }
  void turnRefused(std::string_view setting) override { note(tv::concat("refused ", setting)); }
  void modelRetrying(unsigned status) override { note(tv::concat("retry ", status)); }
  void modelFirstText(std::chrono::steady_clock::duration) override { all.push_back("first-text"); }
  void modelTokens(const tv::messages::Usage& added) override {
    all.push_back(tv::concat("tokens ", added.input_tokens, " in ", added.output_tokens, " out ",
                             added.cache_read_input_tokens, " read ",
                             added.cache_creation_input_tokens, " written"));
  }
  void modelCallEnded(const modelCallReport& call) override {
    note(tv::concat("call ", call.status, " ", call.textFragments, " fragments ",
                    call.usage.output_tokens, " out", call.firstText ? " first-text" : ""));
  }
  void toolCallEnded(std::string_view tool, bool succeeded,
                     std::chrono::steady_clock::duration) override {
    note(tv::concat("tool ", tool, succeeded ? " ok" : " failed"));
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
  EXPECT_EQ(heard.all[6], "ended t1 end 1 calls 3 out");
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

// The publications on a real queue: at the stop each running thread's last
// word is the error, queued even while the queue is full, and nothing after
// it is queued.
TEST(TurnPublicationsStop, EachRunningThreadsLastWordIsTheErrorAndNothingFollows) {
  testkit::LoopThread loop;
  outboundQueue queue;
  turnPublications out(queue, "svc", 60);
  loop.call([&] {
    for (std::size_t i = 0; i < outboundQueue::kCapacity; ++i) {
      std::string command = "filler";
      ASSERT_TRUE(queue.tryPush(command));
    }
  });
  std::unique_ptr<turnPublisher::changes> t1 = loop.call([&] { return out.changesOf("t1"); });
  const std::vector<std::string> running = {"t1", "t2"};
  auto stopped = loop.spawn(out.stop("service stopping", running));
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready)
      << "the stop does not wait for room";
  auto after = loop.spawn(t1->publish(agentStreamEvent{.Type = "end"}));
  ASSERT_EQ(after.wait_for(kWait), std::future_status::ready) << "a later event does not wait";

  // Room frees: the two last words come in, and nothing else.
  const std::vector<std::string> last = loop.call([&] {
    queue.removeOldest(outboundQueue::kCapacity);
    const std::span<const std::string> left = queue.oldest(outboundQueue::kCapacity);
    return std::vector<std::string>(left.begin(), left.end());
  });
  ASSERT_EQ(last.size(), 2u);
  for (std::size_t i = 0; i < last.size(); ++i) {
    EXPECT_NE(last[i].find(tv::concat(R"("topic":"changes.service.svc.)", running[i], "\"")),
              std::string::npos)
        << last[i];
    EXPECT_NE(last[i].find(R"("payload":{"data":{"type":"error","error":"service stopping"}})"),
              std::string::npos)
        << last[i];
  }
  loop.call([&] {
    queue.close();
    t1.reset();
  });
}

}  // namespace
}  // namespace anthropic
