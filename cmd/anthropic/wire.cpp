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

std::optional<ServiceRequest> requestFor(const Envelope& env, std::string_view name) {
  if (env.Type != "agent.request") return std::nullopt;
  if (env.Source == name || (env.Source.size() > name.size() && env.Source.starts_with(name) &&
                             env.Source[name.size()] == '.')) {
    return std::nullopt;
  }
  std::string threadID = threadIDFromRequestTopic(env.Topic, name);
  if (threadID.empty()) return std::nullopt;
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
  const std::size_t start = out.size();
  out.append(kHead);
  if (tv::Result<void> body = tv::json::encode(env, out); !body) {
    out.resize(start);
    return body;
  }
  out.push_back('}');
  return {};
}

}  // namespace anthropic
