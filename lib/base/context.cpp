#include "lib/base/context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <map>
#include <memory>

#include "lib/base/strings.hpp"

namespace net = boost::asio;

namespace tv {
namespace internal {

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  explicit ContextState(net::any_io_executor executor) : executor_(std::move(executor)) {}

  void end(Error reason) {
    if (reason_) return;
    auto keepAlive = shared_from_this();
    reason_.emplace(std::move(reason));
    if (deadlineTimer_) deadlineTimer_->cancel();
    if (doneSignal_) doneSignal_->cancel();
    parentRegistration_.reset();
    // One at a time out of the table, so that a callback that unregisters a
    // later one (say, by destroying what it points at) takes effect at once.
    while (!callbacks_.empty()) {
      auto next = callbacks_.extract(callbacks_.begin());
      next.mapped()();
    }
  }

  std::uint64_t add(std::function<void()> callback) {
    // Ids start at 1, which leaves 0 to mark an empty registration, and they grow, so the ordered
    // map runs callbacks in registration order.
    const std::uint64_t id = ++lastId_;
    callbacks_.emplace(id, std::move(callback));
    return id;
  }
  void remove(std::uint64_t id) { callbacks_.erase(id); }

  void armDeadline(Context::Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline <= Context::Clock::now()) {
      end(Error(ErrorKind::deadline_exceeded, "context deadline exceeded"));
      return;
    }
    deadlineTimer_ = std::make_unique<net::steady_timer>(executor_, deadline);
    deadlineTimer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      self->end(Error(ErrorKind::deadline_exceeded, "context deadline exceeded"));
    });
  }

  // The timers are made when first needed, and kept apart from the state:
  // most contexts are never awaited or given a deadline, and a turn holds
  // several at once.
  net::steady_timer& doneSignal() {
    if (!doneSignal_) {
      doneSignal_ =
          std::make_unique<net::steady_timer>(executor_, Context::Clock::time_point::max());
    }
    return *doneSignal_;
  }

  net::any_io_executor executor_;
  std::unique_ptr<net::steady_timer> doneSignal_;
  std::unique_ptr<net::steady_timer> deadlineTimer_;
  std::optional<Context::Clock::time_point> deadline_;
  std::optional<Error> reason_;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t lastId_ = 0;
  // Held by a child: ends the child when the parent ends.
  ContextRegistration parentRegistration_;
};

}  // namespace internal

Error errorFromException(std::exception_ptr exception) {
  try {
    std::rethrow_exception(std::move(exception));
  } catch (const boost::system::system_error& error) {
    return Error::wrap("exception", Error::fromCode(error.code()));
  } catch (const std::exception& error) {
    return Error(concat("exception: ", error.what()));
  } catch (...) {
    return Error("exception of an unknown type");
  }
}

ContextRegistration& ContextRegistration::operator=(ContextRegistration&& other) noexcept {
  if (this != &other) {
    // Unregisters the callback held so far; otherwise it would stay in its context's table with
    // nothing left to remove it.
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ContextRegistration::reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) state->remove(id_);
  state_.reset();
  id_ = 0;
}

Context Context::background(net::any_io_executor executor) {
  return Context(std::make_shared<internal::ContextState>(std::move(executor)));
}

Context Context::withCancel() const {
  auto child = std::make_shared<internal::ContextState>(state_->executor_);
  child->deadline_ = state_->deadline_;
  if (state_->reason_) {
    child->end(*state_->reason_);
  } else {
    // Plain pointers, small enough for the callback's own storage: the
    // child's registration takes the callback out before the child goes,
    // and only the parent's end runs it.
    internal::ContextState* const parent = state_.get();
    internal::ContextState* const ending = child.get();
    child->parentRegistration_ = ContextRegistration(state_, state_->add([parent, ending] {
      if (parent->reason_) ending->end(*parent->reason_);
    }));
  }
  return Context(std::move(child));
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  // The largest time point stands for "never": saturated arithmetic ends there.
  if (deadline == Clock::time_point::max()) return child;
  // Only an earlier deadline gets a timer. Under a parent due in 5 s, asking for 10 s keeps the 5
  // s, while asking for 3 s arms a timer.
  if (!child.state_->reason_ && (!child.state_->deadline_ || deadline < *child.state_->deadline_)) {
    child.state_->armDeadline(deadline);
  }
  return child;
}

Context Context::withTimeout(Clock::duration timeout) const {
  // A zero timeout gives a deadline of now, which armDeadline treats as passed, so the child comes
  // back already ended.
  return withDeadline(saturatingAdd(Clock::now(), timeout));
}

void Context::cancel() const {
  state_->end(Error(ErrorKind::cancelled, "context canceled"));
}

void Context::cancel(std::string_view reason) const {
  state_->end(Error(ErrorKind::cancelled, std::string(reason)));
}

bool Context::done() const {
  return state_->reason_.has_value();
}

Error Context::error() const {
  return state_->reason_ ? *state_->reason_ : Error("context has not ended");
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return state_->deadline_;
}

net::any_io_executor Context::executor() const {
  return state_->executor_;
}

ContextRegistration Context::onDone(std::function<void()> callback) const {
  if (state_->reason_) {
    // Runs before onDone returns, so the caller must be ready for it at this point; the
    // registration returned is empty.
    callback();
    return {};
  }
  return ContextRegistration(state_, state_->add(std::move(callback)));
}

net::awaitable<void> Context::wait() const {
  if (state_->reason_) co_return;
  auto keepAlive = state_;
  co_await keepAlive->doneSignal().async_wait(net::as_tuple(net::use_awaitable));
}

}  // namespace tv
