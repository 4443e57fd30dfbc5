/*
 * Sums a turn's token use and reports each model call from the meter's destructor, which adds the
 * call to the turn's totals before telling the observer.
 */
#include "cmd/anthropic/turnobserver.hpp"

namespace anthropic {

void turnUsage::add(const tv::messages::Usage& call) {
  ++modelCalls;
  tokens.input_tokens += call.input_tokens;
  tokens.output_tokens += call.output_tokens;
  tokens.cache_creation_input_tokens += call.cache_creation_input_tokens;
  tokens.cache_read_input_tokens += call.cache_read_input_tokens;
}

std::shared_ptr<turnObserver> silentTurnObserver() {
  struct silent final : turnObserver {
    void modelCallEnded(const modelCallReport&) override {}
    void toolCallEnded(std::string_view, bool, std::chrono::steady_clock::duration) override {}
    void turnEnded(std::string_view, const turnUsage&) override {}
  };
  return std::make_shared<silent>();
}

modelCallMeter::~modelCallMeter() {
  modelCallReport report{.duration = std::chrono::steady_clock::now() - started_,
                         .firstText = firstText_};
  // Read only now, so the usage holds whatever the stream had accumulated. Without an answer it
  // stays zero, yet the call still counts in modelCalls.
  if (answer_ != nullptr) report.usage = answer_->usage();
  if (turn_ != nullptr) turn_->add(report.usage);
  observer_->modelCallEnded(report);
}

}  // namespace anthropic
