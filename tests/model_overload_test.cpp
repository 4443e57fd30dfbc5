// Turns against an overloaded model API: the runner with in-memory fakes
// for the hub, and the real model client over real sockets against the fake
// model playing a 529 episode. With the defaults every turn retries twice and
// fails, as before; with the shared backoff and patience the episode costs
// about one request per wait and every turn ends with its answer; a call the
// model cannot serve goes to the fallback models only while none of its text
// went out. What is shown is counted (requests, events, log lines), never
// timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/anthropic/turn.hpp"
#include "lib/base/strings.hpp"
#include "support/turn_fakes.hpp"
#include "testkit/fixtures/log_capture.hpp"
#include "testkit/fixtures/loop_thread.hpp"
#include "testkit/servers/model.hpp"

namespace anthropic {
namespace {

using namespace std::chrono_literals;
using testkit::StreamEnd;
using testkit::StreamReply;

constexpr auto kWait = 60s;  // bound of every wait: 200 turns under the sanitizers
constexpr std::string_view kOverloaded = "anthropic: status 529: overloaded_error: Overloaded";

// The model each request asked for, in order.
std::vector<std::string> modelsAsked(const testkit::FakeModel& model) {
  // The name is found by text search, not by parsing, so the member must be written without a
  // space after the colon, and the first match counts. In {"model":"m2"} `at` is 1, the key is 9
  // characters long, `from` is 10 and the next quote is at 12, which leaves the two characters of
  // m2.
  constexpr std::string_view kKey = R"("model":")";
  std::vector<std::string> models;
  for (const testkit::RecordedRequest& request : model.requests()) {
    const std::size_t at = request.body.find(kKey);
    // A request without the member still takes its place in the list, so the names stay aligned
    // with the requests.
    if (at == std::string::npos) {
      models.emplace_back("?");
      continue;
    }
    const std::size_t from = at + kKey.size();
    models.push_back(request.body.substr(from, request.body.find('"', from) - from));
  }
  return models;
}

// What the runner reports that these tests count: retries and fallbacks.
class HeardOverload final : public turnObserver {
 public:
  void modelRetrying(unsigned) override { ++retries; }
  void modelFellBack(turnID, std::string_view from, std::string_view to) override {
    // The turns run on the loop while the test clears and reads this list from its own thread,
    // under the same lock.
    const std::lock_guard lock(mutex);
    fallbacks.push_back(tv::concat(from, " > ", to));
  }

  // Atomic, because the shared backoff test polls it from its own thread while a turn is running.
  std::atomic<int> retries = 0;
  std::mutex mutex;
  std::vector<std::string> fallbacks;
};

class ModelOverloadTest : public ::testing::Test {
 protected:
  ModelOverloadTest() {
    cfg.Anthropic.APIKey = "k";
    model.setDefault(StreamReply{.events = testkit::textAnswer({"Filled."})});
  }

  // The runner was handed *client, so it has to go first. Left to the destructors, both would be
  // dropped on the test's thread instead of the loop's.
  void TearDown() override {
    loop.call([&] {
      runner.reset();
      client.reset();
    });
  }

  // The model client and the runner of the configuration as it is now.
  void assemble(std::chrono::milliseconds retryBase) {
    // The client has to exist before the runner that is built on it. Both are given cfg here, so a
    // test sets its options before it calls this.
    loop.call([&] {
      client = newModelClient(cfg, {.baseURL = model.baseURL(), .retryBase = retryBase});
      runner = std::make_unique<agentTurnRunner>(cfg,
                                                 turnPorts{.publisher = fakes.publisher,
                                                           .thread = fakes.thread,
                                                           .tools = fakes.tools,
                                                           .model = *client,
                                                           .observer = heard},
                                                 "Be brief.", std::vector<AgentTool>{});
    });
  }

  // Returns without waiting for the turn, which runs on the loop and delivers its result through
  // the future; a test can so have hundreds of turns under way together.
  std::future<tv::Result<void>> startTurn(std::string thread, std::string askedModel = "") {
    const tv::Context ctx = loop.call([&] { return tv::Context::background(loop.executor()); });
    return loop.spawn(
        runner->runTurn(ctx, std::move(thread), "Buy 1 BTC at market", std::move(askedModel)));
  }

