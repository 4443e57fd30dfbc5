/*
 * Passes every report it hears on to a list of other observers, so that the sender needs to know
 * only one. The list is filled once, in the constructor, and each override walks it from front to
 * back with the arguments it was given, returning after the last observer has. With an empty list
 * a report does nothing. A report added to turnObserver needs such a loop here too, or the
 * observers in the list never hear of it.
 */
#include "cmd/anthropic/observers.hpp"

namespace anthropic {

turnObservers::turnObservers(std::initializer_list<turnObserver*> observers) {
  for (turnObserver* observer : observers) {
    // Null is filtered out here alone: the loops below call through every stored pointer without a
    // check. A pointer given twice is kept twice and hears each report twice.
    if (observer != nullptr) observers_.push_back(observer);
  }
}

// The view is handed on as it came, with no copy of the text made here, so it lives only as long
// as the caller's text.
void turnObservers::turnStarted(turnID turn, std::string_view threadID) {
  for (turnObserver* observer : observers_) observer->turnStarted(turn, threadID);
}

void turnObservers::turnEnded(turnID turn, std::string_view threadID, turnOutcome outcome,
                              const turnUsage& spent) {
  for (turnObserver* observer : observers_) observer->turnEnded(turn, threadID, outcome, spent);
}

void turnObservers::turnRefused(std::string_view setting) {
  for (turnObserver* observer : observers_) observer->turnRefused(setting);
}

void turnObservers::modelRetrying(unsigned status) {
  for (turnObserver* observer : observers_) observer->modelRetrying(status);
}

void turnObservers::modelContextRetrying() {
  for (turnObserver* observer : observers_) observer->modelContextRetrying();
}

void turnObservers::modelFirstText(std::chrono::steady_clock::duration after) {
  for (turnObserver* observer : observers_) observer->modelFirstText(after);
}

void turnObservers::modelTokens(const tv::messages::Usage& added) {
  for (turnObserver* observer : observers_) observer->modelTokens(added);
}

void turnObservers::modelCallEnded(const modelCallReport& call) {
  for (turnObserver* observer : observers_) observer->modelCallEnded(call);
}

void turnObservers::turnCancelled(std::string_view by) {
  for (turnObserver* observer : observers_) observer->turnCancelled(by);
}

void turnObservers::modelFellBack(turnID turn, std::string_view from, std::string_view to) {
  for (turnObserver* observer : observers_) observer->modelFellBack(turn, from, to);
}

void turnObservers::toolCallEnded(const toolCallReport& call) {
  for (turnObserver* observer : observers_) observer->toolCallEnded(call);
}

}  // namespace anthropic
