// The turn scheduler owns every turn from its admission to its end: the turn
// limits, the per-thread line that keeps a thread's turns in order, the
// running turns by thread, and the stop that ends them.
//
//   turnScheduler turns(queue, {.maxInFlight = 100, .maxWaitingPerThread = 8});
//   std::expected<turnScheduler::ticket, turnRefusal> admitted = turns.admit("t1");
//   std::optional<tv::Context> turnCtx = co_await admitted->turn(ctx);   // the thread's turn
//   if (turnCtx) { co_await runner.runTurn(*turnCtx, ...); co_await admitted->handOver(); }
//
// Admission: at most `maxInFlight` turns at once (running, or waiting for
// their thread's earlier turn), and at most `maxWaitingPerThread` turns of
// one thread waiting behind its running one; a limit of 0 or less is no
// limit. A refused request starts nothing.
//
// Order: a thread's turns run one after another in the order they were
// admitted; turns of other threads do not wait at all. A turn that has ended
// keeps its thread until what it published has been written to the hub (the
// next turn's history then holds it), or for at most `handover` while no
// connection takes it. A thread has an entry only while one of its turns is
// admitted, so the table does not grow with every thread ever served.
//
// Everything runs on the service's one event loop; every turn ends before
// the scheduler does (stop()).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cmd/anthropic/outboundqueue.hpp"
#include "cmd/anthropic/waitlist.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace anthropic {

// Why a request was refused: the setting whose limit it met, and the text of
// the "error" event its thread is told, which names the limit.
struct turnRefusal {
  std::string_view setting;  // "max_turns_in_flight" or "max_turns_waiting_per_thread"
  std::string message;
};

class turnScheduler {
  struct thread;

 public:
  struct Limits {
    std::int64_t maxInFlight = 0;
    std::int64_t maxWaitingPerThread = 0;
    std::chrono::milliseconds handover{5000};
  };

  // A turn's place under the limits, from its admission until it is
  // destroyed, and its hold on the thread while it runs. Move-only; used
  // on the task that runs the turn.
  class ticket {
   public:
    ticket(ticket&& other) noexcept;
    ticket& operator=(ticket&&) = delete;
    // Lets the thread go (without waiting) if it still holds it, and gives
    // the place back.
    ~ticket();

    // Waits for the thread's earlier turns; then the thread is this turn's
    // and it is running, under the returned context (a child of `ctx`,
    // which the stop ends). Nothing when the stop came first: the turn
    // never runs. Once a ticket.
    [[nodiscard]] boost::asio::awaitable<std::optional<tv::Context>> turn(tv::Context ctx);

    // The turn has ended: holds the thread until what it published has
    // been written (at most Limits::handover), so that the next turn's
    // history holds it, then lets the next turn in.
    boost::asio::awaitable<void> handOver();

   private:
    friend class turnScheduler;
    ticket(turnScheduler& scheduler, thread& entry);
    turnScheduler* scheduler_;
    thread* entry_;
    bool holds_ = false;
  };

  // Hands the thread on once `queue` has written what a turn published.
  turnScheduler(outboundQueue& queue, Limits limits);
  turnScheduler(const turnScheduler&) = delete;
  turnScheduler& operator=(const turnScheduler&) = delete;

  // A ticket for a turn of `threadID`, or why not.
  [[nodiscard]] std::expected<ticket, turnRefusal> admit(const std::string& threadID);

  // The threads whose turn is running now.
  [[nodiscard]] std::vector<std::string> runningThreads() const;

  // Ends every turn: waiting ones never start, running ones have their
  // context cancelled; then waits until every ticket is gone, or for at
  // most `limit`. True when they all went. A turn admitted after the call
  // never starts.
  [[nodiscard]] boost::asio::awaitable<bool> stop(std::chrono::milliseconds limit);

  // Turns admitted and not ended.
  std::size_t inFlight() const { return inFlight_; }
  // Of those, the turns waiting for an earlier turn of their thread.
  std::size_t waiting() const { return inFlight_ - threads_.size(); }
  // Threads with a turn admitted.
  std::size_t threadCount() const { return threads_.size(); }

 private:
  struct thread {
    std::string id;
    // Tickets of this thread: the one that holds it and those waiting.
    std::size_t admitted = 0;
    // A turn holds the thread (running, or handing it over).
    bool held = false;
    // Turns waiting for the thread, in arrival order; the payload says the
    // thread was handed to the one woken (not woken by the stop).
    waitList<bool> line;
    // The running turn's context, for the stop.
    std::optional<tv::Context> running;
  };

  // Hands the thread to its longest waiting turn, or frees it.
  void release(thread& entry);
  // A ticket has gone: its place, and the thread's entry with its last one.
  void drop(thread& entry);

  outboundQueue& queue_;
  const Limits limits_;
  std::unordered_map<std::string, thread> threads_;
  std::size_t inFlight_ = 0;
  bool stopping_ = false;
  // stop(), waiting for the last ticket.
  waitList<> lastTicket_;
};

}  // namespace anthropic
