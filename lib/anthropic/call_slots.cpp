/*
 * Counts calls in flight against limit_ and queues late ones on line_; giving back a counted slot
 * wakes the first waiter.
 */
#include "lib/anthropic/call_slots.hpp"

#include <boost/asio/this_coro.hpp>

namespace tv::messages {

namespace asio = boost::asio;

std::optional<CallSlots::Slot> CallSlots::tryTake() {
  if (limit_ == 0) return Slot();
  if (!line_.empty() || inFlight_ >= limit_) return std::nullopt;
  ++inFlight_;
  return Slot(this);
}

asio::awaitable<Result<CallSlots::Slot>> CallSlots::take(Context ctx) {
  WaitLine::Waiter me(line_, co_await asio::this_coro::executor);
  // Being woken promises nothing, so place and count are tested again each time.
  for (;;) {
    if (me.first() && inFlight_ < limit_) {
      ++inFlight_;
      me.leave();
      co_return Slot(this);
    }
    if (!co_await me.wait(ctx)) co_return fail(ctx.error());
  }
}

void CallSlots::giveBack() {
  --inFlight_;
  line_.wakeFirst();
}

}  // namespace tv::messages
