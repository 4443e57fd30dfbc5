// The HTTP client against real servers on 127.0.0.1: connection reuse, answers
// dropped before their end, cancellation and the time limit at every stage,
// https with a CA made for the test, and requests through a proxy.
#include "lib/net/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <map>
#include <mutex>

#include "lib/base/await.hpp"
#include "lib/base/strings.hpp"
#include "support/environment.hpp"
#include "support/localhost.hpp"
#include "support/scratch.hpp"
#include "testkit/fixtures/certs.hpp"
#include "testkit/fixtures/run_for.hpp"
#include "testkit/fixtures/tinyproxy.hpp"
#include "testkit/servers/rest.hpp"
#include "testkit/servers/server.hpp"

namespace tv::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using asio::ip::tcp;
using testkit::FakeRest;
using testkit::RestAnswer;

// The tests drive HttpClient as its callers do: a coroutine sends requests with a Context, reads
// the answers and returns what it saw as an Outcome, which the test then checks on its own side.
// The fixture holds the scripted REST handler, a loopback server and the event loop; run() bounds
// the coroutine by kBound, so a client that hangs shows up as an empty optional and not as a stuck
// test. A server's handler has to be installed before the server starts, and its port is read
// after that. Connection counts on the server's side and the client's idle count show whether a
// connection was reused or closed.
constexpr auto kBound = 10s;

// What a test learns from one exchange.
struct Outcome {
  // Stays 0 when no answer header was received. When only the body fails, the status is set next
  // to the error.
  unsigned status = 0;
  // Empty when reading failed in fetch(), which drops any partial body; the tests that read piece
  // by piece fill it with the pieces they did get.
  std::string body;
  std::optional<Error> error;
};

// Sends and reads the whole body.
asio::awaitable<Outcome> fetch(const HttpClient& client, Context ctx, HttpRequest request) {
  // Both failure points, the sending and the reading of the body, end up in the same error field,
  // so a test tells them apart by the message or by the status.
  Outcome outcome;
  Result<HttpResponse> response = co_await client.send(ctx, std::move(request));
  if (!response) {
    outcome.error = response.error();
    co_return outcome;
  }
  outcome.status = response->status();
  // Reading to the end is what makes the connection reusable, so the tests that count connections
  // rely on this call and not only on the sent request.
  Result<std::string> body = co_await response->readAll();
  if (!body) {
    outcome.error = body.error();
  } else {
    outcome.body = std::move(*body);
  }
  co_return outcome;
}

// Built by a function: g++ 12 destroys a braced temporary passed straight
// into a coroutine's by-value parameter twice.
HttpRequest request(std::string method, std::string url, std::string body = {}) {
  // The headers are left empty; a test that needs one appends it to the returned request before
  // sending.
  return HttpRequest{.method = std::move(method), .url = std::move(url), .body = std::move(body)};
}

// The context is bound to the executor of the coroutine that awaits this, so it can only be made
// inside a task that is already running, not in the test body.
asio::awaitable<Context> backgroundContext() {
  co_return Context::background(co_await asio::this_coro::executor);
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds delay) {
  // The timer lives in this coroutine's frame, so it outlasts the wait. The result of the wait is
  // ignored: an aborted wait returns just like one that ran out.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(kAwait);
}

// Requests per client connection, counted on the server's thread.
class RequestsPerConnection {
 public:
  // The number of this request on its connection: 1 for the first.
  int count(testkit::Transport& stream) {
    // The handler calls this on the server's thread while the test thread may ask for
    // connections(), so both take the lock.
    std::lock_guard lock(mutex_);
    // The client's port stands for the connection, since the clients here share one address. A new
    // key starts at 0 in the map, so the first request returns 1 and the next on the same port
    // returns 2.
    return ++counts_[testkit::clientPort(stream)];
  }
  // Counts the distinct client ports that sent at least one request; a connection opened without a
  // request does not show up here.
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return counts_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint16_t, int> counts_;
};

// Every test starts without proxy variables from the environment.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    for (const char* name : testsupport::kProxyVariables) env_.unset(name);
  }

  // Answers may be added to rest_ before or after this call, as long as they are there before the
  // request that needs them. The port that url() uses is read from the started server, so this
  // comes before any url().
  void startRest() {
    server_.onHttp(rest_.handler());
    server_.start();
  }
  std::string url(std::string_view path) const {
    return tv::concat("http://127.0.0.1:", server_.port(), path);
  }

  // Returns the task's value, or an empty optional once kBound has passed, so callers assert the
  // optional before they look inside. The tests pass a lambda coroutine called on the spot: its
  // captures live in a temporary closure that lasts until the full expression ends, which is
  // enough only because this call waits for the task.
  template <class T>
  std::optional<T> run(asio::awaitable<T> task) {
    return testkit::runFor(loop_, std::move(task), kBound);
  }

  testsupport::ScopedEnv env_;
  // Declared before server_, which holds a handler made from it: members are destroyed in reverse
  // order, so the server goes before the answers it serves.
  FakeRest rest_;
  testkit::Server server_;
  asio::io_context loop_;
};

TEST_F(HttpClientTest, ReusesAConnectionOnceItsAnswerWasRead) {
  rest_.answer("GET", "/a", testkit::jsonAnswer(R"({"n":1})"));
  startRest();
  HttpClient client;
  auto outcomes = run([&]() -> asio::awaitable<std::vector<Outcome>> {
    Context ctx = co_await backgroundContext();
    // The loop awaits each fetch before it starts the next, so each answer has been read to its
    // end and its connection is idle when the following request looks for one.
    std::vector<Outcome> all;
    for (int i = 0; i < 3; ++i)
      all.push_back(co_await fetch(client, ctx, request("GET", url("/a"))));
    co_return all;
  }());
  ASSERT_TRUE(outcomes) << "requests did not end within the bound";
  for (const Outcome& outcome : *outcomes) {
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.status, 200u);
    EXPECT_EQ(outcome.body, R"({"n":1})");
  }
  EXPECT_EQ(rest_.connectionCount(), 1u);
  EXPECT_EQ(client.idleConnections(), 1u);
}

