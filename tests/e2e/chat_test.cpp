// The chat and the development hub as programs, as `make run` starts them:
// the hub's listening line, its stop and a port already taken; the chat's
// requests as a service receives them, and the answers it prints from the
// service's stream events. The test plays the service on the bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "cmd/anthropic/wire.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/websocket.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"
#include "testkit/fixtures/pattern.hpp"
#include "testkit/fixtures/run_for.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using anthropic::Envelope;
using testsupport::Child;

// Bounds each single wait or exchange rather than a whole test, so a test with several waits may
// take a multiple of it.
constexpr auto kBound = 10s;

// The hub program on a port the system picks.
class HubProgram {
 public:
  HubProgram()
      : child_(
            {.argv = {tv::concat(testsupport::kTestkitDir, "/hub"), "--listen", "127.0.0.1:0"}}) {
    if (!child_.waitForOutput("/ws\n", kBound)) {
      ADD_FAILURE() << "the hub did not report its address: " << child_.output();
      return;
    }
    const testkit::Pattern line(R"(^hub: listening on (ws://127\.0\.0\.1:(\d+)/ws)\n)");
    const std::optional<testkit::Pattern::Captures> match = line.search(child_.output());
    if (!match) {
      ADD_FAILURE() << "unexpected first line: " << child_.output();
      return;
    }
    url_ = (*match)[1];
    port_ = (*match)[2];
  }

  const std::string& url() const { return url_; }
  const std::string& port() const { return port_; }
  Child& child() { return child_; }

 private:
  Child child_;
  std::string url_;
  std::string port_;
};

// The agent service as the chat sees it: a member subscribed to its request
// topics that publishes stream events.
class FakeService {
 public:
  // Returns only once the subscription has been written, so a test that builds this before
  // starting the chat has it sent ahead of the chat's first request. The acknowledgement has to be
  // read here, or the first readEnvelope() of a test would return it in place of a request. Any
  // failure throws, which ends the test.
  explicit FakeService(const std::string& url) {
    const tv::net::Headers headers = {{"X-Service-Name", "anthropic"}};
    auto ws = run(tv::net::dialWebSocket(ctx_, url, headers));
    if (!ws) throw std::runtime_error("dial: " + ws.error().message());
    ws_.emplace(std::move(*ws));
    if (readEnvelope().Type != "control.ack") throw std::runtime_error("no control.ack");
    write(R"({"cmd":"sub","topic":"agent.anthropic.>"})");
  }

  Envelope readEnvelope() {
    auto message = run(ws_->read());
    if (!message) throw std::runtime_error("read: " + message.error().message());
    auto envelope = anthropic::decodeEnvelope(*message);
    if (!envelope) throw std::runtime_error("decode: " + envelope.error().message());
    return *envelope;
  }

  // Publishes one stream event (the JSON of an agentStreamEvent) of a thread.
  void emit(const std::string& thread, const std::string& event) {
    // Both arguments are spliced in unescaped, so `event` must already be valid JSON. The three
    // closing braces end the payload, the body and the command.
    write(tv::concat(R"({"cmd":"pub","body":{"id":"e","type":"changes","version":"1.1","ts":1,)",
                     R"("source":"anthropic","topic":"changes.service.anthropic.)", thread,
                     R"(","payload":{"data":)", event, "}}}"));
  }

 private:
  void write(const std::string& text) {
    auto sent = run(ws_->writeText(text));
    if (!sent) throw std::runtime_error("write: " + sent.error().message());
  }

  // Drives loop_ until the task finishes or kBound passes. Nothing else here runs the loop, so the
  // socket makes progress only inside such a call.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out = testkit::runFor(loop_, std::move(task), kBound);
    if (!out) throw std::runtime_error("no answer within the bound");
    return std::move(*out);
  }

  // Declared first and so destroyed last: ctx_ is built from its executor and ws_ works on it.
  asio::io_context loop_;
  tv::Context ctx_ = tv::Context::background(loop_.get_executor());
  std::optional<tv::net::WebSocket> ws_;
};

