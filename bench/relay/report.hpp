// The relay benchmark's report: one table for people, or the same figures as
// JSON for scripts.
//
//   relaybench::Report report{.Service = binary, .LoadAverage = loadAverage()};
//   std::fputs(relaybench::table(report).c_str(), stdout);
#pragma once

#include <string>
#include <vector>

#include "bench/relay/rig.hpp"

namespace relaybench {

struct Report {
  std::string Service;      // the binary measured
  std::string LoadAverage;  // /proc/loadavg when the run started
  int Cores = 0;
  std::vector<Figures> Workloads;
};

// The first three fields of /proc/loadavg ("1.52 1.20 0.98").
std::string loadAverage();

// A header, one row per workload, a legend, the soak's memory line, the
// endings and model requests of a workload whose model refused calls, and
// every failure.
std::string table(const Report& report);
// The report as indented JSON.
std::string json(const Report& report);

}  // namespace relaybench
