// Loading the service configuration: defaults, the file, the name fallback
// with its warning, the environment overrides, and the failures that must
// stop the start instead of falling back to the defaults.
#include "cmd/anthropic/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/base/strings.hpp"
#include "support/paths.hpp"
#include "support/scratch.hpp"
#include "testkit/fixtures/pattern.hpp"

namespace anthropic {
namespace {

using testsupport::ScopedEnv;
using testsupport::ScopedWorkingDirectory;
using testsupport::StderrCapture;
using testsupport::TempDir;

// Every test starts without the two secret variables and the collector's
// address, and with an empty scratch directory.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("TRADEVANE_API_KEY");
    env_.unset("ANTHROPIC_API_KEY");
    env_.unset("OTEL_EXPORTER_OTLP_ENDPOINT");
  }

  Config loaded(const std::string& yaml) {
    tv::Result<Config> cfg = loadConfig(dir_.write("config.yml", yaml));
    EXPECT_TRUE(cfg) << yaml << ": " << cfg.error().message();
    return cfg.value_or(Config{});
  }

  ScopedEnv env_;
  TempDir dir_;
};

void expectDefaults(const Config& cfg) {
  EXPECT_EQ(cfg.TradevaneWSURL, "ws://127.0.0.1:8080/ws");
  EXPECT_EQ(cfg.TradevaneAPIKey, "");
  EXPECT_EQ(cfg.Name, "anthropic");
  EXPECT_EQ(cfg.ReconnectBaseMs, 500);
  EXPECT_EQ(cfg.ReconnectMaxMs, 30000);
  EXPECT_TRUE(cfg.AutoStart);
  EXPECT_EQ(cfg.Anthropic.APIKey, "");
  EXPECT_EQ(cfg.Anthropic.MaxTokens, 4096);
  EXPECT_EQ(cfg.Anthropic.ContextTokens, 200000);
  EXPECT_EQ(cfg.Anthropic.StreamIdleTimeoutMs, 300000);
  EXPECT_EQ(cfg.Anthropic.MaxRetries, 2);
  EXPECT_EQ(cfg.Anthropic.RetryMaxWaitMs, 8000);
  EXPECT_FALSE(cfg.Anthropic.SharedBackoff);
  EXPECT_FALSE(cfg.Anthropic.RateLimitHeaders);
  EXPECT_TRUE(cfg.Anthropic.FallbackModels.empty());
  EXPECT_EQ(cfg.Anthropic.MaxCallsInFlight, 0);
  EXPECT_EQ(cfg.Anthropic.CallMaxMs, 900000);
  EXPECT_EQ(cfg.ThreadTTLSeconds, 2592000);
  EXPECT_EQ(cfg.MaxHistoryMessages, 40);
  EXPECT_EQ(cfg.ToolCallTimeoutMs, 10000);
  EXPECT_EQ(cfg.ReplayToolMaxLimit, 500);
  EXPECT_EQ(cfg.ToolResultMaxBytes, 262144);
  EXPECT_EQ(cfg.HistoryToolResultMaxBytes, 0);
  EXPECT_EQ(cfg.MaxMessageBytes, 16777216);
  EXPECT_TRUE(cfg.Anthropic.Prices.empty());
  EXPECT_EQ(cfg.MaxSpendPerDay, 0);
  EXPECT_EQ(cfg.OTLPEndpoint, "");
  EXPECT_EQ(cfg.BusyThread, "queue");
  EXPECT_EQ(cfg.BusPingIntervalMs, 0);
  EXPECT_EQ(cfg.MaxDialsPerOrigin, 16);
  EXPECT_EQ(cfg.MaxConnectionsPerOrigin, 0);
}

TEST_F(LoadConfigTest, AMissingFileGivesTheDefaultsSilently) {
  StderrCapture log;
  tv::Result<Config> cfg = loadConfig((dir_.path() / "absent.yml").string());
  EXPECT_EQ(log.text(), "");
  ASSERT_TRUE(cfg) << cfg.error().message();
  expectDefaults(*cfg);
}

