// A line of tasks waiting on the service's event loop, first come first
// served. Each task waits on a waiter that lives in its own frame and
// carries what it hands over (a command waiting for room, say): joining at
// the back, leaving from anywhere in the line and waking the first cost
// O(1) and allocate nothing.
//
//   waitList<Command>::waiter me(co_await asio::this_coro::executor, std::move(command));
//   line.join(me);
//   co_await me.wait();                          // elsewhere: line.wake(*line.front());
//
// A waiter leaves its line when it is destroyed (a task torn down with the
// loop); a line that goes first lets its waiters go, and they then wait
// for their deadlines alone. Everything runs on the one event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>
#include <variant>

namespace anthropic {

template <class Payload = std::monostate>
class waitList {
 public:
  using Clock = std::chrono::steady_clock;

  class waiter {
   public:
    explicit waiter(const boost::asio::any_io_executor& executor, Payload carried = {})
        : payload(std::move(carried)), timer_(executor, Clock::time_point::max()) {}
    ~waiter() {
      if (line_ != nullptr) line_->leave(*this);
    }
    waiter(const waiter&) = delete;
    waiter& operator=(const waiter&) = delete;

    // Suspends until woken or until `deadline` passes, and tells which: a
    // wake that comes after the deadline but before the task resumes counts.
    boost::asio::awaitable<bool> wait(Clock::time_point deadline = Clock::time_point::max()) {
      if (!woken_) {
        timer_.expires_at(deadline);
        (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      co_return woken_;
    }

    bool woken() const { return woken_; }

    // What the waiting task hands over; the waker may take it.
    Payload payload;

   private:
    friend class waitList;
    boost::asio::steady_timer timer_;
    waitList* line_ = nullptr;
    waiter* previous_ = nullptr;
    waiter* next_ = nullptr;
    bool woken_ = false;
  };

  waitList() = default;
  ~waitList() {
    while (first_ != nullptr) leave(*first_);
  }
  waitList(const waitList&) = delete;
  waitList& operator=(const waitList&) = delete;

  bool empty() const { return first_ == nullptr; }
  // The longest waiting, or null.
  waiter* front() const { return first_; }

  // Puts a waiter that is in no line, and was never woken, at the back.
  void join(waiter& w) {
    w.line_ = this;
    w.previous_ = last_;
    w.next_ = nullptr;
    (last_ != nullptr ? last_->next_ : first_) = &w;
    last_ = &w;
  }

  // Takes a waiter of this line out of it and lets its task go on.
  void wake(waiter& w) {
    leave(w);
    w.woken_ = true;
    w.timer_.cancel();
  }

 private:
  void leave(waiter& w) {
    (w.previous_ != nullptr ? w.previous_->next_ : first_) = w.next_;
    (w.next_ != nullptr ? w.next_->previous_ : last_) = w.previous_;
    w.line_ = nullptr;
    w.previous_ = nullptr;
    w.next_ = nullptr;
  }

  waiter* first_ = nullptr;
  waiter* last_ = nullptr;
};

}  // namespace anthropic
