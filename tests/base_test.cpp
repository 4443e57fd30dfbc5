// Errors, quoting, the logger and text helpers that every log line and
// failure uses.
#include <gtest/gtest.h>

#include <string>

#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"
#include "testkit/fixtures/log_capture.hpp"

namespace tv {
namespace {

using namespace std::chrono_literals;

// The prefixes pile up from the inside out: EOF, then load: EOF, then the config line. The kind
// comes through both wraps, while cause() goes back just one step, to load: EOF and not to the
// root.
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
  // permission_denied shows the fallback: this code has no kind of its own here and becomes other.
  EXPECT_TRUE(
      Error::fromCode(std::make_error_code(std::errc::permission_denied)).is(ErrorKind::other));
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

struct LogCase {
  const char* what;
  std::string in;
  std::string want;  // the line as written, without its prefix and line end
};

TEST(LogLine, OneBoundedLineWhateverTheTextHolds) {
  const std::string cut(kLogLineCut);
  // The mark counts towards the limit, so a cut line holds at most this many bytes of text before
  // it.
  const std::size_t room = kMaxLogLine - cut.size();
  // Texts with a zero byte are built with an explicit length, since a plain literal would end
  // there. The lengths around the limit pin down the boundary: kMaxLogLine bytes pass whole, one
  // more brings the cut.
  const LogCase cases[] = {
      {"a line of the service unchanged", "svc: tradevane: connected cid=c1",
       "svc: tradevane: connected cid=c1"},
      {"quotes, backslashes and UTF-8 unchanged", "a \"q\" \\ caf\xc3\xa9",
       "a \"q\" \\ caf\xc3\xa9"},
      {"the caller's line end is not doubled", "done\n", "done"},
      {"a line feed cannot start a forged line", "turn \"a\n2026/12/16 10:00:00 anthropic: stopped",
       "turn \"a\\n2026/12/16 10:00:00 anthropic: stopped"},
      {"other controls and DEL", std::string("\r\t\x1b[31m\x00\x7f", 9),
       "\\r\\t\\x1b[31m\\x00\\x7f"},
      {"exactly the limit is not cut", std::string(kMaxLogLine, 'a'),
       std::string(kMaxLogLine, 'a')},
      {"one byte more is", std::string(kMaxLogLine + 1, 'a'), std::string(room, 'a') + cut},
      {"a megabyte is", std::string(1 << 20, 'a'), std::string(room, 'a') + cut},
      {"escapes count", std::string(kMaxLogLine / 2 + 1, '\r'),
       [&] {
         // Each carriage return is written as two bytes, so kMaxLogLine / 2 + 1 of them exceed the
         // limit although the input is shorter than it. Only whole escapes are kept: a room of 5
         // would hold two, and the fifth byte stays unused.
         std::string escaped;
         for (std::size_t i = 0; i < room / 2; ++i) escaped += "\\r";
         return escaped + cut;
       }()},
      // The room left for text is odd, so the cut falls inside a character.
      {"the cut falls between characters",
       [] {
         std::string runes;
         for (std::size_t i = 0; i < kMaxLogLine; ++i) runes += "\xc3\xa9";
         return runes;
       }(),
       [&] {
         std::string runes;
         // The division rounds down to whole two-byte characters, so an odd room loses one byte
         // instead of splitting a character.
         for (std::size_t i = 0; i < room / 2; ++i) runes += "\xc3\xa9";
         return runes + cut;
       }()},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, made before the call, keeps lines of earlier cases out of the
    // count.
    testkit::LogCapture log;
    logLine(c.in);
    ASSERT_TRUE(log.waitFor([](const auto& lines) { return !lines.empty(); }, 5000ms));
    const std::vector<std::string> lines = log.lines();
    // Exactly one line shows that a line feed in the text did not start a second. It is an ASSERT
    // because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.want);
  }
}

// The last number is the largest 64-bit unsigned value, which would print as -1 if it passed
// through a signed type. The ' ' arguments must join as characters and not as the number 32.
TEST(Concat, JoinsTextAndIntegers) {
  EXPECT_EQ(concat("line ", 3, ": ", std::string("x"), ' ', -7L, ' ', 18446744073709551615UL),
            "line 3: x -7 18446744073709551615");
}

}  // namespace
}  // namespace tv
