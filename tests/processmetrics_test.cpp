// The process's own metrics, read from /proc: the open descriptors are the
// process's own, not the one that reading them takes.
#include "cmd/anthropic/processmetrics.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace anthropic {
namespace {

// The descriptors open now, counted one by one.
std::size_t openDescriptors() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t highest = std::min<rlim_t>(limit.rlim_cur, 1 << 20);
  std::size_t open = 0;
  for (rlim_t fd = 0; fd < highest; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
  }
  return open;
}

std::optional<double> valueOf(const std::vector<prometheus::MetricFamily>& families,
                              const std::string& name) {
  for (const prometheus::MetricFamily& family : families) {
    if (family.name == name && !family.metric.empty()) return family.metric[0].gauge.value;
  }
  return std::nullopt;
}

TEST(ProcessMetrics, OpenFdsAreTheProcesssOwn) {
  // Two more than usual, to see the count follow.
  const int extra[2] = {::dup(0), ::dup(0)};
  const std::size_t counted = openDescriptors();
  const std::optional<double> reported = valueOf(processMetrics(), "process_open_fds");
  for (int fd : extra) ::close(fd);
  ASSERT_TRUE(reported);
  EXPECT_EQ(*reported, static_cast<double>(counted));
}

}  // namespace
}  // namespace anthropic
