/*
 * Counts what turns, model calls and tool calls do, and renders the figures as Prometheus text.
 * Event methods add to series in registry_, except for two histograms kept outside it: first text
 * and call duration. scrape() joins the registry's families with those two, with the values that
 * the addReading callbacks return at that moment, and with the process's own metrics. Labels come
 * from small sets of values, because each new combination adds a series that stays in the
 * registry. The end of a turn can also write a usage line to the log.
 */
#include "cmd/anthropic/metrics.hpp"

#include <prometheus/gauge.h>
#include <prometheus/text_serializer.h>

#include "cmd/anthropic/processmetrics.hpp"
#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace {

using Seconds = std::chrono::duration<double>;

// Callers pass the name without the prefix; a full name would carry it twice.
std::string named(std::string_view suffix) {
  return tv::concat(kMetricPrefix, suffix);
}

// The family belongs to the registry, so the reference returned is good only as long as the
// registry lives.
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
// A model call's waits: retry backoffs of a second or so, up to the minute
// a refusal or a rate limit may ask for, and more while calls queue up.
const prometheus::Histogram::BucketBoundaries kWaitBuckets = {0.1, 0.25, 0.5, 1,  2,  5,
                                                              10,  20,   30,  60, 120};
// A tool is a REST call to the hub, limited to ten seconds by default.
const prometheus::Histogram::BucketBoundaries kToolBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                              0.5,   1,    2.5,   5,    10};

// The outcome label of a model call: its HTTP status, or "transport" when
// no answer came.
std::string callOutcome(unsigned status) {
  // A status of 429 becomes the label "429", so each status met has its own series, and 0 stands
  // for a call without an answer.
  return status == 0 ? std::string("transport") : std::to_string(status);
}

// The outcome label of a turn.
std::string outcomeName(turnOutcome outcome) {
  switch (outcome) {
    case turnOutcome::end:
      return "end";
    case turnOutcome::cancelled:
      return "cancelled";
    // Leaves the switch for the shared return below, which also covers a value outside the
    // enumeration. With no default case, a compiler can still warn when a new outcome is not
    // handled.
    case turnOutcome::error:
      break;
  }
  return "error";
}

}  // namespace

