// The pace and the line of the HTTP client's connections, against servers
// on 127.0.0.1: a burst dials a few connections at a time, requests beyond
// the cap wait in arrival order for the connections that come free, every
// wait ends with its request's context or time limit, a dial's failure is
// its own request's, and idle connections are closed once their time is up
// whether or not another request comes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/await.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/http_client.hpp"
#include "support/environment.hpp"
#include "testkit/fixtures/loop_thread.hpp"
#include "testkit/fixtures/run_for.hpp"
#include "testkit/servers/rest.hpp"
#include "testkit/servers/server.hpp"

namespace tv::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 10s;

struct Outcome {
  unsigned status = 0;
  std::string body;
  std::optional<Error> error;
};

HttpRequest get(std::string url) {
  return HttpRequest{.method = "GET", .url = std::move(url)};
}

asio::awaitable<Outcome> fetch(const HttpClient& client, Context ctx, HttpRequest request) {
  Outcome outcome;
  Result<HttpResponse> response = co_await client.send(ctx, std::move(request));
  if (!response) {
    outcome.error = response.error();
    co_return outcome;
  }
  outcome.status = response->status();
  Result<std::string> body = co_await response->readAll();
  if (body) {
    outcome.body = std::move(*body);
  } else {
    outcome.error = body.error();
  }
  co_return outcome;
}

asio::awaitable<void> fetchInto(const HttpClient* client, Context ctx, HttpRequest request,
                                Outcome* out, std::size_t* left, asio::steady_timer* allDone) {
  *out = co_await fetch(*client, ctx, std::move(request));
  if (--*left == 0) allDone->cancel();
}

// The requests at once, issued in order; their outcomes in the same order.
asio::awaitable<std::vector<Outcome>> fetchAll(const HttpClient& client, Context ctx,
                                               std::vector<HttpRequest> requests) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::vector<Outcome> outcomes(requests.size());
  std::size_t left = requests.size();
  asio::steady_timer allDone(executor, Clock::time_point::max());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    asio::co_spawn(executor,
                   fetchInto(&client, ctx, std::move(requests[i]), &outcomes[i], &left, &allDone),
                   asio::detached);
  }
  while (left > 0) (void)co_await allDone.async_wait(kAwait);
  co_return outcomes;
}

std::vector<HttpRequest> numberedGets(std::uint16_t port, int count) {
  std::vector<HttpRequest> requests;
  for (int i = 0; i < count; ++i)
    requests.push_back(get(concat("http://127.0.0.1:", port, "/", i)));
  return requests;
}

int listenOnLoopback(std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), size);
  ::listen(listener, 64);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return listener;
}

// Accepts connections and never says a word on them, so that a TLS client's
// dial (its handshake) stays under way until the client gives it up.
class SilentListener {
 public:
  SilentListener() : listener_(listenOnLoopback(port_)), thread_([this] { serve(); }) {}
  ~SilentListener() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listener_);
    for (const int held : held_) ::close(held);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Whether `count` connections came within `bound`.
  bool waitFor(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return held_.size() >= count; });
  }

 private:
  void serve() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      const std::lock_guard lock(mutex_);
      held_.push_back(connection);
      changed_.notify_all();
    }
  }

  std::uint16_t port_ = 0;
  int listener_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> held_;
  std::thread thread_;
};

class ConnectionPoolTest : public ::testing::Test {
 protected:
  ConnectionPoolTest() {
    for (const char* name : testsupport::kProxyVariables) env_.unset(name);
  }

  template <class T>
  std::optional<T> run(asio::awaitable<T> task) {
    return testkit::runFor(loop_, std::move(task), kBound);
  }

  testsupport::ScopedEnv env_;
  testkit::FakeRest rest_;
  testkit::Server server_;
  asio::io_context loop_;
};

// Everything on the loop's thread: the client is made and dropped there.
asio::awaitable<std::vector<Outcome>> burstOfRequests(Context ctx, std::string url, int count,
                                                      PoolLimits limits) {
  const HttpClient client({.pool = limits});
  std::vector<HttpRequest> requests;
  for (int i = 0; i < count; ++i) requests.push_back(get(url));
  co_return co_await fetchAll(client, ctx, std::move(requests));
}

