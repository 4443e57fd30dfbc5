// The operators' example configuration, which `make install` puts beside the
// real one: it names every key the service reads, and each with its default,
// so that copying it changes nothing until an operator edits it.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "cmd/anthropic/config.hpp"
#include "lib/yaml/parse.hpp"
#include "support/scratch.hpp"

namespace anthropic {
namespace {

const char* const kExample = SOURCE_DIR "/deploy/anthropic.example.yml";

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
  EXPECT_EQ(example->ThreadTTLSeconds, defaults.ThreadTTLSeconds);
  EXPECT_EQ(example->MaxHistoryMessages, defaults.MaxHistoryMessages);
  EXPECT_EQ(example->ToolCallTimeoutMs, defaults.ToolCallTimeoutMs);
  EXPECT_EQ(example->ReplayToolMaxLimit, defaults.ReplayToolMaxLimit);
  EXPECT_EQ(example->ToolResultMaxBytes, defaults.ToolResultMaxBytes);
  EXPECT_EQ(example->Anthropic.StreamIdleTimeoutMs, defaults.Anthropic.StreamIdleTimeoutMs);
  EXPECT_EQ(example->Anthropic.PromptCaching, defaults.Anthropic.PromptCaching);
  EXPECT_EQ(example->MetricsListen, defaults.MetricsListen);
  EXPECT_EQ(example->LogTurnUsage, defaults.LogTurnUsage);
  EXPECT_EQ(example->MaxTurnsInFlight, defaults.MaxTurnsInFlight);
  EXPECT_EQ(example->MaxTurnsWaitingPerThread, defaults.MaxTurnsWaitingPerThread);
  EXPECT_EQ(example->MaxMessageBytes, defaults.MaxMessageBytes);
}

}  // namespace
}  // namespace anthropic
