#include "cmd/anthropic/connectionlimits.hpp"

namespace anthropic {

tv::net::PoolLimits connectionLimits(const Config& cfg) {
  tv::net::PoolLimits limits;
  if (cfg.MaxDialsPerOrigin > 0) {
    limits.maxDialsPerOrigin = static_cast<std::size_t>(cfg.MaxDialsPerOrigin);
  }
  if (cfg.MaxConnectionsPerOrigin > 0) {
    limits.maxConnectionsPerOrigin = static_cast<std::size_t>(cfg.MaxConnectionsPerOrigin);
  }
  return limits;
}

}  // namespace anthropic
