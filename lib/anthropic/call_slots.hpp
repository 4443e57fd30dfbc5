// The bound on the model calls in flight at once: a call holds a slot from
// its first request until its answer has ended (its retries and their waits
// included), and calls beyond the bound wait for one in arrival order.
//
//   std::optional<CallSlots::Slot> slot = slots.tryTake();
//   if (!slot) slot = co_await slots.take(ctx);   // fails when ctx ends first
//
// A bound of 0 is none: every call has its slot at once and nothing is
// counted. A slot must not outlive its CallSlots. Everything runs on the one
// event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <utility>

#include "lib/anthropic/wait_line.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tv::messages {

class CallSlots {
 public:
  explicit CallSlots(std::size_t limit) : limit_(limit) {}
  CallSlots(const CallSlots&) = delete;
  CallSlots& operator=(const CallSlots&) = delete;

  // A call's room; given back when destroyed or reset.
  class [[nodiscard]] Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { reset(); }

    void reset() {
      if (CallSlots* owner = std::exchange(owner_, nullptr)) owner->giveBack();
    }

   private:
    friend class CallSlots;
    explicit Slot(CallSlots* owner) : owner_(owner) {}
    CallSlots* owner_ = nullptr;
  };

  // A slot at once, when one is free and nobody waits for one.
  [[nodiscard]] std::optional<Slot> tryTake();
  // Waits in arrival order for a slot; fails when `ctx` ends first.
  [[nodiscard]] boost::asio::awaitable<Result<Slot>> take(Context ctx);

  std::size_t inFlight() const { return inFlight_; }
  std::size_t waiting() const { return line_.size(); }

 private:
  void giveBack();

  std::size_t limit_;
  std::size_t inFlight_ = 0;
  WaitLine line_;
};

}  // namespace tv::messages