// The initializers depend on member order: registry_ has to exist before any family is registered
// in it, tokens_ before the four counters taken from it, and toolCalls_ and toolDuration_ before
// unknownTool_, since seriesOfTool uses both. Moving a declaration in the class can therefore
// break construction.
serviceMetrics::serviceMetrics(std::string name, bool logTurnUsage,
                               const std::vector<std::string>& toolNames, bool logTurnCost)
    : name_(std::move(name)),
      logTurnUsage_(logTurnUsage),
      logTurnCost_(logTurnCost),
      turnsStarted_(counters(registry_, "turns_started_total", "Turns started.").Add({})),
      turnsEnded_(counters(registry_, "turns_ended_total",
                           "Turns ended, by outcome: end (a final answer), error or cancelled.")),
      turnsRefused_(counters(registry_, "turns_refused_total",
                             "Requests refused as busy, by the setting whose limit they met.")),
      turnsCancelled_(counters(registry_, "turns_cancelled_total",
                               "Turns cancelled while they ran, by who cancelled them: request "
                               "(an agent.cancel), interrupt (a request under busy_thread: "
                               "interrupt) or stop.")),
      modelCalls_(counters(registry_, "model_calls_total",
                           "Model calls, by outcome: the HTTP status of the last answer after "
                           "retries, or transport when none came.")),
      modelRetries_(counters(registry_, "model_retries_total",
                             "Model requests sent again, by the outcome that caused it.")),
      contextRetries_(counters(registry_, "model_context_retries_total",
                               "Model calls refused as longer than the model's context and "
                               "made once more with a shorter history.")
                          .Add({})),
      firstText_(kFirstTextBuckets),
      callDuration_(kCallBuckets),
      waitSeconds_(histograms(registry_, "model_wait_seconds",
                              "Seconds a model call waited before its requests went out "
                              "(calls that waited): retry backoffs, the API's shared not-before "
                              "time, rate-limit resets, room under max_calls_in_flight.")
                       .Add({}, kWaitBuckets)),
      fallbacks_(counters(registry_, "model_fallbacks_total",
                          "Model calls made again with a fallback model, by the model that "
                          "was unavailable and the one tried next.")),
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
      cost_(counters(registry_, "cost_total",
                     "US dollars of model calls at anthropic.prices, by the model that answered.")),
      unpricedCalls_(
          counters(registry_, "calls_unpriced_total",
                   "Model calls whose answering model anthropic.prices has no price for, "
                   "by model; they count as costing nothing.")),
      toolCalls_(counters(registry_, "tool_calls_total", "Tool calls, by tool and outcome.")),
      toolDuration_(histograms(registry_, "tool_call_duration_seconds",
                               "Seconds a tool call took, by tool.")),
      unknownTool_(seriesOfTool(std::string(kUnknownTool))) {
  // Resolves the series of each known tool once, so the end of a call needs one map lookup and no
  // label building. A name listed twice keeps its first entry, and both would point to the same
  // series anyway.
  for (const std::string& tool : toolNames) tools_.try_emplace(tool, seriesOfTool(tool));
  // The series every scrape shows, even before their first event, so that
  // a sum over a family is 0 rather than nothing.
  for (const char* outcome : {"end", "error", "cancelled"}) turnsEnded_.Add({{"outcome", outcome}});
  // Adding the same labels again returns the existing series, so turnCancelled continues these
  // zeros. The texts must match what its callers pass; a different spelling would start a second
  // series and leave this one at 0.
  for (const char* by : {"request", "interrupt", "stop"}) turnsCancelled_.Add({{"by", by}});
  for (const char* setting : {"max_turns_in_flight", "max_turns_waiting_per_thread"}) {
    turnsRefused_.Add({{"limit", setting}});
  }
  // Other statuses get their series when they first occur.
  for (const char* outcome : {"200", "transport"}) modelCalls_.Add({{"outcome", outcome}});
  modelRetries_.Add({{"outcome", "transport"}});
}

// The callback is stored and run again at each scrape, so whatever it refers to must stay valid
// for as long as scrapes can happen.
void serviceMetrics::addReading(std::string_view name, std::string help,
                                prometheus::MetricType type, std::function<double()> read) {
  readings_.push_back({named(name), std::move(help), type, std::move(read)});
}

// The turn and its thread are not used as labels: each turn would leave a series of its own
// behind.
void serviceMetrics::turnStarted(turnID, std::string_view) {
  turnsStarted_.Increment();
}

// The setting's name becomes a label value as it is, so callers should pass one of the names the
// constructor adds.
void serviceMetrics::turnRefused(std::string_view setting) {
  turnsRefused_.Add({{"limit", std::string(setting)}}).Increment();
}

// Takes the status of the attempt that failed, 0 when it got no answer; the call's final status is
// counted apart, in modelCallEnded.
void serviceMetrics::modelRetrying(unsigned status) {
  modelRetries_.Add({{"outcome", callOutcome(status)}}).Increment();
}

void serviceMetrics::modelContextRetrying() {
  contextRetries_.Increment();
}

void serviceMetrics::modelFirstText(std::chrono::steady_clock::duration after) {
  // The conversion keeps fractions: 1500 ms is observed as 1.5 and falls in the bucket up to 2.
  firstText_.observe(Seconds(after).count());
}

// Expects what was added since the last report, not a running total, which would be counted again
// each time: reports of 10 and then 5 output tokens make 15.
void serviceMetrics::modelTokens(const tv::messages::Usage& added) {
  const auto add = [](prometheus::Counter& counter, std::int64_t count) {
    // Skips zero and negative counts, as a counter may only go up.
    if (count > 0) counter.Increment(static_cast<double>(count));
  };
  add(inputTokens_, added.input_tokens);
  add(outputTokens_, added.output_tokens);
  add(cacheReadTokens_, added.cache_read_input_tokens);
  add(cacheCreationTokens_, added.cache_creation_input_tokens);
}

