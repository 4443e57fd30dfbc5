// What a turn takes from the model's streamed answer: each event translated
// into the one thing it means for the turn (a text fragment, a completed tool
// use, the end of the message), and the tool definitions the model is sent,
// with input schemas reduced to what the model API accepts.
//
//   streamEvent ev = translateStreamEvent(*event, answer.message());
//   if (ev.Kind == streamEventKind::text_delta) forward(ev.Text);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/anthropic/events.hpp"
#include "lib/anthropic/request.hpp"
#include "lib/json/value.hpp"

namespace anthropic {

enum class streamEventKind : std::uint8_t {
  none,        // an event that matters to nobody
  text_delta,  // a non-empty text fragment
  tool_use,    // a tool-use block has completed
  end_turn,    // the message has ended, whatever its stop reason
};

// One completed tool use of an answer.
struct toolUseEvent {
  std::string ToolUseID;
  std::string ToolName;
  std::string ToolInput;  // the input JSON text as accumulated; may be empty
};

// The translation of one stream event. Text points into the event and is
// valid until the stream's next event; the other members are copies.
struct streamEvent {
  streamEventKind Kind = streamEventKind::none;
  std::string_view Text;
  std::string ToolUseID;
  std::string ToolName;
  std::string ToolInput;
  std::string StopReason;
};

// `acc` is the message accumulated so far, `event` included.
streamEvent translateStreamEvent(const tv::messages::StreamEvent& event,
                                 const tv::messages::AccumulatedMessage& acc);

// The model's input schema for a catalog entry's schema (empty: none): its
// "properties" unchanged (left out when missing or null), the string
// elements of its "required" list (left out when there are none), type
// "object"; every other member is dropped.
tv::messages::InputSchema anthropicInputSchema(const tv::json::Value::Object& schema);

}  // namespace anthropic
