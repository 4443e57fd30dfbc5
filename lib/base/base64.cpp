/*
 * Encodes bytes three at a time by packing them into a 24-bit group and reading it back as four
 * 6-bit indexes into the alphabet.
 */
#include "lib/base/base64.hpp"

#include <algorithm>

namespace tv {

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t taken = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = std::uint32_t{bytes[at]} << 16;
    if (taken > 1) group |= std::uint32_t{bytes[at + 1]} << 8;
    if (taken > 2) group |= bytes[at + 2];
    // n input bytes make n + 1 characters; '=' fills the group to four.
    for (std::size_t i = 0; i < 4; ++i) {
      // For the single byte 0x4D the group is 0x4D0000: indexes 19 and 16 give "TQ", and positions
      // 2 and 3 exceed taken, so the result is "TQ==".
      out += i <= taken ? kAlphabet[(group >> (18 - 6 * i)) & 0x3F] : '=';
    }
  }
  return out;
}

}  // namespace tv
