#include "cmd/anthropic/contextbudget.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>
#include <utility>

#include "cmd/anthropic/tools.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

using tv::messages::BlockType;
using tv::messages::ContentBlock;
using tv::messages::Message;

namespace {

// ,"cache_control":{"type":"ephemeral"} on the conversation's last block.
constexpr std::size_t kCacheMarkBytes = 37;

std::int64_t budgetTokens(std::int64_t configured) {
  return configured > 0 ? configured : kDefaultContextTokens;
}

// The number at the front of `text`, and what follows it.
std::optional<std::int64_t> leadingNumber(std::string_view& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || value < 0) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::int64_t estimatedTokens(std::size_t bytes) {
  return static_cast<std::int64_t>((bytes + kBytesPerToken - 1) / kBytesPerToken);
}

std::size_t messageBytes(const Message& message) {
  // One buffer for every message measured on this thread, so measuring
  // allocates nothing after warm-up; one left by a message larger than any
  // tool output is given back rather than kept for the life of the process.
  constexpr std::size_t kKeptCapacity = 1024 * 1024;
  thread_local std::string scratch;
  scratch.clear();
  const bool encoded = tv::messages::encodeMessage(message, scratch).has_value();
  const std::size_t bytes = scratch.size() + 1;
  if (scratch.capacity() > kKeptCapacity) std::string().swap(scratch);
  return encoded ? bytes : 0;
}

std::size_t requestBytesBeyondMessages(const tv::messages::MessageRequest& request) {
  const tv::messages::MessageRequest bare{.model = request.model,
                                          .maxTokens = request.maxTokens,
                                          .system = request.system,
                                          .tools = request.tools,
                                          .promptCaching = request.promptCaching};
  std::string text;
  if (!tv::messages::encodeStreamingRequest(bare, text)) return 0;
  return text.size() + (request.promptCaching ? kCacheMarkBytes : 0);
}

void capToolResults(modelMessages& messages, std::int64_t maxBytes) {
  if (maxBytes <= 0) return;
  for (Message& message : messages) {
    for (ContentBlock& block : message.content) {
      if (block.type == BlockType::tool_result) {
        capToolOutput(block.text, static_cast<std::size_t>(maxBytes));
      }
    }
  }
}

sizedHistory sizeHistory(modelMessages thread, std::int64_t maxMessages,
                         std::int64_t contextTokens) {
  const std::size_t quarter =
      static_cast<std::size_t>(std::max<std::int64_t>(budgetTokens(contextTokens) / 4, 1)) *
      kBytesPerToken;
  std::vector<std::size_t> bytes;
  bytes.reserve(thread.size());
  for (const Message& message : thread) bytes.push_back(messageBytes(message));

  const std::size_t start = trimmedStart(thread, maxMessages);
  sizedHistory sized;
  std::vector<std::size_t>& cuts = sized.sizes.cuts;
  cuts.push_back(0);
  const auto addCut = [&](std::size_t at) {
    if (at > start) cuts.push_back(at - start);
  };
  std::size_t lastQuarter = 0;
  std::size_t sinceCut = 0;
  for (std::size_t i = 0; i < thread.size(); ++i) {
    if (sinceCut >= quarter && opensTheConversation(thread[i])) {
      addCut(i);
      lastQuarter = i;
      sinceCut = 0;
    }
    sinceCut += bytes[i];
  }
  for (std::size_t i = lastQuarter + 1; i < thread.size(); ++i) {
    if (opensTheConversation(thread[i])) addCut(i);
  }

  const auto from = static_cast<std::ptrdiff_t>(start);
  sized.sizes.bytes.assign(bytes.begin() + from, bytes.end());
  sized.messages.assign(std::make_move_iterator(thread.begin() + from),
                        std::make_move_iterator(thread.end()));
  return sized;
}

std::optional<promptCounts> promptTooLong(const tv::Error& failure) {
  const tv::Error* refused = failure.find(tv::ErrorKind::http_status);
  if (refused == nullptr || refused->code() != 400) return std::nullopt;
  // The API's error message follows its type: "...: invalid_request_error:
  // prompt is too long: 200251 tokens > 200000 maximum".
  constexpr std::string_view kTooLong = ": prompt is too long: ";
  std::string_view text = refused->message();
  const std::size_t found = text.find(kTooLong);
  if (found == std::string_view::npos) return std::nullopt;
  text.remove_prefix(found + kTooLong.size());
  const std::optional<std::int64_t> tokens = leadingNumber(text);
  if (!tokens || !consume(text, " tokens > ")) return std::nullopt;
  const std::optional<std::int64_t> maximum = leadingNumber(text);
  if (!maximum || !text.starts_with(" maximum")) return std::nullopt;
  return promptCounts{.tokens = *tokens, .maximum = *maximum};
}

std::string conversationTooLong(std::int64_t tokens, std::int64_t budget) {
  return tv::concat("the conversation is too long for the model's context (about ", tokens,
                    " tokens, budget ", budget, ")");
}

// ---- a turn's conversation ----

turnContext::turnContext(contextBudget budget, std::size_t beyondBytes, historySizes history)
    : budget_{budgetTokens(budget.tokens), budget.answerTokens},
      beyondBytes_(beyondBytes),
      cuts_(std::move(history.cuts)),
      restBytes_(history.bytes.size() + 1, 0) {
  for (std::size_t i = history.bytes.size(); i-- > 0;) {
    restBytes_[i] = restBytes_[i + 1] + history.bytes[i];
  }
}

void turnContext::added(const Message& message) {
  ownBytes_ += messageBytes(message);
}

std::int64_t turnContext::estimateOf(std::size_t bytes) const {
  const auto prompt = static_cast<double>(estimatedTokens(bytes));
  return static_cast<std::int64_t>(std::ceil(prompt * scale_)) + budget_.answerTokens;
}

tv::Result<void> turnContext::fit(modelMessages& conversation) {
  const auto fits = [this](std::size_t historyStart) {
    return estimateOf(requestBytes(historyStart)) <= budget_.tokens;
  };
  if (fits(start_)) return {};
  const std::size_t historyEnd = restBytes_.size() - 1;
  const auto cut = std::find_if(cuts_.begin(), cuts_.end(),
                                [&](std::size_t at) { return at > start_ && fits(at); });
  const std::size_t next = cut != cuts_.end() ? *cut : historyEnd;
  if (!fits(next)) {
    return tv::fail(conversationTooLong(estimateOf(requestBytes(historyEnd)), budget_.tokens));
  }
  conversation.erase(conversation.begin(),
                     conversation.begin() + static_cast<std::ptrdiff_t>(next - start_));
  start_ = next;
  return {};
}

void turnContext::learn(promptCounts counts) {
  const std::int64_t estimated = estimatedTokens(requestBytes(start_));
  if (estimated > 0) {
    scale_ = std::max(1.0, static_cast<double>(counts.tokens) / static_cast<double>(estimated));
  }
  if (counts.maximum > 0) budget_.tokens = std::min(budget_.tokens, counts.maximum);
}

}  // namespace anthropic
