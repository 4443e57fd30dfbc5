// The tests' regular-expression helper: whole-text match against search, the
// captures each returns, every match of a text in order, and a text that is
// a view into a longer string.
#include "testkit/fixtures/pattern.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

using testkit::Pattern;
using Captures = Pattern::Captures;

TEST(Pattern, MatchSearchAndSearchAll) {
  struct Case {
    const char* pattern;
    std::string_view text;
    std::optional<Captures> match;
    std::optional<Captures> search;
    std::vector<Captures> all;
  };
  const Case cases[] = {
      {R"((\d+)-(\d+))",
       "7-8",
       Captures{"7-8", "7", "8"},
       Captures{"7-8", "7", "8"},
       {{"7-8", "7", "8"}}},
      {R"((\d+)-(\d+))",
       "a 1-2 b 30-40",
       std::nullopt,
       Captures{"1-2", "1", "2"},
       {{"1-2", "1", "2"}, {"30-40", "30", "40"}}},
      // The view ends before "zz": the whole of it still matches.
      {R"((\d+)-(\d+))",
       std::string_view("12-34zz").substr(0, 5),
       Captures{"12-34", "12", "34"},
       Captures{"12-34", "12", "34"},
       {{"12-34", "12", "34"}}},
      {"^x", "axb", std::nullopt, std::nullopt, {}},
      // A group that takes no part is an empty capture, not a missing one.
      {"a(b)?(c)", "ac", Captures{"ac", "", "c"}, Captures{"ac", "", "c"}, {{"ac", "", "c"}}},
  };
  for (const Case& c : cases) {
    const Pattern pattern(c.pattern);
    EXPECT_EQ(pattern.match(c.text), c.match) << c.pattern << " on " << c.text;
    EXPECT_EQ(pattern.search(c.text), c.search) << c.pattern << " on " << c.text;
    EXPECT_EQ(pattern.searchAll(c.text), c.all) << c.pattern << " on " << c.text;
  }
}

TEST(Pattern, AMalformedPatternIsRefused) {
  EXPECT_THROW(Pattern("(unclosed"), std::invalid_argument);
}

}  // namespace
