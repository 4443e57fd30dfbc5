// The service under test as a child process, and what /proc tells about it,
// about the benchmark's own threads and about the machine.
//
//   auto service = relaybench::ServiceProcess::start(binary, {"-config", path}, log, env);
//   std::optional<double> cpu = relaybench::processCpuSeconds((*service)->pid());
//
// A process's CPU time comes from the kernel's utime and stime, in clock
// ticks (10 ms here): a figure is good to a tick at each end of a window.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"

namespace relaybench {

class ServiceProcess {
 public:
  // Starts `binary` with `arguments`, standard input from /dev/null and both
  // outputs appended to `log`, in the benchmark's environment with `set`
  // added or replaced. Fails when the log cannot be opened or the program
  // cannot be started.
  [[nodiscard]] static tv::Result<std::unique_ptr<ServiceProcess>> start(
      const std::string& binary, const std::vector<std::string>& arguments,
      const std::filesystem::path& log,
      const std::vector<std::pair<std::string, std::string>>& set);
  // Kills the process if it still runs.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the process has ended (it is then reaped).
  bool running();
  // SIGTERM, then up to `bound` for the process to end, SIGKILL after that.
  // Returns the exit status, or 128 + the signal that ended it.
  int stop(std::chrono::milliseconds bound);

 private:
  explicit ServiceProcess(pid_t pid) : pid_(pid) {}
  static int statusCode(int status);

  pid_t pid_;
  std::optional<int> status_;
};

// utime + stime of a process (all its threads), in seconds; none once it is
// gone.
std::optional<double> processCpuSeconds(pid_t pid);
// CPU time of one thread of this process, to the nanosecond where the
// kernel tells it (utime + stime otherwise).
std::optional<double> threadCpuSeconds(pid_t thread);
// VmRSS of a process, in bytes.
std::optional<std::int64_t> residentBytes(pid_t pid);
// CPU time spent by the whole machine, every core, outside idle and I/O
// wait, in seconds since boot.
std::optional<double> machineBusySeconds();

// The last lines of a file, at most `bytes` of it.
std::string fileTail(const std::filesystem::path& path, std::size_t bytes);

}  // namespace relaybench
