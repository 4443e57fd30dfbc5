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
    void modelContextRetrying() override {}
    void modelCallEnded(const modelCallReport&) override {}
    void toolCallEnded(std::string_view, bool, std::chrono::steady_clock::duration) override {}
  };
  static silent observer;
  return observer;
}

modelCallMeter::~modelCallMeter() {
  report_.duration = std::chrono::steady_clock::now() - started_;
  if (answer_ != nullptr) report_.usage = answer_->usage();
  turn_.add(report_.usage);
  observer_.modelCallEnded(report_);
}

}  // namespace anthropic