  // Waits for every turn; false when one did not end within the bound.
  static bool allEnded(std::vector<std::future<tv::Result<void>>>& turns) {
    // One deadline for the whole list, so 200 turns get 60 seconds together, not 60 each. A turn
    // that has already ended still counts as ready once the deadline has passed.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    return std::all_of(turns.begin(), turns.end(), [&](std::future<tv::Result<void>>& turn) {
      return turn.wait_until(deadline) == std::future_status::ready;
    });
  }

  // The last live event of each thread, counted by its text.
  std::map<std::string, int> lastEvents() {
    // Read on the loop, where the turns run, so the lines are not scanned while a turn is adding
    // to them.
    return loop.call([&] {
      std::map<std::string, std::string> last;
      for (const std::string& line : fakes.publisher.lines) {
        // The first space ends the thread's name: "t7 error anthropic: ..." gives "t7" and "error
        // anthropic: ...". Later lines overwrite earlier ones, so a thread is counted once, by its
        // final outcome, and one with neither an end nor an error is not counted at all.
        const std::size_t space = line.find(' ');
        const std::string event = line.substr(space + 1);
        if (event == "end" || event.starts_with("error ")) last[line.substr(0, space)] = event;
      }
      std::map<std::string, int> counted;
      for (const auto& [thread, event] : last) ++counted[event];
      return counted;
    });
  }

  Config cfg;
  testkit::FakeModel model;
  testsupport::TurnFakes fakes;
  HeardOverload heard;
  testkit::LoopThread loop;  // after what the loop touches: it stops first
  // Made and dropped on the loop.
  std::unique_ptr<apiModelClient> client;
  std::unique_ptr<agentTurnRunner> runner;
};

// One request and two retries for each of 200 turns make 600, exactly the number of refusals
// scripted. A further retry would be the 601st request and would raise the request count above the
// refused count, so the two checks at the end catch both a missing retry and an extra one.
TEST_F(ModelOverloadTest, WithTheDefaultsEveryTurnRetriesTwiceAndFails) {
  constexpr int kTurns = 200;
  model.overload({.status = 529, .requests = 3 * kTurns});
  assemble(1ms);
  std::vector<std::future<tv::Result<void>>> turns;
  for (int i = 0; i < kTurns; ++i) turns.push_back(startTurn(tv::concat("t", i)));
  ASSERT_TRUE(allEnded(turns)) << "turns outlived the bound";
  for (std::future<tv::Result<void>>& turn : turns) EXPECT_FALSE(turn.get());

  EXPECT_EQ(lastEvents(),
            (std::map<std::string, int>{{tv::concat("error ", kOverloaded), kTurns}}));
  EXPECT_EQ(model.requestCount(), 3u * kTurns) << "each turn: its request and two retries";
  EXPECT_EQ(model.refusedCount(), 3u * kTurns);
}

