/*
 * Computes SHA-1 by giving the shared digest routine five starting words and a block function.
 * That routine pads the message and calls the function on each 64-byte block in order, since a
 * block starts from the state the one before it left.
 */
#include "lib/base/sha1.hpp"

#include <bit>

#include "lib/base/internal/message_blocks.hpp"

namespace tv {

namespace {

constexpr std::array<std::uint32_t, 5> kInitialHash = {
    0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0,
};

using State = std::array<std::uint32_t, 5>;

// The round function and constant of each group of twenty rounds.
std::uint32_t roundFunction(std::size_t t, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  if (t < 20) return ((b & c) | (~b & d)) + 0x5a827999;
  if (t < 40) return (b ^ c ^ d) + 0x6ed9eba1;
  if (t < 60) return ((b & c) | (b & d) | (c & d)) + 0x8f1bbcdc;
  return (b ^ c ^ d) + 0xca62c1d6;
}

void compress(State& hash, const std::uint8_t* block) {
  std::array<std::uint32_t, 80> schedule;
  for (std::size_t t = 0; t < 16; ++t) schedule[t] = internal::loadBigEndian32(block + 4 * t);
  for (std::size_t t = 16; t < 80; ++t) {
    schedule[t] =
        std::rotl(schedule[t - 3] ^ schedule[t - 8] ^ schedule[t - 14] ^ schedule[t - 16], 1);
  }

  // These are copies: hash must keep its old words until addWords adds the results to them.
  auto [a, b, c, d, e] = hash;
  for (std::size_t t = 0; t < 80; ++t) {
    // Computed before the shifts below overwrite the variables it reads; the sums wrap modulo
    // 2^32, as the algorithm requires.
    const std::uint32_t temp = std::rotl(a, 5) + roundFunction(t, b, c, d) + e + schedule[t];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = temp;
  }
  internal::addWords(hash, {a, b, c, d, e});
}

}  // namespace

std::array<std::uint8_t, 20> sha1(std::string_view message) {
  return internal::digestMessage(message, kInitialHash, compress);
}

}  // namespace tv
