// Small text helpers. Building text without a formatting library:
// concat("turn ", id, ": ", n) appends strings and integers in one
// allocation-friendly pass. Comparing names without case: equalFold.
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

// True when a and b are equal with ASCII letters compared without case;
// every other byte, UTF-8 included, must match exactly.
constexpr bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tv
