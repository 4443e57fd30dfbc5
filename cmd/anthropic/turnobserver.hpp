// What the turn runner reports as turns run, for the service's metrics and
// its usage log: each model call's timing and tokens, each tool call, and a
// turn's totals when it ends.
//
//   runner->setObserver(metrics);                      // before the first turn
//
// The reports are made on the event loop's thread, synchronously, at the
// end of what they report; a text fragment reports nothing (the runner
// keeps a plain count, read when asked). The runner's observer until one is
// set ignores everything.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/anthropic/events.hpp"

namespace anthropic {

// What one turn spent: its model calls and their tokens, summed.
struct turnUsage {
  std::int64_t modelCalls = 0;
  tv::messages::Usage tokens;

  void add(const tv::messages::Usage& call);
};

// One model call as the turn saw it.
struct modelCallReport {
  // From the request to the end of its stream, or to its failure.
  std::chrono::steady_clock::duration duration{};
  // From the request to the first text fragment; none when none came.
  std::optional<std::chrono::steady_clock::duration> firstText;
  // As the answer reported it; nothing when no answer began.
  tv::messages::Usage usage;
};

class turnObserver {
 public:
  virtual ~turnObserver() = default;
  virtual void modelCallEnded(const modelCallReport& call) = 0;
  virtual void toolCallEnded(std::string_view tool, bool succeeded,
                             std::chrono::steady_clock::duration took) = 0;
  // A turn ended, on any way out, with what it spent.
  virtual void turnEnded(std::string_view threadID, const turnUsage& spent) = 0;
};

// The observer that ignores everything.
std::shared_ptr<turnObserver> silentTurnObserver();

// Times one model call from `started` and reports it when it goes out of
// scope, on every way out of the call; adds it to `turn` when given.
// `answer` is the message the stream accumulates (null when no stream
// began) and must outlive the meter. The meter shares the observer: a turn
// torn down with the event loop after the service is gone reports safely.
class modelCallMeter {
 public:
  modelCallMeter(std::shared_ptr<turnObserver> observer, turnUsage* turn,
                 std::chrono::steady_clock::time_point started,
                 const tv::messages::AccumulatedMessage* answer)
      : observer_(std::move(observer)), turn_(turn), started_(started), answer_(answer) {}
  modelCallMeter(const modelCallMeter&) = delete;
  modelCallMeter& operator=(const modelCallMeter&) = delete;
  ~modelCallMeter();

  // A text fragment arrived; only the first one's time is kept.
  void textArrived() {
    if (!firstText_) firstText_ = std::chrono::steady_clock::now() - started_;
  }

 private:
  std::shared_ptr<turnObserver> observer_;
  turnUsage* turn_;
  std::chrono::steady_clock::time_point started_;
  const tv::messages::AccumulatedMessage* answer_;
  std::optional<std::chrono::steady_clock::duration> firstText_;
};

// Reports the turn's usage to the observer when it goes out of scope, that
// is when the turn ends, on every way out; shares the observer as the
// meter does.
class turnUsageReport {
 public:
  turnUsageReport(std::shared_ptr<turnObserver> observer, std::string_view threadID)
      : observer_(std::move(observer)), threadID_(threadID) {}
  turnUsageReport(const turnUsageReport&) = delete;
  turnUsageReport& operator=(const turnUsageReport&) = delete;
  ~turnUsageReport() { observer_->turnEnded(threadID_, spent); }

  turnUsage spent;

 private:
  std::shared_ptr<turnObserver> observer_;
  std::string_view threadID_;
};

}  // namespace anthropic
