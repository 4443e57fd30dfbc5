// How error texts name a URL: scheme, host, port and path, never the user
// information or the query; and the calls that fail on a URL holding a
// password, over real sockets, with that password nowhere in their errors.
#include "lib/net/loggable_url.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cmd/anthropic/restclient.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/http_client.hpp"
#include "lib/net/websocket.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"
#include "testkit/fixtures/run_for.hpp"

namespace tv::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;

TEST(LoggableURL, KeepsSchemeHostPortAndPathOnly) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"ws://svc:PASSWORD@hub.example/ws", "ws://hub.example:80/ws"},
      {"wss://svc:PASSWORD@hub.example:9443/ws?token=T#frag", "wss://hub.example:9443/ws"},
      {"HTTP://user@Hub.Example:8080/a/b", "http://Hub.Example:8080/a/b"},
      {"https://[::1]/v1/messages", "https://[::1]:443/v1/messages"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"ws://hub.example/a@b", "ws://hub.example:80/a@b"},
      {"ftp://u:p@files.example/x", "ftp://files.example/x"},
      // Not parsable: cut by the text, up to the last "@".
      {"ws://svc:PASSWORD@hub.example:port/ws", "ws://hub.example:port/ws"},
      {"ws://svc:pass/word@hub.example/ws?token=T", "ws://hub.example/ws"},
      {"svc:PASSWORD@hub.example/ws", "hub.example/ws"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(loggableURL(c.url), c.want) << c.url;
}

// A port nobody listens on: bound, then let go.
std::uint16_t closedPort() {
  asio::io_context loop;
  asio::ip::tcp::acceptor probe(loop, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

void expectNoSecret(const Result<void>& outcome, std::string_view want) {
  ASSERT_FALSE(outcome) << "the call succeeded";
  const std::string message = outcome.error().message();
  EXPECT_EQ(message.find("PASSWORD"), std::string::npos) << message;
  EXPECT_EQ(message.find("token"), std::string::npos) << message;
  EXPECT_NE(message.find(want), std::string::npos) << message << " does not name " << want;
}

class FailingCallTest : public ::testing::Test {
 protected:
  FailingCallTest() {
    for (const char* name : testsupport::kProxyVariables) env_.unset(name);
  }

  template <class T>
  Result<void> run(asio::awaitable<Result<T>> call) {
    std::optional<Result<T>> got = testkit::runFor(loop_, std::move(call), kBound);
    if (!got) return fail("the call did not end within the bound");
    if (!*got) return fail(got->error());
    return {};
  }

  testsupport::ScopedEnv env_;
  asio::io_context loop_;
  Context ctx_ = Context::background(loop_.get_executor());
  const std::uint16_t port_ = closedPort();
};

TEST_F(FailingCallTest, AnHttpRequestNamesItsURLWithoutCredentials) {
  HttpClient client;
  const std::string base = concat("http://svc:PASSWORD@127.0.0.1:", port_);
  expectNoSecret(run(client.send(ctx_, {"GET", concat(base, "/admin?token=T")})),
                 concat("GET \"http://127.0.0.1:", port_, "/admin\""));
  expectNoSecret(run(client.send(ctx_, {"GET", "http://svc:PASSWORD@127.0.0.1:x/admin"})),
                 "http://127.0.0.1:x/admin");
  expectNoSecret(run(client.send(ctx_, {"GET", "ftp://svc:PASSWORD@127.0.0.1/x?token=T"})),
                 "ftp://127.0.0.1/x");
}

TEST_F(FailingCallTest, TheRestClientOfAHubURLWithAPasswordNamesNone) {
  const anthropic::restClient hub =
      anthropic::newRESTClient(concat("ws://svc:PASSWORD@127.0.0.1:", port_, "/ws"), "key");
  expectNoSecret(run(hub.DefaultSystemPrompt(ctx_)), concat("http://127.0.0.1:", port_, "/admin"));
}

TEST_F(FailingCallTest, ADialNamesItsURLWithoutCredentials) {
  expectNoSecret(run(dialWebSocket(ctx_, "http://svc:PASSWORD@127.0.0.1/x?token=T", {})),
                 "dial http://127.0.0.1:80/x: not a WebSocket URL");
  expectNoSecret(run(dialWebSocket(ctx_, "ws://svc:PASSWORD@127.0.0.1:port/ws?token=T", {})),
                 "parse url ws://127.0.0.1:port/ws");
}

}  // namespace
}  // namespace tv::net
