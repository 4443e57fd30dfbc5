// Which proxy, if any, a connection to a host goes through, from the
// environment: HTTP_PROXY for ws and http targets, HTTPS_PROXY for wss and
// https targets, hosts listed in NO_PROXY excluded (each variable in upper or
// lower case, the upper-case one first; an empty variable counts as unset).
// Loopback hosts never use a proxy.
//
//   if (auto proxy = proxyFor("wss", "hub.example", "443")) dialVia(*proxy);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tv::net {

struct ProxyEndpoint {
  std::string host;
  std::string port;
  // "Basic ..." when the proxy URL carries user information, else empty.
  std::string authorization;
};

// `scheme` is the target's scheme (ws, wss, http or https), `host` its host
// name or address (IPv6 with or without brackets), `port` its port.
std::optional<ProxyEndpoint> proxyFor(std::string_view scheme, std::string_view host,
                                      std::string_view port);

bool isLoopbackHost(std::string_view host);

}  // namespace tv::net
