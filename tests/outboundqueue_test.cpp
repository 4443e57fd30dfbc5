// The outbound queue on its own, without a socket: order, room and the
// line of publishers, the writer's view of the oldest commands across the
// ring's end, waiting for the writes, and the close that lets every waiter
// go.
#include "cmd/anthropic/outboundqueue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <future>
#include <string>
#include <vector>

#include "lib/base/strings.hpp"
#include "testkit/fixtures/loop_thread.hpp"

namespace anthropic {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr auto kWait = 10s;  // bound of every wait

class OutboundQueueTest : public ::testing::Test {
 protected:
  // Pushes `command` on a task of its own; the future ends when it is queued.
  std::future<void> pushLater(std::string command) {
    return loop.spawn(queue.push(std::move(command)));
  }

  // Fills the queue to its capacity with "c0", "c1", ...
  void fill() {
    loop.call([&] {
      // An ASSERT that fails here leaves only this lambda, not the test, so the test would go on
      // with a queue that is not full.
      for (std::size_t i = 0; i < outboundQueue::kCapacity; ++i) {
        std::string command = tv::concat("c", i);
        ASSERT_TRUE(queue.tryPush(command));
        EXPECT_TRUE(command.empty()) << "the queue takes the command";
      }
    });
  }

  // Takes every command the writer would, in order, removing them.
  std::vector<std::string> drain() {
    return loop.call([&] {
      std::vector<std::string> taken;
      while (queue.size() > 0) {
        // oldest gives one stretch of adjacent commands, which can be shorter than asked for when
        // the queue wraps around, hence the loop. The span points into the queue, so the commands
        // are copied before removeOldest.
        const std::span<const std::string> run = queue.oldest(outboundQueue::kCapacity);
        taken.insert(taken.end(), run.begin(), run.end());
        queue.removeOldest(run.size());
      }
      return taken;
    });
  }