TEST_F(LoadConfigTest, AFileWithoutADocumentGivesTheDefaults) {
  for (const char* yaml : {"", "\n\n\n", "  \n\t\n", "# nothing configured yet\n"}) {
    StderrCapture log;
    Config cfg = loaded(yaml);
    EXPECT_EQ(log.text(), "");
    expectDefaults(cfg);
  }
}

TEST_F(LoadConfigTest, EveryKeyIsRead) {
  Config cfg = loaded(
      "tradevane_ws_url: wss://hub.example:9443/ws\n"
      "tradevane_api_key: hub-key\n"
      "name: desk-agent\n"
      "reconnect_base_ms: 0\n"
      "reconnect_max_ms: -5\n"
      "auto_start: false\n"
      "anthropic:\n"
      "  api_key: model-key\n"
      "  max_tokens: 100\n"
      "  context_tokens: 50000\n"
      "  stream_idle_timeout_ms: 200\n"
      "  prices:\n"
      "    claude-opus-5: {input: 5, output: 25, cache_write: 6.25, cache_read: 0.5}\n"
      "    \"claude-haiku-*\": {input: 1}\n"
      "  max_retries: 8\n"
      "  retry_max_wait_ms: 4000\n"
      "  shared_backoff: true\n"
      "  rate_limit_headers: true\n"
      "  fallback_models: [claude-sonnet-4-5, claude-haiku-4-5]\n"
      "  max_calls_in_flight: 64\n"
      "  call_max_ms: 400\n"
      "thread_ttl_seconds: 60\n"
      "max_history_messages: 3\n"
      "tool_call_timeout_ms: 25\n"
      "replay_tool_max_limit: 9\n"
      "tool_result_max_bytes: 1024\n"
      "history_tool_result_max_bytes: 512\n"
      "max_message_bytes: 2048\n"
      "max_spend_per_day: 12.5\n"
      "otlp_endpoint: http://collector:4318\n"
      "busy_thread: interrupt\n"
      "bus_ping_interval_ms: 15000\n"
      "max_dials_per_origin: 4\n"
      "max_connections_per_origin: 64\n");
  EXPECT_EQ(cfg.TradevaneWSURL, "wss://hub.example:9443/ws");
  EXPECT_EQ(cfg.TradevaneAPIKey, "hub-key");
  EXPECT_EQ(cfg.Name, "desk-agent");
  EXPECT_EQ(cfg.ReconnectBaseMs, 0);
  EXPECT_EQ(cfg.ReconnectMaxMs, -5);
  EXPECT_FALSE(cfg.AutoStart);
  EXPECT_EQ(cfg.Anthropic.APIKey, "model-key");
  EXPECT_EQ(cfg.Anthropic.MaxTokens, 100);
  EXPECT_EQ(cfg.Anthropic.ContextTokens, 50000);
  EXPECT_EQ(cfg.ThreadTTLSeconds, 60);
  EXPECT_EQ(cfg.MaxHistoryMessages, 3);
  EXPECT_EQ(cfg.ToolCallTimeoutMs, 25);
  EXPECT_EQ(cfg.ReplayToolMaxLimit, 9);
  EXPECT_EQ(cfg.Anthropic.StreamIdleTimeoutMs, 200);
  EXPECT_EQ(cfg.Anthropic.MaxRetries, 8);
  EXPECT_EQ(cfg.Anthropic.RetryMaxWaitMs, 4000);
  EXPECT_TRUE(cfg.Anthropic.SharedBackoff);
  EXPECT_TRUE(cfg.Anthropic.RateLimitHeaders);
  EXPECT_EQ(cfg.Anthropic.FallbackModels,
            (std::vector<std::string>{"claude-sonnet-4-5", "claude-haiku-4-5"}));
  EXPECT_EQ(cfg.Anthropic.MaxCallsInFlight, 64);
  EXPECT_EQ(cfg.Anthropic.CallMaxMs, 400);
  EXPECT_EQ(cfg.ToolResultMaxBytes, 1024);
  EXPECT_EQ(cfg.HistoryToolResultMaxBytes, 512);
  EXPECT_EQ(cfg.MaxMessageBytes, 2048);
  ASSERT_EQ(cfg.Anthropic.Prices.size(), 2u);
  EXPECT_EQ(cfg.Anthropic.Prices["claude-opus-5"].Output, 25);
  EXPECT_EQ(cfg.Anthropic.Prices["claude-opus-5"].CacheWrite, 6.25);
  EXPECT_EQ(cfg.Anthropic.Prices["claude-haiku-*"].Input, 1);
  EXPECT_EQ(cfg.MaxSpendPerDay, 12.5);
  EXPECT_EQ(cfg.OTLPEndpoint, "http://collector:4318");
  EXPECT_EQ(cfg.BusyThread, "interrupt");
  EXPECT_EQ(cfg.BusPingIntervalMs, 15000);
  EXPECT_EQ(cfg.MaxDialsPerOrigin, 4);
  EXPECT_EQ(cfg.MaxConnectionsPerOrigin, 64);
}

