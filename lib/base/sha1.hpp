// SHA-1 of a byte string, for the one place a protocol fixes it: the
// WebSocket upgrade, whose server proves it understood the request by
// answering with the SHA-1 of the request's key. SHA-1 no longer resists
// collisions, so nothing of ours relies on it otherwise. Computed here so that
// a connection without TLS never starts the TLS library (see sha256.hpp).
//
//   std::array<std::uint8_t, 20> digest = tv::sha1(concat(key, guid));
//   std::string accept = tv::base64(digest);
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tv {

[[nodiscard]] std::array<std::uint8_t, 20> sha1(std::string_view message);

}  // namespace tv
