// The service's metrics in Prometheus's text format: turns, model calls,
// their tokens and their cost, tool calls, the relay and the hub connection,
// every name starting with "tradevane_agent_", and the process's own metrics
// under the names Prometheus's process collector gives them.
//
//   serviceMetrics metrics(cfg.Name, cfg.LogTurnUsage, {"get_status", "list_routes"});
//   metrics.addReading("turns_in_flight", "Turns ...", gauge, [&] { return turns.inFlight(); });
//   std::string text = metrics.scrape();
//
// It hears of turns, model calls and tool calls from the runner, as its
// observer; what changes with every command or connection (the queue, the
// connection, the turns in flight) is read through the readings registered
// at assembly when scraped, so the relay pays nothing for it. With
// `logTurnUsage` every turn's usage is logged when it ends: "NAME: turn
// THREAD: N model calls, N input tokens (N cache read, N cache write), N
// output tokens", and with `logTurnCost` (prices are configured) its cost
// after that: ", $0.0123", then " (N unpriced calls)" when some were.
// Everything here runs on the event loop's thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_type.h>
#include <prometheus/registry.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/anthropic/loophistogram.hpp"
#include "cmd/anthropic/turnobserver.hpp"

namespace anthropic {

inline constexpr std::string_view kMetricPrefix = "tradevane_agent_";

class serviceMetrics final : public turnObserver {
 public:
  // The label the tool calls of a name outside the catalog count under.
  static constexpr std::string_view kUnknownTool = "unknown";

  // `toolNames` are the catalog's: their series and the unknown tool's
  // show from the first scrape on. With `logTurnCost` the usage line ends
  // with the turn's cost.
  serviceMetrics(std::string name, bool logTurnUsage, const std::vector<std::string>& toolNames,
                 bool logTurnCost = false);
  serviceMetrics(const serviceMetrics&) = delete;
  serviceMetrics& operator=(const serviceMetrics&) = delete;

  // A metric whose one sample is read when scraped, named with the prefix;
  // `read` must stay callable for as long as the metrics are scraped.
  void addReading(std::string_view name, std::string help, prometheus::MetricType type,
                  std::function<double()> read);

  void turnStarted(turnID turn, std::string_view threadID) override;
  void turnEnded(turnID turn, std::string_view threadID, turnOutcome outcome,
                 const turnUsage& spent) override;
  void turnCancelled(std::string_view by) override;
  void turnRefused(std::string_view setting) override;
  void modelRetrying(unsigned status) override;
  void modelContextRetrying() override;
  void modelFirstText(std::chrono::steady_clock::duration after) override;
  void modelTokens(const tv::messages::Usage& added) override;
  void modelCallEnded(const modelCallReport& call) override;
  void modelFellBack(turnID turn, std::string_view from, std::string_view to) override;
  void toolCallEnded(const toolCallReport& call) override;

  // Every metric in the text format.
  std::string scrape() const;

 private:
  struct reading {
    std::string name;
    std::string help;
    prometheus::MetricType type;
    std::function<double()> read;
  };
  // The series of one tool's calls.
  struct toolSeries {
    prometheus::Counter& succeeded;
    prometheus::Counter& failed;
    prometheus::Histogram& duration;
  };
  toolSeries seriesOfTool(const std::string& label);

  std::string name_;
  bool logTurnUsage_;
  bool logTurnCost_;
  std::vector<reading> readings_;
  prometheus::Registry registry_;
  prometheus::Counter& turnsStarted_;
  prometheus::Family<prometheus::Counter>& turnsEnded_;
  prometheus::Family<prometheus::Counter>& turnsRefused_;
  prometheus::Family<prometheus::Counter>& turnsCancelled_;
  prometheus::Family<prometheus::Counter>& modelCalls_;
  prometheus::Family<prometheus::Counter>& modelRetries_;
  prometheus::Counter& contextRetries_;
  // Observed while a call streams: without a lock, on the loop's thread.
  loopHistogram firstText_;
  loopHistogram callDuration_;
  prometheus::Histogram& waitSeconds_;
  prometheus::Family<prometheus::Counter>& fallbacks_;
  prometheus::Family<prometheus::Counter>& tokens_;
  prometheus::Counter& inputTokens_;
  prometheus::Counter& outputTokens_;
  prometheus::Counter& cacheReadTokens_;
  prometheus::Counter& cacheCreationTokens_;
  prometheus::Counter& textFragments_;
  prometheus::Family<prometheus::Counter>& cost_;
  prometheus::Family<prometheus::Counter>& unpricedCalls_;
  prometheus::Family<prometheus::Counter>& toolCalls_;
  prometheus::Family<prometheus::Histogram>& toolDuration_;
  // By the catalog's names, looked up without a copy of the name.
  std::map<std::string, toolSeries, std::less<>> tools_;
  toolSeries unknownTool_;
};

}  // namespace anthropic
