// A line of model calls waiting on the event loop for leave to go on, first
// come first served. Only the first of the line looks whether it may go; it
// is woken when what it waits for may have changed, and when the one before
// it leaves, so that the calls go one after another in their order.
//
//   WaitLine::Waiter me(line, co_await asio::this_coro::executor);
//   while (!(me.first() && mayGo())) if (!co_await me.wait(ctx)) co_return ...;
//   me.leave();
//
// A waiter joins at the back when made and leaves when it goes or is
// destroyed (its call cancelled). Joining and leaving cost O(1) and allocate
// nothing. Everything runs on the one event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>

#include "lib/base/context.hpp"

namespace tv::messages {

class WaitLine {
 public:
  using Clock = std::chrono::steady_clock;

  class Waiter {
   public:
    // Joins `line` at the back.
    Waiter(WaitLine& line, const boost::asio::any_io_executor& executor);
    ~Waiter() { leave(); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    bool first() const { return line_ != nullptr && line_->first_ == this; }

    // Suspends until woken, until `until` passes or until `ctx` ends; false
    // when `ctx` has ended. A wake that came before the wait ends it at once.
    [[nodiscard]] boost::asio::awaitable<bool> wait(
        const Context& ctx, Clock::time_point until = Clock::time_point::max());

    // Leaves the line (once); the next one, when this was the first, is
    // woken to look for itself.
    void leave();

   private:
    friend class WaitLine;
    void wake();

    WaitLine* line_;
    Waiter* previous_ = nullptr;
    Waiter* next_ = nullptr;
    bool woken_ = false;
    boost::asio::steady_timer timer_;
  };

  WaitLine() = default;
  WaitLine(const WaitLine&) = delete;
  WaitLine& operator=(const WaitLine&) = delete;

  bool empty() const { return first_ == nullptr; }
  std::size_t size() const { return size_; }

  // Has the first waiter look again whether it may go.
  void wakeFirst() {
    if (first_ != nullptr) first_->wake();
  }

 private:
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tv::messages
