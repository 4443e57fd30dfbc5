/*
 * Runs one workload at a time against a service process started for it, with the hub and the test
 * model inside this process, and turns what was seen into Figures. run() starts the service and
 * stops it; in between, measure() scripts the model, sends a warm-up turn, opens a window on the
 * hub, requests the turns and waits for their ends. Most figures are differences between two
 * snapshots taken around the window, so work done before the first one does not count. Problems
 * are collected as text in the figures instead of ending the run. The responder and the measuring
 * thread share atomic counters, and the memory sampler keeps its result to itself until it is
 * joined.
 */
#include "bench/relay/rig.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lib/base/strings.hpp"

namespace relaybench {

namespace {

using namespace std::chrono_literals;

// Goes both to the hub and into the service's configuration, so the two sides agree on the name.
constexpr std::string_view kServiceName = "anthropic";
// What every fragment holds after its stamp: 24 bytes without escapes.
constexpr std::string_view kFragmentText = " bid 64250.5 ask 64251.0";
constexpr std::string_view kQuestion = "How is the BTC-USD book?";
// A rise in memory or in turns in flight that comes and goes between two samples is not seen.
constexpr auto kSampleEvery = 50ms;
// The failure message in startService() spells out this bound, as the one in warmUp() does for the
// bound below; change them together.
constexpr auto kStartBound = 20s;
constexpr auto kWarmUpBound = 60s;

constexpr double kMiB = 1024.0 * 1024.0;

double milliseconds(std::int64_t nanoseconds) {
  return static_cast<double>(nanoseconds) / 1e6;
}

// The value at fraction `q` of sorted values.
std::int64_t quantile(const std::vector<std::int64_t>& sorted, double q) {
  // The index is rounded down and held to the last element: of 150 values, 0.99 gives 148.5 and so
  // index 148, the second highest. The list must not be empty, since size() - 1 would wrap around;
  // the callers test for that first.
  const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size()));
  return sorted[std::min(at, sorted.size() - 1)];
}

// Turns are indexed from zero but named from one, so turn 0 of burst is "burst-1".
std::string threadName(const Workload& workload, std::size_t turn) {
  return tv::concat(workload.name, "-", turn + 1);
}

std::vector<std::string> fragmentsOf(std::size_t count) {
  return std::vector<std::string>(count, std::string(kFragmentText));
}

// Samples the service's RSS while a window runs, beside the turns then in
// flight, and keeps the RSS at the most turns in flight.
class RssSampler {
 public:
  struct Peak {
    std::int64_t rss = 0;          // highest RSS seen
    std::size_t mostInFlight = 0;  // most turns in flight at a sample
    std::int64_t rssAtMost = 0;    // highest RSS among those samples
  };

  // The thread runs from construction on, and reads the hub through a reference, so the hub must
  // outlive the sampler.
  RssSampler(pid_t pid, const Hub& hub)
      : thread_([this, pid, &hub](std::stop_token stop) {
          std::mutex sleeping;
          std::condition_variable_any woken;
          for (;;) {
            // Sampling comes before waiting, so even a window shorter than the interval gets one
            // attempt at a reading.
            sample(pid, hub);
            std::unique_lock lock(sleeping);
            // The predicate is always false, so the wait ends on the timeout or on a stop request,
            // not on a spurious wake-up. Waiting on the stop token lets stop() return without
            // sitting out the rest of the interval. The mutex guards no data; the wait needs one.
            woken.wait_for(lock, stop, kSampleEvery, [] { return false; });
            if (stop.stop_requested()) return;
          }
        }) {}

  // Joining before reading is what makes the unlocked result correct. It can be called once only,
  // as a second join would throw.
  Peak stop() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  void sample(pid_t pid, const Hub& hub) {
    const std::size_t inFlight = hub.requested() - std::min(hub.ended(), hub.requested());
    const std::optional<std::int64_t> rss = residentBytes(pid);
    // Without an RSS reading the turns in flight are dropped as well, so the recorded pair belongs
    // to one sample.
    if (!rss) return;
    peak_.rss = std::max(peak_.rss, *rss);
    // A new highest count replaces the RSS beside it, even with a lower one; an equal count keeps
    // the higher RSS. Samples of 10 turns at 50 MiB, 12 at 48, 12 at 51 and 8 at 60 leave a peak
    // of 60 MiB, and 51 MiB at 12 turns.
    if (inFlight > peak_.mostInFlight) {
      peak_.mostInFlight = inFlight;
      peak_.rssAtMost = *rss;
    } else if (inFlight == peak_.mostInFlight) {
      peak_.rssAtMost = std::max(peak_.rssAtMost, *rss);
    }
  }

