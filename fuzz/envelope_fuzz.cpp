// Fuzz target for the bus messages the hub connection reads: the envelope
// decoding and the filter that picks this service's requests. The input is
// the service's name, a NUL, then the message; without a NUL it is all the
// message and the name is "anthropic". Checks:
// - requestFor hands over exactly the agent.request envelopes that are not
//   the service's own echo, whose topic is agent.{name}.{thread} with a
//   thread without dots, and whose payload decodes; the thread and the
//   payload it hands over are those;
// - an envelope is never a request for the service named by its source;
// - threadIDFromRequestTopic inverts the topic rule for any name and topic;
// - a decoded envelope published in a "pub" command reads back the same,
//   and a handed-over payload survives its own round trip.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/anthropic/wire.hpp"
#include "fuzz/fuzz.hpp"
#include "lib/json/json.hpp"

namespace {

using anthropic::AgentRequestPayload;
using anthropic::Envelope;

std::string encoded(const Envelope& envelope) {
  tv::Result<std::string> text = tv::json::encode(envelope);
  if (!text) fuzz::failCheck("a decoded envelope does not encode", text.error().message());
  return std::move(*text);
}

bool isEcho(std::string_view source, std::string_view name) {
  return source == name ||
         (source.starts_with(name) && source.size() > name.size() && source[name.size()] == '.');
}

// The topic rule, both ways: the thread is what follows "agent.{name}." when
// that is not empty and has no dot, and nothing else is a thread.
void checkTopicRule(std::string_view topic, std::string_view name) {
  const std::string thread = anthropic::threadIDFromRequestTopic(topic, name);
  const std::string prefix = std::string("agent.").append(name).append(".");
  const bool isRequestTopic = topic.starts_with(prefix) && topic.size() > prefix.size() &&
                              topic.find('.', prefix.size()) == std::string_view::npos;
  if (isRequestTopic != !thread.empty()) fuzz::failCheck("the topic rule misjudged", topic);
  if (!thread.empty() && prefix + thread != topic) {
    fuzz::failCheck("the thread is not the topic's last part", topic);
  }
}

void checkRequestFilter(const Envelope& envelope, std::string_view name) {
  const std::optional<anthropic::ServiceRequest> request = anthropic::requestFor(envelope, name);
  const std::string thread = anthropic::threadIDFromRequestTopic(envelope.Topic, name);
  tv::Result<AgentRequestPayload> payload =
      anthropic::decodePayload<AgentRequestPayload>(envelope.Payload);
  const bool wanted = envelope.Type == "agent.request" && !isEcho(envelope.Source, name) &&
                      !thread.empty() && payload.has_value();
  if (request.has_value() != wanted) {
    fuzz::failCheck(wanted ? "a request was refused" : "a non-request was accepted",
                    encoded(envelope));
  }
  if (!request) return;
  if (request->threadID != thread || request->payload.Text != payload->Text ||
      request->payload.Model != payload->Model) {
    fuzz::failCheck("the request handed over differs from the envelope", encoded(envelope));
  }
  tv::Result<tv::json::Raw> again = anthropic::encodePayload(request->payload);
  if (!again) fuzz::failCheck("a request payload does not encode", again.error().message());
  tv::Result<AgentRequestPayload> reread = anthropic::decodePayload<AgentRequestPayload>(*again);
  if (!reread || reread->Text != payload->Text || reread->Model != payload->Model) {
    fuzz::failCheck("a request payload changed in a round trip", again->text);
  }
}

void checkPublished(const Envelope& envelope) {
  const std::string first = encoded(envelope);
  anthropic::ClientCmd command{.Cmd = "pub", .Topic = "", .Body = envelope};
  std::string frame;
  if (!anthropic::encodeCommand(command, frame))
    fuzz::failCheck("a pub command does not encode", first);
  tv::Result<anthropic::ClientCmd> reread = tv::json::decode<anthropic::ClientCmd>(frame);
  if (!reread || reread->Cmd != "pub" || !reread->Body || encoded(*reread->Body) != first) {
    fuzz::failCheck("an envelope changed in a pub command", frame);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view name = nul == std::string_view::npos ? "anthropic" : input.substr(0, nul);
  const std::string_view message = nul == std::string_view::npos ? input : input.substr(nul + 1);

  tv::Result<Envelope> envelope = anthropic::decodeEnvelope(message);
  if (!envelope) {
    checkTopicRule(message, name);
    return 0;
  }
  checkTopicRule(envelope->Topic, name);
  checkRequestFilter(*envelope, name);
  if (anthropic::requestFor(*envelope, envelope->Source)) {
    fuzz::failCheck("an envelope is a request for its own source", message);
  }
  checkPublished(*envelope);
  return 0;
}
