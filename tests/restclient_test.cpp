// The hub REST client against the fake hub's REST side over real sockets:
// the base URL, what each call sends, the status rules, the decoding of JSON
// and NDJSON answers, and the explorer's path with its escaped query.
#include "cmd/anthropic/restclient.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <set>
#include <sstream>

#include "lib/base/strings.hpp"
#include "testkit/fixtures/run_for.hpp"
#include "testkit/servers/rest.hpp"
#include "testkit/servers/server.hpp"

namespace anthropic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::FakeRest;
using testkit::jsonAnswer;
using testkit::ndjsonAnswer;
using testkit::RestAnswer;

// Wall-clock limit that run() puts on one client call. Some tests below give the client a 60 s
// limit of its own, so a client that wrongly waits for a slow peer goes past these 10 s first and
// the test fails instead of hanging.
constexpr auto kBound = 10s;

// Drops the value of a result and keeps a copy of its error, so that calls with different answer
// types fit one table column and one ASSERT_FALSE.
template <class T>
std::optional<tv::Error> errorOf(const tv::Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Keeps the order and the number of envelopes: one without an id gives an empty string, which the
// null-line replay case relies on.
std::vector<std::string> idsOf(const std::vector<Envelope>& envelopes) {
  std::vector<std::string> ids;
  for (const Envelope& envelope : envelopes) ids.push_back(envelope.ID);
  return ids;
}

// A test sets answers on rest_, makes a call through run(), which drives loop_, and then reads
// what arrived with onlyRequest(). Tests that need a raw or per-case server build their own and
// use only loop_ and ctx_ from here.
class RestClientTest : public ::testing::Test {
 protected:
  RestClientTest() {
    server_.onHttp(rest_.handler());
    server_.start();
  }

  // The client is given the bus address, not an HTTP one, so each call made through client() also
  // depends on ws being turned into http and the /ws path being dropped.
  std::string busURL() const { return tv::concat("ws://127.0.0.1:", server_.port(), "/ws"); }
  restClient client(std::string key = "") const { return newRESTClient(busURL(), std::move(key)); }

  template <class T>
  T run(asio::awaitable<T> task) {
    // An empty optional means the bound passed before the task ended. There is then no T to hand
    // back, and gtest's ASSERT macros work only in functions returning void, so the failure is
    // recorded and an exception ends the test.
    std::optional<T> out = testkit::runFor(loop_, std::move(task), kBound);
    if (!out) {
      ADD_FAILURE() << "the call did not end within " << kBound.count() << " s";
      throw std::runtime_error("call did not end");
    }
    return std::move(*out);
  }

  // The one request the fake received since the last call.
  testkit::RecordedRequest onlyRequest() {
    // The fake returns its whole history, so seen_ marks how much of it earlier calls have
    // accounted for. A test using this must call it after each request it makes, or the next check
    // finds two new ones.
    auto all = rest_.requests();
    EXPECT_EQ(all.size(), seen_ + 1) << "expected exactly one new request";
    // Moved to the real size even when the check above failed, so one stray request does not also
    // fail the checks that follow it.
    seen_ = all.size();
    return all.empty() ? testkit::RecordedRequest{} : all.back();
  }

  // Declaration order matters: server_ holds a handler taken from rest_ and is destroyed before
  // it, and ctx_ is built from the executor of loop_, which therefore has to come first.
  FakeRest rest_;
  testkit::Server server_;
  asio::io_context loop_;
  tv::Context ctx_ = tv::Context::background(loop_.get_executor());
  std::size_t seen_ = 0;
};

// ws becomes http and wss becomes https, whatever the case of the scheme, while other schemes pass
// through. User info, port, IPv6 brackets and the case of the host are kept; path, query and
// fragment go. A space in the host, a port that is not a number or an empty input gives an empty
// base.
TEST(TradevaneHTTPBase, KeepsSchemeAndAuthorityOnly) {
  struct Case {
    const char* ws;
    const char* want;
  };
  const Case cases[] = {
      {"ws://hub.example:8080/ws", "http://hub.example:8080"},
      {"wss://hub.example/ws", "https://hub.example"},
      {"http://hub.example:1/x/y", "http://hub.example:1"},
      {"WS://Hub.Example:8080/ws", "http://Hub.Example:8080"},
      {"ws://hub.example:8080/ws?token=a&b=c", "http://hub.example:8080"},
      {"ws://hub.example:8080/ws#top", "http://hub.example:8080"},
      {"ws://user:pw@hub.example:8080/ws", "http://user:pw@hub.example:8080"},
      {"ws://[::1]:8080/ws", "http://[::1]:8080"},
      {"ftp://hub.example/files", "ftp://hub.example"},
      {"ws://hub example/ws", ""},
      {"ws://hub.example:port/ws", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tradevaneHTTPBase(c.ws), c.want) << c.ws;
  }
}

// A limit of zero or less, an empty prefix and an empty type list are each left out, and with none
// left there is no question mark. The types are joined with a comma before escaping: prefix "a b",
// limit 5 and types x and y give limit=5&prefix=a+b&types=x%2Cy, where the space is a plus and the
// comma %2C.
TEST(Escaping, TheExplorerPath) {
  struct Case {
    const char* prefix;
    std::int64_t limit;
    std::vector<std::string> types;
    const char* want;
  };
  const Case cases[] = {
      {"", 0, {}, "/explore"},
      {"", -3, {}, "/explore"},
      {"a b", 5, {"x", "y"}, "/explore?limit=5&prefix=a+b&types=x%2Cy"},
      {"market.", 0, {}, "/explore?prefix=market."},
      {"", 100000, {}, "/explore?limit=100000"},
      {"", 0, {" t"}, "/explore?types=+t"},
      {"&=", 0, {}, "/explore?prefix=%26%3D"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(explorePath(c.prefix, c.limit, c.types), c.want) << c.prefix;
  }
}

// What each of the twelve calls sends, with and without a key.
TEST_F(RestClientTest, EveryCallSendsItsMethodPathBodyAndOnlyItsOwnHeaders) {
  using Call =
      std::function<asio::awaitable<std::optional<tv::Error>>(const restClient&, tv::Context)>;
  // The calls differ in arguments and result type, so each is wrapped in a lambda that yields just
  // the error. The lambdas are coroutines and capture nothing, so their frames do not depend on
  // the closure; the context is passed by value, and the client reference stays valid because hub
  // outlives run().
  struct Case {
    const char* name;
    Call call;
    const char* method;
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"DefaultSystemPrompt",
       [](const restClient& c, tv::Context ctx) -> asio::awaitable<std::optional<tv::Error>> {
         co_return errorOf(co_await c.DefaultSystemPrompt(ctx));
       },
       "GET", "/admin/agent-providers", ""},
      {"AgentTools",
       [](const restClient& c, tv::Context ctx) -> asio::awaitable<std::optional<tv::Error>> {
         co_return errorOf(co_await c.AgentTools(ctx));
       },
       "GET", "/admin/agent-tools", ""},
      {"ThreadMessages",
       [](const restClient& c, tv::Context ctx) -> asio::awaitable<std::optional<tv::Error>> {
         co_return errorOf(co_await c.ThreadMessages(ctx, "t1"));
       },
       "GET", "/threads/t1/messages", ""},
      {"TouchThread",
       [](const restClient& c, tv::Context ctx) -> asio::awaitable<std::optional<tv::Error>> {
         co_return errorOf(co_await c.TouchThread(ctx, "t1"));
       },
       "POST", "/threads/t1/touch", ""},
      {"Routes",
       [](const restClient& c, tv::Context ctx) -> asio::awaitable<std::optional<tv::Error>> {
         co_return errorOf(co_await c.Routes(ctx));
       },
       "GET", "/routes", ""},
      {"Replay",
       [](const restClient& c, tv::Context ctx) -> asio::awaitable<std::optional<tv::Error>> {
         ReplayRequest request;
         request.Topic = "orders.x";
         request.Limit = 5;
         request.Direction = "desc";
         // The replay calls return error and envelopes side by side rather than a Result, so the
         // error is taken directly and errorOf is not used.
         co_return (co_await c.Replay(ctx, std::move(request))).error;
       },
       "POST", "/replay", R"({"topic":"orders.x","limit":5,"direction":"desc"})"},
      {"ReplayOrder",
       [](const restClient& c, tv::Context ctx) -> asio::awaitable<std::optional<tv::Error>> {
         co_return (co_await c.ReplayOrder(ctx, "ord-7")).error;
       },
       "POST", "/orders/replay", R"({"order_id":"ord-7"})"},
      {"OpenOrders",
       [](const restClient& c, tv::Context ctx) -> asio::awaitable<std::optional<tv::Error>> {
         co_return errorOf(co_await c.OpenOrders(ctx, "orders.<x>"));
       },
       "POST", "/orders/open", R"({"topic":"orders.\u003cx\u003e"})"},
      {"Explore",
       [](const restClient& c, tv::Context ctx) -> asio::awaitable<std::optional<tv::Error>> {
         co_return errorOf(co_await c.Explore(ctx, "", 0, std::vector<std::string>()));
       },
       "GET", "/explore", ""},
      {"Status",
       [](const restClient& c, tv::Context ctx) -> asio::awaitable<std::optional<tv::Error>> {
         co_return errorOf(co_await c.Status(ctx));
       },
       "GET", "/status", ""},
      {"Positions",
       [](const restClient& c, tv::Context ctx) -> asio::awaitable<std::optional<tv::Error>> {
         co_return errorOf(co_await c.Positions(ctx));
       },
       "GET", "/positions", ""},
      {"Accounts",
       [](const restClient& c, tv::Context ctx) -> asio::awaitable<std::optional<tv::Error>> {
         co_return errorOf(co_await c.Accounts(ctx));
       },
       "GET", "/accounts", ""},
  };
  // No answers are set in this test, so the fake's defaults have to satisfy each call. An empty
  // key must mean no Authorization header at all, not an empty Bearer value.
  for (const std::string key : {"", "k-123"}) {
    const restClient hub = client(key);
    for (const Case& c : cases) {
      SCOPED_TRACE(tv::concat(c.name, key.empty() ? " without a key" : " with a key"));
      std::optional<tv::Error> error = run(c.call(hub, ctx_));
      ASSERT_FALSE(error) << error->message();
      const testkit::RecordedRequest request = onlyRequest();
      EXPECT_EQ(request.method, c.method);
      EXPECT_EQ(request.target, c.target);
      EXPECT_EQ(request.body, c.body);
      // The expected header names are built up by rule and compared as a whole set, so a header
      // the client adds on its own fails the test just as a missing one does. A header sent twice
      // would not show, since a set holds each name once.
      std::set<std::string> want = {"Host"};
      if (!key.empty()) {
        want.insert("Authorization");
        EXPECT_EQ(request.header("Authorization"), "Bearer " + key);
      }
      // Content-Type follows the body, not the method: the touch is a POST without a body and must
      // not carry it.
      if (*c.body != '\0') {
        want.insert("Content-Type");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
      }
      // Content-Length follows the method, so the touch sends it with the value 0. For the order
      // replay it is 20, the length of {"order_id":"ord-7"}.
      if (std::string_view(c.method) == "POST") {
        want.insert("Content-Length");
        EXPECT_EQ(request.header("Content-Length"), tv::concat(std::string_view(c.body).size()));
      }
      std::set<std::string> got;
      for (const auto& [name, value] : request.headers) got.insert(name);
      EXPECT_EQ(got, want);
    }
  }
}

// A slash or question mark left as it is would change which path the hub sees. In a path a space
// becomes %20, not the plus used in the explorer's query, and the last case lists marks that must
// stay unescaped. Both thread calls are checked, since each builds its own path.
TEST_F(RestClientTest, AThreadIdentifierTravelsAsOnePathSegment) {
  struct Case {
    const char* thread;
    const char* segment;
  };
  const Case cases[] = {
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"a,b", "a%2Cb"},
      {"q;r?s", "q%3Br%3Fs"},
      {"t-1_x~$&+:=@", "t-1_x~$&+:=@"},
  };
  const restClient hub = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    ASSERT_FALSE(errorOf(run(hub.ThreadMessages(ctx_, c.thread))));
    EXPECT_EQ(onlyRequest().target, tv::concat("/threads/", c.segment, "/messages"));
    ASSERT_FALSE(errorOf(run(hub.TouchThread(ctx_, c.thread))));
    EXPECT_EQ(onlyRequest().target, tv::concat("/threads/", c.segment, "/touch"));
  }
}

