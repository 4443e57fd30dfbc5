// Reading a TCP connection the way a trickle and a burst are both cheap,
// over real loopback sockets: bytes that came while no read waited are read
// at once, a burst arrives whole, the end of the stream and a socket closed
// under a waiting read end the read.
#include "lib/net/socket_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "lib/base/await.hpp"
#include "testkit/fixtures/run_for.hpp"

namespace tv::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr auto kBound = 10s;

// Both ends of one loopback connection, on the test's loop.
struct Connection {
  explicit Connection(asio::io_context& loop) : client(loop), server(loop) {
    tcp::acceptor listener(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.socket().connect(listener.local_endpoint());
    listener.accept(server);
  }
  void send(std::string_view bytes) { asio::write(server, asio::buffer(bytes)); }

  TcpStream client;
  tcp::socket server;
};

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  (void)co_await timer.async_wait(kAwait);
}

class SocketReaderTest : public ::testing::Test {
 protected:
  template <class T>
  std::optional<T> run(asio::awaitable<T> task) {
    return testkit::runFor(loop_, std::move(task), kBound);
  }

  asio::io_context loop_;
  Connection connection_{loop_};
  SocketReader reader_;
};

TEST_F(SocketReaderTest, BytesThatCameWhileNoReadWaitedAreReadAtOnce) {
  auto got = run([&]() -> asio::awaitable<std::string> {
    std::string seen;
    char chunk[64];
    connection_.send("a");
    auto [first, one] = co_await reader_.readSome(connection_.client, asio::buffer(chunk));
    if (first) co_return first.message();
    seen.append(chunk, one);  // less than asked for: the next read waits first
    connection_.send("bc");
    // The loop waits for its events meanwhile and sees the bytes arrive
    // while nobody reads: the read must not wait for more to come.
    co_await pause(50ms);
    auto [second, two] = co_await reader_.readSome(connection_.client, asio::buffer(chunk));
    if (second) co_return second.message();
    seen.append(chunk, two);
    co_return seen;
  }());
  ASSERT_TRUE(got) << "the read waited for bytes that had already come";
  EXPECT_EQ(*got, "abc");
}

TEST_F(SocketReaderTest, ABurstLargerThanTheBufferArrivesWhole) {
  std::string burst(1 << 20, '\0');
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>('a' + i % 26);
  auto got = run([&]() -> asio::awaitable<std::string> {
    std::string seen;
    std::string chunk(64 * 1024, '\0');
    auto sent = [&]() -> asio::awaitable<void> {
      (void)co_await asio::async_write(connection_.server, asio::buffer(burst), kAwait);
    };
    asio::co_spawn(co_await asio::this_coro::executor, sent(), asio::detached);
    while (seen.size() < burst.size()) {
      auto [ec, size] = co_await reader_.readSome(connection_.client, asio::buffer(chunk));
      if (ec) break;
      seen.append(chunk.data(), size);
    }
    co_return seen;
  }());
  ASSERT_TRUE(got) << "the burst did not arrive within the bound";
  EXPECT_TRUE(*got == burst) << "read " << got->size() << " of " << burst.size() << " bytes";
}

TEST_F(SocketReaderTest, TheEndOfTheStreamAndAClosedSocketEndTheRead) {
  struct Case {
    const char* what;
    bool peerCloses;  // else this side closes its own socket under the read
    boost::system::error_code want;
  };
  const Case cases[] = {
      {"the peer closes", true, asio::error::eof},
      {"closed under the read", false, asio::error::operation_aborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(loop_);
    SocketReader reader;
    auto got = run([&]() -> asio::awaitable<boost::system::error_code> {
      char chunk[64];
      connection.send("x");
      auto [first, size] = co_await reader.readSome(connection.client, asio::buffer(chunk));
      if (first) co_return first;
      auto end = [&]() -> asio::awaitable<void> {
        co_await pause(50ms);
        if (c.peerCloses) {
          connection.server.close();
        } else {
          connection.client.socket().close();
        }
      };
      asio::co_spawn(co_await asio::this_coro::executor, end(), asio::detached);
      auto [ec, more] = co_await reader.readSome(connection.client, asio::buffer(chunk));
      co_return ec;
    }());
    ASSERT_TRUE(got) << "the read did not end";
    EXPECT_EQ(*got, c.want) << got->message();
  }
}

}  // namespace
}  // namespace tv::net
