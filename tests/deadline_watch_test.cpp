// The deadline watch on a loop of the test's own: onExpiry comes once the
// deadline that counts has passed and never before it, whatever deadlines
// came earlier (sooner ones, later ones, stops); expired() tells of the last
// watch; nothing is called once the watch is gone.
#include "lib/base/deadline_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

namespace tv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = DeadlineWatch::Clock;

TEST(DeadlineWatch, ExpiresOnceTheDeadlineThatCountsHasPassed) {
  // Each step is a deadline after the start (none: stop()), all given at
  // once, before the loop runs.
  struct Case {
    const char* what;
    std::vector<std::optional<Clock::duration>> steps;
    bool expires;
  };
  const Case cases[] = {
      {"one deadline", {40ms}, true},
      {"one already passed", {-5ms}, true},
      {"a sooner one moves the timer", {1h, 40ms}, true},
      {"a later one: the timer sleeps on", {20ms, 120ms}, true},
      {"stopped", {40ms, std::nullopt}, false},
      {"stopped, then watched again", {20ms, std::nullopt, 80ms}, true},
      {"a later one after a stop, not yet due", {20ms, std::nullopt, 1h}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    std::vector<Clock::time_point> calls;
    DeadlineWatch watch(io.get_executor(), [&] {
      calls.push_back(Clock::now());
      io.stop();
    });
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> counts;
    for (const std::optional<Clock::duration>& step : c.steps) {
      if (step) {
        counts = start + *step;
        watch.watch(counts);
      } else {
        counts.reset();
        watch.stop();
      }
    }
    EXPECT_FALSE(watch.expired()) << "expired inside the calls";
    // Until onExpiry stops the loop; past every due deadline otherwise.
    io.run_for(c.expires ? 20s : 200ms);
    if (c.expires) {
      ASSERT_EQ(calls.size(), 1u) << "onExpiry was not called";
      EXPECT_GE(calls[0], *counts) << "expired before its deadline";
      EXPECT_TRUE(watch.expired());
      EXPECT_EQ(watch.deadline(), std::nullopt) << "an expired deadline still counts";
    } else {
      EXPECT_TRUE(calls.empty()) << "a deadline that no longer counted expired";
      EXPECT_FALSE(watch.expired());
    }
    // Whatever the timer still does, nothing more is called.
    io.restart();
    io.run_for(150ms);
    EXPECT_LE(calls.size(), 1u) << "onExpiry was called again";
  }
}

TEST(DeadlineWatch, ExpiredTellsOfTheLastWatchAndStopKeepsIt) {
  asio::io_context io;
  int calls = 0;
  DeadlineWatch watch(io.get_executor(), [&] {
    ++calls;
    io.stop();
  });
  watch.watch(Clock::now());
  io.run_for(20s);
  ASSERT_EQ(calls, 1) << "onExpiry was not called";
  ASSERT_TRUE(watch.expired());
  watch.stop();
  EXPECT_TRUE(watch.expired()) << "stop() forgot why the operation failed";
  const Clock::time_point later = Clock::now() + 1h;
  watch.watch(later);
  EXPECT_FALSE(watch.expired()) << "a new deadline still reads as expired";
  EXPECT_EQ(watch.deadline(), later);
  watch.watch(std::nullopt);
  EXPECT_EQ(watch.deadline(), std::nullopt);
}

TEST(DeadlineWatch, NothingIsCalledOnceTheWatchIsGone) {
  asio::io_context io;
  bool called = false;
  {
    DeadlineWatch watch(io.get_executor(), [&] { called = true; });
    watch.watch(Clock::now());  // due at once: its handler runs after the watch is gone
  }
  io.run_for(50ms);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tv
