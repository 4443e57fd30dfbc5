// The service's own HTTP server over real loopback sockets: answers by its
// handler, keeps a connection the client keeps, and holds every bound it
// declares (request size, read time, connections).
#include "lib/net/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>

#include "lib/base/strings.hpp"
#include "support/http_exchange.hpp"
#include "testkit/fixtures/loop_thread.hpp"

namespace tv::net {
namespace {

using namespace std::chrono_literals;
using testsupport::parseAnswer;
using testsupport::sendAndRead;

class HttpServerTest : public ::testing::Test {
 protected:
  // Binding to port 0 lets the system pick a free port, so tests don't collide. The context, the
  // server and serve() are all set up on the loop's thread, and the test thread keeps only the
  // port and the future.
  void start(HttpServerOptions options = {}) {
    ctx_ = loop_.call([&] { return Context::background(loop_.executor()).withCancel(); });
    Result<std::unique_ptr<HttpServer>> server = loop_.call([&] {
      // The body echoes method and target, so a test can tell from the answer which request was
      // handled.
      return HttpServer::listen(
          loop_.executor(), "127.0.0.1:0",
          [this](const ServerRequest& request) {
            ++handled_;
            return ServerResponse{request.target == "/missing" ? 404u : 200u, "text/plain",
                                  request.method + " " + request.target};
          },
          options);
    });
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    port_ = server_->endpoint().port();
    served_ = loop_.spawn(server_->serve(*ctx_));
  }

  // The order matters: cancel the context, wait for serve() to end, and only then destroy the
  // server that serve() runs on. Cancel and destruction both go through the loop.
  ~HttpServerTest() override {
    // If listen failed, ctx_ is set but served_ has no state, and waiting on it would be
    // undefined.
    if (ctx_ && served_.valid()) {
      loop_.call([&] { ctx_->cancel(); });
      // The bounded wait turns a hang into a failure, and EXPECT lets the reset below still run.
      EXPECT_EQ(served_.wait_for(10s), std::future_status::ready) << "serve() did not end";
    }
    loop_.call([&] { server_.reset(); });
  }

