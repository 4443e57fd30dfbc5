// A timer that watches one deadline at a time, for the whole life of what
// it guards: the owner says which deadline counts (watch), and when that
// deadline passes while it still counts, onExpiry is called, once; the
// owner then ends what overran (closes the socket under the operation) and
// asks expired() why it failed.
//
//   DeadlineWatch watch(executor, [this] { close(); });
//   watch.watch(Clock::now() + 5s);
//   auto [ec, size] = co_await asio::async_write(stream, buffers, kAwait);
//   watch.stop();
//   if (watch.expired()) co_return fail(timeoutError());
//
// Made for deadlines that change far more often than they pass: a busy
// connection writes thousands of times a second, each write with a limit a
// little later than the last. The timer is moved only when a deadline comes
// sooner than the one it sleeps until; otherwise it sleeps on, and when it
// wakes before the deadline that counts then, it sleeps again until that
// one, and stops when none counts.
//
// Everything runs on the executor's thread: the calls here, and onExpiry,
// which is never called after the watch is destroyed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tv {

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineWatch(const boost::asio::any_io_executor& executor, std::function<void()> onExpiry);
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;
  ~DeadlineWatch();

  // From now on `deadline` counts, in place of any earlier one (none: no
  // deadline counts); expired() is false again. A deadline already passed
  // expires at once, on the executor, not inside this call.
  void watch(std::optional<Clock::time_point> deadline);

  // No deadline counts any more; expired() keeps its answer.
  void stop() { deadline_.reset(); }

  // The deadline that counts; none after stop() and once it expired.
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Whether the deadline given to the last watch() passed while it counted
  // (onExpiry was called for it).
  bool expired() const { return expired_; }

  // Watches `deadline` for as long as it lives (one operation), then stops.
  class [[nodiscard]] Scope {
   public:
    Scope(DeadlineWatch& watch, std::optional<Clock::time_point> deadline) : watch_(watch) {
      watch_.watch(deadline);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { watch_.stop(); }

   private:
    DeadlineWatch& watch_;
  };

 private:
  void sleepUntil(Clock::time_point when);
  void woke();

  boost::asio::steady_timer timer_;
  std::function<void()> onExpiry_;
  std::optional<Clock::time_point> deadline_;
  bool expired_ = false;
  bool sleeping_ = false;
  // Which of the timer's waits counts: moving the timer ends the earlier
  // wait, whose handler may already be queued.
  std::uint64_t wait_ = 0;
  // Shared with the timer's handlers, which can run after the watch is gone.
  std::shared_ptr<bool> gone_;
};

}  // namespace tv