TEST_F(RestClientTest, ATouchWithASmallAnswerLeavesItsConnectionForTheNextCall) {
  // The touch's answer is of no use, but one that declares a small length
  // is read, so that its connection can carry the next request; a large one
  // is not read, and its connection goes.
  const struct {
    // Counts only the spaces put before the two bytes of {}, so the answers are 2, 15 and 71682
    // bytes long. The JSON is valid in each case and size alone decides what happens to the
    // connection.
    std::size_t bodySize;
    std::size_t wantConnections;
  } cases[] = {{0, 1}, {13, 1}, {70 * 1024, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "a touch answer of " << c.bodySize + 2 << " bytes");
    // A fresh fake and server for each case, so that connectionCount() starts from nothing and no
    // connection is left over from the case before.
    testkit::FakeRest rest;
    testkit::Server server;
    server.onHttp(rest.handler());
    server.start();
    rest.answer("POST", "/threads/*/touch", jsonAnswer(std::string(c.bodySize, ' ') + "{}"));
    rest.answer("GET", "/threads/*/messages", jsonAnswer("[]"));
    const restClient hub = newRESTClient(tv::concat("ws://127.0.0.1:", server.port(), "/ws"), "");
    // The touch has to come first: the read after it either travels on the same connection, giving
    // a count of 1, or has to open another, giving 2.
    ASSERT_FALSE(errorOf(run(hub.TouchThread(ctx_, "t1"))));
    ASSERT_FALSE(errorOf(run(hub.ThreadMessages(ctx_, "t1"))));
    EXPECT_EQ(rest.connectionCount(), c.wantConnections);
  }
}

