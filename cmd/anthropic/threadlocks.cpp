#include "cmd/anthropic/threadlocks.hpp"

#include <boost/asio/this_coro.hpp>

namespace anthropic {

namespace asio = boost::asio;

void threadLocks::release(table& locks, const std::string& threadID) {
  const auto found = locks.find(threadID);
  if (found == locks.end()) return;
  waitList<>& waiters = found->second.waiters;
  if (waitList<>::waiter* next = waiters.front()) {
    waiters.wake(*next);
  } else {
    locks.erase(found);
  }
}

asio::awaitable<threadLocks::held> threadLocks::lock(const std::string& threadID) {
  const std::shared_ptr<table> locks = table_;
  // An entry exists exactly while a turn holds the lock.
  const auto [found, created] = locks->try_emplace(threadID);
  if (created) co_return held(locks, threadID);

  // The holder hands the lock over by waking this waiter.
  waitList<>::waiter turn(co_await asio::this_coro::executor);
  found->second.waiters.join(turn);
  struct HandOnIfTornDown {
    table& locks;
    const std::string& threadID;
    const waitList<>::waiter& turn;
    bool taken = false;
    ~HandOnIfTornDown() {
      if (turn.woken() && !taken) release(locks, threadID);
    }
  } handOn{*locks, threadID, turn};
  // Only a cancelled wait ends unwoken; waiting again then throws, as every
  // operation of a cancelled task does, and the caller leaves the line.
  while (!turn.woken()) (void)co_await turn.wait();
  handOn.taken = true;
  co_return held(locks, threadID);
}

}  // namespace anthropic
