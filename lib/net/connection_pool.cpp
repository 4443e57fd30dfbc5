#include "lib/net/connection_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "lib/base/await.hpp"

namespace tv::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace internal {

// The connections of one origin and the requests waiting for one.
struct PoolOrigin {
  // Oldest idle connection first.
  std::deque<std::unique_ptr<HttpConnection>> idle;
  // Connections in use or idle; dials under way are not among them.
  std::size_t open = 0;
  std::size_t dialling = 0;
  // Open connections the server has not answered on yet.
  std::size_t opening = 0;
  // The line of waiting requests, first come first.
  PoolWaiter* first = nullptr;
  PoolWaiter* last = nullptr;
  std::size_t waiting = 0;
};

// A dial under way, and the request it was made for while that request
// still waits for it: its failure is that request's.
struct PoolDial {
  PoolWaiter* sponsor = nullptr;
};

// A request in line. Lives in the frame of its acquire(); leaves the line
// when destroyed, so that a frame torn down with the loop leaves nothing
// behind.
struct PoolWaiter {
  PoolWaiter(const asio::any_io_executor& executor, Context context, Target dialTarget,
             bool freshOnly)
      : wake(executor, Clock::time_point::max()),
        ctx(std::move(context)),
        target(std::move(dialTarget)),
        fresh(freshOnly) {}
  PoolWaiter(const PoolWaiter&) = delete;
  PoolWaiter& operator=(const PoolWaiter&) = delete;
  ~PoolWaiter() {
    leave();
    if (dial) dial->sponsor = nullptr;
  }

  void join(PoolOrigin& origin) {
    line = &origin;
    previous = origin.last;
    (origin.last != nullptr ? origin.last->next : origin.first) = this;
    origin.last = this;
    ++origin.waiting;
  }

  void leave() {
    if (line == nullptr) return;
    (previous != nullptr ? previous->next : line->first) = next;
    (next != nullptr ? next->previous : line->last) = previous;
    --line->waiting;
    line = nullptr;
    previous = nullptr;
    next = nullptr;
  }

  // Out of the line, with a connection or a failure; the dial made for
  // this request goes on for whoever is first when it opens.
  void serve() {
    leave();
    served = true;
    if (dial) dial->sponsor = nullptr;
    dial.reset();
    wake.cancel();
  }

  // Cancelled to wake the waiting task.
  asio::steady_timer wake;
  Context ctx;
  Target target;
  bool fresh;
  bool served = false;
  std::unique_ptr<HttpConnection> connection;
  std::optional<Error> failure;
  std::shared_ptr<PoolDial> dial;
  PoolOrigin* line = nullptr;
  PoolWaiter* previous = nullptr;
  PoolWaiter* next = nullptr;
};

}  // namespace internal

