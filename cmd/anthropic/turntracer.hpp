// The traces of turns, in OpenTelemetry's conventions for generative AI:
// per turn one span "invoke_agent {name}" (kind INTERNAL), and under it one
// "chat {model}" span per model call (kind CLIENT) and one "execute_tool
// {tool}" span per tool call (kind INTERNAL), handed to the exporter as each
// ends.
//
//   turnTracer tracer(cfg.Name, modelServerOf(model.endpoint()), exporter);
//   turnObservers observers({&metrics, &tracer});        // the runner's observer
//
// A span carries names, identifiers, counts and outcomes: what was asked of
// which model, how the answer ended, its tokens, the tool and its call's
// identifier. No message, prompt, tool input or output, and no error text
// is ever put in one. A failed call or turn has the status ERROR and an
// error.type (errorTypeOf). Everything runs on the service's one event loop.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cmd/anthropic/otlpspan.hpp"
#include "cmd/anthropic/spanexporter.hpp"
#include "cmd/anthropic/turnobserver.hpp"

namespace anthropic {

// The host and port the model calls go to, as server.address and
// server.port name them.
struct modelServer {
  std::string address;
  std::int64_t port = 0;
};

// The server of a model endpoint URL (the port its scheme implies when it
// names none); empty when the URL does not parse.
modelServer modelServerOf(std::string_view url);

class turnTracer final : public turnObserver {
 public:
  // `agentName` names the agent (gen_ai.agent.name); `exporter` outlives the
  // tracer.
  turnTracer(std::string agentName, modelServer server, spanExporter& exporter);

  void turnStarted(turnID turn, std::string_view threadID) override;
  void turnEnded(turnID turn, std::string_view threadID, turnOutcome outcome,
                 const turnUsage& spent) override;
  void turnRefused(std::string_view) override {}
  void modelRetrying(unsigned) override {}
  void modelCallEnded(const modelCallReport& call) override;
  void toolCallEnded(const toolCallReport& call) override;

 private:
  // A turn whose span has begun.
  struct openTurn {
    otlp::traceID trace{};
    otlp::spanID id{};
    std::uint64_t startTimeUnixNano = 0;
    std::string threadID;
  };

  // A span of a turn's trace, under the turn's span; a report of a turn that
  // was never begun starts a trace of its own.
  otlp::span childOf(turnID turn, std::string_view name, otlp::spanKind kind,
                     std::uint64_t endTimeUnixNano, std::uint64_t durationNanos,
                     std::string_view& threadID);

  std::string agentName_;
  std::string turnSpanName_;
  modelServer server_;
  spanExporter& exporter_;
  std::unordered_map<turnID, openTurn> turns_;
  std::mt19937_64 random_;
};

}  // namespace anthropic
