#include "cmd/anthropic/outboundqueue.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

namespace anthropic {

namespace asio = boost::asio;

namespace {

// The written commands whose storage is kept for the next ones: as many as a
// busy moment's write carries, of the size of a text fragment's.
constexpr std::size_t kSpareCount = 64;
constexpr std::size_t kSpareCapacity = 1024;

}  // namespace

bool outboundQueue::tryPush(Command& command) {
  if (closed_) {
    Command().swap(command);
    return true;
  }
  // Queued without suspending while there is room: a turn that publishes a
  // run of fragments does not hand the loop over after each one, so the
  // writer finds the run waiting and writes it at once. Publishers already
  // waiting for room go first.
  if (size_ == kCapacity || !roomWaiters_.empty()) return false;
  append(std::move(command));
  return true;
}

asio::awaitable<void> outboundQueue::push(Command command) {
  if (tryPush(command)) co_return;
  waitList<Command>::waiter publisher(co_await asio::this_coro::executor, std::move(command));
  roomWaiters_.join(publisher);
  ++publishersWaiting_;
  struct countedWhileWaiting {
    std::size_t& waiting;
    ~countedWhileWaiting() { --waiting; }
  } counted{publishersWaiting_};
  (void)co_await publisher.wait();
}

void outboundQueue::append(Command&& command) {
  at(size_) = std::move(command);
  ++size_;
  ++queuedCount_;
  if (waitList<>::waiter* writer = writerWaiting_.front()) writerWaiting_.wake(*writer);
}

outboundQueue::Command outboundQueue::commandBuffer() {
  if (spare_.empty()) return {};
  Command buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

asio::awaitable<void> outboundQueue::waitForCommands(const tv::Context& until) {
  if (size_ > 0 || until.done()) co_return;
  waitList<>::waiter writer(co_await asio::this_coro::executor);
  writerWaiting_.join(writer);
  const tv::ContextRegistration ended = until.onDone([this, &writer] {
    if (!writer.woken()) writerWaiting_.wake(writer);
  });
  (void)co_await writer.wait();
}

std::span<const outboundQueue::Command> outboundQueue::oldest(std::size_t most) const {
  const std::size_t count = std::min({most, size_, kCapacity - oldest_});
  return {ring_.data() + oldest_, count};
}

void outboundQueue::removeOldest(std::size_t count) {
  count = std::min(count, size_);
  for (std::size_t i = 0; i < count; ++i) {
    Command& gone = at(0);
    // A long command's storage is given back rather than kept.
    if (spare_.size() < kSpareCount && gone.capacity() <= kSpareCapacity) {
      gone.clear();
      spare_.push_back(std::move(gone));
    }
    Command().swap(gone);
    oldest_ = (oldest_ + 1) % kCapacity;
    --size_;
  }
  removedCount_ += count;
  while (size_ < kCapacity && !roomWaiters_.empty()) {
    waitList<Command>::waiter& publisher = *roomWaiters_.front();
    append(std::move(publisher.payload));
    roomWaiters_.wake(publisher);
  }
  while (!writtenWaiters_.empty() && writtenWaiters_.front()->payload <= removedCount_) {
    writtenWaiters_.wake(*writtenWaiters_.front());
  }
}

asio::awaitable<bool> outboundQueue::waitUntilWritten(
    std::chrono::steady_clock::time_point deadline) {
  if (removedCount_ >= queuedCount_) co_return true;
  if (closed_) co_return false;
  waitList<std::uint64_t>::waiter caller(co_await asio::this_coro::executor, queuedCount_);
  writtenWaiters_.join(caller);
  const bool woken = co_await caller.wait(deadline);
  co_return woken&& removedCount_ >= caller.payload;
}

void outboundQueue::close() {
  if (closed_) return;
  closed_ = true;
  while (waitList<Command>::waiter* publisher = roomWaiters_.front()) {
    Command().swap(publisher->payload);
    roomWaiters_.wake(*publisher);
  }
  while (waitList<std::uint64_t>::waiter* caller = writtenWaiters_.front()) {
    writtenWaiters_.wake(*caller);
  }
}

}  // namespace anthropic
