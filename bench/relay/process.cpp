/*
 * Starts the service with posix_spawn, follows its life through one stored wait status, and reads
 * CPU time and memory from text files under /proc. The first call that reaps the child, in
 * running() or stop(), stores its status, and the destructor goes by that to tell whether there is
 * still a process to kill. The /proc readers return totals and keep no earlier reading, so a
 * caller that wants usage over a window takes one reading at each end and subtracts.
 */
#include "bench/relay/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "lib/base/strings.hpp"

extern char** environ;

namespace relaybench {

namespace {

double ticksToSeconds(unsigned long long ticks) {
  static const long kTicksPerSecond = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(ticks) / static_cast<double>(kTicksPerSecond);
}

// utime + stime of a stat file: fields 14 and 15, counted after the command
// name, which may hold spaces and parentheses.
std::optional<double> statCpuSeconds(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // Searching from the back finds the real end of the name: in "42 (a) b) S 1" the first ')' is
  // still inside it.
  const std::size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  // Two characters on, past ") ", the stream starts at field 3, the state.
  std::istringstream fields(line.substr(nameEnd + 2));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;  // state .. cmajflt
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  return ticksToSeconds(user + system);
}

// Inherited variables that `set` names are left out before its own are appended, so the child
// cannot find an old value ahead of the new one.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& set) {
  std::set<std::string> replaced;
  for (const auto& [name, value] : set) replaced.insert(name);
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    if (!replaced.contains(variable.substr(0, variable.find('=')))) out.push_back(variable);
  }
  for (const auto& [name, value] : set) out.push_back(tv::concat(name, "=", value));
  return out;
}

// The result points into the strings' own buffers, so `strings` must stay alive and unchanged
// until the spawn returns. The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& text : strings) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

tv::Result<std::unique_ptr<ServiceProcess>> ServiceProcess::start(
    const std::string& binary, const std::vector<std::string>& arguments,
    const std::filesystem::path& log, const std::vector<std::pair<std::string, std::string>>& set) {
  // Close-on-exec keeps this descriptor out of the child, while the copies made by dup2 below stay
  // open there.
  const int logFile = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFile < 0) return tv::fail(tv::concat("open ", log.string(), ": ", std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logFile, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, logFile, STDERR_FILENO);
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment = environmentWith(set);
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> environmentPointers = pointers(environment);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argvPointers.data(),
                                    environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(logFile);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) return tv::fail(tv::concat("start ", binary, ": ", std::strerror(spawned)));
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(pid));
}

ServiceProcess::~ServiceProcess() {
  // A stored status means the child was reaped and its pid may have been reused, so no signal may
  // go to it.
  if (status_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// A child ended by SIGKILL, signal 9, gives 137.
int ServiceProcess::statusCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ServiceProcess::running() {
  if (status_) return false;
  int status = 0;
  // With WNOHANG the call returns 0 while the child runs, and its pid once, when it reaps it.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = status;
  return false;
}

int ServiceProcess::stop(std::chrono::milliseconds bound) {
  if (running()) ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught, so this wait may block without a bound. On either path status_ is
  // set before it is dereferenced below.
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }
  return statusCode(*status_);
}

std::optional<double> processCpuSeconds(pid_t pid) {
  return statCpuSeconds(tv::concat("/proc/", pid, "/stat"));
}

std::optional<double> threadCpuSeconds(pid_t thread) {
  // schedstat's first field: nanoseconds on a CPU, finer than the ticks of stat.
  std::ifstream schedstat(tv::concat("/proc/self/task/", thread, "/schedstat"));
  unsigned long long nanoseconds = 0;
  if (schedstat >> nanoseconds) return static_cast<double>(nanoseconds) / 1e9;
  return statCpuSeconds(tv::concat("/proc/self/task/", thread, "/stat"));
}

std::optional<std::int64_t> residentBytes(pid_t pid) {
  std::ifstream status(tv::concat("/proc/", pid, "/status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmRSS:")) continue;
    // stoll skips the blanks and stops at " kB": 1234 becomes 1263616 bytes.
    return std::stoll(line.substr(6)) * 1024;  // "VmRSS:   1234 kB"
  }
  return std::nullopt;
}

std::optional<double> machineBusySeconds() {
  std::ifstream stat("/proc/stat");
  std::string label;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  // The first line of the file sums all cores. Idle and iowait are read only to get past them.
  if (!(stat >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq) ||
      label != "cpu") {
    return std::nullopt;
  }
  return ticksToSeconds(user + nice + system + irq + softirq);
}

std::string fileTail(const std::filesystem::path& path, std::size_t bytes) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  const std::string all = text.str();
  if (all.size() <= bytes) return all;
  const std::string tail = all.substr(all.size() - bytes);
  // The cut usually falls inside a line, so the text up to the first newline is dropped. Without a
  // newline, npos + 1 wraps to 0 and the whole tail is kept.
  return tail.substr(std::min(tail.find('\n') + 1, tail.size()));
}

}  // namespace relaybench
