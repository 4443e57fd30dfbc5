// The service binary run as a user runs it, for end-to-end tests: started in
// a directory of its own with the test's environment, its standard error
// read as it comes, signals sent, the exit status awaited with a bound.
//
//   testsupport::ServiceProcess service({"-config", path}, dir.path());
//   ASSERT_TRUE(service.waitForOutput("tradevane: connected"));
//   service.signal(SIGTERM);
//   EXPECT_EQ(service.waitForExit(), 0);
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/strings.hpp"

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;

inline constexpr auto kProcessBound = std::chrono::seconds(10);

inline const std::string kLogPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// The service binary running in a directory, its standard error captured.
class ServiceProcess {
 public:
  ServiceProcess(const std::vector<std::string>& arguments, const std::filesystem::path& workdir) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    errorOutput_ = pipeEnds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);

    std::vector<std::string> argv = {ANTHROPIC_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&pid_, ANTHROPIC_BINARY, &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << ANTHROPIC_BINARY << ": " << std::strerror(spawned);
      pid_ = -1;
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() {
    if (pid_ > 0 && !exitStatus_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (errorOutput_ >= 0) ::close(errorOutput_);
  }

  const std::string& errorOutput() const { return output_; }

  // Reads standard error until it contains `text`; false when the bound
  // passes or the output ends first.
  bool waitForOutput(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kProcessBound;
    while (output_.find(text) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  // Reads standard error until it holds `count` whole lines.
  bool waitForLines(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kProcessBound;
    while (static_cast<std::size_t>(std::count(output_.begin(), output_.end(), '\n')) < count) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  // True once the process catches both SIGINT and SIGTERM, which it does
  // from the moment it installs its hook, just after the start line.
  bool waitForSignalHook() {
    const auto deadline = std::chrono::steady_clock::now() + kProcessBound;
    const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream status(tv::concat("/proc/", pid_, "/status"));
      for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("SigCgt:")) continue;
        const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
        if ((caught & wanted) == wanted) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  void signal(int number) { ASSERT_EQ(::kill(pid_, number), 0); }

  // The exit status once the process has ended and closed its standard
  // error, or nullopt when it is still running at the bound or was killed.
  std::optional<int> waitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + kProcessBound;
    while (readSome(deadline)) {
    }
    while (!exitStatus_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exitStatus_ = status;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (!exitStatus_) {
      ADD_FAILURE() << "the service did not end within the bound; output: " << output_;
      return std::nullopt;
    }
    if (!WIFEXITED(*exitStatus_)) {
      ADD_FAILURE() << "the service ended without an exit status: " << *exitStatus_;
      return std::nullopt;
    }
    return WEXITSTATUS(*exitStatus_);
  }

 private:
  // Appends what standard error has; false at its end or at the deadline.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || errorOutput_ < 0) return false;
    pollfd ready{errorOutput_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(errorOutput_, buffer, sizeof buffer);
    if (got <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int errorOutput_ = -1;
  std::string output_;
  std::optional<int> exitStatus_;
};

// The log lines of `output` without their date prefixes, which must all be
// well formed.
inline std::vector<std::string> logLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  const std::regex prefixed(kLogPrefix + "(.*)");
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, prefixed)) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    lines.push_back(match[1]);
  }
  return lines;
}

}  // namespace testsupport
