/*
 * Plays the hub to the service under test and keeps count of what it does. Bus frames enter at
 * State::frame, which tallies a text_delta from its raw bytes and passes anything else on to be
 * decoded; REST calls for a thread enter at threadCall. Both look up the turn by its thread name
 * and raise a counter in the current window, under one mutex shared with the benchmark's threads.
 * A caller waits for a subscription, begins a window, sends requests, waits for the ends and then
 * takes the window away.
 */
#include "bench/relay/hub.hpp"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "cmd/anthropic/wire.hpp"
#include "lib/base/strings.hpp"
#include "testkit/servers/devhub.hpp"
#include "testkit/servers/hub.hpp"
#include "testkit/servers/rest.hpp"

namespace relaybench {

namespace {

using anthropic::Envelope;

// The stream event of a relayed fragment as the service encodes it, up to
// the fragment's text. No escaped text can hold it: its quotes are bare.
constexpr std::string_view kDeltaMark = R"("data":{"type":"text_delta","text":")";
// Both marks match compact JSON only. With a space after a colon, a text_delta would miss the
// scan, be decoded whole and count as altered.
constexpr std::string_view kTopicMark = R"("topic":")";

constexpr std::string_view kStatusAnswer =
    R"({"uptime_seconds":86400,"connections":1,"topics":3,"healthy":true})";

// The thread of a REST path /threads/{thread}/...
std::string_view pathThread(std::string_view path) {
  // "/threads/burst-1/touch" gives "burst-1". Any other path gives an empty name, which the lookup
  // of the turn then counts as stray.
  constexpr std::string_view kPrefix = "/threads/";
  if (!path.starts_with(kPrefix)) return {};
  path.remove_prefix(kPrefix.size());
  return path.substr(0, path.find('/'));
}

// The value of the frame's first "topic" member, which in a "pub" command is
// the envelope's (the command itself has none).
std::string_view firstTopic(std::string_view frame) {
  const std::size_t at = frame.find(kTopicMark);
  if (at == std::string_view::npos) return {};
  frame.remove_prefix(at + kTopicMark.size());
  return frame.substr(0, frame.find('"'));
}

// Together with std::equal_to<> this lets the index be searched by string_view, so that no string
// is built per fragment.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace

std::int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before the multiplication, so the product is computed in 64 bits: 5 s and 20 ns give
  // 5,000,000,020.
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Everything the hub's thread and the benchmark's threads share.
struct Hub::State {
  // The closing dot of each prefix leaves just the thread name behind it:
  // "changes.service.anthropic.burst-1" yields "burst-1".
  State(std::string_view name, std::string fragment)
      : changesPrefix(tv::concat("changes.service.", name, ".")),
        agentPrefix(tv::concat("agent.", name, ".")),
        fragmentText(std::move(fragment)) {}

  void open(int number, testkit::BusSender sender) {
    // The greeting goes out before the sender is stored, so no request can overtake it.
    sender(testkit::FakeHub::ack(tv::concat("c", number)));
    std::lock_guard lock(mutex);
    connection = number;
    send = std::move(sender);
    // Patterns belong to a connection, so a reconnected service has to subscribe again. The count
    // of subscriptions runs on, which lets a waiter tell the new one from the old.
    patterns.clear();
    thread = ::gettid();
  }

  void close(int number) {
    std::lock_guard lock(mutex);
    // An old connection may close after its successor has opened; its close must not take away the
    // newer sender.
    if (number == connection) send = nullptr;
  }

  void frame(std::string_view text) {
    // Read ahead of the scan and the lock, so that neither adds to the measured latency.
    const std::int64_t now = monotonicNanoseconds();
    if (const std::size_t mark = text.find(kDeltaMark); mark != std::string_view::npos) {
      textDelta(firstTopic(text), text.substr(mark + kDeltaMark.size()), now);
      return;
    }
    command(text, now);
  }

