// The two hot paths of the bus codec, each beside the same work done with
// nlohmann::json in the same run:
//   - encoding one text fragment: agentStreamEvent inside ChangesPayload
//     inside the Envelope inside the "pub" ClientCmd, into a reused buffer;
//   - decoding one stored thread message: the agent.message Envelope with its
//     persistent_meta, then its AgentMessagePayload.
// Bytes per second are those of the frame written or read.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cmd/anthropic/wire.hpp"

namespace anthropic {
namespace {

// Contains < and & but no quote, backslash or control character, so nlohmann's dump() copies this
// text without escaping anything.
constexpr const char* kFragment = "Your open orders on BTC-USD: 3 bids < 5 asks & the spread is ";

// The adjacent raw literals join into one line of JSON. The \n inside the text is two characters
// here, a JSON escape that becomes a newline only when decoded. As a namespace-scope string it is
// built before main, outside the timed loops.
const std::string kStoredMessage =
    R"({"id":"d0rb1s3mb0a8q0e2sbn0","type":"agent.message","version":"1.1",)"
    R"("ts":1765814400123456789,"seq":4182,"source":"anthropic","topic":"agent.t42","durable":true,)"
    R"("ttl":2592000,"persistent_meta":{"role":"assistant","thread_id":"t42","turn":3},)"
    R"("payload":{"role":"assistant","text":"Here is what I found: you have three open orders on )"
    R"(BTC-USD, two bids below the mid and one ask at 101,250. Your position is flat on ETH-USD )"
    R"(and the last fill was 12 minutes ago.\nWant me to replay the order history for any of them?"},)"
    R"("explorer_meta":{"thread":"t42"}})";

// Works from the inside out: the event is encoded first, its result is moved into ChangesPayload,
// and that encoding is moved into the Envelope before encodeCommand writes the whole frame. The
// command and its strings are rebuilt on each pass, so their construction is part of the measured
// time.
void EncodeTextDelta(benchmark::State& state) {
  std::string frame;
  for (auto _ : state) {
    auto data = encodePayload(agentStreamEvent{"text_delta", kFragment});
    auto payload = encodePayload(ChangesPayload{false, std::move(*data)});
    ClientCmd cmd{"pub", "", Envelope{}};
    Envelope& env = *cmd.Body;
    env.ID = "d0rb1s3mb0a8q0e2sbn0";
    env.Type = "changes";
    env.Version = std::string(kProtocolVersion);
    env.TS = 1765814400123456789;
    env.Source = "anthropic";
    env.Topic = "changes.service.anthropic.t42";
    env.Payload = std::move(*payload);
    // Emptying the string leaves its capacity in place, so later passes can write the same-sized
    // frame without allocating. That is why `frame` is declared outside the loop.
    frame.clear();
    if (!encodeCommand(cmd, frame)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(frame.data());
  }
  // The inputs are constant, so the last frame's length stands for every pass: 1000 iterations of
  // a 300-byte frame count as 300000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(EncodeTextDelta);

void EncodeTextDeltaNlohmann(benchmark::State& state) {
  std::string frame;
  for (auto _ : state) {
    nlohmann::json event = {{"type", "text_delta"}, {"text", kFragment}};
    // The double braces matter: a list holding one key-value pair becomes an object, while
    // {"data", event} alone would become a two-element array.
    nlohmann::json payload = {{"data", std::move(event)}};
    nlohmann::json env = {
        {"id", "d0rb1s3mb0a8q0e2sbn0"}, {"type", "changes"},
        {"version", kProtocolVersion},  {"ts", 1765814400123456789},
        {"source", "anthropic"},        {"topic", "changes.service.anthropic.t42"},
        {"payload", std::move(payload)}};
    nlohmann::json cmd = {{"cmd", "pub"}, {"body", std::move(env)}};
    // dump() returns a new string on each pass, so unlike the typed encoder this one does not
    // write into the buffer it already has.
    frame = cmd.dump();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(EncodeTextDeltaNlohmann);

// Decodes in two steps: the envelope first, then its Payload member as the record type named in
// the template argument. Both are timed together, and the byte count below is that of the whole
// stored message.
void DecodeThreadMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto env = decodeEnvelope(kStoredMessage);
    if (!env) state.SkipWithError("decode failed");
    auto message = decodePayload<AgentMessagePayload>(env->Payload);
    if (!message) state.SkipWithError("payload decode failed");
    benchmark::DoNotOptimize(message->Text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStoredMessage.size()));
}
BENCHMARK(DecodeThreadMessage);

// The same typed result: the envelope's members, its metadata and its payload record.
void DecodeThreadMessageNlohmann(benchmark::State& state) {
  for (auto _ : state) {
    const nlohmann::json j = nlohmann::json::parse(kStoredMessage);
    Envelope env;
    env.ID = j.at("id").get<std::string>();
    env.Type = j.at("type").get<std::string>();
    env.Version = j.at("version").get<std::string>();
    // This number is above 2^53, so a double would lose its last digits; nlohmann keeps integer
    // literals as 64-bit integers and the value arrives exact.
    env.TS = j.at("ts").get<std::int64_t>();
    // value() supplies the default when the key is absent, whereas at() throws, so seq, durable
    // and ttl are the members treated as optional here.
    env.Seq = j.value("seq", std::int64_t{0});
    env.Source = j.at("source").get<std::string>();
    env.Topic = j.at("topic").get<std::string>();
    env.Durable = j.value("durable", false);
    env.TTL = j.value("ttl", std::int64_t{0});
    // Copies the subtree and keeps it as JSON, because "turn" is a number and a conversion to a
    // map of strings would throw. explorer_meta holds only strings, so it converts directly.
    const nlohmann::json meta = j.at("persistent_meta");
    env.ExplorerMeta = j.at("explorer_meta").get<std::map<std::string, std::string>>();
    const nlohmann::json& payload = j.at("payload");
    AgentMessagePayload message{payload.at("role").get<std::string>(),
                                payload.at("text").get<std::string>()};
    benchmark::DoNotOptimize(meta);
    benchmark::DoNotOptimize(message.Text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStoredMessage.size()));
}
BENCHMARK(DecodeThreadMessageNlohmann);

}  // namespace
}  // namespace anthropic

// Stays outside the namespaces because it defines main. The BENCHMARK lines above have registered
// their functions during static initialization, before main runs them.
BENCHMARK_MAIN();
