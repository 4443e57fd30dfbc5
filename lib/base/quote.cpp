/*
 * Makes text printable by decoding it one UTF-8 sequence at a time and choosing, for each, the
 * original bytes or an escape. The decoder reports failure through a zero length, which lets the
 * quoting loop show the offending byte and go on. The white space test and the size texts stand
 * apart from that path.
 */
#include "lib/base/quote.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "lib/base/strings.hpp"

namespace tv {

DecodedRune decodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // A zero byte gives rune 0 with length 1, so failure must be read from the length, not the rune.
  if (lead < 0x80) return {lead, 1};

  std::size_t length;
  char32_t rune;
  char32_t smallest;
  // C0 and C1 could start only overlong forms, 80 to BF are continuation bytes, and F5 upwards
  // would exceed U+10FFFF; these fall to the last branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, rune = lead & 0x1Fu, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, rune = lead & 0x0Fu, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, rune = lead & 0x07u, smallest = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    rune = (rune << 6) | (byte(i) & 0x3Fu);
  }
  // Rejects what the lead byte alone cannot: E0 80 80 decodes to 0, below 0x800, and ED A0 80 to
  // the surrogate 0xD800.
  if (rune < smallest || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0, 0};
  return {rune, length};
}

namespace {

// Code points outside ASCII that are not shown as themselves: controls,
// format characters, separators and spaces other than U+0020, private use
// and non-characters.
constexpr std::array<std::pair<char32_t, char32_t>, 24> kUnprintable = {{
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F},
    {0x3000, 0x3000}, {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF}, {0x1FFFE, 0x1FFFF},
}};

bool printable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune != 0x7F;
  // A linear scan, so the ranges need no order; the last one is out of order, which a binary
  // search would not tolerate.
  return std::none_of(kUnprintable.begin(), kUnprintable.end(),
                      [rune](const auto& range) { return rune >= range.first && rune <= range.second; });
}

void appendHex(std::string& out, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    DecodedRune decoded = decodeUtf8(text);
    if (decoded.length == 0) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      // Skips a single byte, so decoding resumes at the next one: E2 82 followed by A becomes
      // \xe2\x82A.
      text.remove_prefix(1);
      continue;
    }
    const char32_t rune = decoded.rune;
    switch (rune) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (printable(rune)) {
          out.append(text.substr(0, decoded.length));
        } else if (rune < 0x80) {
          out.append("\\x");
          appendHex(out, rune, 2);
        } else if (rune < 0x10000) {
          out.append("\\u");
          appendHex(out, rune, 4);
        } else {
          out.append("\\U");
          appendHex(out, rune, 8);
        }
    }
    text.remove_prefix(decoded.length);
  }
  out.push_back('"');
  return out;
}

bool isUnicodeSpace(char32_t rune) {
  switch (rune) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Ends before U+200B, the zero width space, which Unicode does not count as white space.
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

std::string byteSize(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = 1024 * kKiB;
  // The lower bound keeps 0, which divides evenly, from becoming 0 MiB; it ends as 0 bytes. One
  // and a half MiB gives 1536 KiB.
  if (bytes >= kMiB && bytes % kMiB == 0) return concat(bytes / kMiB, " MiB");
  if (bytes >= kKiB && bytes % kKiB == 0) return concat(bytes / kKiB, " KiB");
  return concat(bytes, " bytes");
}

}  // namespace tv