  Peak peak_;  // touched by the sampling thread until it is joined
  // Must stay the last member: members are initialised in order of declaration, and the thread
  // writes to the peak as soon as it starts.
  std::jthread thread_;
};

// One per-turn check: what the turn holds and what it should.
struct TurnCheck {
  const char* what;
  std::function<std::uint32_t(const TurnTally&)> got;
  std::uint32_t want;
};

// Sets out what one ordinary turn must leave behind. With a tool round the model is called twice,
// so the turn has the lead fragments besides the final ones, two assistant messages, and one tool
// call seen both as an event and as a message. Without it those tool counts must be zero.
std::vector<TurnCheck> turnChecks(const Workload& workload) {
  const std::uint32_t tools = workload.toolRound ? 1 : 0;
  const auto fragments =
      static_cast<std::uint32_t>(workload.fragments + (workload.toolRound ? kLeadFragments : 0));
  return {
      {"text_delta events", [](const TurnTally& t) { return t.textDeltas; }, fragments},
      {"fragments altered", [](const TurnTally& t) { return t.alteredFragments; }, 0},
      {"end events", [](const TurnTally& t) { return t.ends; }, 1},
      {"error events", [](const TurnTally& t) { return t.errors; }, 0},
      {"thinking signals", [](const TurnTally& t) { return t.thinking; }, 1},
      {"user messages", [](const TurnTally& t) { return t.userMessages; }, 1},
      {"assistant messages", [](const TurnTally& t) { return t.assistantMessages; }, 1 + tools},
      {"tool_call events", [](const TurnTally& t) { return t.toolCallEvents; }, tools},
      {"agent.tool_call messages", [](const TurnTally& t) { return t.toolCallMessages; }, tools},
      {"thread touches", [](const TurnTally& t) { return t.touches; }, 1},
      {"history loads", [](const TurnTally& t) { return t.historyLoads; }, 1},
  };
}

// The failures of the window's turns, one line per check that some turn
// fails, naming the first such turn.
void checkTurns(const Workload& workload, const Window& window,
                std::vector<std::string>& failures) {
  // The checks form the outer loop, so a thousand turns failing alike still give a single line,
  // such as "end events: 3 turns do not have 1 (tools-7 has 0)".
  for (const TurnCheck& check : turnChecks(workload)) {
    std::size_t failing = 0;
    std::string example;
    for (std::size_t i = 0; i < window.turns.size(); ++i) {
      const TurnTally& turn = window.turns[i];
      if (turn.endedAt == 0) continue;  // reported as not ended
      const std::uint32_t got = check.got(turn);
      if (got == check.want) continue;
      if (failing++ == 0) {
        example = tv::concat(window.threads[i], " has ", got);
        // The turn's first error often explains the wrong count, so it is quoted with the example.
        if (!turn.firstError.empty()) example += tv::concat(", error \"", turn.firstError, "\"");
      }
    }
    if (failing > 0) {
      failures.push_back(tv::concat(check.what, ": ", failing, " turns do not have ", check.want,
                                    " (", example, ")"));
    }
  }
}

// In an overload a turn ends once, with "end" and all its fragments or with
// "error" and none; the rest of what it publishes is as always.
void checkOverloadedTurns(const Window& window, std::vector<std::string>& failures) {
  std::size_t failing = 0;
  std::string example;
  for (std::size_t i = 0; i < window.turns.size(); ++i) {
    const TurnTally& turn = window.turns[i];
    if (turn.endedAt == 0) continue;  // reported as not ended
    // Assistant messages must equal ends, so a turn that ended with an error may have published
    // none. How many fragments a successful turn has is not compared here; measure() compares the
    // totals relayed and sent.
    const bool sound = turn.ends + turn.errors == 1 && turn.alteredFragments == 0 &&
                       turn.thinking == 1 && turn.userMessages == 1 &&
                       turn.assistantMessages == turn.ends &&
                       (turn.ends == 1 || turn.textDeltas == 0);
    if (sound) continue;
    if (failing++ == 0) {
      example = tv::concat(window.threads[i], ": ", turn.ends, " end, ", turn.errors, " error, ",
                           turn.textDeltas, " text_delta, ", turn.assistantMessages,
                           " assistant messages");
    }
  }
  if (failing > 0) {
    failures.push_back(
        tv::concat(failing, " turns did not end once, as an overload allows (", example, ")"));
  }
}

}  // namespace

