// Context: the stop signal of a task tree. A context ends when it is
// cancelled, when its deadline passes, or when its parent ends; it then stays
// ended with that reason (cancelled or deadline exceeded) for good.
//
//   Context call = turnContext.withTimeout(10s);
//   Result<std::string> body = co_await call.run(fetch(url));
//
// Contexts are used from the one thread that runs their executor's event
// loop; a Context value is a cheap shared handle.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "lib/base/duration.hpp"
#include "lib/base/error.hpp"

namespace tv {

namespace internal {
class ContextState;

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// Runs `operation` and turns an exception it throws into a failure, so that
// a race in Context::run ends with the operation instead of waiting for the
// context.
template <class Out, class T>
[[nodiscard]] boost::asio::awaitable<Out> failOnException(boost::asio::awaitable<T> operation);
}  // namespace internal

// The failure that stands for a thrown exception: a system error keeps its
// code's kind (cancelled, timed out, ...), anything else its what() text.
[[nodiscard]] Error errorFromException(std::exception_ptr exception);

// Keeps a callback registered with a context; destroying it unregisters.
class [[nodiscard]] ContextRegistration {
 public:
  ContextRegistration() = default;
  ContextRegistration(std::weak_ptr<internal::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  ContextRegistration(ContextRegistration&& other) noexcept
      : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
  ContextRegistration& operator=(ContextRegistration&& other) noexcept;
  ContextRegistration(const ContextRegistration&) = delete;
  ContextRegistration& operator=(const ContextRegistration&) = delete;
  ~ContextRegistration() { reset(); }

  void reset();

 private:
  std::weak_ptr<internal::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context that ends only when cancelled.
  static Context background(boost::asio::any_io_executor executor);

  // Children end with their parent and may end earlier on their own. Time
  // arithmetic saturates: a timeout too large to represent gives a child
  // without a deadline of its own, and a zero or negative one a child that
  // has already ended.
  Context withCancel() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;
  // Any coarser duration (milliseconds from a setting, say), converted
  // without overflow (clockDuration, duration.hpp).
  template <class Rep, class Period>
  Context withTimeout(std::chrono::duration<Rep, Period> timeout) const {
    return withTimeout(clockDuration(timeout));
  }

  // Ends this context and its children with a cancelled error. Later calls
  // change nothing.
  void cancel() const;
  // The same, with `reason` as the error's text: whoever finds the context
  // ended can tell why it was cancelled.
  void cancel(std::string_view reason) const;

  bool done() const;
  // Why the context ended: kind cancelled or deadline_exceeded. Only
  // meaningful once done() is true.
  Error error() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> deadline() const;
  boost::asio::any_io_executor executor() const;

  // Calls `callback` when the context ends, or at once if it already has.
  // The callback runs on the event loop and must not block. Callbacks run in
  // the order they were registered; one unregistered by an earlier callback
  // of the same end does not run.
  ContextRegistration onDone(std::function<void()> callback) const;

  // Suspends until the context ends.
  boost::asio::awaitable<void> wait() const;

  // Runs `operation` until it completes or the context ends, whichever comes
  // first; in the second case the operation is cancelled and the context's
  // error is returned. An operation that returns Result<U> gives Result<U>.
  // An exception thrown by the operation ends the race at once and comes
  // back as a failure (errorFromException).
  template <class T>
  [[nodiscard]] auto run(boost::asio::awaitable<T> operation) const;

 private:
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ContextState> state_;
};

template <class T>
auto Context::run(boost::asio::awaitable<T> operation) const {
  using boost::asio::experimental::awaitable_operators::operator||;
  using Out = std::conditional_t<internal::IsResult<T>::value, T, Result<T>>;
  return [](Context self, boost::asio::awaitable<T> op) -> boost::asio::awaitable<Out> {
    if (self.done()) co_return std::unexpected(self.error());
    auto outcome = co_await (internal::failOnException<Out>(std::move(op)) || self.wait());
    if (outcome.index() == 1 || self.done()) co_return std::unexpected(self.error());
    co_return std::get<0>(std::move(outcome));
  }(*this, std::move(operation));
}

template <class Out, class T>
boost::asio::awaitable<Out> internal::failOnException(boost::asio::awaitable<T> operation) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      co_return Out{};
    } else {
      co_return co_await std::move(operation);
    }
  } catch (...) {
    co_return std::unexpected(errorFromException(std::current_exception()));
  }
}

}  // namespace tv
