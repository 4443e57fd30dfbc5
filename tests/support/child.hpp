// A program run by a test as a user would run it: started in a directory of
// its choosing with the test's environment (some variables set or left out),
// its standard input written by the test, its standard output and error read
// together, either through pipes or through a pseudo-terminal (the program
// then sees a terminal and leads a session of its own).
//
//   Child hub({.argv = {tv::concat(kTestkitDir, "/hub"), "--listen", "127.0.0.1:0"}});
//   ASSERT_TRUE(hub.waitForOutput("hub: listening on ")) << hub.output();
//   hub.signal(SIGTERM);
//   EXPECT_EQ(hub.waitForExit(), 0);
//
// Every wait is bounded, by kProcessBound where the caller names no bound,
// and a wait that fails says so in its result or as a test failure. A program
// that cannot be started is a test failure naming it and the reason.
//
// The process runs in a process group of its own (in a terminal: a session),
// killed with everything in it when the Child is destroyed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

// The bound of a wait whose caller names none: generous, for a loaded machine.
inline constexpr auto kProcessBound = std::chrono::seconds(10);

// The processes, zombies aside, of the session that `leader` leads.
inline std::vector<pid_t> sessionMembers(pid_t leader) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp session ...; comm may hold spaces.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    fields >> state >> parent >> group >> session;
    if (session == leader && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

class Child {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // The program's path (not searched for) and its arguments.
    std::vector<std::string> argv;
    std::filesystem::path workdir = std::filesystem::current_path();
    // Set in the program's environment, in addition to the test's.
    std::vector<std::pair<std::string, std::string>> set = {};
    // Left out of the program's environment.
    std::vector<std::string> unset = {};
    // True: run in a pseudo-terminal, as in a terminal window.
    bool terminal = false;
  };

  explicit Child(Options options) : terminal_(options.terminal) {
    std::vector<std::string> environment = environmentOf(options);
    std::vector<char*> argv = pointers(options.argv);
    std::vector<char*> envp = pointers(environment);
    const int failed = options.terminal ? startInTerminal(argv, envp, options.workdir)
                                        : startWithPipes(argv, envp, options.workdir);
    if (failed != 0) {
      ADD_FAILURE() << "cannot start " << options.argv.at(0) << ": " << std::strerror(failed);
      pid_ = -1;
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // In a terminal the program leads a session, whose other process groups
    // (background jobs of a script) go too.
    if (pid_ > 0 && terminal_) {
      for (pid_t member : sessionMembers(pid_)) ::kill(member, SIGKILL);
    }
    if (input_ >= 0 && input_ != output_) ::close(input_);
    if (output_ >= 0) ::close(output_);
  }

  pid_t pid() const { return pid_; }
  // Everything read so far.
  const std::string& output() const { return text_; }

  // Reads until the output holds `text` after position `from`; false when
  // the bound passes or the output ends first.
  bool waitForOutput(const std::string& text, Clock::duration bound = kProcessBound,
                     std::size_t from = 0) {
    const auto deadline = Clock::now() + bound;
    while (text_.find(text, from) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  // Reads until the output holds `count` whole lines; false when the bound
  // passes or the output ends first.
  bool waitForLines(std::size_t count, Clock::duration bound = kProcessBound) {
    const auto deadline = Clock::now() + bound;
    while (static_cast<std::size_t>(std::ranges::count(text_, '\n')) < count) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  // True once the program catches both SIGINT and SIGTERM, as a program
  // that stops cleanly on them does from the moment it installs its hook;
  // false when the bound passes first.
  bool waitForSignalHook(Clock::duration bound = kProcessBound) {
    const auto deadline = Clock::now() + bound;
    const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
    const std::filesystem::path statusFile =
        std::filesystem::path("/proc") / std::to_string(pid_) / "status";
    while (Clock::now() < deadline) {
      std::ifstream status(statusFile);
      for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("SigCgt:")) continue;
        const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
        if ((caught & wanted) == wanted) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void write(const std::string& text) {
    std::string_view left = text;
    while (!left.empty()) {
      const ssize_t written = ::write(input_, left.data(), left.size());
      if (written < 0 && errno == EINTR) continue;
      ASSERT_GT(written, 0) << "cannot write to the program";
      left.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // The end of input: the pipe closes; in a terminal, Ctrl-D at the start of
  // a line.
  void endInput() {
    if (output_ == input_) {
      write("\x04");
      return;
    }
    ::close(input_);
    input_ = -1;
  }

  void signal(int number) { ASSERT_EQ(::kill(pid_, number), 0); }

  // The exit status, reading the output meanwhile; once it returns, output()
  // holds everything the program wrote. None (and a test failure) when the
  // bound passes or the program dies of a signal.
  std::optional<int> waitForExit(Clock::duration bound = kProcessBound) {
    const auto deadline = Clock::now() + bound;
    while (pid_ > 0 && !status_ && Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (!readSome(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // An ended program's writes all wait in the pipe or the terminal.
    while (readSome(Clock::now())) {
    }
    if (!status_) {
      ADD_FAILURE() << "the program did not end within the bound; output:\n" << text_;
      return std::nullopt;
    }
    if (!WIFEXITED(*status_)) {
      ADD_FAILURE() << "the program ended without an exit status: " << *status_;
      return std::nullopt;
    }
    return WEXITSTATUS(*status_);
  }

 private:
  static std::vector<std::string> environmentOf(const Options& options) {
    std::vector<std::string> out;
    std::set<std::string> replaced(options.unset.begin(), options.unset.end());
    for (const auto& [name, value] : options.set) replaced.insert(name);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      if (!replaced.contains(variable.substr(0, variable.find('=')))) out.push_back(variable);
    }
    for (const auto& [name, value] : options.set) out.push_back(name + "=" + value);
    return out;
  }

  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& text : strings) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  }

  // Starts the program with `flags` (its own group or session) and the
  // standard streams `actions` sets up; the error number when it cannot be
  // started, the program not found included. The group or session exists
  // once this returns.
  int spawn(std::vector<char*>& argv, std::vector<char*>& envp,
            const std::filesystem::path& workdir, posix_spawn_file_actions_t& actions,
            short flags) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, flags);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    const int failed =
        ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    return failed;
  }

  int startWithPipes(std::vector<char*>& argv, std::vector<char*>& envp,
                     const std::filesystem::path& workdir) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return errno;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      const int failed = errno;
      ::close(in[0]);
      ::close(in[1]);
      return failed;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    const int failed = spawn(argv, envp, workdir, actions, POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    return failed;
  }

  // The program leads a new session and opens the terminal's far end as its
  // standard streams, which makes it the session's controlling terminal.
  int startInTerminal(std::vector<char*>& argv, std::vector<char*>& envp,
                      const std::filesystem::path& workdir) {
    struct winsize size {};
    size.ws_row = 40;
    size.ws_col = 160;
    int terminal = -1;
    int farEnd = -1;
    if (::openpty(&terminal, &farEnd, nullptr, nullptr, &size) != 0) return errno;
    ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
    ::fcntl(farEnd, F_SETFD, FD_CLOEXEC);
    char name[64];
    const int named = ::ptsname_r(terminal, name, sizeof name);
    int failed = named;
    if (named == 0) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, name, O_RDWR, 0);
      posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
      failed = spawn(argv, envp, workdir, actions, POSIX_SPAWN_SETSID);
      posix_spawn_file_actions_destroy(&actions);
    }
    // Held here, the far end would keep the terminal open after the program ends.
    ::close(farEnd);
    input_ = output_ = terminal;
    return failed;
  }

  // Appends what the program wrote; false at the end of its output or at
  // the deadline.
  bool readSome(Clock::time_point deadline) {
    if (output_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{output_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got <= 0) return false;  // a terminal whose programs have all ended reads EIO
    text_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  bool terminal_ = false;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string text_;
  std::optional<int> status_;
};

}  // namespace testsupport
