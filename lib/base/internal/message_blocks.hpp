// What SHA-1 and SHA-256 share: a message is digested as 64-byte blocks of
// big-endian 32-bit words, the last of them padded with one 0x80 byte, zeros,
// and the message's length in bits as a 64-bit big-endian number; each block
// updates a state of 32-bit words, and the final state, big-endian, is the
// digest. The hashes differ only in their initial state and their block
// function.
//
//   return internal::digestMessage(message, kInitialHash, compress);
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tv::internal {

inline constexpr std::size_t kMessageBlockSize = 64;

inline std::uint32_t loadBigEndian32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// Adds the words a block's rounds left in their working variables to the
// state, word by word.
template <std::size_t Words>
void addWords(std::array<std::uint32_t, Words>& state,
              const std::array<std::uint32_t, Words>& worked) {
  for (std::size_t i = 0; i < Words; ++i) state[i] += worked[i];
}

// Runs `compress(state, block)` over each block of the padded message, in
// order, and returns the final state's bytes. The padding takes one block
// more when fewer than nine bytes are left after the message's last partial
// block.
template <std::size_t Words, class Compress>
std::array<std::uint8_t, 4 * Words> digestMessage(std::string_view message,
                                                  std::array<std::uint32_t, Words> state,
                                                  Compress compress) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  const std::size_t whole = message.size() / kMessageBlockSize;
  for (std::size_t block = 0; block < whole; ++block) {
    compress(state, bytes + block * kMessageBlockSize);
  }

  std::array<std::uint8_t, 2 * kMessageBlockSize> tail{};
  const std::size_t rest = message.size() % kMessageBlockSize;
  std::copy_n(bytes + whole * kMessageBlockSize, rest, tail.data());
  tail[rest] = 0x80;
  const std::size_t tailSize = rest + 1 + 8 <= kMessageBlockSize ? kMessageBlockSize : tail.size();
  const std::uint64_t bits = std::uint64_t{message.size()} * 8;
  for (std::size_t i = 0; i < 8; ++i) {
    tail[tailSize - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  for (std::size_t at = 0; at < tailSize; at += kMessageBlockSize)
    compress(state, tail.data() + at);

  std::array<std::uint8_t, 4 * Words> digest;
  for (std::size_t i = 0; i < Words; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
    }
  }
  return digest;
}

}  // namespace tv::internal
