// The agent tools against the fake hub's REST side: the rendered text of each
// tool byte for byte, the replay limit and direction rules, argument errors,
// unknown names, and the time limit of a call.
#include "cmd/anthropic/tools.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "lib/base/strings.hpp"
#include "testkit/fixtures/run_for.hpp"
#include "testkit/servers/rest.hpp"
#include "testkit/servers/server.hpp"

namespace anthropic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::jsonAnswer;
using testkit::ndjsonAnswer;
using testkit::RestAnswer;

// Longest wait for one tool call. A call that hangs turns into a test failure after this time, so
// it must stay well above the 200 ms deadline that the timeout test sets.
constexpr auto kBound = 10s;
// Replay cap handed to the tools unless a test passes its own; the limit table does so to cover a
// cap of 0.
constexpr std::int64_t kReplayMax = 500;

// GoogleTest builds a new fixture for each test, so the list of recorded requests starts empty.
// The checks that no request reached the hub rely on that.
class ToolsTest : public ::testing::Test {
 protected:
  // The handler goes in before the server starts, so no request can arrive while the server has
  // nothing to answer it with.
  ToolsTest() {
    server_.onHttp(rest_.handler());
    server_.start();
  }

  // Needs the running server, since the port is read from it. The client is given the hub's
  // WebSocket URL, yet the requests recorded in these tests are plain REST paths such as /routes.
  restClient hub() const {
    return newRESTClient(tv::concat("ws://127.0.0.1:", server_.port(), "/ws"), "k");
  }

  tv::Result<std::string> call(std::string name, std::string input,
                               std::int64_t replayMax = kReplayMax) {
    return callWith(ctx_, std::move(name), std::move(input), replayMax);
  }
  // Runs the tool on loop_ until it ends or kBound passes. Two layers come back: the outer one is
  // empty if the time ran out, the inner one holds the tool's own text or error.
  tv::Result<std::string> callWith(tv::Context ctx, std::string name, std::string input,
                                   std::int64_t replayMax = kReplayMax) {
    auto out = testkit::runFor(
        loop_, callTool(std::move(ctx), hub(), replayMax, std::move(name), std::move(input)),
        kBound);
    if (!out) {
      // ADD_FAILURE is used because the fatal macros need a function that returns void. It also
      // marks the test as failed where the caller expects an error and would otherwise take the
      // timeout for the right one.
      ADD_FAILURE() << "the tool did not end within " << kBound.count() << " s";
      return tv::fail("did not end");
    }
    return std::move(*out);
  }

  // The body of the last request the hub received.
  std::string lastBody() const {
    // With no request recorded, back() would be undefined; the placeholder makes the comparison
    // fail with a readable text instead.
    auto all = rest_.requests();
    return all.empty() ? "<no request>" : all.back().body;
  }

  // Member order matters. Destruction runs in reverse, so server_ goes before rest_, whose handler
  // it was given, and ctx_ goes before loop_, whose executor it is built from.
  testkit::FakeRest rest_;
  testkit::Server server_;
  asio::io_context loop_;
  tv::Context ctx_ = tv::Context::background(loop_.get_executor());
};

// The method and path serve twice: they pick the request that gets the canned answer, and they are
// compared with the request the tool really sent.
struct RenderCase {
  const char* what;
  const char* tool;
  const char* input;
  const char* method;
  const char* path;
  RestAnswer answer;
  const char* want;
};

