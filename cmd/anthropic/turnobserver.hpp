// What the turn runner reports as turns run, for the service's metrics, its
// usage log, its daily spend and its traces: a turn's start and its end with
// the outcome and what it spent, each model call (its retries, its first
// text and its tokens as they happen; its request, answer, outcome, timing,
// waits, fragments, tokens and cost at its end), each fallback to another
// model, each tool call, and each request refused before its turn. Every
// report of a turn carries the turn's number, so that a model call or a
// tool call can be told apart from those of other turns running at once.
//
//   agentTurnRunner runner(cfg, {.publisher = out, ..., .observer = metrics}, prompt, tools);
//
// The reports are made on the event loop's thread, synchronously, at the
// moment of what they report; a text fragment reports nothing of its own
// (its model call counts them), and a call's first text and its tokens are
// reported once each as they arrive. The observer outlives the runner.
// Strings a report points into are valid only during the call that hands
// it over.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/anthropic/prices.hpp"
#include "lib/anthropic/events.hpp"
#include "lib/anthropic/observer.hpp"
#include "lib/anthropic/request.hpp"
#include "lib/base/error.hpp"

namespace anthropic {

// A turn's number: unique among the turns of the process, from 1.
using turnID = std::uint64_t;

// What one turn spent: its model calls and their tokens, summed, and the
// dollars of those calls the price list priced.
struct turnUsage {
  std::int64_t modelCalls = 0;
  tv::messages::Usage tokens;
  double cost = 0;
  // Calls whose answering model the price list has no price for.
  std::int64_t unpricedCalls = 0;

  void add(const tv::messages::Usage& call);
};

// A request of a model call that failed and was sent again.
struct modelRetry {
  std::chrono::steady_clock::duration at{};  // from the call's start
  unsigned status = 0;                       // of the attempt that failed; 0: no answer
};

// One model call as the turn saw it.
struct modelCallReport {
  turnID turn = 0;
  // The request: its model and its answer size.
  std::string_view requestModel;
  std::int64_t maxTokens = 0;
  // The last answer's HTTP status after retries (2xx: its stream began), or
  // 0 when no answer came.
  unsigned status = 0;
  // From the request to the end of its stream, or to its failure.
  std::chrono::steady_clock::duration duration{};
  // From the request to the first text fragment; none when none came.
  std::optional<std::chrono::steady_clock::duration> firstText;
  // Of `duration`, the time spent waiting before its requests went out:
  // retry backoffs, the origin's "not before" time, rate-limit resets, room
  // among the calls in flight.
  std::chrono::steady_clock::duration waited{};
  // Text fragments handed on.
  std::uint64_t textFragments = 0;
  // As the answer reported it; nothing when no answer began.
  tv::messages::Usage usage;
  // As the answer's message_start and message_delta told them; empty when
  // they did not come.
  std::string_view responseID;
  std::string_view responseModel;
  std::string_view stopReason;
  // Each request sent again, in order.
  std::vector<modelRetry> retries;
  // Why the call failed (errorTypeOf); empty when it did not.
  std::string errorType;
  // The dollars of its usage at the price of responseModel; none when the
  // price list is empty, when no answer named its model, or when the list
  // has no price for it (then `unpriced`).
  std::optional<double> cost;
  bool unpriced = false;
};

// One tool call as the turn made it.
struct toolCallReport {
  turnID turn = 0;
  std::string_view tool;
  std::string_view callID;  // the model's tool_use id
  bool succeeded = false;
  // Why it failed (errorTypeOf); empty when it did not.
  std::string errorType;
  std::chrono::steady_clock::duration took{};
};

// A failure in a word for reports and spans, of few values: an HTTP status
// ("529"), "timeout", "cancelled", or "_OTHER".
std::string errorTypeOf(const tv::Error& failure);

// How a turn ended: with its final answer ("end"), failed, or cancelled
// (by an "agent.cancel", an interrupting request or the stop).
enum class turnOutcome : std::uint8_t { end, error, cancelled };

// Each report does nothing unless an observer overrides it: an observer
// hears what it cares about.
class turnObserver {
 public:
  virtual ~turnObserver() = default;
  virtual void turnStarted(turnID /*turn*/, std::string_view /*threadID*/) {}
  virtual void turnEnded(turnID /*turn*/, std::string_view /*threadID*/, turnOutcome /*outcome*/,
                         const turnUsage& /*spent*/) {}
  // A turn that ended cancelled was cancelled by `by`: "request" (an
  // agent.cancel), "interrupt" (a request under busy_thread: interrupt) or
  // "stop". The scheduler knows who; the service tells it once the turn
  // has ended.
  virtual void turnCancelled(std::string_view /*by*/) {}
  // A request refused by the limit of `setting`; no turn started.
  virtual void turnRefused(std::string_view /*setting*/) {}
  // A model request failed with `status` (0: no answer) and is sent again.
  virtual void modelRetrying(unsigned /*status*/) {}
  // A model call refused as longer than the model's context is made once
  // more with a shorter history.
  virtual void modelContextRetrying() {}
  // A model call's first text fragment arrived, `after` its request.
  virtual void modelFirstText(std::chrono::steady_clock::duration /*after*/) {}
  // A model call's answer reported tokens beyond those it reported before:
  // the input and cache counts of message_start, the output count as
  // message_delta updates it.
  virtual void modelTokens(const tv::messages::Usage& /*added*/) {}
  virtual void modelCallEnded(const modelCallReport& /*call*/) {}
  // A model call of `turn` failed as unavailable before any of its text went
  // out and is made again with the model `to` in place of `from`.
  virtual void modelFellBack(turnID /*turn*/, std::string_view /*from*/, std::string_view /*to*/) {}
  virtual void toolCallEnded(const toolCallReport& /*call*/) {}
};

// The observer that ignores everything.
turnObserver& silentTurnObserver();

// Times one model call of turn `turn` from its construction and reports it
// when it goes out of scope, on every way out of the call; adds its tokens
// and its cost at `prices` to `spent`. It hears the model client's account
// of the call (its waits, its retries and final status), and sees each
// event of the answer, whose first text and tokens it reports as they
// arrive. `request`, `prices` and `answer` (set once the answer's stream
// has begun) must outlive the meter.
class modelCallMeter final : public tv::messages::ClientObserver {
 public:
  modelCallMeter(turnObserver& observer, turnID turn, turnUsage& spent, const priceList& prices,
                 const tv::messages::MessageRequest& request)
      : observer_(observer),
        spent_(spent),
        prices_(prices),
        started_(std::chrono::steady_clock::now()) {
    report_.turn = turn;
    report_.requestModel = request.model;
    report_.maxTokens = request.maxTokens;
  }
  modelCallMeter(const modelCallMeter&) = delete;
  modelCallMeter& operator=(const modelCallMeter&) = delete;
  ~modelCallMeter() override;

