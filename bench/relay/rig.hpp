// The relay benchmark's workloads and the rig that runs them: the hub and
// the test model in this process, the service as a child process talking to
// both over loopback, and one measured window per workload after one
// warm-up turn of the same shape. Each workload has a service process of its
// own, so that none starts with memory another one left behind.
//
//   auto rig = relaybench::Rig::start({.service = binary, .runDir = dir});
//   relaybench::Figures burst = (*rig)->run(*relaybench::standardWorkload("burst"));
//
// A window with turns runs from the hub's first request to the last turn's
// "end" (hub clock); the service's CPU and RSS are read from /proc before
// and after it, and its RSS every 50 ms during it beside the number of
// turns in flight. Every figure is taken as it is: nothing is repeated or
// averaged over runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/relay/hub.hpp"
#include "bench/relay/process.hpp"
#include "lib/base/error.hpp"
#include "testkit/servers/model.hpp"

namespace relaybench {

struct Workload {
  std::string name;
  // 0: nothing is asked; the window lasts `idle`.
  std::size_t turns = 0;
  // Turns sent at once, the next batch when all have ended; 0: all at once.
  std::size_t batch = 0;
  // Text fragments of each turn's final answer.
  std::size_t fragments = 0;
  // A model call that asks for get_status (after a lead text of its own)
  // before the final answer.
  bool toolRound = false;
  // The model's pause before each event of its answers.
  std::chrono::milliseconds gap{0};
  // The size of the model's writes when it does not pause; 0: one write per
  // event.
  std::size_t chunkBytes = 0;
  std::chrono::seconds idle{0};
  // How long a window (or each batch) may take before it counts as failed.
  std::chrono::seconds bound{120};
  // Not 0: the service's RSS is also read once this many turns have ended
  // (at the end of a batch), and progress is shown every so many turns.
  std::size_t checkpointTurns = 0;
  // Not 0: the model refuses every messages call with 529 for this long from
  // the window's start, and a turn may end with "end" or with "error".
  std::chrono::seconds overload{0};
  // Not 0: the turns are requested evenly over this time, a slice every
  // 50 ms, rather than at once (with no batches).
  std::chrono::milliseconds spread{0};
  // Lines of the service's `anthropic` mapping for this workload
  // ("max_retries: 8"); none: the defaults.
  std::vector<std::string> modelSettings = {};
};

// Fragments of the lead text of a tool round.
inline constexpr std::size_t kLeadFragments = 2;

// burst, fanout, tools, idle, soak and the overload ones (overload: the
// defaults; overload-retries: max_retries 8; overload-shared: max_retries 8
// and the shared backoff); none for another name.
std::optional<Workload> standardWorkload(std::string_view name);
// The workloads run when none is named (soak and the overload ones are not
// among them).
std::vector<std::string> defaultWorkloads();

// What one window measured. Optional figures are absent when the window
// gives nothing to compute them from.
struct Figures {
  std::string Workload;
  std::int64_t Turns = 0;
  std::int64_t TurnsEnded = 0;
  // Of those, the turns whose ending was "end", and "error".
  std::int64_t TurnsEndedWithEnd = 0;
  std::int64_t TurnsEndedWithError = 0;
  // Messages calls the model received during the window, refusals of an
  // overload included, and of them the refusals.
  std::int64_t ModelRequests = 0;
  std::int64_t ModelRefusals = 0;
  std::int64_t FragmentsSent = 0;     // written by the model
  std::int64_t FragmentsRelayed = 0;  // text_delta received by the hub
  double WindowSeconds = 0;
  std::optional<double> FragmentsPerSecond;
  double ServiceCpuSeconds = 0;
  std::optional<double> CpuSecondsPer1000Fragments;
  // From the model's stamp to the hub's receipt of the text_delta.
  std::optional<double> LatencyP50Ms;
  std::optional<double> LatencyP99Ms;
  std::optional<double> LatencyMaxMs;
  // From the hub's request to the turn's first text_delta.
  std::optional<double> FirstDeltaP50Ms;
  double RssBaselineMiB = 0;
  double RssPeakMiB = 0;
  std::int64_t MostTurnsInFlight = 0;
  std::optional<double> RssPerTurnKiB;
  // CPU use during the window, in percent of one core: the hub's thread, the
  // model's thread, and everything on the machine besides the service and
  // this program.
  double HubCpuPercent = 0;
  double ModelCpuPercent = 0;
  double OtherCpuPercent = 0;
  // Soak: RSS after the checkpoint's turns and at the end.
  std::int64_t CheckpointTurns = 0;
  std::optional<double> RssAtCheckpointMiB;
  std::optional<double> RssAtEndMiB;
  // Checks that did not hold; empty when the window is sound.
  std::vector<std::string> Failures;
};

struct RigOptions {
  std::string service;           // the service's binary
  std::filesystem::path runDir;  // gets the configuration and the service's logs
};

class Rig {
 public:
  // Starts the hub and the model, and writes the service's configuration.
  [[nodiscard]] static tv::Result<std::unique_ptr<Rig>> start(const RigOptions& options);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Starts a service (its log: the workload's name and .log in the run
  // folder) and waits for it to subscribe, measures the workload, and stops
  // the service with SIGTERM. A service that does not start, or does not end
  // with status 0 within 10 s, is a failure of the workload.
  Figures run(const Workload& workload);

 private:
  struct Answers;
  struct Snapshot;
  Rig(RigOptions options, std::unique_ptr<Hub> hub);
  // Requests the workload's turns a slice every 50 ms over its spread, then
  // waits for their ends.
  void requestSpread(const Workload& workload, std::vector<std::string>& failures);
  tv::Result<std::unique_ptr<ServiceProcess>> startService(const Workload& workload,
                                                           const std::filesystem::path& log);
  Figures measure(const Workload& workload, ServiceProcess& service);
  void answerWith(const Workload& workload);
  std::optional<std::string> warmUp(const Workload& workload);
  Snapshot snapshot(pid_t service) const;

  RigOptions options_;
  std::unique_ptr<Hub> hub_;
  testkit::FakeModel model_;
  // Counted by the model's responder, on the model's thread.
  std::shared_ptr<Answers> answers_;
};

}  // namespace relaybench
