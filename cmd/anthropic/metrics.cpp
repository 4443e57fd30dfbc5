#include "cmd/anthropic/metrics.hpp"

#include <prometheus/gauge.h>
#include <prometheus/text_serializer.h>

#include "cmd/anthropic/processmetrics.hpp"
#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace {

using Seconds = std::chrono::duration<double>;

std::string named(std::string_view suffix) {
  return tv::concat(kMetricPrefix, suffix);
}

prometheus::Family<prometheus::Counter>& counters(prometheus::Registry& registry,
                                                  std::string_view name, std::string help) {
  return prometheus::BuildCounter().Name(named(name)).Help(std::move(help)).Register(registry);
}

prometheus::Family<prometheus::Histogram>& histograms(prometheus::Registry& registry,
                                                      std::string_view name, std::string help) {
  return prometheus::BuildHistogram().Name(named(name)).Help(std::move(help)).Register(registry);
}

// Seconds until the first text fragment, and of a whole model call: from a
// short answer's 50 ms to the ten minutes a long one may take.
const std::vector<double> kFirstTextBuckets = {0.1, 0.25, 0.5, 1, 2, 3, 5, 10, 20, 60};
const std::vector<double> kCallBuckets = {0.05, 0.1, 0.25, 0.5, 1,   2.5, 5,
                                          10,   30,  60,   120, 300, 600};
constexpr std::string_view kFirstTextHelp =
    "Seconds from a model request to its first text fragment.";
constexpr std::string_view kCallDurationHelp =
    "Seconds from a model request to the end of its answer.";
// A tool is a REST call to the hub, limited to ten seconds by default.
const prometheus::Histogram::BucketBoundaries kToolBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                              0.5,   1,    2.5,   5,    10};

// The outcome label of a model call: its HTTP status, or "transport" when
// no answer came.
std::string callOutcome(unsigned status) {
  return status == 0 ? std::string("transport") : std::to_string(status);
}

}  // namespace

serviceMetrics::serviceMetrics(std::string name, bool logTurnUsage,
                               const std::vector<std::string>& toolNames)
    : name_(std::move(name)),
      logTurnUsage_(logTurnUsage),
      turnsStarted_(counters(registry_, "turns_started_total", "Turns started.").Add({})),
      turnsEnded_(counters(registry_, "turns_ended_total",
                           "Turns ended, by outcome: end (a final answer) or error.")),
      turnsRefused_(counters(registry_, "turns_refused_total",
                             "Requests refused as busy, by the setting whose limit they met.")),
      modelCalls_(counters(registry_, "model_calls_total",
                           "Model calls, by outcome: the HTTP status of the last answer after "
                           "retries, or transport when none came.")),
      modelRetries_(counters(registry_, "model_retries_total",
                             "Model requests sent again, by the outcome that caused it.")),
      firstText_(kFirstTextBuckets),
      callDuration_(kCallBuckets),
      tokens_(counters(registry_, "tokens_total",
                       "Tokens the model reported, by kind: input (not from or into the cache), "
                       "output, cache_read, cache_creation.")),
      inputTokens_(tokens_.Add({{"kind", "input"}})),
      outputTokens_(tokens_.Add({{"kind", "output"}})),
      cacheReadTokens_(tokens_.Add({{"kind", "cache_read"}})),
      cacheCreationTokens_(tokens_.Add({{"kind", "cache_creation"}})),
      textFragments_(
          counters(registry_, "text_fragments_total", "Text fragments relayed to the bus.")
              .Add({})),
      toolCalls_(counters(registry_, "tool_calls_total", "Tool calls, by tool and outcome.")),
      toolDuration_(histograms(registry_, "tool_call_duration_seconds",
                               "Seconds a tool call took, by tool.")),
      unknownTool_(seriesOfTool(std::string(kUnknownTool))) {
  for (const std::string& tool : toolNames) tools_.try_emplace(tool, seriesOfTool(tool));
  // The series every scrape shows, even before their first event, so that
  // a sum over a family is 0 rather than nothing.
  for (const char* outcome : {"end", "error"}) turnsEnded_.Add({{"outcome", outcome}});
  for (const char* setting : {"max_turns_in_flight", "max_turns_waiting_per_thread"}) {
    turnsRefused_.Add({{"limit", setting}});
  }
  for (const char* outcome : {"200", "transport"}) modelCalls_.Add({{"outcome", outcome}});
  modelRetries_.Add({{"outcome", "transport"}});
}

