// The model stream's hot path, per text fragment: the event-stream reader,
// the event's JSON decoded into its record, the accumulation and the turn's
// translation, over a recorded answer of 20,000 fragments fed in 16 KiB
// reads as a connection hands them out. Beside it, the same work with the
// events decoded by nlohmann::json into the same records. Items are
// fragments.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cmd/anthropic/stream.hpp"
#include "lib/anthropic/events.hpp"
#include "lib/anthropic/sse.hpp"

namespace {

using namespace tv::messages;

constexpr int kFragments = 20000;
constexpr std::size_t kReadSize = 16 * 1024;

// Builds a complete answer with a single text block: it is opened, filled by the deltas, closed,
// and followed by the stop reason and the final event.
std::string recordedAnswer() {
  std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\","
      "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"claude-opus-5\","
      "\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":25,"
      "\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  for (int i = 0; i < kFragments; ++i) {
    // The quotes around "is" are escaped in the JSON, so each fragment needs unescaping and its
    // decoded text is no plain slice of the input.
    body +=
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\" the spread on BTC-USD \\\"is\\\" \"}}\n\n";
  }
  body +=
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":20000}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return body;
}

// Built on the first call and shared after that, so both benchmarks read the same bytes.
// RelayStream calls it ahead of the timed loop, which keeps the building out of the figures.
const std::string& answer() {
  static const std::string text = recordedAnswer();
  return text;
}

// Fills the record from nlohmann's tree, member for member as our decoder does.
bool decodeWithNlohmann(std::string_view name, std::string_view data, StreamEvent& event) {
  // With exceptions off, malformed JSON comes back as a discarded value, which the next line turns
  // into false.
  const nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  // The caller reuses one record for the whole stream, so a member this event lacks would
  // otherwise keep the value of an earlier event.
  event = StreamEvent{};
  // A missing key, or a value that is no string, such as a null stop_reason, leaves the member as
  // the reset above made it.
  const auto text = [](const nlohmann::json& o, const char* key, std::string& out) {
    if (auto it = o.find(key); it != o.end() && it->is_string()) out = it->get<std::string>();
  };
  text(j, "type", event.typeName);
  if (auto it = j.find("index"); it != j.end() && it->is_number_integer())
    event.index = it->get<std::int64_t>();
  if (auto it = j.find("delta"); it != j.end() && it->is_object()) {
    text(*it, "type", event.delta.type);
    text(*it, "text", event.delta.text);
    text(*it, "partial_json", event.delta.partial_json);
    text(*it, "stop_reason", event.delta.stop_reason);
  }
  if (auto it = j.find("content_block"); it != j.end() && it->is_object()) {
    text(*it, "type", event.content_block.type);
    text(*it, "id", event.content_block.id);
    text(*it, "name", event.content_block.name);
    text(*it, "text", event.content_block.text);
    // Kept as serialised text, not as a tree, whatever kind of JSON value it is.
    if (auto input = it->find("input"); input != it->end())
      event.content_block.input.text = input->dump();
  }
  if (auto it = j.find("message"); it != j.end() && it->is_object()) {
    text(*it, "id", event.message.id);
    text(*it, "model", event.message.model);
  }
  // The kind comes from the type member inside the data; the name given by the stream's event line
  // takes no part.
  event.type = eventTypeOf(event.typeName);
  (void)name;
  return true;
}

// The decoder is chosen at compile time, so both benchmarks share one loop and differ only in the
// decoding call.
template <bool kOurs>
void RelayStream(benchmark::State& state) {
  const std::string& body = answer();
  std::size_t textBytes = 0;
  for (auto _ : state) {
    // Fresh per iteration, since the message gathers a whole answer and must not carry over into
    // the next pass.
    SseParser parser;
    StreamEvent event;
    AccumulatedMessage message;
    std::size_t fragments = 0;
    for (std::size_t at = 0; at < body.size(); at += kReadSize) {
      parser.feed(std::string_view(body).substr(at, kReadSize));
      // Reads are cut without regard to event ends: one read can complete many events, and its
      // tail may need the next read, so the parser is drained after each feed.
      while (auto sse = parser.next()) {
        const bool decoded = kOurs
                                 ? decodeStreamEvent((*sse)->name, (*sse)->data, event).has_value()
                                 : decodeWithNlohmann((*sse)->name, (*sse)->data, event);
        if (!decoded || !message.add(event)) state.SkipWithError("bad event");
        // Runs after add, so the message handed to the translation already includes this event.
        const anthropic::streamEvent translated = anthropic::translateStreamEvent(event, message);
        if (translated.Kind == anthropic::streamEventKind::text_delta) {
          ++fragments;
          textBytes += translated.Text.size();
          benchmark::DoNotOptimize(translated.Text.data());
        }
      }
    }
    if (fragments != kFragments) state.SkipWithError("fragments lost");
  }
  state.SetItemsProcessed(state.iterations() * kFragments);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void Ours(benchmark::State& state) {
  RelayStream<true>(state);
}
void Nlohmann(benchmark::State& state) {
  RelayStream<false>(state);
}

BENCHMARK(Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
