// The service's metrics as a scrape shows them: the series that show from
// the start, the tool label taken from the catalog, the buckets of the
// model call's histograms, and the tokens added as they are reported.
#include "cmd/anthropic/metrics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace anthropic {
namespace {

using namespace std::chrono_literals;

// The value of one series ("name" or "name{labels}") in a scrape.
std::optional<double> sample(const std::string& scrape, const std::string& series) {
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

TEST(ServiceMetrics, ToolCallsCountUnderTheCatalogsNamesOrUnknown) {
  serviceMetrics metrics("svc", false, {"get_status", "list_routes"});
  const auto called = [&](std::string_view tool, bool succeeded, std::chrono::milliseconds took) {
    metrics.toolCallEnded({.tool = tool, .succeeded = succeeded, .took = took});
  };
  called("get_status", true, 10ms);
  for (int i = 0; i < 100; ++i) called("made_up_" + std::to_string(i), false, 1ms);
  called(std::string(1024 * 1024, 'n'), true, 1ms);

  const std::string text = metrics.scrape();
  const std::pair<const char*, double> kWant[] = {
      {R"(tradevane_agent_tool_calls_total{outcome="ok",tool="get_status"})", 1},
      {R"(tradevane_agent_tool_calls_total{outcome="error",tool="get_status"})", 0},
      {R"(tradevane_agent_tool_calls_total{outcome="ok",tool="list_routes"})", 0},
      {R"(tradevane_agent_tool_calls_total{outcome="error",tool="unknown"})", 100},
      {R"(tradevane_agent_tool_calls_total{outcome="ok",tool="unknown"})", 1},
      {R"(tradevane_agent_tool_call_duration_seconds_count{tool="get_status"})", 1},
      {R"(tradevane_agent_tool_call_duration_seconds_count{tool="list_routes"})", 0},
      {R"(tradevane_agent_tool_call_duration_seconds_count{tool="unknown"})", 101},
  };
  for (const auto& [series, want] : kWant) {
    EXPECT_EQ(sample(text, series), want) << series;
  }
  EXPECT_EQ(text.find("made_up"), std::string::npos);
  EXPECT_LT(text.size(), 64u * 1024) << "a name the model sent reached the scrape";
}

TEST(LoopHistogram, CountsEachValueInTheFirstBucketThatHoldsIt) {
  loopHistogram histogram({0.05, 0.1, 1});
  for (double value : {0.01, 0.05, 0.07, 0.5, 2.0, 30.0}) histogram.observe(value);
  const prometheus::MetricFamily family = histogram.family("h", "help");
  ASSERT_EQ(family.metric.size(), 1u);
  const prometheus::ClientMetric::Histogram& h = family.metric[0].histogram;
  EXPECT_EQ(h.sample_count, 6u);
  EXPECT_DOUBLE_EQ(h.sample_sum, 32.63);
  const std::vector<std::pair<double, std::uint64_t>> want = {
      {0.05, 2}, {0.1, 3}, {1, 4}, {std::numeric_limits<double>::infinity(), 6}};
  ASSERT_EQ(h.bucket.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(h.bucket[i].upper_bound, want[i].first);
    EXPECT_EQ(h.bucket[i].cumulative_count, want[i].second) << want[i].first;
  }
}

// A 0.3 s call falls in the bucket up to 0.5 s and above 0.25 s: the
// buckets start at 50 ms.
TEST(ServiceMetrics, ACallsDurationAndFirstTextLandInFineBuckets) {
  serviceMetrics metrics("svc", false, {});
  metrics.modelFirstText(120ms);
  metrics.modelCallEnded({.status = 200, .duration = 300ms});
  const std::string text = metrics.scrape();
  const std::pair<const char*, double> kWant[] = {
      {R"(tradevane_agent_model_call_duration_seconds_bucket{le="0.05"})", 0},
      {R"(tradevane_agent_model_call_duration_seconds_bucket{le="0.25"})", 0},
      {R"(tradevane_agent_model_call_duration_seconds_bucket{le="0.5"})", 1},
      {R"(tradevane_agent_model_call_duration_seconds_bucket{le="600"})", 1},
      {R"(tradevane_agent_model_call_duration_seconds_bucket{le="+Inf"})", 1},
      {"tradevane_agent_model_call_duration_seconds_count", 1},
      {R"(tradevane_agent_model_first_text_seconds_bucket{le="0.1"})", 0},
      {R"(tradevane_agent_model_first_text_seconds_bucket{le="0.25"})", 1},
      {"tradevane_agent_model_first_text_seconds_count", 1},
  };
  for (const auto& [series, want] : kWant) {
    EXPECT_EQ(sample(text, series), want) << series;
  }
  EXPECT_NE(text.find("# TYPE tradevane_agent_model_call_duration_seconds histogram"),
            std::string::npos)
      << text;
}

TEST(ServiceMetrics, TokensAddUpAsTheyAreReported) {
  serviceMetrics metrics("svc", false, {});
  metrics.modelTokens({.input_tokens = 30, .output_tokens = 1, .cache_read_input_tokens = 7});
  metrics.modelTokens({.output_tokens = 4});
  const std::string text = metrics.scrape();
  EXPECT_EQ(sample(text, R"(tradevane_agent_tokens_total{kind="input"})"), 30);
  EXPECT_EQ(sample(text, R"(tradevane_agent_tokens_total{kind="output"})"), 5);
  EXPECT_EQ(sample(text, R"(tradevane_agent_tokens_total{kind="cache_read"})"), 7);
  EXPECT_EQ(sample(text, R"(tradevane_agent_tokens_total{kind="cache_creation"})"), 0);
}

}  // namespace
}  // namespace anthropic
