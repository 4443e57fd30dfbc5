// Decoding a replay answer: 50,000 order events as NDJSON, one envelope per
// line, the way the replay tools read it from the hub. Our decoder takes the
// answer in 64 KiB pieces, as the HTTP client hands out the body, and keeps
// each payload as raw text; beside it nlohmann::json does the same work line
// by line (parse, fill the Envelope, keep the payload as text). Bytes per
// second are those of the answer.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cmd/anthropic/ndjson.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {
namespace {

constexpr int kEnvelopes = 50'000;
constexpr std::size_t kPiece = 64 * 1024;

// About 400 bytes per line, like the order events of a busy route.
const std::string& replayAnswer() {
  static const std::string answer = [] {
    std::string out;
    for (int i = 0; i < kEnvelopes; ++i) {
      out += tv::concat(
          R"({"id":"d0sb2q0mb0a8q0e)", 100000 + i, R"(","type":"order.filled","version":"1.1",)",
          R"("ts":)", 1767225600000000000 + i * 1000, R"(,"seq":)", i + 1,
          R"(,"source":"router","topic":"orders.alpha.BTC-USD","durable":true,"ttl":86400,)",
          R"("payload":{"order_id":"ord-)", i,
          R"(","side":"buy","price":64250.5,"size":0.01,"filled":0.01,"status":"filled",)",
          R"("venue":"alpha","fees":{"maker":0.0002,"taker":0.0005}},)",
          R"("explorer_meta":{"route":"btc-usd-main"},"replayed":true,)",
          R"("replay_meta":{"replay_id":"rp-7","original_ts":)", 1767225600000000000 + i * 1000,
          "}}\n");
    }
    return out;
  }();
  return answer;
}

void DecodeReplayAnswer(benchmark::State& state) {
  const std::string& answer = replayAnswer();
  std::size_t decoded = 0;
  for (auto _ : state) {
    // The length is known, as from the answer's Content-Length.
    ndjsonDecoder decoder(answer.size());
    for (std::size_t at = 0; at < answer.size(); at += kPiece) {
      if (!decoder.feed(std::string_view(answer).substr(at, kPiece))) state.SkipWithError("feed");
    }
    EnvelopeStream out = decoder.finish();
    decoded = out.envelopes ? out.envelopes->size() : 0;
    benchmark::DoNotOptimize(out.envelopes->data());
  }
  if (decoded != kEnvelopes) state.SkipWithError("lost envelopes");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(DecodeReplayAnswer)->Unit(benchmark::kMillisecond);

// The same through decodeNDJSON, the coroutine the replay calls run.
void DecodeReplayAnswerThroughTheReadLoop(benchmark::State& state) {
  const std::string& answer = replayAnswer();
  std::size_t decoded = 0;
  for (auto _ : state) {
    boost::asio::io_context loop;
    std::size_t at = 0;
    ByteSource source = [&]() -> boost::asio::awaitable<tv::Result<std::string_view>> {
      const std::string_view piece =
          std::string_view(answer).substr(std::min(at, answer.size()), kPiece);
      at += piece.size();
      co_return piece;
    };
    // Named, so that its captures outlive the coroutine it starts.
    auto readAll = [&]() -> boost::asio::awaitable<void> {
      EnvelopeStream out = co_await decodeNDJSON(source, answer.size());
      decoded = out.envelopes ? out.envelopes->size() : 0;
    };
    boost::asio::co_spawn(loop, readAll(), boost::asio::detached);
    loop.run();
  }
  if (decoded != kEnvelopes) state.SkipWithError("lost envelopes");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(DecodeReplayAnswerThroughTheReadLoop)->Unit(benchmark::kMillisecond);

// nlohmann::json, line by line, into the same records: a line that does not
// parse or is not an object is skipped, the payload is kept as text.
void DecodeReplayAnswerNlohmann(benchmark::State& state) {
  const std::string& answer = replayAnswer();
  std::size_t decoded = 0;
  for (auto _ : state) {
    // Room for every envelope at once: nlohmann gets the exact count.
    std::vector<Envelope> envelopes;
    envelopes.reserve(kEnvelopes);
    std::size_t start = 0;
    while (start < answer.size()) {
      std::size_t end = answer.find('\n', start);
      if (end == std::string::npos) end = answer.size();
      const std::string_view line(answer.data() + start, end - start);
      start = end + 1;
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      Envelope& env = envelopes.emplace_back();
      env.ID = j.value("id", "");
      env.Type = j.value("type", "");
      env.Version = j.value("version", "");
      env.TS = j.value("ts", std::int64_t{0});
      env.Seq = j.value("seq", std::int64_t{0});
      env.Source = j.value("source", "");
      env.Topic = j.value("topic", "");
      env.Durable = j.value("durable", false);
      env.TTL = j.value("ttl", std::int64_t{0});
      if (auto payload = j.find("payload"); payload != j.end()) env.Payload.text = payload->dump();
      if (auto meta = j.find("explorer_meta"); meta != j.end()) {
        env.ExplorerMeta = meta->get<std::map<std::string, std::string>>();
      }
      env.Replayed = j.value("replayed", false);
      if (auto replay = j.find("replay_meta"); replay != j.end()) {
        env.ReplayMeta = ReplayMeta{replay->value("replay_id", ""),
                                    replay->value("original_ts", std::int64_t{0})};
      }
    }
    decoded = envelopes.size();
    benchmark::DoNotOptimize(envelopes.data());
  }
  if (decoded != kEnvelopes) state.SkipWithError("lost envelopes");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(DecodeReplayAnswerNlohmann)->Unit(benchmark::kMillisecond);

// nlohmann::json parsing each line into its own tree and nothing more: the
// least nlohmann can do with the answer.
void ParseReplayAnswerNlohmann(benchmark::State& state) {
  const std::string& answer = replayAnswer();
  for (auto _ : state) {
    std::vector<nlohmann::json> trees;
    trees.reserve(kEnvelopes);
    std::size_t start = 0;
    while (start < answer.size()) {
      std::size_t end = answer.find('\n', start);
      if (end == std::string::npos) end = answer.size();
      trees.push_back(nlohmann::json::parse(std::string_view(answer.data() + start, end - start),
                                            nullptr, false));
      start = end + 1;
    }
    benchmark::DoNotOptimize(trees.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(ParseReplayAnswerNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace anthropic

// Freed memory stays with the process: otherwise every iteration pays the
// kernel for fresh pages of a 30 MB list of records, which on a virtual
// machine costs more than the decoding measured here, on both sides alike.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
