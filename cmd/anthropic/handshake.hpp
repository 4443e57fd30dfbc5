// The headers of the hub's WebSocket upgrade: the bearer key, the service's
// name and protocol version, and the connection identifier of the previous
// connection, each header in its canonical form and with one value.
//
//   tv::net::Headers headers = ConnectHeaders(cfg.TradevaneAPIKey, cfg.Name, currentCid);
#pragma once

#include <string_view>

#include "lib/base/error.hpp"
#include "lib/net/websocket.hpp"

namespace anthropic {

// Authorization: "Bearer <key>", or no header at all when the key is empty.
[[nodiscard]] tv::net::Headers APIKeyHeader(std::string_view key);

// APIKeyHeader(apiKey), then X-Service-Name and X-Protocol-Version when the
// name is not empty, then X-Service-Cid when cid is not empty.
[[nodiscard]] tv::net::Headers ConnectHeaders(std::string_view apiKey, std::string_view name,
                                              std::string_view cid);

// Fails when the connection id a first-ack hands back cannot go into the
// X-Service-Cid header of the next dial (it holds CR, LF or NUL); the
// connection then fails and the id is not kept.
[[nodiscard]] tv::Result<void> checkCid(std::string_view cid);

}  // namespace anthropic
