// Errors, quoting and text helpers that every log line and failure uses.
#include <gtest/gtest.h>

#include <string>

#include "lib/base/error.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"

namespace tv {
namespace {

TEST(Error, WrapChainsMessagesAndKeepsTheCauseKind) {
  Error root(ErrorKind::end_of_input, "EOF");
  Error wrapped = Error::wrap("config line 3", Error::wrap("load", root));
  EXPECT_EQ(wrapped.message(), "config line 3: load: EOF");
  EXPECT_TRUE(wrapped.is(ErrorKind::end_of_input));
  EXPECT_FALSE(wrapped.is(ErrorKind::not_found));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "load: EOF");
}

TEST(Error, FromCodeDerivesTheKind) {
  EXPECT_TRUE(Error::fromCode(std::make_error_code(std::errc::no_such_file_or_directory))
                  .is(ErrorKind::not_found));
  EXPECT_TRUE(Error::fromCode("read", std::make_error_code(std::errc::operation_canceled))
                  .is(ErrorKind::cancelled));
  EXPECT_TRUE(Error::fromCode(std::make_error_code(std::errc::permission_denied))
                  .is(ErrorKind::other));
}

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeTheLogFormat) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"anthropic", R"("anthropic")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"${HUB_PORT", R"("${HUB_PORT")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Concat, JoinsTextAndIntegers) {
  EXPECT_EQ(concat("line ", 3, ": ", std::string("x"), ' ', -7L, ' ', 18446744073709551615UL),
            "line 3: x -7 18446744073709551615");
}

}  // namespace
}  // namespace tv
