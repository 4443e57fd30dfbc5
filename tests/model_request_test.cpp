// The model request's JSON, the retry rules and the rate-limit headers,
// without a server.
#include <gtest/gtest.h>

#include <string>

#include "lib/anthropic/client.hpp"
#include "lib/anthropic/rate_limit.hpp"
#include "lib/anthropic/request.hpp"
#include "lib/anthropic/retry.hpp"

namespace tv::messages {
namespace {

namespace http = boost::beast::http;
using std::chrono::milliseconds;

// A conversation with every block kind, a system prompt and two tools.
MessageRequest everyBlockKind() {
  MessageRequest request{.model = "claude-opus-5", .maxTokens = 4096};
  request.system = "Be brief & <exact>.";
  // The turns cover what differs in the JSON: a tool use with an input and one without, and a tool
  // result that succeeded and one that failed. The first result's line breaks and quotes have to
  // come out escaped.
  request.messages = {
      {"user", {ContentBlock::textBlock("What is open?")}},
      {"assistant",
       {ContentBlock::textBlock("Looking."),
        ContentBlock::toolUse("toolu_1", "get_open_orders",
                              json::Value::Object{{"topic", "orders.a"}, {"limit", 2}}),
        ContentBlock::toolUse("toolu_2", "get_status", std::nullopt)}},
      {"user",
       {ContentBlock::toolResult("toolu_1", "[\n  \"ord-7\"\n]", false),
        ContentBlock::toolResult("toolu_2", "status 503", true)}},
  };
  // Static, so the tools live on after the function returns: the request handed back stays valid
  // whether it copies them or only refers to them. The second tool has an empty description and
  // schema, to show which keys are then left out.
  static const std::vector<Tool> tools = {
      {"get_open_orders",
       "Open orders.",
       {json::Value::Object{{"topic", json::Value::Object{{"type", "string"}}}}, {"topic"}}},
      {"get_status", "", {}},
  };
  request.tools = tools;
  return request;
}

TEST(EncodeStreamingRequest, WritesEveryBlockKindExactly) {
  const MessageRequest request = everyBlockKind();
  // The text already in the string shows that the encoder appends to its output and does not
  // replace it, so a caller that reuses a string has to clear it first.
  std::string body = "kept:";
  ASSERT_TRUE(encodeStreamingRequest(request, body));
  EXPECT_EQ(
      body,
      "kept:"
      R"({"model":"claude-opus-5","max_tokens":4096,"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"What is open?"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"Looking."},)"
      R"({"type":"tool_use","id":"toolu_1","name":"get_open_orders","input":{"limit":2,"topic":"orders.a"}},)"
      R"({"type":"tool_use","id":"toolu_2","name":"get_status","input":{}}]},)"
      R"({"role":"user","content":[)"
      R"({"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"[\n  \"ord-7\"\n]"}],"is_error":false},)"
      R"({"type":"tool_result","tool_use_id":"toolu_2","content":[{"type":"text","text":"status 503"}],"is_error":true}]}],)"
      R"("system":[{"type":"text","text":"Be brief \u0026 \u003cexact\u003e."}],)"
      R"("tools":[{"name":"get_open_orders","description":"Open orders.",)"
      R"("input_schema":{"type":"object","properties":{"topic":{"type":"string"}},"required":["topic"]}},)"
      R"({"name":"get_status","input_schema":{"type":"object"}}],)"
      R"("stream":true})");
}

// Here the input is present but holds JSON null, unlike the absent input of get_status in
// everyBlockKind. Both have to be sent as an object.
TEST(EncodeStreamingRequest, AToolUseWhoseInputIsNullSendsTheEmptyObject) {
  MessageRequest request{.model = "m", .maxTokens = 1};
  request.messages = {
      {"assistant", {ContentBlock::toolUse("toolu_1", "get_status", json::Value(nullptr))}}};
  std::string body;
  ASSERT_TRUE(encodeStreamingRequest(request, body));
  EXPECT_NE(body.find(R"({"type":"tool_use","id":"toolu_1","name":"get_status","input":{}})"),
            std::string::npos)
      << body;
}

