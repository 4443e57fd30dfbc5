// The pure parts of a turn: the conversation rebuilt from stored envelopes
// and its trimming, the model request built from it, and what each stream
// event means for the turn.
#include <gtest/gtest.h>

#include "cmd/anthropic/publications.hpp"
#include "cmd/anthropic/stream.hpp"
#include "cmd/anthropic/turn.hpp"
#include "support/turn_fakes.hpp"

namespace anthropic {
namespace {

using tv::json::Value;
using tv::messages::BlockType;
using tv::messages::ContentBlock;
using tv::messages::Message;

// Sets only the type and the payload, and the payload stays raw text. A case can therefore store
// JSON of the wrong shape and leave it to reconstructMessages to decode or skip it.
Envelope stored(std::string type, std::string payload) {
  Envelope env;
  env.Type = std::move(type);
  env.Payload = tv::json::Raw{std::move(payload)};
  return env;
}

// The role and the text are pasted between quotes without escaping, so a quote or a backslash in
// either would change the JSON itself.
Envelope said(const char* role, const char* text) {
  return stored("agent.message",
                std::string(R"({"role":")") + role + R"(","text":")" + text + "\"}");
}

// The input is pasted as JSON, not as a string: "null" stores a null and "{}" an empty object. The
// output and the error are stored as strings. An empty error, the default, is a call that
// succeeded; the case with "boom" expects the result's flag to be true.
Envelope toolCall(const char* id, const char* input, const char* output, const char* error = "") {
  std::string payload = std::string(R"({"tool_name":"get_status","tool_use_id":")") + id +
                        R"(","input":)" + input + R"(,"output":")" + output + R"(","error":")" +
                        error + "\"}";
  return stored("agent.tool_call", payload);
}

Message text(const char* role, const char* t) {
  return Message{role, {ContentBlock::textBlock(t)}};
}

// The tool name is the same one toolCall stores, so the two compare equal after a rebuild. The
// input defaults to an empty object; std::nullopt is what a stored null input is expected to
// become.
ContentBlock use(const char* id, std::optional<Value> input = Value::Object{}) {
  return ContentBlock::toolUse(id, "get_status", std::move(input));
}

// One conversation: the envelopes in stored order and the whole list of messages they must become.
struct RebuildCase {
  const char* what;
  std::vector<Envelope> envs;
  std::vector<Message> want;
};

TEST(ReconstructMessages, RebuildsTheConversation) {
  // In the case with two tool calls, five envelopes become four messages. A and B are added to the
  // "looking" answer, while their results gather in a single user message that is put out only
  // when "done" arrives. Where no message follows, the waiting results are put out at the end
  // instead.
  const RebuildCase cases[] = {
      {"nothing stored", {}, {}},
      {"a question and its answer",
       {said("user", "hi"), said("assistant", "hello")},
       {text("user", "hi"), text("assistant", "hello")}},
      {"tool calls join the open answer and their results wait for the next message",
       {said("user", "q"), said("assistant", "looking"), toolCall("A", "{}", "a"),
        toolCall("B", R"({"x":1})", "b"), said("assistant", "done")},
       {text("user", "q"),
        Message{"assistant",
                {ContentBlock::textBlock("looking"), use("A"), use("B", Value::Object{{"x", 1}})}},
        Message{
            "user",
            {ContentBlock::toolResult("A", "a", false), ContentBlock::toolResult("B", "b", false)}},
        text("assistant", "done")}},
      {"a tool call without an answer opens one",
       {said("user", "q"), toolCall("A", "{}", "a"), said("assistant", "done")},
       {text("user", "q"), Message{"assistant", {use("A")}},
        Message{"user", {ContentBlock::toolResult("A", "a", false)}}, text("assistant", "done")}},
      {"a last tool call's result ends the history",
       {said("user", "q"), toolCall("A", "null", "")},
       {text("user", "q"), Message{"assistant", {use("A", std::nullopt)}},
        Message{"user", {ContentBlock::toolResult("A", "", false)}}}},
      {"a failed call carries its error with the flag",
       {toolCall("A", "{}", "boom", "boom")},
       {Message{"assistant", {use("A")}},
        Message{"user", {ContentBlock::toolResult("A", "boom", true)}}}},
      {"roles other than exactly assistant are the user's",
       {said("Assistant", "a"), said("system", "b"), said("", "c")},
       {text("user", "a"), text("user", "b"), text("user", "c")}},
      {"payloads that do not decode are skipped and results keep waiting",
       {toolCall("A", "{}", "a"), stored("agent.message", "[1]"),
        stored("agent.message", R"({"role":5})"), said("user", "next")},
       {Message{"assistant", {use("A")}},
        Message{"user", {ContentBlock::toolResult("A", "a", false)}}, text("user", "next")}},
      {"a null payload is an empty text, which is left out with its message",
       {stored("agent.message", "null"), said("user", "hi")},
       {text("user", "hi")}},
      {"blank texts are left out; an answer without text keeps its tool calls",
       {said("user", " \n\t"), said("user", "q"), said("assistant", ""), toolCall("A", "{}", "a"),
        said("assistant", "\xe3\x80\x80"), said("user", "next")},
       {text("user", "q"), Message{"assistant", {use("A")}},
        Message{"user", {ContentBlock::toolResult("A", "a", false)}}, text("user", "next")}},
      {"other types are skipped",
       {stored("changes", R"({"data":null})"), stored("agent.request", R"({"text":"x"})"),
        said("user", "hi")},
       {text("user", "hi")}},
  };
  for (const RebuildCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The lists are compared whole, so a message too many or blocks in another order fail the case
    // as well.
    EXPECT_EQ(reconstructMessages(c.envs), c.want);
  }
}

// The limit counts messages, not questions. The tail it allows may only shrink further, because
// its start moves forward to a user text and never back; the result can be shorter than the limit
// but not longer.
TEST(TrimHistory, KeepsATailThatOpensWithTheUsersText) {
  // u0 a1 u2 a3 u4 a5 u6 a7 (each "u" a user text, each "a" an answer)
  std::vector<Message> plain;
  for (int i = 0; i < 8; ++i) {
    // Each text is its own index, so the first text of a trimmed list tells where the cut fell.
    plain.push_back(text(i % 2 == 0 ? "user" : "assistant", std::to_string(i).c_str()));
  }
  // The check for an empty list matters because front() on an empty vector is undefined. The
  // marker also makes a failure readable.
  const auto first = [](const std::vector<Message>& kept) {
    return kept.empty() ? std::string("<empty>") : kept.front().content.front().text;
  };
  // Zero and negative limits mean no limit, and a limit at or above the eight messages has nothing
  // to cut.
  EXPECT_EQ(trimHistory(plain, 0).size(), 8u);
  EXPECT_EQ(trimHistory(plain, -3).size(), 8u);
  EXPECT_EQ(trimHistory(plain, 8).size(), 8u);
  EXPECT_EQ(trimHistory(plain, 9).size(), 8u);
  // The cut falls at 8 - 4 = 4, already a user text, so it stays. With a limit of 3 it falls at 5,
  // an answer, and moves to 6; with 1 it falls at 7 and no question follows.
  EXPECT_EQ(first(trimHistory(plain, 4)), "4");
  EXPECT_EQ(first(trimHistory(plain, 3)), "6") << "a cut on an answer moves to the next question";
  EXPECT_EQ(trimHistory(plain, 1).size(), 0u) << "no question in the tail: nothing is kept";

  // A cut that lands on tool results whose tool uses lie before it moves on
  // to the next question: the model refuses a conversation opening with them.
  const std::vector<Message> tools = {
      text("user", "q1"),
      Message{"assistant", {use("A")}},
      Message{"user", {ContentBlock::toolResult("A", "a", false)}},
      text("assistant", "a1"),
      text("user", "q2"),
      text("assistant", "a2"),
  };
  // The cut falls at 6 - 4 = 2, the tool result. Its role is user, so a check of the role alone
  // would stop there; the start has to pass it and "a1" to reach "q2" at 4, which leaves two
  // messages.
  EXPECT_EQ(first(trimHistory(tools, 4)), "q2");
  EXPECT_EQ(trimHistory(tools, 4).size(), 2u);
  // Here the cut falls at 1, on the tool use, and the result after it is passed over too, although
  // its call would be in the tail.
  EXPECT_EQ(first(trimHistory(tools, 5)), "q2");
  EXPECT_EQ(first(trimHistory(tools, 6)), "q1");
}

TEST(AnthropicInputSchema, KeepsPropertiesAndTheStringsOfRequired) {
  const Value::Object properties{{"topic", Value::Object{{"type", "string"}}}};
  struct Case {
    const char* what;
    Value::Object schema;
    // Without a value there are no properties at all, which is not the same as an empty object;
    // BuildParams checks that an empty object is kept.
    std::optional<Value> wantProperties;
    std::vector<std::string> wantRequired;
  };
  // A `required` that is not an array gives an empty list rather than an error. In a mixed array
  // only the strings survive, in their order: "topic", 3, "limit", null becomes "topic", "limit".
  const Case cases[] = {
      {"no schema", {}, std::nullopt, {}},
      {"everything else dropped",
       {{"type", "object"},
        {"properties", properties},
        {"additionalProperties", false},
        {"description", "d"},
        {"required", Value::Array{"topic", 3, "limit", nullptr}}},
       Value(properties),
       {"topic", "limit"}},
      {"null properties count as none", {{"properties", nullptr}}, std::nullopt, {}},
      {"required as one string", {{"required", "topic"}}, std::nullopt, {}},
      {"required without strings", {{"required", Value::Array{1, false}}}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const tv::messages::InputSchema got = anthropicInputSchema(c.schema);
    EXPECT_EQ(got.properties, c.wantProperties);
    EXPECT_EQ(got.required, c.wantRequired);
  }
}

TEST(BuildParams, TakesTheModelSizePromptAndCatalog) {
  testsupport::TurnFakes fakes;
  Config cfg;
  // Without a key newAgentTurnRunner returns an error and there would be no runner to ask for
  // params.
  cfg.Anthropic.APIKey = "k";
  // Zero and negative sizes fall back to 4096; a positive one is taken as it is.
  for (const auto& [configured, want] : {std::pair{std::int64_t{0}, std::int64_t{4096}},
                                         std::pair{std::int64_t{-5}, std::int64_t{4096}},
                                         std::pair{std::int64_t{100}, std::int64_t{100}}}) {
    cfg.Anthropic.MaxTokens = configured;
    auto runner = newAgentTurnRunner(cfg, fakes.ports(), "", {});
    ASSERT_TRUE(runner);
    // An empty model argument selects the runner's own model; the call further down names one, and
    // that name wins.
    const auto params = (*runner)->buildParams({text("user", "hi")}, "");
    EXPECT_EQ(params.maxTokens, want);
    EXPECT_EQ(params.model, "claude-opus-5");
    EXPECT_EQ(params.system, "");
    EXPECT_TRUE(params.tools.empty());
  }

  const std::vector<AgentTool> catalog = {
      {"list_routes", "Routes.", {}, "/routes"},
      {"get_status", "", {{"properties", Value::Object{}}}, "/status"},
  };
  auto runner = newAgentTurnRunner(cfg, fakes.ports(), "Be brief.", catalog);
  ASSERT_TRUE(runner);
  const auto params = (*runner)->buildParams({text("user", "hi")}, "claude-other");
  EXPECT_EQ(params.model, "claude-other");
  EXPECT_EQ(params.system, "Be brief.");
  // Stops the test here if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(params.tools.size(), 2u);
  EXPECT_EQ(params.tools[0].name, "list_routes");
  EXPECT_EQ(params.tools[0].description, "Routes.");
  EXPECT_EQ(params.tools[1].description, "");
  EXPECT_EQ(params.tools[1].inputSchema.properties, Value(Value::Object{}));
}

// The config is left at its defaults, so the key is empty. The failure comes back as an error
// value when the runner is made, before any turn, and its message is compared whole.
TEST(NewAgentTurnRunner, NeedsTheModelKey) {
  testsupport::TurnFakes fakes;
  Config cfg;
  auto runner = newAgentTurnRunner(cfg, fakes.ports(), "", {});
  ASSERT_FALSE(runner);
  EXPECT_EQ(runner.error().message(),
            "anthropic: api key required (anthropic.api_key or ANTHROPIC_API_KEY)");
}

// The events form one stream fed through one accumulator, so their order matters: later
// expectations rest on blocks and a stop reason that earlier events left in `acc`.
TEST(TranslateStreamEvent, PicksWhatMattersToTheTurn) {
  tv::messages::AccumulatedMessage acc;
  tv::messages::StreamEvent event;
  // The event is added to the accumulator before it is translated, because the translation reads
  // the gathered message as well as the event. EXPECT is used since ASSERT cannot return from a
  // lambda that yields a value.
  const auto feed = [&](const char* name, const char* data) {
    EXPECT_TRUE(tv::messages::decodeStreamEvent(name, data, event));
    EXPECT_TRUE(acc.add(event));
    return translateStreamEvent(event, acc);
  };
  EXPECT_EQ(feed("message_start", R"({"type":"message_start","message":{"id":"m"}})").Kind,
            streamEventKind::none);
  EXPECT_EQ(
      feed("content_block_start",
           R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")
          .Kind,
      streamEventKind::none);
  const streamEvent fragment =
      feed("content_block_delta",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})");
  EXPECT_EQ(fragment.Kind, streamEventKind::text_delta);
  EXPECT_EQ(fragment.Text, "Hi");
  EXPECT_EQ(
      feed("content_block_delta",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})")
          .Kind,
      streamEventKind::none)
      << "an empty fragment";
  EXPECT_EQ(feed("content_block_stop", R"({"type":"content_block_stop","index":0})").Kind,
            streamEventKind::none)
      << "a text block's stop";
  feed(
      "content_block_start",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"get_status","input":{}}})");
  // The stop event carries only its index; the id, the name and the input come from block 1 as
  // accumulated. No input fragments came, so the input is the "{}" of the block's start.
  const streamEvent used = feed("content_block_stop", R"({"type":"content_block_stop","index":1})");
  EXPECT_EQ(used.Kind, streamEventKind::tool_use);
  EXPECT_EQ(used.ToolUseID, "t1");
  EXPECT_EQ(used.ToolName, "get_status");
  EXPECT_EQ(used.ToolInput, "{}");
  EXPECT_EQ(feed("content_block_stop", R"({"type":"content_block_stop","index":1})").Kind,
            streamEventKind::none)
      << "a tool-use block's stop repeated";
  // No block 7 was ever started. The accumulator must still accept the stop, and the translation
  // must not look up a block that isn't there.
  EXPECT_EQ(feed("content_block_stop", R"({"type":"content_block_stop","index":7})").Kind,
            streamEventKind::none);
  EXPECT_EQ(
      feed("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})").Kind,
      streamEventKind::none);
  // message_stop carries no reason of its own; "tool_use" was kept from the message_delta before
  // it. The kind end_turn thus marks the end of the model's message, whatever the stop reason
  // says.
  const streamEvent end = feed("message_stop", R"({"type":"message_stop"})");
  EXPECT_EQ(end.Kind, streamEventKind::end_turn);
  EXPECT_EQ(end.StopReason, "tool_use");
}

TEST(ChangesPayloadOrEmpty, WrapsTheDataOrFallsBack) {
  // Empty data becomes an explicit null under `data`. Valid JSON is written anew, which is why the
  // space after the colon is gone in the next check, and text that does not parse gives an object
  // without `data`.
  EXPECT_EQ(changesPayloadOrEmpty(tv::json::Raw{}).text, R"({"data":null})");
  EXPECT_EQ(changesPayloadOrEmpty(tv::json::Raw{R"({"type": "end"})"}).text,
            R"({"data":{"type":"end"}})");
  EXPECT_EQ(changesPayloadOrEmpty(tv::json::Raw{"{bad"}).text, "{}");
}

}  // namespace
}  // namespace anthropic
