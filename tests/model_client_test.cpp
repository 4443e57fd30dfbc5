// The model client over real sockets against the fake model: what goes out
// (URL, headers, body), how events come back (whatever the chunking), the
// retry rules, failures in and around the stream, and cancellation.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "lib/anthropic/client.hpp"
#include "testkit/fixtures/run_for.hpp"
#include "testkit/servers/model.hpp"

namespace tv::messages {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::FakeModel;
using testkit::PlainReply;
using testkit::StreamEnd;
using testkit::StreamReply;

// The longest a test waits for one call. It turns a hung call into a failure, and it also serves
// as proof: a client that obeyed a retry-after of an hour could not finish within it.
constexpr auto kBound = 10s;

// What a whole streamed call gave: each event's type in order, the text of
// the text deltas, the accumulated message, and the failure if any.
struct Outcome {
  std::vector<EventType> types;
  std::string text;
  std::string stopReason;
  std::vector<AccumulatedBlock> blocks;
  // May be set together with the members above: a stream that breaks midway leaves the events and
  // text received until then. If the stream never opened, the others stay empty.
  std::optional<Error> failure;
};

class ModelClientTest : public ::testing::Test {
 protected:
  // The context takes its executor from loop_, so loop_ has to be declared before ctx_; members
  // are built in the order of their declaration.
  ModelClientTest() : ctx_(Context::background(loop_.get_executor()).withCancel()) {}

  // An empty base stands for the fixture's own fake model. The base wait of 5 ms keeps tests with
  // retries short.
  Client client(std::string base = "") {
    return Client(
        {.apiKey = "sk-test", .baseURL = base.empty() ? model_.baseURL() : base, .retryBase = 5ms});
  }

  asio::awaitable<Outcome> drain(Client& c, Context ctx, MessageRequest request,
                                 tv::messages::ClientObserver* observer = nullptr) {
    Outcome out;
    Result<EventStream> stream = co_await c.createStream(ctx, request, observer);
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
      out.types.push_back((*event)->type);
      if ((*event)->type == EventType::content_block_delta) out.text += (*event)->delta.text;
    }
    out.stopReason = stream->message().stopReason();
    out.blocks = stream->message().content();
    co_return out;
  }

  // Runs a whole call on the fixture's loop and blocks until it ends or the bound passes. On a
  // timeout it reports the failure and returns an empty outcome, so the caller's own checks still
  // run.
  Outcome call(Context ctx, std::string base = "") {
    Client c = client(std::move(base));
    auto out = testkit::runFor(loop_, drain(c, std::move(ctx), request()), kBound);
    if (!out) {
      ADD_FAILURE() << "the call did not end within " << kBound.count() << " s";
      return {};
    }
    return std::move(*out);
  }
  Outcome call() { return call(ctx_); }

  // The smallest useful request. The first test compares the body sent for it byte by byte, so a
  // change here needs the same change there.
  static MessageRequest request() {
    MessageRequest r{.model = "claude-opus-5", .maxTokens = 64};
    r.messages.push_back({"user", {ContentBlock::textBlock("hi")}});
    return r;
  }

  asio::io_context loop_;
  Context ctx_;
  FakeModel model_;
};

TEST_F(ModelClientTest, SendsTheRequestWithItsHeaders) {
  ::setenv("ANTHROPIC_API_KEY", "sk-from-environment", 1);
  // The environment holds a different key at this point, so the header check below shows that the
  // key given in the options wins.
  model_.script(StreamReply{.events = testkit::textAnswer({"Hel", "lo"})});
  const Outcome out = call();
  ::unsetenv("ANTHROPIC_API_KEY");
  ASSERT_FALSE(out.failure) << out.failure->message();
  EXPECT_EQ(out.text, "Hello");
  EXPECT_EQ(out.stopReason, "end_turn");

  ASSERT_EQ(model_.requests().size(), 1u);
  const testkit::RecordedRequest sent = model_.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/messages");
  EXPECT_EQ(sent.header("X-Api-Key"), "sk-test");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The client adds "stream":true by itself; the request built above does not ask for it.
  EXPECT_EQ(sent.body,
            R"({"model":"claude-opus-5","max_tokens":64,"messages":[{"role":"user","content":)"
            R"([{"type":"text","text":"hi"}]}],"stream":true})");
}

