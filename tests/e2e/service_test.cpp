// The assembled service as a user runs it: the real binary against the fake
// hub (bus and REST on one port, the REST side storing what the service
// publishes so the next turn reads it back) and the fake model. Publications
// are compared in the order the hub received them.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "cmd/anthropic/wire.hpp"
#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"
#include "support/scratch.hpp"
#include "support/service_process.hpp"
#include "testkit/servers/hub.hpp"
#include "testkit/servers/model.hpp"
#include "testkit/servers/rest.hpp"

namespace anthropic {
namespace {

using namespace std::chrono_literals;
using testkit::StreamReply;
using testsupport::Child;
using testsupport::logLines;
using testsupport::serviceOptions;

// Starts the built service as a child process and judges it from outside, by the frames the hub
// received, the log lines and the exit status. In the fixture a request goes out through `ask`,
// the service's envelopes are decoded by `published`, and `turnOf` waits for the turn's end and
// reduces them to short strings. The same envelopes are served back over REST as the thread's
// history, which closes the loop for a second turn. Model replies have to be scripted before the
// request that uses them. The bootstrap tests build their own servers instead, because there the
// service is expected to exit during startup.
constexpr auto kWait = 10s;

// The hub's default system prompt in these tests: 17 bytes.
void answerPrompt(testkit::FakeRest& rest) {
  // Two tests expect this prompt's length in the bootstrap log line, so a change to the text
  // changes the byte count they compare.
  rest.answer("GET", "/admin/agent-providers",
              testkit::jsonAnswer(R"({"default_system_prompt":"Answer in one go."})"));
}

// What a publication says, reduced for comparison: its type, and its text,
// tool or stream event.
std::string describe(const Envelope& env) {
  if (env.Type == "changes") {
    // A thinking event is told by its topic and loses its payload here, so the tests fix only its
    // place in the order.
    if (env.Topic.ends_with(".thinking")) return "thinking";
    return "change " + env.Payload.text;
  }
  // The type stays in front, so a stored message and a stream change with similar text never
  // compare equal.
  return env.Type + " " + env.Payload.text;
}

// The service itself is not a member: each test holds its `Child` as a local, so the process is
// gone before the servers it talks to are destroyed.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : hub_(testkit::FakeHub::Options{.http = rest_.handler()}) {
    // The environment is filled in before any service starts, because a process receives its
    // environment at launch.
    env_.set("ANTHROPIC_API_KEY", "sk-test");
    env_.set("ANTHROPIC_BASE_URL", model_.baseURL());
    answerPrompt(rest_);
    // The hub keeps what the service publishes on agent.{thread} and hands
    // it back as the thread's messages, as a real hub does.
    rest_.answer("GET", "/threads/*/messages", [this](const testkit::RecordedRequest& request) {
      // Cuts the thread out from between "/threads/" and "/messages", which are 9 characters each:
      // "/threads/t1/messages" has 20, so 20 - 9 - 9 = 2 characters from offset 9 give "t1".
      const std::string thread = request.path.substr(9, request.path.size() - 9 - 9);
      std::string list = "[";
      // The list is rebuilt from the hub's frames at each request, so a later turn sees whatever
      // earlier turns have published by then.
      for (const Envelope& env : published()) {
        // Stream changes go to other topics and are left out; the history holds just the durable
        // envelopes of this one thread.
        if (!env.Durable || env.Topic != "agent." + thread) continue;
        // The opening bracket makes the size 1, so a larger size means an element is already there
        // and a comma is due.
        if (list.size() > 1) list += ",";
        list += *tv::json::encode(env);
      }
      return testkit::jsonAnswer(list + "]");
    });
  }

  // `extra` is appended as it is and so has to consist of whole YAML lines. The short reconnect
  // delays, 20 to 100 ms, let the tests that drop the hub finish quickly.
  std::string config(std::string extra = "") {
    return dir_.write("agent.yml",
                      tv::concat("tradevane_ws_url: ", hub_.busURL(),
                                 "\nreconnect_base_ms: 20\nreconnect_max_ms: 100\n", extra));
  }

