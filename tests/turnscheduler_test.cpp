// The turn scheduler on its own, with turns that wait until the test lets
// them end: the limits, a thread's turns in arrival order while other
// threads go on, the hand-over after the writes, the table that empties,
// a cancel and what a second request for a busy thread does, and the stop
// that ends running and waiting turns alike.
#include "cmd/anthropic/turnscheduler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/strings.hpp"
#include "testkit/fixtures/loop_thread.hpp"

namespace anthropic {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr auto kWait = 10s;  // bound of every wait

class TurnSchedulerTest : public ::testing::Test {
 protected:
  void make(turnScheduler::Limits limits) {
    scheduler = std::make_unique<turnScheduler>(queue, limits);
    ctx = loop.call([&] { return tv::Context::background(loop.executor()).withCancel(); });
  }

  // Admits a turn of `thread` named `name` and runs it: it records its
  // start, then waits until finish(name) or until its context ends. The
  // future holds "refused: ...", "never started", "ended" or "cancelled".
  std::future<std::string> turn(std::string thread, std::string name) {
    return loop.spawn([](TurnSchedulerTest& t, std::string threadID,
                         std::string turnName) -> asio::awaitable<std::string> {
      auto admitted = t.scheduler->admit(threadID);
      if (!admitted) co_return tv::concat("refused: ", admitted.error().message);
      std::optional<tv::Context> turnCtx = co_await admitted->turn(*t.ctx);
      if (!turnCtx) co_return "never started";
      tv::Result<void> done = co_await t.runBody(turnName, std::move(*turnCtx));
      if (!done) {
        const std::optional<cancelCause> by = admitted->cancelled();
        t.cancelledWith[turnName] =
            tv::concat(done.error().message(), " by ", by ? cancelCauseName(*by) : "nobody");
      }
      co_await admitted->handOver();
      co_return done ? "ended" : "cancelled";
    }(*this, std::move(thread), std::move(name)));
  }

  asio::awaitable<tv::Result<void>> runBody(std::string name, tv::Context turnCtx) {
    started.push_back(name);
    tv::Context finish = turnCtx.withCancel();
    finishers.insert_or_assign(name, finish);
    co_await finish.wait();
    if (turnCtx.done()) co_return tv::fail(turnCtx.error());
    co_return tv::Result<void>{};
  }

  // Ends the turn `name` once it has started.
  void finish(const std::string& name) {
    const auto bound = std::chrono::steady_clock::now() + kWait;
    while (!loop.call([&] { return finishers.contains(name); })) {
      ASSERT_LT(std::chrono::steady_clock::now(), bound) << name << " never started";
      std::this_thread::sleep_for(1ms);
    }
    loop.call([&] { finishers.at(name).cancel(); });
  }

  std::vector<std::string> startedSoFar() {
    return loop.call([&] { return started; });
  }

  bool cancel(const std::string& thread, cancelCause cause) {
    return loop.call([&] { return scheduler->cancel(thread, cause); });
  }

  outboundQueue queue;
  std::vector<std::string> started;  // on the loop
  // By turn: "REASON by CAUSE" of those whose context ended; on the loop.
  std::map<std::string, std::string> cancelledWith;
  testkit::LoopThread loop;          // after what the loop touches: it stops first
  // Contexts go before the loop.
  std::unique_ptr<turnScheduler> scheduler;
  std::optional<tv::Context> ctx;
  std::map<std::string, tv::Context> finishers;

