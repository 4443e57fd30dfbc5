// Traces from turns to a collector: the turn runner (with plain fakes)
// reports to the tracer, whose spans the exporter sends over a real socket
// to the fake collector. Every body is checked against the OTLP/JSON rules;
// a tool turn's spans form one trace under its turn's span; a collector that
// refuses for a while gets the batch again, one that refuses for good or
// never answers costs the turns nothing: its spans are dropped and counted.
#include <gtest/gtest.h>

#include <set>

#include "cmd/anthropic/spanexporter.hpp"
#include "cmd/anthropic/turn.hpp"
#include "cmd/anthropic/turntracer.hpp"
#include "lib/base/strings.hpp"
#include "support/turn_fakes.hpp"
#include "testkit/fixtures/collector.hpp"
#include "testkit/fixtures/log_capture.hpp"
#include "testkit/fixtures/loop_thread.hpp"

namespace anthropic {
namespace {

using namespace std::chrono_literals;
using testkit::CollectorAnswer;
using testkit::ExportedSpan;
using testkit::ToolUseScript;

constexpr auto kWait = 10s;  // bound of every wait

class TraceExportTest : public ::testing::Test {
 protected:
  TraceExportTest() { cfg_.Anthropic.APIKey = "k"; }

  void TearDown() override {
    if (!exporter_) return;
    loop_.call([&] { ctx_->cancel(); });
    EXPECT_EQ(exporting_.wait_for(kWait), std::future_status::ready) << "the exporter went on";
    loop_.call([&] {
      tracer_.reset();
      exporter_.reset();
      ctx_.reset();
    });
  }

  // Quick to send and to retry; `change` adjusts the rest.
  spanExporter::Options options() const {
    return {.url = traceURL(collector_.endpoint()),
            .serviceName = "desk-agent",
            .logName = "svc",
            .interval = 20ms,
            .exportTimeout = 5s,
            .retryBase = 10ms,
            .retryMax = 50ms};
  }

  void startExporter(spanExporter::Options opts) {
    loop_.call([&] {
      ctx_ = tv::Context::background(loop_.executor()).withCancel();
      exporter_ = std::make_unique<spanExporter>(std::move(opts));
      tracer_ = std::make_unique<turnTracer>(
          "anthropic", modelServer{.address = "api.example", .port = 443}, *exporter_);
    });
    exporting_ = loop_.spawn(exporter_->run(*ctx_));
  }

  tv::Result<void> turn(std::string thread, std::string text) {
    agentTurnRunner runner(cfg_, fakes_.ports(*tracer_), "Be brief.", {});
    const tv::Context ctx = loop_.call([&] { return tv::Context::background(loop_.executor()); });
    auto done = loop_.spawn(runner.runTurn(ctx, std::move(thread), std::move(text), ""));
    if (done.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the turn did not end";
      return tv::fail("did not end");
    }
    return done.get();
  }

  // One tool round, then the answer.
  void scriptToolTurn() {
    fakes_.tools.outputs["get_status"] = "SECRET-OUTPUT all good";
    fakes_.model.replies.push_back(
        {.events = testkit::toolUseAnswer(
             {"Let me look."},
             {ToolUseScript{"toolu_A", "get_status", {R"({"q":"SECRET-INPUT"})"}}}, "tool_use",
             {.id = "msg_1",
              .inputTokens = 100,
              .cacheCreationTokens = 40,
              .cacheReadTokens = 7})});
    fakes_.model.replies.push_back(
        {.events =
             testkit::textAnswer({"All good."}, "end_turn",
                                 {.id = "msg_2", .inputTokens = 120, .cacheReadTokens = 47})});
  }

  // The spans of every request so far, each body checked on the way.
  std::vector<ExportedSpan> exportedSpans() const {
    std::vector<ExportedSpan> spans;
    for (const testkit::RecordedRequest& request : collector_.requests()) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, "/v1/traces");
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      tv::Result<testkit::ExportedTraces> traces = testkit::checkTraceExport(request.body);
      EXPECT_TRUE(traces) << traces.error().message() << "\n" << request.body;
      if (!traces) continue;
      EXPECT_EQ(traces->serviceName, "desk-agent");
      for (ExportedSpan& span : traces->spans) spans.push_back(std::move(span));
    }
    return spans;
  }

