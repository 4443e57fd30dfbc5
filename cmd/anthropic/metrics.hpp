// The service's metrics in Prometheus's text format: turns, model calls and
// their tokens, tool calls, the relay and the hub connection, every name
// starting with "tradevane_agent_", and the process's own metrics under the
// names Prometheus's process collector gives them.
//
//   serviceMetrics metrics(cfg.Name, cfg.LogTurnUsage);
//   metrics.watch({&hub, runner.get(), &admission});   // once, at assembly
//   std::string text = metrics.scrape();
//
// It hears of model calls from the model client (ClientObserver) and of
// turns from the runner (turnObserver); what changes with every text
// fragment or command (the relay's counts, the queue, the connection, the
// turns in flight) is read from its owner when scraped, so the relay pays
// nothing for it. With `logTurnUsage` every turn's usage is logged when it
// ends: "NAME: turn THREAD: N model calls, N input tokens (N cache read, N
// cache write), N output tokens". Everything here runs on the event loop's
// thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <string>
#include <string_view>

#include "cmd/anthropic/turnobserver.hpp"
#include "lib/anthropic/observer.hpp"

namespace anthropic {

class agentTurnRunner;
class conn;
class turnAdmission;

inline constexpr std::string_view kMetricPrefix = "tradevane_agent_";

class serviceMetrics final : public turnObserver, public tv::messages::ClientObserver {
 public:
  // What is read when scraped; each must outlive the metrics.
  struct sources {
    const conn* hub = nullptr;
    const agentTurnRunner* runner = nullptr;
    const turnAdmission* admission = nullptr;
  };

  serviceMetrics(std::string name, bool logTurnUsage);
  serviceMetrics(const serviceMetrics&) = delete;
  serviceMetrics& operator=(const serviceMetrics&) = delete;

  void watch(sources from) { sources_ = from; }

  void turnStarted();
  // A turn ended with its "end" event, or failed.
  void turnFinished(bool succeeded);
  // A request refused by the limit of `setting`.
  void turnRefused(std::string_view setting);

  void modelCallEnded(const modelCallReport& call) override;
  void toolCallEnded(std::string_view tool, bool succeeded,
                     std::chrono::steady_clock::duration took) override;
  void turnEnded(std::string_view threadID, const turnUsage& spent) override;

  void callEnded(unsigned status) override;
  void retrying(unsigned status) override;

  // Every metric in the text format.
  std::string scrape() const;

 private:
  std::string name_;
  bool logTurnUsage_;
  sources sources_;
  prometheus::Registry registry_;
  prometheus::Counter& turnsStarted_;
  prometheus::Family<prometheus::Counter>& turnsEnded_;
  prometheus::Family<prometheus::Counter>& turnsRefused_;
  prometheus::Family<prometheus::Counter>& modelCalls_;
  prometheus::Family<prometheus::Counter>& modelRetries_;
  prometheus::Histogram& firstText_;
  prometheus::Histogram& callDuration_;
  prometheus::Family<prometheus::Counter>& tokens_;
  prometheus::Family<prometheus::Counter>& toolCalls_;
  prometheus::Family<prometheus::Histogram>& toolDuration_;
};

}  // namespace anthropic
