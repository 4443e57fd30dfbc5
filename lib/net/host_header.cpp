/*
 * Picks a target's full authority or its bare host, by comparing ports as text.
 */
#include "lib/net/host_header.hpp"

#include "lib/base/strings.hpp"

namespace tv::net {

std::string hostHeader(const Target& target) {
  const bool defaultPort = target.port == (target.secure() ? "443" : "80");
  if (!defaultPort) return target.authority();
  // The port is held separately, so a colon here means IPv6: ::1 becomes [::1].
  if (target.host.find(':') != std::string::npos) return concat('[', target.host, ']');
  return target.host;
}

}  // namespace tv::net
