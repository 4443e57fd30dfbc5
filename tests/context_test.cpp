// The context is every task's stop signal: these tests pin down how it ends,
// how the end reaches children and waiters, and how run() races an operation.
#include "lib/base/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace tv {
namespace {

// Runs the loop until `finished` or a bound passes, so a broken context
// fails the test instead of hanging it.
void runUntil(net::io_context& io, const bool& finished) {
  // The bound is far above the longest finite wait these tests need (20 ms), so a slow machine
  // does not trip it.
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (!finished && std::chrono::steady_clock::now() < bound) {
    // Runs on the calling thread in short slices, so the coroutine that sets the flag runs inside
    // this call and the flag is read again between slices.
    io.run_for(10ms);
    // An io_context that runs out of work is left stopped, and run_for() then returns at once
    // without running handlers until restart() is called.
    if (io.stopped()) io.restart();
  }
  // A fatal assertion returns from this helper alone; the calling test goes on to its own checks.
  ASSERT_TRUE(finished) << "the loop did not finish within 10 s";
}

// The awaitable is lazy: the timer is not created until something awaits or spawns it. If the wait
// is cancelled, use_awaitable turns the error into an exception and the answer is not returned.
net::awaitable<int> sleepThenAnswer(std::chrono::milliseconds delay, int answer) {
  net::steady_timer timer(co_await net::this_coro::executor, delay);
  co_await timer.async_wait(net::use_awaitable);
  co_return answer;
}

TEST(Context, CancelEndsContextAndChildrenWithCancelled) {
  net::io_context io;
  Context root = Context::background(io.get_executor());
  Context child = root.withCancel();
  // Two levels down, so the root's cancel has to pass through the child to arrive here. The 1 h
  // deadline must not change the reason it ends with.
  Context grandchild = child.withTimeout(1h);
  EXPECT_FALSE(grandchild.done());

  root.cancel();
  // The loop has not run, so cancel() itself must have ended all three. The braced list holds
  // copies, which shows that a copy reports the same end.
  for (const Context& c : {root, child, grandchild}) {
    ASSERT_TRUE(c.done());
    EXPECT_TRUE(c.error().is(ErrorKind::cancelled));
  }
  root.cancel();  // a second cancel changes nothing
  EXPECT_TRUE(root.error().is(ErrorKind::cancelled));
}

TEST(Context, ACancelsReasonReachesTheChildrenAndTheFirstReasonStays) {
  net::io_context io;
  Context root = Context::background(io.get_executor());
  Context child = root.withCancel();
  child.cancel("turn cancelled");
  // Made after the cancel, so it has to take the reason from its ended parent instead of being
  // told of it.
  Context later = child.withCancel();
  for (const Context& c : {child, later}) {
    ASSERT_TRUE(c.done());
    EXPECT_TRUE(c.error().is(ErrorKind::cancelled));
    EXPECT_EQ(c.error().message(), "turn cancelled");
  }
  child.cancel("service stopping");
  // The root is cancelled without a reason, so it gets the default message, while the child,
  // already ended, keeps its own.
  root.cancel();
  EXPECT_EQ(child.error().message(), "turn cancelled") << "a later cancel changes nothing";
  EXPECT_EQ(root.error().message(), "context canceled");
}

TEST(Context, ChildCancelLeavesParentRunning) {
  net::io_context io;
  Context root = Context::background(io.get_executor());
  Context child = root.withCancel();
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(root.done());
  // A fresh child shows that the root passes on nothing from the sibling that ended.
  EXPECT_FALSE(root.withCancel().done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  net::io_context io;
  Context root = Context::background(io.get_executor());
  Context limited = root.withTimeout(20ms);
  bool finished = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        // This wait resumes when the deadline passes, which needs the loop to be running.
        co_await limited.wait();
        finished = true;
      },
      net::detached);
  runUntil(io, finished);
  EXPECT_TRUE(limited.error().is(ErrorKind::deadline_exceeded));
  EXPECT_FALSE(root.done());
}

TEST(Context, PassedOrZeroDeadlineEndsAtOnce) {
  net::io_context io;
  Context root = Context::background(io.get_executor());
  // No loop runs here: the context must be done when withTimeout() returns, not after a timer
  // handler.
  for (auto timeout : {0ms, -5ms}) {
    Context limited = root.withTimeout(timeout);
    ASSERT_TRUE(limited.done());
    EXPECT_TRUE(limited.error().is(ErrorKind::deadline_exceeded));
  }
}

TEST(Context, TimeoutArithmeticSaturates) {
  net::io_context io;
  Context root = Context::background(io.get_executor());
  Context forever = root.withTimeout(Context::Clock::duration::max());
  EXPECT_FALSE(forever.done()) << "a huge timeout wrapped into the past";
  EXPECT_FALSE(forever.deadline().has_value()) << "a timeout past the clock's end is no deadline";
  // Half the range still fits after the current time, about 146 years ahead on a nanosecond clock,
  // so it must not be taken for a past deadline.
  Context almostForever = root.withTimeout(Context::Clock::duration::max() / 2);
  EXPECT_FALSE(almostForever.done());

  // Here the unit conversion overflows, before anything is added: the largest 64-bit millisecond
  // count times 1,000,000 wraps to -1,000,000 ns, which is 1 ms in the past.
  Context fromMilliseconds = root.withTimeout(std::chrono::milliseconds::max());
  EXPECT_FALSE(fromMilliseconds.done()) << "the conversion to the clock's unit wrapped";
  EXPECT_FALSE(fromMilliseconds.deadline().has_value());

  Context past = root.withTimeout(Context::Clock::duration::min());
  ASSERT_TRUE(past.done());
  EXPECT_TRUE(past.error().is(ErrorKind::deadline_exceeded));
  EXPECT_TRUE(root.withTimeout(std::chrono::milliseconds::min()).done());
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  net::io_context io;
  Context root = Context::background(io.get_executor());
  Context outer = root.withTimeout(1s);
  Context inner = outer.withTimeout(1h);
  ASSERT_TRUE(inner.deadline().has_value());
  // The child asks for 1 h but gets the parent's deadline 1 s ahead, the very same time point.
  EXPECT_EQ(*inner.deadline(), *outer.deadline());
  EXPECT_FALSE(root.deadline().has_value());
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  net::io_context io;
  Context root = Context::background(io.get_executor());
  root.cancel();
  Context child = root.withTimeout(1h);
  ASSERT_TRUE(child.done());
  // The parent's reason counts, not the child's own deadline, which is still an hour away.
  EXPECT_TRUE(child.error().is(ErrorKind::cancelled));
}

