/*
 * Admits turns by counting them in total and per thread, and refuses one when either count has met
 * its limit. admit only reads the shared table; the ticket it returns takes the place when built
 * and gives it back when destroyed. The counts therefore follow ticket lifetimes, and no caller
 * has to release anything.
 */
#include "cmd/anthropic/turnadmission.hpp"

#include "lib/base/strings.hpp"

namespace anthropic {

turnAdmission::ticket::ticket(std::shared_ptr<counts> table, std::string threadID)
    : counts_(std::move(table)), threadID_(std::move(threadID)) {
  ++counts_->inFlight;
  ++counts_->perThread[threadID_];
}

turnAdmission::ticket::~ticket() {
  // A moved-from ticket has a null table, so only the final holder gives the place back.
  if (!counts_) return;
  --counts_->inFlight;
  const auto entry = counts_->perThread.find(threadID_);
  // Erasing at zero keeps every entry at 1 or more; admit's `second - 1` would otherwise wrap
  // round.
  if (entry != counts_->perThread.end() && --entry->second == 0) counts_->perThread.erase(entry);
}

turnAdmission::turnAdmission(std::int64_t maxInFlight, std::int64_t maxWaitingPerThread)
    : maxInFlight_(maxInFlight), maxWaitingPerThread_(maxWaitingPerThread) {}

std::expected<turnAdmission::ticket, turnRefusal> turnAdmission::admit(
    const std::string& threadID) {
  if (maxInFlight_ > 0 && counts_->inFlight >= static_cast<std::uint64_t>(maxInFlight_)) {
    return std::unexpected(turnRefusal{"max_turns_in_flight",
                                       tv::concat("service busy: turns in flight at the limit of ",
                                                  maxInFlight_, " (max_turns_in_flight)")});
  }
  if (maxWaitingPerThread_ > 0) {
    // With a limit of 2, a thread with 3 turns has 2 waiting and is refused; with 2 turns it is
    // admitted.
    const auto entry = counts_->perThread.find(threadID);
    // Of a thread's turns one runs and the rest wait.
    const std::size_t waitingHere = entry == counts_->perThread.end() ? 0 : entry->second - 1;
    if (entry != counts_->perThread.end() &&
        waitingHere >= static_cast<std::uint64_t>(maxWaitingPerThread_)) {
      return std::unexpected(
          turnRefusal{"max_turns_waiting_per_thread",
                      tv::concat("service busy: turns waiting for this thread at the limit of ",
                                 maxWaitingPerThread_, " (max_turns_waiting_per_thread)")});
    }
  }
  return ticket(counts_, threadID);
}

std::size_t turnAdmission::inFlight() const {
  return counts_->inFlight;
}

std::size_t turnAdmission::waiting() const {
  // Each entry stands for one running turn: 5 turns over 2 threads leave 3 waiting.
  return counts_->inFlight - counts_->perThread.size();
}

}  // namespace anthropic