TEST_F(ModelClientTest, TheBaseURLComesFromTheEnvironmentWithItsPath) {
  for (const std::string path : {"", "/relay", "/relay/"}) {
    ::setenv("ANTHROPIC_BASE_URL", (model_.baseURL() + path).c_str(), 1);
    // The client is built while the variable is set and asked for its endpoint after it is unset,
    // so the address must have been taken at construction.
    const Client c({.apiKey = "k"});
    ::unsetenv("ANTHROPIC_BASE_URL");
    // With or without a slash at its end, the path must give a single slash before v1.
    const std::string prefix = path.empty() ? "" : "/relay";
    EXPECT_EQ(c.endpoint(), model_.baseURL() + prefix + "/v1/messages");
  }
  ::setenv("ANTHROPIC_BASE_URL", "", 1);
  // A variable that is set but empty counts as not set, so the default address applies.
  EXPECT_EQ(Client({.apiKey = "k"}).endpoint(), "https://api.anthropic.com/v1/messages");
  ::unsetenv("ANTHROPIC_BASE_URL");

  model_.script(StreamReply{.events = testkit::textAnswer({"ok"})});
  // The loop above compares just the computed address; this call shows that the path also reaches
  // the server in the request line.
  const Outcome out = call(ctx_, model_.baseURL() + "/relay");
  ASSERT_FALSE(out.failure) << out.failure->message();
  EXPECT_EQ(model_.requests().at(0).target, "/relay/v1/messages");
}

TEST_F(ModelClientTest, EventsArriveWholeWhateverTheChunking) {
  // Both the text and the tool input arrive in two fragments. The input is cut in the middle of
  // its JSON, so neither half could be parsed alone, and the space at the start of the second half
  // must survive.
  const std::vector<testkit::SseEvent> events = testkit::toolUseAnswer(
      {"Let me ", "look."}, {{"toolu_1", "get_open_orders", {R"({"topic":)", R"( "orders.a"})"}}});
  // With a size of 1 each line and each separator between events is split, while 4096 can bring
  // several events in one read. The outcome must be the same for all of them.
  for (std::size_t size : {1, 2, 3, 7, 64, 4096}) {
    SCOPED_TRACE(size);
    model_.script(StreamReply{.events = events, .pingsBetween = true, .chunkSizes = {size}});
    const Outcome out = call();
    ASSERT_FALSE(out.failure) << out.failure->message();
    EXPECT_EQ(out.text, "Let me look.");
    EXPECT_EQ(out.stopReason, "tool_use");
    // The text is block 0 and the tool call block 1; the count is asserted first because the next
    // line uses the index.
    ASSERT_EQ(out.blocks.size(), 2u);
    EXPECT_EQ(out.blocks[1].input, R"({"topic": "orders.a"})");
    EXPECT_EQ(std::count(out.types.begin(), out.types.end(), EventType::ping), 0)
        << "pings are skipped";
    EXPECT_EQ(out.types.front(), EventType::message_start);
    EXPECT_EQ(out.types.back(), EventType::message_stop);
  }
}