  // Waits for the log line and then for the first frame at the hub, the subscription. Without the
  // second wait a request could be pushed before the service listens for it. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<Child> startService(std::string extra = "") {
    auto service = std::make_unique<Child>(serviceOptions({"-config", config(extra)}, dir_.path()));
    EXPECT_TRUE(service->waitForOutput("tradevane: connected")) << service->output();
    EXPECT_TRUE(hub_.waitForFrames(1, kWait)) << "no subscription";
    return service;
  }

  // The thread is the tail of the topic, not part of the payload. A failed ASSERT here leaves this
  // helper only; the calling test goes on.
  void ask(const std::string& thread, const std::string& text) {
    const std::string payload = *tv::json::encode(AgentRequestPayload{text, ""});
    ASSERT_TRUE(hub_.push(
        testkit::FakeHub::envelope("agent.request", "chat", "agent.anthropic." + thread, payload)));
  }

  // Every envelope the service published, over all connections, in order.
  std::vector<Envelope> published() const {
    std::vector<Envelope> out;
    for (const testkit::Frame& frame : hub_.frames()) {
      // Frames that do not decode, other commands such as the subscription, and publications
      // without a body are passed over.
      auto command = tv::json::decode<ClientCmd>(frame.text);
      if (command && command->Cmd == "pub" && command->Body) out.push_back(*command->Body);
    }
    return out;
  }

  // The descriptions of a thread's publications once its turn has ended.
  std::vector<std::string> turnOf(const std::string& thread, std::size_t ends = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      std::vector<std::string> seen;
      std::size_t ended = 0;
      for (const Envelope& env : published()) {
        // Matching the end of the topic gathers both the stored messages, as on "agent.t1", and
        // the changes, as on "changes.service.anthropic.t1". The thinking topic has a suffix after
        // the thread and needs its own test.
        if (!env.Topic.ends_with("." + thread) && !env.Topic.ends_with("." + thread + ".thinking"))
          continue;
        seen.push_back(describe(env));
        // A turn ends with either an end or an error event, so a failed turn is counted too and
        // does not run into the time limit.
        if (env.Payload.text.find(R"("type":"end")") != std::string::npos ||
            env.Payload.text.find(R"("type":"error")") != std::string::npos) {
          ++ended;
        }
      }
      if (ended >= ends || std::chrono::steady_clock::now() > deadline) return seen;
      std::this_thread::sleep_for(5ms);
    }
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir dir_;
  // Declared before the hub, whose constructor takes this object's handler; members are built in
  // this order and destroyed in reverse.
  testkit::FakeRest rest_;
  testkit::FakeHub hub_;
  testkit::FakeModel model_;
};

