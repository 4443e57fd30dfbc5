// Durations from settings and the deadlines they bound, at the ends of the
// steady clock's range: they saturate there instead of wrapping around.
#include "lib/base/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tv {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kLongestMs = std::numeric_limits<std::int64_t>::max();
// The most whole milliseconds the clock's nanoseconds hold.
constexpr std::int64_t kClockMs = SteadyClock::duration::max().count() / 1'000'000;

TEST(FromMilliseconds, SaturatesAtTheClocksRange) {
  struct Case {
    std::int64_t ms;
    SteadyClock::duration want;
  };
  const Case cases[] = {
      {-5, 0ns},
      {0, 0ns},
      {1500, 1500ms},
      {kClockMs - 1, std::chrono::milliseconds(kClockMs - 1)},
      {kClockMs, SteadyClock::duration::max()},
      // Wrapped, its nanoseconds would be about half a millisecond.
      {18446744073710, SteadyClock::duration::max()},
      {kLongestMs, SteadyClock::duration::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(fromMilliseconds(c.ms), c.want);
  }
}

TEST(SaturatingAdd, StopsAtTheClocksEnds) {
  const SteadyClock::time_point now = SteadyClock::now();
  EXPECT_EQ(saturatingAdd(now, 2s), now + 2s);
  EXPECT_EQ(saturatingAdd(now, SteadyClock::duration::max()), SteadyClock::time_point::max());
  EXPECT_EQ(saturatingAdd(SteadyClock::time_point::min() + 1s, -2s),
            SteadyClock::time_point::min());
  EXPECT_EQ(deadlineAfter(fromMilliseconds(9223372036854)), SteadyClock::time_point::max());
  EXPECT_GE(deadlineAfter(1s), now + 1s);
}

TEST(ClockDuration, ConvertsCoarserUnitsWithoutOverflow) {
  EXPECT_EQ(clockDuration(std::chrono::hours(1)), 3600s);
  EXPECT_EQ(clockDuration(std::chrono::hours::max()), SteadyClock::duration::max());
  EXPECT_EQ(clockDuration(std::chrono::hours::min()), SteadyClock::duration::min());
}

}  // namespace
}  // namespace tv
