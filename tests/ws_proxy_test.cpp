// Dialing the hub through a real HTTP proxy: ws and wss go through a CONNECT
// tunnel to a name only the proxy can resolve, and NO_PROXY and loopback
// hosts bypass the proxy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <vector>

#include "lib/base/strings.hpp"
#include "lib/net/proxy.hpp"
#include "lib/net/websocket.hpp"
#include "support/environment.hpp"
#include "support/localhost.hpp"
#include "testkit/fixtures/certs.hpp"
#include "testkit/fixtures/loop_thread.hpp"
#include "testkit/fixtures/tinyproxy.hpp"
#include "testkit/servers/hub.hpp"

namespace tv::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The wss tests trust the test CA from the first TLS use on.
const auto* const kTrustTestCA = testsupport::trustTestCAForAllTests();

asio::awaitable<Result<std::string>> dialAndRead(Context ctx, std::string url) {
  Result<WebSocket> ws = co_await dialWebSocket(ctx, url, {}, DialOptions{20s});
  if (!ws) co_return fail(ws.error());
  co_return co_await ws->read(WebSocket::Clock::now() + 20s);
}

class ProxiedDial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = testkit::Tinyproxy::unavailableReason(); !reason.empty()) {
      GTEST_SKIP() << "no real proxy here: " << reason;
    }
  }

  Result<std::string> dial(const std::string& url) {
    const Context ctx = loop.call([&] { return Context::background(loop.executor()); });
    auto result = loop.spawn(dialAndRead(ctx, url));
    if (result.wait_for(30s) != std::future_status::ready) {
      loop.call([&] { ctx.cancel(); });
      result.wait();
      return fail(concat("the dial of ", url, " did not finish within 30 s"));
    }
    return result.get();
  }

  testkit::FakeHub plainHub;
  testkit::FakeHub tlsHub{{.tls = testsupport::trustTestCA().server()}};
  testkit::LoopThread loop;
};

TEST_F(ProxiedDial, WsAndWssTunnelThroughTheProxyToANameOnlyItKnows) {
  auto proxy = testkit::Tinyproxy::start({plainHub.port(), tlsHub.port()});
  ASSERT_TRUE(proxy) << proxy.error().message();
  testsupport::ProxyVariables variables(
      {{"HTTP_PROXY", (*proxy)->url()}, {"HTTPS_PROXY", (*proxy)->url()}});
  // hub.test resolves nowhere but in the proxy's namespace: a direct dial
  // would ask the system's resolver, which must never happen here.
  ASSERT_TRUE(proxyFor("ws", "hub.test", "1").value_or(std::nullopt) &&
              proxyFor("wss", "hub.test", "1").value_or(std::nullopt));

  Result<std::string> plain = dial(concat("ws://hub.test:", plainHub.port(), "/ws"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, testkit::FakeHub::ack("cid-1"));
  Result<std::string> secure = dial(concat("wss://hub.test:", tlsHub.port(), "/ws"));
  ASSERT_TRUE(secure) << secure.error().message();
  EXPECT_EQ(*secure, testkit::FakeHub::ack("cid-1"));

  EXPECT_EQ((*proxy)->connectRequests("hub.test"), 2);
  EXPECT_EQ(plainHub.handshakes().at(0).header("Host"), concat("hub.test:", plainHub.port()));
  EXPECT_EQ(tlsHub.handshakes().at(0).header("Host"), concat("hub.test:", tlsHub.port()));
}

TEST_F(ProxiedDial, NoProxyAndLoopbackHostsBypassTheProxy) {
  auto proxy = testkit::Tinyproxy::start({plainHub.port()});
  ASSERT_TRUE(proxy) << proxy.error().message();
  // 0.0.0.0 is not a loopback name, yet a connection to it stays on this
  // machine (Linux takes it as the local host), so it can show both ways.
  const std::string anyAddress = concat("ws://0.0.0.0:", plainHub.port(), "/ws");
  std::size_t dialsDirect = 0;
  {
    testsupport::ProxyVariables variables({{"HTTP_PROXY", (*proxy)->url()}});
    Result<std::string> proxied = dial(anyAddress);
    ASSERT_TRUE(proxied) << proxied.error().message();
    EXPECT_EQ((*proxy)->connectRequests("0.0.0.0"), 1) << "without NO_PROXY the proxy is used";

    // By name only where the name resolves (a minimal root has no hosts file).
    std::vector<std::string> loopbackHosts = {"127.0.0.1"};
    if (testsupport::localhostUnavailableReason().empty()) loopbackHosts.push_back("localhost");
    for (const std::string& host : loopbackHosts) {
      Result<std::string> direct = dial(concat("ws://", host, ':', plainHub.port(), "/ws"));
      ASSERT_TRUE(direct) << host << ": " << direct.error().message();
    }
    dialsDirect = loopbackHosts.size();
  }
  {
    testsupport::ProxyVariables variables(
        {{"HTTP_PROXY", (*proxy)->url()}, {"NO_PROXY", "0.0.0.0"}});
    Result<std::string> direct = dial(anyAddress);
    ASSERT_TRUE(direct) << direct.error().message();
  }
  EXPECT_EQ((*proxy)->connectRequests(), 1) << "only the first dial went through the proxy";
  EXPECT_EQ(plainHub.handshakes().size(), 2 + dialsDirect);
}

}  // namespace
}  // namespace tv::net