TEST_F(ModelOverloadTest, WithTheSharedBackoffTheEpisodeCostsAboutOneRequestPerWait) {
  constexpr int kTurns = 200;
  // Waits from 5 ms doubling to 40 ms, in an episode of 400 ms from its
  // first refusal: at least 3.75 + 7.5 + 15 + 30 + 30 + ... ms between the
  // requests that go first, so at most 16 of them fit, whatever the speed.
  constexpr std::size_t kMostRefused = 16;
  // The options are set before assemble, which hands them on. With a base of 5 ms the waits are 5,
  // 10, 20 and then 40 ms, where the cap holds them.
  cfg.Anthropic.MaxRetries = 8;
  cfg.Anthropic.SharedBackoff = true;
  cfg.Anthropic.RetryMaxWaitMs = 40;
  // The 400 ms run from the first request, so the time spent on setting up does not shorten the
  // episode.
  model.overload({.status = 529, .duration = 400ms, .fromFirstRequest = true});
  assemble(5ms);

  // The first turn's refusal starts the episode for everyone after it.
  std::vector<std::future<tv::Result<void>>> turns;
  turns.push_back(startTurn("t0"));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The other 199 turns must not start before the first has met a refusal, or they would all send
  // a request before any backoff is known. The deadline ends the loop if no retry comes, and the
  // ASSERT below reports that.
  while (heard.retries == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(heard.retries, 0) << "the first turn was never refused";
  for (int i = 1; i < kTurns; ++i) turns.push_back(startTurn(tv::concat("t", i)));
  ASSERT_TRUE(allEnded(turns)) << "turns outlived the bound";
  for (std::future<tv::Result<void>>& turn : turns) {
    // A future's result can be taken once, so it is kept for both uses. The streamed text is
    // evaluated only when the check fails, so error() is not called on a success.
    const tv::Result<void> done = turn.get();
    EXPECT_TRUE(done) << done.error().message();
  }

  EXPECT_EQ(lastEvents(), (std::map<std::string, int>{{"end", kTurns}}));
  const std::size_t refused = model.refusedCount();
  EXPECT_GE(refused, 1u);
  // The waits may be a quarter shorter than their nominal length: 5 ms can be 3.75. The earliest
  // requests then go out at 0, 3.75, 11.25 and 26.25 ms and every 30 ms after that. Twelve more
  // fit before 400 ms, the last at 386.25, which makes 4 + 12 = 16.
  EXPECT_LE(refused, kMostRefused) << "the episode was not paced by its waits";
  EXPECT_EQ(model.requestCount(), refused + kTurns) << "each turn: one answered request";
}

// A refused status is retried on the same model, three requests in all, before the next model is
// asked. An overloaded_error inside a stream moves on after a single request, and only if no text
// went out. A 400 or another error event ends the turn at once.
TEST_F(ModelOverloadTest, AnUnavailableModelGivesWayToTheFallbacksOnlyBeforeItsText) {
  const auto refusal = [](unsigned status) {
    return testkit::errorReply(status, "overloaded_error", "Overloaded");
  };
  const StreamReply answer{.events = testkit::textAnswer({"Filled."})};
  // `eventsFirst` is how many events of the answer go out before the error. After 1 no text has
  // been sent; after 4 the fragment "Partly" has, as the count of delta lines below confirms.
  const auto failingStream = [](std::size_t eventsFirst, testkit::SseEvent error) {
    return StreamReply{.events = testkit::textAnswer({"Partly", " filled."}),
                       .end = StreamEnd::error,
                       .endAfter = eventsFirst,
                       .error = std::move(error)};
  };
  const std::string kDefault(kDefaultModel);
  // The replies are used up in order, one per request, so `replies` and `wantModels` have the same
  // length in each case. `wantLast` also decides whether the turn has to succeed: only "end" means
  // it does.
  struct Case {
    const char* what;
    std::vector<std::string> fallbacks;
    std::string askedModel;
    std::vector<testkit::ModelReply> replies;
    std::vector<std::string> wantModels;
    std::vector<std::string> wantFallbacks;
    std::string wantLast;  // the thread's last live event
  };
  const Case cases[] = {
      {"529 after its retries: the next model",
       {"m2"},
       "",
       {refusal(529), refusal(529), refusal(529), answer},
       {kDefault, kDefault, kDefault, "m2"},
       {kDefault + " > m2"},
       "end"},
      {"any 5xx after its retries",
       {"m2"},
       "",
       {refusal(503), refusal(503), refusal(503), answer},
       {kDefault, kDefault, kDefault, "m2"},
       {kDefault + " > m2"},
       "end"},
      {"an overloaded_error event before any text",
       {"m2"},
       "",
       {failingStream(1, testkit::errorEvent()), answer},
       {kDefault, "m2"},
       {kDefault + " > m2"},
       "end"},
      {"an overloaded_error event after a fragment fails the turn",
       {"m2"},
       "",
       {failingStream(4, testkit::errorEvent())},
       {kDefault},
       {},
       "error anthropic: stream error: overloaded_error: Overloaded"},
      {"another error event is no overload",
       {"m2"},
       "",
       {failingStream(1, testkit::errorEvent("api_error", "Internal server error"))},
       {kDefault},
       {},
       "error anthropic: stream error: api_error: Internal server error"},
      {"a 400 is no overload",
       {"m2"},
       "",
       {testkit::errorReply(400, "invalid_request_error", "bad")},
       {kDefault},
       {},
       "error anthropic: status 400: invalid_request_error: bad"},
      {"down the list",
       {"m2", "m3"},
       "",
       {refusal(529), refusal(529), refusal(529), refusal(529), refusal(529), refusal(529), answer},
       {kDefault, kDefault, kDefault, "m2", "m2", "m2", "m3"},
       {kDefault + " > m2", "m2 > m3"},
       "end"},
      {"the list runs out: the last failure",
       {"m2"},
       "",
       {refusal(529), refusal(529), refusal(529), refusal(529), refusal(529), refusal(529)},
       {kDefault, kDefault, kDefault, "m2", "m2", "m2"},
       {kDefault + " > m2"},
       tv::concat("error ", kOverloaded)},
      {"the request's own model is not tried again",
       {"m2", "m3"},
       "m2",
       {refusal(529), refusal(529), refusal(529), answer},
       {"m2", "m2", "m2", "m3"},
       {"m2 > m3"},
       "end"},
      {"no fallbacks: the failure as before",
       {},
       "",
       {refusal(529), refusal(529), refusal(529)},
       {kDefault, kDefault, kDefault},
       {},
       tv::concat("error ", kOverloaded)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, so its script and recorded requests hold nothing of the case
    // before.
    testkit::FakeModel answering;
    answering.script(c.replies);
    cfg.Anthropic.FallbackModels = c.fallbacks;
    testkit::LogCapture log;
    loop.call([&] {
      fakes.publisher.lines.clear();
      client = newModelClient(cfg, {.baseURL = answering.baseURL(), .retryBase = 1ms});
      runner = std::make_unique<agentTurnRunner>(cfg,
                                                 turnPorts{.publisher = fakes.publisher,
                                                           .thread = fakes.thread,
                                                           .tools = fakes.tools,
                                                           .model = *client,
                                                           .observer = heard},
                                                 "Be brief.", std::vector<AgentTool>{});
    });
    {
      // The observer belongs to the fixture and outlives the case, so its list is emptied by hand,
      // like the publisher's lines above.
      const std::lock_guard lock(heard.mutex);
      heard.fallbacks.clear();
    }
    std::future<tv::Result<void>> turn = startTurn("t1", c.askedModel);
    ASSERT_EQ(turn.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(turn.get().has_value(), c.wantLast == "end");

    EXPECT_EQ(modelsAsked(answering), c.wantModels);
    {
      const std::lock_guard lock(heard.mutex);
      EXPECT_EQ(heard.fallbacks, c.wantFallbacks);
    }
    std::vector<std::string> wantLog;
    for (const std::string& fallback : c.wantFallbacks) {
      // The expected log line is made from the expected fallback: in "m2 > m3" the arrow is at 2
      // and the second name starts 3 further on, at 5, giving "model m2 unavailable; trying m3".
      const std::size_t arrow = fallback.find(" > ");
      wantLog.push_back(tv::concat("anthropic: turn t1: model ", fallback.substr(0, arrow),
                                   " unavailable; trying ", fallback.substr(arrow + 3)));
    }
    constexpr std::string_view kFallbackLine = "anthropic: turn t1: model ";
    EXPECT_TRUE(log.waitForLinesStartingWith(kFallbackLine, wantLog.size(), kWait));
    // The wait above asks only for the expected number of lines; comparing the whole list also
    // catches one too many.
    EXPECT_EQ(log.linesStartingWith(kFallbackLine), wantLog);

    const std::vector<std::string> lines = loop.call([&] { return fakes.publisher.lines; });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), tv::concat("t1 ", c.wantLast));
    // The watchers see only the words of the model that answered.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "t1 delta Partly"),
              c.wantLast.starts_with("error anthropic: stream error: overloaded") ? 1 : 0);
    if (c.wantLast == "end") {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "t1 message assistant Filled."), lines.end());
    }
    // `answering` ends with this pass of the loop, so the client that talks to it is dropped
    // before it, and the runner before the client.
    loop.call([&] {
      runner.reset();
      client.reset();
    });
  }
}