void serviceMetrics::addReading(std::string_view name, std::string help,
                                prometheus::MetricType type, std::function<double()> read) {
  readings_.push_back({named(name), std::move(help), type, std::move(read)});
}

void serviceMetrics::turnStarted(std::string_view) {
  turnsStarted_.Increment();
}

void serviceMetrics::turnRefused(std::string_view setting) {
  turnsRefused_.Add({{"limit", std::string(setting)}}).Increment();
}

void serviceMetrics::modelRetrying(unsigned status) {
  modelRetries_.Add({{"outcome", callOutcome(status)}}).Increment();
}

void serviceMetrics::modelFirstText(std::chrono::steady_clock::duration after) {
  firstText_.observe(Seconds(after).count());
}

void serviceMetrics::modelTokens(const tv::messages::Usage& added) {
  const auto add = [](prometheus::Counter& counter, std::int64_t count) {
    if (count > 0) counter.Increment(static_cast<double>(count));
  };
  add(inputTokens_, added.input_tokens);
  add(outputTokens_, added.output_tokens);
  add(cacheReadTokens_, added.cache_read_input_tokens);
  add(cacheCreationTokens_, added.cache_creation_input_tokens);
}

// The first text and the tokens were recorded as they came.
void serviceMetrics::modelCallEnded(const modelCallReport& call) {
  modelCalls_.Add({{"outcome", callOutcome(call.status)}}).Increment();
  if (call.textFragments > 0) textFragments_.Increment(static_cast<double>(call.textFragments));
  callDuration_.observe(Seconds(call.duration).count());
}

serviceMetrics::toolSeries serviceMetrics::seriesOfTool(const std::string& label) {
  return {toolCalls_.Add({{"tool", label}, {"outcome", "ok"}}),
          toolCalls_.Add({{"tool", label}, {"outcome", "error"}}),
          toolDuration_.Add({{"tool", label}}, kToolBuckets)};
}

void serviceMetrics::toolCallEnded(std::string_view tool, bool succeeded,
                                   std::chrono::steady_clock::duration took) {
  const auto known = tools_.find(tool);
  const toolSeries& series = known != tools_.end() ? known->second : unknownTool_;
  (succeeded ? series.succeeded : series.failed).Increment();
  series.duration.Observe(Seconds(took).count());
}

void serviceMetrics::turnEnded(std::string_view threadID, turnOutcome outcome,
                               const turnUsage& spent) {
  turnsEnded_.Add({{"outcome", outcome == turnOutcome::end ? "end" : "error"}}).Increment();
  if (!logTurnUsage_) return;
  const tv::messages::Usage& tokens = spent.tokens;
  tv::logLine(tv::concat(name_, ": turn ", threadID, ": ", spent.modelCalls, " model calls, ",
                         tokens.input_tokens, " input tokens (", tokens.cache_read_input_tokens,
                         " cache read, ", tokens.cache_creation_input_tokens, " cache write), ",
                         tokens.output_tokens, " output tokens"));
}

std::string serviceMetrics::scrape() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families = registry_.Collect();
  families.push_back(
      firstText_.family(named("model_first_text_seconds"), std::string(kFirstTextHelp)));
  families.push_back(
      callDuration_.family(named("model_call_duration_seconds"), std::string(kCallDurationHelp)));
  for (const reading& r : readings_) {
    families.push_back(oneSample(r.name, r.help, r.type, r.read()));
  }
  for (prometheus::MetricFamily& family : processMetrics()) families.push_back(std::move(family));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace anthropic
