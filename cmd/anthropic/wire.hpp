// The bus records: the Envelope every bus message is, the ClientCmd frame the
// service writes, the payload records carried inside envelopes, the topic rule
// for request topics, and the encode/decode entry points the connection and
// the turns use. The field tables below fix the exact wire keys, order and
// omission of every record.
//
//   Result<Envelope> env = decodeEnvelope(message);
//   Result<AgentRequestPayload> req = decodePayload<AgentRequestPayload>(env->Payload);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/base/error.hpp"
#include "lib/json/json.hpp"

namespace anthropic {

// Protocol version of every envelope the service sends and of the handshake.
inline constexpr std::string_view kProtocolVersion = "1.1";

struct RoutingMeta {
  std::string ShardKey;
  std::optional<bool> Replayable;  // absent is left out, false is written
};

struct AckMeta {
  std::string ForID;
  std::string Status;
  std::string Reason;  // on the first control.ack: the connection identifier
};

struct ReplayMeta {
  std::string ReplayID;
  std::int64_t OriginalTS = 0;
};

// One bus message. The service writes ID, Type, Version, TS, Source, Topic and
// Payload on everything it sends, and Durable, TTL, PersistentMeta on durable
// envelopes; the rest is set by the hub and survives decoding and re-encoding.
struct Envelope {
  std::string ID;
  std::string Type;
  std::string Version;
  std::int64_t TS = 0;  // nanoseconds since the Unix epoch
  std::int64_t Seq = 0;
  std::string Source;
  std::string Topic;
  bool Durable = false;
  std::int64_t TTL = 0;  // seconds
  tv::json::Value::Object PersistentMeta;
  std::optional<RoutingMeta> Routing;
  tv::json::Raw Payload;  // absent is written as null
  std::optional<AckMeta> Ack;
  std::map<std::string, std::string> ExplorerMeta;
  bool Replayed = false;
  std::optional<::anthropic::ReplayMeta> ReplayMeta;
};

// The only frame the service writes: "sub" with a topic pattern, or "pub"
// with the envelope to publish.
struct ClientCmd {
  std::string Cmd;
  std::string Topic;
  std::optional<Envelope> Body;
};

struct AgentRequestPayload {
  std::string Text;
  std::string Model;  // empty: the service's default model
};

struct AgentMessagePayload {
  std::string Role;  // "user" or "assistant"
  std::string Text;
};

struct AgentToolCallPayload {
  std::string ToolName;
  std::string ToolUseID;
  tv::json::Raw Input;  // the tool input as the model gave it
  std::string Output;
  std::string Error;
};

struct ChangesPayload {
  bool Deleted = false;
  tv::json::Raw Data;  // an encoded agentStreamEvent, or absent (null) for thinking
};

// One live event of a turn, carried in ChangesPayload::Data. Only ever
// encoded: its members view text the caller keeps alive, so a text fragment
// goes from the model's event into the payload in one pass.
struct agentStreamEvent {
  std::string_view Type;  // "text_delta", "tool_call", "end" or "error"
  std::string_view Text;
  std::string_view ToolName;
  std::string_view Error;
};

// A live event as a reader of the bus decodes it (the terminal chat, the
// benchmark's hub): agentStreamEvent with owned members.
struct decodedStreamEvent {
  std::string Type;
  std::string Text;
  std::string ToolName;
  std::string Error;
};

// The thread identifier of a request topic agent.{name}.{thread}, or empty
// when the topic is not one of this service's request topics (other name,
// nothing after the prefix, or a dot in the rest).
std::string threadIDFromRequestTopic(std::string_view topic, std::string_view name);

// The longest thread identifier taken, in bytes.
inline constexpr std::size_t kMaxThreadIDBytes = 256;

// Whether a thread identifier may name a thread in topics, REST paths and log
// lines: not empty, at most kMaxThreadIDBytes, not a wildcard token ("*" or
// ">", which would turn the thread's topics into patterns), and without
// control characters (C0, DEL, C1). Spaces and other printable characters
// are allowed; REST paths escape them.
bool isThreadID(std::string_view threadID);

// What a member asks of this service for one thread: a turn ("agent.request",
// with its payload), or the end of the thread's running turn ("agent.cancel",
// whose payload is not needed and not looked at).
struct ServiceRequest {
  enum class Kind : std::uint8_t { ask, cancel };
  std::string threadID;
  AgentRequestPayload payload;  // of an ask
  Kind kind = Kind::ask;
};

// The request `env` carries for the service named `name`, or nothing when it
// carries none: a type other than "agent.request" and "agent.cancel", the
// service's own echo (a source that is `name` or starts with `name` and a
// dot), a topic that threadIDFromRequestTopic refuses, a thread identifier
// that isThreadID refuses (logged once as "NAME: tradevane: request skipped:
// not a thread id: %q"), or an agent.request whose payload is not an
// AgentRequestPayload.
std::optional<ServiceRequest> requestFor(const Envelope& env, std::string_view name);

// One bus message or stored envelope: exactly one JSON value.
[[nodiscard]] tv::Result<Envelope> decodeEnvelope(std::string_view text);

// Appends the compact encoding of a command to `out`, the frame written on
// the socket. Fails only when a raw member is not valid JSON; `out` then
// keeps its previous content.
[[nodiscard]] tv::Result<void> encodeCommand(const ClientCmd& cmd, std::string& out);

// Appends the "pub" command that carries `env`: the bytes encodeCommand
// writes for ClientCmd{"pub", "", env}, without copying the envelope into a
// command. Fails, leaving `out` as it was, as encodeCommand does.
[[nodiscard]] tv::Result<void> encodePublication(const Envelope& env, std::string& out);

// A payload record encoded for Envelope::Payload or ChangesPayload::Data.
template <class Payload>
[[nodiscard]] tv::Result<tv::json::Raw> encodePayload(const Payload& payload) {
  tv::json::Raw raw;
  raw.text.reserve(tv::json::kInitialCapacity);
  if (auto done = tv::json::encode(payload, raw.text); !done) return tv::fail(done.error());
  raw.markEncoded();
  return raw;
}

// Decodes an envelope's payload. The text null gives an empty record; an
// absent payload fails with an end_of_input error.
template <class Payload>
[[nodiscard]] tv::Result<Payload> decodePayload(const tv::json::Raw& payload) {
  return tv::json::decode<Payload>(payload.text);
}

}  // namespace anthropic

