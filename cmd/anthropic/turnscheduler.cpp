/*
 * Admits requests as turns, runs the turns of one thread one after another, and brings cancels and
 * the service's stop to them. A ticket from admit() keeps its thread's entry alive; turn() waits
 * in that thread's line and yields a cancellable context, and handOver() or the ticket's
 * destructor passes the thread on. Tickets and running turns are counted apart, since a turn
 * handing over no longer runs but still has its ticket. The counts and entries are changed without
 * locks, so everything must be called on one thread.
 */
#include "cmd/anthropic/turnscheduler.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;

std::string_view cancelCauseName(cancelCause cause) {
  switch (cause) {
    case cancelCause::request:
      return "request";
    case cancelCause::interrupt:
      return "interrupt";
    case cancelCause::stop:
      return "stop";
  }
  return "request";
}

std::string_view cancelReason(cancelCause cause) {
  return cause == cancelCause::stop ? "service stopping" : "turn cancelled";
}

turnScheduler::turnScheduler(outboundQueue& queue, Limits limits)
    : queue_(queue), limits_(limits) {}

// ---- tickets ----

turnScheduler::ticket::ticket(turnScheduler& scheduler, thread& entry)
    : scheduler_(&scheduler), entry_(&entry) {
  ++scheduler_->inFlight_;
  ++entry_->admitted;
}

