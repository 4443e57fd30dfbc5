// The operator's view of the real binary: metrics and health on the
// metrics_listen address, the usage log line, prompt caching in the model
// requests, the turn limits, the cost of the model calls and the daily spend
// limit, the traces, and an overloaded model's waits and fallbacks, against
// the fake hub, the fake model and the fake collector.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "cmd/anthropic/metrics.hpp"
#include "cmd/anthropic/wire.hpp"
#include "lib/base/strings.hpp"
#include "support/http_exchange.hpp"
#include "support/paths.hpp"
#include "support/scratch.hpp"
#include "support/service_process.hpp"
#include "support/stored_threads.hpp"
#include "testkit/fixtures/collector.hpp"
#include "testkit/fixtures/pattern.hpp"
#include "testkit/servers/hub.hpp"
#include "testkit/servers/model.hpp"
#include "testkit/servers/rest.hpp"

namespace anthropic {
namespace {

using namespace std::chrono_literals;
using testkit::StreamReply;
using testkit::ToolUseScript;
using testsupport::Child;
using testsupport::serviceOptions;

// Upper bound for the polls in eventually() and for the wait on the hub's frames. It is not a
// delay: a wait ends as soon as its condition holds, so a larger value slows down failures and not
// passes.
constexpr auto kWait = 10s;

// The value of one series ("name" or "name{labels}") in a scrape.
std::optional<double> sample(const std::string& scrape, const std::string& series) {
  // A plain text search over the scrape's lines. The labels must be spelled and ordered as the
  // service writes them, for instance outcome before tool.
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    // The space after the series makes the match exact: "tradevane_agent_turns_waiting" matches
    // neither a longer name nor the same name with labels. "# TYPE" lines start with "#" and so do
    // not match a series name.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  // A missing series is nullopt, which does not equal 0. A check for 0 therefore also proves that
  // the series is present.
  return std::nullopt;
}

// Polls until `done` holds, within kWait.
template <class F>
bool eventually(F done) {
  // The steady clock keeps the bound right when the system time is changed during a test.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    // The deadline is looked at after a failed check, so `done` runs at least once. A `done` that
    // blocks, such as a slow scrape, can carry the wait past kWait.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs the real service as a child process between fakes that live in the test process. ask()
// pushes a request through the hub, the service calls the scripted model, and what it publishes
// comes back as hub frames, which publishedOn() and endingsOf() read. The counters are read over
// HTTP from the port that start() finds in the log. A test sets up its settings, environment and
// history first, then calls start(), and after that asks.
class OperatorTest : public ::testing::Test {
 protected:
  // The hub serves the REST routes of rest_ through its own HTTP handler, and asks refuseDials_ at
  // each handshake whether to let the service in.
  OperatorTest()
      : hub_(testkit::FakeHub::Options{.http = rest_.handler(),
                                       .refuseUpgrade = [this](const testkit::Handshake&) {
                                         // A 503 turns the handshake down; 0 lets it through. The
                                         // flag is read anew for each dial, so a test can switch
                                         // it while the service is reconnecting.
                                         return refuseDials_ ? 503 : 0;
                                       }}) {
    // Set before start() launches the child, so that the service calls the fake model with a test
    // key.
    env_.set("ANTHROPIC_API_KEY", "sk-test");
    env_.set("ANTHROPIC_BASE_URL", model_.baseURL());
    // This prompt is the text that the prompt caching test looks for in the model requests; change
    // both together.
    rest_.answer("GET", "/admin/agent-providers",
                 testkit::jsonAnswer(R"({"default_system_prompt":"Answer in one go."})"));
    // By default a thread has no history. A test that needs some registers an answer for its own
    // thread's path before it asks.
    rest_.answer("GET", "/threads/*/messages", testkit::jsonAnswer("[]"));
  }

  // The service with `extra` settings, serving metrics on a port the system
  // picks, which its log line names.
  void start(const std::string& extra = "") {
    // `extra` is appended as it stands, so it must hold whole top-level YAML lines that end in a
    // newline. The short reconnect times let the service come back well within kWait after a
    // dropped connection, and port 0 avoids clashes with other processes.
    const std::string config =
        dir_.write("agent.yml", tv::concat("tradevane_ws_url: ", hub_.busURL(),
                                           "\nreconnect_base_ms: 20\nreconnect_max_ms: 100\n"
                                           "metrics_listen: 127.0.0.1:0\n",
                                           extra));
    // Taken before the launch: the hub keeps the frames of an earlier service when a test starts a
    // second one, and those must not pass for the new subscription.
    const std::size_t framesBefore = hub_.frameCount();
    // The new child is launched before the assignment destroys the one held so far. A test that
    // restarts the service resets service_ first, or two services would be connected to the hub
    // for a while.
    service_ = std::make_unique<Child>(serviceOptions({"-config", config}, dir_.path()));
    // A failed ASSERT leaves this function and not the test, which is why the tests wrap start()
    // in ASSERT_NO_FATAL_FAILURE. Being connected is not enough to go on: the service must have
    // sent its subscription too before a request is pushed.
    ASSERT_TRUE(service_->waitForOutput("tradevane: connected")) << service_->output();
    ASSERT_TRUE(hub_.waitForFrames(framesBefore + 1, kWait)) << "no subscription";
    // The log is searched once, with no further wait, so the service has to have named its metrics
    // address by the time it has connected and subscribed.
    const std::string& log = service_->output();
    const std::optional<testkit::Pattern::Captures> served =
        testkit::Pattern(R"(anthropic: metrics: serving http://127\.0\.0\.1:(\d+)/metrics)")
            .search(log);
    ASSERT_TRUE(served) << log;
    metricsPort_ = static_cast<std::uint16_t>(std::stoi((*served)[1]));
  }

  // Empty when no answer came. The port is 0 until start() has succeeded, so call it after that.
  std::optional<testsupport::HttpAnswer> get(std::string_view target) const {
    return testsupport::httpGet(metricsPort_, target);
  }

  // Returns an empty text on failure, in which sample() finds nothing. ASSERT cannot be used in a
  // function that returns a value, so the failure is recorded with ADD_FAILURE. Inside
  // eventually() this means that one failed scrape fails the test, even if a later poll succeeds.
  std::string scrape() const {
    const std::optional<testsupport::HttpAnswer> answer = get("/metrics");
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << "no scrape";
      return "";
    }
    return answer->body;
  }

  // Returns once the hub has taken the request; waitForEndings() tells when the turn is over. The
  // thread's name is the last part of the topic, which is what publishedOn() matches on.
  void ask(const std::string& thread, const std::string& text) {
    const std::string payload = *tv::json::encode(AgentRequestPayload{text, ""});
    ASSERT_TRUE(hub_.push(
        testkit::FakeHub::envelope("agent.request", "chat", "agent.anthropic." + thread, payload)));
  }

  // Filters the frames the hub has received since the fixture was built, in their order. They
  // include those of an earlier service, so tests that restart it use new thread names, such as
  // "off" and "on".
  std::vector<Envelope> publishedOn(const std::string& thread) const {
    std::vector<Envelope> out;
    for (const testkit::Frame& frame : hub_.frames()) {
      auto command = tv::json::decode<ClientCmd>(frame.text);
      // Passes over what is no publication, such as the subscription, and frames that do not
      // decode.
      if (!command || command->Cmd != "pub" || !command->Body) continue;
      const std::string& topic = command->Body->Topic;
      // The dot before the name keeps threads apart: ".r1" is no ending of a topic for "r11" or
      // "ar1". The ".thinking" topic belongs to the thread as well.
      if (topic.ends_with("." + thread) || topic.ends_with("." + thread + ".thinking")) {
        out.push_back(*command->Body);
      }
    }
    return out;
  }

  // The payloads of the thread's "end" and "error" events so far.
  std::vector<std::string> endingsOf(const std::string& thread) const {
    std::vector<std::string> endings;
    for (const Envelope& env : publishedOn(thread)) {
      // A turn that failed and a request that was refused both count as endings. A test that needs
      // success must look at the payload too.
      if (env.Payload.text.find(R"("type":"end")") != std::string::npos ||
          env.Payload.text.find(R"("type":"error")") != std::string::npos) {
        endings.push_back(env.Payload.text);
      }
    }
    return endings;
  }

  // Counts from the start of the fixture and accepts more than `count`; tests that need an exact
  // number compare it afterwards.
  bool waitForEndings(const std::string& thread, std::size_t count) const {
    return eventually([&] { return endingsOf(thread).size() >= count; });
  }

  // One tool call, then a final answer, with usage counts of their own.
  void scriptToolTurn() {
    // Several tests rely on the sums of this turn: 100 + 120 = 220 input tokens, 7 + 47 = 54 read
    // from the cache, 40 written to it, and three text fragments, one before the tool call and two
    // in the answer. A change here changes their expected numbers, the logged usage line and the
    // cost.
    model_.script(
        {StreamReply{.events = testkit::toolUseAnswer(
                         {"Let me check."}, {testkit::ToolUseScript{"toolu_1", "get_status", {}}},
                         "tool_use",
                         {.inputTokens = 100, .cacheCreationTokens = 40, .cacheReadTokens = 7})},
         StreamReply{.events = testkit::textAnswer({"All ", "good."}, "end_turn",
                                                   {.inputTokens = 120, .cacheReadTokens = 47})}});
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir dir_;
  // Declared before hub_, whose constructor takes rest_.handler().
  testkit::FakeRest rest_;
  // Declared before hub_, so that it is initialised before a handshake can read it and outlives
  // the hub. It is atomic because the hub's callback need not run on the test's thread.
  std::atomic<bool> refuseDials_ = false;
  testkit::FakeHub hub_;
  testkit::FakeModel model_;
  // Declared after the fakes and so destroyed before them: the service does not outlive the
  // servers it talks to.
  std::unique_ptr<Child> service_;
  std::uint16_t metricsPort_ = 0;
};

// Runs the turn of scriptToolTurn() and compares one scrape with its known counts: two model calls
// around one tool call.
TEST_F(OperatorTest, AScrapeAfterAToolTurnShowsItsCounts) {
  ASSERT_NO_FATAL_FAILURE(start("log_turn_usage: true\n"));
  scriptToolTurn();
  ask("t1", "How is the hub?");
  ASSERT_TRUE(waitForEndings("t1", 1));
  // The turn's end is counted once runTurn has returned, just after its
  // "end" event went out.
  std::string text;
  // The last scrape of the poll is kept in `text`, so that the checks below look at one moment. It
  // is the first one seen with the turn counted as ended, when the gauges for running and waiting
  // turns are back at 0.
  ASSERT_TRUE(eventually([&] {
    text = scrape();
    return sample(text, R"(tradevane_agent_turns_ended_total{outcome="end"})") == 1.0;
  })) << text;

  const std::pair<const char*, double> kWant[] = {
      {"tradevane_agent_turns_started_total", 1},
      {R"(tradevane_agent_turns_ended_total{outcome="error"})", 0},
      {"tradevane_agent_turns_in_flight", 0},
      {"tradevane_agent_turns_waiting", 0},
      {R"(tradevane_agent_model_calls_total{outcome="200"})", 2},
      {"tradevane_agent_model_context_retries_total", 0},
      {"tradevane_agent_model_call_duration_seconds_count", 2},
      {"tradevane_agent_model_first_text_seconds_count", 2},
      {R"(tradevane_agent_tokens_total{kind="input"})", 220},
      {R"(tradevane_agent_tokens_total{kind="output"})", 5},  // 2 and 3, as the fake counts
      {R"(tradevane_agent_tokens_total{kind="cache_read"})", 54},
      {R"(tradevane_agent_tokens_total{kind="cache_creation"})", 40},
      {R"(tradevane_agent_tool_calls_total{outcome="ok",tool="get_status"})", 1},
      {R"(tradevane_agent_tool_call_duration_seconds_count{tool="get_status"})", 1},
      {"tradevane_agent_text_fragments_total", 3},
      {"tradevane_agent_bus_connected", 1},
      {"tradevane_agent_bus_connections_total", 1},
      {"tradevane_agent_outbound_queue_commands", 0},
      {"tradevane_agent_bus_commands_lost_total", 0},
  };
  // An expected 0 is a real check here, since a series that is absent compares unequal to it.
  for (const auto& [series, want] : kWant) {
    EXPECT_EQ(sample(text, series), want) << series;
  }
  // No retry: the one series that shows from the start is still at 0.
  EXPECT_EQ(sample(text, R"(tradevane_agent_model_retries_total{outcome="transport"})"), 0);
  // First and last occurrence are the same, so there is a single series of this name. The check
  // before has shown that there is one.
  EXPECT_EQ(text.find("tradevane_agent_model_retries_total{outcome=\""),
            text.rfind("tradevane_agent_model_retries_total{outcome=\""))
      << text;
  // The fallbacks here and below are chosen to fail the comparison: a missing series gives 0 where
  // more is wanted, and -1 where 0 is allowed.
  EXPECT_GT(sample(text, "process_resident_memory_bytes").value_or(0), 1e6);
  EXPECT_GT(sample(text, "process_open_fds").value_or(0), 3);
  EXPECT_GE(sample(text, "process_cpu_seconds_total").value_or(-1), 0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time is in seconds since the Unix epoch. The 120 s leave room for a slow machine and
  // still tell it from an uptime or a value in milliseconds.
  EXPECT_NEAR(sample(text, "process_start_time_seconds").value_or(0), now, 120);
  EXPECT_NE(text.find("# TYPE tradevane_agent_tokens_total counter"), std::string::npos);

  EXPECT_TRUE(service_->waitForOutput(
      "anthropic: turn t1: 2 model calls, 220 input tokens (54 cache read, 40 cache write), "
      "5 output tokens"))
      << service_->output();
}

// The model finds the first request too long for its context (four turns
// of 120 KiB, about 165,000 tokens by the service's estimate, 250,000 by the
// model's count): the call is made once more from the thread's first cut
// that leaves room (the third question, a quarter of the budget on), and
// counted; the turn answers.
TEST_F(OperatorTest, AModelCallRefusedAsTooLongIsMadeOnceMoreShorterAndCounted) {
  // Replaces the empty history from the constructor for this thread. Four turns give the questions
  // q0 to q3, so that the request shows where its history was cut.
  rest_.answer(
      "GET", "/threads/t1/messages",
      testkit::jsonAnswer(testsupport::threadJSON(testsupport::turnsWithOutputs(4, 120 * 1024))));
  ASSERT_NO_FATAL_FAILURE(start());
  // The refusal is used up by the first call and the answer by the second; a third call would find
  // nothing scripted here.
  model_.script({testkit::errorReply(400, "invalid_request_error",
                                     "prompt is too long: 250000 tokens > 200000 maximum"),
                 StreamReply{.events = testkit::textAnswer({"ok"})}});
  ask("t1", "How is the hub?");
  ASSERT_TRUE(waitForEndings("t1", 1));
  // The sole ending is a plain "end": the refusal is not shown to the user.
  EXPECT_EQ(endingsOf("t1"), std::vector<std::string>{R"({"data":{"type":"end"}})"});
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = scrape();
    return sample(text, R"(tradevane_agent_turns_ended_total{outcome="end"})") == 1.0;
  })) << text;
  // Both requests count as model calls, each under its own status, and the repeat is counted on
  // top of them.
  EXPECT_EQ(sample(text, "tradevane_agent_model_context_retries_total"), 1.0);
  EXPECT_EQ(sample(text, R"(tradevane_agent_model_calls_total{outcome="400"})"), 1.0);
  EXPECT_EQ(sample(text, R"(tradevane_agent_model_calls_total{outcome="200"})"), 1.0);
  const std::vector<testkit::RecordedRequest> requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request opens with q0, the whole history. The second opens with q2, so the two
  // oldest turns were left out.
  EXPECT_NE(requests[0].body.find(
                R"("messages":[{"role":"user","content":[{"type":"text","text":"q0"}]})"),
            std::string::npos);
  EXPECT_NE(requests[1].body.find(
                R"("messages":[{"role":"user","content":[{"type":"text","text":"q2"}]})"),
            std::string::npos);
}

// A tool name the model makes up counts under "unknown": the scrape holds
// the catalog's names and no other.
TEST_F(OperatorTest, InventedToolNamesCountAsUnknown) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Twenty made-up names and one real tool in a single answer, 21 calls in all. The real one
  // proves that its neighbours do not spoil its count.
  std::vector<ToolUseScript> invented;
  for (int i = 0; i < 20; ++i)
    invented.push_back({tv::concat("toolu_", i), tv::concat("made_up_", i)});
  invented.push_back({"toolu_s", "get_status"});
  model_.script({StreamReply{.events = testkit::toolUseAnswer({}, invented)},
                 StreamReply{.events = testkit::textAnswer({"Done."})}});
  ask("t1", "Anything?");
  ASSERT_TRUE(waitForEndings("t1", 1));
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = scrape();
    return sample(text, R"(tradevane_agent_turns_ended_total{outcome="end"})") == 1.0;
  })) << text;
  EXPECT_EQ(sample(text, R"(tradevane_agent_tool_calls_total{outcome="error",tool="unknown"})"),
            20);
  EXPECT_EQ(sample(text, R"(tradevane_agent_tool_calls_total{outcome="ok",tool="get_status"})"), 1);
  // Searches the whole scrape, so a made-up name in a label of another metric fails as well. A
  // series per invented name would let the model grow the scrape without bound.
  EXPECT_EQ(text.find("made_up"), std::string::npos) << text;
}

