// Opening connections over real loopback sockets: the socket options every
// connection carries, the race between the addresses of a host (one of which
// drops packets), and a proxy variable the client cannot speak to.
#include "lib/net/transport.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/environment.hpp"
#include "support/scratch.hpp"
#include "testkit/run_for.hpp"

namespace tv::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr auto kBound = 10s;

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// A listener whose accept queue is full and never drained: the kernel drops
// every further SYN, so a connection attempt to it neither succeeds nor
// fails, as with an address whose route leads nowhere.
class BlackHole {
 public:
  explicit BlackHole(asio::io_context& loop) : listener_(loop), filler_(loop) {
    listener_.open(tcp::v4());
    listener_.bind(loopback(0));
    listener_.listen(0);
    filler_.connect(listener_.local_endpoint());
  }
  tcp::endpoint endpoint() const { return listener_.local_endpoint(); }

 private:
  tcp::acceptor listener_;
  tcp::socket filler_;
};

int intOption(int handle, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(handle, level, name, &value, &size) != 0) return -1;
  return value;
}

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() {
    for (const char* name : testsupport::kProxyVariables) env_.unset(name);
    listener_.open(tcp::v4());
    listener_.bind(loopback(0));
    listener_.listen();
  }

  std::uint16_t listening() const { return listener_.local_endpoint().port(); }
  // A port nobody listens on: bound, then let go.
  std::uint16_t closedPort() {
    tcp::acceptor probe(loop_, loopback(0));
    return probe.local_endpoint().port();
  }

  Result<OpenedTransport> open(Target target) {
    auto opened = testkit::runFor(
        loop_, openTransport(Context::background(loop_.get_executor()), std::move(target)), kBound);
    if (!opened) return fail("the open did not end within the bound");
    return std::move(*opened);
  }

  Result<tcp::socket> connectFirst(std::vector<tcp::endpoint> addresses) {
    auto connected = testkit::runFor(loop_, internal::connectFirst(std::move(addresses)), kBound);
    if (!connected) return fail("the connection did not end within the bound");
    return std::move(*connected);
  }

  testsupport::ScopedEnv env_;
  asio::io_context loop_;
  tcp::acceptor listener_{loop_};
};

TEST_F(TransportTest, EveryConnectionKeepsItselfAliveAndSendsAtOnce) {
  Result<OpenedTransport> opened = open({"http", "127.0.0.1", std::to_string(listening())});
  ASSERT_TRUE(opened) << opened.error().message();
  const int handle = std::get<TcpStream>(opened->transport).socket().native_handle();
  EXPECT_EQ(intOption(handle, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST_F(TransportTest, AnAddressThatDropsPacketsDoesNotHoldTheOthersBack) {
  BlackHole hole(loop_);
  struct Case {
    const char* what;
    std::vector<tcp::endpoint> addresses;
    std::optional<std::uint16_t> wantPort;  // none: the connection fails
  };
  const std::uint16_t refused = closedPort();
  const Case cases[] = {
      {"silent first address", {hole.endpoint(), loopback(listening())}, listening()},
      {"refused first address", {loopback(refused), loopback(listening())}, listening()},
      {"a good first address wins at once", {loopback(listening()), hole.endpoint()}, listening()},
      {"every address refuses", {loopback(refused), loopback(refused)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<tcp::socket> socket = connectFirst(c.addresses);
    if (!c.wantPort) {
      ASSERT_FALSE(socket);
      EXPECT_NE(socket.error().message().find("refused"), std::string::npos)
          << socket.error().message();
      continue;
    }
    ASSERT_TRUE(socket) << socket.error().message();
    EXPECT_EQ(socket->remote_endpoint().port(), *c.wantPort);
  }
}

TEST_F(TransportTest, AProxyOfAnotherSchemeFailsTheOpenClearly) {
  env_.set("HTTPS_PROXY", "socks5://user:secret@127.0.0.1:1080");
  Result<OpenedTransport> opened = open({"https", "hub.test", "443"});
  ASSERT_FALSE(opened) << "the open went ahead through a proxy it cannot speak to";
  EXPECT_EQ(opened.error().message(),
            R"(HTTPS_PROXY: proxy scheme "socks5" is not supported (only http proxies are))");
}

}  // namespace
}  // namespace tv::net