std::string threadOf(const Envelope& request) {
  // "agent.anthropic.t7" gives "t7". Without a dot, rfind's npos plus one wraps to 0 and the whole
  // topic comes back.
  return request.Topic.substr(request.Topic.rfind('.') + 1);
}

TEST(HubProgram, ListensUntilSIGTERMAndRefusesAPortAlreadyTaken) {
  HubProgram hub;
  ASSERT_FALSE(hub.port().empty());

  Child second({.argv = {tv::concat(testsupport::kTestkitDir, "/hub"), "--listen",
                         "127.0.0.1:" + hub.port()}});
  EXPECT_EQ(second.waitForExit(kBound), 1);
  EXPECT_NE(second.output().find("hub: listen 127.0.0.1:" + hub.port() + ": "), std::string::npos)
      << second.output();
  EXPECT_NE(second.output().find("in use"), std::string::npos) << second.output();

  hub.child().signal(SIGTERM);
  EXPECT_EQ(hub.child().waitForExit(kBound), 0);
}

TEST(Chat, SendsEachLineAsARequestAndPrintsTheStreamedAnswer) {
  HubProgram hub;
  FakeService service(hub.url());
  Child chat({.argv = {testsupport::kChatBinary, "--hub", hub.url()}});

  chat.write("what are my positions?\n");
  const Envelope request = service.readEnvelope();
  EXPECT_EQ(request.Type, "agent.request");
  EXPECT_EQ(request.Version, "1.1");
  EXPECT_EQ(request.Source, "chat");
  EXPECT_EQ(request.ID.size(), 20u);
  EXPECT_GT(request.TS, 0);
  EXPECT_EQ(request.Payload.text, R"({"text":"what are my positions?"})");
  const std::string thread = threadOf(request);
  EXPECT_EQ(request.Topic, "agent.anthropic." + thread);

  service.emit("another-thread", R"({"type":"text_delta","text":"not for this chat"})");
  service.emit(thread, R"({"type":"tool_call","tool_name":"get_positions"})");
  service.emit(thread, R"({"type":"text_delta","text":"You hold "})");
  service.emit(thread, R"({"type":"text_delta","text":"0.25 BTC-USD."})");
  service.emit(thread, R"({"type":"end"})");
  ASSERT_TRUE(chat.waitForOutput("BTC-USD.\n", kBound)) << chat.output();

  chat.write("and now?\n");
  const Envelope second = service.readEnvelope();
  EXPECT_EQ(second.Topic, request.Topic) << "one thread for the whole session";
  EXPECT_NE(second.ID, request.ID);
  EXPECT_EQ(second.Payload.text, R"({"text":"and now?"})");
  service.emit(thread, R"({"type":"text_delta","text":"Let me"})");
  service.emit(thread, R"({"type":"error","error":"model: overloaded"})");
  ASSERT_TRUE(chat.waitForOutput("overloaded\n", kBound)) << chat.output();

  chat.endInput();
  EXPECT_EQ(chat.waitForExit(kBound), 0);
  const std::string printed =
      chat.output().substr(chat.output().find('\n') + 1);  // past the banner
  EXPECT_EQ(printed,
            "[tool get_positions]\n"
            "anthropic> You hold 0.25 BTC-USD.\n"
            "anthropic> Let me\n"
            "error: model: overloaded\n");
  EXPECT_NE(chat.output().find("chat: thread " + thread + " with anthropic on " + hub.url()),
            std::string::npos)
      << chat.output();
}

