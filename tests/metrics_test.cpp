// The service's metrics as a scrape shows them: the series that show from
// the start, the tool label taken from the catalog.
#include "cmd/anthropic/metrics.hpp"

#include <gtest/gtest.h>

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
  metrics.toolCallEnded("get_status", true, 10ms);
  for (int i = 0; i < 100; ++i) metrics.toolCallEnded("made_up_" + std::to_string(i), false, 1ms);
  metrics.toolCallEnded(std::string(1024 * 1024, 'n'), true, 1ms);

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

}  // namespace
}  // namespace anthropic
