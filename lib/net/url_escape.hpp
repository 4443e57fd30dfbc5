// Percent-encoding of text placed into a URL: one path segment, or one
// query value. Bytes outside the kept set become %XX with upper-case hex
// digits, UTF-8 byte by byte.
//
//   tv::concat("/threads/", escapePathSegment("a/b"), "/touch") == "/threads/a%2Fb/touch"
//   tv::concat("?prefix=", escapeQueryComponent("a b")) == "?prefix=a+b"
#pragma once

#include <string>
#include <string_view>

namespace tv::net {

// Letters, digits and - _ . ~ $ & + : = @ unchanged, every other byte as %XX:
// the text stays one segment whatever slashes or dots it holds.
[[nodiscard]] std::string escapePathSegment(std::string_view segment);

// Space as +, letters, digits and - _ . ~ unchanged, every other byte as %XX
// (+ & = and , included, so that the value cannot end or split its parameter).
[[nodiscard]] std::string escapeQueryComponent(std::string_view value);

}  // namespace tv::net
