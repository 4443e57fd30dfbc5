// Base64 with the standard alphabet and padding, for the WebSocket upgrade's
// key and accept values.
//
//   std::string key = tv::base64(nonce);  // 16 bytes: 24 characters
//   bool same = answer == tv::base64(tv::sha1(keyed));
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tv {

[[nodiscard]] std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace tv
