// The relay benchmark: the service's binary as a child process, a hub and
// the test model in this process, all over loopback; per workload the
// fragments relayed per second, the service's CPU per 1,000 fragments, the
// latency from the model's write of a fragment to the hub's receipt of its
// text_delta, and the service's RSS.
//
//   relay [--service PATH] [--json] [--out DIR] [--turns N] [--fragments N] [--gap-ms N]
//         [--soak] [WORKLOAD...]
//
// Workloads: burst, fanout, tools, idle (run when none is named), soak
// (only when named, or added by --soak), and overload, overload-retries and
// overload-shared (only when named): 500 turns started over ten seconds of
// a 20-second 529 episode, with the model client's defaults, with
// max_retries 8, and with max_retries 8 and the shared backoff. --turns, --fragments and --gap-ms
// replace those of every workload run but idle. Each workload runs against a
// service process of its own. The service's configuration and logs go to
// --out, or to a scratch folder that is removed when every check held.
// Exit status: 0 when every check held, 1 when one did not or the rig could
// not start, 2 for a bad command line.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/relay/report.hpp"
#include "bench/relay/rig.hpp"
#include "lib/base/strings.hpp"

namespace relaybench {
namespace {

constexpr std::string_view kUsage =
    "usage: relay [--service PATH] [--json] [--out DIR] [--turns N] [--fragments N] [--gap-ms N]\n"
    "             [--soak] [WORKLOAD...]\n"
    "workloads: burst fanout tools idle soak overload overload-retries overload-shared\n"
    "           (default: burst fanout tools idle)\n";

struct CommandLine {
  std::string service = RELAY_DEFAULT_SERVICE;
  bool json = false;
  std::optional<std::filesystem::path> out;
  std::optional<std::size_t> turns;
  std::optional<std::size_t> fragments;
  std::optional<std::size_t> gapMs;
  std::vector<Workload> workloads;
};

std::optional<std::size_t> number(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The command line, or the problem with it.
tv::Result<CommandLine> parse(int argc, char** argv) {
  CommandLine line;
  std::vector<std::string> names;
  bool soak = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool takesValue = argument == "--service" || argument == "--out" ||
                            argument == "--turns" || argument == "--fragments" ||
                            argument == "--gap-ms";
    if (takesValue && i + 1 == argc) return tv::fail(tv::concat(argument, " needs a value"));
    const std::string_view value = takesValue ? argv[++i] : "";
    std::optional<std::size_t>* count = argument == "--turns"       ? &line.turns
                                        : argument == "--fragments" ? &line.fragments
                                        : argument == "--gap-ms"    ? &line.gapMs
                                                                    : nullptr;
    if (count != nullptr) {
      *count = number(value);
      if (!*count) return tv::fail(tv::concat(argument, " needs a number, not ", value));
    } else if (argument == "--service") {
      line.service = value;
    } else if (argument == "--out") {
      line.out = value;
    } else if (argument == "--json") {
      line.json = true;
    } else if (argument == "--soak") {
      soak = true;
    } else if (standardWorkload(argument)) {
      names.push_back(std::string(argument));
    } else {
      return tv::fail(tv::concat("unknown workload or option ", argument));
    }
  }
  if (names.empty()) names = defaultWorkloads();
  if (soak && std::find(names.begin(), names.end(), "soak") == names.end()) {
    names.push_back("soak");
  }
  for (const std::string& name : names) {
    Workload workload = *standardWorkload(name);
    // Idle stays idle.
    if (workload.turns > 0 && line.turns) workload.turns = *line.turns;
    // The soak's checkpoint stays at a tenth of its turns.
    if (workload.checkpointTurns > 0) {
      workload.checkpointTurns = std::max<std::size_t>(1, workload.turns / 10);
    }
    if (workload.turns > 0 && line.fragments) workload.fragments = *line.fragments;
    if (workload.turns > 0 && line.gapMs) workload.gap = std::chrono::milliseconds(*line.gapMs);
    line.workloads.push_back(std::move(workload));
  }
  return line;
}

// Room for the descriptors of a thousand turns, each with a socket to the
// model and to the hub's REST API; the service inherits the limit.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

tv::Result<std::filesystem::path> runDirectory(const CommandLine& line) {
  std::error_code error;
  if (line.out) {
    std::filesystem::create_directories(*line.out, error);
    if (error) return tv::fail(tv::concat("create ", line.out->string(), ": ", error.message()));
    return std::filesystem::absolute(*line.out);
  }
  std::string pattern = (std::filesystem::temp_directory_path(error) / "relay-bench.XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return tv::fail("cannot make a scratch folder");
  return std::filesystem::path(pattern);
}

int run(int argc, char** argv) {
  tv::Result<CommandLine> line = parse(argc, argv);
  if (!line) {
    std::fprintf(stderr, "relay: %s\n%.*s", line.error().message().c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  raiseDescriptorLimit();
  Report report{.Service = line->service,
                .LoadAverage = loadAverage(),
                .Cores = static_cast<int>(std::thread::hardware_concurrency())};
  tv::Result<std::filesystem::path> dir = runDirectory(*line);
  if (!dir) {
    std::fprintf(stderr, "relay: %s\n", dir.error().message().c_str());
    return 1;
  }

  tv::Result<std::unique_ptr<Rig>> rig = Rig::start({.service = line->service, .runDir = *dir});
  if (!rig) {
    std::fprintf(stderr, "relay: %s\nrelay: kept %s\n", rig.error().message().c_str(),
                 dir->c_str());
    return 1;
  }
  bool sound = true;
  for (const Workload& workload : line->workloads) {
    std::fprintf(stderr, "relay: %s ...\n", workload.name.c_str());
    report.Workloads.push_back((*rig)->run(workload));
    sound = sound && report.Workloads.back().Failures.empty();
  }
  const std::string text = line->json ? json(report) : table(report);
  std::fputs(text.c_str(), stdout);

  if (!sound || line->out) {
    std::fprintf(stderr, "relay: the service's configuration and logs are in %s\n", dir->c_str());
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
  }
  return sound ? 0 : 1;
}

}  // namespace
}  // namespace relaybench

int main(int argc, char** argv) {
  return relaybench::run(argc, argv);
}
