// Captures the process log (standard error) for the life of the object, so a
// test can wait for a line and compare texts exactly. The date and time
// prefix of each line is checked and taken off; a line without it is kept
// whole, so it never matches an expected text by accident. What was captured
// is written to the real standard error at the end, for failing tests.
//
//   testkit::LogCapture log;
//   ... start the code under test ...
//   ASSERT_TRUE(log.waitForLine("svc: tradevane: connected cid=c1", 5s));
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testkit {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines so far, without their prefix and line end.
  std::vector<std::string> lines() const;
  // Lines that start with `prefix`.
  std::vector<std::string> linesStartingWith(std::string_view prefix) const;

  // Waits until `done` holds for the lines so far; false when `limit` passes.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds limit) const;
  bool waitForLine(std::string_view exact, std::chrono::milliseconds limit) const;
  // Waits until `count` lines start with `prefix`.
  bool waitForLinesStartingWith(std::string_view prefix, std::size_t count,
                                std::chrono::milliseconds limit) const;

 private:
  void readPipe();

  int savedStandardError_ = -1;
  int readEnd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable grown_;
  std::string captured_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

}  // namespace testkit
