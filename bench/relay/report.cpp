/*
 * Turns the figures of a finished run into text, either a fixed-width table or indented JSON. Two
 * field lists at the top tie each struct member to its JSON key, and json() hands the whole report
 * to the encoder that reads them. The table is built from a single list of columns, which the
 * header and the rows both walk, so titles and cells stay aligned. Below the rows, table() adds
 * lines that depend on the figures: memory growth, refused model calls and failures. The load
 * average is the one thing read from the system here, and it has to be taken when the run starts
 * to mean what the table says.
 */
#include "bench/relay/report.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>

#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

// Scripts read these keys, so a renamed key breaks them while a renamed member does not. The
// figures marked omitEmpty are those a workload may lack: the rate, the cost per 1000 fragments
// and the latencies need relayed fragments, and the checkpoint figures need a workload with a
// checkpoint.
template <>
struct tv::json::Fields<relaybench::Figures> {
  using T = relaybench::Figures;
  static constexpr auto list = std::tuple{
      field("workload", &T::Workload),
      field("turns", &T::Turns),
      field("turns_ended", &T::TurnsEnded),
      field("turns_ended_with_end", &T::TurnsEndedWithEnd),
      field("turns_ended_with_error", &T::TurnsEndedWithError),
      field("model_requests", &T::ModelRequests),
      field("model_refusals", &T::ModelRefusals),
      field("fragments_sent", &T::FragmentsSent),
      field("fragments_relayed", &T::FragmentsRelayed),
      field("window_seconds", &T::WindowSeconds),
      field("fragments_per_second", &T::FragmentsPerSecond, omitEmpty),
      field("service_cpu_seconds", &T::ServiceCpuSeconds),
      field("cpu_seconds_per_1000_fragments", &T::CpuSecondsPer1000Fragments, omitEmpty),
      field("latency_p50_ms", &T::LatencyP50Ms, omitEmpty),
      field("latency_p99_ms", &T::LatencyP99Ms, omitEmpty),
      field("latency_max_ms", &T::LatencyMaxMs, omitEmpty),
      field("first_delta_p50_ms", &T::FirstDeltaP50Ms, omitEmpty),
      field("rss_baseline_mib", &T::RssBaselineMiB),
      field("rss_peak_mib", &T::RssPeakMiB),
      field("most_turns_in_flight", &T::MostTurnsInFlight),
      field("rss_per_turn_kib", &T::RssPerTurnKiB, omitEmpty),
      field("hub_cpu_percent", &T::HubCpuPercent),
      field("model_cpu_percent", &T::ModelCpuPercent),
      field("other_cpu_percent", &T::OtherCpuPercent),
      field("checkpoint_turns", &T::CheckpointTurns, omitEmpty),
      field("rss_at_checkpoint_mib", &T::RssAtCheckpointMiB, omitEmpty),
      field("rss_at_end_mib", &T::RssAtEndMiB, omitEmpty),
      field("failures", &T::Failures),
  };
};

// Workloads is a vector of Figures, so its encoding draws on the list above. Both specialisations
// must be declared before json() below instantiates the encoder.
template <>
struct tv::json::Fields<relaybench::Report> {
  using T = relaybench::Report;
  static constexpr auto list = std::tuple{
      field("service", &T::Service),
      field("load_average", &T::LoadAverage),
      field("cores", &T::Cores),
      field("workloads", &T::Workloads),
  };
};

