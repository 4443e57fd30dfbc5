// SHA-1: the standard test messages, a message at each edge of the padding,
// agreement with OpenSSL at every length up to five blocks, and the worked
// example of the WebSocket upgrade, where the server's accept value is the
// base64 of the SHA-1 of the client's key and a fixed GUID.
#include "lib/base/sha1.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <string>
#include <string_view>

#include "lib/base/base64.hpp"
#include "support/digests.hpp"

namespace tv {
namespace {

using testsupport::DigestCase;
using testsupport::hex;

TEST(Sha1, StandardMessagesAndPaddingEdges) {
  const DigestCase cases[] = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"55 a", std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {"56 a", std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {"63 a", std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {"64 a", std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {"a million a", std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const DigestCase& c : cases) EXPECT_EQ(hex(sha1(c.message)), c.want) << c.name;
}

TEST(Sha1, AgreesWithOpensslAtEveryLengthUpToFiveBlocks) {
  const testsupport::HexDigest ours = [](std::string_view message) { return hex(sha1(message)); };
  const testsupport::HexDigest openssl = [](std::string_view message) {
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest;
    SHA1(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data());
    return hex(digest);
  };
  testsupport::expectSameDigestAtEveryLength(ours, openssl, 5 * 64);
}

TEST(Sha1, GivesTheWebSocketUpgradeExampleAcceptValue) {
  const std::string keyed = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  EXPECT_EQ(base64(sha1(keyed)), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace tv