// Returns nothing for an unknown name, which is how the command line tells a workload from a
// mistyped option. Fields not set here keep the defaults of Workload.
std::optional<Workload> standardWorkload(std::string_view name) {
  if (name == "burst") {
    // The model writes 16 KiB at a time: a system call per event would cost
    // it more than the service spends per fragment, and bound the rate.
    return Workload{.name = "burst", .turns = 1, .fragments = 20000, .chunkBytes = 16384};
  }
  if (name == "fanout") {
    return Workload{.name = "fanout", .turns = 1000, .fragments = 200, .gap = 5ms, .bound = 600s};
  }
  if (name == "tools") {
    return Workload{.name = "tools", .turns = 200, .fragments = 20, .toolRound = true};
  }
  if (name == "idle") {
    // The fragments are the warm-up turn's.
    return Workload{.name = "idle", .fragments = 20, .idle = 10s};
  }
  if (name == "overload" || name == "overload-retries" || name == "overload-shared") {
    // Market open in a 529 episode: 500 turns start over the episode's
    // first ten seconds, each with a short answer once the model serves.
    Workload overload{.name = std::string(name),
                      .turns = 500,
                      .fragments = 20,
                      .bound = 180s,
                      .overload = 20s,
                      .spread = 10s};
    // The settings add up, so overload-shared gets both lines. startService() writes them indented
    // below the "anthropic:" key of the service's configuration.
    if (name != "overload") overload.modelSettings.push_back("max_retries: 8");
    if (name == "overload-shared") overload.modelSettings.push_back("shared_backoff: true");
    return overload;
  }
  if (name == "soak") {
    // These are 1000 batches of 100 turns, and the bound applies to each batch, not to the whole
    // soak. The checkpoint falls after the hundredth batch.
    return Workload{.name = "soak",
                    .turns = 100000,
                    .batch = 100,
                    .fragments = 20,
                    .bound = 60s,
                    .checkpointTurns = 10000};
  }
  return std::nullopt;
}

// Each name must be one that standardWorkload() knows, because the command line dereferences its
// result without a test.
std::vector<std::string> defaultWorkloads() {
  return {"burst", "fanout", "tools", "idle"};
}

// What the model has answered, counted on its thread.
struct Rig::Answers {
  // Atomic because the responder adds to the counters while snapshot() reads them from the
  // measuring thread.
  std::atomic<std::int64_t> calls{0};
  std::atomic<std::int64_t> fragments{0};
  // Zero until the responder has run once. The warm-up turn comes before the first snapshot so
  // that the thread is known when its CPU time is read.
  std::atomic<pid_t> thread{0};
};

// Readings taken at both ends of a window.
struct Rig::Snapshot {
  std::int64_t at = 0;  // monotonic nanoseconds
  double serviceCpu = 0;
  std::int64_t serviceRss = 0;
  // Covers the whole benchmark process, with the hub, the model and the sampler in it, so that it
  // can be taken off the machine's busy time.
  double ownCpu = 0;
  double hubCpu = 0;
  double modelCpu = 0;
  double machineBusy = 0;
  // Counts runs of the responder, while modelRequests and modelRefusals below come from the
  // model's own counters.
  std::int64_t modelCalls = 0;
  std::int64_t modelFragments = 0;
  std::int64_t modelRequests = 0;
  std::int64_t modelRefusals = 0;
};

Rig::Rig(RigOptions options, std::unique_ptr<Hub> hub)
    : options_(std::move(options)),
      hub_(std::move(hub)),
      model_(testkit::FakeModel::Options{.keepRequests = false}),
      answers_(std::make_shared<Answers>()) {}

Rig::~Rig() = default;

