// What holds the model client's calls back, over real sockets against the
// fake model: the shared "not before" time a refusal sets for the API's
// origin and who goes first once it has come, the waits for used-up rate
// limits, and the bound on calls in flight with its order. Every wait here
// is shown by the requests the model received and the calls waiting, never
// by a clock; each ends with its call's context.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/anthropic/client.hpp"
#include "lib/base/strings.hpp"
#include "testkit/fixtures/loop_thread.hpp"
#include "testkit/servers/model.hpp"

namespace tv::messages {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::FakeModel;
using testkit::StreamReply;

constexpr auto kBound = 10s;  // of every wait

// How one call ended: the text it streamed, or its failure.
struct CallOutcome {
  std::string text;
  std::optional<Error> failure;
};

// Counts the waits the client reports for a call.
struct CountedWaits final : ClientObserver {
  void callEnded(unsigned) override {}
  void retrying(unsigned, std::chrono::milliseconds) override {}
  void waited(Clock::duration) override { ++waits; }
  std::atomic<int> waits = 0;
};

const StreamReply kAnswer{.events = testkit::textAnswer({"ok"})};

class ModelPacingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    loop_.call([&] {
      for (Context& ctx : contexts_) ctx.cancel();
    });
    for (const std::shared_future<CallOutcome>& call : pending_) {
      EXPECT_EQ(call.wait_for(kBound), std::future_status::ready) << "a call outlived its context";
    }
    loop_.call([&] {
      contexts_.clear();
      client_.reset();
    });
  }

  // A client of `model`, made on the loop as the service makes it.
  void connect(FakeModel& model, ClientOptions options) {
    options.apiKey = "k";
    options.baseURL = model.baseURL();
    model.setDefault(kAnswer);
    loop_.call([&] {
      contexts_.clear();
      client_ = std::make_unique<Client>(std::move(options));
    });
  }

  // Starts a call whose request's text is `text`, under a context of its
  // own (cancel(n) ends the n-th call started).
  std::shared_future<CallOutcome> start(std::string text, ClientObserver* observer = nullptr) {
    const Context ctx = loop_.call([&] {
      contexts_.push_back(Context::background(loop_.executor()).withCancel());
      return contexts_.back();
    });
    std::shared_future<CallOutcome> call =
        loop_
            .spawn([](Client& client, Context under, std::string asked,
                      ClientObserver* heard) -> asio::awaitable<CallOutcome> {
              MessageRequest request{.model = "claude-opus-5", .maxTokens = 64};
              request.messages.push_back({"user", {ContentBlock::textBlock(asked)}});
              CallOutcome out;
              Result<EventStream> stream = co_await client.createStream(under, request, heard);
              if (!stream) {
                out.failure = stream.error();
                co_return out;
              }
              for (;;) {
                Result<const StreamEvent*> event = co_await stream->next();
                if (!event) {
                  out.failure = event.error();
                  break;
                }
                if (*event == nullptr) break;
                if ((*event)->type == EventType::content_block_delta)
                  out.text += (*event)->delta.text;
              }
              co_return out;
            }(*client_, ctx, std::move(text), observer))
            .share();
    pending_.push_back(call);
    return call;
  }

  void cancel(std::size_t call) {
    loop_.call([&] { contexts_.at(call).cancel(); });
  }

  static CallOutcome outcome(const std::shared_future<CallOutcome>& call) {
    if (call.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end within " << kBound.count() << " s";
      return {.failure = Error("did not end")};
    }
    return call.get();
  }

  // Until `holds`, read on the loop, is true; false when the bound passes.
  bool waitUntil(const std::function<bool(const Client&)>& holds) {
    const auto deadline = Clock::now() + kBound;
    while (!loop_.call([&] { return holds(*client_); })) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::size_t waiting() {
    return loop_.call([&] { return client_->callsWaiting(); });
  }
  Clock::time_point notBefore() {
    return loop_.call([&] { return client_->notBefore(); });
  }

  // The user's text of every request the model received, in order.
  static std::vector<std::string> asked(const FakeModel& model) {
    std::vector<std::string> texts;
    for (const testkit::RecordedRequest& request : model.requests()) {
      const std::size_t at = request.body.find(R"("text":")");
      const std::size_t end = request.body.find('"', at + 8);
      texts.push_back(at == std::string::npos ? "?" : request.body.substr(at + 8, end - at - 8));
    }
    return texts;
  }

  std::vector<std::shared_future<CallOutcome>> pending_;
  testkit::LoopThread loop_;  // after what the loop touches: it stops first
  // Made and dropped on the loop.
  std::unique_ptr<Client> client_;
  std::vector<Context> contexts_;
};

testkit::ModelReply refusal(unsigned status, testkit::HeaderList headers = {}) {
  return testkit::errorReply(status, "overloaded_error", "Overloaded", std::move(headers));
}

