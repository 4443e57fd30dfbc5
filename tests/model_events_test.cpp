// Decoding of the model's stream events and their accumulation into the
// whole message.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/anthropic/events.hpp"
#include "lib/base/quote.hpp"

namespace tv::messages {
namespace {

// Decodes and adds each (name, data) event; returns the first failure's text.
std::string accumulate(AccumulatedMessage& message,
                       const std::vector<std::pair<std::string, std::string>>& events) {
  // One event object serves the whole stream, so each decode has to clear what the one before it
  // left.
  StreamEvent event;
  for (const auto& [name, data] : events) {
    if (auto decoded = decodeStreamEvent(name, data, event); !decoded)
      return decoded.error().message();
    if (auto added = message.add(event); !added) return added.error().message();
  }
  return "";
}

// A tool use's start; a null `input` leaves the member out.
std::pair<std::string, std::string> toolStart(int index, const char* input = "{}") {
  // `input` is pasted as raw JSON, not as a quoted string, so "[1,2]" arrives as an array. The
  // final "}}" closes content_block and then the event, with or without the input member. The
  // type, id and name are 8, 7 and 10 bytes long, and the size limit test counts on those lengths.
  return {"content_block_start",
          std::string(R"({"type":"content_block_start","index":)") + std::to_string(index) +
              R"(,"content_block":{"type":"tool_use","id":"toolu_1","name":"get_status")" +
              (input ? std::string(R"(,"input":)") + input : std::string()) + "}}"};
}

// The fragment travels inside a JSON string, so its quotes and backslashes are escaped and
// decoding gives back the same text. Control characters are not escaped, so a fragment must not
// contain a line break.
std::pair<std::string, std::string> inputDelta(int index, const std::string& fragment) {
  std::string escaped;
  for (char c : fragment) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return {"content_block_delta",
          std::string(R"({"type":"content_block_delta","index":)") + std::to_string(index) +
              R"(,"delta":{"type":"input_json_delta","partial_json":")" + escaped + "\"}}"};
}

std::pair<std::string, std::string> blockStop(int index) {
  return {"content_block_stop",
          std::string(R"({"type":"content_block_stop","index":)") + std::to_string(index) + "}"};
}

// `start` is the raw input of the block's start event, or null for none; each fragment becomes one
// delta, and `want` is the input text after the stop.
struct InputCase {
  const char* what;
  const char* start;
  std::vector<std::string> fragments;
  const char* want;
};

// A start input of {} gives way to the fragments instead of standing in front of them, so the
// first case ends as the joined fragments alone. Other start input stays in front: {"a":1} and x
// join to {"a":1}x, which is not JSON and becomes {}. {"topic":[1 is cut short and becomes {} too.
// Without start input there is no placeholder to keep, so no fragments leave the input empty.
TEST(AccumulatedMessage, ToolInputFollowsThePlaceholderRules) {
  const InputCase cases[] = {
      {"two fragments form the object",
       "{}",
       {R"({"topic":)", R"("orders.a"})"},
       R"({"topic":"orders.a"})"},
      {"no fragment keeps the placeholder", "{}", {}, "{}"},
      {"empty fragments change nothing", "{}", {"", ""}, "{}"},
      {"fragments that never form JSON give {}", "{}", {R"({"topic":)", "[1"}, "{}"},
      {"a start other than {} is extended", R"({"a":1})", {"x"}, "{}"},
      {"no start input and no fragment stays empty", nullptr, {}, ""},
      {"no start input, the fragments alone", nullptr, {R"({"a":)", "1}"}, R"({"a":1})"},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> events{toolStart(0, c.start)};
    for (const std::string& fragment : c.fragments) events.push_back(inputDelta(0, fragment));
    events.push_back(blockStop(0));
    AccumulatedMessage message;
    ASSERT_EQ(accumulate(message, events), "");
    // ASSERT, because the next line indexes the list and must not run when it is empty.
    ASSERT_EQ(message.content().size(), 1u);
    EXPECT_EQ(message.content()[0].input, c.want);
  }
}

// Shaped after the public API documentation's example of a streamed answer
// that uses a tool, pings and all.
const std::vector<std::pair<std::string, std::string>> kDocumentedToolUse = {
    {"message_start",
     R"({"type":"message_start","message":{"id":"msg_014p7gG3wDgGV9EUtLvnow3U","type":"message","role":"assistant","model":"claude-opus-5","stop_sequence":null,"usage":{"input_tokens":472,"output_tokens":2},"content":[],"stop_reason":null}})"},
    {"content_block_start",
     R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
    {"ping", R"({"type": "ping"})"},
    {"content_block_delta",
     R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Okay"}})"},
    {"content_block_delta",
     R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":", let's check the status."}})"},
    {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
    {"content_block_start",
     R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"get_weather","input":{}}})"},
    {"content_block_delta",
     R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})"},
    {"content_block_delta",
     R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"location\":"}})"},
    {"content_block_delta",
     R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":" \"San Francisco, CA\"}"}})"},
    {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
    {"message_delta",
     R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":89}})"},
    {"message_stop", R"({"type":"message_stop"})"},
};