// What a model call records is there while it streams: its first text and
// the tokens its message_start reported, before the call has ended. And
// every series whose labels are known shows from the start, at 0.
TEST_F(OperatorTest, AStreamingCallShowsItsFirstTextAndTokensAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Scraped before a request has been made, so the values below come from the start and not from a
  // call.
  const std::string before = scrape();
  const std::pair<const char*, double> kAtStart[] = {
      {R"(tradevane_agent_turns_refused_total{limit="max_turns_in_flight"})", 0},
      {R"(tradevane_agent_turns_refused_total{limit="max_turns_waiting_per_thread"})", 0},
      {R"(tradevane_agent_model_calls_total{outcome="200"})", 0},
      {R"(tradevane_agent_model_calls_total{outcome="transport"})", 0},
      {R"(tradevane_agent_model_retries_total{outcome="transport"})", 0},
      {R"(tradevane_agent_tool_calls_total{outcome="ok",tool="get_status"})", 0},
      {R"(tradevane_agent_tool_calls_total{outcome="error",tool="unknown"})", 0},
      {R"(tradevane_agent_model_call_duration_seconds_bucket{le="0.05"})", 0},
      {R"(tradevane_agent_model_call_duration_seconds_bucket{le="600"})", 0},
  };
  for (const auto& [series, want] : kAtStart) {
    EXPECT_EQ(sample(before, series), want) << series;
  }

  // The answer is held after its first fragment.
  model_.script(StreamReply{.events = testkit::textAnswer({"Held", " on."}), .holdBefore = 4});
  // The model holds the answer back, so this turn cannot end until release(). The test therefore
  // polls a counter and not the thread's endings.
  ask("t1", "Hello?");
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = scrape();
    return sample(text, "tradevane_agent_model_first_text_seconds_count") == 1.0;
  })) << text;
  // The 25 input tokens and the one output token are what the fake reports at the start of the
  // stream. The final output count comes with the end and is not in yet.
  EXPECT_EQ(sample(text, R"(tradevane_agent_tokens_total{kind="input"})"), 25) << text;
  EXPECT_EQ(sample(text, R"(tradevane_agent_tokens_total{kind="output"})"), 1) << text;
  // A call is counted under its outcome when it is over, so this is still 0 while the text is
  // already flowing.
  EXPECT_EQ(sample(text, R"(tradevane_agent_model_calls_total{outcome="200"})"), 0) << text;
  // Lets the held answer finish, so that the turn ends before the fixture is torn down.
  model_.release();
  ASSERT_TRUE(waitForEndings("t1", 1));
}