TEST_F(ModelClientTest, RetriesWhatMaySucceedLater) {
  struct Case {
    const char* what;
    std::vector<testkit::ModelReply> replies;
    std::size_t wantRequests;
    bool wantSuccess;
  };
  // Builds an error answer where the status and the headers are what matters; the error text is
  // the same for all cases.
  const auto refusal = [](unsigned status, testkit::HeaderList headers = {}) {
    return testkit::errorReply(status, "some_error", "try later", std::move(headers));
  };
  const StreamReply ok{.events = testkit::textAnswer({"ok"})};
  // A successful answer waits after the refusals that should be final, so a wrong retry would show
  // up as a success and as one request too many. The x-should-retry header overrules the status
  // both ways: it makes a 400 retried and a 529 final. In the last case both waits are over the
  // limit, the second by one second (61000 ms), and both are ignored.
  const Case cases[] = {
      {"408", {refusal(408), ok}, 2, true},
      {"409", {refusal(409), ok}, 2, true},
      {"429 twice", {refusal(429), refusal(429), ok}, 3, true},
      {"500", {refusal(500), ok}, 2, true},
      {"529", {refusal(529), ok}, 2, true},
      {"no answer", {testkit::CloseReply{}, ok}, 2, true},
      {"three failures: two retries only",
       {refusal(503), refusal(503), refusal(503), ok},
       3,
       false},
      {"400 is final", {refusal(400), ok}, 1, false},
      {"401 is final", {refusal(401), ok}, 1, false},
      {"x-should-retry true", {refusal(400, {{"x-should-retry", "true"}}), ok}, 2, true},
      {"x-should-retry false", {refusal(529, {{"x-should-retry", "false"}}), ok}, 1, false},
      {"retry-after-ms", {refusal(429, {{"retry-after-ms", "10"}}), ok}, 2, true},
      {"retry-after", {refusal(429, {{"retry-after", "0"}}), ok}, 2, true},
      // Waits beyond a minute are not taken: the backoff of 5 ms applies.
      {"retry-after of an hour", {refusal(429, {{"retry-after", "3600"}}), ok}, 2, true},
      {"retry-after of 31 years",
       {refusal(503, {{"retry-after", "999999999"}}), refusal(503, {{"retry-after-ms", "61000"}}),
        ok},
       3,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh model for each case, so unused replies and counted requests do not carry over to the
    // next one.
    FakeModel model;
    model.script(c.replies);
    model.setDefault(PlainReply{.status = 418});
    Client retrying({.apiKey = "k", .baseURL = model.baseURL(), .retryBase = 5ms});
    auto out = testkit::runFor(loop_, drain(retrying, ctx_, request()), kBound);
    ASSERT_TRUE(out) << "the call did not end";
    EXPECT_EQ(model.requests().size(), c.wantRequests);
    // The failure is turned into a yes or no and compared with the wanted result, with its message
    // shown when they differ.
    EXPECT_EQ(!out->failure, c.wantSuccess) << (out->failure ? out->failure->message() : "");
  }
}

TEST_F(ModelClientTest, TheObserverHearsHowEachCallEndedAndItsRetries) {
  struct Heard final : ClientObserver {
    void callEnded(unsigned status) override { ended.push_back(status); }
    void retrying(unsigned status, std::chrono::milliseconds) override {
      retries.push_back(status);
    }
    std::vector<unsigned> ended;
    std::vector<unsigned> retries;
  };
  struct Case {
    const char* what;
    std::vector<testkit::ModelReply> replies;
    std::vector<unsigned> wantRetries;
    unsigned wantEnded;
  };
  const auto refusal = [](unsigned status) {
    return testkit::errorReply(status, "some_error", "try later");
  };
  const StreamReply ok{.events = testkit::textAnswer({"ok"})};
  const Case cases[] = {
      {"answered at once", {ok}, {}, 200},
      {"429, then answered", {refusal(429), ok}, {429}, 200},
      {"no answer, then answered", {testkit::CloseReply{}, ok}, {0}, 200},
      {"refused three times", {refusal(503), refusal(503), refusal(503)}, {503, 503}, 503},
      {"never an answer",
       {testkit::CloseReply{}, testkit::CloseReply{}, testkit::CloseReply{}},
       {0, 0},
       0},
      {"400 is final", {refusal(400)}, {}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModel model;
    model.script(c.replies);
    Heard heard;
    Client observed({.apiKey = "k", .baseURL = model.baseURL(), .retryBase = 5ms});
    ASSERT_TRUE(testkit::runFor(loop_, drain(observed, ctx_, request(), &heard), kBound));
    EXPECT_EQ(heard.retries, c.wantRetries);
    EXPECT_EQ(heard.ended, std::vector<unsigned>{c.wantEnded});
  }
}

TEST_F(ModelClientTest, TheRetryScheduleDoublesUpToItsLongestWait) {
  // Each wait the observer heard, within the quarter the jitter may take off.
  struct Wait {
    std::chrono::milliseconds shortest;
    std::chrono::milliseconds longest;
  };
  struct Case {
    const char* what;
    std::vector<testkit::ModelReply> replies;
    std::vector<Wait> wantWaits;
    std::size_t wantRequests;
    bool wantSuccess;
  };
  struct Heard final : ClientObserver {
    void callEnded(unsigned) override {}
    void retrying(unsigned, std::chrono::milliseconds wait) override { waits.push_back(wait); }
    std::vector<std::chrono::milliseconds> waits;
  };
  const auto refusal = [](unsigned status, testkit::HeaderList headers = {}) {
    return testkit::errorReply(status, "overloaded_error", "Overloaded", std::move(headers));
  };
  const StreamReply ok{.events = testkit::textAnswer({"ok"})};
  // A base of 4 ms doubling up to 16 ms, five retries.
  const Wait first{3ms, 4ms}, second{6ms, 8ms}, capped{12ms, 16ms};
  const Case cases[] = {
      {"529 five times, then answered",
       {refusal(529), refusal(529), refusal(529), refusal(529), refusal(529), ok},
       {first, second, capped, capped, capped},
       6,
       true},
      {"529 six times: five retries, then the failure",
       {refusal(529), refusal(529), refusal(529), refusal(529), refusal(529), refusal(529), ok},
       {first, second, capped, capped, capped},
       6,
       false},
      {"retry-after-ms is taken as it is, past the longest backoff",
       {refusal(429, {{"retry-after-ms", "30"}}), ok},
       {{30ms, 30ms}},
       2,
       true},
      {"retry-after 0", {refusal(429, {{"retry-after", "0"}}), ok}, {{0ms, 0ms}}, 2, true},
      {"a wait beyond a minute is not taken",
       {refusal(529, {{"retry-after", "3600"}}), ok},
       {first},
       2,
       true},
      {"the backoff counts on past a wait asked for",
       {refusal(500), refusal(429, {{"retry-after-ms", "20"}}), refusal(503), ok},
       {first, {20ms, 20ms}, capped},
       4,
       true},
      {"no answer backs off as a refusal does",
       {testkit::CloseReply{}, refusal(529), ok},
       {first, second},
       3,
       true},
      {"x-should-retry false: no wait at all",
       {refusal(529, {{"x-should-retry", "false"}})},
       {},
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModel model;
    model.script(c.replies);
    Heard heard;
    Client patient({.apiKey = "k",
                    .baseURL = model.baseURL(),
                    .maxRetries = 5,
                    .retryBase = 4ms,
                    .retryMaxWait = 16ms});
    auto out = testkit::runFor(loop_, drain(patient, ctx_, request(), &heard), kBound);
    ASSERT_TRUE(out) << "the call did not end";
    EXPECT_EQ(!out->failure, c.wantSuccess) << (out->failure ? out->failure->message() : "");
    EXPECT_EQ(model.requests().size(), c.wantRequests);
    ASSERT_EQ(heard.waits.size(), c.wantWaits.size());
    for (std::size_t i = 0; i < c.wantWaits.size(); ++i) {
      EXPECT_GE(heard.waits[i], c.wantWaits[i].shortest) << "wait " << i + 1;
      EXPECT_LE(heard.waits[i], c.wantWaits[i].longest) << "wait " << i + 1;
    }
  }
}

TEST_F(ModelClientTest, WaitsAsLongAsTheAnswerAsks) {
  model_.script(
      {testkit::errorReply(429, "rate_limit_error", "slow down", {{"retry-after-ms", "300"}}),
       StreamReply{.events = testkit::textAnswer({"ok"})}});
  // The steady clock cannot be set back during the test. Just a lower bound is checked: the usual
  // backoff starts from 5 ms, so 300 ms must come from the header, and a busy machine may take
  // longer.
  const auto started = std::chrono::steady_clock::now();
  const Outcome out = call();
  ASSERT_FALSE(out.failure) << out.failure->message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(ModelClientTest, RefusalsAndBrokenStreamsFailClearly) {
  struct Case {
    const char* what;
    testkit::ModelReply reply;
    const char* wantText;
    std::size_t wantTextEvents;  // text deltas handed out before the failure
  };
  const auto answer = testkit::textAnswer({"a", "b", "c"});
  // Three events come before the first text delta, so ending after five lets two of them out. An
  // error body in the known form is shown as type and message, any other one as quoted text. The
  // last two cases send well-formed streams of events whose content is broken or out of order.
  const Case cases[] = {
      {"a refused request", testkit::errorReply(401, "authentication_error", "invalid x-api-key"),
       "anthropic: status 401: authentication_error: invalid x-api-key", 0},
      {"an error body that is not the API's", PlainReply{.status = 404, .body = "no such page"},
       "anthropic: status 404: \"no such page\"", 0},
      {"an answer that is not a stream", testkit::jsonReply(R"({"id":"msg_1"})"),
       "anthropic: expected an event stream, got content type \"application/json\"", 0},
      {"an error event after fragments",
       StreamReply{.events = answer, .end = StreamEnd::error, .endAfter = 5},
       "anthropic: stream error: overloaded_error: Overloaded", 2},
      {"a cut after fragments", StreamReply{.events = answer, .end = StreamEnd::cut, .endAfter = 5},
       "anthropic: read response body", 2},
      {"an event that does not decode",
       StreamReply{
           .events = {testkit::messageStart(), {.name = "content_block_start", .data = "{"}}},
       "anthropic: event content_block_start", 0},
      {"a delta for a block that never started",
       StreamReply{.events = {testkit::messageStart(), testkit::textDelta(0, "x")}},
       "anthropic: content_block_delta for block 0 that has not started", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModel model;
    model.script(c.reply);
    const Outcome out = call(ctx_, model.baseURL());
    ASSERT_TRUE(out.failure);
    // Compared by its beginning, because details from the socket or the JSON parser may follow.
    EXPECT_TRUE(out.failure->message().starts_with(c.wantText)) << out.failure->message();
    EXPECT_EQ(std::count(out.types.begin(), out.types.end(), EventType::content_block_delta),
              static_cast<long>(c.wantTextEvents));
    // This holds for the refusals in the table as well: neither 401 nor 404 is tried again.
    EXPECT_EQ(model.requests().size(), 1u) << "never retried once the stream has begun";
  }
}

TEST_F(ModelClientTest, AnAnswerIsWholeOnlyWithItsMessageStop) {
  // The body ends cleanly before message_stop, or after it.
  std::vector<testkit::SseEvent> cut = testkit::textAnswer({"a"});
  // Takes away the closing message_stop, so the body ends in an orderly way but one event early.
  cut.pop_back();
  // One answer for each of the two calls. If the first call were retried, it would take the second
  // answer and come back with "b" and no failure.
  model_.script({StreamReply{.events = cut}, StreamReply{.events = testkit::textAnswer({"b"})}});
  const Outcome failed = call();
  ASSERT_TRUE(failed.failure) << "a cut answer counted as whole";
  EXPECT_EQ(failed.failure->message(), "anthropic: stream ended before message_stop");
  EXPECT_EQ(failed.text, "a") << "what came before the end was handed out";
  // The stop reason had already arrived before the cut, so having one does not prove that the
  // answer is complete.
  EXPECT_EQ(failed.stopReason, "end_turn");

  const Outcome whole = call();
  ASSERT_FALSE(whole.failure) << whole.failure->message();
  EXPECT_EQ(whole.text, "b");
}

TEST_F(ModelClientTest, AStreamSilentForTheIdleLimitFailsAsACutOne) {
  struct Case {
    const char* what;
    StreamReply reply;
    std::size_t wantTextEvents;
  };
  // The server keeps the connection open and sends nothing more, so neither an end nor an error
  // comes from the socket. The first case stops before any event, the second after the first text
  // delta.
  const Case cases[] = {
      {"silent after its header",
       StreamReply{.events = testkit::textAnswer({"a"}), .end = StreamEnd::stall, .endAfter = 0},
       0},
      {"silent after a fragment",
       StreamReply{
           .events = testkit::textAnswer({"a", "b"}), .end = StreamEnd::stall, .endAfter = 4},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModel model;
    model.script(c.reply);
    Client idle({.apiKey = "k", .baseURL = model.baseURL(), .streamIdleTimeout = 300ms});
    auto out = testkit::runFor(loop_, drain(idle, ctx_, request()), kBound);
    ASSERT_TRUE(out) << "a silent stream held the call";
    ASSERT_TRUE(out->failure);
    // Compared in full, because the message must name the limit that was set, 300 ms.
    EXPECT_EQ(out->failure->message(),
              "anthropic: read response body: no byte for 300 ms (idle time limit)");
    EXPECT_EQ(std::count(out->types.begin(), out->types.end(), EventType::content_block_delta),
              static_cast<long>(c.wantTextEvents));
  }
  // Pings keep a stream alive that takes longer than the limit in all.
  model_.script(StreamReply{
      .events = testkit::textAnswer({"a", "b", "c"}), .eventDelay = 100ms, .pingsBetween = true});
  // Each gap of 100 ms is well below the limit of 400 ms, but the stream has at least seven events
  // and so takes longer in all. It succeeds because the limit counts from the last byte received
  // and not from the start.
  Client pinged({.apiKey = "k", .baseURL = model_.baseURL(), .streamIdleTimeout = 400ms});
  auto out = testkit::runFor(loop_, drain(pinged, ctx_, request()), kBound);
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->failure) << out->failure->message();
  EXPECT_EQ(out->text, "abc");
}

TEST_F(ModelClientTest, AnAnswerPastTheMessageLimitFails) {
  struct Case {
    const char* what;
    std::vector<testkit::SseEvent> events;
  };
  // No fragment is above the limit of 10 bytes alone, but their sums are: 5 + 6 = 11 for the text
  // and 9 + 9 = 18 for the tool input. The limit therefore has to count what has been gathered,
  // for both kinds of block.
  const Case cases[] = {
      {"text", testkit::textAnswer({"12345", "678901"})},
      {"tool input",
       testkit::toolUseAnswer({}, {testkit::ToolUseScript{
                                      "toolu_1", "get_status", {R"({"topic":)", R"("abcdef"})"}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModel model;
    model.script(StreamReply{.events = c.events});
    Client bounded({.apiKey = "k", .baseURL = model.baseURL(), .maxMessageBytes = 10});
    auto out = testkit::runFor(loop_, drain(bounded, ctx_, request()), kBound);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->failure) << "the answer grew past its limit";
    EXPECT_EQ(out->failure->message(), "anthropic: answer larger than 10 bytes");
  }
}

TEST_F(ModelClientTest, TheContextEndsEveryPhase) {
  struct Case {
    const char* what;
    testkit::ModelReply reply;
  };
  // Each reply would hold the call far longer than the deadline. The retry-after of 60 seconds is
  // exactly a minute and so still within what the client accepts, which leaves it waiting between
  // two attempts when the time runs out.
  const Case cases[] = {
      {"waiting for the header", StreamReply{.events = testkit::textAnswer({"a"}), .delay = 1h}},
      {"waiting to retry",
       testkit::errorReply(429, "rate_limit_error", "x", {{"retry-after", "60"}})},
      {"reading the stream",
       StreamReply{
           .events = testkit::textAnswer({"a", "b"}), .end = StreamEnd::stall, .endAfter = 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModel model;
    model.script(c.reply);
    // Derived anew for each case, since a deadline that has passed would end the next call at
    // once. The shared parent context is not affected.
    const Context turn = ctx_.withTimeout(200ms);
    const Outcome out = call(turn, model.baseURL());
    ASSERT_TRUE(out.failure);
    // The kind must survive the layers in between: a caller has to see a deadline, whatever
    // operation it interrupted.
    EXPECT_TRUE(out.failure->is(ErrorKind::deadline_exceeded)) << out.failure->message();
  }
}

}  // namespace
}  // namespace tv::messages