TEST_F(ToolsTest, EachToolRendersTheHubsAnswer) {
  // One event that shows how differently its parts are rendered. In persistent_meta the keys are
  // sorted and 1.50 becomes 1.5, while the payload keeps its key order and number spelling (z
  // before a, 1.50, 2.0e1) and changes only in indentation and in the escaped &. The ts is above
  // 2^53, so passing it through a double would change its last digit.
  const std::string event =
      R"({"id":"e1","type":"order.filled","version":"1.1","ts":1767225600000000001,"seq":7,)"
      R"("source":"router","topic":"orders.x","persistent_meta":{"b":1.50,"a":"x"},)"
      R"("payload":{"z":1.50,"a":[1,2.0e1],"s":"a&b","e":{}},"unknown":true,"replayed":true})";
  // A null answer is not treated alike: routes, open orders, explore and status print null, but
  // positions and accounts print []. In the status case numbers pass through doubles, so
  // 9007199254740993 (2^53 + 1) comes out as 9007199254740992, and the exponent form appears at
  // 1e21 and at 1e-7 but not yet at 0.000001.
  const RenderCase cases[] = {
      {"routes: table order, zero members left out, unknown dropped, floats shortest",
       "list_routes", "", "GET", "/routes",
       jsonAnswer(R"([{"route_id":"r1","symbol":"BTC-USD","venue":"alpha","tick_size":0.50,)"
                  R"("book_depth":20,"maker_fee_percent":0,"taker_fee_percent":0.05,)"
                  R"("default_post_only":true,"topics":{"order":"o","market":"m"},)"
                  R"("explorer_meta":{"z":"1","a":"<&>"},"unknown":1}])"),
       R"([
  {
    "route_id": "r1",
    "symbol": "BTC-USD",
    "venue": "alpha",
    "tick_size": 0.5,
    "book_depth": 20,
    "taker_fee_percent": 0.05,
    "default_post_only": true,
    "topics": {
      "market": "m",
      "order": "o"
    },
    "explorer_meta": {
      "a": "\u003c\u0026\u003e",
      "z": "1"
    }
  }
])"},
      {"routes: null", "list_routes", "", "GET", "/routes", jsonAnswer("null"), "null"},
      {"routes: empty", "list_routes", "", "GET", "/routes", jsonAnswer("[]"), "[]"},
      {"open orders", "get_open_orders", R"({"topic":"orders.x"})", "POST", "/orders/open",
       jsonAnswer(R"(["o1","o<2"])"), "[\n  \"o1\",\n  \"o\\u003c2\"\n]"},
      {"open orders: null", "get_open_orders", R"({"topic":"orders.x"})", "POST", "/orders/open",
       jsonAnswer("null"), "null"},
      {"order history: the payload token for token", "get_order_history", R"({"order_id":"o1"})",
       "POST", "/orders/replay", ndjsonAnswer(event + "\n"),
       R"([
  {
    "id": "e1",
    "type": "order.filled",
    "version": "1.1",
    "ts": 1767225600000000001,
    "seq": 7,
    "source": "router",
    "topic": "orders.x",
    "persistent_meta": {
      "a": "x",
      "b": 1.5
    },
    "payload": {
      "z": 1.50,
      "a": [
        1,
        2.0e1
      ],
      "s": "a\u0026b",
      "e": {}
    },
    "replayed": true
  }
])"},
      {"replay: no decodable line", "replay", R"({"topic":"t"})", "POST", "/replay",
       ndjsonAnswer("oops\n\n"), "null"},
      {"explore: rows as sent, repeated keys included", "explore", "", "GET", "/explore",
       jsonAnswer(R"([{"z":1,"a":2.50,"a":3},"x<y",[]])"),
       "[\n  {\n    \"z\": 1,\n    \"a\": 2.50,\n    \"a\": 3\n  },\n  \"x\\u003cy\",\n  []\n]"},
      {"explore: null", "explore", "", "GET", "/explore", jsonAnswer("null"), "null"},
      {"status: keys sorted at every level, numbers as doubles", "get_status", "", "GET", "/status",
       jsonAnswer(
           R"({"b":{"y":2.50,"x":[1e3,true,null,9007199254740993,1e21,1e-7,0.000001]},"a":"<","c":{}})"),
       R"({
  "a": "\u003c",
  "b": {
    "x": [
      1000,
      true,
      null,
      9007199254740992,
      1e+21,
      1e-7,
      0.000001
    ],
    "y": 2.5
  },
  "c": {}
})"},
      {"status: null", "get_status", "", "GET", "/status", jsonAnswer("null"), "null"},
      {"positions: null is an empty list", "get_positions", "", "GET", "/positions",
       jsonAnswer("null"), "[]"},
      {"positions: empty", "get_positions", "", "GET", "/positions", jsonAnswer("[]"), "[]"},
      {"accounts: < and & escaped", "get_accounts", "", "GET", "/accounts",
       jsonAnswer(R"([{"name":"a<b&c","balance":1.10}])"),
       "[\n  {\n    \"name\": \"a\\u003cb\\u0026c\",\n    \"balance\": 1.10\n  }\n]"},
      {"accounts: null", "get_accounts", "", "GET", "/accounts", jsonAnswer("null"), "[]"},
  };
  // Several cases share a path, so the answer is set again before each call. Recorded requests
  // pile up over the loop, which is why the last one is checked.
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.what);
    rest_.answer(c.method, c.path, c.answer);
    tv::Result<std::string> text = call(c.tool, c.input);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.want);
    const auto requests = rest_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, c.method);
    EXPECT_EQ(requests.back().path, c.path);
  }
}

