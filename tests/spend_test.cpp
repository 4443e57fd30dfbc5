// The day's spend and its limit: a request is refused once the calls of the
// UTC day have cost the limit, with the text that names it; the count starts
// again at midnight UTC; calls that were not priced count nothing. The clock
// is the test's.
#include "cmd/anthropic/spend.hpp"

#include <gtest/gtest.h>

namespace anthropic {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;

// A clock the test moves; it starts at 2027-01-04 23:59:00 UTC.
struct SetClock {
  system_clock::time_point now =
      sys_days(std::chrono::year(2027) / 1 / 4) + std::chrono::hours(23) + std::chrono::minutes(59);
  dailySpend::Clock clock() {
    return [this] { return now; };
  }
};

modelCallReport pricedCall(double dollars) {
  modelCallReport call;
  call.cost = dollars;
  return call;
}

TEST(DailySpend, RefusesOnceTheDaysCallsHaveCostTheLimit) {
  SetClock time;
  dailySpend spend(0.5, time.clock());
  EXPECT_FALSE(spend.refusal());
  spend.modelCallEnded(pricedCall(0.25));
  EXPECT_DOUBLE_EQ(spend.today(), 0.25);
  EXPECT_FALSE(spend.refusal()) << "below the limit";

  modelCallReport unpriced;
  unpriced.unpriced = true;
  spend.modelCallEnded(unpriced);
  spend.modelCallEnded(modelCallReport{});
  EXPECT_DOUBLE_EQ(spend.today(), 0.25) << "a call without a cost adds nothing";

  spend.modelCallEnded(pricedCall(0.25));
  const std::optional<turnRefusal> refused = spend.refusal();
  ASSERT_TRUE(refused) << "at the limit";
  EXPECT_EQ(refused->setting, "max_spend_per_day");
  EXPECT_EQ(refused->message, "daily spend limit of $0.5 reached (max_spend_per_day)");

  // A turn that was running goes on spending, and is counted.
  spend.modelCallEnded(pricedCall(1));
  EXPECT_DOUBLE_EQ(spend.today(), 1.5);
  EXPECT_TRUE(spend.refusal());
}

TEST(DailySpend, TheCountStartsAgainAtMidnightUTC) {
  SetClock time;
  dailySpend spend(2, time.clock());
  spend.modelCallEnded(pricedCall(3));
  ASSERT_TRUE(spend.refusal());

  time.now += 59s;  // 23:59:59
  EXPECT_TRUE(spend.refusal());
  EXPECT_DOUBLE_EQ(spend.today(), 3);

  time.now += 1s;  // midnight
  EXPECT_FALSE(spend.refusal());
  EXPECT_DOUBLE_EQ(spend.today(), 0);

  // A call that ends on the new day counts for it.
  spend.modelCallEnded(pricedCall(1.5));
  EXPECT_DOUBLE_EQ(spend.today(), 1.5);
  time.now += 24h;
  spend.modelCallEnded(pricedCall(0.5));
  EXPECT_DOUBLE_EQ(spend.today(), 0.5) << "the day before is not carried over";
}

TEST(DailySpend, WithoutALimitNothingIsRefused) {
  for (const double limit : {0.0, -1.0}) {
    SetClock time;
    dailySpend spend(limit, time.clock());
    spend.modelCallEnded(pricedCall(1000));
    EXPECT_FALSE(spend.refusal()) << limit;
    EXPECT_DOUBLE_EQ(spend.today(), 1000) << "still counted for spend_today";
  }
  EXPECT_EQ(dailySpendRefusalText(5), "daily spend limit of $5 reached (max_spend_per_day)");
  EXPECT_EQ(dailySpendRefusalText(12.75),
            "daily spend limit of $12.75 reached (max_spend_per_day)");
}

}  // namespace
}  // namespace anthropic