// The request is the one of the first test with promptCaching set, so the two expected bodies
// differ only in three cache_control marks. The last one sits on the tool_result block itself,
// after is_error, not on the text nested in its content.
TEST(EncodeStreamingRequest, CachingMarksTheSystemPromptTheLastToolAndTheLastBlock) {
  MessageRequest request = everyBlockKind();
  request.promptCaching = true;
  std::string body;
  ASSERT_TRUE(encodeStreamingRequest(request, body));
  EXPECT_EQ(
      body,
      R"({"model":"claude-opus-5","max_tokens":4096,"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"What is open?"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"Looking."},)"
      R"({"type":"tool_use","id":"toolu_1","name":"get_open_orders","input":{"limit":2,"topic":"orders.a"}},)"
      R"({"type":"tool_use","id":"toolu_2","name":"get_status","input":{}}]},)"
      R"({"role":"user","content":[)"
      R"({"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"[\n  \"ord-7\"\n]"}],"is_error":false},)"
      R"({"type":"tool_result","tool_use_id":"toolu_2","content":[{"type":"text","text":"status 503"}],"is_error":true,"cache_control":{"type":"ephemeral"}}]}],)"
      R"("system":[{"type":"text","text":"Be brief \u0026 \u003cexact\u003e.","cache_control":{"type":"ephemeral"}}],)"
      R"("tools":[{"name":"get_open_orders","description":"Open orders.",)"
      R"("input_schema":{"type":"object","properties":{"topic":{"type":"string"}},"required":["topic"]}},)"
      R"({"name":"get_status","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}}],)"
      R"("stream":true})");

  // The first call of a turn: the user's text is the block marked.
  MessageRequest first{.model = "m", .maxTokens = 1, .promptCaching = true};
  first.messages = {{"user", {ContentBlock::textBlock("Hi")}}};
  body.clear();
  ASSERT_TRUE(encodeStreamingRequest(first, body));
  EXPECT_EQ(
      body,
      R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[)"
      R"({"type":"text","text":"Hi","cache_control":{"type":"ephemeral"}}]}],"stream":true})");
}

TEST(EncodeStreamingRequest, LeavesOutAnEmptySystemPromptAndCatalog) {
  MessageRequest request{.model = "m", .maxTokens = 1};
  std::string body;
  ASSERT_TRUE(encodeStreamingRequest(request, body));
  EXPECT_EQ(body, R"({"model":"m","max_tokens":1,"messages":[],"stream":true})");
}

// The path /v1/messages is added to the base's own path, so a base such as /relay is kept. A
// trailing slash on the base makes no difference: both spellings give a single slash at the join.
TEST(MessagesEndpoint, JoinsBelowTheBasePath) {
  EXPECT_EQ(messagesEndpoint("https://api.example"), "https://api.example/v1/messages");
  EXPECT_EQ(messagesEndpoint("http://127.0.0.1:9/"), "http://127.0.0.1:9/v1/messages");
  EXPECT_EQ(messagesEndpoint("http://127.0.0.1:9/relay"), "http://127.0.0.1:9/relay/v1/messages");
  EXPECT_EQ(messagesEndpoint("http://127.0.0.1:9/relay/"), "http://127.0.0.1:9/relay/v1/messages");
}

http::fields headersOf(std::initializer_list<std::pair<const char*, const char*>> list) {
  http::fields fields;
  for (const auto& [name, value] : list) fields.insert(name, value);
  return fields;
}