// docs/metrics.md names every metric a scrape shows.
TEST_F(OperatorTest, EveryMetricOfAScrapeIsDocumented) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Read from the source tree. If the file cannot be opened, the reference stays empty and the
  // names below fail.
  std::ifstream file(tv::concat(testsupport::kSourceDir, "/docs/metrics.md"));
  std::stringstream reference;
  reference << file.rdbuf();
  const std::string text = scrape();
  std::istringstream lines(text);
  std::size_t families = 0;
  for (std::string line; std::getline(lines, line);) {
    // A "# TYPE" line stands once for a metric, however many labelled series it has. "# TYPE " is
    // 7 characters, so the name runs from there to the next space: "# TYPE process_open_fds gauge"
    // gives "process_open_fds".
    if (!line.starts_with("# TYPE ")) continue;
    std::string name = line.substr(7, line.find(' ', 7) - 7);
    // The reference is searched for the service's own metrics without their common prefix; names
    // without it, such as the process ones, are looked up in full.
    if (name.starts_with(kMetricPrefix)) name.erase(0, kMetricPrefix.size());
    ++families;
    // Only the opening backtick is asked for, so an entry may go on with labels after the name.
    EXPECT_NE(reference.str().find(tv::concat("`", name)), std::string::npos) << name;
  }
  // Keeps the test from passing on a scrape that is empty or cut short, where the loop would check
  // little or nothing.
  EXPECT_GT(families, 20u) << text;
}

