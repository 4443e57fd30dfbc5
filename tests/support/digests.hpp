// For tests of the message digests: digests as the digest tools print them
// (lower-case hex, so a table compares with sha256sum or sha1sum), the cases
// of such a table, and a comparison with a reference implementation at every
// message length, which reaches every way the padding can fall.
//
//   EXPECT_EQ(testsupport::hex(tv::sha256("abc")), "ba7816bf...");
//   testsupport::expectSameDigestAtEveryLength(ours, openssl, 5 * 64);
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace testsupport {

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

struct DigestCase {
  std::string name;
  std::string message;
  const char* want;  // as the digest tool prints it
};

// A message's hex digest.
using HexDigest = std::function<std::string(std::string_view message)>;

// Compares the two on the first `size` bytes of one message for every size
// up to `maxSize`. The message's bytes repeat only every 251 bytes, so that a
// word or a block taken from the wrong place changes the digest.
inline void expectSameDigestAtEveryLength(const HexDigest& ours, const HexDigest& reference,
                                          std::size_t maxSize) {
  std::string bytes(maxSize, '\0');
  for (std::size_t i = 0; i < maxSize; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 251);
  for (std::size_t size = 0; size <= maxSize; ++size) {
    const std::string_view message = std::string_view(bytes).substr(0, size);
    ASSERT_EQ(ours(message), reference(message)) << "a message of " << size << " bytes";
  }
}

}  // namespace testsupport