template <>
struct tv::json::Fields<anthropic::RoutingMeta> {
  using T = anthropic::RoutingMeta;
  static constexpr auto list = std::tuple{
      field("shard_key", &T::ShardKey, omitEmpty),
      field("replayable", &T::Replayable, omitEmpty),
  };
};

template <>
struct tv::json::Fields<anthropic::AckMeta> {
  using T = anthropic::AckMeta;
  static constexpr auto list = std::tuple{
      field("for_id", &T::ForID),
      field("status", &T::Status),
      field("reason", &T::Reason, omitEmpty),
  };
};

template <>
struct tv::json::Fields<anthropic::ReplayMeta> {
  using T = anthropic::ReplayMeta;
  static constexpr auto list = std::tuple{
      field("replay_id", &T::ReplayID),
      field("original_ts", &T::OriginalTS),
  };
};

template <>
struct tv::json::Fields<anthropic::Envelope> {
  using T = anthropic::Envelope;
  static constexpr auto list = std::tuple{
      field("id", &T::ID),
      field("type", &T::Type),
      field("version", &T::Version),
      field("ts", &T::TS),
      field("seq", &T::Seq, omitEmpty),
      field("source", &T::Source),
      field("topic", &T::Topic),
      field("durable", &T::Durable, omitEmpty),
      field("ttl", &T::TTL, omitEmpty),
      field("persistent_meta", &T::PersistentMeta, omitEmpty),
      field("routing", &T::Routing, omitEmpty),
      field("payload", &T::Payload),
      field("ack", &T::Ack, omitEmpty),
      field("explorer_meta", &T::ExplorerMeta, omitEmpty),
      field("replayed", &T::Replayed, omitEmpty),
      field("replay_meta", &T::ReplayMeta, omitEmpty),
  };
};

template <>
struct tv::json::Fields<anthropic::ClientCmd> {
  using T = anthropic::ClientCmd;
  static constexpr auto list = std::tuple{
      field("cmd", &T::Cmd),
      field("topic", &T::Topic, omitEmpty),
      field("body", &T::Body, omitEmpty),
  };
};

template <>
struct tv::json::Fields<anthropic::AgentRequestPayload> {
  using T = anthropic::AgentRequestPayload;
  static constexpr auto list = std::tuple{
      field("text", &T::Text),
      field("model", &T::Model, omitEmpty),
  };
};

template <>
struct tv::json::Fields<anthropic::AgentMessagePayload> {
  using T = anthropic::AgentMessagePayload;
  static constexpr auto list = std::tuple{
      field("role", &T::Role),
      field("text", &T::Text),
  };
};

template <>
struct tv::json::Fields<anthropic::AgentToolCallPayload> {
  using T = anthropic::AgentToolCallPayload;
  static constexpr auto list = std::tuple{
      field("tool_name", &T::ToolName),
      field("tool_use_id", &T::ToolUseID),
      field("input", &T::Input),
      field("output", &T::Output, omitEmpty),
      field("error", &T::Error, omitEmpty),
  };
};

template <>
struct tv::json::Fields<anthropic::ChangesPayload> {
  using T = anthropic::ChangesPayload;
  static constexpr auto list = std::tuple{
      field("deleted", &T::Deleted, omitEmpty),
      field("data", &T::Data),
  };
};

namespace anthropic {
// The keys of a live event, the same for the writer's record and the
// readers'.
template <class T>
struct streamEventFields {
  static constexpr auto list = std::tuple{
      tv::json::field("type", &T::Type),
      tv::json::field("text", &T::Text, tv::json::omitEmpty),
      tv::json::field("tool_name", &T::ToolName, tv::json::omitEmpty),
      tv::json::field("error", &T::Error, tv::json::omitEmpty),
  };
};
}  // namespace anthropic

template <>
struct tv::json::Fields<anthropic::agentStreamEvent>
    : anthropic::streamEventFields<anthropic::agentStreamEvent> {};

template <>
struct tv::json::Fields<anthropic::decodedStreamEvent>
    : anthropic::streamEventFields<anthropic::decodedStreamEvent> {};
