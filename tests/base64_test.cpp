// Base64: the published examples for each length of the last group (one, two
// or three bytes, and none), and bytes that reach the two symbols past the
// letters and digits.
#include "lib/base/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tv {
namespace {

struct EncodeCase {
  std::vector<std::uint8_t> bytes;
  const char* want;
};

std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64, EncodesWithTheStandardAlphabetAndPadding) {
  const EncodeCase cases[] = {
      {bytesOf(""), ""},
      {bytesOf("f"), "Zg=="},
      {bytesOf("fo"), "Zm8="},
      {bytesOf("foo"), "Zm9v"},
      {bytesOf("foob"), "Zm9vYg=="},
      {bytesOf("fooba"), "Zm9vYmE="},
      {bytesOf("foobar"), "Zm9vYmFy"},
      {{0x00}, "AA=="},
      {{0xfb, 0xff}, "+/8="},
      {{0xff, 0xff, 0xff}, "////"},
      {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87}, "ABCDEFGH"},
  };
  for (const EncodeCase& c : cases) EXPECT_EQ(base64(c.bytes), c.want) << c.want;
}

}  // namespace
}  // namespace tv
