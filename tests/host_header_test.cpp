// The Host header the HTTP client and the WebSocket upgrade send: the port
// only when it is not the scheme's default, IPv6 addresses in brackets.
#include "lib/net/host_header.hpp"

#include <gtest/gtest.h>

namespace tv::net {
namespace {

TEST(HostHeader, NamesThePortOnlyWhenItIsNotTheSchemesDefault) {
  struct Case {
    Target target;
    const char* want;
  };
  const Case cases[] = {
      {{"ws", "hub.example", "80"}, "hub.example"},
      {{"wss", "hub.example", "443"}, "hub.example"},
      {{"http", "api.example", "80"}, "api.example"},
      {{"https", "api.example", "443"}, "api.example"},
      {{"ws", "hub.example", "443"}, "hub.example:443"},
      {{"wss", "hub.example", "80"}, "hub.example:80"},
      {{"http", "127.0.0.1", "9000"}, "127.0.0.1:9000"},
      {{"https", "::1", "443"}, "[::1]"},
      {{"ws", "::1", "8080"}, "[::1]:8080"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostHeader(c.target), c.want)
        << c.target.scheme << "://" << c.target.host << " port " << c.target.port;
  }
}

}  // namespace
}  // namespace tv::net
