// Several turn observers heard as one: the metrics, the day's spend and the
// traces all hear the runner through the one observer it is given.
//
//   turnObservers observers({&metrics, &spend, tracer.get()});   // a null one is left out
//   agentTurnRunner runner(cfg, {..., .observer = observers}, prompt, tools);
//
// Each report goes to each observer in the order given, at once. The
// observers outlive this.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "cmd/anthropic/turnobserver.hpp"

namespace anthropic {

class turnObservers final : public turnObserver {
 public:
  explicit turnObservers(std::initializer_list<turnObserver*> observers);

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

 private:
  std::vector<turnObserver*> observers_;
};

}  // namespace anthropic