TEST_F(LoadConfigTest, BusyThreadNamesOneOfThreePolicies) {
  for (const auto& [name, policy] : {std::pair{"queue", busyThreadPolicy::queue},
                                     std::pair{"interrupt", busyThreadPolicy::interrupt},
                                     std::pair{"reject", busyThreadPolicy::reject}}) {
    const Config cfg = loaded(tv::concat("busy_thread: ", name, "\n"));
    EXPECT_EQ(busyThreadPolicyNamed(cfg.BusyThread), policy) << name;
  }
  for (const char* bad : {"Queue", "cancel", "\"\"", "1"}) {
    tv::Result<Config> cfg =
        loadConfig(dir_.write("config.yml", tv::concat("busy_thread: ", bad, "\n")));
    ASSERT_FALSE(cfg) << bad;
    EXPECT_TRUE(cfg.error().message().starts_with("busy_thread: "));
    EXPECT_TRUE(cfg.error().message().ends_with(" is not queue, interrupt or reject"))
        << cfg.error().message();
  }
}

// The collector's address as OpenTelemetry's exporters take it: the file's
// key wins over OTEL_EXPORTER_OTLP_ENDPOINT, which counts when the key is
// empty; either must be an http or https URL.
TEST_F(LoadConfigTest, TheTraceEndpointComesFromTheFileElseTheEnvironment) {
  struct Case {
    const char* yaml;
    const char* variable;
    const char* want;  // nullptr: the load fails
  };
  const Case cases[] = {
      {"otlp_endpoint: http://file:4318\n", "http://env:4318", "http://file:4318"},
      {"otlp_endpoint: \"\"\n", "https://env.example/otlp", "https://env.example/otlp"},
      {"name: a\n", "http://env:4318", "http://env:4318"},
      {"name: a\n", "", ""},
      {"name: a\n", nullptr, ""},
      {"otlp_endpoint: collector:4318\n", nullptr, nullptr},
      {"otlp_endpoint: grpc://collector:4317\n", nullptr, nullptr},
      {"name: a\n", "ftp://user:secret@env", nullptr},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    c.variable ? env.set("OTEL_EXPORTER_OTLP_ENDPOINT", c.variable)
               : env.unset("OTEL_EXPORTER_OTLP_ENDPOINT");
    tv::Result<Config> cfg = loadConfig(dir_.write("config.yml", c.yaml));
    if (c.want == nullptr) {
      ASSERT_FALSE(cfg) << c.yaml;
      const std::string message = cfg.error().message();
      EXPECT_TRUE(message.starts_with("otlp_endpoint (or OTEL_EXPORTER_OTLP_ENDPOINT): "))
          << message;
      EXPECT_NE(message.find("is not an http:// or https:// URL"), std::string::npos) << message;
      EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    } else {
      ASSERT_TRUE(cfg) << c.yaml << ": " << cfg.error().message();
      EXPECT_EQ(cfg->OTLPEndpoint, c.want) << c.yaml;
    }
  }
}

TEST_F(LoadConfigTest, UnsetNullAndUnknownKeysKeepTheDefaults) {
  for (const char* yaml : {"name:\n", "name: ~\nanthropic:\n", "name: null\nanthropic: ~\n",
                           "Name: other\nreconect_base_ms: 1\nextra: {a: [1, 2]}\n",
                           "name: ${UNSET_AGENT_NAME:-}\n"}) {
    StderrCapture log;
    Config cfg = loaded(yaml);
    EXPECT_EQ(log.text(), "") << yaml;
    expectDefaults(cfg);
  }
  Config onlyName = loaded("name: desk-agent\n");
  onlyName.Name = "anthropic";
  expectDefaults(onlyName);
}