TEST_F(HttpClientTest, ConcurrentRequestsTakeSeparateConnectionsAndShareThemAfterwards) {
  // The delay keeps the first connection busy while the second request starts; with a prompt
  // answer the two could run one after the other and share a connection.
  rest_.answer("GET", "/slow", RestAnswer{.status = 200, .body = "ok", .delay = 100ms});
  startRest();
  HttpClient client;
  auto outcomes = run([&]() -> asio::awaitable<std::vector<Outcome>> {
    using asio::experimental::awaitable_operators::operator&&;
    Context ctx = co_await backgroundContext();
    // The && operator runs both fetches at once on the same executor and resumes when both have
    // ended, so two connections are idle from here on.
    auto [first, second] = co_await (fetch(client, ctx, request("GET", url("/slow"))) &&
                                     fetch(client, ctx, request("GET", url("/slow"))));
    std::vector<Outcome> all{first, second};
    // This third request has to take one of the two idle connections. A client that opened a new
    // one would make the server count 3 instead of 2.
    all.push_back(co_await fetch(client, ctx, request("GET", url("/slow"))));
    co_return all;
  }());
  ASSERT_TRUE(outcomes) << "requests did not end within the bound";
  for (const Outcome& outcome : *outcomes) {
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.body, "ok");
  }
  EXPECT_EQ(rest_.connectionCount(), 2u);
  EXPECT_EQ(client.idleConnections(), 2u);
}

TEST_F(HttpClientTest, AnAnswerNotReadToItsEndClosesItsConnection) {
  // A body of 1,048,576 bytes, so that the first piece read below leaves a good part of the answer
  // unread.
  rest_.answer("GET", "/big", RestAnswer{.status = 200, .body = std::string(1 << 20, 'x')});
  rest_.answer("GET", "/refused", RestAnswer{.status = 500, .body = "broken"});
  rest_.answer("GET", "/small", RestAnswer{.status = 200, .body = "small"});
  startRest();
  HttpClient client;
  auto outcome = run([&]() -> asio::awaitable<Outcome> {
    Context ctx = co_await backgroundContext();
    {
      Result<HttpResponse> big = co_await client.send(ctx, request("GET", url("/big")));
      if (!big) co_return Outcome{.error = big.error()};
      Result<std::string_view> piece = co_await big->readSome();
      // An empty piece would mean the body had already ended, and then the test would say nothing
      // about a half-read answer.
      if (!piece || piece->empty()) co_return Outcome{.error = Error("no first piece")};
    }
    {
      // Here nothing of the body is read, not even its 6 bytes. The response is dropped at the end
      // of the block, as a caller does that looks only at the status.
      Result<HttpResponse> refused = co_await client.send(ctx, request("GET", url("/refused")));
      if (!refused) co_return Outcome{.error = refused.error()};
    }
    co_return co_await fetch(client, ctx, request("GET", url("/small")));
  }());
  ASSERT_TRUE(outcome) << "requests did not end within the bound";
  ASSERT_FALSE(outcome->error) << outcome->error->message();
  EXPECT_EQ(outcome->body, "small");
  // One connection each for the big, the refused and the small answer. Reusing either of the first
  // two would put left-over body bytes in front of the next answer's header.
  EXPECT_EQ(rest_.connectionCount(), 3u) << "a half-read connection was reused";
}

TEST_F(HttpClientTest, DeclaredLengthsAndNoChunking) {
  startRest();
  struct Case {
    const char* method;
    std::string body;
    std::optional<std::string> wantLength;
  };
  // A GET without a body declares no length, but a POST without one has to say 0. The 13 is the
  // count of {"topic":"t"}: two braces, 7 for the quoted key, 1 for the colon and 3 for the quoted
  // value.
  const Case cases[] = {
      {"GET", "", std::nullopt},
      {"POST", "", "0"},
      {"POST", R"({"topic":"t"})", "13"},
      {"PUT", "abc", "3"},
  };
  HttpClient client;
  for (const Case& c : cases) {
    rest_.answer(c.method, "/echo", RestAnswer{.status = 200});
    // Kept as a named variable because a header is added to it; the coroutine below passes a copy
    // of it to fetch().
    HttpRequest sent = request(c.method, url("/echo"), c.body);
    sent.headers.emplace_back("X-Test", "1");
    auto outcome = run([&]() -> asio::awaitable<Outcome> {
      co_return co_await fetch(client, co_await backgroundContext(), sent);
    }());
    ASSERT_TRUE(outcome) << c.method << " did not end within the bound";
    ASSERT_FALSE(outcome->error) << outcome->error->message();
  }
  const auto requests = rest_.requests();
  // Every run ends before the next begins, so the recorded requests are in the order of the cases
  // and the index can match one to the other.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(cases[i].method);
    EXPECT_EQ(requests[i].method, cases[i].method);
    EXPECT_EQ(requests[i].body, cases[i].body);
    EXPECT_EQ(requests[i].header("Content-Length"), cases[i].wantLength);
    EXPECT_EQ(requests[i].header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(requests[i].header("Host"), tv::concat("127.0.0.1:", server_.port()));
    EXPECT_EQ(requests[i].header("X-Test"), "1");
  }
}

