/*
 * Turns the data of one server-sent event into a reusable record, then folds such records one by
 * one into a whole message. The record is emptied before each decode, so what an event leaves out
 * reads as empty or 0 rather than as the previous event's value. Blocks are placed by index: a
 * start must open the next position, and later deltas and the stop find the block there. Strings
 * an event brings are counted against the limit before they are copied in.
 */
#include "lib/anthropic/events.hpp"

#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"

namespace tv::messages {

// Matches the whole name, case included. A type without a row here decodes as unknown, which the
// accumulator skips without an error.
EventType eventTypeOf(std::string_view name) {
  static constexpr std::pair<std::string_view, EventType> kTypes[] = {
      {"content_block_delta", EventType::content_block_delta},
      {"content_block_start", EventType::content_block_start},
      {"content_block_stop", EventType::content_block_stop},
      {"message_delta", EventType::message_delta},
      {"message_start", EventType::message_start},
      {"message_stop", EventType::message_stop},
      {"ping", EventType::ping},
      {"error", EventType::error},
  };
  for (const auto& [text, type] : kTypes) {
    if (text == name) return type;
  }
  return EventType::unknown;
}

namespace {

// Empties what an earlier event left, keeping the strings' storage.
void clear(StreamEvent& event) {
  // A member added to StreamEvent needs a line here too, or one event's value could show through
  // in a later event that lacks it.
  event.typeName.clear();
  event.type = EventType::unknown;
  event.index = 0;
  event.delta.type.clear();
  event.delta.text.clear();
  event.delta.partial_json.clear();
  event.delta.stop_reason.clear();
  event.content_block.type.clear();
  event.content_block.id.clear();
  event.content_block.name.clear();
  event.content_block.text.clear();
  event.content_block.input.text.clear();
  event.message.id.clear();
  event.message.role.clear();
  event.message.model.clear();
  event.message.stop_reason.clear();
  event.error.type.clear();
  event.error.message.clear();
  event.message.usage = {};
  event.usage = {};
}

// A cumulative count replaces the earlier one; an absent one (0) does not.
void takeCounts(Usage& into, const Usage& from) {
  // With 25 input and 1 output tokens kept, a delta reporting only 40 output tokens leaves 25 and
  // 40.
  for (auto member : {&Usage::input_tokens, &Usage::output_tokens,
                      &Usage::cache_creation_input_tokens, &Usage::cache_read_input_tokens}) {
    if (from.*member != 0) into.*member = from.*member;
  }
}

bool isJson(std::string_view text) {
  return json::decode<json::Raw>(text).has_value();
}

}  // namespace

Result<void> decodeStreamEvent(std::string_view name, std::string_view data, StreamEvent& event) {
  // The type stays unknown until decoding has succeeded, because the JSON "type" goes into
  // typeName; a failed decode may still leave other members partly filled.
  clear(event);
  // A ping returns before its data is looked at, so it succeeds even with data that is not JSON.
  if (name == "ping") {
    event.type = EventType::ping;
    return {};
  }
  if (auto decoded = json::decodeInPlace(data, event); !decoded) {
    return fail(Error::wrap(concat("event ", name.empty() ? std::string_view("data") : name),
                            std::move(decoded.error())));
  }
  // Only the name "error" overrides the data; any other name is ignored in favour of the data's
  // own type.
  event.type = name == "error" ? EventType::error : eventTypeOf(event.typeName);
  return {};
}

Result<void> AccumulatedMessage::add(const StreamEvent& event) {
  const auto holdMore = [&](std::size_t bytes) -> Result<void> {
    // Subtracting avoids an overflowing sum and relies on held_ never exceeding limit_. With a
    // limit of 100 and 90 held, 10 more bytes fit and 11 fail.
    if (bytes > limit_ - held_) return fail(concat("answer larger than ", byteSize(limit_)));
    held_ += bytes;
    return {};
  };
  // A string of the message replaced by another, held at its new size.
  const auto replace = [&](std::string& kept, const std::string& with) -> Result<void> {
    // The old size is given back first, so a full message can still swap a string for one no
    // longer. On failure the size is restored and the string is untouched.
    held_ -= kept.size();
    if (auto held = holdMore(with.size()); !held) {
      held_ += kept.size();
      return held;
    }
    kept = with;
    return {};
  };
  const auto blockAt = [&](std::int64_t index) -> AccumulatedBlock* {
    // The sign is tested before the cast to unsigned. The returned pointer is into content_ and
    // lasts only until the vector next grows or is cleared.
    if (index < 0 || static_cast<std::uint64_t>(index) >= content_.size()) return nullptr;
    return &content_[static_cast<std::size_t>(index)];
  };
  // Done before the switch so that an event of another type, or a failing one, also ends the
  // previous stop's report, and so that the index cannot outlive the blocks cleared below.
  stopped_.reset();
  switch (event.type) {
    case EventType::message_start: {
      const EventMessage& start = event.message;
      // A message_start begins afresh, even in an object that already holds a message. The count
      // returns to 0 together with the strings it covered.
      content_.clear();
      id_.clear();
      model_.clear();
      stopReason_.clear();
      held_ = 0;
      if (auto held = holdMore(start.id.size() + start.model.size() + start.stop_reason.size());
          !held) {
        return held;
      }
      id_ = start.id;
      model_ = start.model;
      stopReason_ = start.stop_reason;
      usage_ = start.usage;
      return {};
    }
    case EventType::content_block_start: {
      // Keeps a block's index equal to its position in content_. With two blocks present only
      // index 2 is accepted: 1 would be a duplicate and 3 a gap.
      if (event.index != static_cast<std::int64_t>(content_.size())) {
        return fail(concat("content_block_start for block ", event.index, " where block ",
                           content_.size(), " comes next"));
      }
      const EventContentBlock& start = event.content_block;
      // The fixed charge per block makes a long run of empty blocks reach the limit as well.
      if (auto held = holdMore(kBlockBytes + start.type.size() + start.id.size() +
                               start.name.size() + start.text.size() + start.input.text.size());
          !held) {
        return held;
      }
      content_.push_back(AccumulatedBlock{.type = start.type,
                                          .id = start.id,
                                          .name = start.name,
                                          .text = start.text,
                                          .input = start.input.text});
      return {};
    }
    case EventType::content_block_delta: {
      AccumulatedBlock* block = blockAt(event.index);
      if (!block) {
        return fail(concat("content_block_delta for block ", event.index, " that has not started"));
      }
      if (block->stopped) {
        return fail(concat("content_block_delta for block ", event.index, " that has stopped"));
      }
      // Deltas of other types succeed without being kept or counted.
      if (event.delta.type == "text_delta") {
        if (auto held = holdMore(event.delta.text.size()); !held) return held;
        block->text.append(event.delta.text);
      } else if (event.delta.type == "input_json_delta" && !event.delta.partial_json.empty()) {
        // A tool use starts with the input "{}"; the first fragment replaces
        // that placeholder and the rest extend it.
        if (auto held = holdMore(event.delta.partial_json.size()); !held) return held;
        // Fragments {"a" and :1} turn the placeholder into {"a":1}. The flag keeps a second
        // fragment from erasing a first one that was itself "{}". The placeholder's two bytes stay
        // counted.
        if (!block->inputStarted && block->input == "{}") block->input.clear();
        block->input.append(event.delta.partial_json);
        block->inputStarted = true;
      }
      return {};
    }
    case EventType::content_block_stop: {
      AccumulatedBlock* block = blockAt(event.index);
      if (!block || block->stopped) return {};
      // From here on deltas for this block fail, so its input no longer changes once checked
      // below.
      block->stopped = true;
      stopped_ = static_cast<std::size_t>(event.index);
      // The count keeps the input's earlier size: it may overstate what the
      // message keeps, never understate it.
      if (!block->input.empty() && !isJson(block->input)) block->input = "{}";
      return {};
    }
    case EventType::message_delta:
      // Comes before the counts, so a stop reason refused by the limit leaves them unchanged too.
      if (auto replaced = replace(stopReason_, event.delta.stop_reason); !replaced) {
        return replaced;
      }
      takeCounts(usage_, event.usage);
      return {};
    case EventType::message_stop:
    case EventType::ping:
    case EventType::error:
    case EventType::unknown:
      return {};
  }
  return {};
}

}  // namespace tv::messages
