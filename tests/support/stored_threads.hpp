// Threads as the hub stores them, for tests of the rebuilt conversation and
// of its size: envelopes of messages and tool calls, a thread of whole turns
// with tool outputs of a chosen size, the JSON list the hub's REST API
// answers with, and the conversation of a model request summed up one line a
// message.
//
//   std::vector<anthropic::Envelope> stored = testsupport::turnsWithOutputs(10, 256 * 1024);
//   rest.answer("GET", "/threads/t1/messages", testkit::jsonAnswer(threadJSON(stored)));
//   EXPECT_EQ(conversationOf(request.body), (std::vector<std::string>{"user q0", ...}));
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cmd/anthropic/wire.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace testsupport {

inline anthropic::Envelope storedEnvelope(std::string type, std::string payload) {
  anthropic::Envelope env;
  env.Type = std::move(type);
  env.Payload = tv::json::Raw{std::move(payload)};
  return env;
}

inline anthropic::Envelope storedMessage(std::string role, std::string text) {
  return storedEnvelope("agent.message", *tv::json::encode(anthropic::AgentMessagePayload{
                                             std::move(role), std::move(text)}));
}

// A get_status call with the input {} and its output.
inline anthropic::Envelope storedToolCall(std::string id, std::string output) {
  return storedEnvelope("agent.tool_call", *tv::json::encode(anthropic::AgentToolCallPayload{
                                               "get_status", std::move(id), tv::json::Raw{"{}"},
                                               std::move(output), ""}));
}

// Turns `first` to `first + count - 1` of a thread, each a question "qN", an
// answer "looking N" that calls get_status ("uN") with an output of
// `outputBytes` bytes, and the final answer "aN": four model messages a turn.
inline std::vector<anthropic::Envelope> turnsWithOutputs(std::size_t count, std::size_t outputBytes,
                                                         std::size_t first = 0) {
  std::vector<anthropic::Envelope> stored;
  for (std::size_t n = first; n < first + count; ++n) {
    stored.push_back(storedMessage("user", tv::concat("q", n)));
    stored.push_back(storedMessage("assistant", tv::concat("looking ", n)));
    stored.push_back(storedToolCall(tv::concat("u", n), std::string(outputBytes, 'x')));
    stored.push_back(storedMessage("assistant", tv::concat("a", n)));
  }
  return stored;
}

// The conversation lines of turn `n` of turnsWithOutputs, as conversationOf
// sums them up.
inline std::vector<std::string> turnLines(std::size_t n, std::size_t outputBytes) {
  return {tv::concat("user q", n), tv::concat("assistant looking ", n, " | use u", n),
          tv::concat("user result u", n, " ", outputBytes, " bytes"), tv::concat("assistant a", n)};
}

// The hub's answer to GET /threads/{id}/messages.
inline std::string threadJSON(const std::vector<anthropic::Envelope>& stored) {
  return *tv::json::encode(stored);
}

namespace internal {

inline const tv::json::Value* member(const tv::json::Value& value, std::string_view key) {
  const auto* object = value.get<tv::json::Value::Object>();
  if (object == nullptr) return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &found->second;
}

inline std::string textOf(const tv::json::Value* value) {
  const auto* text = value == nullptr ? nullptr : value->get<std::string>();
  return text == nullptr ? std::string("?") : *text;
}

}  // namespace internal

// A model request's conversation, one line a message: its role and its
// blocks joined by " | ", a text as itself when it has at most 48 bytes and
// as "N bytes" otherwise, a tool use as "use ID", a tool result as "result
// ID N bytes" (with " error" when flagged). A body that does not decode
// gives one line saying so.
inline std::vector<std::string> conversationOf(const std::string& body) {
  using internal::member;
  using internal::textOf;
  const tv::Result<tv::json::Value> request = tv::json::decode<tv::json::Value>(body);
  const tv::json::Value* messages = request ? member(*request, "messages") : nullptr;
  const auto* list = messages == nullptr ? nullptr : messages->get<tv::json::Value::Array>();
  if (list == nullptr) return {"<not a model request>"};
  std::vector<std::string> lines;
  for (const tv::json::Value& message : *list) {
    std::string line = textOf(member(message, "role"));
    const tv::json::Value* content = member(message, "content");
    const auto* blocks = content == nullptr ? nullptr : content->get<tv::json::Value::Array>();
    for (std::size_t i = 0; blocks != nullptr && i < blocks->size(); ++i) {
      const tv::json::Value& block = (*blocks)[i];
      line += i == 0 ? " " : " | ";
      const std::string type = textOf(member(block, "type"));
      if (type == "text") {
        const std::string text = textOf(member(block, "text"));
        line += text.size() <= 48 ? text : tv::concat(text.size(), " bytes");
      } else if (type == "tool_use") {
        line += tv::concat("use ", textOf(member(block, "id")));
      } else if (type == "tool_result") {
        const tv::json::Value* inner = member(block, "content");
        const auto* parts = inner == nullptr ? nullptr : inner->get<tv::json::Value::Array>();
        const std::string text = parts == nullptr || parts->empty()
                                     ? std::string()
                                     : textOf(member(parts->front(), "text"));
        const tv::json::Value* flagged = member(block, "is_error");
        const bool error =
            flagged != nullptr && flagged->get<bool>() != nullptr && *flagged->get<bool>();
        line += tv::concat("result ", textOf(member(block, "tool_use_id")), " ", text.size(),
                           " bytes", error ? " error" : "");
      } else {
        line += type;
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace testsupport