// The source is left without a scheduler, so its destructor returns early and the place is given
// back once.
turnScheduler::ticket::ticket(ticket&& other) noexcept
    : scheduler_(std::exchange(other.scheduler_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      holds_(std::exchange(other.holds_, false)) {}

turnScheduler::ticket::~ticket() {
  if (scheduler_ == nullptr) return;
  // Still holding means handOver() did not finish. The thread is released before drop(), which may
  // erase the entry.
  if (holds_) {
    scheduler_->endRunning(*entry_);
    scheduler_->release(*entry_);
  }
  scheduler_->drop(*entry_);
}

void turnScheduler::drop(thread& entry) {
  --inFlight_;
  // The last ticket takes the entry with it: `entry` is dangling after this.
  if (--entry.admitted == 0) threads_.erase(entry.id);
  if (inFlight_ == 0 && !lastTicket_.empty()) lastTicket_.wake(*lastTicket_.front());
}

std::expected<turnScheduler::ticket, turnRefusal> turnScheduler::admit(
    const std::string& threadID) {
  // Tested before the entry is made, so this refusal leaves none behind. The two below apply only
  // to an entry that already existed.
  if (limits_.maxInFlight > 0 && inFlight_ >= static_cast<std::uint64_t>(limits_.maxInFlight)) {
    return std::unexpected(turnRefusal{"max_turns_in_flight",
                                       tv::concat("service busy: turns in flight at the limit of ",
                                                  limits_.maxInFlight, " (max_turns_in_flight)")});
  }
  const auto [found, created] = threads_.try_emplace(threadID);
  thread& entry = found->second;
  // Of a thread's turns one holds it and the rest wait. A turn handing the
  // thread over has ended: it makes the thread busy for nobody.
  if (!created && limits_.busyThread == busyThreadPolicy::reject &&
      (entry.running || !entry.line.empty())) {
    return std::unexpected(
        turnRefusal{"busy_thread", "thread busy: a turn is running (busy_thread: reject)"});
  }
  // An existing entry has at least one ticket, so the subtraction cannot wrap. With a limit of 2,
  // three admitted turns are one holder and two waiting: 3 - 1 >= 2 refuses the fourth.
  if (!created && limits_.maxWaitingPerThread > 0 &&
      entry.admitted - 1 >= static_cast<std::uint64_t>(limits_.maxWaitingPerThread)) {
    return std::unexpected(
        turnRefusal{"max_turns_waiting_per_thread",
                    tv::concat("service busy: turns waiting for this thread at the limit of ",
                               limits_.maxWaitingPerThread, " (max_turns_waiting_per_thread)")});
  }
  if (created) entry.id = threadID;
  ticket admitted(*this, entry);
  // Hits the turn now running; the new one has no context yet, and turns already waiting keep
  // their place in line.
  if (limits_.busyThread == busyThreadPolicy::interrupt) {
    (void)cancel(threadID, cancelCause::interrupt);
  }
  return admitted;
}

bool turnScheduler::cancel(const std::string& threadID, cancelCause cause) {
  const auto found = threads_.find(threadID);
  if (found == threads_.end()) return false;
  thread& entry = found->second;
  // A context already done keeps its first cause: an interrupt after a request's cancel changes
  // nothing.
  if (!entry.running || entry.running->done()) return false;
  entry.cancelledBy = cause;
  entry.running->cancel(cancelReason(cause));
  return true;
}

// ---- the thread's line ----

asio::awaitable<std::optional<tv::Context>> turnScheduler::ticket::turn(tv::Context ctx) {
  thread& entry = *entry_;
  if (scheduler_->stopping_) co_return std::nullopt;
  if (entry.held) {
    // The holder hands the thread over by waking this waiter with true.
    waitList<bool>::waiter waiting(co_await asio::this_coro::executor, false);
    entry.line.join(waiting);
    (void)co_await waiting.wait();
    // Woken with the payload still false: beginStop() emptied the line, and this turn never held
    // the thread.
    if (!waiting.payload) co_return std::nullopt;
    // Handed the thread just as the stop began: it goes to nobody.
    if (scheduler_->stopping_) {
      scheduler_->release(entry);
      co_return std::nullopt;
    }
  }
  entry.held = true;
  holds_ = true;
  co_return scheduler_->startRunning(entry, ctx);
}

std::optional<cancelCause> turnScheduler::ticket::cancelled() const {
  // Once the thread is handed over, the entry's cause belongs to the next turn, so this must be
  // asked before.
  if (!holds_) return std::nullopt;
  return entry_->cancelledBy;
}

const tv::Context& turnScheduler::startRunning(thread& entry, const tv::Context& ctx) {
  // Clears what cancelled the thread's previous turn, which would otherwise be read as this one's.
  entry.cancelledBy.reset();
  entry.running = ctx.withCancel();
  ++running_;
  return *entry.running;
}

void turnScheduler::endRunning(thread& entry) {
  // Runs twice for a ticket destroyed while handOver() waits; the empty context keeps `running_`
  // from being lowered again.
  if (!entry.running) return;
  entry.running.reset();
  if (--running_ > 0) return;
  while (waitList<>::waiter* waiting = lastRunning_.front()) lastRunning_.wake(*waiting);
}

asio::awaitable<void> turnScheduler::ticket::handOver() {
  if (!holds_) co_return;
  // Ended before the wait, so that a cancel no longer finds this turn and waitUntilNoneRunning()
  // is not held up by it, while `held` still keeps the next turn back.
  scheduler_->endRunning(*entry_);
  // The next turn of the thread loads its history from the hub: it waits
  // until the hub has what this one published, or until waiting longer
  // would hold the thread for an absent hub.
  (void)co_await scheduler_->queue_.waitUntilWritten(std::chrono::steady_clock::now() +
                                                     scheduler_->limits_.handover);
  // Cleared first, or the destructor would release a thread that is already the next turn's.
  holds_ = false;
  scheduler_->release(*entry_);
}

void turnScheduler::release(thread& entry) {
  // `held` stays true when a waiter takes over, so a turn arriving before that waiter resumes
  // joins the line instead of overtaking it.
  if (waitList<bool>::waiter* next = entry.line.front()) {
    next->payload = true;
    entry.line.wake(*next);
  } else {
    entry.held = false;
  }
}

std::vector<std::string> turnScheduler::runningThreads() const {
  std::vector<std::string> running;
  for (const auto& [id, entry] : threads_) {
    // A thread whose turn is handing over is left out: its context is already gone.
    if (entry.running) running.push_back(id);
  }
  return running;
}

// ---- the stop ----

void turnScheduler::beginStop() {
  // Set before anything is woken, so a turn that resumes or asks for its thread from here on gets
  // no context.
  stopping_ = true;
  for (auto& [id, entry] : threads_) {
    (void)cancel(id, cancelCause::stop);
    while (waitList<bool>::waiter* waiting = entry.line.front()) entry.line.wake(*waiting);
  }
}

asio::awaitable<bool> turnScheduler::waitUntilNoneRunning(
    std::chrono::steady_clock::time_point deadline) {
  // Counts running turns only; stop() waits for the tickets too, and so also for turns handing
  // over.
  if (running_ == 0) co_return true;
  waitList<>::waiter last(co_await asio::this_coro::executor);
  lastRunning_.join(last);
  co_return co_await last.wait(deadline);
}

asio::awaitable<bool> turnScheduler::stop(std::chrono::milliseconds limit) {
  beginStop();
  // With no ticket out, no drop() would come to wake the waiter below.
  if (inFlight_ == 0) co_return true;
  waitList<>::waiter last(co_await asio::this_coro::executor);
  lastTicket_.join(last);
  co_return co_await last.wait(std::chrono::steady_clock::now() + limit);
}

}  // namespace anthropic
