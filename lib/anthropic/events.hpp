// The events of a streamed model answer, decoded from the data of each
// server-sent event into one reusable record, and their accumulation into
// the whole message.
//
//   StreamEvent event;
//   Result<void> decoded = decodeStreamEvent(sse.name, sse.data, event);
//   Result<void> added = message.add(event);
//
// Decoding reuses the record's strings, so an answer's events cost next to no
// allocation after the first few. Members an event type does not carry are
// left empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/json/json.hpp"

namespace tv::messages {

enum class EventType : std::uint8_t {
  unknown,  // a type this client does not know: skipped
  ping,
  error,
  message_start,
  content_block_start,
  content_block_delta,
  content_block_stop,
  message_delta,
  message_stop,
};

// The type named by an event's "type" member; unknown for any other name.
EventType eventTypeOf(std::string_view name);

// The "delta" member: of a content block ("text_delta", "input_json_delta",
// and others whose members are not kept) or of the message (its stop reason).
struct EventDelta {
  std::string type;
  std::string text;
  std::string partial_json;
  std::string stop_reason;
};

// The "content_block" member of content_block_start.
struct EventContentBlock {
  std::string type;
  std::string id;
  std::string name;
  std::string text;
  json::Raw input;
};

// Token counts as the API reports them: in the message of message_start, and
// (cumulative, as far as the answer has got) in message_delta. Input tokens
// are those neither read from nor written to the prompt cache.
struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
};

// The "message" member of message_start; its content is not kept (it is
// empty when a stream starts).
struct EventMessage {
  std::string id;
  std::string role;
  std::string model;
  std::string stop_reason;
  Usage usage;
};

// The "error" member of an error event.
struct EventError {
  std::string type;
  std::string message;
};

struct StreamEvent {
  std::string typeName;  // the data's "type", as sent
  EventType type = EventType::unknown;
  std::int64_t index = 0;
  EventDelta delta;
  EventContentBlock content_block;
  EventMessage message;
  EventError error;
  Usage usage;  // of message_delta
};

// Decodes one event. `name` is the server-sent event's name, `data` its data.
// The data's "type" decides; an event named "error" (or typed so) is an error
// whatever else it holds. Fails when the data is not one JSON object of the
// expected shape.
[[nodiscard]] Result<void> decodeStreamEvent(std::string_view name, std::string_view data,
                                             StreamEvent& event);

// The message as the events so far have built it.
struct AccumulatedBlock {
  std::string type;
  std::string id;
  std::string name;
  std::string text;
  // A tool use's input JSON as it grows; at the block's stop it is valid
  // JSON, "{}" or empty.
  std::string input;
  bool inputStarted = false;  // a non-empty input fragment has arrived
  bool stopped = false;       // its content_block_stop has arrived
};

class AccumulatedMessage {
 public:
  // The most bytes a message may keep by default: every string it holds
  // (the text, type, identifier, name and tool input of each block, the
  // message's identifier, model and stop reason) and each block's own
  // record, kBlockBytes.
  static constexpr std::size_t kDefaultLimit = 64 * 1024 * 1024;
  static constexpr std::size_t kBlockBytes = sizeof(AccumulatedBlock);

  explicit AccumulatedMessage(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Adds one event. Fails for an event that cannot be placed: a delta or a
  // block start whose index does not fit the blocks so far, and a delta for
  // a block that has stopped; and for one that would take what the message
  // keeps past the limit ("answer larger than 64 MiB"). Stops of blocks that
  // do not exist, and a block's stops after its first, change nothing.
  [[nodiscard]] Result<void> add(const StreamEvent& event);

  // The block that the last event added stopped, when that event was the
  // block's first stop; otherwise nullptr. So a block completes once, however
  // often its stop is repeated.
  const AccumulatedBlock* stoppedBlock() const { return stopped_ ? &content_[*stopped_] : nullptr; }

  const std::string& id() const { return id_; }
  const std::string& model() const { return model_; }
  const std::string& stopReason() const { return stopReason_; }
  const std::vector<AccumulatedBlock>& content() const { return content_; }
  // message_start's counts, each replaced by a later message_delta's
  // non-zero count of the same kind.
  const Usage& usage() const { return usage_; }

 private:
  std::string id_;
  std::string model_;
  std::string stopReason_;
  Usage usage_;
  std::vector<AccumulatedBlock> content_;
  std::size_t limit_;
  // The bytes the message keeps, as the limit counts them.
  std::size_t held_ = 0;
  // The index of the block the last event stopped for the first time.
  std::optional<std::size_t> stopped_;
};

}  // namespace tv::messages

template <>
struct tv::json::Fields<tv::messages::EventDelta> {
  using T = tv::messages::EventDelta;
  static constexpr auto list = std::tuple{
      field("type", &T::type),
      field("text", &T::text),
      field("partial_json", &T::partial_json),
      field("stop_reason", &T::stop_reason),
  };
};

template <>
struct tv::json::Fields<tv::messages::EventContentBlock> {
  using T = tv::messages::EventContentBlock;
  static constexpr auto list = std::tuple{
      field("type", &T::type), field("id", &T::id),       field("name", &T::name),
      field("text", &T::text), field("input", &T::input),
  };
};

template <>
struct tv::json::Fields<tv::messages::Usage> {
  using T = tv::messages::Usage;
  static constexpr auto list = std::tuple{
      field("input_tokens", &T::input_tokens),
      field("output_tokens", &T::output_tokens),
      field("cache_creation_input_tokens", &T::cache_creation_input_tokens),
      field("cache_read_input_tokens", &T::cache_read_input_tokens),
  };
};

template <>
struct tv::json::Fields<tv::messages::EventMessage> {
  using T = tv::messages::EventMessage;
  static constexpr auto list = std::tuple{
      field("id", &T::id),       field("role", &T::role),
      field("model", &T::model), field("stop_reason", &T::stop_reason),
      field("usage", &T::usage),
  };
};

template <>
struct tv::json::Fields<tv::messages::EventError> {
  using T = tv::messages::EventError;
  static constexpr auto list = std::tuple{
      field("type", &T::type),
      field("message", &T::message),
  };
};

template <>
struct tv::json::Fields<tv::messages::StreamEvent> {
  using T = tv::messages::StreamEvent;
  static constexpr auto list = std::tuple{
      field("type", &T::typeName),   field("index", &T::index),
      field("delta", &T::delta),     field("content_block", &T::content_block),
      field("message", &T::message), field("error", &T::error),
      field("usage", &T::usage),
  };
};
