// Which proxy, if any, a connection to a host goes through, from the
// environment: HTTP_PROXY for ws and http targets, HTTPS_PROXY for wss and
// https targets, hosts listed in NO_PROXY excluded (each variable in upper or
// lower case, the upper-case one first; an empty variable counts as unset).
// Loopback hosts never use a proxy. Only http proxies are spoken to (a
// proxy URL without a scheme is one); any other scheme is an error rather
// than a connection the proxy would not understand.
//
//   Result<std::optional<ProxyEndpoint>> proxy = proxyFor("wss", "hub.example", "443");
//   if (proxy && *proxy) dialVia(**proxy);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace tv::net {

struct ProxyEndpoint {
  std::string host;
  std::string port;
  // "Basic ..." when the proxy URL carries user information, else empty.
  std::string authorization;
};

// `scheme` is the target's scheme (ws, wss, http or https), `host` its host
// name or address (IPv6 with or without brackets), `port` its port. None:
// connect directly. Fails when the variable that applies holds a URL that
// cannot be parsed or names a scheme other than http; the message names the
// variable but never repeats its value, which may hold a password.
[[nodiscard]] Result<std::optional<ProxyEndpoint>> proxyFor(std::string_view scheme,
                                                            std::string_view host,
                                                            std::string_view port);

bool isLoopbackHost(std::string_view host);

}  // namespace tv::net