TEST_F(RestClientTest, TheExplorerQuery) {
  const restClient hub = client();
  // Named: g++ 12 miscompiles a braced list passed straight into a coroutine.
  std::vector<std::string> types = {"x", "y"};
  ASSERT_FALSE(errorOf(run(hub.Explore(ctx_, "a b", 5, types))));
  EXPECT_EQ(onlyRequest().target, "/explore?limit=5&prefix=a+b&types=x%2Cy");
  ASSERT_FALSE(errorOf(run(hub.Explore(ctx_, "", -1, std::vector<std::string>()))));
  EXPECT_EQ(onlyRequest().target, "/explore");
}

// The accepted statuses differ by call: 201 is a success for the open orders but a failure for a
// replay, although both are POSTs. A redirect is reported as a failure and not followed.
TEST_F(RestClientTest, StatusRules) {
  rest_.answer("POST", "/threads/*/touch", RestAnswer{.status = 204});
  rest_.answer("GET", "/routes", RestAnswer{.status = 204});
  // The body is not JSON on purpose: the error must name the status 404, which shows that the
  // status is judged before the body is decoded.
  rest_.answer("GET", "/positions", jsonAnswer("not json", 404));
  rest_.answer("POST", "/replay", ndjsonAnswer(R"({"id":"a"})", 201));
  rest_.answer("POST", "/orders/replay", ndjsonAnswer(R"({"id":"a"})", 500));
  rest_.answer("POST", "/orders/open", jsonAnswer(R"(["o1"])", 201));
  rest_.answer("GET", "/explore", jsonAnswer("[]", 302));
  // Below 200 only 101 is a final answer: other 1xx answers are interim and
  // skipped by the HTTP client.
  rest_.answer("GET", "/threads/*/messages", jsonAnswer("[]", 101));
  const restClient hub = client();

  EXPECT_FALSE(errorOf(run(hub.TouchThread(ctx_, "t1")))) << "204 is a success for the touch";

  // 204 passes the status check here, and the call fails only afterwards, when the decoder finds
  // no value in the empty body. That is why the error is end_of_input and not http_status.
  auto routes = run(hub.Routes(ctx_));
  ASSERT_FALSE(routes) << "an empty 204 body cannot be a list of routes";
  EXPECT_TRUE(routes.error().is(tv::ErrorKind::end_of_input)) << routes.error().message();

  auto opened = run(hub.OpenOrders(ctx_, "orders.x"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, (std::vector<std::string>{"o1"}));

  struct Refusal {
    std::optional<tv::Error> error;
    const char* want;
    int status;
  };
  ReplayRequest replay;
  replay.Topic = "t";
  // The calls run while this table is being built, one after another in the order written. Each
  // message must give the method, the path as sent, with its escapes and query, and the status,
  // which code() also returns as a number.
  const Refusal refusals[] = {
      {errorOf(run(hub.Positions(ctx_))), "GET /positions: status 404", 404},
      {run(hub.Replay(ctx_, std::move(replay))).error, "POST /replay: status 201", 201},
      {run(hub.ReplayOrder(ctx_, "o")).error, "POST /orders/replay: status 500", 500},
      {errorOf(run(hub.Explore(ctx_, "p", 2, std::vector<std::string>()))),
       "GET /explore?limit=2&prefix=p: status 302", 302},
      {errorOf(run(hub.ThreadMessages(ctx_, "a/b"))), "GET /threads/a%2Fb/messages: status 101",
       101},
  };
  for (const Refusal& r : refusals) {
    ASSERT_TRUE(r.error) << r.want;
    EXPECT_EQ(r.error->message(), r.want);
    EXPECT_TRUE(r.error->is(tv::ErrorKind::http_status));
    EXPECT_EQ(r.error->code(), r.status);
  }
}

TEST_F(RestClientTest, JSONAnswers) {
  // Whatever follows the first complete JSON value is ignored, even text that is not JSON. A
  // replay line is stricter: there, trailing text makes the line count as bad.
  rest_.answer(
      "GET", "/routes",
      jsonAnswer(
          R"([{"route_id":"r1","book_depth":3,"topics":{"market":"m","order":"o"}}] trailing {"bytes")"));
  rest_.answer("GET", "/status", jsonAnswer(R"({"b":2.50,"a":1e3,"n":null,"s":"x"})"));
  // Accounts come back as raw JSON text, so the repeated key, the digits of 2.50 and a null
  // element must survive unchanged. Only the white space around an element is dropped.
  rest_.answer("GET", "/accounts", jsonAnswer(R"([{"z":1,"a":2.50,"a":3}, null ,"x<"])"));
  rest_.answer("GET", "/positions", jsonAnswer("null"));
  rest_.answer("GET", "/admin/agent-tools", jsonAnswer("null"));
  // The prompt field is missing from this answer, which must give an empty prompt and not an
  // error.
  rest_.answer("GET", "/admin/agent-providers", jsonAnswer(R"({"default":"anthropic"})"));
  const restClient hub = client();

  auto routes = run(hub.Routes(ctx_));
  ASSERT_TRUE(routes) << routes.error().message();
  // Three layers: the result says whether the call worked, the optional whether the hub sent a
  // list or null, and the vector holds the routes. Hence the double dereference below.
  ASSERT_TRUE(routes->has_value());
  ASSERT_EQ((*routes)->size(), 1u);
  EXPECT_EQ((**routes)[0].RouteID, "r1");
  EXPECT_EQ((**routes)[0].BookDepth, 3);
  EXPECT_EQ((**routes)[0].Topics.Order, "o");

  auto status = run(hub.Status(ctx_));
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((**status).at("a"), tv::json::Value(1000.0));
  EXPECT_EQ((**status).at("b"), tv::json::Value(2.5));
  EXPECT_TRUE((**status).at("n").isNull());

  auto accounts = run(hub.Accounts(ctx_));
  ASSERT_TRUE(accounts) << accounts.error().message();
  ASSERT_TRUE(accounts->has_value());
  EXPECT_EQ(**accounts,
            (std::vector<tv::json::Raw>{{R"({"z":1,"a":2.50,"a":3})"}, {"null"}, {R"("x<")"}}));

  auto positions = run(hub.Positions(ctx_));
  ASSERT_TRUE(positions) << positions.error().message();
  EXPECT_FALSE(positions->has_value()) << "a null answer is an absent list";

  // A null answer gives a plain empty list here, where the positions above give an absent one.
  auto tools = run(hub.AgentTools(ctx_));
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_TRUE(tools->empty());

  auto prompt = run(hub.DefaultSystemPrompt(ctx_));
  ASSERT_TRUE(prompt) << prompt.error().message();
  EXPECT_EQ(*prompt, "");
}

// Each answer but the status one holds something usable before or beside the fault: a good first
// route, a readable prompt, a good first message, a complete first account. None of it may be
// returned, because these calls succeed or fail as a whole.
TEST_F(RestClientTest, AnAnswerOfTheWrongShapeFailsTheWholeCall) {
  rest_.answer(
      "GET", "/routes",
      jsonAnswer(R"([{"route_id":"r1","book_depth":3},{"route_id":"r2","book_depth":1.5}])"));
  rest_.answer("GET", "/admin/agent-providers",
               jsonAnswer(R"({"default_system_prompt":"hi","providers":{"name":"x"}})"));
  rest_.answer("GET", "/threads/*/messages",
               jsonAnswer(R"([{"id":"a","ts":1},{"id":"b","ts":"1767225600"}])"));
  rest_.answer("GET", "/status", jsonAnswer(R"(["not","an","object"])"));
  // Nine bytes leave [{"a":1}, on the wire: one whole element and a comma, but no closing bracket,
  // so the first value never completes.
  rest_.answer("GET", "/accounts",
               RestAnswer{.status = 200, .body = R"([{"a":1},{"b":2}])", .cutAfter = 9});
  const restClient hub = client();

  EXPECT_FALSE(run(hub.Routes(ctx_))) << "a fractional book_depth";
  EXPECT_FALSE(run(hub.DefaultSystemPrompt(ctx_))) << "providers given as an object";
  EXPECT_FALSE(run(hub.ThreadMessages(ctx_, "t1"))) << "a text ts in one stored message";
  EXPECT_FALSE(run(hub.Status(ctx_))) << "an array for the status object";
  EXPECT_FALSE(run(hub.Accounts(ctx_))) << "an answer cut short";
}

// The answer's header and its first JSON value, then `rest`: closed before
// the announced length, or trickling a byte at a time without end.
asio::awaitable<bool> valueThen(testkit::Transport& stream, std::string value, bool trickle) {
  // Announces 1000 bytes more than the value, so the body is still unfinished once the value is
  // out. Trickling those at one byte per 50 ms would take about 50 s, well past the 10 s bound of
  // run().
  const std::string head = tv::concat("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
                                      "Content-Length: ", value.size() + 1000, "\r\n\r\n");
  if (!co_await testkit::writeBytes(stream, head + value)) co_return false;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; trickle && i < 1000; ++i) {
    pause.expires_after(50ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // A failed write means the client has closed the connection, which is what ends the trickle
    // when the client behaves as expected.
    if (!co_await testkit::writeBytes(stream, " ")) break;
  }
  co_return false;
}

TEST_F(RestClientTest, TheFirstValueIsEnoughWhateverTheRestOfTheBodyDoes) {
  struct Case {
    const char* what;
    std::string value;
    bool trickle;
  };
  // The prompt itself contains an escaped quote and a closing brace, so finding the end of the
  // value takes real string handling: stopping at the first brace would cut it at p\"}. The second
  // value also has white space in front.
  const Case cases[] = {
      {"closed before the announced length", R"({"default_system_prompt":"p\"}"})", false},
      {"trickling on", R"(  {"default_system_prompt":"p\"}"} )", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::Server server;
    // The handler holds c by reference, which works because the server lives inside the loop body
    // and goes before c does. The text is copied into the coroutine's own parameter.
    server.onHttp([&c](const testkit::Request&, testkit::Transport& stream) {
      return valueThen(stream, c.value, c.trickle);
    });
    server.start();
    // A long limit: the call must not wait for the rest of the body.
    const restClient hub =
        newRESTClient(tv::concat("ws://127.0.0.1:", server.port(), "/ws"), "", 60s);
    auto prompt = run(hub.DefaultSystemPrompt(ctx_));
    ASSERT_TRUE(prompt) << prompt.error().message();
    EXPECT_EQ(*prompt, "p\"}");
  }
}

