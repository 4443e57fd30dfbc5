// The outbound queue: the encoded commands the service has published and the
// hub has not yet been written, oldest first. Publishers push; the hub
// connection's writer takes the oldest, writes them and removes those
// written, so that what a cut connection left unwritten goes first on the
// next one.
//
//   outboundQueue queue;
//   if (!queue.tryPush(command)) co_await queue.push(std::move(command));   // a publisher
//   co_await queue.waitForCommands(live);                                   // the writer
//   std::span<const std::string> next = queue.oldest(batch);  ...  queue.removeOldest(n);
//
// It holds at most kCapacity commands; publishers beyond that wait in the
// order they came, and a slot that frees goes to the longest waiting. It is
// not Asio's channel, whose send state stays at "block" after a cancelled
// receive and so stalled every publisher until the next connection.
// Everything here runs on the service's one event loop; nothing does I/O.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cmd/anthropic/waitlist.hpp"
#include "lib/base/context.hpp"

namespace anthropic {

class outboundQueue {
 public:
  // A command travels as its encoded text: encoded by its publisher, so that
  // the envelope it came from can be reused at once, and framed by the writer.
  using Command = std::string;

  // Commands queued and not yet written, those a connection took but did
  // not wholly write included.
  static constexpr std::size_t kCapacity = 256;

  outboundQueue() = default;
  outboundQueue(const outboundQueue&) = delete;
  outboundQueue& operator=(const outboundQueue&) = delete;

  // Queues `command` without suspending and takes it, when there is room
  // and nobody waits for room; otherwise false, and `command` is untouched.
  // Queuing allocates nothing. After close() a command is taken and dropped.
  [[nodiscard]] bool tryPush(Command& command);

  // Queues `command`, waiting in line while the queue is full; the writer
  // moves it in when a slot frees, in the order the publishers came. Never
  // fails; after close() the command is dropped and the wait ends.
  boost::asio::awaitable<void> push(Command command);

  // An empty string to encode the next command into, with the storage of a
  // small command already written: a turn's text fragments then cost no
  // allocation of their own.
  [[nodiscard]] Command commandBuffer();

  // Suspends until a command waits or `until` ends. For the one writer.
  boost::asio::awaitable<void> waitForCommands(const tv::Context& until);

  // The oldest commands, at most `most`, in one contiguous run: fewer than
  // size() when the run reaches the end of the ring (the next call gives
  // the rest). Valid until the queue next changes.
  [[nodiscard]] std::span<const Command> oldest(std::size_t most) const;

  // Removes the `count` oldest commands (at most size()), which have left
  // for good, written or lost; lets waiting publishers in and wakes the
  // callers of waitUntilWritten whose commands are all gone.
  void removeOldest(std::size_t count);

  // Suspends until every command queued before the call has left the queue,
  // or until `deadline`; true in the first case. A queue nobody writes never
  // empties: bound the wait. After close() it ends at once, false unless
  // the queue had emptied.
  [[nodiscard]] boost::asio::awaitable<bool> waitUntilWritten(
      std::chrono::steady_clock::time_point deadline);

  // The end of the bus: nothing will be written any more. Publishers waiting
  // for room and callers of waitUntilWritten go on at once; later pushes are
  // dropped. Later calls change nothing.
  void close();

  // Commands in the queue.
  std::size_t size() const { return size_; }
  // Publishers waiting for room.
  std::size_t publishersWaiting() const { return publishersWaiting_; }

 private:
  Command& at(std::size_t i) { return ring_[(oldest_ + i) % kCapacity]; }
  // Appends to a queue that has room, and wakes the writer.
  void append(Command&& command);

  std::array<Command, kCapacity> ring_;
  std::size_t oldest_ = 0;
  std::size_t size_ = 0;
  // Commands queued and commands gone from the queue, since the start.
  std::uint64_t queuedCount_ = 0;
  std::uint64_t removedCount_ = 0;
  // Publishers waiting for room, each with its command.
  waitList<Command> roomWaiters_;
  std::size_t publishersWaiting_ = 0;
  // Callers of waitUntilWritten, each with the queued count it waits for;
  // later ones never wait for less.
  waitList<std::uint64_t> writtenWaiters_;
  // The writer, while it waits for a command.
  waitList<> writerWaiting_;
  // The storage of written commands, for commandBuffer.
  std::vector<Command> spare_;
  bool closed_ = false;
};

}  // namespace anthropic
