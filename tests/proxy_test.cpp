// Which connections go through a proxy, from the environment.
#include "lib/net/proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/environment.hpp"

namespace tv::net {
namespace {

// Checks which proxy proxyFor picks for a scheme, host and port, with the proxy variables set up
// through testsupport::ProxyVariables. One test walks a table of settings and targets, another the
// forms of proxy URL that are accepted or refused, and the last the credentials in such a URL. In
// each, the variables object is built before proxyFor is called and stays in scope until the
// checks are done. An answer has two layers, a Result that may fail and an optional endpoint
// inside it.
struct ProxyCase {
  const char* what;
  std::map<std::string, std::string> environment;
  const char* scheme;
  const char* host;
  const char* port;
  std::optional<std::string> wantProxy;  // host:port, or none
};

TEST(Proxy, ChoosesByTheEnvironment) {
  // NO_PROXY names match at a dot, not as plain text: "test" covers hub.test, while "ub.test" does
  // not, though the host ends in it. A leading dot asks for something in front, so ".hub.test"
  // leaves hub.test itself on px:1.
  const ProxyCase cases[] = {
      {"no variables", {}, "ws", "hub.test", "80", std::nullopt},
      {"ws uses HTTP_PROXY", {{"HTTP_PROXY", "http://px:3128"}}, "ws", "hub.test", "80", "px:3128"},
      {"wss ignores HTTP_PROXY",
       {{"HTTP_PROXY", "http://px:3128"}},
       "wss",
       "hub.test",
       "443",
       std::nullopt},
      {"wss uses HTTPS_PROXY", {{"HTTPS_PROXY", "px2:8080"}}, "wss", "hub.test", "443", "px2:8080"},
      {"lower-case name", {{"https_proxy", "http://px3:1"}}, "https", "hub.test", "443", "px3:1"},
      {"upper case wins",
       {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}},
       "http",
       "hub.test",
       "80",
       "up:1"},
      {"empty upper counts as unset",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:2"}},
       "http",
       "hub.test",
       "80",
       "low:2"},
      {"default proxy port", {{"HTTP_PROXY", "http://px"}}, "ws", "hub.test", "80", "px:80"},
      {"loopback name", {{"HTTP_PROXY", "http://px:1"}}, "ws", "localhost", "80", std::nullopt},
      {"loopback v4", {{"HTTP_PROXY", "http://px:1"}}, "ws", "127.0.0.9", "80", std::nullopt},
      {"loopback v6", {{"HTTP_PROXY", "http://px:1"}}, "ws", "::1", "80", std::nullopt},
      {"NO_PROXY exact",
       {{"HTTP_PROXY", "http://px:1"}, {"NO_PROXY", "a.test, hub.test"}},
       "ws",
       "hub.test",
       "80",
       std::nullopt},
      {"NO_PROXY parent domain",
       {{"HTTP_PROXY", "http://px:1"}, {"no_proxy", "test"}},
       "ws",
       "hub.test",
       "80",
       std::nullopt},
      {"NO_PROXY dotted covers subdomains only",
       {{"HTTP_PROXY", "http://px:1"}, {"NO_PROXY", ".hub.test"}},
       "ws",
       "hub.test",
       "80",
       "px:1"},
      {"NO_PROXY suffix is not a domain",
       {{"HTTP_PROXY", "http://px:1"}, {"NO_PROXY", "ub.test"}},
       "ws",
       "hub.test",
       "80",
       "px:1"},
      {"NO_PROXY star",
       {{"HTTP_PROXY", "http://px:1"}, {"NO_PROXY", "*"}},
       "ws",
       "hub.test",
       "80",
       std::nullopt},
      {"NO_PROXY port must match",
       {{"HTTP_PROXY", "http://px:1"}, {"NO_PROXY", "hub.test:81"}},
       "ws",
       "hub.test",
       "80",
       "px:1"},
      {"NO_PROXY network",
       {{"HTTP_PROXY", "http://px:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "ws",
       "10.1.2.3",
       "80",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The object needs a name: an unnamed temporary would be gone before proxyFor runs.
    testsupport::ProxyVariables environment(c.environment);
    // A failed Result means the setting could not be used. A success with an empty optional means
    // a direct connection, so the Result is tested before the optional is opened.
    Result<std::optional<ProxyEndpoint>> proxy = proxyFor(c.scheme, c.host, c.port);
    ASSERT_TRUE(proxy) << c.what << ": " << proxy.error().message();
    if (!c.wantProxy) {
      EXPECT_FALSE(proxy->has_value()) << c.what;
    } else {
      ASSERT_TRUE(proxy->has_value()) << c.what;
      EXPECT_EQ((*proxy)->host + ":" + (*proxy)->port, *c.wantProxy) << c.what;
    }
  }
}

TEST(Proxy, SpeaksOnlyToHttpProxies) {
  struct SchemeCase {
    const char* setting;
    std::optional<std::string> wantProxy;  // host:port, when accepted
    const char* wantError;                 // when refused
  };
  // The scheme is matched without regard to case, a setting without a scheme is taken as http, and
  // an empty port after the colon counts as 80.
  const SchemeCase cases[] = {
      {"http://px:3128", "px:3128", nullptr},
      {"HTTP://px:3128", "px:3128", nullptr},
      {"http://px:", "px:80", nullptr},
      {"px", "px:80", nullptr},
      {"https://px:3128", std::nullopt,
       R"(HTTP_PROXY: proxy scheme "https" is not supported (only http proxies are))"},
      {"socks5h://user:secret@px:1080", std::nullopt,
       R"(HTTP_PROXY: proxy scheme "socks5h" is not supported (only http proxies are))"},
      {"http://", std::nullopt, "HTTP_PROXY: not a proxy URL"},
      {"http://user:secret@px:port/", std::nullopt, "HTTP_PROXY: not a proxy URL"},
  };
  for (const SchemeCase& c : cases) {
    testsupport::ProxyVariables environment(
        std::map<std::string, std::string>{{"HTTP_PROXY", c.setting}});
    Result<std::optional<ProxyEndpoint>> proxy = proxyFor("http", "hub.test", "80");
    if (c.wantProxy) {
      ASSERT_TRUE(proxy) << c.setting << ": " << proxy.error().message();
      ASSERT_TRUE(proxy->has_value()) << c.setting;
      EXPECT_EQ((*proxy)->host + ":" + (*proxy)->port, *c.wantProxy) << c.setting;
    } else {
      ASSERT_FALSE(proxy) << c.setting << " was accepted";
      // The whole message is compared. It names the variable and at most the scheme, so a user
      // name or password from the setting that slipped into it would fail the row.
      EXPECT_EQ(proxy.error().message(), c.wantError) << c.setting;
    }
  }
  // A loopback target never asks: a bad setting does not stand in its way.
  testsupport::ProxyVariables environment(
      std::map<std::string, std::string>{{"HTTP_PROXY", "socks5://px"}});
  EXPECT_TRUE(proxyFor("http", "127.0.0.1", "80").has_value());
}

TEST(Proxy, UserInformationBecomesBasicAuthorization) {
  testsupport::ProxyVariables environment(
      std::map<std::string, std::string>{{"HTTP_PROXY", "http://user:secret@px:3128"}});
  Result<std::optional<ProxyEndpoint>> proxy = proxyFor("ws", "hub.test", "80");
  // The Result comes first in the condition, so a failed one is not dereferenced.
  ASSERT_TRUE(proxy && proxy->has_value());
  // The endpoint holds the complete header value, the scheme word included. Basic authorization
  // carries user name and password, joined by a colon, in Base64.
  EXPECT_EQ((*proxy)->authorization, "Basic dXNlcjpzZWNyZXQ=");
}

}  // namespace
}  // namespace tv::net