namespace relaybench {

namespace {

// One column of the table: its two header lines, its width and how a row's
// cell is written (right-aligned, "-" for a figure that is absent).
struct Column {
  const char* over;
  const char* title;
  // Cells are joined without a separator, so the width includes the gap to the neighbouring
  // column. A negative width aligns to the left, as printf does; the workload column uses -17.
  int width;
  std::function<std::string(const Figures&, int width)> cell;
};

// Width and decimals reach printf as arguments: 3.14159 with width 8 and 2 decimals gives four
// spaces and "3.14". A value wider than its column is not cut to the width but pushes the rest of
// its row to the right.
std::string number(std::optional<double> value, int width, int decimals) {
  char text[48];
  if (value) {
    std::snprintf(text, sizeof text, "%*.*f", width, decimals, *value);
  } else {
    std::snprintf(text, sizeof text, "%*s", width, "-");
  }
  return text;
}

// The length is passed as the precision because a string_view need not end in a null character.
// "ok" with width 8 gets six spaces in front; "workload" with width -17 gets nine behind.
std::string words(std::string_view value, int width) {
  char text[64];
  std::snprintf(text, sizeof text, "%*.*s", width, static_cast<int>(value.size()), value.data());
  return text;
}

// Makes a column from a pointer to member, so that the list below needs only a line for each
// figure. The lambda keeps the pointer and the decimals, and receives the width from row().
template <class Member>
Column figure(const char* over, const char* title, int width, Member Figures::*member,
              int decimals) {
  return Column{over, title, width, [member, decimals](const Figures& f, int w) {
                  // Counts go through double, which is exact up to 2^53, and come out as whole
                  // numbers because their columns ask for 0 decimals. The other members convert to
                  // an optional double, where an absent figure stays absent.
                  if constexpr (std::is_same_v<Member, std::int64_t>) {
                    return number(static_cast<double>(f.*member), w, decimals);
                  } else {
                    return number(f.*member, w, decimals);
                  }
                }};
}

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. A column added here appears in the header and in the rows without further changes.
const std::vector<Column>& columns() {
  static const std::vector<Column> kColumns = {
      {"", "workload", -17, [](const Figures& f, int w) { return words(f.Workload, w); }},
      figure("", "turns", 7, &Figures::Turns, 0),
      figure("text_delta", "relayed", 11, &Figures::FragmentsRelayed, 0),
      figure("window", "s", 8, &Figures::WindowSeconds, 2),
      figure("relayed", "per s", 9, &Figures::FragmentsPerSecond, 0),
      figure("service", "CPU s", 8, &Figures::ServiceCpuSeconds, 2),
      figure("CPU s per", "1000 fr.", 10, &Figures::CpuSecondsPer1000Fragments, 4),
      figure("latency", "p50 ms", 9, &Figures::LatencyP50Ms, 2),
      figure("latency", "p99 ms", 9, &Figures::LatencyP99Ms, 2),
      figure("latency", "max ms", 9, &Figures::LatencyMaxMs, 1),
      figure("1st delta", "p50 ms", 10, &Figures::FirstDeltaP50Ms, 1),
      figure("RSS MiB", "base", 8, &Figures::RssBaselineMiB, 1),
      figure("RSS MiB", "peak", 8, &Figures::RssPeakMiB, 1),
      figure("turns in", "flight", 9, &Figures::MostTurnsInFlight, 0),
      figure("RSS KiB", "per turn", 9, &Figures::RssPerTurnKiB, 1),
      figure("CPU %", "hub", 7, &Figures::HubCpuPercent, 0),
      figure("CPU %", "model", 7, &Figures::ModelCpuPercent, 0),
      figure("CPU %", "other", 7, &Figures::OtherCpuPercent, 0),
      {"", "checks", 8,
       [](const Figures& f, int w) { return words(f.Failures.empty() ? "ok" : "FAILED", w); }},
  };
  return kColumns;
}

std::string header() {
  std::string over;
  std::string title;
  for (const Column& column : columns()) {
    over += words(column.over, column.width);
    title += words(column.title, column.width);
  }
  return tv::concat(over, "\n", title, "\n");
}

std::string row(const Figures& figures) {
  std::string out;
  for (const Column& column : columns()) out += column.cell(figures, column.width);
  return out + "\n";
}

}  // namespace

// Reads the fields as text and so keeps the kernel's own formatting. When the file cannot be read
// the three strings stay empty and only the separating spaces are returned.
std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return tv::concat(one, " ", five, " ", fifteen);
}

std::string table(const Report& report) {
  std::string out = tv::concat("relay: ", report.Service, "; load average at the start ",
                               report.LoadAverage, " (", report.Cores, " cores)\n\n");
  out += header();
  for (const Figures& figures : report.Workloads) out += row(figures);
  out +=
      "\nlatency: from the model's write of a fragment to the hub's receipt of its text_delta; "
      "1st delta: from the request;\nCPU %: of one core, during the window (other: the rest of "
      "the machine); service CPU in 10 ms ticks\n";
  for (const Figures& figures : report.Workloads) {
    // measure() sets both figures or neither, so workloads without a checkpoint get no such line.
    // Growth is relative to the checkpoint: from 40 MiB to 41 MiB is +2.5 %, "within 5 %". The
    // same bounds decide in measure() whether the run fails, so the two places must change
    // together.
    if (figures.RssAtCheckpointMiB && figures.RssAtEndMiB) {
      const double growth =
          (*figures.RssAtEndMiB - *figures.RssAtCheckpointMiB) / *figures.RssAtCheckpointMiB * 100;
      char line[160];
      std::snprintf(line, sizeof line,
                    "\n%s: RSS %.1f MiB after %lld turns, %.1f MiB at the end (%+.1f %%, %s)\n",
                    figures.Workload.c_str(), *figures.RssAtCheckpointMiB,
                    static_cast<long long>(figures.CheckpointTurns), *figures.RssAtEndMiB, growth,
                    growth <= 5 && growth >= -5 ? "within 5 %" : "beyond 5 %");
      out += line;
    }
  }
  for (const Figures& figures : report.Workloads) {
    // A workload without refusals has nothing to tell here beyond its row and its failures.
    if (figures.ModelRefusals == 0) continue;
    char line[200];
    std::snprintf(line, sizeof line,
                  "\n%s: %lld turns ended, %lld with \"end\" and %lld with \"error\"; the model "
                  "received %lld requests, %lld of them refused\n",
                  figures.Workload.c_str(), static_cast<long long>(figures.TurnsEnded),
                  static_cast<long long>(figures.TurnsEndedWithEnd),
                  static_cast<long long>(figures.TurnsEndedWithError),
                  static_cast<long long>(figures.ModelRequests),
                  static_cast<long long>(figures.ModelRefusals));
    out += line;
  }
  // Declared outside both loops, so a blank line goes before the first failure of the whole report
  // and not before that of each workload.
  bool first = true;
  for (const Figures& figures : report.Workloads) {
    for (const std::string& failure : figures.Failures) {
      out += tv::concat(std::exchange(first, false) ? "\n" : "", figures.Workload, ": ", failure,
                        "\n");
    }
  }
  return out;
}

std::string json(const Report& report) {
  // Only a non-finite figure could fail the encoding; it is then reported.
  tv::Result<std::string> text = tv::json::encodeIndented(report);
  if (text) return *text + "\n";
  // The message is encoded as a JSON string of its own, which escapes any quotes in it. Should
  // that fail too, a literal pair of quotes takes its place, so scripts still get an object they
  // can parse.
  return tv::concat(R"({"error":)", tv::json::encode(text.error().message()).value_or(R"("")"),
                    "}\n");
}

}  // namespace relaybench