TEST_F(ServiceTest, AnswersAndTheNextTurnSeesTheConversation) {
  auto service = startService();
  // Three replies for two questions: the first turn calls the model twice, once to get the tool
  // call and once with the tool's result, and the second turn calls it once.
  model_.script(
      {StreamReply{.events = testkit::toolUseAnswer(
                       {"Let me check."}, {testkit::ToolUseScript{"toolu_1", "get_status", {}}})},
       StreamReply{.events = testkit::textAnswer({"All ", "good."})},
       StreamReply{.events = testkit::textAnswer({"Yes."})}});
  ask("t1", "How is the hub?");
  const std::vector<std::string> first = turnOf("t1");
  ASSERT_EQ(first.size(), 10u) << testing::PrintToString(first);
  EXPECT_EQ(first[0], "thinking");
  EXPECT_EQ(first[1], R"(agent.message {"role":"user","text":"How is the hub?"})");
  EXPECT_EQ(first[2], R"(change {"data":{"type":"text_delta","text":"Let me check."}})");
  EXPECT_EQ(first[3], R"(agent.message {"role":"assistant","text":"Let me check."})");
  EXPECT_EQ(first[4], R"(change {"data":{"type":"tool_call","tool_name":"get_status"}})");
  // Compared by its beginning only, up to the opening of the tool's output; what the tool reports
  // after that is not fixed here.
  EXPECT_TRUE(first[5].starts_with(
      R"(agent.tool_call {"tool_name":"get_status","tool_use_id":"toolu_1","input":{},"output":"{\n)"))
      << first[5];
  EXPECT_EQ(first[6], R"(change {"data":{"type":"text_delta","text":"All "}})");
  EXPECT_EQ(first[7], R"(change {"data":{"type":"text_delta","text":"good."}})");
  EXPECT_EQ(first[8], R"(agent.message {"role":"assistant","text":"All good."})");
  EXPECT_EQ(first[9], R"(change {"data":{"type":"end"}})");

  ask("t1", "Sure?");
  // The second turn adds five publications to the ten: thinking, the question, one text fragment,
  // the whole answer and the end.
  ASSERT_EQ(turnOf("t1", 2).size(), 15u);
  ASSERT_EQ(model_.requests().size(), 3u);
  // Index 2 is the second turn's request. Its history can only have come from the hub's REST
  // answer, built from what the first turn published.
  const std::string third = model_.requests()[2].body;
  // The text and the tool call, published separately, are joined again into one assistant message,
  // and the tool's result follows as a user message.
  EXPECT_NE(
      third.find(
          R"("messages":[{"role":"user","content":[{"type":"text","text":"How is the hub?"}]},)"
          R"({"role":"assistant","content":[{"type":"text","text":"Let me check."},)"
          R"({"type":"tool_use","id":"toolu_1","name":"get_status","input":{}}]},)"
          R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1",)"),
      std::string::npos)
      << third;
  // The closing bracket in the pattern shows that the new question is the last message and is not
  // followed by a second copy of itself.
  EXPECT_NE(third.find(R"({"role":"assistant","content":[{"type":"text","text":"All good."}]},)"
                       R"({"role":"user","content":[{"type":"text","text":"Sure?"}]}])"),
            std::string::npos)
      << third;

  const std::vector<std::string> lines = logLines(service->output());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "anthropic: bootstrap: 8 tools, system prompt 17 bytes");
  service->signal(SIGINT);
  EXPECT_EQ(service->waitForExit(), 0);
  EXPECT_EQ(logLines(service->output()).back(), "anthropic: stopped");
}

TEST_F(ServiceTest, AFailedTurnIsLoggedAndTheNextIsAnswered) {
  auto service = startService();
  model_.script({testkit::errorReply(401, "authentication_error", "invalid x-api-key"),
                 StreamReply{.events = testkit::textAnswer({"fine"})}});
  ask("t1", "one");
  // The second question waits for this line, so that the first turn has certainly taken the 401.
  // Asked together, the two turns could take the scripted replies in either order.
  ASSERT_TRUE(service->waitForOutput(
      "anthropic: turn t1: anthropic: status 401: authentication_error: invalid x-api-key\n"))
      << service->output();
  ask("t2", "two");
  const std::vector<std::string> answered = turnOf("t2");
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered.back(), R"(change {"data":{"type":"end"}})");
  // The chat client gets the same error text as the log, as the turn's last event.
  EXPECT_EQ(
      turnOf("t1").back(),
      R"(change {"data":{"type":"error","error":"anthropic: status 401: authentication_error: invalid x-api-key"}})");
}

TEST_F(ServiceTest, HostileRequestsAndHubErrorsReachNoTopicAndForgeNoLogLine) {
  auto service = startService();
  // One reply is enough: of all the requests below only the one for "t ok" gets as far as the
  // model.
  model_.script(StreamReply{.events = testkit::textAnswer({"fine"})});
  // If the line break were logged raw, the rest of this thread name would stand in the log as a
  // line of its own.
  const std::string forged = "t\n2026/12/16 10:00:00 anthropic: stopped";
  for (const std::string& thread :
       {std::string(">"), std::string("*"), forged, std::string(257, 'L')}) {
    ask(thread, "hi");
  }
  // A JSON null is a readable payload without text, so the thread gets an error event rather than
  // a skipped request.
  ASSERT_TRUE(hub_.push(
      testkit::FakeHub::envelope("agent.request", "chat", "agent.anthropic.blank", "null")));
  // The raw payload of a hub error, logged as it is: a line break between
  // its members and 100 KiB of text.
  ASSERT_TRUE(hub_.push(testkit::FakeHub::envelope(
      "control.error", "hub", "",
      tv::concat("{\"a\":1,\n\"b\":\"", std::string(100 * 1024, 'e'), "\"}"))));
  ask("t ok", "hello");
  ASSERT_EQ(turnOf("t ok").back(), R"(change {"data":{"type":"end"}})");
  // The error is the thread's whole output: neither a thinking event nor a stored message comes
  // before it.
  ASSERT_EQ(turnOf("blank"),
            (std::vector<std::string>{
                R"(change {"data":{"type":"error","error":"request text is empty"}})"}));
  ASSERT_TRUE(service->waitForOutput("anthropic: turn blank: request text is empty\n"))
      << service->output();
  // The cut mark with its line break shows that the long line is complete, so the snapshot of the
  // log taken below does not end inside it.
  ASSERT_TRUE(service->waitForOutput(tv::concat(tv::kLogLineCut, "\n")))
      << "the hub's error was not logged whole";

  // The four topics belong to "t ok" and "blank"; a publication for one of the skipped thread
  // names would show up here.
  for (const Envelope& env : published()) {
    EXPECT_TRUE(env.Topic == "agent.t ok" || env.Topic == "agent.anthropic.t ok.thinking" ||
                env.Topic == "changes.service.anthropic.t ok" ||
                env.Topic == "changes.service.anthropic.blank")
        << env.Topic;
  }
  const std::vector<std::string> lines = logLines(service->output());
  const auto logged = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  const std::string skipped = "anthropic: tradevane: request skipped: not a thread id: ";
  EXPECT_TRUE(logged(skipped + R"(">")"));
  EXPECT_TRUE(logged(skipped + R"("*")"));
  // In this raw string `\n` is a backslash and a letter: the log shows the quoted name with its
  // line break escaped.
  EXPECT_TRUE(logged(skipped + R"("t\n2026/12/16 10:00:00 anthropic: stopped")"));
  EXPECT_TRUE(logged(tv::concat(skipped, '"', std::string(257, 'L'), '"')));
  // The lines are compared without their date and time, so a forged line would read exactly like
  // this.
  EXPECT_FALSE(logged("anthropic: stopped")) << "a forged line";
  const auto hubError = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("anthropic: tradevane: control.error: ");
  });
  ASSERT_NE(hubError, lines.end());
  EXPECT_TRUE(hubError->starts_with(R"(anthropic: tradevane: control.error: {"a":1,\n"b":"eee)"))
      << hubError->substr(0, 80);
  EXPECT_TRUE(hubError->ends_with(tv::kLogLineCut));
  // The cut mark counts towards the limit; it is not added on top of it.
  EXPECT_LE(hubError->size(), tv::kMaxLogLine);
  for (const std::string& line : lines) EXPECT_LE(line.size(), tv::kMaxLogLine);
}