TEST(Context, OnDoneRunsOnceAndNotAfterReset) {
  net::io_context io;
  Context root = Context::background(io.get_executor());
  int kept = 0, dropped = 0;
  // The registration is held in a variable because destroying it unregisters the callback.
  ContextRegistration keep = root.onDone([&] { ++kept; });
  ContextRegistration drop = root.onDone([&] { ++dropped; });
  drop.reset();
  root.cancel();
  root.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  // Nothing cancels after this line, so the count can come from onDone() alone.
  ContextRegistration afterEnd = root.onDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "a callback registered on an ended context runs at once";
}

TEST(Context, ACallbackUnregisteredByAnEarlierOneDoesNotRun) {
  net::io_context io;
  Context root = Context::background(io.get_executor());
  // The first callback destroys the object that holds the second one's
  // registration (and that the second one would use).
  struct Watcher {
    ContextRegistration registration;
  };
  int firstCalls = 0;
  int secondCalls = 0;
  auto watcher = std::make_unique<Watcher>();
  // This callback must be registered first: the test relies on callbacks running in the order of
  // registration.
  ContextRegistration first = root.onDone([&] {
    ++firstCalls;
    // Destroys the second registration while cancel() is still working through the callbacks, so
    // cancel() must not run from a list it took beforehand without checking it again.
    watcher.reset();
  });
  watcher->registration = root.onDone([&] { ++secondCalls; });
  root.cancel();
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 0) << "a callback unregistered during the same end ran";
}

TEST(Context, RunReturnsTheOperationsValueWhenItWins) {
  net::io_context io;
  Context root = Context::background(io.get_executor());
  bool finished = false;
  // Starts as a failure, so a result that was not assigned cannot pass.
  Result<int> got = fail("not run");
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        got = co_await root.run(sleepThenAnswer(1ms, 42));
        finished = true;
      },
      net::detached);
  runUntil(io, finished);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, 42);
}

TEST(Context, RunCancelsTheOperationWhenTheContextEnds) {
  net::io_context io;
  Context root = Context::background(io.get_executor());
  Context limited = root.withTimeout(10ms);
  bool finished = false;
  // Starts as a success, the reverse of the test above, so the failure has to come from run().
  Result<int> got = 0;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        // The operation would take an hour, so run() has to cut it short at 10 ms to finish within
        // the loop's bound.
        got = co_await limited.run(sleepThenAnswer(1h, 42));
        finished = true;
      },
      net::detached);
  runUntil(io, finished);
  ASSERT_FALSE(got.has_value());
  // The caller sees why the context ended, not the aborted wait of the cancelled timer.
  EXPECT_TRUE(got.error().is(ErrorKind::deadline_exceeded));
}

TEST(Context, RunFlattensResultOperations) {
  net::io_context io;
  Context root = Context::background(io.get_executor());
  bool finished = false;
  Result<int> got = 0;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        // The operation yields a Result itself; run() hands back that Result<int> rather than one
        // wrapped in another, so its failure reads as the run's own.
        got =
            co_await root.run([]() -> net::awaitable<Result<int>> { co_return fail("refused"); }());
        finished = true;
      },
      net::detached);
  runUntil(io, finished);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "refused");
}

TEST(Context, RunReturnsAnExceptionAsAFailureAtOnce) {
  net::io_context io;
  // No deadline: a run that waited for the context's end would never return.
  Context root = Context::background(io.get_executor());
  bool finished = false;
  Result<int> thrown = 0;
  Result<void> systemError;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        thrown = co_await root.run([]() -> net::awaitable<int> {
          throw std::runtime_error("boom");
          // Not reached, but it makes the lambda a coroutine. Without it the throw would happen
          // while the argument is evaluated, before run() is entered.
          co_return 1;
        }());
        // Unlike the first operation, this one throws after it has been suspended and resumed by
        // the loop.
        systemError = co_await root.run([]() -> net::awaitable<void> {
          net::steady_timer timer(co_await net::this_coro::executor, 1ms);
          co_await timer.async_wait(net::use_awaitable);
          throw boost::system::system_error(make_error_code(boost::system::errc::timed_out));
        }());
        finished = true;
      },
      net::detached);
  runUntil(io, finished);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message(), "exception: boom");
  ASSERT_FALSE(systemError.has_value());
  // The kind comes from the timed_out error code, since the context has no deadline of its own.
  EXPECT_TRUE(systemError.error().is(ErrorKind::deadline_exceeded))
      << systemError.error().message();
  // A failed operation ends its run, not the context it ran under.
  EXPECT_FALSE(root.done());
}

}  // namespace
}  // namespace tv
