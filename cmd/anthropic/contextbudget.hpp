// The model's context as a budget of tokens, and a turn's conversation kept
// within it. A request's size is estimated from the bytes of its JSON text
// (the system prompt, the tool definitions, the messages) at one token per
// kBytesPerToken bytes, rounded up, plus its max_tokens for the answer; the
// request must fit the budget before it is sent.
//
//   sizedHistory history = sizeHistory(reconstructMessages(stored), 40, 200000);
//   params.messages = std::move(history.messages);   // then the user's text
//   turnContext context({.tokens = 200000, .answerTokens = 4096},
//                       requestBytesBeyondMessages(params), std::move(history.sizes));
//   context.added(params.messages.back());
//   tv::Result<void> fits = context.fit(params.messages);
//
// The history is trimmed from its oldest end, whole messages at a time and
// only where the thread itself puts a cut: cut points are counted from the
// thread's first message, one each time another quarter of the budget has
// gone by, so the first message kept stays the same from turn to turn (and
// the model API's prompt cache keeps hitting) until the thread has grown by
// another quarter of the budget. The turn's own messages (the user's text,
// this turn's answers and tool results) are never dropped.
//
// Pure functions and values; nothing here waits, logs or is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/anthropic/history.hpp"
#include "lib/anthropic/request.hpp"
#include "lib/base/error.hpp"

namespace anthropic {

inline constexpr std::int64_t kDefaultContextTokens = 200000;

// The estimate's ratio. Model tokens run at about 3.5 to 4 bytes of English
// or JSON text; three bytes a token overestimates, which costs some history,
// where underestimating would cost the turn (the model API refuses it).
// Counting the JSON text rather than the text it carries adds its escapes and
// structure, more of the same margin.
inline constexpr std::size_t kBytesPerToken = 3;

// The estimated tokens of `bytes` bytes of JSON text.
std::int64_t estimatedTokens(std::size_t bytes);

// The bytes a message adds to a request's JSON text, the comma before it
// included. A message that cannot be encoded counts 0: its request then fails
// to encode when it is sent.
std::size_t messageBytes(const tv::messages::Message& message);

// The bytes of the request's JSON text other than its messages' (the model,
// max_tokens, the system prompt, the tool definitions), the cache mark of the
// conversation's last block included when caching is on.
std::size_t requestBytesBeyondMessages(const tv::messages::MessageRequest& request);

// Keeps at most `maxBytes` bytes of each tool result's text, cut as
// capToolOutput cuts a tool's output; 0 or less keeps them whole.
void capToolResults(modelMessages& messages, std::int64_t maxBytes);

// What trimming a history to a budget needs to know of it.
struct historySizes {
  // messageBytes of each message.
  std::vector<std::size_t> bytes;
  // Positions at which a cut may start, ascending, 0 first; each one after 0
  // opens the conversation (opensTheConversation).
  std::vector<std::size_t> cuts;
};

struct sizedHistory {
  modelMessages messages;
  historySizes sizes;
};

// The thread's rebuilt conversation trimmed to `maxMessages` (trimHistory's
// rule) and sized for a budget of `contextTokens` (0 or less: the default).
// The cuts after 0 are the thread's own: counted from its first message, the
// first message that opens the conversation once another quarter of the
// budget has gone by since the previous cut (the thread's start for the
// first); then, for the rare turn that needs a finer one, every message after
// the last of those that opens the conversation. Each cut depends only on the
// messages before it, so it stays where it is as the thread grows.
sizedHistory sizeHistory(modelMessages thread, std::int64_t maxMessages,
                         std::int64_t contextTokens);

// What the model API counted in a prompt it refused as longer than its
// context: a status 400 whose error message reads "prompt is too long: 200251
// tokens > 200000 maximum".
struct promptCounts {
  std::int64_t tokens = 0;
  std::int64_t maximum = 0;
};

// The counts of such a refusal anywhere in the failure's chain; none for any
// other failure.
std::optional<promptCounts> promptTooLong(const tv::Error& failure);

// "the conversation is too long for the model's context (about N tokens,
// budget M)".
std::string conversationTooLong(std::int64_t tokens, std::int64_t budget);

struct contextBudget {
  // The whole request's, the answer included; 0 or less: the default.
  std::int64_t tokens = kDefaultContextTokens;
  // The request's max_tokens.
  std::int64_t answerTokens = 0;
};

// One turn's conversation within the budget: the history at its front and
// the turn's own messages after it. It holds the sizes only; the messages are
// the request's, handed to fit() each time.
class turnContext {
 public:
  // `beyondBytes` is requestBytesBeyondMessages of the turn's request.
  turnContext(contextBudget budget, std::size_t beyondBytes, historySizes history);

  // The turn's own message just appended to the conversation.
  void added(const tv::messages::Message& message);

  // Drops the oldest history messages from the front of `conversation`, at
  // the earliest cut after which the request fits, or all of them; a request
  // that fits is left exactly as it is. Fails with conversationTooLong, the
  // conversation unchanged, when the turn's own messages do not fit alone.
  [[nodiscard]] tv::Result<void> fit(modelMessages& conversation);

  // The model API refused the request as it stands with `counts`: from now
  // on every estimate is scaled by what it counted over what was estimated
  // (never below 1), and the budget is at most its maximum.
  void learn(promptCounts counts);

  // The request's estimated tokens as it stands, the answer included.
  std::int64_t estimate() const { return estimateOf(requestBytes(start_)); }

 private:
  std::size_t requestBytes(std::size_t historyStart) const {
    return beyondBytes_ + restBytes_[historyStart] + ownBytes_;
  }
  std::int64_t estimateOf(std::size_t bytes) const;

  contextBudget budget_;
  std::size_t beyondBytes_;
  std::vector<std::size_t> cuts_;
  // The history's bytes from each position to its end; one past the last: 0.
  std::vector<std::size_t> restBytes_;
  // The first history message still in the conversation.
  std::size_t start_ = 0;
  std::size_t ownBytes_ = 0;
  double scale_ = 1;
};

}  // namespace anthropic
