/*
 * Caps the refusal events waiting for queue room. tell counts a waiter in and spawns its task,
 * waitInLine counts it out when the wait ends, and a refusal beyond the cap goes to noteDropped,
 * which counts it and spaces out the log lines.
 */
#include "cmd/anthropic/refusals.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;

namespace {

// The least time between two log lines of dropped refusals.
constexpr std::chrono::seconds kLogInterval{1};

}  // namespace

refusalLine::refusalLine(std::string name, std::size_t length)
    : name_(std::move(name)), length_(length) {}

void refusalLine::tell(const asio::any_io_executor& executor,
                       std::optional<asio::awaitable<void>> wait) {
  if (!wait) return;
  if (waiting_ >= length_) {
    noteDropped();
    return;
  }
  // Counted here and not in the task, which may run later: a burst of calls would otherwise all
  // see room.
  ++waiting_;
  asio::co_spawn(executor, waitInLine(std::move(*wait)), asio::detached);
}

asio::awaitable<void> refusalLine::waitInLine(asio::awaitable<void> wait) {
  // A destructor does the counting down, so a wait that throws frees its place too.
  struct leaveTheLine {
    std::size_t& waiting;
    ~leaveTheLine() { --waiting; }
  } left{waiting_};
  co_await std::move(wait);
}

void refusalLine::noteDropped() {
  ++dropped_;
  ++droppedUnlogged_;
  const auto now = std::chrono::steady_clock::now();
  // A drop within the interval stays in droppedUnlogged_ and is reported by the next line written,
  // which only a later drop triggers.
  if (lastLogged_ && now - *lastLogged_ < kLogInterval) return;
  lastLogged_ = now;
  tv::logLine(tv::concat(name_, ": busy: refusals not sent: ", droppedUnlogged_, " (", waiting_,
                         " wait for room in the outbound queue)"));
  droppedUnlogged_ = 0;
}

}  // namespace anthropic