// A null among stored messages is dropped, while a null line in a replay is kept as an empty
// envelope; the two decoders differ here on purpose of the tests.
TEST_F(RestClientTest, NullThreadMessagesAreLeftOut) {
  rest_.answer("GET", "/threads/*/messages",
               jsonAnswer(R"([{"id":"a","type":"agent.message"},null,{"id":"b"}])"));
  auto messages = run(client().ThreadMessages(ctx_, "t1"));
  ASSERT_TRUE(messages) << messages.error().message();
  EXPECT_EQ(idsOf(*messages), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*messages)[0].Type, "agent.message");
}

// Lines are judged one by one, and a bad one is skipped without an error. In the first case b has
// a ts of the wrong kind, d has trailing text and [1,2] is no object, so a, c and e remain. An
// answer with no usable line gives an absent list, not an empty one, and still no error.
TEST_F(RestClientTest, ReplayAnswersAreReadLineByLine) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::vector<std::string>> wantIDs;
  };
  const Case cases[] = {
      {"blank lines, spaces, CRLF, a bad line, no final line feed",
       "\n{\"id\":\"a\"}\r\n   \n\t\r\n{\"id\":\"b\",\"ts\":\"wrong kind\"}\n{bad json\n"
       "{\"id\":\"c\"}  \n{\"id\":\"d\"} trailing\n[1,2]\n{\"id\":\"e\"}",
       std::vector<std::string>{"a", "c", "e"}},
      {"Unicode white space around a line",
       "\xC2\xA0{\"id\":\"a\"}\xE3\x80\x80\n\xE2\x80\xA8{\"id\":\"b\"}\n",
       std::vector<std::string>{"a", "b"}},
      {"a null line counts as an empty envelope", "null\n{\"id\":\"a\"}\n",
       std::vector<std::string>{"", "a"}},
      {"no decodable line", "\n{\n\"x\"\n", std::nullopt},
      {"an empty answer", "", std::nullopt},
  };
  const restClient hub = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rest_.answer("POST", "/replay", ndjsonAnswer(c.body));
    ReplayRequest request;
    request.Topic = "t";
    EnvelopeStream replayed = run(hub.Replay(ctx_, std::move(request)));
    ASSERT_FALSE(replayed.error) << replayed.error->message();
    if (!c.wantIDs) {
      EXPECT_FALSE(replayed.envelopes) << "expected an absent list";
    } else {
      ASSERT_TRUE(replayed.envelopes);
      EXPECT_EQ(idsOf(*replayed.envelopes), *c.wantIDs);
    }
  }
}

