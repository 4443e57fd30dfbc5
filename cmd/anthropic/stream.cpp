/*
 * Turns the model's stream events into turn events, and a tool's schema into the form sent to the
 * model. Each event is read together with the message accumulated so far, from which the stop
 * reason and the completed tool block are taken.
 */
#include "cmd/anthropic/stream.hpp"

namespace anthropic {

using tv::messages::EventType;

streamEvent translateStreamEvent(const tv::messages::StreamEvent& event,
                                 const tv::messages::AccumulatedMessage& acc) {
  streamEvent out;
  switch (event.type) {
    case EventType::message_stop:
      out.Kind = streamEventKind::end_turn;
      out.StopReason = acc.stopReason();
      break;
    case EventType::content_block_delta:
      // Other deltas, such as pieces of tool input, yield `none`; the input is taken whole from
      // the block when it stops.
      if (event.delta.type == "text_delta" && !event.delta.text.empty()) {
        out.Kind = streamEventKind::text_delta;
        out.Text = event.delta.text;
      }
      break;
    case EventType::content_block_stop: {
      // Only a block's first stop completes it: a repeated one yields nothing.
      const tv::messages::AccumulatedBlock* block = acc.stoppedBlock();
      if (block == nullptr || block->type != "tool_use") break;
      out.Kind = streamEventKind::tool_use;
      out.ToolUseID = block->id;
      out.ToolName = block->name;
      out.ToolInput = block->input;
      break;
    }
    default:
      break;
  }
  return out;
}

tv::messages::InputSchema anthropicInputSchema(const tv::json::Value::Object& schema) {
  tv::messages::InputSchema out;
  if (const auto properties = schema.find("properties");
      properties != schema.end() && !properties->second.isNull()) {
    out.properties = properties->second;
  }
  if (const auto required = schema.find("required"); required != schema.end()) {
    // A "required" that isn't a list is ignored; ["a", 3, "b"] gives a and b.
    if (const auto* list = required->second.get<tv::json::Value::Array>()) {
      for (const tv::json::Value& element : *list) {
        if (const auto* name = element.get<std::string>()) out.required.push_back(*name);
      }
    }
  }
  return out;
}

}  // namespace anthropic