TEST_F(HttpClientTest, AConnectionTheServerClosedWhileIdleIsNotUsed) {
  // Every answer says keep-alive, then the server drops the connection.
  server_.onHttp(
      [](const testkit::Request& request, testkit::Transport& stream) -> asio::awaitable<bool> {
        testkit::Response response(http::status::ok, request.version());
        response.body() = "once";
        co_await testkit::sendResponse(stream, std::move(response));
        // Returning false makes the server close the connection although the answer itself did not
        // announce it, so the client has every reason to keep the connection as idle.
        co_return false;
      });
  server_.start();
  HttpClient client;
  auto outcomes = run([&]() -> asio::awaitable<std::vector<Outcome>> {
    Context ctx = co_await backgroundContext();
    std::vector<Outcome> all;
    all.push_back(co_await fetch(client, ctx, request("GET", url("/"))));
    co_await sleepFor(50ms);  // lets the server's close arrive
    all.push_back(co_await fetch(client, ctx, request("GET", url("/"))));
    co_return all;
  }());
  ASSERT_TRUE(outcomes) << "requests did not end within the bound";
  for (const Outcome& outcome : *outcomes) {
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.body, "once");
  }
}

TEST_F(HttpClientTest, ARequestOnAConnectionClosedWithoutAnAnswerIsSentAgainOnANewOne) {
  // The second request on any connection is dropped unanswered, as when a
  // server closes an idle connection just as the client reuses it.
  auto seen = std::make_shared<RequestsPerConnection>();
  server_.onHttp(
      [seen](const testkit::Request& request, testkit::Transport& stream) -> asio::awaitable<bool> {
        // With the two requests below: "first" is number 1 on connection A and is answered;
        // "second" is number 2 on A and is dropped; sent again on a new connection B it is number
        // 1 and is answered.
        const int count = seen->count(stream);
        if (count > 1) co_return false;
        testkit::Response response(http::status::ok, request.version());
        response.body() = request.body();
        co_return co_await testkit::sendResponse(stream, std::move(response));
      });
  server_.start();
  HttpClient client;
  auto outcomes = run([&]() -> asio::awaitable<std::vector<Outcome>> {
    Context ctx = co_await backgroundContext();
    std::vector<Outcome> all;
    // POST with a body is the demanding case: the echoed body shows that the second sending
    // carried the whole body again and not an already consumed one.
    all.push_back(co_await fetch(client, ctx, request("POST", url("/"), "first")));
    all.push_back(co_await fetch(client, ctx, request("POST", url("/"), "second")));
    co_return all;
  }());
  ASSERT_TRUE(outcomes) << "requests did not end within the bound";
  ASSERT_FALSE((*outcomes)[0].error) << (*outcomes)[0].error->message();
  ASSERT_FALSE((*outcomes)[1].error) << (*outcomes)[1].error->message();
  EXPECT_EQ((*outcomes)[1].body, "second");
  EXPECT_EQ(seen->connections(), 2u);
}

// The answer's header and the first 10 of 100 body bytes, then silence.
asio::awaitable<bool> stallMidBody(const testkit::Request&, testkit::Transport& stream) {
  // The header and the ten bytes go out in one write, and the missing 90 bytes keep the client
  // waiting in its next read.
  co_await testkit::writeBytes(stream, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  co_await sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(testkit::kNeverAnswer));
  co_return false;
}

TEST_F(HttpClientTest, CancellingTheContextStopsTheReadingOfTheBody) {
  server_.onHttp(stallMidBody);
  server_.start();
  HttpClient client;
  auto outcome = run([&]() -> asio::awaitable<Outcome> {
    Context root = co_await backgroundContext();
    // A child context is cancelled and not the root, as a caller would do to end one exchange.
    Context ctx = root.withCancel();
    Result<HttpResponse> response = co_await client.send(ctx, request("GET", url("/")));
    if (!response) co_return Outcome{.error = response.error()};
    Result<std::string_view> first = co_await response->readSome();
    if (!first) co_return Outcome{.error = first.error()};
    Outcome got{.status = response->status(), .body = std::string(*first)};
    asio::steady_timer canceller(co_await asio::this_coro::executor, 50ms);
    // The timer fires while the coroutine is suspended in the second read below, so the
    // cancellation reaches a read in progress. The callback holds its own copy of the context and
    // ignores the error code.
    canceller.async_wait([ctx](const boost::system::error_code&) { ctx.cancel(); });
    Result<std::string_view> rest = co_await response->readSome();
    if (!rest) got.error = rest.error();
    co_return got;
  }());
  ASSERT_TRUE(outcome) << "the read did not end within the bound";
  EXPECT_EQ(outcome->body, "0123456789");
  ASSERT_TRUE(outcome->error) << "the read went on after the cancellation";
  // The kind matters as much as the failure: a cancelled exchange must not look like one that ran
  // into a time limit.
  EXPECT_TRUE(outcome->error->is(ErrorKind::cancelled)) << outcome->error->message();
  EXPECT_EQ(client.idleConnections(), 0u);
}

