/*
 * Percent-encodes text with Boost.URL, each function passing its own compile-time set of bytes to
 * keep.
 */
#include "lib/net/url_escape.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

namespace tv::net {

namespace {

namespace grammar = boost::urls::grammar;

// The percent sign is in neither set, so text already encoded is encoded again: %41 becomes %2541.
constexpr grammar::lut_chars kPathSegmentChars =
    grammar::alnum_chars + grammar::lut_chars("-_.~$&+:=@");
constexpr grammar::lut_chars kQueryChars = grammar::alnum_chars + grammar::lut_chars("-_.~");

}  // namespace

std::string escapePathSegment(std::string_view segment) {
  return boost::urls::encode(segment, kPathSegmentChars);
}

std::string escapeQueryComponent(std::string_view value) {
  boost::urls::encoding_opts options;
  // A literal plus is outside kQueryChars and becomes %2B, distinct from a space.
  options.space_as_plus = true;
  return boost::urls::encode(value, kQueryChars, options);
}

}  // namespace tv::net
