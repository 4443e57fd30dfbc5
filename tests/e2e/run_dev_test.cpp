// `make run`'s script as a newcomer meets it: in a terminal, a question
// typed into the chat gets a tool call and an answer from the service and
// the demo model; leaving the chat stops every program it started; and a
// port already taken is a clear message, not a hang.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "lib/base/strings.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"
#include "support/scratch.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::TempDir;

// A listening socket on 127.0.0.1 and a port the system picked.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { close(); }

  int port() const { return port_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

// The script, from the repository root, with the test build's programs and
// a configuration whose hub listens on `port`.
Child runDev(const TempDir& dir, int port, Child::Options options) {
  const std::string config =
      dir.write("config.yml", tv::concat("name: anthropic\ntradevane_ws_url: ws://127.0.0.1:", port,
                                         "/ws\nreconnect_base_ms: 100\n"));
  options.argv = {tv::concat(testsupport::kSourceDir, "/scripts/run-dev"), testsupport::kBuildDir,
                  config};
  // Each run keeps its logs in its own folder: tests run side by side.
  options.set.emplace_back("RUN_DIR", (dir.path() / "run").string());
  options.workdir = testsupport::kSourceDir;
  return Child(std::move(options));
}

TEST(RunDev, APortAlreadyTakenIsAClearMessage) {
  TempDir dir;
  Listener taken;
  // With a model key set the script needs no demo model, and stops at the hub.
  Child script = runDev(dir, taken.port(), {.set = {{"ANTHROPIC_API_KEY", "unused"}}});
  EXPECT_EQ(script.waitForExit(20s), 1);
  EXPECT_NE(script.output().find(tv::concat("run-dev: the development hub cannot listen on ",
                                            "127.0.0.1:", taken.port(), ": hub: listen ")),
            std::string::npos)
      << script.output();
  EXPECT_NE(script.output().find("in use"), std::string::npos) << script.output();
}

TEST(RunDev, AQuestionInTheTerminalGetsAToolCallAndAnAnswerAndLeavingStopsAll) {
  if (!std::filesystem::exists(tv::concat(testsupport::kTestkitDir, "/model"))) {
    GTEST_SKIP() << "the demo model program is not built here";
  }
  TempDir dir;
  Listener reserved;  // a free port for the hub, released just before the start
  const int port = reserved.port();
  reserved.close();
  Child script = runDev(dir, port,
                        {.set = {{"MODEL_PACE_MS", "1"}},
                         .unset = {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "TRADEVANE_API_KEY",
                                   "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"},
                         .terminal = true});

  ASSERT_TRUE(script.waitForOutput("you> ", 60s))
      << "no prompt: the service did not connect; output:\n"
      << script.output();
  const std::size_t asked = script.output().size();
  script.write("what are my positions?\n");
  ASSERT_TRUE(script.waitForOutput("[tool get_positions]\r\n", 60s, asked)) << script.output();
  const std::size_t toolLine = script.output().find("[tool get_positions]", asked);
  ASSERT_TRUE(script.waitForOutput("anthropic> ", 60s, toolLine)) << script.output();
  ASSERT_TRUE(script.waitForOutput("you> ", 60s, toolLine)) << "the answer did not end:\n"
                                                            << script.output();
  const std::size_t answer = script.output().find("anthropic> ", toolLine) + 11;
  const std::size_t prompt = script.output().find("you> ", toolLine);
  EXPECT_LT(answer + 2, prompt) << "an empty answer:\n" << script.output();

  script.endInput();
  EXPECT_EQ(script.waitForExit(30s), 0) << script.output();
  // The script waits for what it stops; a program killed at the last moment
  // may take a moment more to go.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!testsupport::sessionMembers(script.pid()).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(testsupport::sessionMembers(script.pid()).empty())
      << "programs left behind by the script; output:\n"
      << script.output();
}

// Ctrl-C in the terminal reaches the script and the chat alike: the chat
// stops the streaming answer and goes on, and so does the script, which
// ends as usual once the chat has left.
TEST(RunDev, CtrlCStopsAnAnswerAndTheSessionGoesOn) {
  if (!std::filesystem::exists(tv::concat(testsupport::kTestkitDir, "/model"))) {
    GTEST_SKIP() << "the demo model program is not built here";
  }
  // The port is free when picked, but another program may take it before
  // the hub binds it; the script then says so at once, and another is picked.
  for (int attempt = 1;; ++attempt) {
    TempDir dir;
    Listener reserved;
    const int port = reserved.port();
    reserved.close();
    // A fragment every 200 ms: the answer streams for seconds.
    Child script = runDev(dir, port,
                          {.set = {{"MODEL_PACE_MS", "200"}},
                           .unset = {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "TRADEVANE_API_KEY",
                                     "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"},
                           .terminal = true});
    if (!script.waitForOutput("you> ", 60s)) {
      if (attempt < 3 && script.output().find("cannot listen on") != std::string::npos) continue;
      FAIL() << script.output();
    }
    const std::size_t asked = script.output().size();
    script.write("what are my positions?\n");
    ASSERT_TRUE(script.waitForOutput("anthropic> ", 60s, asked)) << script.output();
    script.write("\x03");
    ASSERT_TRUE(script.waitForOutput("[answer stopped]\r\nyou> ", 60s, asked)) << script.output();

    script.endInput();
    EXPECT_EQ(script.waitForExit(30s), 0) << script.output();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!testsupport::sessionMembers(script.pid()).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(testsupport::sessionMembers(script.pid()).empty())
        << "programs left behind by the script; output:\n"
        << script.output();
    return;
  }
}

}  // namespace