// A turn cancelled while it does something else (waits for room to publish,
// say) reads nothing: the connection of its abandoned answer is still closed
// at once, so the server stops writing, and it never goes back to the pool.
TEST_F(HttpClientTest, CancellingTheContextClosesTheConnectionWhileNothingReads) {
  // Fulfilled by the handler on the server's thread and watched by the client's coroutine. It is
  // set once, which fits the single request this test sends; a second set_value would throw.
  auto closed = std::make_shared<std::promise<void>>();
  server_.onHttp([closed](const testkit::Request&,
                          testkit::Transport& stream) -> asio::awaitable<bool> {
    co_await testkit::writeBytes(stream,
                                 "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    char scratch[64];
    // The client sends nothing more, so this read just waits; it ends with an error when the
    // client's side closes, and that is what the promise reports.
    for (bool open = true; open;) {
      auto [ec, read] =
          co_await testkit::TransportStream(stream).async_read_some(asio::buffer(scratch), kAwait);
      open = !ec;
    }
    closed->set_value();
    co_return false;
  });
  server_.start();
  HttpClient client;
  std::future<void> serverSawTheClose = closed->get_future();
  auto outcome = run([&]() -> asio::awaitable<Outcome> {
    Context root = co_await backgroundContext();
    Context ctx = root.withCancel();
    Result<HttpResponse> response = co_await client.send(ctx, request("GET", url("/")));
    if (!response) co_return Outcome{.error = response.error()};
    Result<std::string_view> first = co_await response->readSome();
    if (!first) co_return Outcome{.error = first.error()};
    Outcome got{.status = response->status(), .body = std::string(*first)};
    ctx.cancel();
    // The answer is still held, and nothing reads it, while the server is
    // waited for.
    const auto bound = std::chrono::steady_clock::now() + kBound;
    // The future is polled with a zero wait and a short sleep in between. A blocking wait would
    // hold up the event loop, and the client could then not run the closing that the test waits
    // for.
    while (serverSawTheClose.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < bound) {
      co_await sleepFor(5ms);
    }
    // Asked while the response object is still alive: " held" shows that the close did not come
    // from destroying the response or from reading the body to its end.
    got.body += response->finished() ? " finished" : " held";
    co_return got;
  }());
  ASSERT_TRUE(outcome) << "the exchange did not end within the bound";
  EXPECT_EQ(outcome->body, "0123456789 held");
  EXPECT_EQ(serverSawTheClose.wait_for(0s), std::future_status::ready)
      << "the connection stayed open after the cancel";
  EXPECT_EQ(client.idleConnections(), 0u);
}

TEST_F(HttpClientTest, TheTimeLimitCoversTheWaitAndTheBody) {
  struct Case {
    const char* what;
    testkit::Server::HttpHandler handler;
  };
  // The first handler sends nothing, so the limit ends the wait for the header; the second sends
  // its header at once, so the same limit has to end the reading of the body.
  const Case cases[] = {
      {"no answer",
       [](const testkit::Request&, testkit::Transport&) -> asio::awaitable<bool> {
         co_await sleepFor(
             std::chrono::duration_cast<std::chrono::milliseconds>(testkit::kNeverAnswer));
         co_return false;
       }},
      {"body stalls", stallMidBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::Server server;
    server.onHttp(c.handler);
    server.start();
    // Only the overall limit is set here. At 200 ms it lies far below kBound, so an empty outcome
    // means the limit did not work and not that the test was too impatient.
    HttpClient client({.timeout = 200ms});
    auto outcome = run([&]() -> asio::awaitable<Outcome> {
      co_return co_await fetch(client, co_await backgroundContext(),
                               request("GET", tv::concat("http://127.0.0.1:", server.port(), "/")));
    }());
    ASSERT_TRUE(outcome) << "the limit did not end the exchange within the bound";
    ASSERT_TRUE(outcome->error);
    EXPECT_TRUE(outcome->error->is(ErrorKind::deadline_exceeded)) << outcome->error->message();
  }
}

TEST_F(HttpClientTest, TheHeaderLimitBoundsOnlyTheWaitForTheHeader) {
  rest_.answer("GET", "/never", RestAnswer{.status = 200, .delay = testkit::kNeverAnswer});
  startRest();
  // A prompt header, then a body that takes longer than the header limit.
  testkit::Server slowBody;
  slowBody.onHttp([](const testkit::Request&, testkit::Transport& stream) -> asio::awaitable<bool> {
    // Five of the six declared bytes come with the header; the last one follows after 400 ms,
    // twice the header limit. A limit that went on running into the body would cut this answer
    // off.
    co_await testkit::writeBytes(stream, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfirst");
    co_await sleepFor(400ms);
    co_await testkit::writeBytes(stream, ".");
    co_return true;
  });
  slowBody.start();
  HttpClient client({.headerTimeout = 200ms});
  auto outcomes = run([&]() -> asio::awaitable<std::vector<Outcome>> {
    Context ctx = co_await backgroundContext();
    std::vector<Outcome> all;
    all.push_back(co_await fetch(client, ctx, request("GET", url("/never"))));
    all.push_back(co_await fetch(
        client, ctx, request("GET", tv::concat("http://127.0.0.1:", slowBody.port(), "/"))));
    co_return all;
  }());
  ASSERT_TRUE(outcomes) << "requests did not end within the bound";
  const Outcome& late = (*outcomes)[0];
  ASSERT_TRUE(late.error) << "a header that never came was waited for";
  EXPECT_TRUE(late.error->is(ErrorKind::deadline_exceeded)) << late.error->message();
  const Outcome& slow = (*outcomes)[1];
  ASSERT_FALSE(slow.error) << slow.error->message();
  EXPECT_EQ(slow.body, "first.");
}

TEST_F(HttpClientTest, TheCallersDeadlineEndsTheExchange) {
  rest_.answer("GET", "/never", RestAnswer{.status = 200, .delay = testkit::kNeverAnswer});
  startRest();
  // The client's own limit of 60 s is longer than kBound, so only the caller's 150 ms can end the
  // exchange in time.
  HttpClient client({.timeout = 60s});
  auto outcome = run([&]() -> asio::awaitable<Outcome> {
    Context ctx = (co_await backgroundContext()).withTimeout(150ms);
    co_return co_await fetch(client, ctx, request("GET", url("/never")));
  }());
  ASSERT_TRUE(outcome) << "the deadline did not end the exchange within the bound";
  ASSERT_TRUE(outcome->error);
  EXPECT_TRUE(outcome->error->is(ErrorKind::deadline_exceeded)) << outcome->error->message();
  // rfind with position 0 matches only at the start of the text, so this asks that the message
  // begin with the method and the quoted URL.
  EXPECT_EQ(outcome->error->message().rfind(tv::concat("GET \"", url("/never"), "\": "), 0), 0u)
      << outcome->error->message();
}

// Writes `head`, then `piece` again and again until the client goes or
// 8 MiB have been written.
testkit::Server::HttpHandler endless(std::string head, std::string piece) {
  // The strings are captured by value because the handler is stored in a server and runs after
  // this function has returned.
  return
      [head, piece](const testkit::Request&, testkit::Transport& stream) -> asio::awaitable<bool> {
        if (!co_await testkit::writeBytes(stream, head)) co_return false;
        // Only the pieces count towards the cap, not the head. The cap lets the handler end even
        // if a client keeps reading: with 100-byte pieces that is after 83,887 writes.
        for (std::size_t sent = 0; sent < 8 * 1024 * 1024; sent += piece.size()) {
          if (!co_await testkit::writeBytes(stream, piece)) break;
        }
        co_return false;
      };
}

TEST_F(HttpClientTest, TheBodyLimitEndsAnAnswerThatIsTooLong) {
  const std::string hundred(100, 'x');
  // Chunk sizes are written in hexadecimal, so 64 announces 100 bytes. No closing zero chunk is
  // ever sent, which leaves the body without an end.
  const std::string chunkOf100 = tv::concat("64\r\n", hundred, "\r\n");
  struct Case {
    const char* what;
    testkit::Server::HttpHandler handler;
    const char* wantBody;  // nullptr: fails naming the limit
  };
  // The limit of 1000 is tried from both sides: a declared 1001 is one too many, and exactly 1000
  // passes. Chunks of 100 go over it with the eleventh, at 1100 bytes. The body without a length
  // ends only with the connection, so nothing but counting the received bytes can stop it.
  const Case cases[] = {
      {"a declared length over the limit",
       endless("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n", hundred), nullptr},
      {"chunks without end",
       endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunkOf100), nullptr},
      {"a body that runs to the end of the connection",
       endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", hundred), nullptr},
      {"exactly the limit",
       [&](const testkit::Request&, testkit::Transport& stream) -> asio::awaitable<bool> {
         co_await testkit::writeBytes(
             stream,
             tv::concat("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'y')));
         co_return true;
       },
       "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::Server server;
    server.onHttp(c.handler);
    server.start();
    HttpClient client({.bodyLimit = 1000});
    auto outcome = run([&]() -> asio::awaitable<Outcome> {
      co_return co_await fetch(client, co_await backgroundContext(),
                               request("GET", tv::concat("http://127.0.0.1:", server.port(), "/")));
    }());
    ASSERT_TRUE(outcome) << "the answer was read on past its limit";
    if (c.wantBody) {
      ASSERT_FALSE(outcome->error) << outcome->error->message();
      // wantBody holds a single character here, which stands for 1000 repetitions of it.
      EXPECT_EQ(outcome->body, std::string(1000, *c.wantBody));
      continue;
    }
    ASSERT_TRUE(outcome->error);
    EXPECT_NE(outcome->error->message().find("answer larger than 1000 bytes"), std::string::npos)
        << outcome->error->message();
  }
}

TEST_F(HttpClientTest, AFramingLineThatNeverEndsFailsAtTheReadAheadLimit) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string piece;
  };
  // Each head stops inside a line of the chunked framing, and the pieces never bring the line
  // break: first a chunk extension, then a size made of zeros only, so its value never grows while
  // its text does, then a trailer after one complete chunk and the closing zero chunk. With pieces
  // of 4096 bytes, 32 of them make 128 KiB.
  const Case cases[] = {
      {"a chunk size line", chunked + "1;ext=", std::string(4096, 'a')},
      {"a chunk size", chunked, std::string(4096, '0')},
      {"a trailer line", chunked + "1\r\nx\r\n0\r\nX-Trailer: ", std::string(4096, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::Server server;
    server.onHttp(endless(c.head, c.piece));
    server.start();
    // The client gets no options, so the bound on a framing line holds without being asked for.
    // These bytes are not body, and the body limit is not what the message names.
    HttpClient client;
    auto outcome = run([&]() -> asio::awaitable<Outcome> {
      co_return co_await fetch(client, co_await backgroundContext(),
                               request("GET", tv::concat("http://127.0.0.1:", server.port(), "/")));
    }());
    ASSERT_TRUE(outcome) << "the line was read on without a bound";
    ASSERT_TRUE(outcome->error);
    EXPECT_NE(outcome->error->message().find("answer line longer than 128 KiB"), std::string::npos)
        << outcome->error->message();
  }
}

TEST_F(HttpClientTest, TheIdleLimitEndsABodyThatSendsNothing) {
  struct Case {
    const char* what;
    testkit::Server::HttpHandler handler;
    const char* wantBody;  // nullptr: fails as idle
  };
  const Case cases[] = {
      {"silent after the first bytes", stallMidBody, nullptr},
      {"silent after the header",
       [](const testkit::Request&, testkit::Transport& stream) -> asio::awaitable<bool> {
         co_await testkit::writeBytes(stream,
                                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         co_await sleepFor(
             std::chrono::duration_cast<std::chrono::milliseconds>(testkit::kNeverAnswer));
         co_return false;
       },
       nullptr},
      // Each gap is shorter than the limit, the whole body longer.
      {"a steady trickle",
       [](const testkit::Request&, testkit::Transport& stream) -> asio::awaitable<bool> {
         co_await testkit::writeBytes(stream, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
         // Eight bytes, 100 ms apart: every gap is well under the 400 ms limit while the whole
         // takes about 800 ms. This passes only if each received byte starts the idle time afresh.
         for (int i = 0; i < 8; ++i) {
           co_await sleepFor(100ms);
           co_await testkit::writeBytes(stream, "z");
         }
         co_return true;
       },
       "zzzzzzzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::Server server;
    server.onHttp(c.handler);
    server.start();
    HttpClient client({.idleTimeout = 400ms});
    auto outcome = run([&]() -> asio::awaitable<Outcome> {
      co_return co_await fetch(client, co_await backgroundContext(),
                               request("GET", tv::concat("http://127.0.0.1:", server.port(), "/")));
    }());
    ASSERT_TRUE(outcome) << "a silent body was waited for without a bound";
    if (c.wantBody) {
      ASSERT_FALSE(outcome->error) << outcome->error->message();
      EXPECT_EQ(outcome->body, c.wantBody);
      continue;
    }
    ASSERT_TRUE(outcome->error);
    // The whole message is compared, so the configured limit has to appear in it in milliseconds.
    EXPECT_EQ(outcome->error->message(),
              "read response body: no byte for 400 ms (idle time limit)");
    EXPECT_EQ(client.idleConnections(), 0u);
  }
}

// Limits too long for the clock are no limits: a deadline they set saturates
// instead of wrapping around into the past.
TEST_F(HttpClientTest, LimitsTooLongForTheClockWaitForEver) {
  testkit::Server server;
  server.onHttp([](const testkit::Request&, testkit::Transport& stream) -> asio::awaitable<bool> {
    co_await testkit::writeBytes(stream, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
    // The pauses matter: they make the client really wait, so a deadline that had wrapped into the
    // past would end the exchange before the three bytes were there.
    for (int i = 0; i < 3; ++i) {
      co_await sleepFor(20ms);
      co_await testkit::writeBytes(stream, "z");
    }
    co_return true;
  });
  server.start();
  // Adding this largest duration to the current time overflows the clock's counter unless the
  // client guards the sum. It is set for all three limits at once, so each of them is covered.
  constexpr auto kForEver = std::chrono::steady_clock::duration::max();
  HttpClient client({.timeout = kForEver, .headerTimeout = kForEver, .idleTimeout = kForEver});
  auto outcome = run([&]() -> asio::awaitable<Outcome> {
    co_return co_await fetch(client, co_await backgroundContext(),
                             request("GET", tv::concat("http://127.0.0.1:", server.port(), "/")));
  }());
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->error) << outcome->error->message();
  EXPECT_EQ(outcome->body, "zzz");
}

TEST_F(HttpClientTest, FailuresBeforeAnAnswer) {
  // The answer breaks off after 4 of its 10 bytes, so the header arrives and the failure falls
  // into the reading of the body.
  rest_.answer("GET", "/cut", RestAnswer{.status = 200, .body = "0123456789", .cutAfter = 4});
  startRest();
  // A port nobody listens on: bind one, then let it go.
  tcp::acceptor probe(loop_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Binding to port 0 lets the system choose a free port; the number is kept and the socket
  // closed, so that a connection to it is refused.
  const auto closedPort = probe.local_endpoint().port();
  probe.close();

  struct Case {
    const char* what;
    std::string url;
    const char* wantInMessage;
  };
  // The first case fails while connecting and the second while reading. The last two fail on the
  // URL itself: one has no scheme or host, the other names a live server's port, so only its
  // scheme can be the reason.
  const Case cases[] = {
      {"nobody listens", tv::concat("http://127.0.0.1:", closedPort, "/"), "connect"},
      {"body cut short", url("/cut"), "read response body"},
      {"not a URL", "/routes", "parse url"},
      {"unsupported scheme", tv::concat("ws://127.0.0.1:", server_.port(), "/"),
       "unsupported scheme"},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto outcome = run([&]() -> asio::awaitable<Outcome> {
      co_return co_await fetch(client, co_await backgroundContext(), request("GET", c.url));
    }());
    ASSERT_TRUE(outcome) << "the request did not end within the bound";
    ASSERT_TRUE(outcome->error);
    EXPECT_NE(outcome->error->message().find(c.wantInMessage), std::string::npos)
        << outcome->error->message();
  }
  EXPECT_EQ(client.idleConnections(), 0u);
}

TEST_F(HttpClientTest, InterimAnswersAreSkippedForTheFinalOne) {
  // The first request on a connection gets two interim answers, then, a
  // little later, its final one; the second gets its own answer. Taking an
  // interim answer as final would hand the second request the first one's.
  auto seen = std::make_shared<RequestsPerConnection>();
  server_.onHttp(
      [seen](const testkit::Request&, testkit::Transport& stream) -> asio::awaitable<bool> {
        const int count = seen->count(stream);
        if (count == 1) {
          co_await testkit::writeBytes(stream,
                                       "HTTP/1.1 100 Continue\r\n\r\n"
                                       "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n");
          // The pause separates the interim answers from the final one, so the client has to go on
          // waiting after it has read them and cannot find all three in one read.
          co_await sleepFor(50ms);
          co_await testkit::writeBytes(stream, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal");
        } else {
          co_await testkit::writeBytes(stream,
                                       "HTTP/1.1 201 Created\r\nContent-Length: 6\r\n\r\nsecond");
        }
        co_return true;
      });
  server_.start();
  HttpClient client;
  auto outcomes = run([&]() -> asio::awaitable<std::vector<Outcome>> {
    Context ctx = co_await backgroundContext();
    std::vector<Outcome> all;
    all.push_back(co_await fetch(client, ctx, request("POST", url("/"), "first")));
    all.push_back(co_await fetch(client, ctx, request("GET", url("/"))));
    co_return all;
  }());
  ASSERT_TRUE(outcomes) << "requests did not end within the bound";
  ASSERT_FALSE((*outcomes)[0].error) << (*outcomes)[0].error->message();
  EXPECT_EQ((*outcomes)[0].status, 200u);
  EXPECT_EQ((*outcomes)[0].body, "final");
  ASSERT_FALSE((*outcomes)[1].error) << (*outcomes)[1].error->message();
  EXPECT_EQ((*outcomes)[1].status, 201u);
  EXPECT_EQ((*outcomes)[1].body, "second");
  // This also guards the checks above: on a second connection the handler would count from 1 again
  // and answer "final", and the mix-up this test looks for could not happen.
  EXPECT_EQ(seen->connections(), 1u) << "the connection was not reused after the final answer";
}

// https needs the test CA in SSL_CERT_FILE before the process's first TLS use.
class HttpsTest : public HttpClientTest {
 protected:
  // Runs once before the first test of this suite, ahead of any fixture object. Later calls of the
  // same function in the tests fetch the certificates for their servers.
  static void SetUpTestSuite() { testsupport::trustTestCA(); }
};

TEST_F(HttpsTest, TalksToAServerOfTheTrustedCaAndReusesTheConnection) {
  if (std::string reason = testsupport::localhostUnavailableReason(); !reason.empty()) {
    GTEST_SKIP() << "localhost does not resolve here: " << reason;
  }
  testkit::Server server(testsupport::trustTestCA().server());
  server.onHttp(rest_.handler());
  server.start();
  rest_.answer("GET", "/secure", RestAnswer{.status = 200, .body = "sealed"});
  HttpClient client;
  auto outcomes = run([&]() -> asio::awaitable<std::vector<Outcome>> {
    Context ctx = co_await backgroundContext();
    std::vector<Outcome> all;
    for (const char* host : {"127.0.0.1", "localhost", "localhost"}) {
      all.push_back(co_await fetch(
          client, ctx,
          request("GET", tv::concat("https://", host, ':', server.port(), "/secure"))));
    }
    co_return all;
  }());
  ASSERT_TRUE(outcomes) << "requests did not end within the bound";
  for (const Outcome& outcome : *outcomes) {
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.body, "sealed");
  }
  EXPECT_EQ(rest_.connectionCount(), 2u) << "one connection per origin";
}

TEST_F(HttpsTest, RefusesServersItCannotVerify) {
  struct Case {
    const char* what;
    testkit::TlsFiles files;
  };
  const Case cases[] = {
      {"untrusted CA", testsupport::trustTestCA().untrustedServer()},
      {"certificate for another name", testsupport::trustTestCA().otherNameServer()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::Server server(c.files);
    server.onHttp(rest_.handler());
    server.start();
    HttpClient client;
    auto outcome = run([&]() -> asio::awaitable<Outcome> {
      co_return co_await fetch(
          client, co_await backgroundContext(),
          request("GET", tv::concat("https://127.0.0.1:", server.port(), "/routes")));
    }());
    ASSERT_TRUE(outcome) << "the request did not end within the bound";
    ASSERT_TRUE(outcome->error) << "an unverifiable server was accepted";
    // The failure must come from the handshake; another error, such as a refused connection, would
    // prove nothing about the verification.
    EXPECT_NE(outcome->error->message().find("tls handshake"), std::string::npos)
        << outcome->error->message();
  }
  // No request reached the handler, so the client sent nothing before it had verified the server.
  EXPECT_TRUE(rest_.requests().empty());
}

// A proxy on loopback that records request lines. Plain requests are answered
// by the proxy itself (it plays the origin too); CONNECT opens a tunnel to
// 127.0.0.1 on the port given, whatever host was asked for, as if the proxy
// alone could resolve the test's host names.
class FakeProxy {
 public:
  // The handler captures this, so the object has to stay where it is; its mutex member already
  // rules out copying and moving. The tunnel port is used for CONNECT only, and a test with plain
  // requests may pass 0.
  explicit FakeProxy(std::uint16_t tunnelPort) : tunnelPort_(tunnelPort) {
    server_.onHttp([this](const testkit::Request& request,
                          testkit::Transport& stream) -> asio::awaitable<bool> {
      {
        // The lock has a block of its own so that it is released before any co_await below; it
        // must not be held while the coroutine is suspended.
        std::lock_guard lock(mutex_);
        // A header that is absent reads as an empty string, so a request without credentials gives
        // a line that ends in "Proxy-Authorization=".
        lines_.push_back(tv::concat(
            request.method_string(), ' ', request.target(), " Host=", request[http::field::host],
            " Proxy-Authorization=", request[http::field::proxy_authorization]));
      }
      if (request.method() == http::verb::connect) co_return co_await tunnel(stream);
      testkit::Response response(http::status::ok, request.version());
      response.body() = "via proxy";
      co_return co_await testkit::sendResponse(stream, std::move(response));
    });
    server_.start();
  }

  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> lines() const {
    // Hands out a copy made under the lock, so the caller can compare it while the server's thread
    // goes on adding lines.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  asio::awaitable<bool> tunnel(testkit::Transport& stream) {
    // The proxy's server runs without TLS, so the transport holds a plain TCP stream; with any
    // other kind std::get would throw.
    auto& client = std::get<TcpStream>(stream);
    tcp::socket upstream(co_await asio::this_coro::executor);
    auto [connectError] = co_await upstream.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), tunnelPort_), kAwait);
    // The connection to the origin is made before the 200 is sent. If it fails, the client sees
    // its connection closed without an answer.
    if (connectError) co_return false;
    co_await testkit::writeBytes(stream, "HTTP/1.1 200 Connection established\r\n\r\n");
    using asio::experimental::awaitable_operators::operator||;
    // One pump for each direction. The || operator ends when either of them does and cancels the
    // other, so a close on one side takes the whole tunnel down. Both sockets outlive the pumps
    // because this frame waits for them.
    co_await (pump(client.socket(), upstream) || pump(upstream, client.socket()));
    // After a tunnel the stream no longer stands at the start of an HTTP request, so the server
    // must not read another one from it.
    co_return false;
  }

  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buffer;
    for (;;) {
      auto [readError, read] = co_await from.async_read_some(asio::buffer(buffer), kAwait);
      if (readError) co_return;
      // async_write finishes only when all the bytes just read are written, so the buffer is free
      // for the next read and the order of the bytes is kept.
      auto [writeError, written] =
          co_await asio::async_write(to, asio::buffer(buffer, read), kAwait);
      if (writeError) co_return;
    }
  }

  std::uint16_t tunnelPort_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared last and so destroyed first, before the mutex and the lines that its handler uses.
  testkit::Server server_;
};

TEST_F(HttpClientTest, PlainHttpThroughAProxyUsesTheAbsoluteForm) {
  FakeProxy proxy(0);
  // The user and password in the proxy's URL have to come back as Basic credentials on each
  // request, as the expected lines below show.
  env_.set("HTTP_PROXY", tv::concat("http://user:pw@127.0.0.1:", proxy.port()));
  HttpClient client;
  auto outcomes = run([&]() -> asio::awaitable<std::vector<Outcome>> {
    Context ctx = co_await backgroundContext();
    std::vector<Outcome> all;
    all.push_back(co_await fetch(client, ctx, request("GET", "http://hub.test:8080/routes?a=1")));
    all.push_back(co_await fetch(client, ctx, request("GET", "http://hub.test/status")));
    co_return all;
  }());
  ASSERT_TRUE(outcomes) << "requests did not end within the bound";
  for (const Outcome& outcome : *outcomes) {
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.body, "via proxy");
  }
  // Both requests carry the full URL in the request line. The Host header names the port 8080 in
  // the first and leaves it out in the second, where the port is the scheme's default.
  EXPECT_EQ(proxy.lines(),
            (std::vector<std::string>{
                "GET http://hub.test:8080/routes?a=1 Host=hub.test:8080 Proxy-Authorization=Basic "
                "dXNlcjpwdw==",
                "GET http://hub.test/status Host=hub.test Proxy-Authorization=Basic dXNlcjpwdw==",
            }));
}

TEST_F(HttpsTest, HttpsThroughAProxyUsesATunnel) {
  testkit::Server origin(testsupport::trustTestCA().server());
  origin.onHttp(rest_.handler());
  origin.start();
  rest_.answer("GET", "/secure", RestAnswer{.status = 200, .body = "tunnelled"});
  FakeProxy proxy(origin.port());
  env_.set("HTTPS_PROXY", tv::concat("http://127.0.0.1:", proxy.port()));
  HttpClient client;
  auto outcomes = run([&]() -> asio::awaitable<std::vector<Outcome>> {
    Context ctx = co_await backgroundContext();
    std::vector<Outcome> all;
    for (int i = 0; i < 2; ++i) {
      // Port 8443 exists only in the URL: the proxy connects to the origin's real port whatever
      // was asked for. The handshake still checks the certificate against hub.test.
      all.push_back(co_await fetch(client, ctx, request("GET", "https://hub.test:8443/secure")));
    }
    co_return all;
  }());
  ASSERT_TRUE(outcomes) << "requests did not end within the bound";
  for (const Outcome& outcome : *outcomes) {
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.body, "tunnelled");
  }
  // A single CONNECT line for two requests shows that the second went through the tunnel already
  // open. The proxy sees nothing of the requests inside it.
  EXPECT_EQ(
      proxy.lines(),
      (std::vector<std::string>{"CONNECT hub.test:8443 Host=hub.test:8443 Proxy-Authorization="}));
  const auto requests = rest_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/secure") << "a tunnelled request uses the origin form";
  EXPECT_EQ(requests[0].header("Host"), "hub.test:8443");
}

TEST_F(HttpsTest, ThroughARealProxy) {
  if (std::string reason = testkit::Tinyproxy::unavailableReason(); !reason.empty()) {
    GTEST_SKIP() << "no real proxy here: " << reason;
  }
  testkit::Server plain;
  plain.onHttp(rest_.handler());
  plain.start();
  testkit::Server secure(testsupport::trustTestCA().server());
  // Both servers share one handler, so rest_ records the plain and the secure request in a single
  // list, in the order they were sent.
  secure.onHttp(rest_.handler());
  secure.start();
  auto proxy = testkit::Tinyproxy::start({secure.port()});
  ASSERT_TRUE(proxy) << proxy.error().message();
  env_.set("HTTP_PROXY", (*proxy)->url());
  env_.set("HTTPS_PROXY", (*proxy)->url());

  // hub.test resolves only inside the proxy: an answer means the request
  // went through it, in absolute form for http and through a tunnel for https.
  HttpClient client;
  auto outcomes = run([&]() -> asio::awaitable<std::vector<Outcome>> {
    Context ctx = co_await backgroundContext();
    std::vector<Outcome> all;
    all.push_back(co_await fetch(
        client, ctx, request("GET", tv::concat("http://hub.test:", plain.port(), "/routes"))));
    all.push_back(co_await fetch(
        client, ctx, request("GET", tv::concat("https://hub.test:", secure.port(), "/status"))));
    co_return all;
  }());
  ASSERT_TRUE(outcomes) << "requests did not end within the bound";
  for (const Outcome& outcome : *outcomes) {
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.status, 200u);
  }
  // Only the https request may open a tunnel; a 2 here would mean that the plain request was
  // tunnelled too.
  EXPECT_EQ((*proxy)->connectRequests("hub.test"), 1);
  const auto requests = rest_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/routes");
  EXPECT_EQ(requests[1].path, "/status");
}

}  // namespace
}  // namespace tv::net
