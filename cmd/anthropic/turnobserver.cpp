#include "cmd/anthropic/turnobserver.hpp"

namespace anthropic {

void turnUsage::add(const tv::messages::Usage& call) {
  ++modelCalls;
  tokens.input_tokens += call.input_tokens;
  tokens.output_tokens += call.output_tokens;
  tokens.cache_creation_input_tokens += call.cache_creation_input_tokens;
  tokens.cache_read_input_tokens += call.cache_read_input_tokens;
}

turnObserver& silentTurnObserver() {
  struct silent final : turnObserver {
    void turnStarted(std::string_view) override {}
    void turnEnded(std::string_view, turnOutcome, const turnUsage&) override {}
    void turnRefused(std::string_view) override {}
    void modelRetrying(unsigned) override {}
    void modelFirstText(std::chrono::steady_clock::duration) override {}
    void modelTokens(const tv::messages::Usage&) override {}
    void modelCallEnded(const modelCallReport&) override {}
    void toolCallEnded(std::string_view, bool, std::chrono::steady_clock::duration) override {}
  };
  static silent observer;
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
  if (answer_ != nullptr) report_.usage = answer_->usage();
  turn_.add(report_.usage);
  observer_.modelCallEnded(report_);
}

}  // namespace anthropic
