// The service binary as a user runs it: the command line, the exit
// statuses, the start, stop and fatal log lines, and the stop on SIGINT and
// SIGTERM. Each test runs the real binary in its own scratch directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/strings.hpp"
#include "support/scratch.hpp"
#include "support/service_process.hpp"
#include "testkit/servers/hub.hpp"
#include "testkit/servers/rest.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::logLines;
using testsupport::serviceOptions;
using testsupport::TempDir;

const std::string kUsage =
    "Usage of anthropic:\n"
    "  -config string\n"
    "    \tpath to anthropic config YAML (default \"services/anthropic/config.yml\")\n";

const std::string kStartedAnthropic = "anthropic: starting \xe2\x80\x94 name=anthropic";

// A hub that answers the service's start-up (its REST side with the sample
// data, its bus greeting every connection), and the model key the service
// needs, so that a started service runs until it is told to stop.
class RunningHub {
 public:
  RunningHub() : hub_(testkit::FakeHub::Options{.http = rest_.handler()}) {
    env_.set("ANTHROPIC_API_KEY", "sk-test");
  }
  // The hub's REST side, to script its answers.
  testkit::FakeRest& rest() { return rest_; }
  // The configuration line that points the service at this hub.
  std::string urlLine() const { return tv::concat("tradevane_ws_url: ", hub_.busURL(), "\n"); }

 private:
  testsupport::ScopedEnv env_;
  testkit::FakeRest rest_;
  testkit::FakeHub hub_;
};

TEST(ProcessEntry, HelpPrintsTheUsageAndExitsZero) {
  TempDir dir;
  for (const char* option : {"-h", "-help", "--help", "--h"}) {
    Child service(serviceOptions({option}, dir.path()));
    EXPECT_EQ(service.waitForExit(), 0) << option;
    EXPECT_EQ(service.output(), kUsage) << option;
  }
}

TEST(ProcessEntry, ABadCommandLinePrintsTheErrorAndUsageAndExitsTwo) {
  TempDir dir;
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-config", "a.yml", "-x"}, "flag provided but not defined: -x"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"---config=a.yml"}, "bad flag syntax: ---config=a.yml"},
      {{"-=a.yml"}, "bad flag syntax: -=a.yml"},
  };
  for (const Case& c : cases) {
    Child service(serviceOptions(c.arguments, dir.path()));
    EXPECT_EQ(service.waitForExit(), 2) << c.error;
    EXPECT_EQ(service.output(), c.error + "\n" + kUsage);
  }
}

TEST(ProcessEntry, AConfigurationThatCannotBeLoadedIsFatal) {
  TempDir dir;
  dir.write("bad.yml", "name: desk\nreconnect_base_ms: soon\n");
  Child service(serviceOptions({"-config", "bad.yml"}, dir.path()));
  EXPECT_EQ(service.waitForExit(), 1);
  const std::vector<std::string> lines = logLines(service.output());
  ASSERT_EQ(lines.size(), 1u) << service.output();
  EXPECT_TRUE(lines[0].starts_with("anthropic: config: ")) << lines[0];
  EXPECT_NE(lines[0].find("line 2"), std::string::npos) << lines[0];
}

TEST(ProcessEntry, StopsOnSignalWithTheStopLineAndStatusZero) {
  TempDir dir;
  RunningHub hub;
  const std::string path = dir.write("agent.yml", "name: desk-agent\n" + hub.urlLine());
  struct Case {
    std::vector<std::string> arguments;
    int signal;
    int count;
  };
  const Case cases[] = {
      {{"-config=" + path}, SIGINT, 1},
      {{"--config", path}, SIGTERM, 1},
      {{"--config=" + path}, SIGINT, 3},
      {{"-config", path}, SIGTERM, 2},
  };
  for (const Case& c : cases) {
    Child service(serviceOptions(c.arguments, dir.path()));
    ASSERT_TRUE(service.waitForOutput("name=desk-agent\n")) << service.output();
    ASSERT_TRUE(service.waitForSignalHook()) << "no signal hook after the start line";
    // Later signals arrive while the service stops and change nothing.
    ASSERT_TRUE(service.waitForOutput("tradevane: connected")) << service.output();
    for (int i = 0; i < c.count; ++i) service.signal(c.signal);
    EXPECT_EQ(service.waitForExit(), 0) << strsignal(c.signal) << " x" << c.count;
    const std::vector<std::string> lines = logLines(service.output());
    ASSERT_EQ(lines.size(), 4u) << service.output();
    EXPECT_EQ(lines.front(), "anthropic: starting \xe2\x80\x94 name=desk-agent");
    EXPECT_EQ(lines.back(), "anthropic: stopped");
  }
}

