// How fast a cancel takes hold: the assembled service in this process, over
// loopback to the test hub and the test model, cancels 100 streaming turns
// one after another. Each turn's answer streams three fragments and then
// keeps its connection open, as a model still writing does; once the hub
// has the three fragments, it sends the thread's "agent.cancel". The
// program reports, from the hub's sending of the cancel, the time until the
// model saw its connection closed and until the hub had the turn's "error"
// event, p50 and p99.
//
// A plain program: the figures are whole runs, not a loop that Google
// Benchmark could repeat. The time from the hub's send includes the cancel's
// way over loopback to the service, so it bounds the time from its arrival.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/anthropic/service.hpp"
#include "lib/base/strings.hpp"
#include "testkit/fixtures/loop_thread.hpp"
#include "testkit/servers/hub.hpp"
#include "testkit/servers/model.hpp"
#include "testkit/servers/rest.hpp"

namespace anthropic {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCancels = 100;
constexpr auto kBound = 10s;

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[rank];
}

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The time the hub had read a frame that holds `text`, from frame `from` on.
std::optional<Clock::time_point> frameWith(const testkit::FakeHub& hub, std::size_t from,
                                           const std::string& text) {
  const std::vector<testkit::Frame> frames = hub.frames();
  for (std::size_t i = from; i < frames.size(); ++i) {
    if (frames[i].text.find(text) != std::string::npos) return frames[i].at;
  }
  return std::nullopt;
}

int run() {
  testkit::FakeRest rest;
  rest.answer("GET", "/threads/*/messages", testkit::jsonAnswer("[]"));
  testkit::FakeHub hub(testkit::FakeHub::Options{.http = rest.handler()});
  testkit::FakeModel model(testkit::FakeModel::Options{.keepRequests = false});
  model.setDefault(testkit::StreamReply{.events = testkit::textAnswer({"one ", "two ", "three"}),
                                        .end = testkit::StreamEnd::stall,
                                        .endAfter = 6});
  Config cfg;
  cfg.TradevaneWSURL = hub.busURL();
  cfg.Anthropic.APIKey = "sk-bench";
  testkit::LoopThread loop;
  std::optional<tv::Context> ctx =
      loop.call([&] { return tv::Context::background(loop.executor()).withCancel(); });
  tv::messages::ClientOptions modelOptions{.baseURL = model.baseURL()};
  auto made = loop.spawn(newService(*ctx, cfg, std::move(modelOptions)));
  tv::Result<std::unique_ptr<service>> assembled = made.get();
  if (!assembled) {
    std::fprintf(stderr, "cancel_bench: %s\n", assembled.error().message().c_str());
    return 1;
  }
  std::unique_ptr<service> svc = std::move(*assembled);
  std::future<bool> ran = loop.spawn(svc->run(*ctx));
  if (!hub.waitForFrames(1, kBound)) {
    std::fprintf(stderr, "cancel_bench: the service did not subscribe\n");
    return 1;
  }

  std::vector<double> toClose;
  std::vector<double> toError;
  for (int n = 0; n < kCancels; ++n) {
    const std::string thread = tv::concat("c", n);
    const std::size_t before = hub.frameCount();
    const std::string ask = *tv::json::encode(AgentRequestPayload{"tell me", ""});
    hub.push(
        testkit::FakeHub::envelope("agent.request", "bench", "agent.anthropic." + thread, ask));
    // Thinking, the question and the three fragments.
    if (!hub.waitForFrames(before + 5, kBound)) {
      std::fprintf(stderr, "cancel_bench: turn %d did not stream\n", n);
      return 1;
    }
    const Clock::time_point sent = Clock::now();
    hub.push(testkit::FakeHub::envelope("agent.cancel", "bench", "agent.anthropic." + thread,
                                        std::nullopt));
    // The partial answer and the error.
    if (!model.waitForFinishedReplies(static_cast<std::size_t>(n) + 1, kBound) ||
        !hub.waitForFrames(before + 7, kBound)) {
      std::fprintf(stderr, "cancel_bench: cancel %d did not take hold\n", n);
      return 1;
    }
    const std::optional<Clock::time_point> errorAt =
        frameWith(hub, before, R"({"type":"error","error":"turn cancelled"})");
    if (!errorAt) {
      std::fprintf(stderr, "cancel_bench: no error event for cancel %d\n", n);
      return 1;
    }
    toClose.push_back(microseconds(model.finishTimes().back() - sent));
    toError.push_back(microseconds(*errorAt - sent));
  }

  loop.call([&] { ctx->cancel(); });
  (void)ran.wait_for(kBound);
  loop.call([&] {
    svc.reset();
    ctx.reset();
  });
  std::printf(
      "cancel_bench: %d cancels of streaming turns, from the hub's send of the cancel\n"
      "  to the model's connection closed: p50 %.0f us, p99 %.0f us\n"
      "  to the hub holding the error event: p50 %.0f us, p99 %.0f us\n",
      kCancels, percentile(toClose, 0.5), percentile(toClose, 0.99), percentile(toError, 0.5),
      percentile(toError, 0.99));
  return 0;
}

}  // namespace
}  // namespace anthropic

int main() {
  return anthropic::run();
}
