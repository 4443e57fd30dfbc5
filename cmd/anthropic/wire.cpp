#include "cmd/anthropic/wire.hpp"

#include "lib/base/strings.hpp"

namespace anthropic {

std::string threadIDFromRequestTopic(std::string_view topic, std::string_view name) {
  const std::string prefix = tv::concat("agent.", name, ".");
  if (!topic.starts_with(prefix)) return {};
  const std::string_view rest = topic.substr(prefix.size());
  if (rest.empty() || rest.find('.') != std::string_view::npos) return {};
  return std::string(rest);
}

tv::Result<Envelope> decodeEnvelope(std::string_view text) {
  return tv::json::decode<Envelope>(text);
}

tv::Result<void> encodeCommand(const ClientCmd& cmd, std::string& out) {
  return tv::json::encode(cmd, out);
}

}  // namespace anthropic
