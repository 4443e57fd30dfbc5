// The line of refusals waiting for room in the outbound queue. A request
// refused at a turn limit is told so with one "error" event; while the queue
// is full that event waits for room on a task of its own, and a flood of
// refused requests would make a task each. The line bounds them: a refusal
// that finds it full is dropped untold, counted, and logged at most once a
// second.
//
//   refusalLine refusals(cfg.Name);
//   refusals.tell(executor, runner.refuse(threadID, refusal));
//
// Everything here runs on the service's one event loop; the line must
// outlive the tasks it starts, which end when their event is queued or the
// queue closes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace anthropic {

class refusalLine {
 public:
  // As many refusals as the outbound queue holds commands.
  static constexpr std::size_t kLength = 256;

  explicit refusalLine(std::string name, std::size_t length = kLength);
  refusalLine(const refusalLine&) = delete;
  refusalLine& operator=(const refusalLine&) = delete;

  // Takes the wait for room of one refusal's event (none: it was queued at
  // once) and awaits it on a task of `executor` while fewer than the line's
  // length wait; otherwise drops it, so that its event is never queued, and
  // logs "NAME: busy: refusals not sent: N (M wait for room in the outbound
  // queue)" unless it did within the last second (N counts the refusals
  // dropped since the last such line).
  void tell(const boost::asio::any_io_executor& executor,
            std::optional<boost::asio::awaitable<void>> wait);

  // Refusals waiting for room now.
  std::size_t waiting() const { return waiting_; }
  // Refusals dropped since the start.
  std::uint64_t dropped() const { return dropped_; }

 private:
  boost::asio::awaitable<void> waitInLine(boost::asio::awaitable<void> wait);
  void noteDropped();

  std::string name_;
  std::size_t length_;
  std::size_t waiting_ = 0;
  std::uint64_t dropped_ = 0;
  // Dropped since the last log line, and when that line was written.
  std::uint64_t droppedUnlogged_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastLogged_;
};

}  // namespace anthropic