// The counterpart of the first test: the same turn without log_turn_usage. An absence can be
// checked only in a finished log, so the test waits for the turn to be counted and then for the
// service to stop.
TEST_F(OperatorTest, WithoutTheSettingNoUsageIsLogged) {
  ASSERT_NO_FATAL_FAILURE(start());
  scriptToolTurn();
  ask("t1", "How is the hub?");
  ASSERT_TRUE(waitForEndings("t1", 1));
  ASSERT_TRUE(eventually([&] {
    return sample(scrape(), R"(tradevane_agent_turns_ended_total{outcome="end"})") == 1.0;
  }));
  // The stop line comes after anything the turn logged.
  service_->signal(SIGTERM);
  ASSERT_TRUE(service_->waitForOutput("anthropic: stopped")) << service_->output();
  EXPECT_EQ(service_->output().find("model calls,"), std::string::npos) << service_->output();
}

// The first model is asked three times, one call with two retries, and refused each time; the turn
// then goes on with m2, which answers. The metrics tell calls from requests: four requests, but
// two calls.
TEST_F(OperatorTest, AnOverloadedModelShowsInTheWaitsTheRetriesAndTheFallbacks) {
  ASSERT_NO_FATAL_FAILURE(start("anthropic:\n  shared_backoff: true\n  fallback_models: [m2]\n"));
  // The hint of 10 ms keeps the waits between the retries short.
  const testkit::ModelReply refused =
      testkit::errorReply(529, "overloaded_error", "Overloaded", {{"retry-after-ms", "10"}});
  model_.script({refused, refused, refused, StreamReply{.events = testkit::textAnswer({"Done."})}});
  ask("t1", "Buy one");
  ASSERT_TRUE(waitForEndings("t1", 1));
  // The fallback saves the turn: its ending is "end" and not the model's error.
  EXPECT_NE(endingsOf("t1").front().find(R"("type":"end")"), std::string::npos)
      << endingsOf("t1").front();
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = scrape();
    return sample(text, R"(tradevane_agent_turns_ended_total{outcome="end"})") == 1.0;
  })) << text;

  // A call counts once, under its last status: one 529 for the three refusals and one 200 for m2.
  // The refusals that were tried again appear as the 2 retries.
  const std::pair<const char*, double> kWant[] = {
      {R"(tradevane_agent_model_calls_total{outcome="529"})", 1},
      {R"(tradevane_agent_model_calls_total{outcome="200"})", 1},
      {R"(tradevane_agent_model_retries_total{outcome="529"})", 2},
      {R"(tradevane_agent_model_fallbacks_total{from="claude-opus-5",to="m2"})", 1},
      {"tradevane_agent_model_calls_waiting", 0},
  };
  for (const auto& [series, want] : kWant) {
    EXPECT_EQ(sample(text, series), want) << series;
  }
  // The first call waited out its two retries; the second may have waited
  // for the origin's not-before time too.
  EXPECT_GE(sample(text, "tradevane_agent_model_wait_seconds_count").value_or(0), 1);
  EXPECT_LE(sample(text, "tradevane_agent_model_wait_seconds_count").value_or(0), 2);
  EXPECT_NE(text.find("# TYPE tradevane_agent_model_calls_waiting gauge"), std::string::npos);
  EXPECT_TRUE(
      service_->waitForOutput("anthropic: turn t1: model claude-opus-5 unavailable; trying m2"))
      << service_->output();
  const std::vector<testkit::RecordedRequest> requests = model_.requests();
  // Fatal, because requests[3] is read next: the fourth request, which must name the fallback
  // model.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[3].body.find(R"("model":"m2")"), std::string::npos) << requests[3].body;
}

