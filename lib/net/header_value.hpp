// Whether a text may be sent as the value of an HTTP request header. CR and
// LF would end the header early and let the rest of the text pose as headers
// of its own; NUL ends it for many servers. Values that come from
// configuration or from a peer are checked where they enter the service.
//
//   if (!isSafeHeaderValue(name)) return fail("name: holds CR, LF or NUL");
#pragma once

#include <string_view>

namespace tv::net {

inline bool isSafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace tv::net
