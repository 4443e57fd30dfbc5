// Fuzz target for the model's answer stream: the server-sent-event reader,
// the decoding of each event and the accumulation of the message, driven
// the way the model client drives them. The input is the response body.
// Checks:
// - the events do not depend on where the body is cut: whole, byte by byte,
//   and at points the input picks (fuzz::piecesOf);
// - the events, written back out as an event stream, read back the same;
// - under a small limit (picked by the input's last byte) the reader hands
//   out a prefix of the same events, none with more data than the limit,
//   all of them unless it failed, and after a failure no event at all;
// - an event record reused for decoding ends up as a fresh one would;
// - the message grows by one block per block start, and a tool input at
//   its block's stop is empty or valid JSON.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "lib/anthropic/events.hpp"
#include "lib/anthropic/sse.hpp"
#include "lib/json/json.hpp"

namespace {

using tv::messages::AccumulatedMessage;
using tv::messages::EventType;
using tv::messages::SseParser;
using tv::messages::StreamEvent;

struct Seen {
  std::string name;
  std::string data;
  friend bool operator==(const Seen&, const Seen&) = default;
};

struct Outcome {
  std::vector<Seen> events;
  bool failed = false;
};

// Reads the pieces in order, each to its end before the next, as the model
// client does. After a failure the reader is still fed and asked, to show
// it fails for good; the calls per piece are bounded because a failed
// reader may answer every call with its failure.
Outcome readEvents(const std::vector<std::string_view>& pieces, std::size_t limit) {
  SseParser parser(limit);
  Outcome out;
  for (std::string_view piece : pieces) {
    parser.feed(piece);
    for (std::size_t calls = 0; calls < piece.size() + 2; ++calls) {
      std::optional<tv::Result<tv::messages::SseEvent>> event = parser.next();
      if (!event) break;
      if (!*event) {
        out.failed = true;
        continue;
      }
      if (out.failed) fuzz::failCheck("an event after the reader failed", (*event)->data);
      out.events.push_back({std::string((*event)->name), std::string((*event)->data)});
    }
  }
  return out;
}

// The events as a server writes them: one "data" line per line of data.
std::string writeEvents(const std::vector<Seen>& events) {
  std::string out;
  for (const Seen& event : events) {
    if (!event.name.empty()) out.append("event: ").append(event.name).append("\n");
    std::string_view data = event.data;
    for (;;) {
      const std::size_t end = data.find('\n');
      out.append("data: ").append(data.substr(0, end)).append("\n");
      if (end == std::string_view::npos) break;
      data.remove_prefix(end + 1);
    }
    out.append("\n");
  }
  return out;
}

auto membersOf(const StreamEvent& e) {
  return std::tie(e.typeName, e.type, e.index, e.delta.type, e.delta.text, e.delta.partial_json,
                  e.delta.stop_reason, e.content_block.type, e.content_block.id,
                  e.content_block.name, e.content_block.text, e.content_block.input.text,
                  e.message.id, e.message.role, e.message.model, e.message.stop_reason,
                  e.error.type, e.error.message);
}

void checkSplitsAgree(std::string_view body, const Outcome& whole) {
  if (whole.failed) fuzz::failCheck("a body under the default limit failed", body);
  for (const auto& pieces : {fuzz::bytesOf(body), fuzz::piecesOf(body)}) {
    const Outcome cut = readEvents(pieces, SseParser::kDefaultLimit);
    if (cut.failed || cut.events != whole.events)
      fuzz::failCheck("events depend on the cuts", body);
  }
}

void checkRewrite(const Outcome& whole) {
  const std::string written = writeEvents(whole.events);
  const Outcome again = readEvents({written}, SseParser::kDefaultLimit);
  if (again.failed || again.events != whole.events) {
    fuzz::failCheck("events written out read back differently", written);
  }
}

void checkLimit(std::string_view body, const Outcome& whole) {
  const std::size_t limit =
      8 + static_cast<std::size_t>(static_cast<unsigned char>(body.back())) * 2;
  const Outcome limited = readEvents(fuzz::piecesOf(body), limit);
  if (limited.events.size() > whole.events.size() ||
      !std::equal(limited.events.begin(), limited.events.end(), whole.events.begin())) {
    fuzz::failCheck("a limit changed the events handed out", body);
  }
  for (const Seen& event : limited.events) {
    if (event.data.size() > limit) fuzz::failCheck("an event's data exceeds the limit", body);
  }
  if (!limited.failed && limited.events.size() != whole.events.size()) {
    fuzz::failCheck("a limit lost events without failing", body);
  }
}

// The model client's loop over the events: an error event or a failure
// ends the stream, pings and unknown events are skipped.
void checkAccumulation(const std::vector<Seen>& events) {
  StreamEvent reused;
  AccumulatedMessage message;
  for (const Seen& sse : events) {
    StreamEvent fresh;
    const bool decoded = decodeStreamEvent(sse.name, sse.data, fresh).has_value();
    if (decodeStreamEvent(sse.name, sse.data, reused).has_value() != decoded) {
      fuzz::failCheck("a reused event record decodes differently", sse.data);
    }
    if (!decoded) return;
    if (membersOf(reused) != membersOf(fresh)) {
      fuzz::failCheck("a reused event record keeps members of an earlier event", sse.data);
    }
    if (fresh.type == EventType::error) return;
    if (fresh.type == EventType::ping || fresh.type == EventType::unknown) continue;
    const std::size_t blocks = message.content().size();
    if (!message.add(fresh)) return;
    std::size_t wanted = blocks;
    if (fresh.type == EventType::message_start) wanted = 0;
    if (fresh.type == EventType::content_block_start) wanted = blocks + 1;
    if (message.content().size() != wanted) {
      fuzz::failCheck("the blocks changed in number against the event", sse.data);
    }
    if (fresh.type == EventType::content_block_stop && fresh.index >= 0 &&
        static_cast<std::uint64_t>(fresh.index) < blocks) {
      const std::string& input = message.content()[static_cast<std::size_t>(fresh.index)].input;
      if (!input.empty() && !tv::json::decode<tv::json::Value>(input)) {
        fuzz::failCheck("a stopped block's input is not JSON", input);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (body.empty()) return 0;
  const Outcome whole = readEvents({body}, SseParser::kDefaultLimit);
  checkSplitsAgree(body, whole);
  checkRewrite(whole);
  checkLimit(body, whole);
  checkAccumulation(whole.events);
  return 0;
}
