// What keeping a turn's request within the model's context costs, per turn:
// the history rebuilt from the stored envelopes as every turn rebuilds it,
// alone (trimmed by count, as before the size rule) and with the size rule
// (every message measured, the thread's cut points found, the request fitted
// to the budget). Three threads: a small one (three turns, 300-byte tool
// outputs), 40 messages with 256 KiB outputs, and a long day (300 turns,
// 4 KiB outputs, the count rule keeping 40). Items are turns.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cmd/anthropic/contextbudget.hpp"
#include "cmd/anthropic/history.hpp"
#include "cmd/anthropic/wire.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace {

using namespace anthropic;

struct Thread {
  std::size_t turns;
  std::size_t outputBytes;
};
constexpr Thread kThreads[] = {{3, 300}, {10, 256 * 1024}, {300, 4096}};
constexpr std::int64_t kMaxHistoryMessages = 40;

Envelope stored(std::string type, std::string payload) {
  Envelope env;
  env.Type = std::move(type);
  env.Payload = tv::json::Raw{std::move(payload)};
  return env;
}

// Each turn a question, an answer calling a tool, its output (indented JSON
// as the tools render it) and the final answer.
std::vector<Envelope> storedThread(const Thread& shape) {
  std::string output = "[\n";
  while (output.size() < shape.outputBytes) {
    output += R"(  {"id": "ord-7", "symbol": "BTC-USD", "price": 61000.5, "qty": 2},)";
    output += "\n";
  }
  output.resize(shape.outputBytes);
  std::vector<Envelope> envs;
  for (std::size_t n = 0; n < shape.turns; ++n) {
    envs.push_back(stored("agent.message", *tv::json::encode(AgentMessagePayload{
                                               "user", tv::concat("What about order ", n, "?")})));
    envs.push_back(stored("agent.message",
                          *tv::json::encode(AgentMessagePayload{"assistant", "Let me look."})));
    envs.push_back(
        stored("agent.tool_call", *tv::json::encode(AgentToolCallPayload{
                                      "get_order_history", tv::concat("toolu_", n),
                                      tv::json::Raw{R"({"order_id":"ord-7"})"}, output, ""})));
    envs.push_back(stored("agent.message", *tv::json::encode(AgentMessagePayload{
                                               "assistant", "It was filled at 61000.5."})));
  }
  return envs;
}

const std::vector<Envelope>& thread(std::int64_t index) {
  static const std::vector<Envelope> threads[] = {
      storedThread(kThreads[0]), storedThread(kThreads[1]), storedThread(kThreads[2])};
  return threads[index];
}

void RebuildByCount(benchmark::State& state) {
  const std::vector<Envelope>& envs = thread(state.range(0));
  for (auto _ : state) {
    modelMessages history = trimHistory(reconstructMessages(envs), kMaxHistoryMessages);
    benchmark::DoNotOptimize(history.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void RebuildWithinTheContext(benchmark::State& state) {
  const std::vector<Envelope>& envs = thread(state.range(0));
  for (auto _ : state) {
    sizedHistory history =
        sizeHistory(reconstructMessages(envs), kMaxHistoryMessages, kDefaultContextTokens);
    modelMessages& conversation = history.messages;
    turnContext context({.tokens = kDefaultContextTokens, .answerTokens = 4096}, 4096,
                        std::move(history.sizes));
    conversation.push_back({"user", {tv::messages::ContentBlock::textBlock("And now?")}});
    context.added(conversation.back());
    benchmark::DoNotOptimize(context.fit(conversation));
  }
  state.SetItemsProcessed(state.iterations());
}

// The size rule's own part: measuring the rebuilt messages and fitting them;
// the copy it works on is made and freed outside the timing (which costs the
// small thread's figure a few microseconds of its own).
void SizeRuleAlone(benchmark::State& state) {
  const modelMessages rebuilt = reconstructMessages(thread(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    modelMessages copy = rebuilt;
    state.ResumeTiming();
    {
      sizedHistory history =
          sizeHistory(std::move(copy), kMaxHistoryMessages, kDefaultContextTokens);
      turnContext context({.tokens = kDefaultContextTokens, .answerTokens = 4096}, 4096,
                          std::move(history.sizes));
      benchmark::DoNotOptimize(context.fit(history.messages));
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(RebuildByCount)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(RebuildWithinTheContext)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(SizeRuleAlone)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