  void TearDown() override {
    if (!scheduler) return;
    auto stopped = loop.spawn(scheduler->stop(kWait));
    ASSERT_EQ(stopped.wait_for(2 * kWait), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
  }
};

TEST_F(TurnSchedulerTest, AThreadsTurnsRunInArrivalOrderAndOtherThreadsDoNotWait) {
  make({.handover = 0ms});
  auto a1 = turn("a", "a1");
  auto a2 = turn("a", "a2");
  auto a3 = turn("a", "a3");
  auto b1 = turn("b", "b1");
  EXPECT_EQ(startedSoFar(), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_EQ(loop.call([&] { return scheduler->inFlight(); }), 4u);
  EXPECT_EQ(loop.call([&] { return scheduler->waiting(); }), 2u);
  EXPECT_EQ(loop.call([&] { return scheduler->runningThreads().size(); }), 2u);

  finish("b1");
  ASSERT_EQ(b1.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(b1.get(), "ended");
  finish("a1");
  ASSERT_EQ(a1.wait_for(kWait), std::future_status::ready);
  finish("a2");
  ASSERT_EQ(a2.wait_for(kWait), std::future_status::ready);
  finish("a3");
  ASSERT_EQ(a3.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(startedSoFar(), (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
  EXPECT_EQ(loop.call([&] { return scheduler->threadCount(); }), 0u) << "the table is empty again";
  EXPECT_EQ(loop.call([&] { return scheduler->inFlight(); }), 0u);
}

TEST_F(TurnSchedulerTest, RequestsBeyondALimitAreRefusedWithTheLimitsName) {
  struct Case {
    turnScheduler::Limits limits;
    std::vector<std::string> threads;  // admitted in order; the last one is refused
    const char* want;
  };
  const Case cases[] = {
      {{.maxInFlight = 2},
       {"a", "b", "c"},
       "refused: service busy: turns in flight at the limit of 2 (max_turns_in_flight)"},
      {{.maxWaitingPerThread = 1},
       {"a", "a", "a"},
       "refused: service busy: turns waiting for this thread at the limit of 1 "
       "(max_turns_waiting_per_thread)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    loop.call([&] {
      started.clear();
      finishers.clear();
    });
    make(c.limits);
    std::vector<std::future<std::string>> turns;
    for (std::size_t i = 0; i < c.threads.size(); ++i) {
      turns.push_back(turn(c.threads[i], tv::concat("t", i)));
    }
    ASSERT_EQ(turns.back().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(turns.back().get(), c.want);
    // The refused request took no place: another thread (or a place freed)
    // goes in.
    for (std::size_t i = 0; i + 1 < c.threads.size(); ++i) finish(tv::concat("t", i));
    for (std::size_t i = 0; i + 1 < c.threads.size(); ++i) {
      ASSERT_EQ(turns[i].wait_for(kWait), std::future_status::ready);
      EXPECT_EQ(turns[i].get(), "ended");
    }
    EXPECT_EQ(loop.call([&] { return scheduler->inFlight(); }), 0u);
    TearDown();
  }
}

TEST_F(TurnSchedulerTest, AThreadIsHandedOnOnceItsTurnsPublicationsAreWritten) {
  make({.handover = 1h});
  // What the first turn published waits in the queue.
  loop.call([&] {
    std::string command = "published";
    ASSERT_TRUE(queue.tryPush(command));
  });
  auto first = turn("a", "a1");
  auto second = turn("a", "a2");
  finish("a1");
  ASSERT_EQ(first.wait_for(100ms), std::future_status::timeout) << "handed on before the write";
  EXPECT_EQ(startedSoFar(), std::vector<std::string>{"a1"});
  loop.call([&] { queue.removeOldest(1); });
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(first.get(), "ended");
  EXPECT_EQ(startedSoFar(), (std::vector<std::string>{"a1", "a2"}));
  finish("a2");
  ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
}

TEST_F(TurnSchedulerTest, TheStopCancelsRunningTurnsAndWaitingOnesNeverStart) {
  make({.handover = 1h});
  auto running = turn("a", "a1");
  auto waiting = turn("a", "a2");
  auto other = turn("b", "b1");
  EXPECT_EQ(startedSoFar(), (std::vector<std::string>{"a1", "b1"}));

  // A turn in its hand-over is let go by the queue's close, as the service does.
  loop.call([&] {
    std::string command = "unwritten";
    ASSERT_TRUE(queue.tryPush(command));
    queue.close();
  });
  auto stopped = loop.spawn(scheduler->stop(kWait));
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(stopped.get()) << "every turn ended";
  EXPECT_EQ(running.get(), "cancelled");
  EXPECT_EQ(other.get(), "cancelled");
  EXPECT_EQ(waiting.get(), "never started");
  EXPECT_EQ(startedSoFar(), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_EQ(turn("c", "c1").get(), "never started") << "nothing starts after the stop";
  EXPECT_EQ(loop.call([&] { return scheduler->threadCount(); }), 0u);
}

TEST_F(TurnSchedulerTest, ACancelEndsTheRunningTurnOnlyAndTheNextOneRuns) {
  make({.handover = 0ms});
  auto a1 = turn("a", "a1");
  auto a2 = turn("a", "a2");
  auto b1 = turn("b", "b1");
  EXPECT_FALSE(cancel("c", cancelCause::request)) << "nothing runs for c";

  EXPECT_TRUE(cancel("a", cancelCause::request));
  ASSERT_EQ(a1.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(a1.get(), "cancelled");
  EXPECT_EQ(loop.call([&] { return cancelledWith; }),
            (std::map<std::string, std::string>{{"a1", "turn cancelled by request"}}));
  // The waiting turn was not touched: it runs now, and another thread's
  // turn still runs.
  finish("a2");
  ASSERT_EQ(a2.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(a2.get(), "ended");
  EXPECT_EQ(b1.wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(cancel("a", cancelCause::request)) << "a's turns have ended";
  finish("b1");
  ASSERT_EQ(b1.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(b1.get(), "ended");
  EXPECT_EQ(startedSoFar(), (std::vector<std::string>{"a1", "b1", "a2"}));
}

// A turn handing its thread over has ended: a cancel then does nothing, to
// it or to the turn waiting behind it; a second cancel changes nothing either.
TEST_F(TurnSchedulerTest, ACancelAfterTheTurnEndedOrASecondCancelDoesNothing) {
  make({.handover = 1h});
  auto a1 = turn("a", "a1");
  auto a2 = turn("a", "a2");
  // What a1 publishes waits in the queue: once ended, a1 holds the thread.
  loop.call([&] {
    std::string command = "published";
    ASSERT_TRUE(queue.tryPush(command));
  });
  EXPECT_TRUE(cancel("a", cancelCause::request));
  EXPECT_FALSE(cancel("a", cancelCause::interrupt)) << "a1 was cancelled already";
  const auto bound = std::chrono::steady_clock::now() + kWait;
  while (loop.call([&] { return scheduler->runningThreads().size(); }) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), bound) << "a1 did not end";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(cancel("a", cancelCause::request)) << "a1 has ended; a2 waits";
  loop.call([&] { queue.removeOldest(1); });
  ASSERT_EQ(a1.wait_for(kWait), std::future_status::ready);
  finish("a2");
  ASSERT_EQ(a2.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(a2.get(), "ended");
  EXPECT_EQ(loop.call([&] { return cancelledWith; }),
            (std::map<std::string, std::string>{{"a1", "turn cancelled by request"}}));
}

TEST_F(TurnSchedulerTest, BusyThreadSaysWhatASecondRequestForARunningThreadDoes) {
  struct Case {
    busyThreadPolicy policy;
    const char* wantSecond;     // the second request's end
    const char* wantFirst;      // the running turn's end
    const char* wantCancelled;  // how the running turn's context ended, if it did
  };
  const Case cases[] = {
      {busyThreadPolicy::queue, "ended", "ended", nullptr},
      {busyThreadPolicy::interrupt, "ended", "cancelled", "turn cancelled by interrupt"},
      {busyThreadPolicy::reject,
       "refused: thread busy: a turn is running (busy_thread: reject)", "ended", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantSecond);
    loop.call([&] {
      started.clear();
      finishers.clear();
      cancelledWith.clear();
    });
    make({.handover = 0ms, .busyThread = c.policy});
    auto first = turn("a", "a1");
    auto second = turn("a", "a2");
    auto other = turn("b", "b1");
    if (c.policy == busyThreadPolicy::reject) {
      ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
      EXPECT_EQ(second.get(), c.wantSecond);
    }
    if (!c.wantCancelled) finish("a1");
    ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(first.get(), c.wantFirst);
    if (c.policy != busyThreadPolicy::reject) {
      finish("a2");
      ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
      EXPECT_EQ(second.get(), c.wantSecond);
    }
    // Another thread's turn is not busy for anyone.
    EXPECT_EQ(other.wait_for(0ms), std::future_status::timeout);
    finish("b1");
    ASSERT_EQ(other.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(other.get(), "ended");
    const std::map<std::string, std::string> cancelled = loop.call([&] { return cancelledWith; });
    if (c.wantCancelled) {
      EXPECT_EQ(cancelled, (std::map<std::string, std::string>{{"a1", c.wantCancelled}}));
    } else {
      EXPECT_TRUE(cancelled.empty());
    }
    // Once the thread's turns have ended, a request for it runs.
    auto later = turn("a", "a3");
    finish("a3");
    ASSERT_EQ(later.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(later.get(), "ended");
    TearDown();
  }
}

TEST_F(TurnSchedulerTest, TheStopsFirstHalfCancelsTheRunningTurnsAndWaitsForThemToEnd) {
  make({.handover = 1h});
  auto a1 = turn("a", "a1");
  auto a2 = turn("a", "a2");
  auto b1 = turn("b", "b1");
  auto none = loop.spawn(scheduler->waitUntilNoneRunning(std::chrono::steady_clock::now() + 50ms));
  ASSERT_EQ(none.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(none.get()) << "two turns run";

  // What the turns publish stays unwritten: they hold their threads, ended.
  loop.call([&] {
    std::string command = "unwritten";
    ASSERT_TRUE(queue.tryPush(command));
  });
  auto ended = loop.spawn([](turnScheduler& turns) -> asio::awaitable<bool> {
    turns.beginStop();
    co_return co_await turns.waitUntilNoneRunning(std::chrono::steady_clock::now() + kWait);
  }(*scheduler));
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(ended.get()) << "the cancelled turns ended";
  EXPECT_EQ(loop.call([&] { return cancelledWith; }),
            (std::map<std::string, std::string>{{"a1", "service stopping by stop"},
                                                {"b1", "service stopping by stop"}}));
  EXPECT_EQ(turn("c", "c1").get(), "never started") << "nothing starts after the stop began";
  loop.call([&] { queue.close(); });
  EXPECT_EQ(a2.get(), "never started");
  EXPECT_EQ(a1.get(), "cancelled");
  EXPECT_EQ(b1.get(), "cancelled");
  EXPECT_EQ(startedSoFar(), (std::vector<std::string>{"a1", "b1"}));
}

}  // namespace
}  // namespace anthropic
