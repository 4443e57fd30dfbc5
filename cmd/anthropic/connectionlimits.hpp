// The pace of the service's HTTP connections, from the configuration: the
// hub's REST client and the model client each pool their connections per
// origin under these limits.
//
//   restClient hub = newRESTClient(url, key, kHubRequestLimit, connectionLimits(cfg));
#pragma once

#include "cmd/anthropic/config.hpp"
#include "lib/net/connection_pool.hpp"

namespace anthropic {

// max_dials_per_origin (0 or less: the pool's default of 16) and
// max_connections_per_origin (0 or less: no limit); the rest are the pool's
// defaults.
[[nodiscard]] tv::net::PoolLimits connectionLimits(const Config& cfg);

}  // namespace anthropic
