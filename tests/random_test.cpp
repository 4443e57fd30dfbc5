// The kernel's random source fills the whole of a request, well past the
// first page.
#include "lib/base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace tv {
namespace {

TEST(CryptoRandom, FillsTheWholeRequest) {
  std::vector<std::uint8_t> buffer(4u << 20, 0);
  ASSERT_TRUE(cryptoRandom(buffer.data(), buffer.size()));
  // Sixty-four random bytes are all zero once in 2^512 runs: a zero stretch
  // means that part of the request was never written.
  for (const std::size_t at : {std::size_t{0}, buffer.size() / 2, buffer.size() - 64}) {
    const auto stretch = std::span(buffer).subspan(at, 64);
    EXPECT_FALSE(std::all_of(stretch.begin(), stretch.end(), [](std::uint8_t b) { return b == 0; }))
        << "64 zero bytes at offset " << at;
  }
}

}  // namespace
}  // namespace tv
