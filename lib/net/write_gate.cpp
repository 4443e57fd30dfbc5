/*
 * Ties the gate's state to a Hold's lifetime: construction takes the gate and starts the limit,
 * destruction reverses both.
 */
#include "lib/net/write_gate.hpp"

#include <utility>

namespace tv::net {

WriteGate::WriteGate(const boost::asio::any_io_executor& executor,
                     std::function<void()> closeConnection)
    : opened_(executor, boost::asio::steady_timer::time_point::max()),
      limit_(executor, std::move(closeConnection)) {}

WriteGate::Hold::Hold(WriteGate& gate, std::optional<Clock::time_point> deadline) : gate_(gate) {
  gate_.held_ = true;
  gate_.limit_.watch(deadline);
}

WriteGate::Hold::~Hold() {
  gate_.limit_.stop();
  gate_.held_ = false;
  // Wakes all waiters at once, so each must check held() again.
  gate_.opened_.cancel();
}

}  // namespace tv::net