// The hub comes first because the configuration needs its address. No service is started here;
// run() does that for each workload, with this configuration or one derived from it.
tv::Result<std::unique_ptr<Rig>> Rig::start(const RigOptions& options) {
  std::unique_ptr<Hub> hub;
  try {
    // The hub gets the same text that fragmentsOf() puts into the model's answers. Its constructor
    // may throw, and the exception becomes an ordinary error here.
    hub = std::make_unique<Hub>(std::string(kServiceName), std::string(kFragmentText));
  } catch (const std::exception& e) {
    return tv::fail(tv::concat("hub: ", e.what()));
  }
  std::unique_ptr<Rig> rig(new Rig(options, std::move(hub)));
  std::ofstream config(options.runDir / "anthropic.yml");
  config << "name: " << kServiceName << "\ntradevane_ws_url: " << rig->hub_->busURL()
         << "\nreconnect_base_ms: 50\nreconnect_max_ms: 500\n";
  // Flushing brings out a failed open or write now, rather than as a service that starts with half
  // a configuration.
  if (!config.flush()) return tv::fail(tv::concat("cannot write ", options.runDir.string()));
  return rig;
}

tv::Result<std::unique_ptr<ServiceProcess>> Rig::startService(const Workload& workload,
                                                              const std::filesystem::path& log) {
  std::filesystem::path config = options_.runDir / "anthropic.yml";
  if (!workload.modelSettings.empty()) {
    // The rig's configuration with the workload's model settings.
    std::ifstream common(config);
    // The common configuration is copied and extended in a file named after the workload, so later
    // workloads still find the common one unchanged.
    std::stringstream text;
    text << common.rdbuf() << "anthropic:\n";
    for (const std::string& setting : workload.modelSettings) text << "  " << setting << "\n";
    config = options_.runDir / tv::concat(workload.name, ".yml");
    std::ofstream own(config);
    own << text.str();
    if (!own.flush()) return tv::fail(tv::concat("cannot write ", config.string()));
  }
  // Must be read before the process starts. Read afterwards, it could already include the new
  // subscription, and the wait below would look for another.
  const std::size_t subscriptions = hub_->subscriptions();
  auto service = ServiceProcess::start(
      options_.service, {"-config", config.string()}, log,
      {{"ANTHROPIC_BASE_URL", model_.baseURL()}, {"ANTHROPIC_API_KEY", "sk-bench"}});
  if (!service) return service;
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (!hub_->waitForSubscription(subscriptions, 100ms)) {
    // Waiting in steps of 100 ms lets a service that dies at once be reported at once, instead of
    // after the full bound. Returning the error also destroys the process object, which kills a
    // service that still runs.
    if (!(*service)->running() || std::chrono::steady_clock::now() > deadline) {
      return tv::fail(tv::concat("the service did not subscribe within 20 s; its log ends:\n",
                                 fileTail(log, 2000)));
    }
  }
  return service;
}

// A service that does not start yields figures with a failure and no measurements, so the
// remaining workloads still get their turn.
Figures Rig::run(const Workload& workload) {
  const std::filesystem::path log = options_.runDir / tv::concat(workload.name, ".log");
  auto service = startService(workload, log);
  if (!service) {
    return Figures{.Workload = workload.name,
                   .Turns = static_cast<std::int64_t>(workload.turns),
                   .Failures = {service.error().message()}};
  }
  Figures figures = measure(workload, **service);
  // Anything but a clean exit counts as a failure. A service that outlasts the ten seconds is
  // ended by SIGKILL and shows as 137, that is 128 + 9.
  if (const int status = (*service)->stop(10s); status != 0) {
    figures.Failures.push_back(tv::concat("the service ended with status ", status,
                                          " on SIGTERM (log: ", log.string(), ")"));
  }
  return figures;
}

void Rig::answerWith(const Workload& workload) {
  testkit::StreamReply shape{.eventDelay = workload.gap, .stampTextFragments = true};
  // Chunks are used only without a gap between events. A --gap-ms above zero given to burst
  // therefore turns its 16 KiB writes off.
  if (workload.chunkBytes > 0 && workload.gap == 0ms) shape.chunkSizes = {workload.chunkBytes};
  auto finalAnswer = std::make_shared<testkit::StreamReply>(shape);
  finalAnswer->events = testkit::textAnswer(fragmentsOf(workload.fragments));
  auto toolRound = std::make_shared<testkit::StreamReply>(shape);
  toolRound->events = testkit::toolUseAnswer(fragmentsOf(kLeadFragments),
                                             {{.name = "get_status", .inputFragments = {"{}"}}});
  const std::int64_t finalFragments = static_cast<std::int64_t>(workload.fragments);
  const bool askTool = workload.toolRound;
  // The lambda owns copies of the shared pointers, so the replies live as long as the responder
  // does. They are built once for the workload, not for each call.
  model_.setResponder([answers = answers_, finalAnswer, toolRound, finalFragments,
                       askTool](const testkit::RecordedRequest& request) -> testkit::ModelReply {
    answers->thread = ::gettid();
    answers->calls.fetch_add(1);
    // A turn's second call carries the tool's result.
    if (askTool && request.body.find(R"("tool_result")") == std::string::npos) {
      answers->fragments.fetch_add(static_cast<std::int64_t>(kLeadFragments));
      return *toolRound;
    }
    // The count grows by the whole answer as it is handed over, not as fragments are written.
    answers->fragments.fetch_add(finalFragments);
    return *finalAnswer;
  });
}