// The x-should-retry header outranks the status in both directions: true makes a 400 retried,
// false stops a 529. The value maybe is neither, so the status decides and the 429 is still
// retried.
TEST(Retry, StatusesAndTheServersWord) {
  struct Case {
    unsigned status;
    const char* shouldRetryHeader;
    bool want;
  };
  const Case cases[] = {
      {0, nullptr, true},    {408, nullptr, true}, {409, nullptr, true},  {429, nullptr, true},
      {500, nullptr, true},  {529, nullptr, true}, {400, nullptr, false}, {401, nullptr, false},
      {404, nullptr, false}, {400, "true", true},  {529, "false", false}, {429, "maybe", true},
  };
  for (const Case& c : cases) {
    const http::fields headers =
        c.shouldRetryHeader ? headersOf({{"x-should-retry", c.shouldRetryHeader}}) : http::fields{};
    EXPECT_EQ(shouldRetry(c.status, headers), c.want)
        << c.status << " x-should-retry=" << (c.shouldRetryHeader ? c.shouldRetryHeader : "-");
  }
}

TEST(Retry, WaitsAsTheAnswerAsksOrBacksOff) {
  // A fixed present makes the waits given as dates exact: 08:49:40 is 3 s after it, and 08:49:00
  // is 37 s before it.
  const auto now =
      std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(requestedDelay(headersOf({{"retry-after-ms", "250"}}), now), milliseconds(250));
  // Half a millisecond rounds up to one, so a wait asked for is not cut to zero.
  EXPECT_EQ(requestedDelay(headersOf({{"retry-after-ms", "0.5"}}), now), milliseconds(1));
  EXPECT_EQ(requestedDelay(headersOf({{"retry-after-ms", "20"}, {"retry-after", "9"}}), now),
            milliseconds(20));
  EXPECT_EQ(requestedDelay(headersOf({{"retry-after", "2"}}), now), milliseconds(2000));
  EXPECT_EQ(requestedDelay(headersOf({{"retry-after", "Sun, 06 Nov 1994 08:49:40 GMT"}}), now),
            milliseconds(3000));
  // A date already past is still an answer, a wait of zero. That differs from nullopt, which means
  // that no usable wait was named, as in the two cases after it.
  EXPECT_EQ(requestedDelay(headersOf({{"retry-after", "Sun, 06 Nov 1994 08:49:00 GMT"}}), now),
            milliseconds(0));
  EXPECT_EQ(requestedDelay(headersOf({{"retry-after", "soon"}}), now), std::nullopt);
  EXPECT_EQ(requestedDelay(headersOf({{"retry-after-ms", "-5"}}), now), std::nullopt);

  const http::fields none;
  // Without a header the wait is the base doubled for each retry after the first, then shortened
  // by up to a quarter according to the last argument. Retry 2 gives 500 * 2 = 1000 ms at 0.0 and
  // 1000 - 250 = 750 ms at 1.0.
  EXPECT_EQ(retryDelay(none, 1, milliseconds(500), 0.0), milliseconds(500));
  EXPECT_EQ(retryDelay(none, 1, milliseconds(500), 1.0), milliseconds(375));
  EXPECT_EQ(retryDelay(none, 2, milliseconds(500), 0.0), milliseconds(1000));
  EXPECT_EQ(retryDelay(none, 2, milliseconds(500), 1.0), milliseconds(750));
  // A wait the server names is used as it is: neither the doubling for retry 2 nor the full
  // shortening of 1.0 touches the 7 ms.
  EXPECT_EQ(retryDelay(headersOf({{"retry-after-ms", "7"}}), 2, milliseconds(500), 1.0),
            milliseconds(7));
}