// The turn makes two model calls, one that asks for the tool and one after its output. The first
// costs three refusals and then moves to m2. The second has to go straight to m2: returning to the
// default model would show as a different fifth name.
TEST_F(ModelOverloadTest, TheTurnsLaterCallsKeepTheFallbackModel) {
  cfg.Anthropic.FallbackModels = {"m2"};
  fakes.tools.outputs["get_status"] = "all good";
  const auto refusal = testkit::errorReply(529, "overloaded_error", "Overloaded");
  model.script({refusal, refusal, refusal,
                StreamReply{.events = testkit::toolUseAnswer(
                                {"Looking."}, {testkit::ToolUseScript{"toolu_1", "get_status"}})},
                StreamReply{.events = testkit::textAnswer({"All good."})}});
  assemble(1ms);
  std::future<tv::Result<void>> turn = startTurn("t1");
  ASSERT_EQ(turn.wait_for(kWait), std::future_status::ready);
  const tv::Result<void> done = turn.get();
  ASSERT_TRUE(done) << done.error().message();
  const std::string kDefault(kDefaultModel);
  EXPECT_EQ(modelsAsked(model),
            (std::vector<std::string>{kDefault, kDefault, kDefault, "m2", "m2"}));
}

}  // namespace
}  // namespace anthropic