// The ping must leave no block behind, hence exactly two. The tool's first fragment is empty and
// the other two are joined unchanged, the space after the colon included: the input is the text as
// it was streamed, not JSON written anew.
TEST(AccumulatedMessage, BuildsTheDocumentedToolUseAnswer) {
  AccumulatedMessage message;
  ASSERT_EQ(accumulate(message, kDocumentedToolUse), "");
  EXPECT_EQ(message.id(), "msg_014p7gG3wDgGV9EUtLvnow3U");
  EXPECT_EQ(message.stopReason(), "tool_use");
  ASSERT_EQ(message.content().size(), 2u);
  EXPECT_EQ(message.content()[0].type, "text");
  EXPECT_EQ(message.content()[0].text, "Okay, let's check the status.");
  EXPECT_EQ(message.content()[1].type, "tool_use");
  EXPECT_EQ(message.content()[1].id, "toolu_01T1x1fJ34qAmk2tNTrN7Up6");
  EXPECT_EQ(message.content()[1].name, "get_weather");
  EXPECT_EQ(message.content()[1].input, R"({"location": "San Francisco, CA"})");
}

// No message_start comes first, so a message_delta has to be accepted on its own.
TEST(AccumulatedMessage, TheLastMessageDeltaSetsTheStopReason) {
  AccumulatedMessage message;
  ASSERT_EQ(
      accumulate(
          message,
          {{"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"},
           {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"}}),
      "");
  EXPECT_EQ(message.stopReason(), "end_turn");
}

// The deltas carry output_tokens alone, so the other three counts must survive from the start: a
// count missing from a delta stays as it was. The output count goes 1, 7, 9 and ends at 9, where
// adding up would give 17.
TEST(AccumulatedMessage, UsageIsTheStartsCountsUpdatedByTheLastDelta) {
  AccumulatedMessage message;
  ASSERT_EQ(
      accumulate(
          message,
          {{"message_start",
            R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":12,)"
            R"("cache_creation_input_tokens":300,"cache_read_input_tokens":4000,"output_tokens":1}}})"},
           {"message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":7}})"},
           // Cumulative: the last count replaces the earlier one.
           {"message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})"}}),
      "");
  EXPECT_EQ(message.usage().input_tokens, 12);
  EXPECT_EQ(message.usage().cache_creation_input_tokens, 300);
  EXPECT_EQ(message.usage().cache_read_input_tokens, 4000);
  EXPECT_EQ(message.usage().output_tokens, 9);

  // The next answer's start leaves nothing of the last one's counts.
  ASSERT_EQ(
      accumulate(message, {{"message_start", R"({"type":"message_start","message":{"id":"msg_2",)"
                                             R"("usage":{"input_tokens":5,"output_tokens":1}}})"}}),
      "");
  EXPECT_EQ(message.usage().input_tokens, 5);
  // This start names no cache counts, so the 4000 of the previous answer has to fall back to 0;
  // treating the start like a delta would keep it.
  EXPECT_EQ(message.usage().cache_read_input_tokens, 0);
  EXPECT_EQ(message.usage().output_tokens, 1);
}

// Blocks have to start in order, without gaps: on an empty message index 0 is next, so
// toolStart(1) is refused. accumulate does not tell which event failed, so the events before the
// last one in each stream must be valid themselves.
TEST(AccumulatedMessage, EventsThatCannotBePlacedFail) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> streams = {
      {inputDelta(0, "{")},                 // a delta before any block
      {toolStart(0), inputDelta(1, "{")},   // a delta for a block that never started
      {toolStart(1)},                       // a start that skips a block
      {toolStart(0), inputDelta(-1, "{")},  // a negative index
  };
  for (const auto& events : streams) {
    AccumulatedMessage message;
    EXPECT_NE(accumulate(message, events), "") << events.back().second;
  }
  // A stop for a block that does not exist is not a failure: it names nothing.
  AccumulatedMessage message;
  EXPECT_EQ(accumulate(message, {blockStop(3)}), "");
}