TEST(Retry, TheDefaultScheduleDoublesFromHalfASecondUpToEight) {
  const ClientOptions defaults;
  EXPECT_EQ(defaults.maxRetries, 2);
  const http::fields none;
  // Retry n waits 500 * 2^(n-1) ms, capped: retry 5 reaches 500 * 16 = 8000, and retry 6 would be
  // 16000 but stays at 8000.
  const milliseconds want[] = {milliseconds(500),  milliseconds(1000), milliseconds(2000),
                               milliseconds(4000), milliseconds(8000), milliseconds(8000)};
  for (int retry = 1; retry <= 6; ++retry) {
    EXPECT_EQ(retryDelay(none, retry, defaults.retryBase, 0.0, defaults.retryMaxWait),
              want[retry - 1])
        << "retry " << retry;
    // The shortening comes after the cap. Retry 6 gives 8000 * 3 / 4 = 6000 ms; shortening the
    // uncapped 16000 first would give 12000 and end at 8000 again.
    EXPECT_EQ(retryDelay(none, retry, defaults.retryBase, 1.0, defaults.retryMaxWait),
              want[retry - 1] * 3 / 4)
        << "retry " << retry << ", shortened by a quarter";
  }
  // Doubling saturates at the longest wait, however many retries came before.
  EXPECT_EQ(retryDelay(none, 2000, milliseconds(500), 0.0, milliseconds(8000)), milliseconds(8000));
  // With no longest wait passed, the limit is the largest value the type holds, so 1999 doublings
  // must stop there and not overflow.
  EXPECT_EQ(retryDelay(none, 2000, milliseconds(500), 0.0), milliseconds::max());
}

// 429 and 529 are refusals by status alone. For the other statuses here the header decides, even
// for a 200, but only if it can be read: soon names no wait, so that 503 is not a refusal.
TEST(Retry, RefusalsAreTheStatusesThatAskToWaitOrAnAnswerThatNamesAWait) {
  struct Case {
    unsigned status;
    const char* header;  // with `value`, when not null
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {429, nullptr, nullptr, true},        {529, nullptr, nullptr, true},
      {503, nullptr, nullptr, false},       {500, nullptr, nullptr, false},
      {200, nullptr, nullptr, false},       {503, "retry-after", "2", true},
      {503, "retry-after-ms", "150", true}, {503, "retry-after", "soon", false},
      {200, "retry-after", "1", true},
  };
  for (const Case& c : cases) {
    const http::fields headers = c.header ? headersOf({{c.header, c.value}}) : http::fields{};
    EXPECT_EQ(isRefusal(c.status, headers), c.want)
        << c.status << " " << (c.header ? c.header : "");
  }
}

