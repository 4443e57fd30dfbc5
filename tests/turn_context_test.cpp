// The conversation kept within the model's context: the size estimate, the
// thread's own cut points, a turn's conversation trimmed before each model
// call and once more when the model API still finds it too long, and what
// whole turns over stored threads send to the model (in memory, with fakes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/anthropic/contextbudget.hpp"
#include "cmd/anthropic/turn.hpp"
#include "lib/base/strings.hpp"
#include "support/stored_threads.hpp"
#include "support/turn_fakes.hpp"
#include "testkit/fixtures/loop_thread.hpp"
#include "testkit/fixtures/pattern.hpp"

namespace anthropic {
namespace {

using namespace std::chrono_literals;
using testkit::ToolUseScript;
using testsupport::conversationOf;
using testsupport::turnLines;
using testsupport::turnsWithOutputs;
using tv::json::Value;
using tv::messages::ContentBlock;
using tv::messages::Message;

constexpr auto kWait = 10s;  // bound of every wait

Message text(const char* role, std::string t) {
  return Message{role, {ContentBlock::textBlock(std::move(t))}};
}

// ---- the estimate ----

TEST(ContextEstimate, RoundsUpAThirdOfTheBytes) {
  EXPECT_EQ(estimatedTokens(0), 0);
  EXPECT_EQ(estimatedTokens(1), 1);
  EXPECT_EQ(estimatedTokens(3), 1);
  EXPECT_EQ(estimatedTokens(4), 2);
  EXPECT_EQ(estimatedTokens(3 * 200000), 200000);
}

// What the estimate counts is the request's own JSON text: its parts add up
// to the encoded request, one comma over (the first message has none).
TEST(ContextEstimate, CountsTheJsonTextTheRequestIsSentAs) {
  const std::vector<tv::messages::Tool> tools = {
      {"get_status", "Status of the hub.", {Value::Object{{"x", Value::Object{}}}, {"x"}}},
      {"replay", "", {}},
  };
  const std::vector<Message> conversation = {
      text("user", "quotes \" and \\ and a line\nbreak, < > & and \x01"),
      Message{"assistant",
              {ContentBlock::textBlock("caf\xc3\xa9 \xe2\x80\xa8"),
               ContentBlock::toolUse("u1", "get_status", Value::Object{{"x", 1.5}}),
               ContentBlock::toolUse("u2", "replay", std::nullopt)}},
      Message{"user",
              {ContentBlock::toolResult("u1", "{\n  \"ok\": true\n}", false),
               ContentBlock::toolResult("u2", "failed", true)}},
      text("user", "invalid \xff byte"),
  };
  for (const bool caching : {false, true}) {
    for (const char* system : {"", "Be brief."}) {
      SCOPED_TRACE(tv::concat(caching ? "caching" : "no caching", ", system ", system));
      tv::messages::MessageRequest request{.model = "claude-opus-5",
                                           .maxTokens = 4096,
                                           .messages = conversation,
                                           .system = system,
                                           .promptCaching = caching};
      request.tools = tools;
      std::string body;
      ASSERT_TRUE(tv::messages::encodeStreamingRequest(request, body));
      std::size_t counted = requestBytesBeyondMessages(request);
      for (const Message& message : conversation) counted += messageBytes(message);
      EXPECT_EQ(counted, body.size() + 1);
    }
  }
}

TEST(CapToolResults, CutsEveryToolResultAndNothingElse) {
  modelMessages messages = {
      text("user", std::string(50, 'q')),
      Message{"user",
              {ContentBlock::toolResult("u1", std::string(50, 'r'), false),
               ContentBlock::toolResult("u2", "short", true)}},
  };
  capToolResults(messages, 0);
  EXPECT_EQ(messages[1].content[0].text, std::string(50, 'r')) << "0 cuts nothing";
  capToolResults(messages, -1);
  EXPECT_EQ(messages[1].content[0].text, std::string(50, 'r')) << "nor does a negative bound";

  capToolResults(messages, 10);
  EXPECT_EQ(messages[0].content[0].text, std::string(50, 'q')) << "a text is no tool output";
  EXPECT_EQ(messages[1].content[0].text,
            std::string(10, 'r') + "\n[tool output cut: 40 bytes left out]");
  EXPECT_FALSE(messages[1].content[0].isError);
  EXPECT_EQ(messages[1].content[1].text, "short");
  EXPECT_TRUE(messages[1].content[1].isError);
}

// ---- the thread's cut points ----

TEST(SizeHistory, CutsOnceAQuarterOfTheBudgetHasGoneByAtAQuestion) {
  // Messages of about 1,050 bytes against a budget of 4,000 tokens: a
  // quarter is 3,000 bytes, so the first question after three messages
  // counted from the previous cut is one.
  const auto thread = [](std::vector<const char*> roles) {
    modelMessages messages;
    for (const char* role : roles) {
      if (std::string_view(role) == "result") {
        messages.push_back(
            Message{"user", {ContentBlock::toolResult("u", std::string(1000, 'r'), false)}});
      } else {
        messages.push_back(text(role, std::string(1000, 'm')));
      }
    }
    return messages;
  };
  struct Case {
    const char* what;
    std::vector<const char*> roles;
    std::int64_t maxMessages;
    std::vector<std::size_t> wantCuts;
    std::size_t wantKept;
  };
  const Case cases[] = {
      {"a question and an answer in turn",
       {"user", "assistant", "user", "assistant", "user", "assistant", "user", "assistant", "user",
        "assistant"},
       0,
       {0, 4, 8},
       10},
      {"the count rule keeps six: the cuts count from the thread's start all the same",
       {"user", "assistant", "user", "assistant", "user", "assistant", "user", "assistant", "user",
        "assistant"},
       5,
       {0, 2},
       4},
      {"tool results never open the conversation; later questions are finer cuts",
       {"user", "assistant", "result", "assistant", "result", "user", "assistant", "user",
        "assistant", "user", "assistant", "user"},
       0,
       {0, 5, 9, 11},
       12},
      {"no question at all: nothing to cut at",
       {"assistant", "assistant", "assistant", "assistant", "assistant"},
       0,
       {0},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const sizedHistory sized = sizeHistory(thread(c.roles), c.maxMessages, 4000);
    EXPECT_EQ(sized.sizes.cuts, c.wantCuts);
    EXPECT_EQ(sized.messages.size(), c.wantKept);
    ASSERT_EQ(sized.sizes.bytes.size(), sized.messages.size());
    for (std::size_t i = 0; i < sized.messages.size(); ++i) {
      EXPECT_EQ(sized.sizes.bytes[i], messageBytes(sized.messages[i])) << i;
    }
  }
}

// ---- a turn's conversation ----

// A history of `turns` questions and answers of `bytes` bytes each, and the
// turn's own question after it, as a turn holds them.
struct ConversationFixture {
  ConversationFixture(std::size_t turns, std::size_t bytes, std::int64_t budget,
                      std::int64_t answerTokens = 0) {
    modelMessages thread;
    for (std::size_t n = 0; n < turns; ++n) {
      thread.push_back(text("user", tv::concat("q", n, " ", std::string(bytes, 'q'))));
      thread.push_back(text("assistant", std::string(bytes, 'a')));
    }
    sizedHistory sized = sizeHistory(std::move(thread), 0, budget);
    conversation = std::move(sized.messages);
    context.emplace(contextBudget{.tokens = budget, .answerTokens = answerTokens}, 100,
                    std::move(sized.sizes));
    add(text("user", "now?"));
  }
  void add(Message message) {
    conversation.push_back(std::move(message));
    context->added(conversation.back());
  }
  std::string first() const { return conversation.front().content.front().text.substr(0, 3); }

  modelMessages conversation;
  std::optional<turnContext> context;
};

TEST(TurnContext, ARequestThatFitsIsLeftAlone) {
  ConversationFixture c(4, 100, 10000, 1000);
  const modelMessages before = c.conversation;
  ASSERT_TRUE(c.context->fit(c.conversation));
  EXPECT_EQ(c.conversation, before);
  EXPECT_LE(c.context->estimate(), 10000);
  EXPECT_GT(c.context->estimate(), 1000) << "the answer's tokens are counted";
}

TEST(TurnContext, OlderHistoryGoesFirstAndTheTurnsOwnMessagesStay) {
  // Turns of about 2 x 1,060 bytes (700 tokens) against 4,000 tokens: a
  // quarter (3,000 bytes) goes by every other turn.
  ConversationFixture c(10, 1000, 4000);
  ASSERT_TRUE(c.context->fit(c.conversation));
  EXPECT_EQ(c.first(), "q6 ") << "the earliest quarter cut after which the rest fits";
  EXPECT_LE(c.context->estimate(), 4000);
  EXPECT_EQ(c.conversation.back().content.front().text, "now?");

  // The turn's own messages grow: more history goes, at the next cut.
  c.add(Message{"assistant", {ContentBlock::toolUse("u1", "get_status", std::nullopt)}});
  c.add(Message{"user", {ContentBlock::toolResult("u1", std::string(4000, 'r'), false)}});
  ASSERT_TRUE(c.context->fit(c.conversation));
  EXPECT_EQ(c.first(), "q8 ");
  EXPECT_EQ(c.conversation.size(), 4u + 3u);
  EXPECT_LE(c.context->estimate(), 4000);

  // Until the turn's own messages alone are too long: nothing changes and
  // the failure names the size and the budget.
  c.add(Message{"assistant", {ContentBlock::toolUse("u2", "get_status", std::nullopt)}});
  c.add(Message{"user", {ContentBlock::toolResult("u2", std::string(12000, 'r'), false)}});
  const modelMessages before = c.conversation;
  const tv::Result<void> fits = c.context->fit(c.conversation);
  ASSERT_FALSE(fits);
  const std::optional<testkit::Pattern::Captures> said =
      testkit::Pattern(
          R"(the conversation is too long for the model's context \(about (\d+) tokens, budget 4000\))")
          .match(fits.error().message());
  ASSERT_TRUE(said) << fits.error().message();
  EXPECT_GE(std::stoll((*said)[1]), (4000 + 12000) / 3) << "the turn's own messages alone";
  EXPECT_EQ(c.conversation, before);
}

TEST(TurnContext, TheApisCountScalesTheEstimateAndItsMaximumBoundsTheBudget) {
  ConversationFixture c(10, 1000, 100000);
  ASSERT_TRUE(c.context->fit(c.conversation));
  ASSERT_EQ(c.conversation.size(), 21u) << "all of it fits the estimate";
  const std::int64_t estimated = c.context->estimate();

  // The API counted three times as many tokens and allows 10,000.
  c.context->learn({.tokens = 3 * estimated, .maximum = 10000});
  ASSERT_TRUE(c.context->fit(c.conversation));
  EXPECT_LT(c.conversation.size(), 21u);
  EXPECT_LE(c.context->estimate(), 10000) << "the estimate is scaled";
  EXPECT_GT(c.conversation.size(), 1u) << "some history is kept";
  EXPECT_EQ(c.conversation.front().role, "user");

  // A count below the estimate does not make the estimate smaller.
  ConversationFixture fewer(10, 1000, 100000);
  const std::int64_t before = fewer.context->estimate();
  fewer.context->learn({.tokens = before / 2, .maximum = 200000});
  EXPECT_EQ(fewer.context->estimate(), before);
}

TEST(PromptTooLong, ReadsTheCountsOfTheApisRefusal) {
  const auto status = [](int code, std::string text) {
    return tv::Error(tv::ErrorKind::http_status, std::move(text), code);
  };
  const std::string refusal =
      "anthropic: status 400: invalid_request_error: prompt is too long: 200251 tokens > "
      "200000 maximum";
  struct Case {
    const char* what;
    tv::Error failure;
    std::optional<std::int64_t> wantTokens;
    std::int64_t wantMaximum;
  };
  const Case cases[] = {
      {"the client's refusal", status(400, refusal), 200251, 200000},
      {"wrapped", tv::Error::wrap("model call", status(400, refusal)), 200251, 200000},
      {"another status", status(413, refusal), std::nullopt, 0},
      {"the same words without a status", tv::Error(refusal), std::nullopt, 0},
      {"another refusal",
       status(400, "anthropic: status 400: invalid_request_error: max_tokens: too large"),
       std::nullopt, 0},
      {"no counts",
       status(400, "anthropic: status 400: invalid_request_error: prompt is too long: many"),
       std::nullopt, 0},
      {"a count cut short",
       status(400, "anthropic: status 400: invalid_request_error: prompt is too long: 5 tokens > "),
       std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<promptCounts> counts = promptTooLong(c.failure);
    ASSERT_EQ(counts.has_value(), c.wantTokens.has_value());
    if (!counts) continue;
    EXPECT_EQ(counts->tokens, *c.wantTokens);
    EXPECT_EQ(counts->maximum, c.wantMaximum);
  }
}

// ---- whole turns over stored threads ----

// What the observer heard of model calls: "call STATUS" and "context retry".
class HeardCalls final : public turnObserver {
 public:
  std::vector<std::string> lines;

  void modelContextRetrying() override { lines.push_back("context retry"); }
  void modelCallEnded(const modelCallReport& call) override {
    lines.push_back(tv::concat("call ", call.status));
  }
};

class TurnContextTest : public ::testing::Test {
 protected:
  TurnContextTest() { cfg.Anthropic.APIKey = "k"; }

  tv::Result<void> turn(std::string text) {
    agentTurnRunner runner(cfg, fakes.ports(heard), "Be brief.", {});
    const tv::Context ctx = loop.call([&] { return tv::Context::background(loop.executor()); });
    auto done = loop.spawn(runner.runTurn(ctx, "t1", std::move(text), ""));
    if (done.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the turn did not end";
      return tv::fail("did not end");
    }
    return done.get();
  }

  // The request as the runner built it before the size rule: the history
  // trimmed by count alone, then the question.
  std::string requestByCountAlone(const std::vector<Envelope>& stored, std::string question) {
    agentTurnRunner runner(cfg, fakes.ports(), "Be brief.", {});
    tv::messages::MessageRequest params =
        runner.buildParams(trimHistory(reconstructMessages(stored), cfg.MaxHistoryMessages), "");
    params.messages.push_back(text("user", std::move(question)));
    std::string body;
    EXPECT_TRUE(tv::messages::encodeStreamingRequest(params, body));
    return body;
  }

  // The request's estimate, its answer included, is within the budget.
  void expectWithinBudget(const std::string& body) const {
    const std::int64_t budget =
        cfg.Anthropic.ContextTokens > 0 ? cfg.Anthropic.ContextTokens : kDefaultContextTokens;
    EXPECT_LE(estimatedTokens(body.size()) + cfg.Anthropic.MaxTokens, budget)
        << body.size() << " bytes";
  }

  Config cfg;
  testsupport::TurnFakes fakes;
  HeardCalls heard;
  testkit::LoopThread loop;  // after what the loop touches: it stops first
};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const std::vector<std::string>& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<std::string> turnsLines(std::size_t first, std::size_t count, std::size_t bytes) {
  std::vector<std::string> lines;
  for (std::size_t n = first; n < first + count; ++n) {
    const std::vector<std::string> turn = turnLines(n, bytes);
    lines.insert(lines.end(), turn.begin(), turn.end());
  }
  return lines;
}

TEST_F(TurnContextTest, EachStoredThreadIsSentWithinTheContext) {
  const std::string tooLong =
      "anthropic: status 400: invalid_request_error: prompt is too long: 250000 tokens > 200000 "
      "maximum";
  const std::vector<std::string> asked = {"assistant Let me look. | use toolu_N"};
  struct Case {
    const char* what;
    std::vector<Envelope> stored;
    std::string question = "now?";
    std::int64_t contextTokens = 0;  // 0: the default
    std::size_t toolOutputBytes = 0;
    std::vector<testsupport::FakeReply> replies;
    std::vector<std::vector<std::string>> wantRequests;
    // A pattern of the turn's failure; empty: the turn answers.
    std::string wantFailure = {};
    std::vector<std::string> wantHeard = {"call 200"};
  };
  const auto answer = [] { return testsupport::FakeReply{.events = testkit::textAnswer({"ok"})}; };
  const auto toolRound = [] {
    return testsupport::FakeReply{.events = testkit::toolUseAnswer(
                                      {"Let me look."}, {ToolUseScript{"toolu_N", "get_status"}})};
  };
  const auto refused = [&] {
    return testsupport::FakeReply{.callFailure = tooLong, .callStatus = 400};
  };
  const Case cases[] = {
      {.what = "a small thread: the request as it always was",
       .stored = turnsWithOutputs(2, 10),
       .replies = {answer()},
       .wantRequests = {joined({turnsLines(0, 2, 10), {"user now?"}})}},
      {.what = "40 messages with 256 KiB outputs: the last two turns fit",
       .stored = turnsWithOutputs(10, 256 * 1024),
       .replies = {answer()},
       .wantRequests = {joined({turnsLines(8, 2, 256 * 1024), {"user now?"}})}},
      {.what = "a question too long for the context alone",
       .stored = turnsWithOutputs(2, 10),
       .question = std::string(700000, 'y'),
       .wantFailure = R"(the conversation is too long for the model's context )"
                      R"(\(about (\d+) tokens, budget 200000\))",
       .wantHeard = {}},
      {.what = "a tool loop outgrows the context: older turns go, this one's stay",
       .stored = turnsWithOutputs(6, 10000),
       .contextTokens = 30000,
       .toolOutputBytes = 30000,
       .replies = {toolRound(), answer()},
       .wantRequests = {joined({turnsLines(0, 6, 10000), {"user now?"}}),
                        joined({turnsLines(3, 3, 10000),
                                {"user now?", asked[0], "user result toolu_N 30000 bytes"}})},
       .wantHeard = {"call 200", "call 200"}},
      {.what = "this turn's own messages outgrow the context",
       .stored = turnsWithOutputs(6, 10000),
       .contextTokens = 30000,
       .toolOutputBytes = 100000,
       .replies = {toolRound(), answer()},
       .wantRequests = {joined({turnsLines(0, 6, 10000), {"user now?"}})},
       .wantFailure = R"(the conversation is too long for the model's context )"
                      R"(\(about (\d+) tokens, budget 30000\))"},
      {.what = "the API finds the prompt too long: once more with what it counted",
       .stored = turnsWithOutputs(8, 10000),
       .replies = {refused(), answer()},
       .wantRequests = {joined({turnsLines(0, 8, 10000), {"user now?"}}),
                        joined({turnsLines(2, 6, 10000), {"user now?"}})},
       .wantHeard = {"call 400", "context retry", "call 200"}},
      {.what = "and a second refusal fails the turn as any refusal does",
       .stored = turnsWithOutputs(8, 10000),
       .replies = {refused(), refused(), answer()},
       .wantRequests = {joined({turnsLines(0, 8, 10000), {"user now?"}}),
                        joined({turnsLines(2, 6, 10000), {"user now?"}})},
       .wantFailure = tooLong,
       .wantHeard = {"call 400", "context retry", "call 400"}},
      {.what = "another refusal of the request is not retried",
       .stored = turnsWithOutputs(2, 10),
       .replies = {{.callFailure = "anthropic: status 400: invalid_request_error: bad tools",
                    .callStatus = 400},
                   answer()},
       .wantRequests = {joined({turnsLines(0, 2, 10), {"user now?"}})},
       .wantFailure = "anthropic: status 400: invalid_request_error: bad tools",
       .wantHeard = {"call 400"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes = {};
    heard.lines.clear();
    cfg.Anthropic.ContextTokens = c.contextTokens;
    cfg.Anthropic.MaxTokens = c.contextTokens > 0 ? 1000 : 4096;
    fakes.thread.stored["t1"] = c.stored;
    if (c.toolOutputBytes > 0) {
      fakes.tools.outputs["get_status"] = std::string(c.toolOutputBytes, 'z');
    }
    for (const testsupport::FakeReply& reply : c.replies) fakes.model.replies.push_back(reply);

    const tv::Result<void> done = turn(c.question);
    if (c.wantFailure.empty()) {
      EXPECT_TRUE(done) << done.error().message();
      EXPECT_EQ(fakes.publisher.lines.back(), "t1 end");
    } else {
      ASSERT_FALSE(done);
      const std::optional<testkit::Pattern::Captures> failed =
          testkit::Pattern(c.wantFailure).match(done.error().message());
      ASSERT_TRUE(failed) << done.error().message();
      if (failed->size() > 1) {
        EXPECT_GT(std::stoll((*failed)[1]), cfg.Anthropic.ContextTokens > 0
                                                ? cfg.Anthropic.ContextTokens
                                                : kDefaultContextTokens)
            << "the size it names is past the budget";
      }
      EXPECT_EQ(fakes.publisher.lines.back(), "t1 error " + done.error().message())
          << "the thread is told";
    }
    std::vector<std::vector<std::string>> sent;
    for (const std::string& body : fakes.model.requests) {
      sent.push_back(conversationOf(body));
      expectWithinBudget(body);
    }
    EXPECT_EQ(sent, c.wantRequests);
    EXPECT_EQ(heard.lines, c.wantHeard);
  }

  // The small thread's request, byte for byte.
  fakes = {};
  cfg.Anthropic.ContextTokens = 0;
  cfg.Anthropic.MaxTokens = 4096;
  fakes.thread.stored["t1"] = turnsWithOutputs(2, 10);
  fakes.model.replies.push_back({.events = testkit::textAnswer({"ok"})});
  ASSERT_TRUE(turn("now?"));
  ASSERT_EQ(fakes.model.requests.size(), 1u);
  EXPECT_EQ(fakes.model.requests[0], requestByCountAlone(turnsWithOutputs(2, 10), "now?"));
}

TEST_F(TurnContextTest, EarlierToolOutputsAreCutWhenAskedAndThisTurnsAreNot) {
  cfg.HistoryToolResultMaxBytes = 100;
  fakes.thread.stored["t1"] = turnsWithOutputs(1, 1000);
  fakes.tools.outputs["get_status"] = std::string(1000, 'z');
  fakes.model.replies.push_back(
      {.events = testkit::toolUseAnswer({}, {ToolUseScript{"toolu_N", "get_status"}})});
  fakes.model.replies.push_back({.events = testkit::textAnswer({"ok"})});
  ASSERT_TRUE(turn("now?"));
  ASSERT_EQ(fakes.model.requests.size(), 2u);
  const std::string cut = std::string(100, 'x') + "\\n[tool output cut: 900 bytes left out]";
  for (const std::string& body : fakes.model.requests) {
    EXPECT_NE(body.find(R"("tool_use_id":"u0","content":[{"type":"text","text":")" + cut + "\"}]"),
              std::string::npos)
        << "the earlier output, cut";
  }
  EXPECT_NE(fakes.model.requests[1].find(R"("text":")" + std::string(1000, 'z') + "\"}]"),
            std::string::npos)
      << "this turn's output, whole";
}

// Over ten turns of a growing thread, each adding about 3,450 estimated
// tokens against a quarter of 4,000: the first message kept moves at most
// every other turn, where a cut at the budget's brim would move at every
// turn once the thread no longer fits.
TEST_F(TurnContextTest, TheFirstMessageKeptMovesOnlyOnceAnotherQuarterOfTheBudgetIsAdded) {
  cfg.MaxHistoryMessages = 0;
  cfg.Anthropic.ContextTokens = 16000;
  cfg.Anthropic.MaxTokens = 1000;
  std::vector<std::string> firstKept;
  for (std::size_t n = 0; n < 10; ++n) {
    SCOPED_TRACE(n);
    fakes.model.replies.push_back({.events = testkit::textAnswer({"ok"})});
    ASSERT_TRUE(turn(tv::concat("q", n)));
    ASSERT_EQ(fakes.model.requests.size(), n + 1);
    const std::string& body = fakes.model.requests.back();
    expectWithinBudget(body);
    const std::vector<std::string> sent = conversationOf(body);
    EXPECT_EQ(sent.back(), tv::concat("user q", n)) << "the question is always sent";
    firstKept.push_back(sent.front());
    // What the hub stores of the turn: the question, a tool call, the answer.
    const std::vector<Envelope> stored = turnsWithOutputs(1, 10000, n);
    std::vector<Envelope>& thread = fakes.thread.stored["t1"];
    thread.insert(thread.end(), stored.begin(), stored.end());
  }
  std::vector<std::size_t> moves;
  for (std::size_t n = 1; n < firstKept.size(); ++n) {
    if (firstKept[n] != firstKept[n - 1]) moves.push_back(n);
  }
  EXPECT_GE(moves.size(), 2u) << "the thread outgrew the budget more than once";
  for (std::size_t i = 1; i < moves.size(); ++i) {
    EXPECT_GE(moves[i] - moves[i - 1], 2u)
        << "moved at turns " << moves[i - 1] << " and " << moves[i];
  }
  for (const std::string& first : firstKept) {
    EXPECT_TRUE(first.starts_with("user q")) << first;
  }
}

}  // namespace
}  // namespace anthropic