// The first text and the tokens were recorded as they came.
void serviceMetrics::modelCallEnded(const modelCallReport& call) {
  // One count per call, however many requests it took; those sent again are in modelRetries_.
  modelCalls_.Add({{"outcome", callOutcome(call.status)}}).Increment();
  if (call.textFragments > 0) textFragments_.Increment(static_cast<double>(call.textFragments));
  callDuration_.observe(Seconds(call.duration).count());
  // Calls that did not wait are left out, so the histogram's count is the number of calls that
  // waited and its low buckets are not filled with zeros.
  if (call.waited > std::chrono::steady_clock::duration::zero()) {
    waitSeconds_.Observe(Seconds(call.waited).count());
  }
  // A cost that is present but 0 still counts as priced. A call with neither a cost nor the
  // unpriced mark is recorded in neither family.
  if (call.cost) {
    cost_.Add({{"model", std::string(call.responseModel)}}).Increment(*call.cost);
  } else if (call.unpriced) {
    unpricedCalls_.Add({{"model", std::string(call.responseModel)}}).Increment();
  }
}

void serviceMetrics::modelFellBack(turnID, std::string_view from, std::string_view to) {
  // The direction matters: a step from one model to another and the step back are two series.
  fallbacks_.Add({{"from", std::string(from)}, {"to", std::string(to)}}).Increment();
}

// Creates both outcomes at once, so a tool that has never failed shows 0 errors instead of no
// series. The duration is not split by outcome: failed calls are timed in the same histogram as
// successful ones.
serviceMetrics::toolSeries serviceMetrics::seriesOfTool(const std::string& label) {
  return {toolCalls_.Add({{"tool", label}, {"outcome", "ok"}}),
          toolCalls_.Add({{"tool", label}, {"outcome", "error"}}),
          toolDuration_.Add({{"tool", label}}, kToolBuckets)};
}

void serviceMetrics::toolCallEnded(const toolCallReport& call) {
  const auto known = tools_.find(call.tool);
  // Names outside the configured list share one series, so unexpected tool names cannot make the
  // number of series grow.
  const toolSeries& series = known != tools_.end() ? known->second : unknownTool_;
  (call.succeeded ? series.succeeded : series.failed).Increment();
  series.duration.Observe(Seconds(call.took).count());
}

void serviceMetrics::turnCancelled(std::string_view by) {
  turnsCancelled_.Add({{"by", std::string(by)}}).Increment();
}

void serviceMetrics::turnEnded(turnID, std::string_view threadID, turnOutcome outcome,
                               const turnUsage& spent) {
  // Counted before the logging check, so the metric does not depend on the log setting.
  turnsEnded_.Add({{"outcome", outcomeName(outcome)}}).Increment();
  if (!logTurnUsage_) return;
  const tv::messages::Usage& tokens = spent.tokens;
  std::string line =
      tv::concat(name_, ": turn ", threadID, ": ", spent.modelCalls, " model calls, ",
                 tokens.input_tokens, " input tokens (", tokens.cache_read_input_tokens,
                 " cache read, ", tokens.cache_creation_input_tokens, " cache write), ",
                 tokens.output_tokens, " output tokens");
  // Reached only when usage logging is on: logTurnCost_ alone writes nothing. The unpriced calls
  // are named because they add nothing to the amount, which is then lower than the turn's real
  // cost.
  if (logTurnCost_) {
    line += tv::concat(", $", dollarText(spent.cost, 4));
    if (spent.unpricedCalls > 0) line += tv::concat(" (", spent.unpricedCalls, " unpriced calls)");
  }
  tv::logLine(line);
}

// Must run on the event loop's thread, since the two histograms outside the registry are read
// without a lock.
std::string serviceMetrics::scrape() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families = registry_.Collect();
  families.push_back(
      firstText_.family(named("model_first_text_seconds"), std::string(kFirstTextHelp)));
  families.push_back(
      callDuration_.family(named("model_call_duration_seconds"), std::string(kCallDurationHelp)));
  for (const reading& r : readings_) {
    // The callback runs here, so the value is that of the scrape; if it throws, the whole scrape
    // ends without text.
    families.push_back(oneSample(r.name, r.help, r.type, r.read()));
  }
  for (prometheus::MetricFamily& family : processMetrics()) families.push_back(std::move(family));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace anthropic