// The expected bodies also fix the order of the members, since the whole body is compared as text.
TEST_F(ToolsTest, ReplaySendsTheLimitAndDirectionRules) {
  struct Case {
    const char* input;
    std::int64_t max;
    const char* wantBody;
  };
  // With a cap of 500, the limits 0, -5 and 501 and a missing limit all become 500, while 1 and
  // 500 stay. With a cap of 0 the limit is left out of the body, even though the input asks for 7.
  // A missing direction becomes desc, but an unknown one such as sideways is passed on unchecked.
  // Argument names match in any letter case, unknown ones are dropped, and so is an empty filters
  // object.
  const Case cases[] = {
      {R"({"topic":"t"})", 500, R"({"topic":"t","limit":500,"direction":"desc"})"},
      {R"({"topic":"t","limit":0})", 500, R"({"topic":"t","limit":500,"direction":"desc"})"},
      {R"({"topic":"t","limit":-5})", 500, R"({"topic":"t","limit":500,"direction":"desc"})"},
      {R"({"topic":"t","limit":501})", 500, R"({"topic":"t","limit":500,"direction":"desc"})"},
      {R"({"topic":"t","limit":500})", 500, R"({"topic":"t","limit":500,"direction":"desc"})"},
      {R"({"topic":"t","limit":1})", 500, R"({"topic":"t","limit":1,"direction":"desc"})"},
      {R"({"topic":"t","direction":"asc"})", 500, R"({"topic":"t","limit":500,"direction":"asc"})"},
      {R"({"topic":"t","direction":"sideways"})", 500,
       R"({"topic":"t","limit":500,"direction":"sideways"})"},
      {R"({"topic":"t","limit":7})", 0, R"({"topic":"t","direction":"desc"})"},
      {R"({"TOPIC":"t","Limit":3,"since_ts":5,"until_ts":6,"start_id":"s","end_id":"e",)"
       R"("filters":{"b":1.50,"a":"<"},"bogus":1})",
       500,
       R"({"topic":"t","start_id":"s","end_id":"e","since_ts":5,"until_ts":6,"limit":3,)"
       R"("direction":"desc","filters":{"a":"\u003c","b":1.5}})"},
      {R"({"topic":"t","filters":{}})", 500, R"({"topic":"t","limit":500,"direction":"desc"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // No answer is registered here, so the test relies on the fake hub's default answer to /replay
    // being one the tool accepts.
    tv::Result<std::string> text = call("replay", c.input, c.max);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(lastBody(), c.wantBody);
  }
}

// What the JSON reader says about a tool's arguments, if anything.
std::optional<tv::Error> readerError(std::string_view tool, std::string_view input) {
  // The lambda is generic because each decode call yields a result of a different type. Its return
  // type is spelled out since nullopt and the error could not be deduced to one type.
  auto errorOf = [](const auto& decoded) -> std::optional<tv::Error> {
    if (decoded) return std::nullopt;
    return decoded.error();
  };
  if (tool == "replay") return errorOf(tv::json::decode<ReplayRequest>(input));
  if (tool == "get_open_orders") return errorOf(tv::json::decode<openOrdersArgs>(input));
  if (tool == "get_order_history") return errorOf(tv::json::decode<orderHistoryArgs>(input));
  // Any other name is decoded as explore arguments, so a further tool in the table below needs its
  // own branch above this line.
  return errorOf(tv::json::decode<exploreArgs>(input));
}

// Wrong JSON must be reported with the reader's message, and the check for a required argument
// comes after it. Taking the expected text from the reader keeps its exact wording out of the
// table.
TEST_F(ToolsTest, ArgumentErrorsComeBeforeRequiredArguments) {
  struct Case {
    const char* tool;
    const char* input;
    // Null: the error is the JSON reader's own message for the input.
    const char* want;
  };
  // The inputs null and {} decode without error and leave the topic empty, so they reach the check
  // for required arguments, as does an order_id of null. A limit of 1e2 is refused although its
  // value is the whole number 100. For explore a single space is an error, while an entirely empty
  // input is accepted, as the query test shows.
  const Case cases[] = {
      {"replay", "not json", nullptr},
      {"replay", "", nullptr},
      {"replay", R"({"topic":5})", nullptr},
      {"replay", R"({"topic":"t","limit":"5"})", nullptr},
      {"replay", R"({"topic":"t","limit":1.5})", nullptr},
      {"replay", R"({"topic":"t","limit":1e2})", nullptr},
      {"replay", R"({"topic":"t"} {})", nullptr},
      {"replay", "null", "topic is required"},
      {"replay", " {} ", "topic is required"},
      {"replay", R"({"topic":""})", "topic is required"},
      {"get_open_orders", "", nullptr},
      {"get_open_orders", "[]", nullptr},
      {"get_open_orders", "{}", "topic is required"},
      {"get_order_history", R"({"order_id":7})", nullptr},
      {"get_order_history", "{}", "order_id is required"},
      {"get_order_history", R"({"order_id":null})", "order_id is required"},
      {"explore", R"({"types":["a","b"]})", nullptr},
      {"explore", " ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tv::concat(c.tool, " ", c.input));
    tv::Result<std::string> text = call(c.tool, c.input);
    ASSERT_FALSE(text) << "accepted: " << *text;
    if (c.want != nullptr) {
      EXPECT_EQ(text.error().message(), c.want);
    } else {
      // Guards the table itself: if the reader accepted this input, there would be no message to
      // compare with.
      std::optional<tv::Error> reader = readerError(c.tool, c.input);
      ASSERT_TRUE(reader) << "the case's input should not decode";
      EXPECT_EQ(text.error().message(), reader->message());
    }
  }
  // Beyond the text, the error kind must survive the way through the tool, so that a caller can
  // tell empty input from malformed input.
  tv::Result<std::string> empty = call("replay", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(tv::ErrorKind::end_of_input)) << empty.error().message();
  EXPECT_TRUE(rest_.requests().empty()) << "a call with bad arguments reached the hub";
}

// Names must match exactly, including letter case and the underscore. The name is quoted with
// escapes: a real line break in it appears in the message as a backslash and an n, so the message
// stays on one line.
TEST_F(ToolsTest, UnknownToolsAreNamedInQuotes) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"Replay", R"(unknown tool "Replay")"},
      {"get-status", R"(unknown tool "get-status")"},
      {"", R"(unknown tool "")"},
      {"a\"b\n", R"(unknown tool "a\"b\n")"},
  };
  for (const Case& c : cases) {
    tv::Result<std::string> text = call(c.name, "{}");
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().message(), c.want);
  }
  EXPECT_TRUE(rest_.requests().empty());
}

