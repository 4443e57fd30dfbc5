// A thread's conversation for the model, rebuilt from the envelopes the hub
// stored for it and trimmed to a length. Pure functions of their input; the
// runner loads the envelopes (agentTurnRunner::loadHistory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cmd/anthropic/wire.hpp"
#include "lib/anthropic/client.hpp"

namespace anthropic {

using modelMessages = std::vector<tv::messages::Message>;

// Whether a text holds nothing but Unicode white space.
bool isBlankText(std::string_view text);

// The conversation for the model from the thread's stored envelopes, oldest
// first: each "agent.message" a user or assistant text (only the exact role
// "assistant" is the assistant's), each "agent.tool_call" a tool use added
// to the open assistant message and a result placed in a user message before
// the next message or at the end. Envelopes of other types, and payloads
// that do not decode, are skipped. A text that is empty or only white space
// is left out (the model refuses such a block), and so is a message left
// without blocks.
modelMessages reconstructMessages(const std::vector<Envelope>& envs);

// Whether a conversation may begin with the message: a user message that
// carries text (one of tool results alone answers tool uses before it).
bool opensTheConversation(const tv::messages::Message& message);

// Where the tail that trimHistory keeps begins: a position that opens the
// conversation, or messages.size() when nothing is kept.
std::size_t trimmedStart(const modelMessages& messages, std::int64_t max);

// The last messages, at most `max` (0 or less: all), starting at a user
// message that carries text: a cut never leaves the conversation opening
// with tool results whose tool uses were cut off. May be empty.
modelMessages trimHistory(modelMessages messages, std::int64_t max);

}  // namespace anthropic