TEST_F(ServiceTest, ATurnOutlivesADroppedHubConnection) {
  auto service = startService();
  std::vector<std::string> fragments;
  for (int i = 0; i < 12; ++i) fragments.push_back(tv::concat("f", i, " "));
  // Twelve fragments 30 ms apart keep the answer running for over 300 ms, longer than the first
  // reconnect delay of 20 ms, so the drop falls inside the turn.
  model_.script(StreamReply{.events = testkit::textAnswer(fragments), .eventDelay = 30ms});
  ask("t1", "long answer please");
  // Drop the hub once a few fragments have arrived; the service dials again.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Five publications are thinking, the question and three fragments. The snapshot form of
  // `turnOf` is used because the turn must still be running.
  while (turnOf("t1", 0).size() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(hub_.drop());
  ASSERT_TRUE(hub_.waitForHandshakes(2, kWait)) << "no second connection";
  std::vector<std::string> expected = {
      "thinking", R"(agent.message {"role":"user","text":"long answer please"})"};
  std::string whole;
  for (const std::string& f : fragments) {
    expected.push_back(tv::concat(R"(change {"data":{"type":"text_delta","text":")", f, "\"}}"));
    whole += f;
  }
  expected.push_back(tv::concat(R"(agent.message {"role":"assistant","text":")", whole, "\"}"));
  expected.push_back(R"(change {"data":{"type":"end"}})");
  // A frame the hub had not read when it dropped the connection is gone with
  // it; everything else arrives once, in order.
  const std::vector<std::string> got = turnOf("t1");
  // Walks the complete sequence and steps through `got` on each match. If "f3 " was lost, the walk
  // counts one missing at "f3 " and matches again at "f4 ". A repeated or misplaced entry never
  // matches, so `next` stops short of the end and the check fails.
  std::size_t missing = 0;
  auto next = got.begin();
  for (const std::string& want : expected) {
    if (next != got.end() && *next == want) {
      ++next;
    } else {
      ++missing;
    }
  }
  EXPECT_TRUE(next == got.end() && missing <= 1) << testing::PrintToString(got);
  EXPECT_FALSE(hub_.framesOf(2).empty()) << "the turn went on on the new connection";
}

TEST_F(ServiceTest, StopsDuringTheBackoff) {
  auto service = startService();
  // Set before the drop, otherwise the service could connect again at once and never reach a
  // lasting backoff.
  hub_.setDefaultSession({.refuseStatus = 503});
  ASSERT_TRUE(hub_.drop());
  ASSERT_TRUE(service->waitForOutput("reconnecting in")) << service->output();
  // With each new dial refused, the signal finds the service still without a connection, and it
  // must stop cleanly all the same.
  service->signal(SIGTERM);
  EXPECT_EQ(service->waitForExit(), 0);
  EXPECT_EQ(logLines(service->output()).back(), "anthropic: stopped");
}