// An answer, a tool name or an error may hold escape sequences (to recolour,
// clear the screen, retitle the window): the chat shows them escaped.
TEST(Chat, PrintsControlCharactersEscaped) {
  HubProgram hub;
  FakeService service(hub.url());
  Child chat({.argv = {testsupport::kChatBinary, "--hub", hub.url()}});

  chat.write("hi\n");
  const std::string thread = threadOf(service.readEnvelope());
  service.emit(thread, R"({"type":"tool_call","tool_name":"get\u001b[2Jpositions"})");
  service.emit(
      thread,
      R"({"type":"text_delta","text":"\u001b]0;owned\u0007red\u001b[31m\r\tok\u00e9\u009b1m\n"})");
  service.emit(thread, R"({"type":"error","error":"bad\u0000\u007f"})");
  ASSERT_TRUE(chat.waitForOutput("\\x7f\n", kBound)) << chat.output();

  chat.endInput();
  EXPECT_EQ(chat.waitForExit(kBound), 0);
  const std::string printed = chat.output().substr(chat.output().find('\n') + 1);
  EXPECT_EQ(printed,
            "[tool get\\x1b[2Jpositions]\n"
            "anthropic> \\x1b]0;owned\\x07red\\x1b[31m\\x0d\tok\u00e9\\u009b1m\n"
            "error: bad\\x00\\x7f\n");
}

// In a terminal, Ctrl-C while an answer streams stops that answer: the chat
// sends the thread's cancel, says so and prompts again, and what the service
// still sends of the stopped answer is not shown. Ctrl-C at the prompt
// leaves.
TEST(Chat, CtrlCStopsAStreamingAnswerAndLeavesAtThePrompt) {
  HubProgram hub;
  FakeService service(hub.url());
  Child chat({.argv = {testsupport::kChatBinary, "--hub", hub.url()}, .terminal = true});
  ASSERT_TRUE(chat.waitForOutput("you> ", kBound)) << chat.output();

  chat.write("a long answer, please\n");
  const Envelope request = service.readEnvelope();
  const std::string thread = threadOf(request);
  service.emit(thread, R"({"type":"text_delta","text":"Once upon"})");
  ASSERT_TRUE(chat.waitForOutput("Once upon", kBound)) << chat.output();
  chat.write("\x03");
  const Envelope cancel = service.readEnvelope();
  EXPECT_EQ(cancel.Type, "agent.cancel");
  EXPECT_EQ(cancel.Topic, request.Topic);
  EXPECT_EQ(cancel.Source, "chat");
  EXPECT_EQ(cancel.Payload.text, "null");
  ASSERT_TRUE(chat.waitForOutput("[answer stopped]\r\nyou> ", kBound)) << chat.output();

  // The rest of the stopped answer, then the next one.
  service.emit(thread, R"({"type":"text_delta","text":" a time"})");
  service.emit(thread, R"({"type":"error","error":"turn cancelled"})");
  chat.write("and now?\n");
  const Envelope next = service.readEnvelope();
  EXPECT_EQ(next.Type, "agent.request");
  EXPECT_EQ(next.Payload.text, R"({"text":"and now?"})");
  service.emit(thread, R"({"type":"text_delta","text":"Short."})");
  service.emit(thread, R"({"type":"end"})");
  ASSERT_TRUE(chat.waitForOutput("Short.\r\nyou> ", kBound)) << chat.output();

  chat.write("\x03");
  EXPECT_EQ(chat.waitForExit(kBound), 0) << chat.output();
  EXPECT_EQ(chat.output().find(" a time"), std::string::npos) << chat.output();
  EXPECT_EQ(chat.output().find("turn cancelled"), std::string::npos) << chat.output();
}

TEST(Chat, AHubItCannotJoinEndsItWithStatusOne) {
  std::string port;
  {
    HubProgram hub;  // a port that was free a moment ago and is closed again
    port = hub.port();
    hub.child().signal(SIGTERM);
    ASSERT_EQ(hub.child().waitForExit(kBound), 0);
  }
  const std::string url = "ws://127.0.0.1:" + port + "/ws";
  Child chat({.argv = {testsupport::kChatBinary, "--hub", url}});
  EXPECT_EQ(chat.waitForExit(kBound), 1);
  EXPECT_NE(chat.output().find("chat: cannot join the hub at " + url + ": dial: "),
            std::string::npos)
      << chat.output();
}

}  // namespace