  // `rest` starts with the fragment's text: "@<ns>;" and then what the model
  // wrote, which holds no escapes, up to the closing quote.
  void textDelta(std::string_view topic, std::string_view rest, std::int64_t now) {
    std::int64_t stamp = 0;
    bool stamped = false;
    if (rest.starts_with('@')) {
      // For "@1234;Hello" the number ends at index 5, and dropping 5 + 1 characters leaves
      // "Hello". A number that overflows, or lacks its semicolon, counts as no stamp. The bounds
      // test has to come before *end is read.
      const auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), stamp);
      stamped = ec == std::errc{} && end < rest.data() + rest.size() && *end == ';';
      if (stamped) rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
    }
    const std::string_view fragment = rest.substr(0, rest.find('"'));
    std::lock_guard lock(mutex);
    // A fragment for a thread outside the window counts as stray and leaves no latency.
    TurnTally* turn = turnOf(topic, changesPrefix);
    if (turn == nullptr) return;
    ++turn->textDeltas;
    if (turn->firstDeltaAt == 0) turn->firstDeltaAt = now;
    if (!stamped || fragment != fragmentText) ++turn->alteredFragments;
    if (stamped && keepLatencies) window.latencies.push_back(now - stamp);
  }

  void command(std::string_view text, std::int64_t now) {
    // Decoded before the lock is taken, so that parsing does not hold up the benchmark's threads.
    tv::Result<anthropic::ClientCmd> command = tv::json::decode<anthropic::ClientCmd>(text);
    std::unique_lock lock(mutex);
    if (command && command->Cmd == "sub") {
      patterns.push_back(std::move(command->Topic));
      ++subscriptions;
      changed.notify_all();
      return;
    }
    if (!command || command->Cmd != "pub" || !command->Body) {
      ++window.strayFrames;
      return;
    }
    const Envelope& envelope = *command->Body;
    publication(envelope, now);
    // The first matching pattern sends the echo and returns, so a topic covered by two patterns is
    // echoed once. The sender is copied because the member may change once the lock is dropped;
    // for the same reason the loop must not go on over the patterns after unlocking.
    for (const std::string& pattern : patterns) {
      if (!testkit::topicMatches(pattern, envelope.Topic)) continue;
      testkit::BusSender echo = send;
      lock.unlock();
      if (tv::Result<std::string> again = tv::json::encode(envelope); again && echo) echo(*again);
      return;
    }
  }

  // Tallies a publication other than a stamped text_delta. Call with the
  // lock held.
  void publication(const Envelope& envelope, std::int64_t now) {
    const std::string_view topic = envelope.Topic;
    // Tested ahead of the plain "changes" case, as both share that type. The 9 is the length of
    // ".thinking": "agent.anthropic.burst-1.thinking" is cut to "agent.anthropic.burst-1" before
    // the lookup.
    if (envelope.Type == "changes" && topic.ends_with(".thinking")) {
      if (TurnTally* turn = turnOf(topic.substr(0, topic.size() - 9), agentPrefix)) {
        ++turn->thinking;
      }
    } else if (envelope.Type == "changes") {
      TurnTally* turn = turnOf(topic, changesPrefix);
      // The stream event is nested: the envelope's payload holds a changes payload, whose data is
      // decoded in turn.
      auto changes = anthropic::decodePayload<anthropic::ChangesPayload>(envelope.Payload);
      auto event = changes
                       ? anthropic::decodePayload<anthropic::decodedStreamEvent>(changes->Data)
                       : tv::Result<anthropic::decodedStreamEvent>(tv::fail("no changes payload"));
      if (turn != nullptr && event) streamEvent(*turn, *event, now);
      // A missing turn was already counted as stray by turnOf, so an unreadable payload is counted
      // here only when the turn is known. That keeps it to one count per frame.
      if (turn != nullptr && !event) ++window.strayFrames;
    } else if (envelope.Type == "agent.message") {
      auto message = anthropic::decodePayload<anthropic::AgentMessagePayload>(envelope.Payload);
      // These topics carry no service name: the thread follows "agent." directly. A role other
      // than "user" counts as the assistant's.
      if (TurnTally* turn = turnOf(topic, "agent."); turn != nullptr && message) {
        ++(message->Role == "user" ? turn->userMessages : turn->assistantMessages);
      }
    } else if (envelope.Type == "agent.tool_call") {
      if (TurnTally* turn = turnOf(topic, "agent.")) ++turn->toolCallMessages;
    } else {
      ++window.strayFrames;
    }
  }

  void streamEvent(TurnTally& turn, const anthropic::decodedStreamEvent& event, std::int64_t now) {
    if (event.Type == "text_delta") {
      // A fragment without its stamp: not what the model wrote.
      ++turn.textDeltas;
      ++turn.alteredFragments;
    } else if (event.Type == "tool_call") {
      ++turn.toolCallEvents;
    } else if (event.Type == "end" || event.Type == "error") {
      ++(event.Type == "end" ? turn.ends : turn.errors);
      if (event.Type == "error" && turn.firstError.empty()) turn.firstError = event.Error;
      // Each end or error is counted above, but only the first one finishes the turn. After an
      // "error" and then an "end", both counters stand at 1 while `ended` has risen once;
      // otherwise waitForEnds could return with turns still running.
      if (turn.endedAt != 0) return;
      turn.endedAt = now;
      window.lastEndAt = now;
      ended.fetch_add(1);
      changed.notify_all();
    }
  }

  // The turn of the window whose thread is what follows `prefix` in
  // `topic`; none (a stray frame) for any other topic. Call with the lock
  // held.
  TurnTally* turnOf(std::string_view topic, std::string_view prefix) {
    // The pointer returned refers into the window's turns, which beginWindow and endWindow
    // replace, so it must not be used after the lock is released.
    if (topic.starts_with(prefix)) {
      auto found = index.find(topic.substr(prefix.size()));
      if (found != index.end()) return &window.turns[found->second];
    }
    ++window.strayFrames;
    return nullptr;
  }

  // The member pointer picks the counter to raise. The answer is the same whether or not the
  // thread belongs to the window.
  testkit::RestAnswer threadCall(const testkit::RecordedRequest& request,
                                 std::uint32_t TurnTally::*counter, testkit::RestAnswer answer) {
    std::lock_guard lock(mutex);
    if (TurnTally* turn = turnOf(pathThread(request.path), "")) ++(turn->*counter);
    return answer;
  }

  const std::string changesPrefix;
  const std::string agentPrefix;
  const std::string fragmentText;

  // Guards the members below except the two atomics, which can be sampled without holding up the
  // hub's thread.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // The newest connection's.
  int connection = 0;
  // Empty while no connection is open; request tests for that.
  testkit::BusSender send;
  std::vector<std::string> patterns;
  std::size_t subscriptions = 0;
  pid_t thread = 0;
  // The window: its threads' turn numbers, and its tallies.
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index;
  Window window;
  bool keepLatencies = false;
  std::atomic<std::size_t> requested{0};
  std::atomic<std::size_t> ended{0};
};