// Unlike inputDelta, this pastes the text unescaped, so it must hold no quote, backslash or
// control character, or the event is no longer valid JSON.
std::pair<std::string, std::string> textDelta(int index, const std::string& text) {
  return {"content_block_delta", std::string(R"({"type":"content_block_delta","index":)") +
                                     std::to_string(index) +
                                     R"(,"delta":{"type":"text_delta","text":")" + text + "\"}}"};
}

TEST(AccumulatedMessage, EverythingTheMessageKeepsStaysWithinTheLimit) {
  // Each block costs its record and its strings: the text block "text" and
  // "ab", the tool use "tool_use", "toolu_1", "get_status" and "{}".
  constexpr std::size_t kTextBlock = AccumulatedMessage::kBlockBytes + 4 + 2;
  constexpr std::size_t kToolBlock = AccumulatedMessage::kBlockBytes + 8 + 7 + 10 + 2;
  // The 6 is the room for "cdefgh". With R for kBlockBytes, the text block grows to R + 4 + 8 and
  // the tool use takes R + 27, together 2R + 39, so the first case fills the limit to the byte.
  constexpr std::size_t kLimit = kTextBlock + 6 + kToolBlock;
  // Comparing the whole text, limit included, keeps a case from passing on some other failure,
  // such as a misplaced index.
  const std::string tooLarge = "answer larger than " + tv::byteSize(kLimit);
  const std::pair<std::string, std::string> textStart = {
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"ab"}})"};
  const std::pair<std::string, std::string> restart = {
      "message_start", R"({"type":"message_start","message":{"id":"m2"}})"};
  // One byte longer than the limit, so this string alone is too large, whatever kBlockBytes is.
  const std::string longName(kLimit + 1, 'n');
  const std::pair<std::string, std::string> namedTool = {
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":")" +
          longName + R"("}})"};
  const std::pair<std::string, std::string> longID = {
      "message_start", R"({"type":"message_start","message":{"id":")" + longName + R"("}})"};
  const std::pair<std::string, std::string> longStopReason = {
      "message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" + longName + R"("}})"};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> events;
    std::string want;
  };
  // The fragment {}x puts 3 bytes where the placeholder took 2, one over the limit; the start
  // input [1,2] takes 5 bytes where 2 are left, three over. After the restart the message holds
  // its identifier and one text block with 2 + 8 bytes of text, well below the limit, and index 0
  // can be started again.
  const Case cases[] = {
      {"exactly the limit", {textStart, textDelta(0, "cdefgh"), toolStart(1, "{}")}, ""},
      {"one byte of text more",
       {textStart, textDelta(0, "cdefgh"), toolStart(1, "{}"), textDelta(0, "i")},
       tooLarge},
      {"one byte of tool input more",
       {textStart, textDelta(0, "cdefgh"), toolStart(1, "{}"), inputDelta(1, "{}x")},
       tooLarge},
      {"a block whose start is too large",
       {textStart, textDelta(0, "cdefgh"), toolStart(1, "[1,2]")},
       tooLarge},
      {"a tool's name counts", {namedTool}, tooLarge},
      {"the message's identifier counts", {longID}, tooLarge},
      {"the stop reason counts", {longStopReason}, tooLarge},
      {"a new message starts from nothing",
       {textStart, textDelta(0, "cdefgh"), restart, textStart, textDelta(0, "12345678")},
       ""},
  };
  for (const Case& c : cases) {
    AccumulatedMessage message(kLimit);
    EXPECT_EQ(accumulate(message, c.events), c.want) << c.what;
  }
}