namespace {

// An idle HTTP connection has nothing to say: readable bytes are either the
// server's close (end of stream, a TLS alert) or stray data that would be
// mistaken for the next answer. Either way it must not carry a request.
bool quietAndOpen(HttpConnection& connection) {
  int handle = -1;
  visitTransport(connection.transport, [&](auto& stream) {
    auto& socket = boost::beast::get_lowest_layer(stream).socket();
    if (socket.is_open()) handle = socket.native_handle();
  });
  if (handle < 0) return false;
  char byte;
  const ssize_t peeked = ::recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::any_io_executor executorOf(HttpConnection& connection) {
  return visitTransport(connection.transport, [](auto& stream) -> asio::any_io_executor {
    return stream.get_executor();
  });
}

}  // namespace

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::move(other.pool_);
    origin_ = std::exchange(other.origin_, nullptr);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

void PooledConnection::answered() {
  if (connection_ && connection_->opening) pool_->opened(*origin_, *connection_);
}

void PooledConnection::reset() {
  if (!connection_) return;
  if (connection_->opening) --origin_->opening;
  connection_.reset();
  pool_->closed(*origin_);
  pool_.reset();
}

ConnectionPool::ConnectionPool(PoolLimits limits) : limits_(limits) {
  limits_.maxDialsPerOrigin = std::max<std::size_t>(limits_.maxDialsPerOrigin, 1);
}

ConnectionPool::~ConnectionPool() = default;

asio::awaitable<Result<PooledConnection>> ConnectionPool::acquire(Context ctx, std::string origin,
                                                                  Target target, bool fresh) {
  auto found = origins_.find(origin);
  if (found == origins_.end()) {
    found = origins_.emplace(std::move(origin), std::make_unique<Origin>()).first;
  }
  Origin& line = *found->second;
  // Idle connections are there only while no request waits that could
  // take them.
  if (!fresh) {
    if (std::unique_ptr<HttpConnection> idle = takeIdle(line))
      co_return lease(line, std::move(idle));
  }
  if (ctx.done()) co_return fail(ctx.error());

  // Holds the pool for as long as this request waits in it.
  const std::shared_ptr<ConnectionPool> self = shared_from_this();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Waiter me(executor, ctx, std::move(target), fresh);
  me.join(line);
  startDials(line);
  const ContextRegistration stop = ctx.onDone([&me] { me.wake.cancel(); });
  while (!me.served && !ctx.done()) {
    (void)co_await me.wake.async_wait(kAwait);
  }
  me.leave();
  if (me.connection) {
    if (!ctx.done()) co_return lease(line, std::move(me.connection));
    // Handed over just as the request ended: the next one takes it.
    const bool dialled = !me.connection->reused;
    offer(line, std::move(me.connection), dialled);
  }
  if (ctx.done()) co_return fail(ctx.error());
  co_return fail(me.failure ? *me.failure : Error("connection pool: woken without a connection"));
}

void ConnectionPool::put(PooledConnection connection) {
  if (!connection) return;
  Origin& origin = *connection.origin_;
  std::unique_ptr<HttpConnection> returned = std::move(connection.connection_);
  returned->reused = true;
  offer(origin, std::move(returned), false);
}

std::size_t ConnectionPool::idleCount() const {
  std::size_t count = 0;
  for (const auto& [key, origin] : origins_) count += origin->idle.size();
  return count;
}

PooledConnection ConnectionPool::lease(Origin& origin, std::unique_ptr<HttpConnection> connection) {
  return PooledConnection(shared_from_this(), &origin, std::move(connection));
}

std::unique_ptr<HttpConnection> ConnectionPool::takeIdle(Origin& origin) {
  const auto now = Clock::now();
  while (!origin.idle.empty()) {
    std::unique_ptr<HttpConnection> candidate = std::move(origin.idle.back());
    origin.idle.pop_back();
    if (now - candidate->idleSince < limits_.idleTimeout && quietAndOpen(*candidate)) {
      candidate->reused = true;
      return candidate;
    }
    drop(origin, std::move(candidate));
  }
  return nullptr;
}

void ConnectionPool::offer(Origin& origin, std::unique_ptr<HttpConnection> connection,
                           bool dialled) {
  for (Waiter* waiter = origin.first; waiter != nullptr; waiter = waiter->next) {
    // A request whose context has ended leaves the line as soon as it runs.
    if ((waiter->fresh && !dialled) || waiter->ctx.done()) continue;
    waiter->connection = std::move(connection);
    waiter->serve();
    return;
  }
  keepIdle(origin, std::move(connection));
}

void ConnectionPool::keepIdle(Origin& origin, std::unique_ptr<HttpConnection> connection) {
  if (limits_.maxIdlePerOrigin == 0) {
    drop(origin, std::move(connection));
    startDials(origin);
    return;
  }
  const asio::any_io_executor executor = executorOf(*connection);
  connection->idleSince = Clock::now();
  origin.idle.push_back(std::move(connection));
  while (origin.idle.size() > limits_.maxIdlePerOrigin) {
    drop(origin, std::move(origin.idle.front()));
    origin.idle.pop_front();
  }
  armSweep(executor);
}

// Closes a connection the pool holds.
void ConnectionPool::drop(Origin& origin, std::unique_ptr<HttpConnection> connection) {
  if (connection->opening) --origin.opening;
  connection.reset();
  --origin.open;
}

void ConnectionPool::opened(Origin& origin, HttpConnection& connection) {
  connection.opening = false;
  --origin.opening;
  startDials(origin);
}

void ConnectionPool::closed(Origin& origin) {
  --origin.open;
  // A place came free under the cap on connections.
  startDials(origin);
}

// Dials for the requests in line, first come first, while the caps allow and
// fewer dials run than requests wait. A request whose own dial is under way,
// or whose context has ended, needs no other.
void ConnectionPool::startDials(Origin& origin) {
  const auto roomForMore = [&] {
    if (origin.dialling + origin.opening >= limits_.maxDialsPerOrigin ||
        origin.dialling >= origin.waiting) {
      return false;
    }
    return limits_.maxConnectionsPerOrigin == 0 ||
           origin.open + origin.dialling < limits_.maxConnectionsPerOrigin;
  };
  for (Waiter* waiter = origin.first; waiter != nullptr && roomForMore(); waiter = waiter->next) {
    if (waiter->dial || waiter->ctx.done()) continue;
    waiter->dial = std::make_shared<internal::PoolDial>(internal::PoolDial{waiter});
    ++origin.dialling;
    asio::co_spawn(waiter->ctx.executor(),
                   dial(shared_from_this(), &origin, waiter->dial, waiter->ctx, waiter->target),
                   asio::detached);
  }
}

asio::awaitable<void> ConnectionPool::dial(
    [[maybe_unused]] std::shared_ptr<ConnectionPool> keepAlive, Origin* origin,
    std::shared_ptr<internal::PoolDial> claim, Context ctx, Target target) {
  // A TLS handshake needs the server to have accepted the connection; a
  // plain one is taken from the accept queue only when the server answers.
  const bool provenByDial = target.secure();
  Result<OpenedTransport> opened =
      co_await openTransport(ctx, std::move(target), ProxyMode::forwardPlainHttp);
  --origin->dialling;
  Waiter* sponsor = claim->sponsor;
  if (sponsor != nullptr) sponsor->dial.reset();
  if (opened) {
    ++origin->open;
    auto connection = std::make_unique<HttpConnection>(std::move(*opened));
    if (!provenByDial) {
      ++origin->opening;
      connection->opening = true;
    }
    offer(*origin, std::move(connection), true);
  } else if (sponsor != nullptr && !ctx.done()) {
    // A dial cut by its request's end is no failure of anybody's: that
    // request sees its own context end, and the others dial again below.
    sponsor->failure = std::move(opened.error());
    sponsor->serve();
  }
  startDials(*origin);
}

void ConnectionPool::armSweep(const asio::any_io_executor& executor) {
  if (sweepArmed_) return;
  std::optional<Clock::time_point> oldest;
  for (const auto& [key, origin] : origins_) {
    if (origin->idle.empty()) continue;
    const Clock::time_point since = origin->idle.front()->idleSince;
    if (!oldest || since < *oldest) oldest = since;
  }
  if (!oldest) return;
  if (!sweeper_) sweeper_.emplace(executor);
  sweeper_->expires_at(*oldest + limits_.idleTimeout);
  sweepArmed_ = true;
  // Holds the pool weakly: a pool that goes away cancels the timer, and the
  // handler then finds nothing to sweep.
  sweeper_->async_wait([pool = weak_from_this()](const boost::system::error_code&) {
    if (const std::shared_ptr<ConnectionPool> self = pool.lock()) self->sweep();
  });
}

void ConnectionPool::sweep() {
  sweepArmed_ = false;
  const auto now = Clock::now();
  std::optional<asio::any_io_executor> executor;
  for (auto& [key, origin] : origins_) {
    bool closedSome = false;
    while (!origin->idle.empty() && now - origin->idle.front()->idleSince >= limits_.idleTimeout) {
      drop(*origin, std::move(origin->idle.front()));
      origin->idle.pop_front();
      closedSome = true;
    }
    if (closedSome) startDials(*origin);
    if (!origin->idle.empty() && !executor) executor = executorOf(*origin->idle.front());
  }
  if (executor) armSweep(*executor);
}

}  // namespace tv::net
