// What the fuzz targets share: a failed check that ends the run with its
// detail, and the cutting of a body into pieces at points the input itself
// chooses, so that the fuzzer varies where a stream is cut as well as what
// it holds.
//
//   for (std::string_view piece : fuzz::piecesOf(body)) parser.feed(piece);
//   if (seen != wanted) fuzz::failCheck("events depend on the cuts", body);
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

// Reports the broken invariant on standard error and aborts, which the
// fuzzer records as a crash.
[[noreturn]] inline void failCheck(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %.*s: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Consecutive pieces of `body`, none empty: the byte a piece starts with
// gives its length, 1 to 61 bytes.
inline std::vector<std::string_view> piecesOf(std::string_view body) {
  std::vector<std::string_view> pieces;
  while (!body.empty()) {
    const std::size_t length = 1 + static_cast<unsigned char>(body.front()) % 61;
    pieces.push_back(body.substr(0, length));
    body.remove_prefix(pieces.back().size());
  }
  return pieces;
}

// One piece per byte.
inline std::vector<std::string_view> bytesOf(std::string_view body) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < body.size(); ++i) pieces.push_back(body.substr(i, 1));
  return pieces;
}

}  // namespace fuzz