TEST_F(ModelPacingTest, AnAnswerSetsTheOriginsNotBeforeTime) {
  // The first call's answer, and how long it then holds a second call: its
  // not-before time lies within [before + shortest, after + longest] of the
  // first call's start and end. Backoffs here start at 20 s and reach 80 s,
  // so a wait is seen and then cancelled, never sat out.
  struct Case {
    const char* what;
    bool shared;
    bool rateLimitHeaders;
    std::function<void(FakeModel&)> arrange;
    std::optional<std::chrono::milliseconds> shortest;  // none: the second call goes at once
    std::chrono::milliseconds longest;
  };
  const auto answers = [](testkit::ModelReply first) {
    return [first](FakeModel& model) { model.script({first, kAnswer}); };
  };
  const auto limited = [](testkit::HeaderList headers) {
    StreamReply reply = kAnswer;
    reply.headers = std::move(headers);
    return reply;
  };
  const Case cases[] = {
      {"529 starts an episode: the backoff's first wait", true, false, answers(refusal(529)), 15s,
       20s},
      {"429 too", true, false, answers(refusal(429)), 15s, 20s},
      {"a 503 naming a wait in retry-after", true, false,
       answers(refusal(503, {{"retry-after", "30"}})), 30s, 30s},
      {"a 429 naming one in retry-after-ms", true, false,
       answers(refusal(429, {{"retry-after-ms", "25000"}})), 25s, 25s},
      {"a wait beyond a minute is not taken: the backoff", true, false,
       answers(refusal(529, {{"retry-after", "3600"}})), 15s, 20s},
      {"a 503 naming none is no refusal", true, false, answers(refusal(503)), std::nullopt, 0s},
      {"an answer holds nobody", true, false, answers(kAnswer), std::nullopt, 0s},
      {"without the shared backoff a 529 holds nobody", false, false, answers(refusal(529)),
       std::nullopt, 0s},
      {"requests used up: until the reset", false, true,
       [](FakeModel& model) { model.rateLimit({.requests = 1, .window = 30s}); }, 30s, 30s},
      {"a reset beyond a minute counts as a minute away", false, true,
       [](FakeModel& model) { model.rateLimit({.requests = 1, .window = 10min}); }, 60s, 60s},
      {"without the rate-limit headers a used-up limit holds nobody", false, false,
       [](FakeModel& model) { model.rateLimit({.requests = 1, .window = 30s}); }, std::nullopt, 0s},
      {"a reset that does not read holds nobody", false, true,
       answers(limited({{"anthropic-ratelimit-requests-remaining", "0"},
                        {"anthropic-ratelimit-requests-reset", "in a while"}})),
       std::nullopt, 0s},
      {"a reset that has passed holds nobody", false, true,
       answers(limited({{"anthropic-ratelimit-tokens-remaining", "0"},
                        {"anthropic-ratelimit-tokens-reset", "2000-01-01T00:00:00Z"}})),
       std::nullopt, 0s},
      {"a limit with room left holds nobody", false, true,
       [](FakeModel& model) { model.rateLimit({.requests = 5, .window = 30s}); }, std::nullopt, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModel model;
    connect(model, {.maxRetries = 0,
                    .retryBase = 20s,
                    .retryMaxWait = 80s,
                    .sharedBackoff = c.shared,
                    .rateLimitHeaders = c.rateLimitHeaders});
    const Clock::time_point before = Clock::now();
    c.arrange(model);
    std::shared_future<CallOutcome> first = start("first");
    (void)outcome(first);
    const Clock::time_point after = Clock::now();
    const Clock::time_point until = notBefore();

    std::shared_future<CallOutcome> second = start("second");
    if (!c.shortest) {
      EXPECT_LE(until, after) << "the origin is held";
      (void)outcome(second);
      EXPECT_EQ(model.requestCount(), 2u) << "the second call did not go at once";
      continue;
    }
    // The rate limit's reset is sent in milliseconds, rounded up, and read
    // back through the system clock.
    EXPECT_GE(until, before + *c.shortest - 5ms);
    EXPECT_LE(until, after + c.longest + 5ms);
    ASSERT_TRUE(waitUntil([](const Client& client) { return client.callsWaiting() == 1; }))
        << "the second call is not waiting";
    EXPECT_EQ(model.requestCount(), 1u) << "the second call went before its time";
    cancel(1);
    const CallOutcome cancelled = outcome(second);
    ASSERT_TRUE(cancelled.failure);
    EXPECT_TRUE(cancelled.failure->is(ErrorKind::cancelled)) << cancelled.failure->message();
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(model.requestCount(), 1u) << "a cancelled wait sent its request";
  }
}

TEST_F(ModelPacingTest, AfterTheWaitOneGoesFirstAndTheOthersFollowItsAnswer) {
  // An answer of the one that went first lets the others go, in order.
  {
    FakeModel model;
    connect(model,
            {.maxRetries = 0, .retryBase = 20ms, .retryMaxWait = 20ms, .sharedBackoff = true});
    StreamReply held = kAnswer;
    held.holdHeader = true;
    model.script({refusal(529), held});
    std::shared_future<CallOutcome> a = start("A");
    EXPECT_TRUE(outcome(a).failure);
    std::shared_future<CallOutcome> b = start("B");
    ASSERT_TRUE(model.waitForRequests(2, kBound)) << "B did not go after the wait";
    std::shared_future<CallOutcome> c = start("C");
    std::shared_future<CallOutcome> d = start("D");
    ASSERT_TRUE(waitUntil([](const Client& client) { return client.callsWaiting() == 2; }));
    EXPECT_EQ(model.requestCount(), 2u) << "C or D went before B was answered";
    model.release();
    for (const std::shared_future<CallOutcome>* call : {&b, &c, &d}) {
      const CallOutcome out = outcome(*call);
      EXPECT_FALSE(out.failure) << out.failure->message();
      EXPECT_EQ(out.text, "ok");
    }
    EXPECT_EQ(asked(model), (std::vector<std::string>{"A", "B", "C", "D"}));
  }
  // A refusal of the one that went first sets a new wait; the next goes
  // first after it.
  {
    FakeModel model;
    connect(model,
            {.maxRetries = 0, .retryBase = 20ms, .retryMaxWait = 20ms, .sharedBackoff = true});
    StreamReply held = kAnswer;
    held.holdHeader = true;
    model.script({refusal(529), refusal(529), held});
    std::shared_future<CallOutcome> a = start("A");
    EXPECT_TRUE(outcome(a).failure);
    std::shared_future<CallOutcome> b = start("B");
    std::shared_future<CallOutcome> c = start("C");
    std::shared_future<CallOutcome> d = start("D");
    const CallOutcome refused = outcome(b);
    ASSERT_TRUE(refused.failure);
    EXPECT_TRUE(refused.failure->message().starts_with("anthropic: status 529"))
        << refused.failure->message();
    ASSERT_TRUE(model.waitForRequests(3, kBound)) << "C did not go after the new wait";
    ASSERT_TRUE(waitUntil([](const Client& client) { return client.callsWaiting() == 1; }));
    EXPECT_EQ(model.requestCount(), 3u) << "D went before C was answered";
    model.release();
    for (const std::shared_future<CallOutcome>* call : {&c, &d}) {
      const CallOutcome out = outcome(*call);
      EXPECT_FALSE(out.failure) << out.failure->message();
    }
    EXPECT_EQ(asked(model), (std::vector<std::string>{"A", "B", "C", "D"}));
  }
}

TEST_F(ModelPacingTest, RequestsWaitForTheResetOfAUsedUpLimitAndThenAllGo) {
  // Two calls use up a window of two; the next two wait for its reset (a
  // call sent before it would be refused, and is not retried), then both go.
  FakeModel model;
  connect(model, {.maxRetries = 0, .rateLimitHeaders = true});
  model.rateLimit({.requests = 2, .window = 1s});
  const std::shared_future<CallOutcome> first = start("1");
  const std::shared_future<CallOutcome> second = start("2");
  EXPECT_FALSE(outcome(first).failure);
  EXPECT_FALSE(outcome(second).failure);
  CountedWaits heardThird;
  CountedWaits heardFourth;
  const std::shared_future<CallOutcome> third = start("3", &heardThird);
  const std::shared_future<CallOutcome> fourth = start("4", &heardFourth);
  for (const std::shared_future<CallOutcome>* call : {&third, &fourth}) {
    const CallOutcome out = outcome(*call);
    EXPECT_FALSE(out.failure) << out.failure->message() << ": a request went before the reset";
  }
  EXPECT_EQ(model.refusedCount(), 0u);
  EXPECT_EQ(model.requestCount(), 4u);
  EXPECT_EQ(heardThird.waits, 1);
  EXPECT_EQ(heardFourth.waits, 1);
}

TEST_F(ModelPacingTest, CallsBeyondTheBoundWaitInArrivalOrder) {
  FakeModel model;
  connect(model, {.maxCallsInFlight = 1});
  StreamReply held = kAnswer;
  held.holdBefore = 2;  // its header and first events are out: the call is in flight
  model.script(held);
  std::shared_future<CallOutcome> a = start("A");
  ASSERT_TRUE(model.waitForRequests(1, kBound));
  std::shared_future<CallOutcome> b = start("B");
  std::shared_future<CallOutcome> c = start("C");
  std::shared_future<CallOutcome> d = start("D");
  std::shared_future<CallOutcome> e = start("E");
  ASSERT_TRUE(waitUntil([](const Client& client) { return client.callsWaiting() == 4; }));
  EXPECT_EQ(model.requestCount(), 1u);
  // A waiter that leaves lets the line close up.
  cancel(2);
  const CallOutcome cancelled = outcome(c);
  ASSERT_TRUE(cancelled.failure);
  EXPECT_TRUE(cancelled.failure->is(ErrorKind::cancelled));
  EXPECT_EQ(waiting(), 3u);

  model.release();
  for (const std::shared_future<CallOutcome>* call : {&a, &b, &d, &e}) {
    const CallOutcome out = outcome(*call);
    EXPECT_FALSE(out.failure) << out.failure->message();
    EXPECT_EQ(out.text, "ok");
  }
  EXPECT_EQ(asked(model), (std::vector<std::string>{"A", "B", "D", "E"}))
      << "one call at a time, in the order they came";
}

}  // namespace
}  // namespace tv::messages
