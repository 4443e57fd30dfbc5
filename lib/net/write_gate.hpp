// The gate of a connection's writes: one writer passes at a time (the
// caller's batch, or the answers the reader owes the peer), so that their
// frames never interleave, and whoever holds the gate writes under a time
// limit, past which the connection is closed.
//
//   while (gate.held() && !closed) co_await gate.opened();
//   const WriteGate::Hold hold(gate, Clock::now() + 5s);
//   auto [ec, size] = co_await asio::async_write(stream, buffers, kAwait);
//   if (gate.expired()) ...  // the connection was closed for the limit
//
// The limit is kept by one timer for the connection's life (DeadlineWatch),
// not one a write. Everything runs on the connection's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "lib/base/await.hpp"
#include "lib/base/deadline_watch.hpp"

namespace tv::net {

class WriteGate {
 public:
  using Clock = std::chrono::steady_clock;

  // `closeConnection` is called when a holder's limit passes.
  WriteGate(const boost::asio::any_io_executor& executor, std::function<void()> closeConnection);

  bool held() const { return held_; }

  // Completes when the gate opens or wakeAll() is called; a waiter looks
  // again whether it may pass.
  [[nodiscard]] auto opened() { return opened_.async_wait(kAwait); }

  // Wakes every waiter: the connection closed.
  void wakeAll() { opened_.cancel(); }

  // Whether the limit of the gate's holder (the last one, once it let go)
  // passed, and the connection was closed for it.
  bool expired() const { return limit_.expired(); }

  // Holds the gate, its writes watched until `deadline` (none: no limit),
  // for as long as it lives; then opens it. The gate must be open.
  class [[nodiscard]] Hold {
   public:
    Hold(WriteGate& gate, std::optional<Clock::time_point> deadline);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    WriteGate& gate_;
  };

 private:
  bool held_ = false;
  // Never expires: cancelled whenever the gate opens.
  boost::asio::steady_timer opened_;
  DeadlineWatch limit_;
};

}  // namespace tv::net
