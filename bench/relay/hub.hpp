// The relay benchmark's hub: the bus and the REST API of a hub on one port,
// built on the testkit's fake hub and fake REST API. It stores nothing (every
// thread's history is empty), answers the service's REST calls with the
// sample answers, sends requests on command, and tallies per turn what the
// service publishes, with the time from the model's stamp to the hub's
// receipt of every text_delta.
//
//   relaybench::Hub hub("anthropic", fragmentText);
//   hub.beginWindow({"burst-1"}, true);  hub.request(0, 1, "Hello");
//   if (hub.waitForEnds(1, 60s)) relaybench::Window window = hub.endWindow();
//
// A text_delta frame is recognised by a scan of its bytes, so that the hub
// costs little per fragment; the few other frames of a turn are decoded
// whole. Only the newest bus connection counts: requests go to it, and the
// thinking signal it publishes under its own subscription is echoed back to
// it, as a hub that routes does.
//
// Frames and REST calls are handled on the hub's thread; every member may be
// called from any other thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace relaybench {

// CLOCK_MONOTONIC in nanoseconds: the clock of the model's stamps.
std::int64_t monotonicNanoseconds();

// What the hub saw of one turn.
struct TurnTally {
  std::int64_t requestedAt = 0;   // when the hub queued the request
  std::int64_t firstDeltaAt = 0;  // the first text_delta's receipt
  std::int64_t endedAt = 0;       // the first "end" or "error"
  std::uint32_t textDeltas = 0;
  std::uint32_t ends = 0;
  std::uint32_t errors = 0;
  std::uint32_t thinking = 0;
  std::uint32_t userMessages = 0;
  std::uint32_t assistantMessages = 0;
  std::uint32_t toolCallEvents = 0;
  std::uint32_t toolCallMessages = 0;
  std::uint32_t touches = 0;
  std::uint32_t historyLoads = 0;
  // Fragments whose text after the stamp is not the text the model wrote.
  std::uint32_t alteredFragments = 0;
  std::string firstError;  // the text of the first "error" event
};

// The tallies of one window, from its start to endWindow().
struct Window {
  std::vector<std::string> threads;
  std::vector<TurnTally> turns;  // in the order of `threads`
  // Nanoseconds from the model's stamp to the hub's receipt, per text_delta
  // (none when the window keeps no latencies).
  std::vector<std::int64_t> latencies;
  std::int64_t firstRequestAt = 0;
  std::int64_t lastEndAt = 0;
  // Publications that belong to no turn of the window, and frames the hub
  // could not read.
  std::size_t strayFrames = 0;
  std::size_t statusCalls = 0;  // GET /status, the tool's REST call
};

class Hub {
 public:
  // `serviceName` names the topics; `fragmentText` is what every fragment
  // holds after its stamp. Listens at once on 127.0.0.1 (a port the system
  // picks); failing that, throws.
  Hub(std::string serviceName, std::string fragmentText);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  std::string busURL() const;
  // Subscriptions received so far, over all connections.
  std::size_t subscriptions() const;
  // Until more than `seen` subscriptions have arrived; false when the limit
  // passes first.
  [[nodiscard]] bool waitForSubscription(std::size_t seen, std::chrono::milliseconds limit) const;

  // Starts a window over turns on the given threads (no dots); what the
  // previous window held is dropped.
  void beginWindow(std::vector<std::string> threads, bool keepLatencies);
  // Sends the request of `count` turns of the window, from `first` on, each
  // with `text` as the user's message. False when no connection is open.
  [[nodiscard]] bool request(std::size_t first, std::size_t count, std::string_view text);
  // Until `count` turns of the window have ended; false when the limit
  // passes first.
  [[nodiscard]] bool waitForEnds(std::size_t count, std::chrono::milliseconds limit) const;
  // Turns requested and ended in this window; for sampling while it runs.
  std::size_t requested() const;
  std::size_t ended() const;
  // The window's tallies; the hub keeps counting into an empty window.
  Window endWindow();

  // The hub thread's id, once a connection has been opened (0 before).
  pid_t threadID() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  struct Servers;
  std::unique_ptr<Servers> servers_;
};

}  // namespace relaybench