// The types argument is split at commas, empty pieces are dropped and the rest is joined again:
// ",a,,b," gives a and b, sent as a%2Cb. Spaces are kept and sent as +. If no piece is left, the
// parameter is omitted. A limit of -1 is omitted too, while 100000 goes out uncapped, unlike the
// replay limit.
TEST_F(ToolsTest, ExploreBuildsItsQueryFromTheArguments) {
  struct Case {
    const char* input;
    const char* target;
  };
  const Case cases[] = {
      {"", "/explore"},
      {"null", "/explore"},
      {R"({"types":",a,,b,"})", "/explore?types=a%2Cb"},
      {R"({"types":" a"})", "/explore?types=+a"},
      {R"({"types":",,"})", "/explore"},
      {R"({"limit":100000})", "/explore?limit=100000"},
      {R"({"prefix":"market.","limit":-1,"types":"book,trade"})",
       "/explore?prefix=market.&types=book%2Ctrade"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    tv::Result<std::string> text = call("explore", c.input);
    ASSERT_TRUE(text) << text.error().message();
    const auto requests = rest_.requests();
    ASSERT_FALSE(requests.empty());
    // The target is compared rather than the path because it includes the query string.
    EXPECT_EQ(requests.back().target, c.target);
  }
}

TEST_F(ToolsTest, ToolsWithoutArgumentsNeverReadTheInput) {
  for (const char* tool : {"list_routes", "get_status", "get_positions", "get_accounts"}) {
    for (const char* input : {"", "{not json", "[1]"}) {
      tv::Result<std::string> text = call(tool, input);
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(text) << tool << " with " << input << ": " << text.error().message();
    }
  }
}

// Spaces around a piece are part of it and are not trimmed. A plain TEST is enough, as no hub is
// involved.
TEST(SplitComma, KeepsNonEmptyPiecesUnchanged) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}}, {",,,", {}}, {"a", {"a"}}, {",a,,b,", {"a", "b"}}, {" a , b", {" a ", " b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitComma(c.in), c.want) << c.in;
}

// Covers three points of failure: the status code, the decoding of a complete body, and a body
// that breaks off midway.
TEST_F(ToolsTest, HubErrorsComeBackUnchanged) {
  rest_.answer("POST", "/replay", ndjsonAnswer("", 500));
  rest_.answer("GET", "/routes", jsonAnswer(R"([{"route_id":"r","book_depth":1.5}])"));
  // The first line takes 11 bytes with its line break, so a cut after 14 lets one whole envelope
  // through and stops three bytes into the second.
  rest_.answer(
      "POST", "/orders/replay",
      RestAnswer{.status = 200, .body = "{\"id\":\"a\"}\n{\"id\":\"b\"}\n", .cutAfter = 14});
  tv::Result<std::string> replay = call("replay", R"({"topic":"t"})");
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().message(), "POST /replay: status 500");

  tv::Result<std::string> routes = call("list_routes", "");
  ASSERT_FALSE(routes) << "a fractional book_depth was accepted";
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with that prefix.
  EXPECT_EQ(routes.error().message().rfind("json: ", 0), 0u) << routes.error().message();

  // Envelopes read before the answer broke off are dropped with it.
  tv::Result<std::string> history = call("get_order_history", R"({"order_id":"o"})");
  ASSERT_FALSE(history) << *history;
  EXPECT_NE(history.error().message().find("read response body"), std::string::npos)
      << history.error().message();
}

