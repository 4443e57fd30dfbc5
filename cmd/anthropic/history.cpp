/*
 * Turns stored envelopes into model messages in one pass, then offers the cuts that shorten them.
 * The pass carries two pieces of state: the assistant message still open for tool calls, and the
 * results waiting to follow it. Trimming moves a cut forward to a user text, so a tool result is
 * not separated from its tool use.
 */
#include "cmd/anthropic/history.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "lib/base/quote.hpp"

namespace anthropic {

using tv::messages::ContentBlock;
using tv::messages::Message;

modelMessages reconstructMessages(const std::vector<Envelope>& envs) {
  modelMessages messages;
  // An index, since push_back may reallocate the vector and leave a pointer dangling.
  std::optional<std::size_t> assistantIdx;
  std::vector<ContentBlock> pendingResults;
  const auto placeResults = [&] {
    if (pendingResults.empty()) return;
    messages.push_back(Message{"user", std::move(pendingResults)});
    pendingResults.clear();
  };

  for (const Envelope& env : envs) {
    if (env.Type == "agent.message") {
      tv::Result<AgentMessagePayload> payload = decodePayload<AgentMessagePayload>(env.Payload);
      if (!payload) continue;
      // Waiting results go in first, so they directly follow the assistant message whose tools
      // they answer.
      placeResults();
      const bool assistant = payload->Role == "assistant";
      // A message whose text is left out stays open for the tool calls that
      // follow it, and goes at the end if none does.
      messages.push_back(Message{assistant ? "assistant" : "user", {}});
      if (!isBlankText(payload->Text)) {
        messages.back().content.push_back(ContentBlock::textBlock(std::move(payload->Text)));
      }
      assistantIdx = assistant ? std::optional(messages.size() - 1) : std::nullopt;
    } else if (env.Type == "agent.tool_call") {
      tv::Result<AgentToolCallPayload> payload = decodePayload<AgentToolCallPayload>(env.Payload);
      if (!payload) continue;
      // A call right after a user message, or at the very start, gets an assistant message of its
      // own.
      if (!assistantIdx) {
        messages.push_back(Message{"assistant", {}});
        assistantIdx = messages.size() - 1;
      }
      // Absent, null or undecodable input leaves this empty; the tool use is still added, because
      // its result needs a partner.
      std::optional<tv::json::Value> input;
      if (payload->Input.present() && payload->Input.text != "null") {
        if (auto decoded = tv::json::decode<tv::json::Value>(payload->Input.text)) {
          input = std::move(*decoded);
        }
      }
      messages[*assistantIdx].content.push_back(
          ContentBlock::toolUse(payload->ToolUseID, payload->ToolName, std::move(input)));
      const bool failed = !payload->Error.empty();
      pendingResults.push_back(ContentBlock::toolResult(
          payload->ToolUseID, failed ? payload->Error : payload->Output, failed));
    }
  }
  placeResults();
  // Done last: erasing during the pass would shift the position held in assistantIdx.
  std::erase_if(messages, [](const Message& message) { return message.content.empty(); });
  return messages;
}

bool isBlankText(std::string_view text) {
  while (!text.empty()) {
    const tv::DecodedRune rune = tv::decodeUtf8(text);
    // Bytes that yield no rune count as content, so such a text is kept.
    if (rune.length == 0 || !tv::isUnicodeSpace(rune.rune)) return false;
    text.remove_prefix(rune.length);
  }
  return true;
}

bool opensTheConversation(const Message& message) {
  return message.role == "user" &&
         std::any_of(message.content.begin(), message.content.end(),
                     [](const ContentBlock& b) { return b.type == tv::messages::BlockType::text; });
}

std::size_t trimmedStart(const modelMessages& messages, std::int64_t max) {
  if (max <= 0 || static_cast<std::uint64_t>(max) >= messages.size()) return 0;
  // With 10 messages and a max of 4 the search starts at index 6; if that holds only tool results
  // and index 7 a user text, 7 is returned and three messages remain.
  const auto start = std::find_if(messages.end() - max, messages.end(), opensTheConversation);
  return static_cast<std::size_t>(start - messages.begin());
}

modelMessages trimHistory(modelMessages messages, std::int64_t max) {
  const std::size_t start = trimmedStart(messages, max);
  if (start == 0) return messages;
  return modelMessages(
      std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(start)),
      std::make_move_iterator(messages.end()));
}

}  // namespace anthropic
