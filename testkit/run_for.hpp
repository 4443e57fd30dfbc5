// Runs one coroutine on an event loop driven by the calling thread, for tests
// that call client code while the servers it talks to run on threads of their
// own. The wait is bounded: an empty result means the coroutine did not end
// in time (it stays suspended and is dropped with the loop).
//
//   boost::asio::io_context loop;
//   std::optional<tv::Result<std::string>> got =
//       testkit::runFor(loop, fetch(), std::chrono::seconds(5));
//   ASSERT_TRUE(got) << "fetch did not end within 5 s";
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace testkit {

namespace internal {
template <class T>
boost::asio::awaitable<void> storeResult(boost::asio::awaitable<T> task,
                                         std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}
}  // namespace internal

template <class T>
std::optional<T> runFor(boost::asio::io_context& loop, boost::asio::awaitable<T> task,
                        std::chrono::steady_clock::duration bound) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(loop, internal::storeResult(std::move(task), out), boost::asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  loop.restart();
  while (!out->has_value() && std::chrono::steady_clock::now() < deadline) {
    loop.run_one_until(deadline);
  }
  return std::move(*out);
}

}  // namespace testkit