  outboundQueue queue;
  testkit::LoopThread loop;  // after what the loop touches: it stops first
};

TEST_F(OutboundQueueTest, APublisherWaitsWhileItIsFullAndPublishersKeepTheirOrder) {
  fill();
  std::string refused = "late";
  EXPECT_FALSE(loop.call([&] { return queue.tryPush(refused); }));
  EXPECT_EQ(refused, "late") << "a refused command is left to its publisher";

  auto first = pushLater("w1");
  auto second = pushLater("w2");
  // The short wait shows that w1 is held; the count after it shows that w2 stands in line as well.
  ASSERT_EQ(first.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(loop.call([&] { return queue.publishersWaiting(); }), 2u);
  // While publishers wait, a new one may not overtake them, room or not.
  loop.call([&] { queue.removeOldest(1); });
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  // By now w1 has taken the one free place, and w2 is still waiting for the next.
  std::string overtaking = "x";
  EXPECT_FALSE(loop.call([&] { return queue.tryPush(overtaking); }));
  loop.call([&] { queue.removeOldest(1); });
  ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(loop.call([&] { return queue.publishersWaiting(); }), 0u);

  // Of the 256 commands c0 and c1 were removed and w1 and w2 took their room, so the queue is full
  // again and runs from c2 to c255, then w1, w2.
  const std::vector<std::string> taken = drain();
  ASSERT_EQ(taken.size(), outboundQueue::kCapacity);
  EXPECT_EQ(taken.front(), "c2");
  EXPECT_EQ(taken[taken.size() - 2], "w1");
  EXPECT_EQ(taken.back(), "w2");
}

TEST_F(OutboundQueueTest, TheOldestRunEndsAtTheRingsEndAndTheNextGivesTheRest) {
  fill();
  // The writer sends 250, then 10 more are queued: they wrap around.
  loop.call([&] {
    // c250 to c255 stay in the last six places of the ring of 256, and n0 to n9 go into its first
    // ten, so 16 commands are queued in two stretches.
    queue.removeOldest(250);
    for (int i = 0; i < 10; ++i) {
      std::string command = tv::concat("n", i);
      ASSERT_TRUE(queue.tryPush(command));
    }
  });
  const auto first = loop.call([&] {
    const std::span<const std::string> run = queue.oldest(100);
    return std::vector<std::string>(run.begin(), run.end());
  });
  ASSERT_EQ(first.size(), 6u) << "the run stops at the end of the ring";
  EXPECT_EQ(first.front(), "c250");
  EXPECT_EQ(first.back(), "c255");
  const auto limited = loop.call([&] { return queue.oldest(2).size(); });
  EXPECT_EQ(limited, 2u);
  loop.call([&] { queue.removeOldest(6); });
  const std::vector<std::string> rest = drain();
  ASSERT_EQ(rest.size(), 10u);
  EXPECT_EQ(rest.front(), "n0");
  EXPECT_EQ(rest.back(), "n9");
}

TEST_F(OutboundQueueTest, WaitingForTheWritesEndsWhenTheyLeaveAtTheDeadlineOrAtTheClose) {
  const auto waitFor = [&](std::chrono::milliseconds limit) {
    // The lambda captures nothing and gets the queue and the limit as arguments: the coroutine's
    // frame keeps its parameters, while captures would die with the temporary lambda.
    return loop.spawn(
        [](outboundQueue& q, std::chrono::milliseconds bound) -> asio::awaitable<bool> {
          co_return co_await q.waitUntilWritten(std::chrono::steady_clock::now() + bound);
        }(queue, limit));
  };
  // One hour is far beyond kWait, so a wait that ends in time was ended by the queue and not by
  // its deadline.
  auto empty = waitFor(1h);
  ASSERT_EQ(empty.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(empty.get()) << "nothing queued, nothing to wait for";

  loop.call([&] {
    std::string a = "a", b = "b";
    ASSERT_TRUE(queue.tryPush(a));
    ASSERT_TRUE(queue.tryPush(b));
  });
  auto bounded = waitFor(20ms);
  ASSERT_EQ(bounded.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(bounded.get());

  auto both = waitFor(1h);
  loop.call([&] { queue.removeOldest(1); });
  EXPECT_EQ(both.wait_for(50ms), std::future_status::timeout) << "one of two is still queued";
  // A command queued after the wait began is not waited for.
  loop.call([&] {
    std::string c = "c";
    ASSERT_TRUE(queue.tryPush(c));
    queue.removeOldest(1);
  });
  ASSERT_EQ(both.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(both.get());

  // c is still queued, so this wait has something to wait for until the close.
  auto unwritten = waitFor(1h);
  loop.call([&] { queue.close(); });
  ASSERT_EQ(unwritten.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(unwritten.get()) << "the close ends the wait, unwritten";
}

// The close keeps what was queued: all 256 commands can still be drained, ending in c255. Neither
// w, whose publisher is let go, nor later, for which tryPush reports true although the queue is
// full, is among them.
TEST_F(OutboundQueueTest, TheCloseLetsWaitingPublishersGoAndDropsWhatComesLater) {
  fill();
  auto waiting = pushLater("w");
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  loop.call([&] { queue.close(); });
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  std::string later = "later";
  EXPECT_TRUE(loop.call([&] { return queue.tryPush(later); })) << "taken, and dropped";
  const std::vector<std::string> taken = drain();
  ASSERT_EQ(taken.size(), outboundQueue::kCapacity);
  EXPECT_EQ(taken.back(), tv::concat("c", outboundQueue::kCapacity - 1));
}

TEST_F(OutboundQueueTest, TheWriterWakesForACommandOrForTheEndOfItsContext) {
  const tv::Context live =
      loop.call([&] { return tv::Context::background(loop.executor()).withCancel(); });
  auto woken = loop.spawn(queue.waitForCommands(live));
  ASSERT_EQ(woken.wait_for(50ms), std::future_status::timeout);
  loop.call([&] {
    std::string command = "c";
    ASSERT_TRUE(queue.tryPush(command));
  });
  ASSERT_EQ(woken.wait_for(kWait), std::future_status::ready);

  // The queue has to be empty again, or the second wait would end at once on the command left from
  // the first.
  loop.call([&] { queue.removeOldest(1); });
  auto ended = loop.spawn(queue.waitForCommands(live));
  ASSERT_EQ(ended.wait_for(50ms), std::future_status::timeout);
  loop.call([&] { live.cancel(); });
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
}

TEST_F(OutboundQueueTest, SmallWrittenCommandsLendTheirStorageToTheNext) {
  const auto [reused, fresh] = loop.call([&] {
    // 100 characters are too many for the string's built-in buffer, so they are on the heap and
    // keep their address when the string is moved. A short string's data would move with the
    // object, and comparing addresses would show nothing.
    std::string small(100, 's');
    const char* storage = small.data();
    EXPECT_TRUE(queue.tryPush(small));
    queue.removeOldest(1);
    std::string buffer = queue.commandBuffer();
    const bool same = buffer.data() == storage && buffer.empty();
    // A large command's storage is given back.
    std::string large(64 * 1024, 'l');
    EXPECT_TRUE(queue.tryPush(large));
    queue.removeOldest(1);
    // buffer still owns the small command's storage, so this second buffer cannot be that one; a
    // capacity of 64 KiB or more would mean that the large storage was kept.
    return std::pair{same, queue.commandBuffer().capacity()};
  });
  EXPECT_TRUE(reused);
  EXPECT_LT(fresh, 64u * 1024) << "the large command's storage was kept";
}

}  // namespace
}  // namespace anthropic
