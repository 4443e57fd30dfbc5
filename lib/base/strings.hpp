// Building text without a formatting library: concat("turn ", id, ": ", n)
// appends strings and integers in one allocation-friendly pass.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace tv {

namespace internal {
inline void appendPiece(std::string& out, std::string_view piece) { out.append(piece); }
inline void appendPiece(std::string& out, char c) { out.push_back(c); }
template <std::integral Int>
  requires(!std::same_as<Int, char> && !std::same_as<Int, bool>)
void appendPiece(std::string& out, Int value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}
}  // namespace internal

template <class... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  (internal::appendPiece(out, pieces), ...);
  return out;
}

}  // namespace tv