TEST_F(LoadConfigTest, OnlyTheFirstDocumentIsRead) {
  Config cfg = loaded("name: first\n---\nname: second\nreconnect_base_ms: 1\n");
  EXPECT_EQ(cfg.Name, "first");
  EXPECT_EQ(cfg.ReconnectBaseMs, 500);
}

// The date and time in front of a log line; `^` holds a search to the start.
const testkit::Pattern kLogPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The warning line, with both placeholders filled by the fallback name.
std::string fallbackWarning(const std::string& quoted, const std::string& plain) {
  return tv::concat("config: no `name:` set; falling back to ", quoted,
                    " (working directory) \xe2\x80\x94 set `name: ", plain, "` in config.yml\n");
}

TEST_F(LoadConfigTest, AnEmptyNameFallsBackToTheWorkingDirectoryWithAWarning) {
  TempDir workdir;
  const std::filesystem::path named = workdir.path() / "desk \"7\"";
  std::filesystem::create_directory(named);
  const std::string path = dir_.write("config.yml", "name: \"\"\n");
  struct Case {
    std::filesystem::path directory;
    std::string name;
    std::string quoted;
  };
  const Case cases[] = {
      {named, "desk \"7\"", R"("desk \"7\"")"},
      {"/", "/", R"("/")"},
  };
  for (const Case& c : cases) {
    ScopedWorkingDirectory cwd(c.directory);
    StderrCapture log;
    tv::Result<Config> cfg = loadConfig(path);
    const std::string logged = log.text();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Name, c.name);
    const std::optional<testkit::Pattern::Captures> prefix = kLogPrefix.search(logged);
    ASSERT_TRUE(prefix) << logged;
    EXPECT_EQ(logged.substr((*prefix)[0].size()), fallbackWarning(c.quoted, c.name));
  }
}

TEST_F(LoadConfigTest, AQuotedReferenceToNothingAlsoFallsBack) {
  ScopedWorkingDirectory cwd(dir_.path());
  StderrCapture log;
  Config cfg = loaded("name: \"${UNSET_AGENT_NAME:-}\"\n");
  EXPECT_EQ(cfg.Name, dir_.path().filename().string());
  EXPECT_NE(log.text().find("falling back to"), std::string::npos);
}

struct EnvironmentCase {
  const char* yaml;
  const char* hubKey;    // TRADEVANE_API_KEY, nullptr for unset
  const char* modelKey;  // ANTHROPIC_API_KEY, nullptr for unset
  const char* wantHubKey;
  const char* wantModelKey;
};

TEST_F(LoadConfigTest, TheEnvironmentOverridesTheSecretsUnlessEmpty) {
  const char* both = "tradevane_api_key: file-hub\nanthropic:\n  api_key: file-model\n";
  const EnvironmentCase cases[] = {
      {both, nullptr, nullptr, "file-hub", "file-model"},
      {both, "env-hub", "env-model", "env-hub", "env-model"},
      {both, "", "", "file-hub", "file-model"},
      {both, "", "env-model", "file-hub", "env-model"},
      {"", "env-hub", "env-model", "env-hub", "env-model"},
      {"anthropic:\n", nullptr, "env-model", "", "env-model"},
      // The environment wins over a reference in the file too.
      {"tradevane_api_key: ${HUB_KEY_FOR_TEST:-referenced}\n", "env-hub", nullptr, "env-hub", ""},
  };
  for (const EnvironmentCase& c : cases) {
    ScopedEnv env;
    c.hubKey ? env.set("TRADEVANE_API_KEY", c.hubKey) : env.unset("TRADEVANE_API_KEY");
    c.modelKey ? env.set("ANTHROPIC_API_KEY", c.modelKey) : env.unset("ANTHROPIC_API_KEY");
    Config cfg = loaded(c.yaml);
    EXPECT_EQ(cfg.TradevaneAPIKey, c.wantHubKey) << c.yaml;
    EXPECT_EQ(cfg.Anthropic.APIKey, c.wantModelKey) << c.yaml;
    EXPECT_EQ(cfg.Anthropic.MaxTokens, 4096) << c.yaml;
  }
  // Also without any file.
  env_.set("ANTHROPIC_API_KEY", "env-model");
  tv::Result<Config> missing = loadConfig((dir_.path() / "absent.yml").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Anthropic.APIKey, "env-model");
}