TEST_F(ConnectionPoolTest, ABurstOpensAFewConnectionsAtATimeAndTheCancelReachesEveryRequest) {
  // A connection counts among the dials until the server answers on it:
  // the listener never does, neither to a TLS handshake nor to a request.
  struct Case {
    const char* what;
    const char* scheme;
  };
  const Case cases[] = {{"a handshake never answered", "https"},
                        {"a request never answered", "http"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SilentListener listener;
    testkit::LoopThread loop;
    std::optional<Context> ctx =
        loop.call([&] { return Context::background(loop.executor()).withCancel(); });
    auto outcomes =
        loop.spawn(burstOfRequests(*ctx, concat(c.scheme, "://127.0.0.1:", listener.port(), "/"), 6,
                                   PoolLimits{.maxDialsPerOrigin = 2}));
    ASSERT_TRUE(listener.waitFor(2, 10s)) << "the first dials did not arrive";
    // Time for a connection beyond the cap to show; none may.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(listener.accepted(), 2u) << "more connections being opened than the cap";

    loop.call([&] { ctx->cancel(); });
    ASSERT_EQ(outcomes.wait_for(kBound), std::future_status::ready)
        << "a waiting request outlived its context";
    for (const Outcome& outcome : outcomes.get()) {
      ASSERT_TRUE(outcome.error);
      EXPECT_TRUE(outcome.error->is(ErrorKind::cancelled)) << outcome.error->message();
    }
    EXPECT_EQ(listener.accepted(), 2u) << "dials went on for requests that had ended";
    loop.call([&] { ctx.reset(); });
  }
}

TEST_F(ConnectionPoolTest, RequestsBeyondTheCapWaitInArrivalOrderForTheConnectionThatComesFree) {
  for (int i = 0; i < 6; ++i) {
    rest_.answer("GET", concat("/", i), testkit::RestAnswer{.status = 200, .body = concat(i)});
  }
  server_.onHttp(rest_.handler());
  server_.start();
  const HttpClient client({.pool = {.maxConnectionsPerOrigin = 1}});
  auto outcomes = run([&]() -> asio::awaitable<std::vector<Outcome>> {
    const Context ctx = Context::background(co_await asio::this_coro::executor);
    co_return co_await fetchAll(client, ctx, numberedGets(server_.port(), 6));
  }());
  ASSERT_TRUE(outcomes) << "the requests did not end within the bound";
  for (std::size_t i = 0; i < outcomes->size(); ++i) {
    const Outcome& outcome = (*outcomes)[i];
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.body, concat(i));
  }
  EXPECT_EQ(rest_.connectionCount(), 1u);
  const std::vector<testkit::RecordedRequest> seen = rest_.requests();
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].path, concat("/", i));
}

TEST_F(ConnectionPoolTest, WaitsForAConnectionEndWithTheTimeLimit) {
  rest_.answer("GET", "/0", testkit::RestAnswer{.status = 200, .body = "late", .delay = 1s});
  rest_.answer("GET", "/1", testkit::RestAnswer{.status = 200, .body = "never sent"});
  server_.onHttp(rest_.handler());
  server_.start();
  const HttpClient client({.pool = {.maxConnectionsPerOrigin = 1}});
  std::vector<HttpRequest> requests = numberedGets(server_.port(), 2);
  // The first request holds the one connection for a second; the second
  // may wait a tenth of that for it, whatever the machine's speed.
  auto outcomes = run([&]() -> asio::awaitable<std::pair<Outcome, Outcome>> {
    const Context ctx = Context::background(co_await asio::this_coro::executor);
    std::vector<HttpRequest> first{std::move(requests[0])};
    std::vector<HttpRequest> second{std::move(requests[1])};
    // Started in this order: the first takes the connection.
    using namespace asio::experimental::awaitable_operators;
    auto [answered, waited] =
        co_await (fetchAll(client, ctx, std::move(first)) &&
                  fetchAll(client, ctx.withTimeout(100ms), std::move(second)));
    co_return std::pair{answered.at(0), waited.at(0)};
  }());
  ASSERT_TRUE(outcomes) << "a request waited past its time limit";
  EXPECT_FALSE(outcomes->first.error) << "the first request is answered";
  ASSERT_TRUE(outcomes->second.error);
  EXPECT_TRUE(outcomes->second.error->is(ErrorKind::deadline_exceeded))
      << outcomes->second.error->message();
  EXPECT_EQ(rest_.requests().size(), 1u) << "the second request was sent";
}

