/*
 * Decides which bus messages are requests for this service, and encodes what it sends. requestFor
 * tests type, source, topic and thread identifier in that order and decodes the payload last, so
 * messages meant for others are dropped cheaply. The encoders append to the caller's buffer.
 */
#include "cmd/anthropic/wire.hpp"

#include "lib/base/log.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

// For the name "bot", "agent.bot.t1" gives "t1", while "agent.bot." and "agent.bot.t1.x" give an
// empty string.
std::string threadIDFromRequestTopic(std::string_view topic, std::string_view name) {
  const std::string prefix = tv::concat("agent.", name, ".");
  if (!topic.starts_with(prefix)) return {};
  const std::string_view rest = topic.substr(prefix.size());
  if (rest.empty() || rest.find('.') != std::string_view::npos) return {};
  return std::string(rest);
}

bool isThreadID(std::string_view threadID) {
  if (threadID.empty() || threadID.size() > kMaxThreadIDBytes) return false;
  if (threadID == "*" || threadID == ">") return false;
  for (std::size_t i = 0; i < threadID.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and fail the test against
    // 0x20, refusing all non-ASCII text.
    const auto byte = static_cast<unsigned char>(threadID[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F, the second set of control characters, in UTF-8.
    if (byte == 0xC2 && i + 1 < threadID.size() &&
        static_cast<unsigned char>(threadID[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(threadID[i + 1]) >= 0x80) {
      // C2 85 (U+0085) ends here, while C2 A0 (U+00A0) passes.
      return false;
    }
  }
  return true;
}

std::optional<ServiceRequest> requestFor(const Envelope& env, std::string_view name) {
  const bool cancel = env.Type == "agent.cancel";
  if (env.Type != "agent.request" && !cancel) return std::nullopt;
  // The dot must follow the name directly: for "bot", the source "bot.x" is an echo but "bot2" is
  // another member. The size test keeps the index in range.
  if (env.Source == name || (env.Source.size() > name.size() && env.Source.starts_with(name) &&
                             env.Source[name.size()] == '.')) {
    return std::nullopt;
  }
  std::string threadID = threadIDFromRequestTopic(env.Topic, name);
  if (threadID.empty()) return std::nullopt;
  if (!isThreadID(threadID)) {
    tv::logLine(
        tv::concat(name, ": tradevane: request skipped: not a thread id: ", tv::quote(threadID)));
    return std::nullopt;
  }
  // Returns before the payload is decoded, so a malformed one cannot stop a cancel.
  if (cancel) return ServiceRequest{std::move(threadID), {}, ServiceRequest::Kind::cancel};
  tv::Result<AgentRequestPayload> payload = decodePayload<AgentRequestPayload>(env.Payload);
  if (!payload) return std::nullopt;
  return ServiceRequest{std::move(threadID), std::move(*payload)};
}

tv::Result<Envelope> decodeEnvelope(std::string_view text) {
  return tv::json::decode<Envelope>(text);
}

tv::Result<void> encodeCommand(const ClientCmd& cmd, std::string& out) {
  return tv::json::encode(cmd, out);
}

tv::Result<void> encodePublication(const Envelope& env, std::string& out) {
  // The command's other members: "cmd", and "topic", which is left out
  // when empty.
  constexpr std::string_view kHead = R"({"cmd":"pub","body":)";
  // `out` may already hold text, so a failure cuts back to this length and removes both the head
  // and any partly written body.
  const std::size_t start = out.size();
  out.append(kHead);
  if (tv::Result<void> body = tv::json::encode(env, out); !body) {
    out.resize(start);
    return body;
  }
  // Closes the object that kHead opened; the envelope is its last member.
  out.push_back('}');
  return {};
}

}  // namespace anthropic
