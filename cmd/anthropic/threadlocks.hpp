// The per-thread locks that keep the turns of one thread in order: a turn
// holds its thread's lock while it answers, later turns of the thread wait
// for it in arrival order, and turns of other threads do not wait at all.
//
//   threadLocks::held lock = co_await locks.lock(threadID);   // released when `lock` goes
//
// Handing a lock over and leaving the line cost O(1) and allocate nothing;
// a thread has an entry only while a turn holds or waits for its lock. The
// table is shared with the held locks, so a turn torn down with the event
// loop after the table's owner is gone still releases safely. Everything
// runs on the service's one event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "cmd/anthropic/waitlist.hpp"

namespace anthropic {

class threadLocks {
  struct entry {
    waitList<> waiters;
  };
  using table = std::unordered_map<std::string, entry>;

 public:
  // A thread's lock, held until destroyed; then handed to the thread's
  // longest waiting turn, on every way out.
  class held {
   public:
    held(std::shared_ptr<table> locks, std::string threadID)
        : table_(std::move(locks)), threadID_(std::move(threadID)) {}
    held(held&& other) noexcept = default;
    held& operator=(held&&) = delete;
    ~held() {
      if (table_) release(*table_, threadID_);
    }

   private:
    std::shared_ptr<table> table_;
    std::string threadID_;
  };

  // Resumes once the thread's lock is this caller's. A caller torn down
  // while it waits leaves the line; torn down after the lock was handed to
  // it but before it resumed, it hands the lock on.
  [[nodiscard]] boost::asio::awaitable<held> lock(const std::string& threadID);

  // Threads with a turn holding or waiting for their lock.
  std::size_t size() const { return table_->size(); }

 private:
  // Hands the thread's lock to its longest waiting turn, or frees the entry.
  static void release(table& locks, const std::string& threadID);

  std::shared_ptr<table> table_ = std::make_shared<table>();
};

}  // namespace anthropic