// Sends a single turn in a window of its own and keeps only whether it succeeded. Its model calls
// and CPU time fall before the first snapshot and so stay out of the figures.
std::optional<std::string> Rig::warmUp(const Workload& workload) {
  hub_->beginWindow({tv::concat(workload.name, "-warmup")}, false);
  if (!hub_->request(0, 1, kQuestion)) return "warm-up: the hub has no connection to the service";
  if (!hub_->waitForEnds(1, kWarmUpBound)) return "warm-up: the turn did not end within 60 s";
  const Window window = hub_->endWindow();
  if (window.turns[0].ends != 1) {
    return tv::concat("warm-up: the turn failed: ", window.turns[0].firstError);
  }
  return std::nullopt;
}

// The readings are taken one after another in the order written, the clock first. One that cannot
// be had counts as 0.
Rig::Snapshot Rig::snapshot(pid_t service) const {
  return Snapshot{
      .at = monotonicNanoseconds(),
      .serviceCpu = processCpuSeconds(service).value_or(0),
      .serviceRss = residentBytes(service).value_or(0),
      .ownCpu = processCpuSeconds(::getpid()).value_or(0),
      .hubCpu = threadCpuSeconds(hub_->threadID()).value_or(0),
      .modelCpu = threadCpuSeconds(answers_->thread).value_or(0),
      .machineBusy = machineBusySeconds().value_or(0),
      .modelCalls = answers_->calls,
      .modelFragments = answers_->fragments,
      .modelRequests = static_cast<std::int64_t>(model_.requestCount()),
      .modelRefusals = static_cast<std::int64_t>(model_.refusedCount()),
  };
}

// Sends the turns in 50 ms slices. For 500 turns over 10 s there are 200 slices, with 2 turns due
// after the first, 5 after the second and 500 after the last; computing the running total each
// time keeps rounding from losing a turn.
void Rig::requestSpread(const Workload& workload, std::vector<std::string>& failures) {
  constexpr auto kSlice = 50ms;
  const auto slices = static_cast<std::size_t>(std::max<std::int64_t>(1, workload.spread / kSlice));
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  for (std::size_t slice = 1; slice <= slices; ++slice) {
    const std::size_t due = workload.turns * slice / slices;
    // With fewer turns than slices some slices have nothing to send: 20 turns over 200 slices send
    // one in every tenth.
    if (due > sent && !hub_->request(sent, due - sent, kQuestion)) {
      failures.push_back("the hub has no connection to the service");
      return;
    }
    sent = due;
    // Each deadline counts from the start, so time spent in requests does not add up to a drift.
    std::this_thread::sleep_until(start + slice * kSlice);
  }
  // The bound starts only now, after the last slice, and so comes on top of the spread.
  if (!hub_->waitForEnds(workload.turns, workload.bound)) {
    failures.push_back(tv::concat(workload.turns - hub_->ended(), " turns did not end within ",
                                  workload.bound.count(), " s"));
  }
}

