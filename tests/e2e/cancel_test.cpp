// The stop of an answer as a trader meets it: the real service binary and
// the real chat in a terminal, over the development hub, against the fake
// model. Ctrl-C while the answer streams ends the turn at the model (its
// connection closes), the chat prompts again, and the next question's
// history holds the part of the answer the trader saw.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/strings.hpp"
#include "support/paths.hpp"
#include "support/scratch.hpp"
#include "support/service_process.hpp"
#include "testkit/servers/devhub.hpp"
#include "testkit/servers/model.hpp"

namespace {

using namespace std::chrono_literals;
using testkit::StreamReply;
using testsupport::Child;

constexpr auto kBound = 10s;

// The development hub, with a wait for a line of its log.
class LoggedHub {
 public:
  LoggedHub()
      : hub_([this](std::string_view line) {
          {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
          }
          changed_.notify_all();
        }) {
    tv::Result<void> listening = hub_.listen();
    EXPECT_TRUE(listening) << listening.error().message();
  }

  testkit::DevHub& hub() { return hub_; }

  bool waitForLineWith(std::string_view text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] {
      for (const std::string& line : lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  testkit::DevHub hub_;  // last: its thread calls the log until it goes
};

TEST(CancelEndToEnd, CtrlCInTheChatEndsTheTurnAtTheModelAndTheNextQuestionSeesWhatWasShown) {
  testkit::FakeModel model;
  // The first answer stops after two fragments and keeps its connection
  // open, as a model still writing does.
  model.script({StreamReply{.events = testkit::textAnswer({"Once ", "upon ", "a time."}),
                            .end = testkit::StreamEnd::stall,
                            .endAfter = 5},
                StreamReply{.events = testkit::textAnswer({"The end."})}});
  LoggedHub hub;
  testsupport::ScopedEnv env;
  env.set("ANTHROPIC_API_KEY", "sk-test");
  env.set("ANTHROPIC_BASE_URL", model.baseURL());
  testsupport::TempDir dir;
  const std::string config =
      dir.write("agent.yml", tv::concat("tradevane_ws_url: ", hub.hub().busURL(),
                                        "\nreconnect_base_ms: 20\nreconnect_max_ms: 100\n"));
  Child service(testsupport::serviceOptions({"-config", config}, dir.path()));
  ASSERT_TRUE(hub.waitForLineWith("sub agent.anthropic.>")) << service.output();

  Child chat({.argv = {testsupport::kChatBinary, "--hub", hub.hub().busURL(), "--thread", "t1"},
              .terminal = true});
  ASSERT_TRUE(hub.waitForLineWith("sub changes.service.anthropic.>")) << chat.output();
  ASSERT_TRUE(chat.waitForOutput("you> ", kBound)) << chat.output();
  chat.write("tell me a story\n");
  ASSERT_TRUE(chat.waitForOutput("anthropic> Once upon ", kBound)) << chat.output();

  chat.write("\x03");
  EXPECT_TRUE(model.waitForFinishedReplies(1, kBound)) << "the model's connection stayed open";
  ASSERT_TRUE(chat.waitForOutput("[answer stopped]\r\nyou> ", kBound)) << chat.output();
  ASSERT_TRUE(service.waitForOutput("anthropic: turn t1: turn cancelled\n", kBound))
      << service.output();

  chat.write("and then?\n");
  ASSERT_TRUE(chat.waitForOutput("anthropic> The end.\r\nyou> ", kBound)) << chat.output();
  const std::vector<testkit::RecordedRequest> calls = model.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(
      calls[1].body.find(
          R"("messages":[{"role":"user","content":[{"type":"text","text":"tell me a story"}]},)"
          R"({"role":"assistant","content":[{"type":"text","text":"Once upon "}]},)"
          R"({"role":"user","content":[{"type":"text","text":"and then?"}]}])"),
      std::string::npos)
      << calls[1].body;
  EXPECT_EQ(chat.output().find("turn cancelled"), std::string::npos)
      << "the stopped answer's end was shown: " << chat.output();

  chat.endInput();
  EXPECT_EQ(chat.waitForExit(kBound), 0);
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(kBound), 0);
  EXPECT_EQ(testsupport::logLines(service.output()).back(), "anthropic: stopped");
}

}  // namespace
