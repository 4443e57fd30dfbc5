// The process's own metrics as Prometheus's process collector names them:
// process_resident_memory_bytes, process_cpu_seconds_total,
// process_open_fds and process_start_time_seconds, read from /proc when
// called. A figure that cannot be read is left out.
#pragma once

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace anthropic {

std::vector<prometheus::MetricFamily> processMetrics();

// A family of one series without labels, of a counter or a gauge, for a
// figure read when scraped.
prometheus::MetricFamily oneSample(std::string name, std::string help, prometheus::MetricType type,
                                   double value);

}  // namespace anthropic
