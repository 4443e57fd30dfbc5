// Publications through the hub connection to the test hub over loopback, as
// the service makes them while it relays an answer: 100,000 text-delta
// envelopes published as fast as the queue takes them. It reports the CPU
// the service's event loop spends per publication (publish, encoding,
// framing, writing) with one frame per write beside coalesced writes, in the
// same run, and the latency of a lone publication on an idle connection,
// from the call to publish to the hub holding the whole frame.
//
// A plain program: the figures are whole runs, not a loop that Google
// Benchmark could repeat. Each mode runs three times; the median is shown.
#include <time.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/anthropic/conn.hpp"
#include "cmd/anthropic/publications.hpp"
#include "testkit/fixtures/loop_thread.hpp"
#include "testkit/servers/hub.hpp"

namespace anthropic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPublications = 100000;
constexpr int kRounds = 3;
constexpr int kLoneSamples = 200;

constexpr const char* kFragment = "Your open orders on BTC-USD: 3 bids < 5 asks & the spread is ";

Envelope textDelta() {
  Envelope env;
  env.ID = "d0rb1s3mb0a8q0e2sbn0";
  env.Type = "changes";
  env.Version = std::string(kProtocolVersion);
  env.TS = 1765814400123456789;
  env.Source = "anthropic";
  env.Topic = "changes.service.anthropic.t42";
  auto data = encodePayload(agentStreamEvent{"text_delta", kFragment});
  auto payload = encodePayload(ChangesPayload{false, std::move(*data)});
  env.Payload = std::move(*payload);
  return env;
}

// CPU time of the calling thread, in seconds.
double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The envelopes (and their moved-from shells) belong to the caller, so that
// making and freeing them is no part of the figure.
asio::awaitable<void> publishAll(outboundQueue& queue, std::vector<Envelope>& envelopes) {
  for (Envelope& env : envelopes) co_await publishEnvelope(queue, std::move(env));
}

// One service connection to its own test hub, live until destroyed.
class Service {
 public:
  explicit Service(std::size_t writeBatch) {
    Config cfg;
    cfg.TradevaneWSURL = hub.busURL();
    cfg.Name = "anthropic";
    cfg_ = cfg;
    connection_ =
        loop.call([&] { return newConn(queue_, cfg_.Name, nullptr, {.writeBatch = writeBatch}); });
    ctx_ = loop.call([&] { return tv::Context::background(loop.executor()); });
    running_ = loop.spawn(connection_->reconnectLoop(*ctx_, cfg_));
    if (!hub.waitForFrames(1, 20s)) std::fprintf(stderr, "conn_bench: no subscription\n");
  }
  ~Service() {
    loop.call([&] { ctx_->cancel(); });
    running_.wait_for(20s);
    loop.call([&] { connection_.reset(); });
  }

  // Publishes `count` envelopes and waits for the hub to hold them all.
  // Returns the loop's CPU seconds per publication; a hub that does not get
  // them within the bound ends the program.
  double cpuPerPublication(std::size_t count) {
    std::vector<Envelope> envelopes(count, textDelta());
    const std::size_t before = hub.frameCount();
    const double cpuStart = loop.call([&] {
      asio::co_spawn(loop.executor(), publishAll(queue_, envelopes), asio::detached);
      return threadCpuSeconds();
    });
    const Clock::time_point bound = Clock::now() + 120s;
    while (hub.frameCount() < before + count) {
      if (Clock::now() > bound) {
        std::fprintf(stderr, "conn_bench: the hub did not get every publication in time\n");
        std::_Exit(1);
      }
      std::this_thread::sleep_for(2ms);
    }
    const double cpuEnd = loop.call([] { return threadCpuSeconds(); });
    return (cpuEnd - cpuStart) / static_cast<double>(count);
  }

  // Microseconds from the call to publish to the hub holding the frame, for
  // one publication on an otherwise idle connection.
  double loneLatency() {
    const std::size_t before = hub.frameCount();
    const Clock::time_point published = loop.call([&] {
      const Clock::time_point now = Clock::now();
      asio::co_spawn(loop.executor(), publishEnvelope(queue_, textDelta()), asio::detached);
      return now;
    });
    if (!hub.waitForFrames(before + 1, 10s)) return -1;
    const Clock::time_point arrived = hub.frames().back().at;
    return std::chrono::duration<double, std::micro>(arrived - published).count();
  }

  testkit::FakeHub hub;

 private:
  Config cfg_;
  outboundQueue queue_;
  std::unique_ptr<conn> connection_;
  std::optional<tv::Context> ctx_;
  std::future<void> running_;

 public:
  testkit::LoopThread loop;  // last: it stops first
};

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile90(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() * 9 / 10];
}

int run() {
  std::string frame;
  ClientCmd sample{"pub", "", textDelta()};
  (void)encodeCommand(sample, frame);
  std::printf(
      "conn_bench: %zu publications of a %zu-byte text-delta command, CPU of the "
      "service's loop per publication (median of %d runs)\n",
      kPublications, frame.size(), kRounds);

  struct Mode {
    const char* name;
    std::size_t writeBatch;
    std::vector<double> cpu;
  };
  Mode modes[] = {{"one frame per write", 1, {}}, {"coalesced", outboundQueue::kCapacity, {}}};
  for (int round = 0; round < kRounds; ++round) {
    for (Mode& mode : modes) {
      Service service(mode.writeBatch);
      mode.cpu.push_back(service.cpuPerPublication(kPublications));
    }
  }
  for (const Mode& mode : modes) {
    std::printf("  %-20s %6.2f us per publication\n", mode.name, median(mode.cpu) * 1e6);
  }

  // Both connections at once, samples taken in turn, so that the load of
  // the machine weighs on both alike.
  Service oneFrame(1);
  Service coalesced(outboundQueue::kCapacity);
  std::vector<double> latencies[2];
  Service* services[2] = {&oneFrame, &coalesced};
  for (int i = 0; i < kLoneSamples; ++i) {
    // Which goes first alternates: the first after a pause wakes a cold loop.
    for (int turn = 0; turn < 2; ++turn) {
      const int m = (i + turn) % 2;
      latencies[m].push_back(services[m]->loneLatency());
    }
    std::this_thread::sleep_for(2ms);
  }
  for (int m = 0; m < 2; ++m) {
    std::printf("  lone publication, %s: median %.0f us, 90th percentile %.0f us (%d samples)\n",
                modes[m].name, median(latencies[m]), percentile90(latencies[m]), kLoneSamples);
  }
  return 0;
}

}  // namespace
}  // namespace anthropic

int main() {
  return anthropic::run();
}