  void callEnded(unsigned status) override { report_.status = status; }
  void retrying(unsigned status, std::chrono::milliseconds) override {
    report_.retries.push_back({std::chrono::steady_clock::now() - started_, status});
    observer_.modelRetrying(status);
  }
  void waited(std::chrono::steady_clock::duration took) override { report_.waited += took; }

  void streamBegan(const tv::messages::AccumulatedMessage& answer) { answer_ = &answer; }
  // The call failed with `failure` (before or after its stream began).
  void failed(const tv::Error& failure) { report_.errorType = errorTypeOf(failure); }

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
  // Prices the call at the model its answer named.
  void price();
  // Tells the observer what the answer's counts grew by since it last did.
  void tokensReported();

  turnObserver& observer_;
  turnUsage& spent_;
  const priceList& prices_;
  std::chrono::steady_clock::time_point started_;
  const tv::messages::AccumulatedMessage* answer_ = nullptr;
  modelCallReport report_;
  // The largest counts told so far.
  tv::messages::Usage told_;
};

// Reports the start of turn `turn` when made and its end when it goes out
// of scope, on every way out: an error unless ended() said otherwise.
class turnReport {
 public:
  turnReport(turnObserver& observer, turnID turn, std::string_view threadID)
      : observer_(observer), turn_(turn), threadID_(threadID) {
    observer_.turnStarted(turn_, threadID_);
  }
  turnReport(const turnReport&) = delete;
  turnReport& operator=(const turnReport&) = delete;
  ~turnReport() { observer_.turnEnded(turn_, threadID_, outcome_, spent); }

  void ended(turnOutcome outcome) { outcome_ = outcome; }
  turnID turn() const { return turn_; }

  turnUsage spent;

 private:
  turnObserver& observer_;
  turnID turn_;
  std::string_view threadID_;
  turnOutcome outcome_ = turnOutcome::error;
};

}  // namespace anthropic