struct BootstrapCase {
  const char* what;
  const char* path;  // the REST call that fails, if any
  testkit::RestAnswer answer;
  // Compared as the beginning of the log line, so a decoder's own wording may follow.
  const char* wantLine;
  // Shows how far startup came: the prompt is fetched first and the tool catalog second, and a
  // failure of the first leaves the second unasked.
  std::size_t wantRestCalls;
};

TEST(ServiceBootstrap, FailuresAreFatal) {
  const BootstrapCase cases[] = {
      {"the prompt refused",
       "/admin/agent-providers",
       {.status = 500},
       "anthropic: fetch default system prompt: GET /admin/agent-providers: status 500",
       1},
      {"a catalog that does not decode", "/admin/agent-tools", testkit::jsonAnswer("{\"tools\":"),
       "anthropic: fetch tool catalog: ", 2},
  };
  // Each case gets its own environment, folder and servers, so the count of REST calls starts at
  // zero.
  for (const BootstrapCase& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScopedEnv env;
    env.set("ANTHROPIC_API_KEY", "sk-test");
    testsupport::TempDir dir;
    testkit::FakeRest rest;
    rest.answer("GET", c.path, c.answer);
    testkit::FakeHub hub(testkit::FakeHub::Options{.http = rest.handler()});
    Child service(serviceOptions(
        {"-config", dir.write("a.yml", "tradevane_ws_url: " + hub.busURL() + "\n")}, dir.path()));
    EXPECT_EQ(service.waitForExit(), 1);
    const std::vector<std::string> lines = logLines(service.output());
    // Exactly the start line and the reason: a fatal failure is reported once and nothing is
    // logged after it.
    ASSERT_EQ(lines.size(), 2u) << service.output();
    EXPECT_TRUE(lines[1].starts_with(c.wantLine)) << lines[1];
    EXPECT_EQ(rest.requests().size(), c.wantRestCalls);
  }
}

TEST(ServiceBootstrap, AnUnreachableHubIsFatal) {
  testsupport::ScopedEnv env;
  env.set("ANTHROPIC_API_KEY", "sk-test");
  testsupport::TempDir dir;
  std::uint16_t closedPort = 0;
  {
    // Both servers end with this block, which leaves a port number that was valid a moment ago and
    // now has no listener.
    testkit::FakeRest rest;
    testkit::FakeHub gone(testkit::FakeHub::Options{.http = rest.handler()});
    closedPort = gone.port();
  }
  Child service(serviceOptions(
      {"-config",
       dir.write("a.yml", tv::concat("tradevane_ws_url: ws://127.0.0.1:", closedPort, "/ws\n"))},
      dir.path()));
  EXPECT_EQ(service.waitForExit(), 1);
  const std::vector<std::string> lines = logLines(service.output());
  ASSERT_EQ(lines.size(), 2u) << service.output();
  // The bus and REST share the port, and the REST fetch comes first, so the failure is reported as
  // the prompt's and not as a failed connection.
  EXPECT_TRUE(lines[1].starts_with("anthropic: fetch default system prompt: GET ")) << lines[1];
}

TEST(ServiceBootstrap, AMissingModelKeyIsFatalAfterBothFetches) {
  testsupport::ScopedEnv env;
  // Set to empty on purpose, so that a key in the environment of whoever runs the tests does not
  // reach the service.
  env.set("ANTHROPIC_API_KEY", "");
  testsupport::TempDir dir;
  testkit::FakeRest rest;
  answerPrompt(rest);
  testkit::FakeHub hub(testkit::FakeHub::Options{.http = rest.handler()});
  Child service(serviceOptions(
      {"-config", dir.write("a.yml", "tradevane_ws_url: " + hub.busURL() + "\n")}, dir.path()));
  EXPECT_EQ(service.waitForExit(), 1);
  // The whole log is compared, which also fixes the order: the key is checked after the bootstrap
  // line. The three escaped bytes are an em dash in UTF-8.
  EXPECT_EQ(
      logLines(service.output()),
      (std::vector<std::string>{
          "anthropic: starting \xe2\x80\x94 name=anthropic",
          "anthropic: bootstrap: 8 tools, system prompt 17 bytes",
          "anthropic: anthropic: api key required (anthropic.api_key or ANTHROPIC_API_KEY)"}));
  EXPECT_EQ(rest.requests().size(), 2u);
}

}  // namespace
}  // namespace anthropic
