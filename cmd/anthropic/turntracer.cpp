/*
 * Turns the reports of a turn and its calls into finished spans for the exporter. turnStarted
 * draws a trace and a span identifier and keeps them in turns_, so that model and tool calls,
 * whose spans go out before the turn's own, can already name it as their parent. Call spans are
 * built in one go when the report arrives, with the start worked out backwards from the duration.
 * turnEnded builds the turn's span from the kept entry and erases it, so a call reported later
 * starts a trace of its own.
 */
#include "cmd/anthropic/turntracer.hpp"

#include <boost/url/parse.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "lib/base/event_id.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace {

// The conventions' names.
constexpr std::string_view kOperation = "gen_ai.operation.name";
constexpr std::string_view kProvider = "gen_ai.provider.name";
constexpr std::string_view kConversation = "gen_ai.conversation.id";
constexpr std::string_view kErrorType = "error.type";
constexpr std::string_view kAnthropic = "anthropic";

// A negative duration becomes 0, because the cast to unsigned would turn -5 ns into a number near
// 2^64. 1.5 ms gives 1500000.
std::uint64_t nanosOf(std::chrono::steady_clock::duration duration) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  return nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
}

// Spans carry Unix times, so they are stamped from the wall clock; steady clock values enter only
// as durations.
std::uint64_t wallNow() {
  return static_cast<std::uint64_t>(tv::nowUnixNanos());
}

// The conventions count every input token, the cache's included, where the
// API counts those neither read from nor written to the cache.
std::int64_t allInputTokens(const tv::messages::Usage& usage) {
  // 100 uncached tokens, 2000 read from the cache and 300 written to it count as 2400.
  return usage.input_tokens + usage.cache_read_input_tokens + usage.cache_creation_input_tokens;
}

// Call it after the span's attributes have been assigned as a whole: that assignment would discard
// the error.type appended here.
void markFailed(otlp::span& s, std::string_view errorType) {
  s.status = otlp::statusCode::error;
  s.attributes.push_back({kErrorType, errorType});
}

}  // namespace

// An https URL without a port gives 443, one that names 8080 gives 8080. A URL that does not parse
// gives an empty address and port 0.
modelServer modelServerOf(std::string_view url) {
  const boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return {};
  modelServer server{.address = std::string(parsed->host())};
  if (parsed->has_port()) {
    server.port = parsed->port_number();
  } else {
    server.port = parsed->scheme() == "http" ? 80 : 443;
  }
  return server;
}

// turnSpanName_ is built from the member agentName_, since the parameter has been moved from by
// then. This relies on agentName_ being declared first in the class.
turnTracer::turnTracer(std::string agentName, modelServer server, spanExporter& exporter)
    : agentName_(std::move(agentName)),
      turnSpanName_(tv::concat("invoke_agent ", agentName_)),
      server_(std::move(server)),
      exporter_(exporter),
      random_(std::random_device{}()) {}

// A second start for the same turn replaces the identifiers, start time and thread kept for it.
void turnTracer::turnStarted(turnID turn, std::string_view threadID) {
  turns_.insert_or_assign(turn, openTurn{.trace = otlp::newTraceID(random_),
                                         .id = otlp::newSpanID(random_),
                                         .startTimeUnixNano = wallNow(),
                                         .threadID = std::string(threadID)});
}

void turnTracer::turnEnded(turnID turn, std::string_view threadID, turnOutcome outcome,
                           const turnUsage& spent) {
  // A turn without an entry still gets a span, with fresh identifiers and no length: its start
  // falls back to the same `end` value.
  const auto found = turns_.find(turn);
  const std::uint64_t end = wallNow();
  otlp::span s{.trace = found != turns_.end() ? found->second.trace : otlp::newTraceID(random_),
               .id = found != turns_.end() ? found->second.id : otlp::newSpanID(random_),
               .name = turnSpanName_,
               .kind = otlp::spanKind::internal,
               .startTimeUnixNano = found != turns_.end() ? found->second.startTimeUnixNano : end,
               .endTimeUnixNano = end};
  s.attributes = {
      {kOperation, std::string_view("invoke_agent")},
      {kProvider, kAnthropic},
      {"gen_ai.agent.name", std::string_view(agentName_)},
      {kConversation, threadID},
      {"gen_ai.usage.input_tokens", allInputTokens(spent.tokens)},
      {"gen_ai.usage.output_tokens", spent.tokens.output_tokens},
  };
  // The outcome does not say what kind of error it was, hence the conventions' fallback value.
  // Other outcomes leave the status untouched.
  if (outcome == turnOutcome::error) markFailed(s, "_OTHER");
  exporter_.add(s);
  // The entry goes last, as `found` is read while the span is built.
  if (found != turns_.end()) turns_.erase(found);
}