TEST_F(LoadConfigTest, FallbackModelsAreAListInEitherForm) {
  struct Case {
    const char* yaml;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"anthropic:\n  fallback_models:\n    - m2\n    - m3\n", {"m2", "m3"}},
      {"anthropic:\n  fallback_models: [m2]\n", {"m2"}},
      {"anthropic:\n  fallback_models: []\n", {}},
      {"anthropic:\n  fallback_models:\n", {}},
      {"anthropic:\n  fallback_models: [\"${FALLBACK_FOR_TEST:-m4}\"]\n", {"m4"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loaded(c.yaml).Anthropic.FallbackModels, c.want) << c.yaml;
  }
}

TEST_F(LoadConfigTest, BadValuesFailNamingTheirLine) {
  struct Case {
    const char* yaml;
    const char* wanted;
  };
  const Case cases[] = {
      {"name: agent\n\nreconnect_base_ms: abc\n", "line 3:"},
      {"anthropic:\n  max_tokens: many\n", "line 2:"},
      {"auto_start: maybe\n", "line 1:"},
      {"name: [a, b]\n", "line 1:"},
      {"anthropic: key\n", "line 1:"},
      {"name: a\nname: b\n", "line 2:"},
      {"anthropic:\n  api_key: a\n  api_key: b\n", "line 3:"},
      {"name: a\nreconnect_base_ms: [1\n", "line 3:"},
      {"anthropic:\n  fallback_models: claude-sonnet-4-5\n", "line 2:"},
      {"anthropic:\n  fallback_models:\n    - m2\n    - [m3]\n", "line 4:"},
      {"name: a\n\ntradevane_api_key: ${MISSING_HUB_KEY_FOR_TEST}\n",
       "config line 3: environment variable MISSING_HUB_KEY_FOR_TEST is not set"},
      {"max_spend_per_day: lots\n", "line 1:"},
      {"anthropic:\n  prices:\n    m: {input: 1, output: x}\n", "line 3:"},
      {"anthropic:\n  prices: [1, 2]\n", "line 2:"},
      {"anthropic:\n  prices:\n    m: {input: -1}\n",
       "anthropic.prices: \"m\": input must be a price of 0 or more"},
  };
  for (const Case& c : cases) {
    tv::Result<Config> cfg = loadConfig(dir_.write("config.yml", c.yaml));
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_NE(cfg.error().message().find(c.wanted), std::string::npos)
        << c.yaml << " gave: " << cfg.error().message();
    EXPECT_FALSE(cfg.error().is(tv::ErrorKind::not_found));
  }
}

// A value that cannot be decoded is quoted as the file wrote it: the
// expansion of a reference is a key or a token file's content.
TEST_F(LoadConfigTest, ADecodeErrorQuotesTheReferenceNeverItsSecret) {
  const std::string secret = "sk-ant-do-not-print";
  env_.set("ANTHROPIC_API_KEY", secret);
  const std::string token = dir_.write("token", secret + "\n");
  struct Case {
    std::string yaml;
    std::string quoted;  // how the message must name the value
  };
  const Case cases[] = {
      {"anthropic: ${ANTHROPIC_API_KEY}\n", R"("${ANTHROPIC_API_KEY}")"},
      {"name: a\nreconnect_base_ms: \"${ANTHROPIC_API_KEY}\"\n", R"("${ANTHROPIC_API_KEY}")"},
      {tv::concat("reconnect_base_ms: ${file:", token, "}\n"),
       tv::concat("\"${file:", token, "}\"")},
      {tv::concat("anthropic:\n  max_tokens: pre-${file:", token, "}\n"),
       tv::concat("\"pre-${file:", token, "}\"")},
  };
  for (const Case& c : cases) {
    tv::Result<Config> cfg = loadConfig(dir_.write("config.yml", c.yaml));
    ASSERT_FALSE(cfg) << c.yaml;
    const std::string message = cfg.error().message();
    EXPECT_EQ(message.find(secret), std::string::npos) << c.yaml << " gave: " << message;
    EXPECT_NE(message.find(c.quoted), std::string::npos) << c.yaml << " gave: " << message;
    EXPECT_NE(message.find("cannot decode"), std::string::npos) << message;
  }
}