// A wait of exactly 60 s is still taken; one millisecond more and the header is ignored. The call
// then gets the backoff of retry 2, 500 * 2 = 1000 ms, so 1000 in the table means that the header
// was not used.
TEST(Retry, AWaitAskedForBeyondAMinuteIsNotTaken) {
  struct Case {
    const char* name;
    const char* value;
    milliseconds want;
  };
  const Case cases[] = {
      {"retry-after", "60", milliseconds(60000)},
      {"retry-after-ms", "60000", milliseconds(60000)},
      {"retry-after", "61", milliseconds(1000)},
      {"retry-after", "999999999", milliseconds(1000)},
      {"retry-after-ms", "60001", milliseconds(1000)},
      {"retry-after", "Fri, 01 Jan 2100 00:00:00 GMT", milliseconds(1000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retryDelay(headersOf({{c.name, c.value}}), 2, milliseconds(500), 0.0), c.want)
        << c.name << ": " << c.value;
  }
}

using std::chrono::sys_days;
using namespace std::chrono_literals;

// 2026-03-01 09:30:00 UTC.
const std::chrono::system_clock::time_point kHalfPastNine =
    sys_days(std::chrono::year(2026) / 3 / 1) + 9h + 30min;

// An offset is taken off to get UTC: 10:30 at +01:00 and 08:00 at -01:30 are both 09:30. The leap
// second 23:59:60 reads as the midnight that follows. A day that does not exist, hour 24, a
// missing zone or trailing text gives nullopt, not a nearby time.
TEST(RateLimit, ResetTimesReadAsRfc3339) {
  struct Case {
    const char* text;
    // The nanosecond case builds only where system_clock counts nanoseconds, since a time_point
    // does not convert to a coarser one by itself.
    std::optional<std::chrono::system_clock::time_point> want;
  };
  const Case cases[] = {
      {"2026-03-01T09:30:00Z", kHalfPastNine},
      {"2026-03-01t09:30:00z", kHalfPastNine},
      {"2026-03-01T09:30:00.250Z", kHalfPastNine + 250ms},
      {"2026-03-01T09:30:00.000000001Z", kHalfPastNine + 1ns},
      {"2026-03-01T10:30:00+01:00", kHalfPastNine},
      {"2026-03-01T08:00:00-01:30", kHalfPastNine},
      {"2026-02-28T23:59:60Z", sys_days(std::chrono::year(2026) / 3 / 1)},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T09:30:00", std::nullopt},
      {"2026-03-01 09:30:00Z", std::nullopt},
      {"2026-03-01T09:30:00.Z", std::nullopt},
      {"2026-03-01T09:30:00Zand more", std::nullopt},
      {"2026-03-01T09:30:00+0100", std::nullopt},
      {"1740821400", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(readRfc3339(c.text), c.want) << c.text;
}

// A limit counts only with a remaining count that reads as 0 and a reset that reads as a time. Of
// two used-up limits the later reset wins, as a call sent at the earlier one would still meet the
// other limit.
TEST(RateLimit, AUsedUpLimitTellsWhenItResets) {
  constexpr const char* kRequestsLeft = "anthropic-ratelimit-requests-remaining";
  constexpr const char* kRequestsReset = "anthropic-ratelimit-requests-reset";
  constexpr const char* kReset = "2026-03-01T09:30:00Z";
  constexpr const char* kLater = "2026-03-01T09:31:00Z";
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> headers;
    std::optional<std::chrono::system_clock::time_point> want;
  };
  // Where only the used-up one counts, requests has 7 left and resets at 09:31, while tokens has 0
  // and resets at 09:30. The answer is 09:30, so taking the latest of all resets would fail.
  const Case cases[] = {
      {"requests used up", {{kRequestsLeft, "0"}, {kRequestsReset, kReset}}, kHalfPastNine},
      {"requests left", {{kRequestsLeft, "3"}, {kRequestsReset, kReset}}, std::nullopt},
      {"tokens used up",
       {{"anthropic-ratelimit-tokens-remaining", "0"},
        {"anthropic-ratelimit-tokens-reset", kReset}},
       kHalfPastNine},
      {"input tokens used up",
       {{"anthropic-ratelimit-input-tokens-remaining", "0"},
        {"anthropic-ratelimit-input-tokens-reset", kReset}},
       kHalfPastNine},
      {"output tokens used up",
       {{"anthropic-ratelimit-output-tokens-remaining", "0"},
        {"anthropic-ratelimit-output-tokens-reset", kReset}},
       kHalfPastNine},
      {"two used up: the later reset",
       {{kRequestsLeft, "0"},
        {kRequestsReset, kReset},
        {"anthropic-ratelimit-output-tokens-remaining", "0"},
        {"anthropic-ratelimit-output-tokens-reset", kLater}},
       kHalfPastNine + 1min},
      {"only the used-up one counts",
       {{kRequestsLeft, "7"},
        {kRequestsReset, kLater},
        {"anthropic-ratelimit-tokens-remaining", "0"},
        {"anthropic-ratelimit-tokens-reset", kReset}},
       kHalfPastNine},
      {"spaces around the count",
       {{kRequestsLeft, " 0 "}, {kRequestsReset, kReset}},
       kHalfPastNine},
      {"no reset", {{kRequestsLeft, "0"}}, std::nullopt},
      {"a reset that does not read",
       {{kRequestsLeft, "0"}, {kRequestsReset, "in a minute"}},
       std::nullopt},
      {"a count that does not read",
       {{kRequestsLeft, "none"}, {kRequestsReset, kReset}},
       std::nullopt},
      {"a negative count", {{kRequestsLeft, "-1"}, {kRequestsReset, kReset}}, std::nullopt},
      {"a reset without its count", {{kRequestsReset, kReset}}, std::nullopt},
      {"no headers", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    http::fields headers;
    for (const auto& [name, value] : c.headers) headers.insert(name, value);
    EXPECT_EQ(rateLimitReset(headers), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tv::messages
