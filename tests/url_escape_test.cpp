// The percent-encoding of a path segment and of a query value: which bytes
// stay as they are and how the others are written.
#include "lib/net/url_escape.hpp"

#include <gtest/gtest.h>

namespace tv::net {
namespace {

TEST(Escaping, PathSegmentsAndQueryValues) {
  EXPECT_EQ(escapePathSegment("a/b c,d;e?f"), "a%2Fb%20c%2Cd%3Be%3Ff");
  EXPECT_EQ(escapePathSegment("Az09-_.~$&+:=@"), "Az09-_.~$&+:=@");
  EXPECT_EQ(escapePathSegment("%é"), "%25%C3%A9");
  EXPECT_EQ(escapeQueryComponent("a b,c+d/~*"), "a+b%2Cc%2Bd%2F~%2A");
}

}  // namespace
}  // namespace tv::net