// stoppedBlock() speaks of the latest event alone: it points to the block right after the stop
// that ended it, and is null after a start or a repeated stop. Code that acts on it therefore
// handles a block once, even when its stop is repeated.
TEST(AccumulatedMessage, ABlockStopsOnce) {
  AccumulatedMessage message;
  StreamEvent event;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
  // return the result of add.
  const auto add = [&](const std::pair<std::string, std::string>& sse) {
    EXPECT_TRUE(decodeStreamEvent(sse.first, sse.second, event));
    return message.add(event);
  };
  ASSERT_TRUE(add(toolStart(0)));
  EXPECT_EQ(message.stoppedBlock(), nullptr);
  ASSERT_TRUE(add(inputDelta(0, R"({"a":1})")));
  ASSERT_TRUE(add(blockStop(0)));
  ASSERT_NE(message.stoppedBlock(), nullptr);
  EXPECT_EQ(message.stoppedBlock()->input, R"({"a":1})");
  EXPECT_TRUE(message.content()[0].stopped);

  // Its stop again, any number of times: nothing stops, nothing fails.
  for (int again = 0; again < 3; ++again) {
    ASSERT_TRUE(add(blockStop(0)));
    EXPECT_EQ(message.stoppedBlock(), nullptr);
  }
  // The next event, whatever it is, stopped nothing either.
  ASSERT_TRUE(add(blockStop(0)));
  ASSERT_TRUE(add(toolStart(1)));
  EXPECT_EQ(message.stoppedBlock(), nullptr);

  // A stopped block takes no more input.
  Result<void> late = add(inputDelta(0, "x"));
  // Block 0 still exists, so this is a different failure from a delta for a block that never
  // started; the message text tells the two apart.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "content_block_delta for block 0 that has stopped");
}

TEST(DecodeStreamEvent, TellsTheKindsApart) {
  StreamEvent event;
  ASSERT_TRUE(decodeStreamEvent(
      "error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
      event));
  EXPECT_EQ(event.type, EventType::error);
  EXPECT_EQ(event.error.type, "overloaded_error");
  EXPECT_EQ(event.error.message, "Overloaded");
  // An event the client does not know, and an error typed in its data only.
  ASSERT_TRUE(decodeStreamEvent("", R"({"type":"content_block_citation","index":0})", event));
  // A kind the client does not know is a successful decode with a type of its own, not an error.
  EXPECT_EQ(event.type, EventType::unknown);
  ASSERT_TRUE(decodeStreamEvent(
      "", R"({"type":"error","error":{"type":"api_error","message":"x"}})", event));
  EXPECT_EQ(event.type, EventType::error);
  // Members of an earlier event do not leak into the next one.
  ASSERT_TRUE(decodeStreamEvent(
      "content_block_delta",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"hi"}})",
      event));
  // The delta before this left index 2 and the text "hi". A stop has no delta member, so the empty
  // text checked below can only come from clearing the event.
  ASSERT_TRUE(
      decodeStreamEvent("content_block_stop", R"({"type":"content_block_stop","index":0})", event));
  EXPECT_EQ(event.delta.text, "");
  EXPECT_EQ(event.index, 0);
  // Not JSON, not an object, a member of the wrong kind.
  for (const char* bad : {"{", "[1]", R"({"type":"content_block_stop","index":"0"})", ""}) {
    // The third entry is valid JSON and fails only because its index is a string instead of a
    // number.
    EXPECT_FALSE(decodeStreamEvent("content_block_stop", bad, event)) << bad;
  }
}

}  // namespace
}  // namespace tv::messages
