#include "cmd/anthropic/turnobserver.hpp"

#include <string>

namespace anthropic {

void turnUsage::add(const tv::messages::Usage& call) {
  ++modelCalls;
  tokens.input_tokens += call.input_tokens;
  tokens.output_tokens += call.output_tokens;
  tokens.cache_creation_input_tokens += call.cache_creation_input_tokens;
  tokens.cache_read_input_tokens += call.cache_read_input_tokens;
}

std::string errorTypeOf(const tv::Error& failure) {
  if (const tv::Error* status = failure.find(tv::ErrorKind::http_status)) {
    return std::to_string(status->code());
  }
  if (failure.is(tv::ErrorKind::deadline_exceeded)) return "timeout";
  if (failure.is(tv::ErrorKind::cancelled)) return "cancelled";
  return "_OTHER";
}

turnObserver& silentTurnObserver() {
  static turnObserver observer;
  return observer;
}

void modelCallMeter::tokensReported() {
  if (answer_ == nullptr) return;
  using tv::messages::Usage;
  const Usage& now = answer_->usage();
  Usage added;
  bool grew = false;
  for (auto kind : {&Usage::input_tokens, &Usage::output_tokens,
                    &Usage::cache_creation_input_tokens, &Usage::cache_read_input_tokens}) {
    if (now.*kind <= told_.*kind) continue;
    added.*kind = now.*kind - told_.*kind;
    told_.*kind = now.*kind;
    grew = true;
  }
  if (grew) observer_.modelTokens(added);
}

modelCallMeter::~modelCallMeter() {
  report_.duration = std::chrono::steady_clock::now() - started_;
  if (answer_ != nullptr) {
    report_.usage = answer_->usage();
    report_.responseID = answer_->id();
    report_.responseModel = answer_->model();
    report_.stopReason = answer_->stopReason();
  }
  spent_.add(report_.usage);
  price();
  observer_.modelCallEnded(report_);
}

// A call is priced at the model that answered, which the answer's first
// event names: that is the model billed (it may differ from the one asked
// for), and it is never a name a request made up. A call that got no such
// event reported no tokens and costs nothing.
void modelCallMeter::price() {
  if (prices_.empty() || report_.responseModel.empty()) return;
  if (const ModelPrice* price = prices_.find(report_.responseModel)) {
    report_.cost = callCost(*price, report_.usage);
    spent_.cost += *report_.cost;
  } else {
    report_.unpriced = true;
    ++spent_.unpricedCalls;
  }
}

}  // namespace anthropic
