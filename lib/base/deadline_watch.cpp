#include "lib/base/deadline_watch.hpp"

#include <utility>

namespace tv {

DeadlineWatch::DeadlineWatch(const boost::asio::any_io_executor& executor,
                             std::function<void()> onExpiry)
    : timer_(executor), onExpiry_(std::move(onExpiry)), gone_(std::make_shared<bool>(false)) {}

DeadlineWatch::~DeadlineWatch() {
  *gone_ = true;
  timer_.cancel();
}

void DeadlineWatch::watch(std::optional<Clock::time_point> deadline) {
  deadline_ = deadline;
  expired_ = false;
  if (!deadline) return;
  if (sleeping_ && timer_.expiry() <= *deadline) return;
  sleepUntil(*deadline);
}

void DeadlineWatch::sleepUntil(Clock::time_point when) {
  sleeping_ = true;
  const std::uint64_t wait = ++wait_;
  timer_.expires_at(when);
  // Only the destructor and a later wait end a wait early: a wait that
  // still counts has run its course.
  timer_.async_wait([this, gone = gone_, wait](const boost::system::error_code&) {
    if (*gone || wait != wait_) return;
    woke();
  });
}

void DeadlineWatch::woke() {
  sleeping_ = false;
  if (!deadline_) return;
  if (Clock::now() < *deadline_) {
    sleepUntil(*deadline_);
    return;
  }
  deadline_.reset();
  expired_ = true;
  onExpiry_();
}

}  // namespace tv
