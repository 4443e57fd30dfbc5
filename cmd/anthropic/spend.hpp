// The day's spend on the model and its limit, `max_spend_per_day`: the
// dollars of every priced model call since the current UTC day began, and
// whether a request that arrives now may still start a turn.
//
//   dailySpend spend(cfg.MaxSpendPerDay);                // the system's clock
//   if (std::optional<turnRefusal> refused = spend.refusal()) { ...tell the thread... }
//
// It hears the calls' costs as a turn observer does. The count starts at
// zero with the process and again at each UTC midnight: it survives nothing
// but the process. A call is counted when it ends, so the turns running
// when the limit is reached finish, and what they spend counts too.
// Everything runs on the service's one event loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/anthropic/turnobserver.hpp"
#include "cmd/anthropic/turnscheduler.hpp"

namespace anthropic {

class dailySpend final : public turnObserver {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `limit` in US dollars, 0 or less for none; `now` tells the time (tests
  // set it).
  explicit dailySpend(double limit, Clock now = &std::chrono::system_clock::now);

  // The dollars spent since the current UTC day began.
  double today() const;

  // Why a request that arrives now starts no turn: the day's spend has
  // reached the limit ("daily spend limit of $5 reached
  // (max_spend_per_day)"). Nothing without a limit or below it.
  std::optional<turnRefusal> refusal() const;

  void modelCallEnded(const modelCallReport& call) override;
  void turnStarted(turnID, std::string_view) override {}
  void turnEnded(turnID, std::string_view, turnOutcome, const turnUsage&) override {}
  void turnRefused(std::string_view) override {}
  void modelRetrying(unsigned) override {}
  void toolCallEnded(const toolCallReport&) override {}

 private:
  using Day = std::chrono::sys_days;
  // Starts the count again when a new UTC day has begun.
  void rollOver(Day day) const;

  double limit_;
  Clock now_;
  mutable Day day_;
  mutable double spent_ = 0;
};

// The refusal's text for a limit: "daily spend limit of $N reached
// (max_spend_per_day)", N in its shortest form (5, 2.5, 0.01).
std::string dailySpendRefusalText(double limit);

}  // namespace anthropic