// Takes the connection away and gives it back, and expects /healthz and the bus metrics to follow
// both ways.
TEST_F(OperatorTest, HealthFollowsTheBusConnection) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::optional<testsupport::HttpAnswer> health = get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(health->body, "ok");

  // The hub drops the connection and refuses the next dials.
  refuseDials_ = true;
  // The refusal is switched on before the drop. The other way round, the service could redial
  // after some 20 ms and be let in, and no outage would be seen.
  ASSERT_TRUE(hub_.drop());
  // Waits for a failed redial, not just for the lost connection: the reason must start with "dial:
  // ". It then has to name the 503 that the hub answered.
  ASSERT_TRUE(eventually([&] {
    health = get("/healthz");
    return health && health->status == 503 && health->body.starts_with("dial: ");
  })) << (health ? health->body : "no answer");
  EXPECT_NE(health->body.find("503"), std::string::npos) << health->body;
  EXPECT_EQ(sample(scrape(), "tradevane_agent_bus_connected"), 0.0);

  refuseDials_ = false;
  // With redials at most 100 ms apart by the configuration, the service finds the open hub again
  // well within the bound.
  ASSERT_TRUE(eventually([&] {
    health = get("/healthz");
    return health && health->status == 200;
  }));
  EXPECT_EQ(health->body, "ok");
  const std::string text = scrape();
  EXPECT_EQ(sample(text, "tradevane_agent_bus_connected"), 1.0);
  // The first connection and the one after the outage. The refused dials in between are not
  // counted as connections.
  EXPECT_EQ(sample(text, "tradevane_agent_bus_connections_total"), 2.0);

  // Paths match exactly: a further part or a trailing slash makes a known path an unknown one.
  for (const char* other : {"/", "/metrics/x", "/healthz/"}) {
    const std::optional<testsupport::HttpAnswer> missing = get(other);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404u) << other;
  }
  // Sent as raw text because the helper used by get() makes GET requests. "Connection: close" asks
  // the server to close after the answer, which marks its end for the reader.
  const std::optional<std::string> posted = testsupport::sendAndRead(
      metricsPort_, "POST /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(posted);
  EXPECT_TRUE(posted->starts_with("HTTP/1.1 404")) << *posted;
}

