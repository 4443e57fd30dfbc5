/*
 * Keeps one running total of priced model calls for the current UTC day and refuses new turns once
 * it reaches the limit; reads and additions both roll the day over first, so no timer is needed at
 * midnight.
 */
#include "cmd/anthropic/spend.hpp"

#include <utility>

#include "cmd/anthropic/prices.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace {

std::chrono::sys_days dayOf(std::chrono::system_clock::time_point at) {
  return std::chrono::floor<std::chrono::days>(at);
}

}  // namespace

// now_ must stay declared before day_, which is set by calling it.
dailySpend::dailySpend(double limit, Clock now)
    : limit_(limit), now_(std::move(now)), day_(dayOf(now_())) {}

void dailySpend::rollOver(Day day) const {
  if (day == day_) return;
  day_ = day;
  spent_ = 0;
}

double dailySpend::today() const {
  rollOver(dayOf(now_()));
  return spent_;
}

std::optional<turnRefusal> dailySpend::refusal() const {
  if (limit_ <= 0 || today() < limit_) return std::nullopt;
  return turnRefusal{.setting = "max_spend_per_day", .message = dailySpendRefusalText(limit_)};
}

void dailySpend::modelCallEnded(const modelCallReport& call) {
  if (!call.cost) return;
  // Done before the addition, so a call that ends after midnight counts wholly towards the new
  // day.
  rollOver(dayOf(now_()));
  spent_ += *call.cost;
}

std::string dailySpendRefusalText(double limit) {
  return tv::concat("daily spend limit of $", dollarText(limit), " reached (max_spend_per_day)");
}

}  // namespace anthropic
