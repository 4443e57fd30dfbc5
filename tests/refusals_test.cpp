// The line of refusals over a real outbound queue that is full: refusals
// wait for room up to the line's length, later ones are dropped untold,
// counted and logged at most once a second, and those that waited go out
// once room frees.
#include "cmd/anthropic/refusals.hpp"

#include <gtest/gtest.h>

#include "cmd/anthropic/publications.hpp"
#include "cmd/anthropic/turn.hpp"
#include "support/turn_fakes.hpp"
#include "testkit/fixtures/log_capture.hpp"
#include "testkit/fixtures/loop_thread.hpp"

namespace anthropic {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::milliseconds(10s);

TEST(RefusalLine, RefusalsBeyondTheLineAreDroppedCountedAndLoggedOnce) {
  testkit::LogCapture log;
  Config cfg;
  cfg.Anthropic.APIKey = "k";
  testsupport::TurnFakes fakes;
  outboundQueue queue;
  turnPublications out(queue, "svc", 60);
  agentTurnRunner runner(cfg,
                         {.publisher = out,
                          .thread = fakes.thread,
                          .tools = fakes.tools,
                          .model = fakes.model,
                          .observer = silentTurnObserver()},
                         "", {});
  constexpr std::size_t kLength = 4;
  refusalLine line("svc", kLength);
  testkit::LoopThread loop;

  const turnRefusal busy{"max_turns_in_flight", "service busy"};
  loop.call([&] {
    // One refusal goes in at once while there is room.
    for (std::size_t i = 0; i + 1 < outboundQueue::kCapacity; ++i) {
      std::string command = "filler";
      ASSERT_TRUE(queue.tryPush(command));
    }
    line.tell(loop.executor(), runner.refuse("t0", busy));
    ASSERT_EQ(queue.size(), outboundQueue::kCapacity);
    for (int i = 1; i <= 10; ++i) {
      line.tell(loop.executor(), runner.refuse(tv::concat("t", i), busy));
    }
  });
  // The tasks of the line have started and wait for room.
  ASSERT_TRUE(log.waitForLinesStartingWith("svc: busy: ", 1, kWait));
  const auto counts = [&] {
    return loop.call([&] {
      return std::tuple{line.waiting(), queue.publishersWaiting(), line.dropped()};
    });
  };
  EXPECT_EQ(counts(), std::tuple(kLength, kLength, std::uint64_t{6}));
  EXPECT_EQ(log.linesStartingWith("svc: busy: "),
            std::vector<std::string>{
                "svc: busy: refusals not sent: 1 (4 wait for room in the outbound queue)"})
      << "one line a second";

  // Room frees: the refusals that waited are queued in order, after the one
  // queued at once.
  std::vector<std::string> queued = loop.call([&] {
    queue.removeOldest(outboundQueue::kCapacity - 1);
    std::vector<std::string> left;
    while (queue.size() > 0) {
      const std::span<const std::string> run = queue.oldest(outboundQueue::kCapacity);
      left.insert(left.end(), run.begin(), run.end());
      queue.removeOldest(run.size());
    }
    return left;
  });
  ASSERT_EQ(queued.size(), 1 + kLength);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    EXPECT_NE(queued[i].find(tv::concat(R"("topic":"changes.service.svc.t)", i, "\"")),
              std::string::npos)
        << queued[i];
  }
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::get<0>(counts()) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the line did not empty";
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace
}  // namespace anthropic