// Runs the same tool turn with the setting off and then on, against the same fakes, and counts the
// cache marks in the bodies of the model requests.
TEST_F(OperatorTest, PromptCachingMarksEveryModelRequest) {
  for (const bool caching : {false, true}) {
    SCOPED_TRACE(caching ? "on" : "off");
    const std::string thread = caching ? "on" : "off";
    if (caching) {
      // Ends the first service before the second starts, so that a request is not answered by
      // both.
      service_.reset();
      ASSERT_NO_FATAL_FAILURE(start("anthropic:\n  prompt_caching: true\n"));
    } else {
      ASSERT_NO_FATAL_FAILURE(start());
    }
    // The fake model keeps its requests over both rounds; this is where the requests of the
    // present round begin.
    const std::size_t before = model_.requests().size();
    scriptToolTurn();
    ask(thread, "How is the hub?");
    ASSERT_TRUE(waitForEndings(thread, 1));
    const std::vector<testkit::RecordedRequest> requests = model_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    // The closing brace is part of the text, so a match means that the mark is the last field of
    // its block. The checks below put the expected block before it or the end of a list after it.
    const std::string marked = R"(,"cache_control":{"type":"ephemeral"}})";
    for (std::size_t i = before; i < requests.size(); ++i) {
      const std::string& body = requests[i].body;
      std::size_t marks = 0;
      for (std::size_t at = body.find(marked); at != std::string::npos;
           at = body.find(marked, at + 1)) {
        ++marks;
      }
      // Three marks with caching on: the system prompt, the last tool and the last block of the
      // conversation. The exact count also shows that the mark moves on with the conversation and
      // does not pile up: the second request has three again.
      EXPECT_EQ(marks, caching ? 3u : 0u) << body;
      if (!caching) continue;
      EXPECT_NE(body.find(R"("text":"Answer in one go.")" + marked + "]"), std::string::npos)
          << "the system prompt";
      // The sample catalog's last tool ends the tools list.
      EXPECT_NE(body.find(marked + R"(],"stream":true})"), std::string::npos) << "the last tool";
      // The conversation's last block: the question, then the tool's result.
      const std::string lastBlock = i == before ? R"("text":"How is the hub?")" + marked + "]}],"
                                                : R"("is_error":false)" + marked + "]}],";
      // The first request of the round ends with the question, the second with the tool's result,
      // so the expected block depends on the position.
      EXPECT_NE(body.find(lastBlock), std::string::npos) << body;
    }
  }
}

// For each limit, holds one turn at the model, sends requests until one goes beyond the limit, and
// checks that the refusal is told and leaves no other trace.
TEST_F(OperatorTest, ARequestBeyondALimitIsToldTheServiceIsBusy) {
  struct Case {
    const char* setting;
    std::vector<std::string> threads;  // asked in order, the first held at the model
    const char* refusedThread;
    const char* want;
    std::size_t turns;  // the turns that run and end
  };
  // With one turn in flight allowed, a1 runs and a2 is refused: 1 turn ends. With one turn waiting
  // allowed, the first b1 runs, the second waits and the third is refused: 2 turns end.
  const Case cases[] = {
      {"max_turns_in_flight: 1\n",
       {"a1", "a2"},
       "a2",
       "service busy: turns in flight at the limit of 1 (max_turns_in_flight)",
       1},
      {"max_turns_waiting_per_thread: 1\n",
       {"b1", "b1", "b1"},
       "b1",
       "service busy: turns waiting for this thread at the limit of 1 "
       "(max_turns_waiting_per_thread)",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // A new service per case starts with its counters at 0, so the numbers checked below are those
    // of one case alone.
    service_.reset();
    ASSERT_NO_FATAL_FAILURE(start(c.setting));
    // The fake REST server is shared by the cases, so the touches are counted from here.
    const std::size_t touchesBefore = rest_.requests().size();
    // The first turn is held at the model until every request has been
    // answered or refused (the case before released the model).
    model_.holdAgain();
    model_.script(StreamReply{.events = testkit::textAnswer({"Held."}), .holdBefore = 0});
    for (const std::string& thread : c.threads) ask(thread, "Hello?");

    // The whole payload is compared, so the user is told which limit was met and the name of its
    // setting.
    const std::string busy = tv::concat(R"({"data":{"type":"error","error":")", c.want, "\"}}");
    // The refusal has to arrive while the first turn is still held; after the release a place
    // would be free. It is searched for among the thread's endings, since other turns may end on
    // the same thread.
    ASSERT_TRUE(eventually([&] {
      const std::vector<std::string> endings = endingsOf(c.refusedThread);
      return std::find(endings.begin(), endings.end(), busy) != endings.end();
    })) << testing::PrintToString(endingsOf(c.refusedThread));

    model_.release();
    // The turns admitted end as usual; the refused request touched nothing
    // and stored nothing.
    const std::set<std::string> threads(c.threads.begin(), c.threads.end());
    // Goes over the set of threads and not the list of requests: b1 is asked three times, and its
    // publications would otherwise be counted three times.
    const auto count = [&](const auto& counted) {
      std::size_t n = 0;
      for (const std::string& thread : threads) {
        for (const Envelope& env : publishedOn(thread)) n += counted(env) ? 1 : 0;
      }
      return n;
    };
    const auto isEnd = [](const Envelope& env) {
      return env.Payload.text == R"({"data":{"type":"end"}})";
    };
    // Waits for at least the expected number, then compares exactly, so that one ending too many
    // fails too.
    ASSERT_TRUE(eventually([&] { return count(isEnd) >= c.turns; }));
    EXPECT_EQ(count(isEnd), c.turns);
    // One thinking publication and one stored user message per admitted turn; a refused request
    // would show here as one more.
    EXPECT_EQ(count([](const Envelope& env) { return env.Topic.ends_with(".thinking"); }), c.turns);
    EXPECT_EQ(count([](const Envelope& env) {
                return env.Type == "agent.message" &&
                       env.Payload.text.find(R"("role":"user")") != std::string::npos;
              }),
              c.turns);
    std::size_t touches = 0;
    const std::vector<testkit::RecordedRequest> calls = rest_.requests();
    for (std::size_t i = touchesBefore; i < calls.size(); ++i) {
      if (calls[i].path.ends_with("/touch")) ++touches;
    }
    EXPECT_EQ(touches, c.turns);
    const std::string text = scrape();
    // The label is the setting's name, cut from the configuration line at the colon:
    // "max_turns_in_flight: 1" gives "max_turns_in_flight".
    EXPECT_EQ(sample(text, tv::concat(R"(tradevane_agent_turns_refused_total{limit=")",
                                      std::string_view(c.setting).substr(
                                          0, std::string_view(c.setting).find(':')),
                                      "\"}")),
              1.0)
        << text;
    // A refused request is not counted as a started turn.
    EXPECT_EQ(sample(text, "tradevane_agent_turns_started_total"), static_cast<double>(c.turns));
  }
}

