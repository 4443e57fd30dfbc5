// Which requests may start a turn: at most `maxInFlight` turns at once
// (running, or waiting for their thread's earlier turn), and at most
// `maxWaitingPerThread` turns of one thread waiting behind its running one.
// A limit of 0 or less is no limit. A refused request starts nothing.
//
//   turnAdmission admission(cfg.MaxTurnsInFlight, cfg.MaxTurnsWaitingPerThread);
//   std::expected<turnAdmission::ticket, turnRefusal> admitted = admission.admit("t1");
//   if (admitted) runTheTurn(std::move(*admitted));    // the ticket leaves with the turn
//
// The counts live on the event loop's thread: one entry per thread that has
// a turn, gone with its last turn's ticket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace anthropic {

// Why a request was refused: the setting whose limit it met, and the text of
// the "error" event its thread is told, which names the limit.
struct turnRefusal {
  std::string_view setting;  // "max_turns_in_flight" or "max_turns_waiting_per_thread"
  std::string message;
};

class turnAdmission {
  struct counts;

 public:
  // Held by an admitted turn; gives its place back when destroyed.
  class ticket {
   public:
    ticket(std::shared_ptr<counts> table, std::string threadID);
    ticket(ticket&& other) noexcept = default;
    ticket& operator=(ticket&&) = delete;
    ~ticket();

   private:
    std::shared_ptr<counts> counts_;
    std::string threadID_;
  };

  turnAdmission(std::int64_t maxInFlight, std::int64_t maxWaitingPerThread);

  // A ticket for a turn of `threadID`, or why not.
  [[nodiscard]] std::expected<ticket, turnRefusal> admit(const std::string& threadID);

  // Turns admitted and not ended.
  std::size_t inFlight() const;
  // Of those, the turns waiting for an earlier turn of their thread.
  std::size_t waiting() const;

 private:
  struct counts {
    std::size_t inFlight = 0;
    std::unordered_map<std::string, std::size_t> perThread;
  };
  std::int64_t maxInFlight_;
  std::int64_t maxWaitingPerThread_;
  // Shared with the tickets, so that a turn torn down with the event loop
  // after the service is gone still gives its place back safely.
  std::shared_ptr<counts> counts_ = std::make_shared<counts>();
};

}  // namespace anthropic
