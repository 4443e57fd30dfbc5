// Typing of scalar text: which core tag a plainly written scalar gets, and
// the conversions of text to integers, floats and booleans. The rules are the
// YAML 1.2 core ones, so "yes" and "on" stay strings and "0755" is decimal.
//
//   resolvePlainTag("0x1F") == kIntTag;   parseInteger("0x1F") == 31
//   resolvePlainTag("~")    == kNullTag;  resolvePlainTag("8080/ws") == kStrTag
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tv::yaml {

// The tag of a plain scalar with this text: null ("", "~", null), bool
// (true/false in lower, capitalised or upper case), int (decimal, 0x hex,
// 0o octal, signed), float (with .inf and .nan), timestamp (a date,
// optionally with a time), else string.
std::string_view resolvePlainTag(std::string_view text);

// The text's tag when it is not empty, else the tag its text gets when
// written plainly.
std::string_view effectiveTag(std::string_view tag, std::string_view text);

// Conversions of text in the forms above; nullopt when the text has another
// form or, for integers, does not fit in 64 signed bits.
std::optional<std::int64_t> parseInteger(std::string_view text);
std::optional<double> parseFloat(std::string_view text);
std::optional<bool> parseBool(std::string_view text);

}  // namespace tv::yaml
