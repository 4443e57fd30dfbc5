/*
 * Builds the headers for dialling the hub and checks the connection id that a later dial sends
 * back. ConnectHeaders extends the list from APIKeyHeader and puts the cid in as it stands, so
 * checkCid has to pass before an id is kept for it.
 */
#include "cmd/anthropic/handshake.hpp"

#include "cmd/anthropic/wire.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/header_value.hpp"

namespace anthropic {

tv::net::Headers APIKeyHeader(std::string_view key) {
  if (key.empty()) return {};
  return {{"Authorization", tv::concat("Bearer ", key)}};
}

tv::net::Headers ConnectHeaders(std::string_view apiKey, std::string_view name,
                                std::string_view cid) {
  tv::net::Headers headers = APIKeyHeader(apiKey);
  if (!name.empty()) {
    headers.emplace_back("X-Service-Name", std::string(name));
    // The version goes out only beside a name; without one, the headers are at most the key and
    // the cid.
    headers.emplace_back("X-Protocol-Version", std::string(kProtocolVersion));
  }
  if (!cid.empty()) headers.emplace_back("X-Service-Cid", std::string(cid));
  return headers;
}

tv::Result<void> checkCid(std::string_view cid) {
  if (tv::net::isSafeHeaderValue(cid)) return {};
  return tv::fail(tv::concat("control.ack: cid ", tv::quote(cid),
                             " holds CR, LF or NUL, which a header cannot carry"));
}

}  // namespace anthropic