// The same envelope, with ts as text, is sent both ways: as an element of the thread's JSON array
// it fails the call, as a replay line it costs only itself.
TEST_F(RestClientTest, AStoredMessageThatFailsTheThreadIsOnlySkippedInAReplay) {
  const std::string wrongKind = R"({"id":"w","ts":"1767225600"})";
  rest_.answer("GET", "/threads/*/messages", jsonAnswer(tv::concat("[", wrongKind, "]")));
  rest_.answer("POST", "/orders/replay",
               ndjsonAnswer(tv::concat(R"({"id":"ok"})", "\n", wrongKind, "\n")));
  const restClient hub = client();
  EXPECT_FALSE(run(hub.ThreadMessages(ctx_, "t1")));
  EnvelopeStream replayed = run(hub.ReplayOrder(ctx_, "o1"));
  ASSERT_FALSE(replayed.error) << replayed.error->message();
  ASSERT_TRUE(replayed.envelopes);
  EXPECT_EQ(idsOf(*replayed.envelopes), (std::vector<std::string>{"ok"}));
}

TEST_F(RestClientTest, AReplayThatStopsEarlyKeepsWhatCameBefore) {
  const std::string first = R"({"id":"a"})";
  // The payload alone is as long as the longest line allowed, so the line with its other fields is
  // certain to exceed it. The good envelope after it must not appear, as decoding stops there.
  const std::string overLong =
      tv::concat(R"({"id":"big","payload":")", std::string(ndjsonDecoder::kMaxLine, 'x'), R"("})");
  struct Case {
    const char* what;
    RestAnswer answer;
  };
  const Case cases[] = {
      {"a line over 4 MiB",
       ndjsonAnswer(tv::concat(first, "\n", overLong, "\n", R"({"id":"after"})", "\n"))},
      {"an answer cut short", RestAnswer{.status = 200,
                                         .body = tv::concat(first, "\n", R"({"id":"b"})", "\n"),
                                         .cutAfter = first.size() + 4}},
  };
  // Error and envelopes are both set after such a stop, so a caller has to look at the error even
  // when it has a list. The cut falls 14 bytes in: the 10 of the first envelope, its line feed and
  // {"i of the next, a fragment that must not count.
  const restClient hub = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rest_.answer("POST", "/orders/replay", c.answer);
    EnvelopeStream replayed = run(hub.ReplayOrder(ctx_, "o1"));
    ASSERT_TRUE(replayed.error) << "the failure was lost";
    ASSERT_TRUE(replayed.envelopes);
    EXPECT_EQ(idsOf(*replayed.envelopes), (std::vector<std::string>{"a"}));
  }
}

