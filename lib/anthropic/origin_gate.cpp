/*
 * Decides when a request may leave for the origin, from two "not before" times and the state of a
 * refusal episode. A request takes a pass at once or queues for one; the pass later brings back
 * the answer, or the fact that none came. Either report that changes the gate wakes the first in
 * line, which tests the state again for itself. There are no locks, so everything must stay on one
 * event loop.
 */
#include "lib/anthropic/origin_gate.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "lib/anthropic/rate_limit.hpp"
#include "lib/anthropic/retry.hpp"

namespace tv::messages {

namespace asio = boost::asio;

OriginGate::Pass& OriginGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    // The pass held until now is given up first, or a request that went first would block the
    // others for good.
    giveUp();
    gate_ = std::exchange(other.gate_, nullptr);
    first_ = other.first_;
  }
  return *this;
}

void OriginGate::Pass::answered(unsigned status, const boost::beast::http::fields& headers,
                                double random01) {
  // Clearing gate_ before the report makes it happen once and keeps the destructor from giving up
  // afterwards.
  if (OriginGate* gate = std::exchange(gate_, nullptr))
    gate->heard(first_, status, headers, random01);
}

void OriginGate::Pass::giveUp() {
  OriginGate* gate = std::exchange(gate_, nullptr);
  if (gate != nullptr && first_) gate->firstGaveUp();
}

bool OriginGate::mayGo(Clock::time_point now) const {
  if (now < rateLimitedUntil_) return false;
  return !episode_ || (!firstOut_ && now >= refusedUntil_);
}

OriginGate::Clock::time_point OriginGate::nextLook() const {
  // No time can be named while the first request is out; its answer or its end wakes the line
  // instead.
  if (episode_ && firstOut_) return Clock::time_point::max();
  return std::max(rateLimitedUntil_, episode_ ? refusedUntil_ : Clock::time_point::min());
}

OriginGate::Clock::time_point OriginGate::notBefore() const {
  return std::max(rateLimitedUntil_, episode_ ? refusedUntil_ : Clock::time_point::min());
}

OriginGate::Pass OriginGate::take() {
  // Callers have checked mayGo. During an episode the flag set here holds everyone else back.
  if (!episode_) return Pass(this, false);
  firstOut_ = true;
  return Pass(this, true);
}

std::optional<OriginGate::Pass> OriginGate::tryPass() {
  if (!enabled()) return Pass();
  // A newcomer may not overtake those already waiting, even when the origin is open.
  if (!line_.empty() || !mayGo(Clock::now())) return std::nullopt;
  return take();
}

asio::awaitable<Result<OriginGate::Pass>> OriginGate::pass(Context ctx) {
  WaitLine::Waiter me(line_, co_await asio::this_coro::executor);
  for (;;) {
    if (me.first() && mayGo(Clock::now())) {
      Pass granted = take();
      // The next one looks for itself: with the origin open it goes too.
      me.leave();
      co_return granted;
    }
    const bool waited = co_await me.wait(ctx, me.first() ? nextLook() : Clock::time_point::max());
    if (!waited) co_return fail(ctx.error());
  }
}

void OriginGate::heard(bool first, unsigned status, const boost::beast::http::fields& headers,
                       double random01) {
  const Clock::time_point now = Clock::now();
  if (options_.rateLimitHeaders) {
    if (const auto reset = rateLimitReset(headers)) {
      // A reset five minutes away counts as 60 seconds and a past one as 0. The wait is then laid
      // on the steady clock, which wall clock changes do not move.
      const auto untilReset = std::clamp<std::chrono::system_clock::duration>(
          *reset - std::chrono::system_clock::now(), std::chrono::system_clock::duration::zero(),
          kLongestRateLimitWait);
      rateLimitedUntil_ = std::max(rateLimitedUntil_,
                                   now + std::chrono::duration_cast<Clock::duration>(untilReset));
    }
  }
  if (options_.sharedBackoff) {
    if (isRefusal(status, headers)) {
      // If three requests in flight are refused together, only the first refusal heard raises the
      // count, so the backoff does not grow three times.
      if (!episode_ || first) {
        // The episode's first refusal, or the one that went first refused
        // again: a new wait, longer each time unless the answer names one.
        episode_ = true;
        ++refusals_;
        refusedUntil_ =
            now + retryDelay(headers, refusals_, options_.base, random01, options_.longest);
      } else if (const auto asked = requestedDelay(headers);
                 asked && *asked <= kLongestRequestedDelay) {
        // A request sent before the episode began, refused since: it may
        // only ask for a longer wait.
        refusedUntil_ = std::max(refusedUntil_, now + *asked);
      }
    } else if (first) {
      episode_ = false;
      refusals_ = 0;
    }
  }
  // The new state is complete before the wake, and the place of the first request is free again
  // whether it was refused or not.
  if (first) firstOut_ = false;
  line_.wakeFirst();
}

void OriginGate::firstGaveUp() {
  firstOut_ = false;
  line_.wakeFirst();
}

}  // namespace tv::messages