// The UTC day now, for the tests whose spend must fall in one day.
std::chrono::sys_days utcToday() {
  // The system clock counts from the Unix epoch in UTC, so rounding down to days gives the UTC
  // date whatever the local time zone.
  return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

// The first turn is admitted with nothing spent and goes past the limit; the request after it is
// refused before it has any effect.
TEST_F(OperatorTest, CallsArePricedAndTheDaysLimitRefusesTheNextRequest) {
  // Taken before the service starts, to notice a change of day further down.
  const std::chrono::sys_days day = utcToday();
  // Prices are per million tokens. The first call costs 500 + 50 + 250 + 3.5 = 803.5 millionths,
  // below the limit of 1000. With the second call the turn comes to 1100 + 125 + 250 + 27 = 1502
  // millionths, $0.001502, above it.
  ASSERT_NO_FATAL_FAILURE(
      start("log_turn_usage: true\n"
            "max_spend_per_day: 0.001\n"
            "anthropic:\n"
            "  prices:\n"
            "    claude-opus-5: {input: 5, output: 25, cache_write: 6.25, cache_read: 0.5}\n"));
  scriptToolTurn();
  ask("t1", "How is the hub?");
  ASSERT_TRUE(waitForEndings("t1", 1));
  // 220 input, 5 output, 40 written to the cache and 54 read from it.
  const double cost = (220 * 5 + 5 * 25 + 40 * 6.25 + 54 * 0.5) * 1e-6;
  // The log rounds the cost to four places: 0.001502 is shown as $0.0015.
  EXPECT_TRUE(service_->waitForOutput(
      "anthropic: turn t1: 2 model calls, 220 input tokens (54 cache read, 40 cache write), "
      "5 output tokens, $0.0015\n"))
      << service_->output();

  const std::size_t requestsBefore = rest_.requests().size();
  ask("t2", "And now?");
  ASSERT_TRUE(waitForEndings("t2", 1));
  // A new day starts with nothing spent, so t2 would rightly be admitted; the checks below hold
  // within one day only.
  if (utcToday() != day) GTEST_SKIP() << "the UTC day ended during the test";
  const std::string refused =
      R"x({"data":{"type":"error","error":"daily spend limit of $0.001 reached (max_spend_per_day)"}})x";
  EXPECT_EQ(endingsOf("t2"), std::vector<std::string>{refused});
  // Nothing was touched, stored or asked of the model.
  EXPECT_EQ(publishedOn("t2").size(), 1u);
  // Looks at the REST requests made since t2 was asked: none may name the thread, neither to read
  // nor to touch it.
  for (std::size_t i = requestsBefore; i < rest_.requests().size(); ++i) {
    EXPECT_EQ(rest_.requests()[i].path.find("/t2"), std::string::npos) << rest_.requests()[i].path;
  }
  // Still the two calls of t1.
  EXPECT_EQ(model_.requests().size(), 2u);

  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = scrape();
    return sample(text, R"(tradevane_agent_turns_refused_total{limit="max_spend_per_day"})") == 1.0;
  })) << text;
  // The sum is built from fractions, so it is compared with a tolerance, one far below the price
  // of a single token. A missing series counts as 0 and fails.
  EXPECT_NEAR(sample(text, R"(tradevane_agent_cost_total{model="claude-opus-5"})").value_or(0),
              cost, 1e-12);
  EXPECT_NEAR(sample(text, "tradevane_agent_spend_today").value_or(0), cost, 1e-12);
  // The brace limits the search to series with labels; the metric's "# TYPE" line alone would not
  // fail the check.
  EXPECT_EQ(text.find("tradevane_agent_calls_unpriced_total{"), std::string::npos) << text;
  EXPECT_EQ(text.find("tradevane_agent_spans_dropped_total"), std::string::npos)
      << "no traces without a collector";
}

// The prices name another model than the one in use. The limit is so low that a single priced call
// would reach it, so the second turn's success proves that the first added nothing to the day's
// spend.
TEST_F(OperatorTest, AModelWithoutAPriceIsCountedAndCostsNothing) {
  ASSERT_NO_FATAL_FAILURE(
      start("log_turn_usage: true\n"
            "max_spend_per_day: 0.000001\n"
            "anthropic:\n"
            "  prices:\n"
            "    claude-sonnet-5: {input: 2, output: 10}\n"));
  // The turns run one after the other, so that u2 is asked when u1 has been accounted for.
  for (const char* thread : {"u1", "u2"}) {
    model_.script(StreamReply{.events = testkit::textAnswer({"Hi."})});
    ask(thread, "Hello?");
    ASSERT_TRUE(waitForEndings(thread, 1));
    EXPECT_EQ(endingsOf(thread), std::vector<std::string>{R"({"data":{"type":"end"}})"});
  }
  // The log line counts the unpriced calls of its own turn, 1, while the metric below counts those
  // of both turns, 2.
  EXPECT_TRUE(service_->waitForOutput(
      "anthropic: turn u2: 1 model calls, 25 input tokens (0 cache read, 0 cache write), "
      "2 output tokens, $0.0000 (1 unpriced calls)\n"))
      << service_->output();
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = scrape();
    return sample(text, R"(tradevane_agent_calls_unpriced_total{model="claude-opus-5"})") == 2.0;
  })) << text;
  // The day's spend is shown as 0, while the cost has no series for a model without a price.
  EXPECT_EQ(sample(text, "tradevane_agent_spend_today"), 0.0);
  EXPECT_EQ(text.find("tradevane_agent_cost_total{"), std::string::npos) << text;
}

