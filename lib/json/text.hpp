// Byte-level helpers shared by the reader and the writer: UTF-8 sequence
// checks, a word-at-a-time scan for the bytes a string loop must stop at, and
// the one loop that writes a string token. Internal to lib/json.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tv::json::internal {

// Length of the valid UTF-8 sequence at p (p < end, *p >= 0x80), or 0 for an
// invalid or truncated one (overlong forms, surrogates and code points beyond
// U+10FFFF included).
inline std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Which bytes end a plain run of string text.
enum class Stops : std::uint8_t {
  token,    // reading a string token: controls, '"', '\\' and non-ASCII
  escape,   // writing a string: those and '<', '>', '&'
  rewrite,  // re-emitting a raw string as written: '<', '>', '&' and non-ASCII
};

namespace word {
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
// High bit set in each byte of x that is zero; exact for the lowest such byte.
constexpr std::uint64_t zeroBytes(std::uint64_t x) {
  return (x - kOnes) & ~x & kHighs;
}
constexpr std::uint64_t equalBytes(std::uint64_t x, unsigned char c) {
  return zeroBytes(x ^ (kOnes * c));
}
}  // namespace word

// The number of bytes from p before the first stop byte (or end).
template <Stops stops>
inline std::size_t plainRun(const unsigned char* p, const unsigned char* end) {
  const unsigned char* start = p;
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes from 0x80 up are negative, so "below 0x20" also
    // catches every non-ASCII byte.
    __m128i hits = stops == Stops::rewrite ? _mm_cmplt_epi8(x, _mm_setzero_si128())
                                           : _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
    if constexpr (stops != Stops::rewrite) {
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
    }
    if constexpr (stops != Stops::token) {
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
    }
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0)
      return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(mask));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      std::uint64_t hits = x & word::kHighs;  // non-ASCII
      if constexpr (stops != Stops::rewrite) {
        hits |= (x - word::kOnes * 0x20) & ~x & word::kHighs;  // below 0x20
        hits |= word::equalBytes(x, '"') | word::equalBytes(x, '\\');
      }
      if constexpr (stops != Stops::token) {
        hits |= word::equalBytes(x, '<') | word::equalBytes(x, '>') | word::equalBytes(x, '&');
      }
      if (hits != 0) return static_cast<std::size_t>(p - start) + (std::countr_zero(hits) >> 3);
      p += 8;
    }
  }
  static constexpr auto kStop = [] {
    std::array<bool, 256> table{};
    for (int c = 0x80; c < 0x100; ++c) table[c] = true;
    if (stops != Stops::rewrite) {
      for (int c = 0; c < 0x20; ++c) table[c] = true;
      table['"'] = table['\\'] = true;
    }
    if (stops != Stops::token) table['<'] = table['>'] = table['&'] = true;
    return table;
  }();
  while (p < end && !kStop[*p]) ++p;
  return static_cast<std::size_t>(p - start);
}

// Writers of escapes into a buffer with room for them; each returns the
// position after what it wrote.

inline char* writeUnicodeEscape(char* w, unsigned value) {
  constexpr char kHex[] = "0123456789abcdef";
  w[0] = '\\';
  w[1] = 'u';
  w[2] = kHex[(value >> 12) & 0xF];
  w[3] = kHex[(value >> 8) & 0xF];
  w[4] = kHex[(value >> 4) & 0xF];
  w[5] = kHex[value & 0xF];
  return w + 6;
}

// Copies the multi-byte sequence at p (advancing p), or writes the escape it
// needs: \ufffd for each byte that is not part of valid UTF-8, and \u2028
// and \u2029 for the two separators that end lines in some readers.
inline char* writeMultibyte(char* w, const unsigned char*& p, const unsigned char* end) {
  const std::size_t length = utf8Length(p, end);
  if (length == 0) {
    ++p;
    return writeUnicodeEscape(w, 0xFFFD);
  }
  if (length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    w = writeUnicodeEscape(w, p[2] == 0xA8 ? 0x2028 : 0x2029);
  } else {
    std::memcpy(w, p, length);
    w += length;
  }
  p += length;
  return w;
}

// The escape of an ASCII byte that plainRun<Stops::escape> stopped at:
// short forms where JSON has them, \u00XX for other controls and < > &.
inline char* writeAsciiEscape(char* w, unsigned char c) {
  char escape = 0;
  switch (c) {
    case '"':
      escape = '"';
      break;
    case '\\':
      escape = '\\';
      break;
    case '\n':
      escape = 'n';
      break;
    case '\r':
      escape = 'r';
      break;
    case '\t':
      escape = 't';
      break;
    case '\b':
      escape = 'b';
      break;
    case '\f':
      escape = 'f';
      break;
    default:
      return writeUnicodeEscape(w, c);
  }
  w[0] = '\\';
  w[1] = escape;
  return w + 2;
}

// Input bytes handled per growth of an output buffer: no byte becomes more
// than six, so a huge string never reserves six times its size at once.
inline constexpr std::size_t kChunk = 16 * 1024;

// Appends a string token to `out`: its opening quote, then the text from p
// on, runs of bytes plainRun<Stops::escape> lets pass copied as they are.
// Each byte a run stops at goes to atStop(w, p), which writes what the byte
// needs at w, advances p past what it took (a multi-byte sequence may run
// past the chunk) and returns false where the token ends (its closing quote,
// or a fault the caller keeps). When the text runs out first, atEnd(w)
// writes what closes the token, if anything. The buffer grows one chunk of
// input at a time, by six bytes for each input byte plus `spare`: the bytes a
// sequence or an escape that starts in the chunk may run past it, and those
// atEnd writes.
template <class AtStop, class AtEnd>
inline void appendStringToken(std::string& out, const unsigned char*& p, const unsigned char* end,
                              std::size_t spare, AtStop atStop, AtEnd atEnd) {
  bool opening = true;
  bool done = false;
  while (!done) {
    const auto* chunk_end = p + std::min(static_cast<std::size_t>(end - p), kChunk);
    const std::size_t old = out.size();
    const std::size_t bound = old + 1 + static_cast<std::size_t>(chunk_end - p) * 6 + spare;
    // Forced inline: where the helper is inlined into two callers (the
    // writer's string and key), g++ would otherwise outline this loop, and
    // with its state read through the closure a short string takes half as
    // long again.
    out.resize_and_overwrite(
        bound, [&](char* buffer, std::size_t) __attribute__((always_inline)) {
          char* w = buffer + old;
          if (opening) *w++ = '"';
          while (p < chunk_end) {
            const std::size_t run = plainRun<Stops::escape>(p, chunk_end);
            std::memcpy(w, p, run);
            w += run;
            p += run;
            if (p >= chunk_end) break;
            if (!atStop(w, p)) {
              done = true;
              break;
            }
          }
          if (!done && p >= end) {
            atEnd(w);
            done = true;
          }
          return static_cast<std::size_t>(w - buffer);
        });
    opening = false;
  }
}

}  // namespace tv::json::internal
