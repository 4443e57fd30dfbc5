/*
 * Reads the process's figures from Linux's /proc afresh on each call and wraps each one with
 * oneSample into a family of its own. CPU time, resident memory and start time come from one
 * reading of the stat file, the start time also needing the machine's boot time; the open
 * descriptors are counted separately, so either source can fail without costing the other's
 * figures.
 */
#include "cmd/anthropic/processmetrics.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace anthropic {

prometheus::MetricFamily oneSample(std::string name, std::string help, prometheus::MetricType type,
                                   double value) {
  prometheus::ClientMetric metric;
  // The value must go into the member that matches the type; whatever is not a Counter is written
  // as a gauge.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {std::move(metric)}};
}

namespace {

// The fields of /proc/self/stat after the command name (which may hold
// spaces), the state being the first.
std::optional<std::vector<std::string>> statFields() {
  std::ifstream file("/proc/self/stat");
  const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The last parenthesis is sought because the command name may hold some itself: in "42 (a) b) S
  // 1" the first would cut inside the name, the last leaves " S 1". A file that could not be read
  // gives an empty line, hence no match and nullopt.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest),
                                  std::istream_iterator<std::string>()};
  return fields;
}

// The machine's boot time, seconds since the epoch.
std::optional<double> bootTime() {
  std::ifstream file("/proc/stat");
  std::string key;
  double value = 0;
  while (file >> key) {
    if (key == "btime" && file >> value) return value;
    // Skips the rest of the line, so that the next word read is again a line's key and not one of
    // the numbers after it.
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

std::vector<prometheus::MetricFamily> processMetrics() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  // The kernel gives CPU and start times in clock ticks and resident memory in pages; these two
  // factors turn them into seconds and bytes.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageBytes = static_cast<double>(::sysconf(_SC_PAGESIZE));

  // Counted from the state (field 3 of the file): utime 14, stime 15,
  // starttime 22, rss 24.
  if (const std::optional<std::vector<std::string>> stat = statFields();
      stat && stat->size() > 21) {
    // The vector starts at field 3, so field 14 is at index 11 and field 24 at index 21, the
    // highest read here; this is why more than 21 entries are required above.
    const auto at = [&](std::size_t field) { return std::stod((*stat)[field - 3]); };
    // With 100 ticks a second, a utime of 250 and a stime of 50 make 3 seconds.
    families.push_back(oneSample("process_cpu_seconds_total",
                                 "Total user and system CPU time spent in seconds.",
                                 MetricType::Counter, (at(14) + at(15)) / ticks));
    families.push_back(oneSample("process_resident_memory_bytes", "Resident memory size in bytes.",
                                 MetricType::Gauge, at(24) * pageBytes));
    if (const std::optional<double> boot = bootTime()) {
      // starttime counts from boot, not from the epoch: a boot at 1700000000 and 5000 ticks at 100
      // a second give 1700000050.
      families.push_back(oneSample("process_start_time_seconds",
                                   "Start time of the process since unix epoch in seconds.",
                                   MetricType::Gauge, *boot + at(22) / ticks));
    }
  }
  std::error_code failed;
  std::size_t open = 0;
  // The overloads taking an error code report a failure through it instead of throwing. An error
  // midway ends the loop and leaves the figure out, rather than giving a partial count.
  for (std::filesystem::directory_iterator fd("/proc/self/fd", failed), end; !failed && fd != end;
       fd.increment(failed)) {
    ++open;
  }
  // The listing counts its own handle of the directory, which is closed by
  // now.
  if (!failed && open > 0) {
    families.push_back(oneSample("process_open_fds", "Number of open file descriptors.",
                                 MetricType::Gauge, static_cast<double>(open - 1)));
  }
  return families;
}

}  // namespace anthropic