  // Declared first so that it is destroyed last, after the context and the server that use its
  // executor.
  testkit::LoopThread loop_;
  std::optional<Context> ctx_;
  std::unique_ptr<HttpServer> server_;
  std::future<void> served_;
  std::uint16_t port_ = 0;
  // Atomic because the handler increments it while the test thread reads it.
  std::atomic<int> handled_ = 0;
};

TEST_F(HttpServerTest, AnswersWithTheHandlersResponse) {
  start();
  const std::optional<testsupport::HttpAnswer> ok = testsupport::httpGet(port_, "/metrics?x=1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(ok->body, "GET /metrics?x=1");
  EXPECT_NE(ok->head.find("Content-Type: text/plain"), std::string::npos) << ok->head;
  // "GET /metrics?x=1" is 4 + 12 = 16 bytes; the query stays part of the target.
  EXPECT_NE(ok->head.find("Content-Length: 16"), std::string::npos) << ok->head;

  const std::optional<testsupport::HttpAnswer> missing = testsupport::httpGet(port_, "/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
}

TEST_F(HttpServerTest, KeepsTheConnectionWhileTheClientAsks) {
  start();
  // Two requests in one write: the first keeps the connection, the second
  // closes it, and both are answered in order.
  const std::optional<std::string> raw =
      sendAndRead(port_,
                  "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(raw) << "the server did not close after the second answer";
  // Searching from index 1 skips the status line at index 0, so the match is the start of the
  // second answer. Everything before it must then end with the first body.
  const std::size_t second = raw->find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << *raw;
  EXPECT_TRUE(raw->substr(0, second).ends_with("GET /a")) << *raw;
  EXPECT_TRUE(raw->ends_with("GET /b")) << *raw;
}

TEST_F(HttpServerTest, ARequestBeyondTheSizeLimitGets413) {
  start({.maxRequestBytes = 1024});
  // The header value alone exceeds the 1024-byte limit.
  const std::string big(2000, 'a');
  const std::optional<std::string> raw =
      sendAndRead(port_, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n");
  ASSERT_TRUE(raw);
  const std::optional<testsupport::HttpAnswer> answer = parseAnswer(*raw);
  ASSERT_TRUE(answer) << *raw;
  EXPECT_EQ(answer->status, 413u);
  EXPECT_EQ(answer->body, "request larger than 1024 bytes\n");
  // The refusal comes before the handler is called.
  EXPECT_EQ(handled_, 0);

  // A body beyond the limit too.
  const std::optional<std::string> posted = sendAndRead(
      port_, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
  // These headers are far below 1024 bytes, so it is the 5000-byte body that breaks the limit.
  ASSERT_TRUE(posted);
  EXPECT_TRUE(posted->starts_with("HTTP/1.1 413")) << *posted;
}

TEST_F(HttpServerTest, AClientThatSendsNothingIsClosedAfterTheReadLimit) {
  start({.readTimeout = 200ms});
  // Nothing, and half a request: both closed, unanswered, long before the
  // client's own bound.
  for (const std::string_view sent : {std::string_view(), std::string_view("GET / HT")}) {
    const int fd = testsupport::connectLoopback(port_, 10s);
    ASSERT_GE(fd, 0);
    if (!sent.empty()) {
      // "GET / HT" is 8 bytes. MSG_NOSIGNAL makes a send to a closed peer return an error instead
      // of raising SIGPIPE, which would end the whole test run.
      ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), 8);
    }
    const std::optional<std::string> got = testsupport::readToClose(fd);
    ::close(fd);
    ASSERT_TRUE(got) << "not closed within the client's bound";
    // An empty string means closed without an answer, unlike the unset optional checked above.
    EXPECT_EQ(*got, "");
  }
  EXPECT_EQ(handled_, 0);
}

// Requests of `total` bytes, header and body together, for the size limit.
std::string requestOfSize(std::size_t total, std::size_t body) {
  const std::string head = tv::concat("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n",
                                      "Content-Length: ", body, "\r\nX-Pad: ");
  const std::size_t pad = total - body - head.size() - 4;
  return head + std::string(pad, 'p') + "\r\n\r\n" + std::string(body, 'b');
}

TEST_F(HttpServerTest, TheSizeLimitCountsTheHeaderAndTheBodyTogether) {
  start({.maxRequestBytes = 1024});
  struct Case {
    const char* what;
    std::string request;
    unsigned want;
  };
  const std::string chunkedHead =
      "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"exactly the limit", requestOfSize(1024, 600), 200},
      {"a byte more", requestOfSize(1025, 600), 413},
      {"each half within the limit, both beyond it", requestOfSize(1600, 800), 413},
      {"a chunked body beyond it with its header",
       chunkedHead + "3e8\r\n" + std::string(1000, 'c') + "\r\n0\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> raw = sendAndRead(port_, c.request);
    ASSERT_TRUE(raw);
    const std::optional<testsupport::HttpAnswer> answer = parseAnswer(*raw);
    ASSERT_TRUE(answer) << *raw;
    EXPECT_EQ(answer->status, c.want);
  }
}

// At the limit a new connection makes room: the open one that has sent the
// least for the longest is closed, so clients that send slowly (or nothing)
// cannot keep a quick request out.
TEST_F(HttpServerTest, AtTheLimitTheSlowestConnectionMakesRoom) {
  // The server would close the silent one itself only long after the
  // client's own bound.
  start({.readTimeout = 60s, .maxConnections = 2});
  const int silent = testsupport::connectLoopback(port_, 5s);
  ASSERT_GE(silent, 0);
  const int slow = testsupport::connectLoopback(port_, 10s);
  ASSERT_GE(slow, 0);
  const std::string_view started = "GET /slow HTTP/1.1\r\n";
  ASSERT_EQ(::send(slow, started.data(), started.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(started.size()));

  const std::optional<testsupport::HttpAnswer> probe = testsupport::httpGet(port_, "/probe");
  ASSERT_TRUE(probe) << "the quick request was not answered";
  EXPECT_EQ(probe->body, "GET /probe");

  // The silent one made room; the slow one is still served.
  const std::optional<std::string> closed = testsupport::readToClose(silent);
  ::close(silent);
  ASSERT_TRUE(closed) << "the silent connection was kept";
  EXPECT_EQ(*closed, "");
  const std::string_view rest = "Host: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(slow, rest.data(), rest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(rest.size()));
  const std::optional<std::string> answer = testsupport::readToClose(slow);
  ::close(slow);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ends_with("GET /slow")) << *answer;
}

TEST(ParseListenAddress, ReadsHostAndPort) {
  struct Case {
    const char* in;
    const char* want;  // the endpoint as written back, or nullptr for a failure
  };
  // Port 0 is valid, while 65536 is one above the 16-bit maximum. "94x" must fail as a whole and
  // not be read as 94.
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:9464", "[::1]:9464"},
      {"localhost:9464", nullptr},  // a name, not an address
      {"::1:9464", nullptr},        // IPv6 without brackets
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:94x", nullptr},
      {":9464", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<boost::asio::ip::tcp::endpoint> parsed = parseListenAddress(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    std::ostringstream written;
    // Asio writes IPv6 endpoints with brackets, so "[::1]:9464" comes back unchanged and one
    // comparison covers address and port.
    written << *parsed;
    EXPECT_EQ(written.str(), c.want);
  }
}

TEST(HttpServerListen, AnAddressInUseFailsWithTheReason) {
  testkit::LoopThread loop;
  const auto handler = [](const ServerRequest&) { return ServerResponse{}; };
  auto first =
      loop.call([&] { return HttpServer::listen(loop.executor(), "127.0.0.1:0", handler); });
  ASSERT_TRUE(first);
  // The first server still holds this port, though serve() was never called: listen() alone binds
  // it.
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->endpoint().port());
  auto second = loop.call([&] { return HttpServer::listen(loop.executor(), taken, handler); });
  ASSERT_FALSE(second);
  // Only the prefix is compared, because the reason after it is left open here.
  EXPECT_TRUE(second.error().message().starts_with("listen on " + taken + ": "))
      << second.error().message();
  // Destroyed on the loop's thread, as in the fixture, while the loop still exists.
  loop.call([&] {
    first->reset();
    return 0;
  });
}

}  // namespace
}  // namespace tv::net
