// Quoting for log lines and error texts: the text in double quotes, with
// backslash escapes for quotes, backslashes, control characters, characters
// that do not print, and bytes that are not valid UTF-8 (\xNN).
//
//   quote("a\"b\n") == R"("a\"b\n")"
#pragma once

#include <string>
#include <string_view>

namespace tv {

std::string quote(std::string_view text);

// Decodes one UTF-8 sequence at the start of `text`. Returns the code point
// and its length in bytes, or length 0 for an invalid or truncated sequence
// (overlong forms and surrogates included). `text` must not be empty.
struct DecodedRune {
  char32_t rune;
  std::size_t length;
};
DecodedRune decodeUtf8(std::string_view text);

}  // namespace tv
