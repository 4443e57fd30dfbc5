// The deploy kit. The operators' example configuration, which `make install`
// puts beside the real one: it names every key the service reads, and each
// with its default but the two it turns on for an overloaded model API (the
// shared backoff and the rate-limit headers), so that copying it changes
// nothing else until an operator edits it; its credential references match
// the unit's LoadCredential= lines. The unit's limits. `make install` itself, into a scratch
// DESTDIR.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "cmd/anthropic/config.hpp"
#include "cmd/anthropic/prices.hpp"
#include "lib/base/strings.hpp"
#include "lib/yaml/parse.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"
#include "support/scratch.hpp"
#include "testkit/fixtures/pattern.hpp"

namespace anthropic {
namespace {

const std::string kExample = tv::concat(testsupport::kSourceDir, "/deploy/anthropic.example.yml");
const std::string kUnit =
    tv::concat(testsupport::kSourceDir, "/deploy/tradevane-anthropic.service");
constexpr auto kMakeBound = std::chrono::seconds(120);

std::string contentOf(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

template <class Record>
std::set<std::string> keysOf() {
  std::set<std::string> keys;
  for (const auto& field : Record::yamlFields()) keys.emplace(field.key);
  return keys;
}

std::set<std::string> keysOf(const tv::yaml::Node& mapping) {
  std::set<std::string> keys;
  for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    keys.insert(mapping.children[i]->text);
  }
  return keys;
}

const tv::yaml::Node* valueOf(const tv::yaml::Node& mapping, const std::string& key) {
  for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    if (mapping.children[i]->text == key) return mapping.children[i + 1].get();
  }
  return nullptr;
}

TEST(ExampleConfiguration, NamesEveryKey) {
  std::ifstream file(kExample);
  std::stringstream text;
  text << file.rdbuf();
  auto document = tv::yaml::parse(text.str());
  ASSERT_TRUE(document) << document.error().message();
  const tv::yaml::Node& root = *(*document)->children.at(0);
  EXPECT_EQ(keysOf(root), keysOf<Config>());
  const tv::yaml::Node* nested = valueOf(root, "anthropic");
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(keysOf(*nested), keysOf<AnthropicConfig>());
}

// The operator's reference names every key the service reads, nested ones
// under their parent ("anthropic.api_key").
TEST(ConfigurationReference, NamesEveryKey) {
  const std::string reference =
      contentOf(tv::concat(testsupport::kSourceDir, "/docs/configuration.md"));
  std::set<std::string> keys = keysOf<Config>();
  keys.erase("anthropic");
  for (const std::string& nested : keysOf<AnthropicConfig>()) keys.insert("anthropic." + nested);
  for (const std::string& key : keys) {
    EXPECT_NE(reference.find(tv::concat("`", key, "`")), std::string::npos) << key;
  }
}

TEST(ExampleConfiguration, HoldsTheDefaults) {
  testsupport::ScopedEnv env;
  env.unset("TRADEVANE_API_KEY");
  env.unset("ANTHROPIC_API_KEY");
  tv::Result<Config> example = loadConfig(kExample);
  ASSERT_TRUE(example) << example.error().message();
  const Config defaults;
  EXPECT_EQ(example->Name, defaults.Name);
  EXPECT_EQ(example->TradevaneWSURL, defaults.TradevaneWSURL);
  EXPECT_EQ(example->TradevaneAPIKey, defaults.TradevaneAPIKey);
  EXPECT_EQ(example->ReconnectBaseMs, defaults.ReconnectBaseMs);
  EXPECT_EQ(example->ReconnectMaxMs, defaults.ReconnectMaxMs);
  EXPECT_EQ(example->AutoStart, defaults.AutoStart);
  EXPECT_EQ(example->Anthropic.APIKey, defaults.Anthropic.APIKey);
  EXPECT_EQ(example->Anthropic.MaxTokens, defaults.Anthropic.MaxTokens);
  EXPECT_EQ(example->Anthropic.ContextTokens, defaults.Anthropic.ContextTokens);
  EXPECT_EQ(example->ThreadTTLSeconds, defaults.ThreadTTLSeconds);
  EXPECT_EQ(example->MaxHistoryMessages, defaults.MaxHistoryMessages);
  EXPECT_EQ(example->ToolCallTimeoutMs, defaults.ToolCallTimeoutMs);
  EXPECT_EQ(example->ReplayToolMaxLimit, defaults.ReplayToolMaxLimit);
  EXPECT_EQ(example->ToolResultMaxBytes, defaults.ToolResultMaxBytes);
  EXPECT_EQ(example->HistoryToolResultMaxBytes, defaults.HistoryToolResultMaxBytes);
  EXPECT_EQ(example->Anthropic.StreamIdleTimeoutMs, defaults.Anthropic.StreamIdleTimeoutMs);
  EXPECT_EQ(example->Anthropic.CallMaxMs, defaults.Anthropic.CallMaxMs);
  EXPECT_EQ(example->Anthropic.PromptCaching, defaults.Anthropic.PromptCaching);
  EXPECT_EQ(example->Anthropic.MaxRetries, defaults.Anthropic.MaxRetries);
  EXPECT_EQ(example->Anthropic.RetryMaxWaitMs, defaults.Anthropic.RetryMaxWaitMs);
  EXPECT_EQ(example->Anthropic.FallbackModels, defaults.Anthropic.FallbackModels);
  EXPECT_EQ(example->Anthropic.MaxCallsInFlight, defaults.Anthropic.MaxCallsInFlight);
  // Off by default, on in the example, which says why.
  EXPECT_FALSE(defaults.Anthropic.SharedBackoff);
  EXPECT_FALSE(defaults.Anthropic.RateLimitHeaders);
  EXPECT_TRUE(example->Anthropic.SharedBackoff);
  EXPECT_TRUE(example->Anthropic.RateLimitHeaders);
  EXPECT_EQ(example->MetricsListen, defaults.MetricsListen);
  EXPECT_EQ(example->LogTurnUsage, defaults.LogTurnUsage);
  EXPECT_EQ(example->MaxTurnsInFlight, defaults.MaxTurnsInFlight);
  EXPECT_EQ(example->MaxTurnsWaitingPerThread, defaults.MaxTurnsWaitingPerThread);
  EXPECT_EQ(example->MaxMessageBytes, defaults.MaxMessageBytes);
  EXPECT_EQ(example->MaxSpendPerDay, defaults.MaxSpendPerDay);
  EXPECT_EQ(example->OTLPEndpoint, defaults.OTLPEndpoint);
  EXPECT_EQ(example->BusPingIntervalMs, defaults.BusPingIntervalMs);
  EXPECT_EQ(example->MaxDialsPerOrigin, defaults.MaxDialsPerOrigin);
  EXPECT_EQ(example->MaxConnectionsPerOrigin, defaults.MaxConnectionsPerOrigin);
}

// The one key not at its default: the list prices of the models it names,
// the service's default model among them, with the date they were taken.
TEST(ExampleConfiguration, PricesTheDefaultModelAndSaysWhenThePricesWereTaken) {
  testsupport::ScopedEnv env;
  env.unset("OTEL_EXPORTER_OTLP_ENDPOINT");
  tv::Result<Config> example = loadConfig(kExample);
  ASSERT_TRUE(example) << example.error().message();
  const priceList prices(example->Anthropic.Prices);
  const ModelPrice* opus = prices.find("claude-opus-5");
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(opus->Input, 5);
  EXPECT_EQ(opus->Output, 25);
  EXPECT_NE(prices.find("claude-haiku-4-5-20251001"), nullptr) << "the prefix";
  const std::string text = contentOf(kExample);
  EXPECT_TRUE(testkit::Pattern(R"(as taken on 20\d\d-\d\d-\d\d)").search(text));
  EXPECT_NE(text.find("# Prices are the operator's to keep"), std::string::npos);
}

// An operator who keeps the keys out of the environment uncomments the unit's
// LoadCredential= lines and the example's ${file:...} lines: each reference
// must name a credential the unit loads, in the unit's own directory.
TEST(ExampleConfiguration, CredentialReferencesMatchTheUnit) {
  const std::string example = contentOf(kExample);
  const std::string unit = contentOf(kUnit);
  const testkit::Pattern reference(R"(\$\{file:/run/credentials/([^/}]+)/([^}]+)\})");
  std::set<std::string> referenced;
  for (const testkit::Pattern::Captures& found : reference.searchAll(example)) {
    EXPECT_EQ(found[1], "tradevane-anthropic.service") << "the credentials directory";
    referenced.insert(found[2]);
  }
  EXPECT_EQ(referenced, (std::set<std::string>{"hub-key", "anthropic-key"}));

  const testkit::Pattern loaded(
      R"(\n#LoadCredential=([^:\n]+):/etc/tradevane/credentials/([^\n]+)(?=\n))");
  std::set<std::string> credentials;
  for (const testkit::Pattern::Captures& found : loaded.searchAll(unit)) {
    EXPECT_EQ(found[1], found[2]) << "file and credential named alike";
    credentials.insert(found[1]);
  }
  EXPECT_EQ(credentials, referenced);
}

TEST(Unit, DumpsNoCoreAndBoundsItsMemory) {
  const std::string unit = contentOf(kUnit);
  EXPECT_NE(unit.find("\nLimitCORE=0\n"), std::string::npos);
  EXPECT_TRUE(testkit::Pattern(R"(\nMemoryMax=[0-9]+[KMG]\n)").search(unit));
  // Without the environment file the keys may come as credentials.
  EXPECT_NE(unit.find("\nEnvironmentFile=-/etc/tradevane/anthropic.env\n"), std::string::npos);
}

// `make install` as an operator runs it, into a scratch DESTDIR and from
// this build (it is already built, so only the installing runs): the
// environment example, which is copied to hold the keys, comes private, and
// the installed binary passes the hardening check.
TEST(MakeInstall, InstallsTheKitWithTheKeysFilePrivateAndTheBinaryHardened) {
  const std::string cache = contentOf(tv::concat(testsupport::kBuildDir, "/CMakeCache.txt"));
  if (cache.find("CMAKE_BUILD_TYPE:STRING=Release\n") == std::string::npos &&
      cache.find("CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n") == std::string::npos) {
    GTEST_SKIP() << "only the Release and RelWithDebInfo builds are hardened";
  }
  testsupport::TempDir root;
  const std::string destdir = root.path().string();
  testsupport::Child make(
      {.argv = {"/usr/bin/make", "-s", "-C", testsupport::kSourceDir, "install", "JOBS=1",
                tv::concat("RELEASE_DIR=", testsupport::kBuildDir), "DESTDIR=" + destdir}});
  ASSERT_EQ(make.waitForExit(kMakeBound), 0) << make.output();
  EXPECT_NE(make.output().find("full RELRO, stack protector, fortified calls"), std::string::npos)
      << make.output();

  struct Installed {
    const char* path;
    mode_t mode;
  };
  const Installed files[] = {
      {"/usr/local/bin/tradevane-anthropic", 0755},
      {"/etc/tradevane/anthropic.yml.example", 0644},
      {"/etc/tradevane/anthropic.env.example", 0600},
      {"/usr/local/lib/systemd/system/tradevane-anthropic.service", 0644},
  };
  for (const Installed& file : files) {
    struct stat status {};
    ASSERT_EQ(::stat((destdir + file.path).c_str(), &status), 0) << file.path << " not installed";
    EXPECT_EQ(status.st_mode & 07777, file.mode) << file.path;
  }
}

}  // namespace
}  // namespace anthropic
