// The turn scheduler owns every turn from its admission to its end: the turn
// limits, the per-thread line that keeps a thread's turns in order, the
// running turns by thread, their cancellation, and the stop that ends them.
//
//   turnScheduler turns(queue, {.maxInFlight = 100, .maxWaitingPerThread = 8});
//   std::expected<turnScheduler::ticket, turnRefusal> admitted = turns.admit("t1");
//   std::optional<tv::Context> turnCtx = co_await admitted->turn(ctx);   // the thread's turn
//   if (turnCtx) { co_await runner.runTurn(*turnCtx, ...); co_await admitted->handOver(); }
//   turns.cancel("t1", cancelCause::request);       // elsewhere: ends t1's running turn
//
// Admission: at most `maxInFlight` turns at once (running, or waiting for
// their thread's earlier turn), and at most `maxWaitingPerThread` turns of
// one thread waiting behind its running one; a limit of 0 or less is no
// limit. A request for a thread whose turn is running (or about to run)
// waits its turn, cancels the running turn first, or is refused, as
// `busyThread` says. A refused request starts nothing.
//
// Cancellation: a running turn's context ends with the cause's text
// (cancelReason) as its error, so the turn tells its thread why; turns
// waiting behind it are not touched.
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

#include "cmd/anthropic/config.hpp"
#include "cmd/anthropic/outboundqueue.hpp"
#include "cmd/anthropic/waitlist.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace anthropic {

// Why a request was refused: the setting whose limit it met, and the text of
// the "error" event its thread is told, which names the limit.
struct turnRefusal {
  // "max_turns_in_flight", "max_turns_waiting_per_thread" or "busy_thread"
  std::string_view setting;
  std::string message;
};

// Who cancelled a running turn: an "agent.cancel" for its thread, a request
// under busy_thread: interrupt, or the stop.
enum class cancelCause : std::uint8_t { request, interrupt, stop };

// "request", "interrupt" or "stop".
std::string_view cancelCauseName(cancelCause cause);
// What the cancelled turn tells its thread: "service stopping" for the stop,
// else "turn cancelled".
std::string_view cancelReason(cancelCause cause);

class turnScheduler {
  struct thread;

 public:
  struct Limits {
    std::int64_t maxInFlight = 0;
    std::int64_t maxWaitingPerThread = 0;
    std::chrono::milliseconds handover{5000};
    busyThreadPolicy busyThread = busyThreadPolicy::queue;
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

    // Who cancelled the turn while it ran, if anyone did; asked after the
    // turn and before handOver().
    [[nodiscard]] std::optional<cancelCause> cancelled() const;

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

  // A ticket for a turn of `threadID`, or why not: a turn limit, or
  // busy_thread: reject ("thread busy: a turn is running (busy_thread:
  // reject)") while a turn of the thread runs or waits to. Under
  // busy_thread: interrupt the thread's running turn is cancelled once the
  // ticket is made.
  [[nodiscard]] std::expected<ticket, turnRefusal> admit(const std::string& threadID);

  // Cancels the thread's running turn for `cause`; false, and nothing
  // happens, when none runs (none was admitted, it waits, it has ended, or
  // it was cancelled already).
  bool cancel(const std::string& threadID, cancelCause cause);

  // The threads whose turn is running now.
  [[nodiscard]] std::vector<std::string> runningThreads() const;

  // The first half of the stop: from now on no turn starts (waiting ones
  // are let go and never run), and every running turn is cancelled by the
  // stop. Returns at once; later calls cancel nothing more.
  void beginStop();

  // Suspends until no turn runs (each cancelled one has published its last
  // words), or until `deadline`; true in the first case.
  [[nodiscard]] boost::asio::awaitable<bool> waitUntilNoneRunning(
      std::chrono::steady_clock::time_point deadline);

  // Ends every turn (beginStop), then waits until every ticket is gone, or
  // for at most `limit`. True when they all went. A turn admitted after the
  // call never starts.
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
    // The running turn's context, for a cancel and the stop, and who
    // cancelled it.
    std::optional<tv::Context> running;
    std::optional<cancelCause> cancelledBy;
  };

  // Hands the thread to its longest waiting turn, or frees it.
  void release(thread& entry);
  // A ticket has gone: its place, and the thread's entry with its last one.
  void drop(thread& entry);
  // The thread's turn starts running under a child of `ctx`, or has ended.
  const tv::Context& startRunning(thread& entry, const tv::Context& ctx);
  void endRunning(thread& entry);

  outboundQueue& queue_;
  const Limits limits_;
  std::unordered_map<std::string, thread> threads_;
  std::size_t inFlight_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  // stop(), waiting for the last ticket; waitUntilNoneRunning(), for the
  // last running turn.
  waitList<> lastTicket_;
  waitList<> lastRunning_;
};

}  // namespace anthropic
