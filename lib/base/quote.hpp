// Quoting for log lines and error texts: the text in double quotes, with
// backslash escapes for quotes, backslashes, control characters, characters
// that do not print, and bytes that are not valid UTF-8 (\xNN); and sizes
// written the way limits are named.
//
//   quote("a\"b\n") == R"("a\"b\n")"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

std::string quote(std::string_view text);

// A size as limits are written in texts: "16 MiB", "256 KiB", or "1000 bytes"
// when it is not a whole number of KiB.
//
//   byteSize(16 * 1024 * 1024) == "16 MiB"
std::string byteSize(std::uint64_t bytes);

// Decodes one UTF-8 sequence at the start of `text`. Returns the code point
// and its length in bytes, or length 0 for an invalid or truncated sequence
// (overlong forms and surrogates included). `text` must not be empty.
struct DecodedRune {
  char32_t rune;
  std::size_t length;
};
DecodedRune decodeUtf8(std::string_view text);

// White space as Unicode defines it: the ASCII controls that space text (tab,
// line feed, vertical tab, form feed, carriage return) and space, NEL,
// no-break space, and the space separators of category Z.
bool isUnicodeSpace(char32_t rune);

}  // namespace tv