  // Waits until the collector has taken `count` spans in all.
  std::vector<ExportedSpan> waitForSpans(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::vector<ExportedSpan> spans = exportedSpans();
    while (spans.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      spans = exportedSpans();
    }
    EXPECT_EQ(spans.size(), count);
    return spans;
  }

  std::uint64_t dropped() {
    return loop_.call([&] { return exporter_->dropped(); });
  }

  testkit::FakeCollector collector_;
  Config cfg_;
  testsupport::TurnFakes fakes_;
  testkit::LoopThread loop_;  // after what the loop touches: it stops first
  // Its pooled connections go before the loop: reset on it in TearDown.
  std::optional<tv::Context> ctx_;
  std::unique_ptr<spanExporter> exporter_;
  std::unique_ptr<turnTracer> tracer_;
  std::future<void> exporting_;
};

TEST_F(TraceExportTest, AToolTurnIsOneTraceUnderItsTurnsSpan) {
  ASSERT_NO_FATAL_FAILURE(startExporter(options()));
  scriptToolTurn();
  ASSERT_TRUE(turn("t1", "SECRET-QUESTION status?"));
  const std::vector<ExportedSpan> spans = waitForSpans(4);
  ASSERT_EQ(spans.size(), 4u);

  // In the order they ended: the first call, the tool, the second call, the
  // turn.
  const ExportedSpan& firstCall = spans[0];
  const ExportedSpan& tool = spans[1];
  const ExportedSpan& secondCall = spans[2];
  const ExportedSpan& turnSpan = spans[3];
  EXPECT_EQ(firstCall.name, "chat claude-opus-5");
  EXPECT_EQ(tool.name, "execute_tool get_status");
  EXPECT_EQ(secondCall.name, "chat claude-opus-5");
  EXPECT_EQ(turnSpan.name, "invoke_agent anthropic");

  // One trace; the turn's span is its root and the parent of the others.
  std::set<std::string> ids;
  for (const ExportedSpan& span : spans) {
    EXPECT_EQ(span.traceId, turnSpan.traceId) << span.name;
    ids.insert(span.spanId);
    if (&span != &turnSpan) {
      EXPECT_EQ(span.parentSpanId, turnSpan.spanId) << span.name;
      EXPECT_GE(span.startTimeUnixNano, turnSpan.startTimeUnixNano) << span.name;
      EXPECT_LE(span.endTimeUnixNano, turnSpan.endTimeUnixNano) << span.name;
    }
  }
  EXPECT_EQ(ids.size(), 4u) << "span ids are distinct";
  EXPECT_EQ(turnSpan.parentSpanId, "");
  EXPECT_LE(firstCall.endTimeUnixNano, tool.startTimeUnixNano);
  EXPECT_LE(tool.endTimeUnixNano, secondCall.startTimeUnixNano);

  // INTERNAL, CLIENT, INTERNAL; status unset: nothing failed.
  EXPECT_EQ(turnSpan.kind, 1);
  EXPECT_EQ(firstCall.kind, 3);
  EXPECT_EQ(tool.kind, 1);
  for (const ExportedSpan& span : spans) EXPECT_EQ(span.statusCode, 0) << span.name;

  const std::map<std::string, std::string> wantTurn = {
      {"gen_ai.operation.name", "invoke_agent"}, {"gen_ai.provider.name", "anthropic"},
      {"gen_ai.agent.name", "anthropic"},        {"gen_ai.conversation.id", "t1"},
      {"gen_ai.usage.input_tokens", "314"},  // 147 + 167, the cache's included
      {"gen_ai.usage.output_tokens", "5"},
  };
  EXPECT_EQ(turnSpan.attributes, wantTurn);
  // The conventions count the cache's tokens in the input: 100 + 40 + 7.
  const std::map<std::string, std::string> wantFirstCall = {
      {"gen_ai.operation.name", "chat"},
      {"gen_ai.provider.name", "anthropic"},
      {"gen_ai.conversation.id", "t1"},
      {"gen_ai.request.model", "claude-opus-5"},
      {"gen_ai.request.max_tokens", "4096"},
      {"gen_ai.response.id", "msg_1"},
      {"gen_ai.response.model", "claude-opus-5"},
      {"gen_ai.response.finish_reasons", "[tool_use]"},
      {"gen_ai.usage.input_tokens", "147"},
      {"gen_ai.usage.output_tokens", "3"},
      {"gen_ai.usage.cache_read.input_tokens", "7"},
      {"gen_ai.usage.cache_creation.input_tokens", "40"},
      {"server.address", "api.example"},
      {"server.port", "443"},
  };
  EXPECT_EQ(firstCall.attributes, wantFirstCall);
  EXPECT_EQ(secondCall.attribute("gen_ai.response.id"), "msg_2");
  EXPECT_EQ(secondCall.attribute("gen_ai.response.finish_reasons"), "[end_turn]");
  EXPECT_EQ(secondCall.attribute("gen_ai.usage.input_tokens"), "167");
  EXPECT_TRUE(firstCall.events.empty());
  const std::map<std::string, std::string> wantTool = {
      {"gen_ai.operation.name", "execute_tool"},
      {"gen_ai.tool.name", "get_status"},
      {"gen_ai.tool.call.id", "toolu_A"},
      {"gen_ai.tool.type", "function"},
  };
  EXPECT_EQ(tool.attributes, wantTool);

  // What was asked, answered and looked up stays out of the traces.
  for (const testkit::RecordedRequest& request : collector_.requests()) {
    EXPECT_EQ(request.body.find("SECRET"), std::string::npos) << request.body;
    EXPECT_EQ(request.body.find("All good"), std::string::npos) << request.body;
  }
}