// A chunked answer: `first`, then `piece` again and again until the client
// goes or 24 MiB have been written.
asio::awaitable<bool> endlessAnswer(testkit::Transport& stream, std::string contentType,
                                    std::string first, std::string piece) {
  // Chunk framing: the data length in hexadecimal, then the data, each closed by CR LF. A piece of
  // 4096 bytes is announced as 1000.
  const auto chunk = [](std::string_view data) {
    std::ostringstream size;
    size << std::hex << data.size();
    return tv::concat(size.str(), "\r\n", data, "\r\n");
  };
  const std::string head = tv::concat("HTTP/1.1 200 OK\r\nContent-Type: ", contentType,
                                      "\r\nTransfer-Encoding: chunked\r\n\r\n", chunk(first));
  const std::string body = chunk(piece);
  if (!co_await testkit::writeBytes(stream, head)) co_return false;
  // 24 MiB lies well over the 16 MiB at which the client must stop, yet ends the loop if it never
  // does. The final zero-length chunk is never sent, so the client cannot take the answer as
  // complete.
  for (std::size_t sent = 0; sent < 24 * 1024 * 1024; sent += piece.size()) {
    if (!co_await testkit::writeBytes(stream, body)) break;
  }
  co_return false;
}

// Both answers are built so that no other rule ends them first. The replay's filler lines are 4096
// bytes each, far below the 4 MiB line limit, and the JSON string is never closed, so there is no
// first value to stop at.
TEST_F(RestClientTest, AnAnswerOver16MiBEndsTheCallJSONAndNDJSONAlike) {
  testkit::Server server;
  server.onHttp([](const testkit::Request& request, testkit::Transport& stream) {
    if (request.target() == "/replay") {
      // One envelope, then lines of white space, which are skipped.
      return endlessAnswer(stream, "application/x-ndjson", "{\"id\":\"a\"}\n",
                           std::string(4095, ' ') + "\n");
    }
    // A first value that never ends.
    return endlessAnswer(stream, "application/json", R"({"default_system_prompt":")",
                         std::string(4096, 'p'));
  });
  server.start();
  const restClient hub = newRESTClient(tv::concat("ws://127.0.0.1:", server.port(), "/ws"), "");

  auto prompt = run(hub.DefaultSystemPrompt(ctx_));
  ASSERT_FALSE(prompt);
  EXPECT_NE(prompt.error().message().find("answer larger than 16 MiB"), std::string::npos)
      << prompt.error().message();

  ReplayRequest request;
  request.Topic = "t";
  EnvelopeStream replayed = run(hub.Replay(ctx_, std::move(request)));
  ASSERT_TRUE(replayed.error) << "an endless replay was read to its end";
  EXPECT_NE(replayed.error->message().find("answer larger than 16 MiB"), std::string::npos)
      << replayed.error->message();
  ASSERT_TRUE(replayed.envelopes);
  EXPECT_EQ(idsOf(*replayed.envelopes), (std::vector<std::string>{"a"}));
}