// The REST side first: the bus's server serves it and is destroyed first.
struct Hub::Servers {
  // Each callback holds its own share of the state, so the state lives as long as the callbacks
  // can run.
  explicit Servers(const std::shared_ptr<State>& state)
      : rest(testkit::FakeRest::Options{.keepRequests = false}),
        bus(testkit::FakeHub::Options{
            .http = rest.handler(),
            .defaultSession = testkit::BusSession{},  // the greeting is open()'s
            .keepFrames = false,
            .onOpen = [state](int number, testkit::BusSender send) { state->open(number, send); },
            .onFrame = [state](int, std::string_view text) { state->frame(text); },
            .onClose = [state](int number) { state->close(number); },
        }) {
    rest.answer("POST", "/threads/*/touch", [state](const testkit::RecordedRequest& request) {
      return state->threadCall(request, &TurnTally::touches, testkit::RestAnswer{.status = 204});
    });
    rest.answer("GET", "/threads/*/messages", [state](const testkit::RecordedRequest& request) {
      return state->threadCall(request, &TurnTally::historyLoads, testkit::jsonAnswer("[]"));
    });
    rest.answer("GET", "/status", [state](const testkit::RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      ++state->window.statusCalls;
      return testkit::jsonAnswer(std::string(kStatusAnswer));
    });
  }