TEST_F(TraceExportTest, AFailedCallOrToolIsAnErrorSpanWithItsType) {
  ASSERT_NO_FATAL_FAILURE(startExporter(options()));
  fakes_.model.replies.push_back(
      {.events = testkit::toolUseAnswer({}, {ToolUseScript{"toolu_X", "no_such", {}}})});
  fakes_.model.replies.push_back({.events = testkit::textAnswer({"par", "tial"}), .cutAfter = 3});
  ASSERT_FALSE(turn("t9", "hello"));
  const std::vector<ExportedSpan> spans = waitForSpans(4);
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[1].name, "execute_tool no_such");
  EXPECT_EQ(spans[1].statusCode, 2);
  EXPECT_EQ(spans[1].attribute("error.type"), "_OTHER");
  EXPECT_EQ(spans[2].statusCode, 2) << "the cut call";
  EXPECT_EQ(spans[2].attribute("error.type"), "_OTHER");
  EXPECT_EQ(spans[2].attribute("gen_ai.usage.output_tokens"), "1") << "what it reported";
  EXPECT_EQ(spans[3].name, "invoke_agent anthropic");
  EXPECT_EQ(spans[3].statusCode, 2);
  EXPECT_EQ(spans[0].statusCode, 0) << "the first call answered";
}

// A call's retries are events of its span, at the time each was sent again.
TEST_F(TraceExportTest, RetriesAreEventsOfTheirCall) {
  ASSERT_NO_FATAL_FAILURE(startExporter(options()));
  modelCallReport call;
  call.requestModel = "claude-opus-5";
  call.status = 200;
  call.duration = 3s;
  call.retries = {{.at = 1s, .status = 529}, {.at = 2s, .status = 0}};
  loop_.call([&] { tracer_->modelCallEnded(call); });
  const std::vector<ExportedSpan> spans = waitForSpans(1);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].parentSpanId, "") << "a call of no known turn starts a trace";
  EXPECT_EQ(spans[0].attribute("http.request.resend_count"), "2");
  ASSERT_EQ(spans[0].events.size(), 2u);
  EXPECT_EQ(spans[0].events[0].name, "retry");
  EXPECT_EQ(spans[0].events[0].timeUnixNano, spans[0].startTimeUnixNano + 1'000'000'000u);
  EXPECT_EQ(spans[0].events[0].attributes,
            (std::map<std::string, std::string>{{"http.response.status_code", "529"}}));
  EXPECT_EQ(spans[0].events[1].attributes,
            (std::map<std::string, std::string>{{"error.type", "transport"}}));
  EXPECT_EQ(spans[0].endTimeUnixNano - spans[0].startTimeUnixNano, 3'000'000'000u);
}

TEST_F(TraceExportTest, ABatchRefusedForAWhileArrivesOnce) {
  collector_.script({CollectorAnswer{.status = 503, .headers = {{"Retry-After", "0"}}},
                     CollectorAnswer{.status = 429}});
  // The turn's four spans go as one batch.
  spanExporter::Options opts = options();
  opts.batchSize = 4;
  opts.interval = std::chrono::hours(1);
  ASSERT_NO_FATAL_FAILURE(startExporter(opts));
  scriptToolTurn();
  ASSERT_TRUE(turn("t1", "status?"));
  const std::vector<ExportedSpan> spans = waitForSpans(4 * 3);
  const std::vector<testkit::RecordedRequest> requests = collector_.requests();
  ASSERT_GE(requests.size(), 3u);
  // The same batch three times, the last accepted; nothing was lost.
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[2].body, requests[0].body);
  std::multiset<std::string> accepted;
  for (std::size_t i = 2; i < requests.size(); ++i) {
    tv::Result<testkit::ExportedTraces> traces = testkit::checkTraceExport(requests[i].body);
    ASSERT_TRUE(traces);
    for (const ExportedSpan& span : traces->spans) accepted.insert(span.spanId);
  }
  EXPECT_EQ(accepted.size(), 4u);
  EXPECT_EQ(std::set<std::string>(accepted.begin(), accepted.end()).size(), 4u)
      << "each span accepted once";
  EXPECT_EQ(dropped(), 0u);
}