// The environment names the collector and the service; the spans of a turn
// that has just ended still go when the service stops at once.
TEST_F(OperatorTest, TracesGoToTheCollectorTheEnvironmentNames) {
  testkit::FakeCollector collector;
  // Both variables must be set before start(), which launches the child that reads them.
  env_.set("OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint());
  env_.set("OTEL_SERVICE_NAME", "desk-traces");
  ASSERT_NO_FATAL_FAILURE(start());
  scriptToolTurn();
  ask("t1", "How is the hub?");
  ASSERT_TRUE(waitForEndings("t1", 1));
  ASSERT_TRUE(eventually([&] {
    return sample(scrape(), R"(tradevane_agent_turns_ended_total{outcome="end"})") == 1.0;
  }));
  // Present, at 0, because a collector is configured; without one the series is missing
  // altogether.
  EXPECT_EQ(sample(scrape(), "tradevane_agent_spans_dropped_total"), 0.0);
  service_->signal(SIGTERM);
  // The collector's requests are read after the exit, when no further export can come. An exit
  // code of 0 shows that sending the last spans did not upset the stop.
  EXPECT_EQ(service_->waitForExit(), 0) << service_->output();

  std::vector<testkit::ExportedSpan> spans;
  // The spans may come in one export or in several; they are put together in the order of arrival,
  // and each export must name the service.
  for (const testkit::RecordedRequest& request : collector.requests()) {
    tv::Result<testkit::ExportedTraces> traces = testkit::checkTraceExport(request.body);
    ASSERT_TRUE(traces) << traces.error().message() << "\n" << request.body;
    EXPECT_EQ(traces->serviceName, "desk-traces");
    for (testkit::ExportedSpan& span : traces->spans) spans.push_back(std::move(span));
  }
  std::vector<std::string> names;
  for (const testkit::ExportedSpan& span : spans) names.push_back(span.name);
  // Spans are listed as they end: the first model call, the tool, the second model call, and last
  // the turn that encloses them.
  EXPECT_EQ(names, (std::vector<std::string>{"chat claude-opus-5", "execute_tool get_status",
                                             "chat claude-opus-5", "invoke_agent anthropic"}));
  // The comparison of the names is not fatal, so the size is asserted before spans are read by
  // index.
  ASSERT_EQ(spans.size(), 4u);
  // The address and port are those of the fake model, given to the service as its base URL.
  EXPECT_EQ(spans[0].attribute("server.address"), "127.0.0.1");
  EXPECT_EQ(spans[0].attribute("server.port"), std::to_string(model_.port()));
  EXPECT_EQ(spans[3].attribute("gen_ai.conversation.id"), "t1");
}

// While the hub does not read and the outbound queue is full, refusals wait
// for room in a line of 256; later ones are dropped untold, counted and
// logged, so a flood of requests beyond the limits costs no memory past it.
TEST_F(OperatorTest, RefusalsWaitInABoundedLineWhileTheQueueIsFull) {
  ASSERT_NO_FATAL_FAILURE(start("max_turns_in_flight: 1\n"));
  // Stalled after start(), since the service must have connected and subscribed first. The hub can
  // still push requests, but what the service publishes piles up on its side.
  ASSERT_TRUE(hub_.stallReading(1));
  // The one turn admitted fills the socket's buffers and then the queue.
  model_.script(StreamReply{
      .events = testkit::textAnswer(std::vector<std::string>(400, std::string(32 * 1024, 'x')))});
  // The answer is 400 fragments of 32 KiB, 12.5 MiB in all: more than the socket buffers are
  // expected to take, and enough fragments to fill the queue of 256 behind them. The turn stays in
  // flight, so later requests are refused.
  ask("held", "Hello?");
  // Starts the flood only when the queue is full; before that, refusals would find room in it. The
  // endings cannot be waited for here, as the hub reads no frames.
  ASSERT_TRUE(eventually([&] {
    return sample(scrape(), "tradevane_agent_outbound_queue_commands") == 256.0;
  })) << scrape();

  constexpr int kRefused = 600;
  // A thread of its own for each request, so that the limit met is the one on turns in flight and
  // not the one per thread.
  for (int i = 0; i < kRefused; ++i) ask(tv::concat("r", i), "Hello?");
  std::string text;
  // Refusals are counted whether or not they could be sent, so this reaches 600 and tells that the
  // flood has been dealt with.
  ASSERT_TRUE(eventually([&] {
    text = scrape();
    return sample(text, R"(tradevane_agent_turns_refused_total{limit="max_turns_in_flight"})") ==
           double(kRefused);
  })) << text;
  const std::optional<double> waiting =
      sample(text, "tradevane_agent_outbound_queue_publishers_waiting");
  const std::optional<double> unsent = sample(text, "tradevane_agent_turns_refused_unsent_total");
  // Both values are dereferenced below, so both series must be there.
  ASSERT_TRUE(waiting && unsent) << text;
  // The line's 256 and the turn's own publication, at most.
  EXPECT_LE(*waiting, 257.0);
  // At least 600 - 256 - 1 = 343 refusals found no room. The 1 allows for a small shift at the
  // edge of the line.
  EXPECT_GE(*unsent, double(kRefused - 256 - 1));
  EXPECT_TRUE(service_->waitForOutput("anthropic: busy: refusals not sent: "))
      << service_->output();
}

}  // namespace
}  // namespace anthropic
