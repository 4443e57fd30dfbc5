// A histogram that lives on the event loop's thread, for the figures a model
// call records while it streams: observing a value finds its bucket and adds
// to three numbers, with no lock and no allocation; a scrape, on the same
// thread, reads it as a family in Prometheus's form.
//
//   loopHistogram firstText({0.1, 0.25, 0.5, 1});
//   firstText.observe(0.3);
//   families.push_back(firstText.family("tradevane_agent_model_first_text_seconds", "..."));
#pragma once

#include <prometheus/metric_family.h>

#include <cstdint>
#include <string>
#include <vector>

namespace anthropic {

class loopHistogram {
 public:
  // `bounds`: the buckets' upper bounds, ascending; a last bucket, +Inf,
  // takes what is above them.
  explicit loopHistogram(std::vector<double> bounds);

  void observe(double value);

  // One series without labels: the cumulative buckets, the count and the sum.
  prometheus::MetricFamily family(std::string name, std::string help) const;

 private:
  std::vector<double> bounds_;
  // Observations by bucket, not cumulative; the last one is +Inf's.
  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

}  // namespace anthropic
