// Durations and deadlines on the steady clock that saturate at the ends of
// its range instead of wrapping around, so that a limit too long for the
// clock (beyond about 292 years of nanoseconds) is a wait for ever, never
// one that has already passed.
//
//   const SteadyClock::duration idle = tv::fromMilliseconds(cfg.Anthropic.StreamIdleTimeoutMs);
//   watch.watch(tv::deadlineAfter(idle));
//
// A setting in milliseconds becomes a duration through fromMilliseconds,
// and a deadline it bounds comes from deadlineAfter or saturatingAdd: a
// plain `now() + limit` overflows for a large limit, and so does the
// conversion of milliseconds to the clock's nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>

namespace tv {

using SteadyClock = std::chrono::steady_clock;

// `duration` in the clock's unit, saturating at the ends of its range.
template <class Rep, class Period>
constexpr SteadyClock::duration clockDuration(std::chrono::duration<Rep, Period> duration) {
  using Source = std::chrono::duration<Rep, Period>;
  static_assert(std::ratio_less_equal_v<SteadyClock::period, Period>,
                "a duration finer than the clock's");
  constexpr Source highest = std::chrono::duration_cast<Source>(SteadyClock::duration::max());
  constexpr Source lowest = std::chrono::duration_cast<Source>(SteadyClock::duration::min());
  if (duration >= highest) return SteadyClock::duration::max();
  if (duration <= lowest) return SteadyClock::duration::min();
  return std::chrono::duration_cast<SteadyClock::duration>(duration);
}

// A setting in milliseconds as a duration: a negative one counts as 0, and
// one beyond the clock's range is its longest duration.
constexpr SteadyClock::duration fromMilliseconds(std::int64_t ms) {
  return ms < 0 ? SteadyClock::duration::zero() : clockDuration(std::chrono::milliseconds(ms));
}

// `start` moved by `step`, held at the clock's first or last time point
// when it would pass them.
constexpr SteadyClock::time_point saturatingAdd(SteadyClock::time_point start,
                                                SteadyClock::duration step) {
  using Time = SteadyClock::time_point;
  if (step.count() > 0 && start > Time::max() - step) return Time::max();
  if (step.count() < 0 && start < Time::min() - step) return Time::min();
  return start + step;
}

// The time point `step` from now, saturating.
inline SteadyClock::time_point deadlineAfter(SteadyClock::duration step) {
  return saturatingAdd(SteadyClock::now(), step);
}

}  // namespace tv