// The first call has a context without a deadline and a client limited to 200 ms; the second has a
// client with its default limit and a context that ends after 200 ms. Both must give the same kind
// of error, so a caller cannot tell the two apart by kind.
TEST_F(RestClientTest, ACallEndsAtTheClientsTimeLimitOrTheCallersDeadline) {
  rest_.answer("GET", "/status", RestAnswer{.status = 200, .delay = testkit::kNeverAnswer});
  const restClient limited = newRESTClient(busURL(), "", 200ms);
  auto byLimit = run(limited.Status(ctx_));
  ASSERT_FALSE(byLimit);
  EXPECT_TRUE(byLimit.error().is(tv::ErrorKind::deadline_exceeded)) << byLimit.error().message();

  auto byDeadline = run(client().Status(ctx_.withTimeout(200ms)));
  ASSERT_FALSE(byDeadline);
  EXPECT_TRUE(byDeadline.error().is(tv::ErrorKind::deadline_exceeded))
      << byDeadline.error().message();
}

// Building the client does not report the bad address; it only leaves the base URL empty. The
// error comes from the first call.
TEST_F(RestClientTest, AnUnparseableBusURLFailsTheFirstCall) {
  const restClient hub = newRESTClient("ws://hub example/ws", "");
  EXPECT_EQ(hub.baseURL(), "");
  EXPECT_FALSE(run(hub.DefaultSystemPrompt(ctx_)));
  EXPECT_TRUE(rest_.requests().empty());
}

// Feeding the same answer in pieces of any size gives the same envelopes.
TEST(ndjsonDecoder, LinesMaySpanPiecesOfAnySize) {
  const std::string body =
      "{\"id\":\"a\"}\r\n\n  {\"id\":\"b\",\"payload\":{\"k\":[1,2]}}\nnot json\n{\"id\":\"c\"}";
  // From one byte at a time, which splits the CR LF and each envelope, up to the whole text in one
  // piece. The last envelope has no line feed, so it is finish() that has to deliver it.
  for (std::size_t size = 1; size <= body.size(); ++size) {
    ndjsonDecoder decoder;
    for (std::size_t at = 0; at < body.size(); at += size) {
      ASSERT_TRUE(decoder.feed(std::string_view(body).substr(at, size)));
    }
    EnvelopeStream out = decoder.finish();
    ASSERT_FALSE(out.error);
    ASSERT_TRUE(out.envelopes) << "pieces of " << size;
    EXPECT_EQ(idsOf(*out.envelopes), (std::vector<std::string>{"a", "b", "c"}))
        << "pieces of " << size;
  }
}