// `threadID` is written only when the turn is known, so callers pass an empty view and test it
// afterwards. It then points into the entry in turns_ and holds only until that entry is erased or
// replaced. Capping the duration at the end time keeps the unsigned subtraction from wrapping: end
// 1000 and duration 300 start at 700, duration 1500 starts at 0.
otlp::span turnTracer::childOf(turnID turn, std::string_view name, otlp::spanKind kind,
                               std::uint64_t endTimeUnixNano, std::uint64_t durationNanos,
                               std::string_view& threadID) {
  otlp::span s{.id = otlp::newSpanID(random_),
               .name = name,
               .kind = kind,
               .startTimeUnixNano = endTimeUnixNano - std::min(durationNanos, endTimeUnixNano),
               .endTimeUnixNano = endTimeUnixNano};
  if (const auto found = turns_.find(turn); found != turns_.end()) {
    s.trace = found->second.trace;
    s.parent = found->second.id;
    threadID = found->second.threadID;
  } else {
    s.trace = otlp::newTraceID(random_);
  }
  return s;
}

void turnTracer::modelCallEnded(const modelCallReport& call) {
  // childOf takes the name as a view, so the text stays in a local until the span has been handed
  // over.
  const std::string name = tv::concat("chat ", call.requestModel);
  std::string_view threadID;
  otlp::span s =
      childOf(call.turn, name, otlp::spanKind::client, wallNow(), nanosOf(call.duration), threadID);
  s.attributes = {
      {kOperation, std::string_view("chat")},
      {kProvider, kAnthropic},
      {"gen_ai.request.model", call.requestModel},
      {"gen_ai.request.max_tokens", call.maxTokens},
      {"server.address", std::string_view(server_.address)},
      {"server.port", server_.port},
  };
  // Values that may be missing are appended only when present, so no attribute is sent with an
  // empty text.
  if (!threadID.empty()) s.attributes.push_back({kConversation, threadID});
  if (!call.responseID.empty()) s.attributes.push_back({"gen_ai.response.id", call.responseID});
  if (!call.responseModel.empty()) {
    s.attributes.push_back({"gen_ai.response.model", call.responseModel});
  }
  if (!call.stopReason.empty()) {
    // The conventions define finish reasons as a list, so the single reason is wrapped in one.
    s.attributes.push_back(
        {"gen_ai.response.finish_reasons", std::vector<std::string_view>{call.stopReason}});
  }
  // Integer division accepts 200 to 299. Token counts of other answers are left out rather than
  // sent as zeros.
  if (call.status / 100 == 2) {
    s.attributes.push_back({"gen_ai.usage.input_tokens", allInputTokens(call.usage)});
    s.attributes.push_back({"gen_ai.usage.output_tokens", call.usage.output_tokens});
    // These cache counts are already part of gen_ai.usage.input_tokens above; adding them to it
    // would count them twice.
    s.attributes.push_back(
        {"gen_ai.usage.cache_read.input_tokens", call.usage.cache_read_input_tokens});
    s.attributes.push_back(
        {"gen_ai.usage.cache_creation.input_tokens", call.usage.cache_creation_input_tokens});
  }
  if (!call.retries.empty()) {
    s.attributes.push_back(
        {"http.request.resend_count", static_cast<std::int64_t>(call.retries.size())});
  }
  for (const modelRetry& retry : call.retries) {
    // `at` is taken as an offset from the call's start: a start of 700 and an offset of 50 put the
    // event at 750.
    otlp::event e{.name = "retry", .timeUnixNano = s.startTimeUnixNano + nanosOf(retry.at)};
    // Status 0 stands for an attempt without an HTTP status, so the event carries an error type
    // instead of a code.
    if (retry.status != 0) {
      e.attributes.push_back(
          {"http.response.status_code", static_cast<std::int64_t>(retry.status)});
    } else {
      e.attributes.push_back({kErrorType, std::string_view("transport")});
    }
    s.events.push_back(std::move(e));
  }
  // Judged apart from the status, so a call with a 2xx status can carry both token counts and an
  // error.
  if (!call.errorType.empty()) markFailed(s, call.errorType);
  exporter_.add(s);
}

void turnTracer::toolCallEnded(const toolCallReport& call) {
  const std::string name = tv::concat("execute_tool ", call.tool);
  std::string_view threadID;
  otlp::span s =
      childOf(call.turn, name, otlp::spanKind::internal, wallNow(), nanosOf(call.took), threadID);
  s.attributes = {
      {kOperation, std::string_view("execute_tool")},
      {"gen_ai.tool.name", call.tool},
      {"gen_ai.tool.call.id", call.callID},
      {"gen_ai.tool.type", std::string_view("function")},
  };
  // A failed tool call always gets an error.type, if only the fallback; the error type of a
  // successful one is ignored.
  if (!call.succeeded) {
    markFailed(
        s, call.errorType.empty() ? std::string_view("_OTHER") : std::string_view(call.errorType));
  }
  exporter_.add(s);
}

}  // namespace anthropic
