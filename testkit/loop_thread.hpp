// An event loop on a thread of its own, for tests that drive client code on
// the loop while the test body waits on servers and logs with bounded waits.
//
//   testkit::LoopThread loop;
//   std::future<void> done = loop.spawn(conn->reconnectLoop(ctx, cfg));
//   loop.call([&] { ctx.cancel(); });
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

namespace testkit {

class LoopThread {
 public:
  LoopThread();
  // Stops the loop and joins the thread; whatever still waits on the loop is
  // dropped.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::any_io_executor executor() { return loop_.get_executor(); }

  // Runs `work` on the loop and returns its result to the calling thread.
  template <class F>
  auto call(F work) -> std::invoke_result_t<F> {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(loop_, [&task] { task(); });
    return result.get();
  }

  // Starts `task` on the loop; the future holds its result.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(loop_, std::move(task), boost::asio::use_future);
  }

 private:
  boost::asio::io_context loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace testkit