Figures Rig::measure(const Workload& workload, ServiceProcess& service) {
  Figures figures{.Workload = workload.name, .Turns = static_cast<std::int64_t>(workload.turns)};
  std::vector<std::string>& failures = figures.Failures;
  answerWith(workload);
  if (std::optional<std::string> failed = warmUp(workload)) failures.push_back(*failed);

  std::vector<std::string> threads;
  for (std::size_t i = 0; i < workload.turns; ++i) threads.push_back(threadName(workload, i));
  hub_->beginWindow(std::move(threads), true);
  // Taken after the warm-up and before the first request, which makes it the baseline for memory
  // as well as for the counters.
  const Snapshot before = snapshot(service.pid());
  RssSampler sampler(service.pid(), *hub_);
  // The episode starts just before the requests. With 20 s of it and a spread of 10 s, it is meant
  // to outlast the start of the last turn.
  if (workload.overload > 0s) model_.overload({.status = 529, .duration = workload.overload});
  if (workload.turns == 0) std::this_thread::sleep_for(workload.idle);
  if (workload.spread > 0ms && workload.turns > 0) requestSpread(workload, failures);
  // A batch of 0 means all turns at once.
  const std::size_t batch = workload.batch == 0 ? workload.turns : workload.batch;
  // Turns spread over time have all been requested by now.
  const std::size_t firstBatched = workload.spread > 0ms ? workload.turns : 0;
  for (std::size_t first = firstBatched; first < workload.turns; first += batch) {
    // The last batch may be smaller: 250 turns in batches of 100 go out as 100, 100 and 50.
    const std::size_t count = std::min(batch, workload.turns - first);
    if (!hub_->request(first, count, kQuestion)) {
      failures.push_back("the hub has no connection to the service");
      break;
    }
    // Ends are counted from the start of the window, hence the running total. Waiting here before
    // the next request keeps at most one batch in flight.
    if (!hub_->waitForEnds(first + count, workload.bound)) {
      failures.push_back(tv::concat(first + count - hub_->ended(), " turns did not end within ",
                                    workload.bound.count(), " s"));
      break;
    }
    if (workload.checkpointTurns > 0 && !figures.RssAtCheckpointMiB &&
        first + count >= workload.checkpointTurns) {
      // Memory is read between batches, so the real count is stored and may exceed the setting: a
      // checkpoint at 250 with batches of 100 is taken at 300.
      figures.CheckpointTurns = static_cast<std::int64_t>(first + count);
      figures.RssAtCheckpointMiB = residentBytes(service.pid()).value_or(0) / kMiB;
    }
    if (workload.checkpointTurns > 0 && (first + count) % workload.checkpointTurns == 0) {
      std::fprintf(stderr, "relay: %s: %zu turns, RSS %.1f MiB\n", workload.name.c_str(),
                   first + count, residentBytes(service.pid()).value_or(0) / kMiB);
    }
  }
  // Reached after a timeout or a lost connection too, so a failed workload still reports what it
  // measured.
  const Snapshot after = snapshot(service.pid());
  const RssSampler::Peak peak = sampler.stop();
  Window window = hub_->endWindow();
  // The episode ends with the window, however long it was meant to last.
  if (workload.overload > 0s) model_.overload({.requests = 0});

  // Throughput and CPU.
  for (const TurnTally& turn : window.turns) {
    figures.FragmentsRelayed += turn.textDeltas;
    if (turn.endedAt != 0) ++figures.TurnsEnded;
    if (turn.ends > 0) ++figures.TurnsEndedWithEnd;
    if (turn.errors > 0) ++figures.TurnsEndedWithError;
  }
  figures.FragmentsSent = after.modelFragments - before.modelFragments;
  figures.ModelRequests = after.modelRequests - before.modelRequests;
  figures.ModelRefusals = after.modelRefusals - before.modelRefusals;
  const double wallSeconds = static_cast<double>(after.at - before.at) / 1e9;
  // The rate uses the time from the first request to the last end, which leaves out the work
  // around it. The CPU percentages below use the time between the snapshots, because that is the
  // span their readings cover.
  figures.WindowSeconds = workload.turns == 0 || window.lastEndAt == 0
                              ? wallSeconds
                              : static_cast<double>(window.lastEndAt - window.firstRequestAt) / 1e9;
  figures.ServiceCpuSeconds = after.serviceCpu - before.serviceCpu;
  if (figures.FragmentsRelayed > 0 && figures.WindowSeconds > 0) {
    const auto relayed = static_cast<double>(figures.FragmentsRelayed);
    figures.FragmentsPerSecond = relayed / figures.WindowSeconds;
    // For example, 1.5 CPU seconds over 20,000 fragments make 0.075 s per 1000. With nothing
    // relayed the figure stays absent.
    figures.CpuSecondsPer1000Fragments = figures.ServiceCpuSeconds / relayed * 1000;
  }
  figures.HubCpuPercent = (after.hubCpu - before.hubCpu) / wallSeconds * 100;
  figures.ModelCpuPercent = (after.modelCpu - before.modelCpu) / wallSeconds * 100;
  const double others = (after.machineBusy - before.machineBusy) - figures.ServiceCpuSeconds -
                        (after.ownCpu - before.ownCpu);
  // The readings come in clock ticks and at slightly different moments, so the difference can fall
  // just below zero on a quiet machine. It is a share of one core, so several busy cores give more
  // than 100.
  figures.OtherCpuPercent = std::max(0.0, others / wallSeconds * 100);

  // Latencies.
  std::vector<std::int64_t>& latencies = window.latencies;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    figures.LatencyP50Ms = milliseconds(quantile(latencies, 0.5));
    figures.LatencyP99Ms = milliseconds(quantile(latencies, 0.99));
    figures.LatencyMaxMs = milliseconds(latencies.back());
  }
  std::vector<std::int64_t> firstDeltas;
  for (const TurnTally& turn : window.turns) {
    // Zero means that no delta arrived; such a turn has no latency and is left out.
    if (turn.firstDeltaAt != 0) firstDeltas.push_back(turn.firstDeltaAt - turn.requestedAt);
  }
  if (!firstDeltas.empty()) {
    std::sort(firstDeltas.begin(), firstDeltas.end());
    figures.FirstDeltaP50Ms = milliseconds(quantile(firstDeltas, 0.5));
  }

  // Memory.
  figures.RssBaselineMiB = before.serviceRss / kMiB;
  // The closing snapshot is included because memory may have risen after the last sample.
  figures.RssPeakMiB = std::max(peak.rss, after.serviceRss) / kMiB;
  figures.MostTurnsInFlight = static_cast<std::int64_t>(peak.mostInFlight);
  if (peak.mostInFlight > 0) {
    // With a baseline of 20 MiB and 84 MiB at 1000 turns, 65,536 KiB are shared out to 65.5 KiB a
    // turn.
    figures.RssPerTurnKiB = static_cast<double>(peak.rssAtMost - before.serviceRss) / 1024 /
                            static_cast<double>(peak.mostInFlight);
  }
  if (figures.RssAtCheckpointMiB) {
    figures.RssAtEndMiB = after.serviceRss / kMiB;
    const double growth =
        (*figures.RssAtEndMiB - *figures.RssAtCheckpointMiB) / *figures.RssAtCheckpointMiB * 100;
    if (growth > 5 || growth < -5) {
      failures.push_back(tv::concat("RSS moved by more than 5 % from ", figures.CheckpointTurns,
                                    " turns to the end"));
    }
  }

  // Checks.
  if (figures.TurnsEnded != figures.Turns && failures.empty()) {
    // Added only when nothing else has failed so far, since a wait that timed out has already
    // reported its missing turns.
    failures.push_back(tv::concat(figures.Turns - figures.TurnsEnded, " turns did not end"));
  }
  if (workload.overload > 0s) {
    checkOverloadedTurns(window, failures);
  } else {
    checkTurns(workload, window, failures);
  }
  // Totals alone could hide one lost and one repeated fragment; the per-turn counts of an ordinary
  // workload would show them.
  if (figures.FragmentsRelayed != figures.FragmentsSent) {
    failures.push_back(tv::concat("the hub received ", figures.FragmentsRelayed,
                                  " text_delta events, the model sent ", figures.FragmentsSent,
                                  " fragments"));
  }
  // The calls the model answered: one a turn (two with a tool round), and
  // in an overload only the turns that ended with "end".
  const std::int64_t modelCalls = after.modelCalls - before.modelCalls;
  const auto callsPerTurn = static_cast<std::int64_t>(workload.toolRound ? 2 : 1);
  const std::int64_t answeredTurns =
      workload.overload > 0s ? figures.TurnsEndedWithEnd : figures.TurnsEnded;
  // With a tool round, 200 ended turns must have caused 400 calls. More calls than expected point
  // to repeated requests.
  if (modelCalls != answeredTurns * callsPerTurn) {
    failures.push_back(
        tv::concat("the model had ", modelCalls, " calls, not ", answeredTurns * callsPerTurn));
  }
  const auto statusCalls = static_cast<std::int64_t>(window.statusCalls);
  // Each turn with a tool round must bring exactly one status call to the hub, and other workloads
  // none.
  if (statusCalls != (workload.toolRound ? figures.TurnsEnded : 0)) {
    failures.push_back(tv::concat("the hub had ", statusCalls, " status calls"));
  }
  if (window.strayFrames > 0) {
    failures.push_back(tv::concat(window.strayFrames, " frames belong to no turn of the window"));
  }
  return figures;
}

}  // namespace relaybench
