// The create-message request of the model API: the conversation (messages of
// text, tool-use and tool-result blocks), the system prompt, the tool
// definitions, and its JSON form with the stream flag set.
//
//   MessageRequest request{.model = "claude-opus-5", .maxTokens = 4096};
//   request.messages.push_back({"user", {ContentBlock::text("What is open?")}});
//   Result<void> done = encodeStreamingRequest(request, body);
//
// Only the members below are ever written: no sampling settings, no tool
// choice, no metadata. Every member is written in the order declared here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/json/value.hpp"

namespace tv::messages {

enum class BlockType : std::uint8_t { text, tool_use, tool_result };

// One content block of a message. Which members count depends on the type:
//   text:        text
//   tool_use:    id, name, input (absent input is sent as {}, since the API
//                requires an object there)
//   tool_result: id (the tool use it answers), text (its one text block),
//                isError (always sent, false included)
struct ContentBlock {
  BlockType type = BlockType::text;
  std::string text;
  std::string id;
  std::string name;
  std::optional<json::Value> input;
  bool isError = false;

  static ContentBlock textBlock(std::string text);
  static ContentBlock toolUse(std::string id, std::string name, std::optional<json::Value> input);
  static ContentBlock toolResult(std::string toolUseID, std::string text, bool isError);

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

struct Message {
  std::string role;  // "user" or "assistant"
  std::vector<ContentBlock> content;

  friend bool operator==(const Message&, const Message&) = default;
};

// A tool's input schema as the API takes it: always of type "object".
struct InputSchema {
  std::optional<json::Value> properties;  // absent: left out
  std::vector<std::string> required;      // empty: left out
};

struct Tool {
  std::string name;
  std::string description;  // empty: left out
  InputSchema inputSchema;
};

struct MessageRequest {
  std::string model;
  std::int64_t maxTokens = 0;
  std::vector<Message> messages;
  std::string system;  // empty: no system member; else one text block
  // Empty: no tools member. A view: the catalog is the same for every
  // request of a runner, which keeps it alive while its requests are used.
  std::span<const Tool> tools;
  // Marks the system prompt's block, the last tool definition and the last
  // content block of the conversation with "cache_control" of type
  // "ephemeral", so the API reads the prefix up to each from its cache. Off:
  // no such member anywhere.
  bool promptCaching = false;
};

// Appends the request's JSON, with "stream":true, to `out`. Fails only when a
// value cannot be written (a non-finite number, nesting past the writer's
// bound); `out` then keeps its previous content.
[[nodiscard]] Result<void> encodeStreamingRequest(const MessageRequest& request, std::string& out);

// Appends one message's JSON as a request writes it (without a cache mark)
// to `out`: what the message adds to a request, less the comma before it.
// Fails as encodeStreamingRequest does, leaving `out` as it was.
[[nodiscard]] Result<void> encodeMessage(const Message& message, std::string& out);

}  // namespace tv::messages
