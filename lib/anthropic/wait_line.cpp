/*
 * Keeps waiting calls in a doubly linked list threaded through the waiters themselves, and uses
 * each waiter's timer as its wake signal.
 */
#include "lib/anthropic/wait_line.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tv::messages {

namespace asio = boost::asio;

WaitLine::Waiter::Waiter(WaitLine& line, const asio::any_io_executor& executor)
    : line_(&line), previous_(line.last_), timer_(executor) {
  (line.last_ != nullptr ? line.last_->next_ : line.first_) = this;
  line.last_ = this;
  ++line.size_;
}

void WaitLine::Waiter::leave() {
  if (line_ == nullptr) return;
  // Clearing `line_` first makes a second call, such as the destructor's after an explicit leave,
  // do nothing.
  WaitLine& line = *std::exchange(line_, nullptr);
  (previous_ != nullptr ? previous_->next_ : line.first_) = next_;
  (next_ != nullptr ? next_->previous_ : line.last_) = previous_;
  --line.size_;
  const bool wasFirst = previous_ == nullptr;
  previous_ = nullptr;
  next_ = nullptr;
  if (wasFirst) line.wakeFirst();
}

void WaitLine::Waiter::wake() {
  // Cancelling reaches only a wait already pending; the flag keeps a wake that comes earlier.
  woken_ = true;
  timer_.cancel();
}

asio::awaitable<bool> WaitLine::Waiter::wait(const Context& ctx, Clock::time_point until) {
  if (!std::exchange(woken_, false)) {
    timer_.expires_at(until);
    (void)co_await ctx.run(timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
    woken_ = false;
  }
  co_return !ctx.done();
}

}  // namespace tv::messages