  testkit::FakeRest rest;
  testkit::FakeHub bus;
};

Hub::Hub(std::string serviceName, std::string fragmentText)
    : state_(std::make_shared<State>(serviceName, std::move(fragmentText))),
      servers_(std::make_unique<Servers>(state_)) {}

// Defined here because destroying the unique_ptr needs the complete Servers type.
Hub::~Hub() = default;

std::string Hub::busURL() const {
  return servers_->bus.busURL();
}

std::size_t Hub::subscriptions() const {
  std::lock_guard lock(state_->mutex);
  return state_->subscriptions;
}

bool Hub::waitForSubscription(std::size_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before the first wait, so a subscription that came earlier is not
  // missed. With `seen` at 2, the third one ends the wait.
  return state_->changed.wait_for(lock, limit, [&] { return state_->subscriptions > seen; });
}

void Hub::beginWindow(std::vector<std::string> threads, bool keepLatencies) {
  std::lock_guard lock(state_->mutex);
  state_->window = Window{};
  state_->index.clear();
  // Must run before the names are moved away below. The names need to be distinct: for a repeated
  // one emplace keeps the first position, so the later turn would get no tallies and never end.
  for (std::size_t i = 0; i < threads.size(); ++i) state_->index.emplace(threads[i], i);
  state_->window.turns.resize(threads.size());
  state_->window.threads = std::move(threads);
  state_->keepLatencies = keepLatencies;
  state_->requested = 0;
  state_->ended = 0;
}

bool Hub::request(std::size_t first, std::size_t count, std::string_view text) {
  const std::string payload =
      tv::json::encode(anthropic::AgentRequestPayload{std::string(text), ""}).value();
  // The lock is held through the whole batch, so no answer is tallied before its request time is
  // set.
  return servers_->bus.call([&] {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    if (!state.send) return false;
    // The range is clipped to the window: with 10 turns, first 8 and count 5 send turns 8 and 9
    // and still return true.
    for (std::size_t i = first; i < first + count && i < state.window.turns.size(); ++i) {
      std::string envelope = testkit::FakeHub::envelope(
          "agent.request", "bench", tv::concat(state.agentPrefix, state.window.threads[i]),
          payload);
      // Taken once the envelope is built, so that building it is no part of the turn's time.
      const std::int64_t now = monotonicNanoseconds();
      state.window.turns[i].requestedAt = now;
      if (state.window.firstRequestAt == 0) state.window.firstRequestAt = now;
      // Requests sent before the failure stay sent; requested() tells how many there were.
      if (!state.send(std::move(envelope))) return false;
      state.requested.fetch_add(1);
    }
    return true;
  });
}

bool Hub::waitForEnds(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // A count above the number of turns in the window cannot be reached and waits out the limit.
  return state_->changed.wait_for(lock, limit, [&] { return state_->ended >= count; });
}

std::size_t Hub::requested() const {
  return state_->requested;
}

std::size_t Hub::ended() const {
  return state_->ended;
}

Window Hub::endWindow() {
  std::lock_guard lock(state_->mutex);
  Window out = std::move(state_->window);
  state_->window = Window{};
  // With the index empty, late frames find no turn and go to the stray count of the new window.
  // The requested and ended counts keep their values until the next beginWindow.
  state_->index.clear();
  return out;
}

pid_t Hub::threadID() const {
  std::lock_guard lock(state_->mutex);
  return state_->thread;
}

}  // namespace relaybench
