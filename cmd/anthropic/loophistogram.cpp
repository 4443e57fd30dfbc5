/*
 * Counts each observation in one bucket and adds the buckets up only when a family is built.
 */
#include "cmd/anthropic/loophistogram.hpp"

#include <algorithm>
#include <limits>

namespace anthropic {

// buckets_ reads bounds_.size(), so bounds_ must stay declared first.
loopHistogram::loopHistogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(bounds_.size() + 1, 0) {}

void loopHistogram::observe(double value) {
  // A bucket holds what is at most its bound, as Prometheus's "le" says.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  // With bounds 0.1, 0.25 and 0.5, a value of 0.25 lands at index 1 and 7 at index 3, +Inf.
  ++buckets_[static_cast<std::size_t>(bucket)];
  ++count_;
  sum_ += value;
}

prometheus::MetricFamily loopHistogram::family(std::string name, std::string help) const {
  prometheus::ClientMetric metric;
  metric.histogram.sample_count = count_;
  metric.histogram.sample_sum = sum_;
  // Bucket counts 1, 0, 2 go out as 1, 1, 3.
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    below += buckets_[i];
    metric.histogram.bucket.push_back(
        {below, i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity()});
  }
  return prometheus::MetricFamily{
      std::move(name), std::move(help), prometheus::MetricType::Histogram, {std::move(metric)}};
}

}  // namespace anthropic