TEST_F(TraceExportTest, ABatchRefusedForGoodIsDroppedCountedAndLoggedOnce) {
  testkit::LogCapture log;
  collector_.script({CollectorAnswer{.status = 400}, CollectorAnswer{.status = 400}});
  spanExporter::Options opts = options();
  opts.batchSize = 1;
  ASSERT_NO_FATAL_FAILURE(startExporter(opts));
  scriptToolTurn();
  ASSERT_TRUE(turn("t1", "status?"));
  // Two refused at once, never again; the other two arrive.
  ASSERT_TRUE(collector_.waitForRequests(4, kWait));
  ASSERT_TRUE(log.waitForLine("svc: traces: exporting again", kWait));
  EXPECT_EQ(dropped(), 2u);
  const std::string refused = tv::concat("svc: traces: export failed, 1 spans dropped: POST ",
                                         collector_.endpoint(), "/v1/traces: status 400");
  EXPECT_EQ(log.linesStartingWith("svc: traces: export failed").size(), 1u);
  EXPECT_TRUE(log.waitForLine(refused, kWait));
}

// The collector takes the first request and never answers it: the turns go
// on as if it were not there, their spans fill the queue and the rest are
// dropped and counted.
TEST_F(TraceExportTest, ACollectorThatNeverAnswersCostsTheTurnsNothing) {
  collector_.script({CollectorAnswer{.never = true}});
  spanExporter::Options opts = options();
  opts.queueLimit = 6;
  opts.batchSize = 2;
  opts.exportTimeout = std::chrono::hours(1);
  ASSERT_NO_FATAL_FAILURE(startExporter(opts));
  constexpr int kTurns = 10;
  for (int i = 0; i < kTurns; ++i) {
    fakes_.model.replies.push_back({.events = testkit::textAnswer({"Hi."})});
    ASSERT_TRUE(turn(tv::concat("t", i), "hello")) << i;
  }
  ASSERT_TRUE(collector_.waitForRequests(1, kWait));
  // Two spans a turn; the queue holds 6, of which 2 are the batch in flight.
  EXPECT_EQ(collector_.requests().size(), 1u) << "one export at a time";
  EXPECT_EQ(dropped(), 2u * kTurns - 6);
  EXPECT_EQ(loop_.call([&] { return exporter_->queued(); }), 6u);
}

TEST(TraceURL, IsV1TracesBelowTheEndpointsPath) {
  EXPECT_EQ(traceURL("http://collector:4318"), "http://collector:4318/v1/traces");
  EXPECT_EQ(traceURL("http://collector:4318/"), "http://collector:4318/v1/traces");
  EXPECT_EQ(traceURL("https://gw.example/otlp"), "https://gw.example/otlp/v1/traces");
}

TEST(ModelServer, IsTheHostAndPortOfTheEndpoint) {
  struct Case {
    const char* url;
    const char* address;
    std::int64_t port;
  };
  const Case cases[] = {
      {"https://api.anthropic.com/v1/messages", "api.anthropic.com", 443},
      {"http://127.0.0.1:8090/v1/messages", "127.0.0.1", 8090},
      {"http://gw.example/llm/v1/messages", "gw.example", 80},
      {"not a url", "", 0},
  };
  for (const Case& c : cases) {
    const modelServer server = modelServerOf(c.url);
    EXPECT_EQ(server.address, c.address) << c.url;
    EXPECT_EQ(server.port, c.port) << c.url;
  }
}

}  // namespace
}  // namespace anthropic