TEST_F(ConnectionPoolTest, EveryRequestGetsTheFailureOfItsOwnDial) {
  // A port nobody listens on: bind one, then let it go.
  std::uint16_t closedPort = 0;
  ::close(listenOnLoopback(closedPort));
  const HttpClient client({.pool = {.maxDialsPerOrigin = 1}});
  auto outcomes = run([&]() -> asio::awaitable<std::vector<Outcome>> {
    const Context ctx = Context::background(co_await asio::this_coro::executor);
    co_return co_await fetchAll(client, ctx, numberedGets(closedPort, 5));
  }());
  ASSERT_TRUE(outcomes) << "a request whose dial failed waited on";
  for (const Outcome& outcome : *outcomes) {
    ASSERT_TRUE(outcome.error);
    EXPECT_NE(outcome.error->message().find("connect"), std::string::npos)
        << outcome.error->message();
  }
}

// Answers one request on one connection, keeps it open, and tells whether
// the client closed it within the bound.
class OneAnswerServer {
 public:
  OneAnswerServer() : listener_(listenOnLoopback(port_)), thread_([this] { serve(); }) {}
  ~OneAnswerServer() {
    thread_.join();
    ::close(listener_);
  }
  OneAnswerServer(const OneAnswerServer&) = delete;
  OneAnswerServer& operator=(const OneAnswerServer&) = delete;

  std::uint16_t port() const { return port_; }
  // True once the client closed the connection, false when the bound passed.
  std::future<bool> closedByClient() { return closed_.get_future(); }

 private:
  static bool readable(int fd) {
    pollfd waited{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&waited, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) == 1;
  }

  void serve() {
    if (!readable(listener_)) return closed_.set_value(false);
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos && readable(connection)) {
      const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      request.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    closed_.set_value(readable(connection) && ::recv(connection, chunk, sizeof chunk, 0) == 0);
    ::close(connection);
  }

  std::uint16_t port_ = 0;
  int listener_;
  std::promise<bool> closed_;
  std::thread thread_;
};

TEST_F(ConnectionPoolTest, AnIdleConnectionIsClosedOnceItsTimeIsUpWithoutAnotherRequest) {
  OneAnswerServer server;
  std::future<bool> closed = server.closedByClient();
  const HttpClient client({.pool = {.idleTimeout = 200ms}});
  struct Idle {
    std::size_t afterTheAnswer = 0;
    std::size_t afterTheWait = 0;
  };
  auto idle = run([&]() -> asio::awaitable<Idle> {
    const Context ctx = Context::background(co_await asio::this_coro::executor);
    const Outcome outcome =
        co_await fetch(client, ctx, get(concat("http://127.0.0.1:", server.port(), "/")));
    Idle seen{.afterTheAnswer = outcome.body == "ok" ? client.idleConnections() : 0};
    // Nothing else happens on the loop: only the pool's own sweep can close it.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto until = Clock::now() + kBound;
    while (client.idleConnections() > 0 && Clock::now() < until) {
      tick.expires_after(20ms);
      (void)co_await tick.async_wait(kAwait);
    }
    seen.afterTheWait = client.idleConnections();
    co_return seen;
  }());
  ASSERT_TRUE(idle) << "the wait did not end within the bound";
  EXPECT_EQ(idle->afterTheAnswer, 1u) << "the answered connection was not kept";
  EXPECT_EQ(idle->afterTheWait, 0u) << "the idle connection outlived its time";
  EXPECT_TRUE(closed.get()) << "the server did not see the connection closed";
}

}  // namespace
}  // namespace tv::net
