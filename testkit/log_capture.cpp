/*
 * Puts a pipe in place of standard error and drains it on a reader thread, which keeps the raw
 * bytes for the final replay and cuts whole lines out of them for the queries. One mutex guards
 * both stores, and each batch read wakes the waiting calls. The two line waits are predicates
 * handed to waitFor.
 */
#include "testkit/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>

#include "lib/base/log.hpp"

namespace testkit {

namespace {

// "YYYY/MM/DD HH:MM:SS " in front of every log line.
std::string withoutPrefix(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch match;
  if (std::regex_search(line, match, prefix)) return line.substr(match.length());
  return line;
}

}  // namespace

LogCapture::LogCapture() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    std::perror("LogCapture: pipe");
    std::abort();
  }
  // The copy takes the lowest free number from 3 up, so it cannot land on a standard stream's
  // slot.
  savedStandardError_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  ::dup2(ends[1], STDERR_FILENO);
  ::close(ends[1]);
  readEnd_ = ends[0];
  reader_ = std::thread([this] { readPipe(); });
}

LogCapture::~LogCapture() {
  // Putting the real standard error back closes the pipe's last write end,
  // which ends the reader.
  ::dup2(savedStandardError_, STDERR_FILENO);
  reader_.join();
  ::close(readEnd_);
  ::close(savedStandardError_);
  std::lock_guard lock(mutex_);
  tv::writeAll(STDERR_FILENO, captured_);
}

void LogCapture::readPipe() {
  char chunk[4096];
  std::string partial;
  for (;;) {
    const ssize_t got = ::read(readEnd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // Zero means that no write end is open any more.
    if (got <= 0) break;
    std::lock_guard lock(mutex_);
    captured_.append(chunk, static_cast<std::size_t>(got));
    partial.append(chunk, static_cast<std::size_t>(got));
    std::size_t end;
    // One read may bring several lines or part of one. The rest waits in partial for the next
    // read; text that never gets its line end reaches captured_ but not lines_.
    while ((end = partial.find('\n')) != std::string::npos) {
      lines_.push_back(withoutPrefix(partial.substr(0, end)));
      partial.erase(0, end + 1);
    }
    grown_.notify_all();
  }
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::linesStartingWith(std::string_view prefix) const {
  std::vector<std::string> out;
  for (std::string& line : lines()) {
    if (line.starts_with(prefix)) out.push_back(std::move(line));
  }
  return out;
}

bool LogCapture::waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate runs before the first wait, so lines already captured count. It runs with mutex_
  // held, so it must not call lines(), which would lock the same mutex again.
  return grown_.wait_for(lock, limit, [&] { return done(lines_); });
}

bool LogCapture::waitForLine(std::string_view exact, std::chrono::milliseconds limit) const {
  return waitFor(
      [&](const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
          if (line == exact) return true;
        }
        return false;
      },
      limit);
}

bool LogCapture::waitForLinesStartingWith(std::string_view prefix, std::size_t count,
                                          std::chrono::milliseconds limit) const {
  return waitFor(
      [&](const std::vector<std::string>& lines) {
        std::size_t found = 0;
        for (const std::string& line : lines) found += line.starts_with(prefix) ? 1 : 0;
        return found >= count;
      },
      limit);
}

}  // namespace testkit
