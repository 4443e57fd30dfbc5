// The Host header of a request to a target, as the HTTP client and the
// WebSocket upgrade send it: the host, with its port only when that is not
// the scheme's default (80 for http and ws, 443 for https and wss), and an
// IPv6 address in brackets.
//
//   hostHeader({"wss", "hub.example", "443"}) == "hub.example"
//   hostHeader({"http", "::1", "8080"}) == "[::1]:8080"
#pragma once

#include <string>

#include "lib/net/transport.hpp"

namespace tv::net {

std::string hostHeader(const Target& target);

}  // namespace tv::net