// The announced length only sizes the list: a wrong one changes nothing.
TEST(ndjsonDecoder, AWrongExpectedLengthChangesNothing) {
  std::string body;
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    body += tv::concat(R"({"id":"e)", i, R"(","seq":)", i, "}\n");
    want.push_back(tv::concat("e", i));
  }
  // Nothing, too little, the true length and 1 TiB. The last would fail if the decoder reserved
  // memory for whatever length it is told.
  for (const std::size_t expected :
       {std::size_t{0}, std::size_t{5}, body.size(), std::size_t{1} << 40}) {
    ndjsonDecoder decoder(expected);
    ASSERT_TRUE(decoder.feed(body));
    EnvelopeStream out = decoder.finish();
    ASSERT_TRUE(out.envelopes) << "expected length " << expected;
    EXPECT_EQ(idsOf(*out.envelopes), want) << "expected length " << expected;
  }
}

// The line end counts towards the limit: 4 MiB less one byte plus a line feed just fits, while
// with CR LF the text must be two bytes shorter. A last line without a line end may use the full 4
// MiB.
TEST(ndjsonDecoder, ALineMustFitWithItsLineEndInto4MiB) {
  auto lineOf = [](std::size_t length) {
    std::string line = R"({"id":"edge"})";
    // Pads with spaces, which may follow an envelope, so the line stays decodable at any length
    // and only the size rule can refuse it. The length must not be below that of the envelope, or
    // resize would cut it.
    line.resize(length, ' ');
    return line;
  };
  constexpr std::size_t kMax = ndjsonDecoder::kMaxLine;
  struct Case {
    const char* what;
    std::string body;
    bool fits;
  };
  const Case cases[] = {
      {"4 MiB with its line feed", lineOf(kMax - 1) + "\n", true},
      {"4 MiB and a line feed", lineOf(kMax) + "\n", false},
      {"a last line of 4 MiB without a line end", lineOf(kMax), true},
      {"a last line of 4 MiB and a byte", lineOf(kMax + 1), false},
      {"4 MiB with CR LF", lineOf(kMax - 2) + "\r\n", true},
      {"4 MiB and CR LF", lineOf(kMax - 1) + "\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In two pieces, so that the line is gathered across them.
    ndjsonDecoder decoder;
    // The second piece is fed only if the first was taken. The first 1000 bytes are within the
    // limit in each case, so a refusal comes from the second piece, before finish() is called.
    const bool fed = decoder.feed(std::string_view(c.body).substr(0, 1000)) &&
                     decoder.feed(std::string_view(c.body).substr(1000));
    EXPECT_EQ(fed, c.fits);
    // finish() still reports the error after a refused feed. With no line decoded before it, the
    // list is absent as well.
    EnvelopeStream out = decoder.finish();
    EXPECT_EQ(out.error.has_value(), !c.fits);
    EXPECT_EQ(out.envelopes.has_value(), c.fits);
  }
}

// A touch answer that declares a few bytes and sends part of them, then
// trickles the rest a byte at a time or stalls.
asio::awaitable<bool> shortBodyThenSlow(testkit::Transport& stream, bool trickle) {
  // Twelve bytes are declared and two sent, so ten are owed. Sent one every 2 s they would take 20
  // s, twice the bound of run(), while never leaving the connection silent for long.
  if (!co_await testkit::writeBytes(stream, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{}")) {
    co_return false;
  }
  if (!trickle) {
    // Silent until the client leaves.
    char byte = 0;
    (void)co_await testkit::TransportStream(stream).async_read_some(
        asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_return false;
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 10; ++i) {
    pause.expires_after(2s);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!co_await testkit::writeBytes(stream, " ")) break;
  }
  co_return false;
}

// The touch must succeed on the status alone, and the connection with the unfinished body must not
// carry the next call, whose answer would otherwise be mixed up with the bytes still owed.
TEST_F(RestClientTest, ATouchDoesNotWaitForTheRestOfItsAnswer) {
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickling" : "stalled");
    testkit::FakeRest rest;
    rest.answer("GET", "/threads/*/messages", jsonAnswer("[]"));
    // Declared before the server because its handler refers to this and to rest by reference; the
    // server is then destroyed first.
    const testkit::Server::HttpHandler answerRest = rest.handler();
    testkit::Server server;
    server.onHttp([&](const testkit::Request& request, testkit::Transport& stream) {
      // Only the touch gets the slow answer; other requests go to the fake, so the read that
      // follows is answered at once if it arrives on a connection of its own.
      if (request.target().ends_with("/touch")) return shortBodyThenSlow(stream, trickle);
      return answerRest(request, stream);
    });
    server.start();
    // A long limit: the touch must not wait for the rest of its answer.
    const restClient hub =
        newRESTClient(tv::concat("ws://127.0.0.1:", server.port(), "/ws"), "", 60s);
    ASSERT_FALSE(errorOf(run(hub.TouchThread(ctx_, "t1"))));
    auto stored = run(hub.ThreadMessages(ctx_, "t1"));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_TRUE(stored->empty());
  }
}

}  // namespace
}  // namespace anthropic
