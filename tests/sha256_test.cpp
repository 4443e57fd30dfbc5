// SHA-256: the standard test messages, a message at each edge of the padding
// (the length field fits in the last block up to 55 bytes, needs one more
// block from 56, and a whole 64-byte message is followed by a block of
// padding alone), and agreement with OpenSSL at every length up to five blocks.
#include "lib/base/sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <string>
#include <string_view>

#include "support/digests.hpp"

namespace tv {
namespace {

using testsupport::DigestCase;
using testsupport::hex;

TEST(Sha256, StandardMessagesAndPaddingEdges) {
  const DigestCase cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"55 a", std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 a", std::string(56, 'a'),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"63 a", std::string(63, 'a'),
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 a", std::string(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"a million a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const DigestCase& c : cases) EXPECT_EQ(hex(sha256(c.message)), c.want) << c.name;
}

TEST(Sha256, AgreesWithOpensslAtEveryLengthUpToFiveBlocks) {
  const testsupport::HexDigest ours = [](std::string_view message) { return hex(sha256(message)); };
  const testsupport::HexDigest openssl = [](std::string_view message) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest;
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data());
    return hex(digest);
  };
  testsupport::expectSameDigestAtEveryLength(ours, openssl, 5 * 64);
}

}  // namespace
}  // namespace tv