// The name and the keys go into request headers, so a line break or a NUL
// in any of them stops the start; the message names the setting, never the
// value.
TEST_F(LoadConfigTest, ALineBreakOrNulInAHeaderValueFailsTheLoad) {
  struct Case {
    const char* yaml;
    const char* hubKeyVariable;  // TRADEVANE_API_KEY, when set
    const char* setting;
  };
  const Case cases[] = {
      {"name: \"desk\\r\\nX-Injected: 1\"\n", nullptr, "name: "},
      {"name: \"desk\\n\"\n", nullptr, "name: "},
      {"name: \"desk\\0\"\n", nullptr, "name: "},
      {"tradevane_api_key: \"sk-hub\\rsecret\"\n", nullptr, "tradevane_api_key"},
      {"anthropic:\n  api_key: |\n    sk-model\n    secret\n", nullptr, "anthropic.api_key"},
      {"name: ok\n", "sk-hub\nsecret", "tradevane_api_key"},
  };
  for (const Case& c : cases) {
    if (c.hubKeyVariable != nullptr) env_.set("TRADEVANE_API_KEY", c.hubKeyVariable);
    tv::Result<Config> cfg = loadConfig(dir_.write("config.yml", c.yaml));
    env_.unset("TRADEVANE_API_KEY");
    ASSERT_FALSE(cfg) << c.yaml << " loaded";
    const std::string message = cfg.error().message();
    EXPECT_TRUE(message.starts_with(c.setting)) << c.yaml << " gave: " << message;
    EXPECT_NE(message.find("CR, LF or NUL"), std::string::npos) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
  // A tab and other text are fine in a header value.
  Config cfg = loaded("name: \"desk\\tagent\"\ntradevane_api_key: \"k 1\"\n");
  EXPECT_EQ(cfg.Name, "desk\tagent");
}

TEST_F(LoadConfigTest, AFileThatCannotBeReadFailsInsteadOfFallingBack) {
  const std::string directory = dir_.path().string();
  tv::Result<Config> cfg = loadConfig(directory);
  ASSERT_FALSE(cfg) << "a directory loaded as a configuration";
  EXPECT_NE(cfg.error().message().find(directory), std::string::npos) << cfg.error().message();

  // A path through a file, as if the file were a directory.
  const std::string file = dir_.write("plain-file", "name: x\n");
  cfg = loadConfig(file + "/config.yml");
  ASSERT_FALSE(cfg) << "a path through a file loaded as a missing file";
  EXPECT_FALSE(cfg.error().is(tv::ErrorKind::not_found)) << cfg.error().message();
  EXPECT_NE(cfg.error().message().find(file), std::string::npos) << cfg.error().message();
}

TEST_F(LoadConfigTest, AFileWithoutReadPermissionFails) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root, which reads files whatever their permissions";
  }
  const std::string path = dir_.write("config.yml", "name: secret\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  tv::Result<Config> cfg = loadConfig(path);
  ASSERT_FALSE(cfg) << "an unreadable file loaded";
  EXPECT_NE(cfg.error().message().find(path), std::string::npos) << cfg.error().message();
}

TEST(ShippedConfig, TheRepositoryConfigurationLoads) {
  ScopedEnv env;
  env.unset("TRADEVANE_API_KEY");
  env.unset("ANTHROPIC_API_KEY");
  tv::Result<Config> cfg =
      loadConfig(tv::concat(testsupport::kSourceDir, "/services/anthropic/config.yml"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Name, "anthropic");
  EXPECT_EQ(cfg->TradevaneWSURL, "ws://127.0.0.1:8080/ws");
  EXPECT_EQ(cfg->Anthropic.MaxTokens, 4096);
  EXPECT_EQ(cfg->Anthropic.APIKey, "");
}

}  // namespace
}  // namespace anthropic
