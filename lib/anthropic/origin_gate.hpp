// When the model client's requests to its API's origin may go: the shared
// "not before" time of a refusal, and the resets of the rate limits the
// answers report used up. Both are off unless asked for, and then cost a
// request nothing while the origin is not refusing.
//
//   std::optional<OriginGate::Pass> pass = gate.tryPass();
//   if (!pass) pass = co_await gate.pass(ctx);      // in arrival order
//   ... send the request ...;  pass->answered(status, headers, random01());
//
// The shared backoff: an answer that refuses (429, 529, or one that names a
// wait, retryDelay) starts an episode, or, from the request that went first,
// goes on with it: every request to the origin, first tries included, waits
// until the episode's "not before" time (the wait the answer asked for, else
// one that doubles with each refusal of the episode from `base` up to
// `longest`). When that time has come one request goes first; the others
// follow once it is answered without a refusal, which ends the episode, and
// another refusal sets a new time. A request that went first and ends with no
// answer (cancelled, a failed connection) lets the next one go first.
//
// The rate-limit headers (rate_limit.hpp): after an answer that reports a
// limit used up, new requests wait until its reset, at most
// kLongestRateLimitWait from the answer; every one then goes.
//
// A pass must not outlive its gate. Everything runs on the one event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

#include "lib/anthropic/wait_line.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tv::messages {

// The longest wait for a rate limit's reset: a reset further away counts as
// this far.
inline constexpr std::chrono::seconds kLongestRateLimitWait{60};

struct OriginGateOptions {
  bool sharedBackoff = false;
  bool rateLimitHeaders = false;
  // The wait of an episode's first refusal that asks for none, doubled with
  // each further one up to `longest`.
  std::chrono::milliseconds base{500};
  std::chrono::milliseconds longest{8000};
};

class OriginGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OriginGate(OriginGateOptions options) : options_(options) {}
  OriginGate(const OriginGate&) = delete;
  OriginGate& operator=(const OriginGate&) = delete;

  // One request's leave to go. Tell it the request's answer; dropped without
  // one, it gives up going first if it did.
  class [[nodiscard]] Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), first_(other.first_) {}
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { giveUp(); }

    // The request's answer, with `random01` in [0, 1) for the backoff's
    // jitter. Once; later calls do nothing.
    void answered(unsigned status, const boost::beast::http::fields& headers, double random01);

   private:
    friend class OriginGate;
    Pass(OriginGate* gate, bool first) : gate_(gate), first_(first) {}
    void giveUp();

    OriginGate* gate_ = nullptr;
    bool first_ = false;  // goes first after an episode's wait
  };

  // The pass, when a request may go at once: the gate is off, or nothing
  // holds the origin back and nobody waits.
  [[nodiscard]] std::optional<Pass> tryPass();
  // Waits in arrival order until the request may go; fails when `ctx` ends.
  [[nodiscard]] boost::asio::awaitable<Result<Pass>> pass(Context ctx);

  // The earliest a new request may go by what the answers said so far; a
  // time that has passed when nothing holds requests back. During an
  // episode a request that went first may hold the others longer.
  Clock::time_point notBefore() const;
  // Requests waiting in pass().
  std::size_t waiting() const { return line_.size(); }

 private:
  bool enabled() const { return options_.sharedBackoff || options_.rateLimitHeaders; }
  bool mayGo(Clock::time_point now) const;
  // Until when the first of the line waits before it looks again.
  Clock::time_point nextLook() const;
  Pass take();
  void heard(bool first, unsigned status, const boost::beast::http::fields& headers,
             double random01);
  void firstGaveUp();

  OriginGateOptions options_;
  WaitLine line_;
  // The episode of refusals, while one lasts.
  bool episode_ = false;
  int refusals_ = 0;
  Clock::time_point refusedUntil_{};
  bool firstOut_ = false;  // a request that went first awaits its answer
  Clock::time_point rateLimitedUntil_{};
};

}  // namespace tv::messages