TEST(ProcessEntry, ASignalDuringTheStartEndsItAsAFailedStart) {
  TempDir dir;
  RunningHub hub;
  hub.rest().answer("GET", "/admin/agent-providers", {.delay = testkit::kNeverAnswer});
  Child service(serviceOptions({"-config", dir.write("agent.yml", hub.urlLine())}, dir.path()));
  ASSERT_TRUE(service.waitForOutput(kStartedAnthropic + "\n")) << service.output();
  ASSERT_TRUE(service.waitForSignalHook());
  service.signal(SIGINT);
  EXPECT_EQ(service.waitForExit(), 1);
  const std::vector<std::string> lines = logLines(service.output());
  ASSERT_EQ(lines.size(), 2u) << service.output();
  EXPECT_TRUE(lines[1].starts_with("anthropic: fetch default system prompt: GET ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(": context canceled")) << lines[1];
}

TEST(ProcessEntry, ArgumentsAfterTheOptionsAreIgnored) {
  TempDir dir;
  RunningHub hub;
  const std::string path = dir.write("agent.yml", "name: desk-agent\n" + hub.urlLine());
  // Without -config the service reads services/anthropic/config.yml.
  std::filesystem::create_directories(dir.path() / "services" / "anthropic");
  dir.write("services/anthropic/config.yml", hub.urlLine());
  struct Case {
    std::vector<std::string> arguments;
    std::string startLine;
  };
  const Case cases[] = {
      {{"-config=" + path, "extra", "-x"}, "anthropic: starting \xe2\x80\x94 name=desk-agent"},
      {{"extra", "-config=" + path}, kStartedAnthropic},
      {{"--", "-x"}, kStartedAnthropic},
      {{"-", "-x"}, kStartedAnthropic},
  };
  for (const Case& c : cases) {
    Child service(serviceOptions(c.arguments, dir.path()));
    ASSERT_TRUE(service.waitForOutput("tradevane: connected")) << service.output();
    service.signal(SIGTERM);
    EXPECT_EQ(service.waitForExit(), 0);
    const std::vector<std::string> lines = logLines(service.output());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.startLine) << c.arguments.front();
  }
}

TEST(ProcessEntry, WithoutAConfigurationFileItStartsWithTheDefaults) {
  TempDir dir;
  // The default path is relative to the working directory, where no file
  // is: the defaults name the service "anthropic" and look for the hub on
  // 127.0.0.1:8080, which normally does not answer (a developer's own hub
  // may, and the service then runs until it is stopped).
  Child service(serviceOptions({}, dir.path()));
  ASSERT_TRUE(service.waitForOutput(kStartedAnthropic + "\n")) << service.output();
  ASSERT_TRUE(service.waitForLines(2)) << service.output();
  const std::vector<std::string> lines = logLines(service.output());
  EXPECT_EQ(lines.front(), kStartedAnthropic);
  if (lines[1].starts_with("anthropic: fetch default system prompt: ")) {
    EXPECT_NE(lines[1].find("127.0.0.1:8080"), std::string::npos) << lines[1];
    EXPECT_EQ(service.waitForExit(), 1);
  } else {
    service.signal(SIGTERM);
    EXPECT_EQ(service.waitForExit(), 0);
  }
}

TEST(ProcessEntry, TheNameFallbackWarningComesBeforeTheStartLine) {
  TempDir dir;
  const std::filesystem::path workdir = dir.path() / "desk7";
  RunningHub hub;
  std::filesystem::create_directories(workdir / "services" / "anthropic");
  std::ofstream(workdir / "services" / "anthropic" / "config.yml") << "name: \"\"\n"
                                                                   << hub.urlLine();
  Child service(serviceOptions({}, workdir));
  ASSERT_TRUE(service.waitForOutput("tradevane: connected")) << service.output();
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(), 0);
  const std::vector<std::string> lines = logLines(service.output());
  ASSERT_GE(lines.size(), 3u) << service.output();
  EXPECT_EQ(lines[0],
            "config: no `name:` set; falling back to \"desk7\" (working directory) "
            "\xe2\x80\x94 set `name: desk7` in config.yml");
  EXPECT_EQ(lines[1], "anthropic: starting \xe2\x80\x94 name=desk7");
  EXPECT_EQ(lines.back(), "anthropic: stopped");
}

}  // namespace