TEST_F(ToolsTest, AHubThatNeverAnswersFailsAtTheCallsDeadline) {
  rest_.answer("GET", "/status", RestAnswer{.status = 200, .delay = testkit::kNeverAnswer});
  rest_.answer("POST", "/replay", RestAnswer{.status = 200, .delay = testkit::kNeverAnswer});
  // The client keeps its 15-second limit; the call's own deadline, far
  // shorter, must end it (the bound of each wait is well below 15 s).
  for (const char* tool : {"get_status", "replay"}) {
    SCOPED_TRACE(tool);
    // The timeout is created inside the loop so that each tool gets its own 200 ms. The topic is
    // there for replay, which would otherwise fail on its arguments before any waiting; get_status
    // ignores its input.
    tv::Result<std::string> text = callWith(ctx_.withTimeout(200ms), tool, R"({"topic":"t"})");
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().is(tv::ErrorKind::deadline_exceeded)) << text.error().message();
  }
}

// Fixes the order of the checks: arguments first, then the deadline, then the request. A bad call
// therefore gets the same message however little time is left.
TEST_F(ToolsTest, AnExpiredDeadlineStillReportsArgumentErrors) {
  const tv::Context expired = ctx_.withTimeout(0ms);
  tv::Result<std::string> bad = callWith(expired, "replay", "{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("json: ", 0), 0u) << bad.error().message();
  tv::Result<std::string> missing = callWith(expired, "get_open_orders", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "topic is required");
  // With valid arguments the same expired context does end the call, which shows that the two
  // errors above did not come from a deadline that had yet to pass.
  tv::Result<std::string> good = callWith(expired, "replay", R"({"topic":"t"})");
  ASSERT_FALSE(good);
  EXPECT_TRUE(good.error().is(tv::ErrorKind::deadline_exceeded)) << good.error().message();
  // The deadline is noticed before anything is sent, so even the valid replay leaves no trace at
  // the hub.
  EXPECT_TRUE(rest_.requests().empty());
}

}  // namespace
}  // namespace anthropic
