// What the turn runner reports as turns run, for the service's metrics and
// its usage log: a turn's start and its end with the outcome and what it
// spent, each model call (its retries, its first text and its tokens as
// they happen; its outcome, timing, fragments and tokens at its end), each
// tool call, and each request refused before its turn.
//
//   agentTurnRunner runner(cfg, {.publisher = out, ..., .observer = metrics}, prompt, tools);
//
// The reports are made on the event loop's thread, synchronously, at the
// moment of what they report; a text fragment reports nothing of its own
// (its model call counts them), and a call's first text and its tokens are
// reported once each as they arrive. The observer outlives the runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/anthropic/events.hpp"
#include "lib/anthropic/observer.hpp"

namespace anthropic {

// What one turn spent: its model calls and their tokens, summed.
struct turnUsage {
  std::int64_t modelCalls = 0;
  tv::messages::Usage tokens;

  void add(const tv::messages::Usage& call);
};

// One model call as the turn saw it.
struct modelCallReport {
  // The last answer's HTTP status after retries (2xx: its stream began), or
  // 0 when no answer came.
  unsigned status = 0;
  // From the request to the end of its stream, or to its failure.
  std::chrono::steady_clock::duration duration{};
  // From the request to the first text fragment; none when none came.
  std::optional<std::chrono::steady_clock::duration> firstText;
  // Text fragments handed on.
  std::uint64_t textFragments = 0;
  // As the answer reported it; nothing when no answer began.
  tv::messages::Usage usage;
};

// How a turn ended: with its final answer ("end"), or failed.
enum class turnOutcome : std::uint8_t { end, error };

class turnObserver {
 public:
  virtual ~turnObserver() = default;
  virtual void turnStarted(std::string_view threadID) = 0;
  virtual void turnEnded(std::string_view threadID, turnOutcome outcome,
                         const turnUsage& spent) = 0;
  // A request refused by the limit of `setting`; no turn started.
  virtual void turnRefused(std::string_view setting) = 0;
  // A model request failed with `status` (0: no answer) and is sent again.
  virtual void modelRetrying(unsigned status) = 0;
  // A model call's first text fragment arrived, `after` its request.
  virtual void modelFirstText(std::chrono::steady_clock::duration after) = 0;
  // A model call's answer reported tokens beyond those it reported before:
  // the input and cache counts of message_start, the output count as
  // message_delta updates it.
  virtual void modelTokens(const tv::messages::Usage& added) = 0;
  virtual void modelCallEnded(const modelCallReport& call) = 0;
  virtual void toolCallEnded(std::string_view tool, bool succeeded,
                             std::chrono::steady_clock::duration took) = 0;
};

// The observer that ignores everything.
turnObserver& silentTurnObserver();

// Times one model call from its construction and reports it when it goes
// out of scope, on every way out of the call; adds its tokens to `turn`.
// It hears the model client's account of the call (its retries and final
// status), and sees each event of the answer, whose first text and tokens it
// reports as they arrive. `answer` is set once the answer's stream has begun
// and must then outlive the meter.
class modelCallMeter final : public tv::messages::ClientObserver {
 public:
  modelCallMeter(turnObserver& observer, turnUsage& turn)
      : observer_(observer), turn_(turn), started_(std::chrono::steady_clock::now()) {}
  modelCallMeter(const modelCallMeter&) = delete;
  modelCallMeter& operator=(const modelCallMeter&) = delete;
  ~modelCallMeter() override;

  void callEnded(unsigned status) override { report_.status = status; }
  void retrying(unsigned status) override { observer_.modelRetrying(status); }

  void streamBegan(const tv::messages::AccumulatedMessage& answer) { answer_ = &answer; }

  // An event of the answer, added to it: message_start and message_delta
  // report its tokens so far.
  void eventArrived(const tv::messages::StreamEvent& event) {
    if (event.type == tv::messages::EventType::message_start ||
        event.type == tv::messages::EventType::message_delta) {
      tokensReported();
    }
  }

  // A text fragment arrived; only the first one's time is kept, and told.
  void textArrived() {
    if (report_.textFragments++ == 0) {
      report_.firstText = std::chrono::steady_clock::now() - started_;
      observer_.modelFirstText(*report_.firstText);
    }
  }

 private:
  // Tells the observer what the answer's counts grew by since it last did.
  void tokensReported();

  turnObserver& observer_;
  turnUsage& turn_;
  std::chrono::steady_clock::time_point started_;
  const tv::messages::AccumulatedMessage* answer_ = nullptr;
  modelCallReport report_;
  // The largest counts told so far.
  tv::messages::Usage told_;
};

// Reports a turn's start when made and its end when it goes out of scope,
// on every way out: an error unless ended() said otherwise.
class turnReport {
 public:
  turnReport(turnObserver& observer, std::string_view threadID)
      : observer_(observer), threadID_(threadID) {
    observer_.turnStarted(threadID_);
  }
  turnReport(const turnReport&) = delete;
  turnReport& operator=(const turnReport&) = delete;
  ~turnReport() { observer_.turnEnded(threadID_, outcome_, spent); }

  void ended(turnOutcome outcome) { outcome_ = outcome; }

  turnUsage spent;

 private:
  turnObserver& observer_;
  std::string_view threadID_;
  turnOutcome outcome_ = turnOutcome::error;
};

}  // namespace anthropic
