// The bus records: the exact bytes the hub receives and what the service
// takes from what the hub sends.
#include "cmd/anthropic/wire.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/base/strings.hpp"
#include "testkit/fixtures/log_capture.hpp"

namespace anthropic {
namespace {

// Pins the exact JSON bytes of the bus records, the reading of incoming text, and the choice of
// which envelopes become service requests. The encoding tests build records in memory, turn them
// into text through encoded or payloadOf and compare whole strings, so member order, omission and
// escaping are all under test. The decoding tests go the other way in two steps: decodeEnvelope
// keeps the payload as raw text, and decodePayload later turns that text into a typed record. The
// topic tests end with requestFor, which combines the checks on type, source, topic and thread
// identifier.
std::string encoded(const auto& record) {
  auto text = tv::json::encode(record);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value. An ASSERT would not compile here, because it returns without a
  // value from a function that must return a string.
  EXPECT_TRUE(text.has_value()) << text.error().message();
  // After a failure the caller still gets a string, and since the marker is not JSON, the caller's
  // own comparison fails too.
  return text.value_or("<failed>");
}

// Turns a typed payload into the raw text an Envelope or ChangesPayload holds, so nested records
// are built from the inside out. A failed encode marks the test as failed and gives an empty Raw.
tv::json::Raw payloadOf(const auto& record) {
  auto raw = encodePayload(record);
  EXPECT_TRUE(raw.has_value()) << raw.error().message();
  return raw.value_or(tv::json::Raw{});
}

// What a turn publishes on a durable thread topic.
Envelope threadMessage() {
  Envelope env;
  env.ID = "d0rb1s3mb0a8q0e2sbn0";
  env.Type = "agent.message";
  // Taken from the constant, while the expected text below spells out 1.1, so a change of the
  // constant shows up as a changed byte.
  env.Version = std::string(kProtocolVersion);
  // Nineteen digits lie far above 2^53, so an encoder that went through double would round the
  // last ones; the test expects each digit back.
  env.TS = 1765814400123456789;
  env.Source = "anthropic";
  env.Topic = "agent.t42";
  env.Durable = true;
  env.TTL = 86400;
  // Listed with thread_id first, yet expected with role first: the keys come out in sorted order.
  env.PersistentMeta = {{"thread_id", "t42"}, {"role", "assistant"}};
  env.Payload = payloadOf(AgentMessagePayload{"assistant", "1 < 2 & 3 > 2"});
  return env;
}

TEST(WireEncode, ServiceEnvelopeCarriesOnlyWhatTheServiceSets) {
  EXPECT_EQ(encoded(threadMessage()),
            R"({"id":"d0rb1s3mb0a8q0e2sbn0","type":"agent.message","version":"1.1",)"
            R"("ts":1765814400123456789,"source":"anthropic","topic":"agent.t42","durable":true,)"
            R"("ttl":86400,"persistent_meta":{"role":"assistant","thread_id":"t42"},)"
            R"("payload":{"role":"assistant","text":"1 \u003c 2 \u0026 3 \u003e 2"}})");

  Envelope changes;  // not durable, no ttl, no meta: none of them written
  changes.ID = "x";
  changes.Type = "changes";
  changes.Version = "1.1";
  changes.TS = 1;
  changes.Source = "anthropic";
  changes.Topic = "agent.anthropic.t42.thinking";
  // The default ChangesPayload has a Raw without text, which is written as null. The data member
  // stays even then, while the false deleted flag is left out.
  changes.Payload = payloadOf(ChangesPayload{});
  EXPECT_EQ(encoded(changes),
            R"({"id":"x","type":"changes","version":"1.1","ts":1,"source":"anthropic",)"
            R"("topic":"agent.anthropic.t42.thinking","payload":{"data":null}})");
}

TEST(WireEncode, EveryEnvelopeMemberInOrderWhenSet) {
  Envelope env;
  env.ID = "i";
  env.Type = "control.ack";
  env.Version = "1.1";
  env.TS = -1;
  env.Seq = 7;
  env.Source = "hub";
  env.Topic = "t";
  env.Durable = true;
  env.TTL = 60;
  env.PersistentMeta = {{"n", 2.5}};
  // The explicit false has to reach the wire. Replayable is an optional, so leaving it out depends
  // on whether it is set, not on its value; Durable, by contrast, is omitted when false.
  env.Routing = RoutingMeta{"shard", false};
  env.Ack = AckMeta{"f", "ok", "c1"};
  env.ExplorerMeta = {{"b", "2"}, {"a", "1"}};
  env.Replayed = true;
  env.ReplayMeta = ReplayMeta{"r", 99};
  // No Payload was set, yet the member appears as null in its place between routing and ack. With
  // the other members filled in, this one string fixes the order of the whole envelope.
  EXPECT_EQ(encoded(env),
            R"({"id":"i","type":"control.ack","version":"1.1","ts":-1,"seq":7,"source":"hub",)"
            R"("topic":"t","durable":true,"ttl":60,"persistent_meta":{"n":2.5},)"
            R"("routing":{"shard_key":"shard","replayable":false},"payload":null,)"
            R"("ack":{"for_id":"f","status":"ok","reason":"c1"},"explorer_meta":{"a":"1","b":"2"},)"
            R"("replayed":true,"replay_meta":{"replay_id":"r","original_ts":99}})");
}

// Holds finished text instead of a record, because the rows encode different types and the loop
// needs one type to compare.
struct RecordCase {
  std::string got;
  const char* want;
};

TEST(WireEncode, NestedRecordsOmitTheirEmptyMembers) {
  // Two kinds of members show here. Some stay when empty, such as for_id, status, tool_name and
  // data; others vanish, such as reason, model, output and deleted. The same name can differ by
  // record: an empty text is written in a request but dropped from an agentStreamEvent. Moving a
  // member from one kind to the other changes the bytes the hub receives.
  const RecordCase cases[] = {
      {encoded(Envelope{}),
       R"({"id":"","type":"","version":"","ts":0,"source":"","topic":"","payload":null})"},
      {encoded(RoutingMeta{}), "{}"},
      {encoded(RoutingMeta{"", true}), R"({"replayable":true})"},
      {encoded(AckMeta{}), R"({"for_id":"","status":""})"},
      {encoded(ReplayMeta{}), R"({"replay_id":"","original_ts":0})"},
      {encoded(AgentRequestPayload{}), R"({"text":""})"},
      {encoded(AgentRequestPayload{"hi", "m-1"}), R"({"text":"hi","model":"m-1"})"},
      {encoded(AgentMessagePayload{}), R"({"role":"","text":""})"},
      {encoded(AgentToolCallPayload{}), R"({"tool_name":"","tool_use_id":"","input":null})"},
      {encoded(AgentToolCallPayload{"get_status", "tu_1", tv::json::Raw{" { } "}, "out", "bad"}),
       R"({"tool_name":"get_status","tool_use_id":"tu_1","input":{},"output":"out","error":"bad"})"},
      {encoded(ChangesPayload{}), R"({"data":null})"},
      {encoded(ChangesPayload{true, tv::json::Raw{"1"}}), R"({"deleted":true,"data":1})"},
      {encoded(ChangesPayload{false, payloadOf(agentStreamEvent{"end"})}),
       R"({"data":{"type":"end"}})"},
      {encoded(agentStreamEvent{"text_delta"}), R"({"type":"text_delta"})"},
      {encoded(agentStreamEvent{"tool_call", "", "replay"}),
       R"({"type":"tool_call","tool_name":"replay"})"},
      {encoded(agentStreamEvent{"error", "", "", "boom"}), R"({"type":"error","error":"boom"})"},
  };
  // Since got is a std::string, this compares characters, not pointers.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WireEncode, ToolInputCompactedOrRejected) {
  AgentToolCallPayload call{"replay", "tu_1",
                            tv::json::Raw{"{\n  \"topic\" : \"a<b\",\n  \"limit\": 5.0\n}"}};
  // Raw input is rewritten as little as possible: the whitespace between tokens goes and the <
  // inside the string is escaped, but 5.0 keeps its spelling and does not become 5.
  EXPECT_EQ(
      encoded(call),
      R"({"tool_name":"replay","tool_use_id":"tu_1","input":{"topic":"a\u003cb","limit":5.0}})");
  // Cut off after the colon, the text is no JSON value. Raw text is checked while encoding, so the
  // whole record fails instead of carrying a broken fragment, through either entry point.
  call.Input.text = "{\"topic\":";
  EXPECT_FALSE(tv::json::encode(call));
  EXPECT_FALSE(encodePayload(call));
}

TEST(WireEncode, CommandsForSubscribeAndPublish) {
  std::string out;
  // With nullopt as the body the member is left out, just as the empty topic is in the "pub"
  // command below. The > of the subscription is escaped like other text; a JSON reader gets the
  // plain character back.
  ASSERT_TRUE(encodeCommand(ClientCmd{"sub", "agent.anthropic.>", std::nullopt}, out));
  EXPECT_EQ(out, R"({"cmd":"sub","topic":"agent.anthropic.\u003e"})");

  // A text fragment travels as agentStreamEvent inside ChangesPayload inside
  // the envelope inside the "pub" command.
  Envelope delta;
  delta.ID = "e1";
  delta.Type = "changes";
  delta.Version = "1.1";
  delta.TS = 5;
  delta.Source = "anthropic";
  delta.Topic = "changes.service.anthropic.t42";
  // The newline becomes \n in the innermost encode and must still be a single escape at the end,
  // although the text passes through the encoder again at each outer level.
  delta.Payload =
      payloadOf(ChangesPayload{false, payloadOf(agentStreamEvent{"text_delta", "a<b\n"})});
  const std::string want =
      R"({"cmd":"pub","body":{"id":"e1","type":"changes","version":"1.1","ts":5,)"
      R"("source":"anthropic","topic":"changes.service.anthropic.t42",)"
      R"("payload":{"data":{"type":"text_delta","text":"a\u003cb\n"}}}})";
  // The buffer still holds the "sub" command; without clearing it the comparison could not see the
  // "pub" command alone.
  out.clear();
  ASSERT_TRUE(encodeCommand(ClientCmd{"pub", "", delta}, out));
  EXPECT_EQ(out, want);
  // The publishers' way to the same bytes, appended after what is there.
  out = "x";
  ASSERT_TRUE(encodePublication(delta, out));
  EXPECT_EQ(out, "x" + want);
}

TEST(WireEncode, InvalidPayloadFailsTheCommandAndKeepsTheBuffer) {
  Envelope env = threadMessage();
  // Replaces the valid payload with a truncated object, so the fault lies deep inside the command
  // and may be found after its opening has been written.
  env.Payload.text = "{\"role\":";
  std::string out = "earlier frame";
  EXPECT_FALSE(encodeCommand(ClientCmd{"pub", "", env}, out));
  // A failed encode must leave the buffer as it found it. Half a command after the earlier frame
  // would spoil what is already waiting there.
  EXPECT_EQ(out, "earlier frame");
  EXPECT_FALSE(encodePublication(env, out));
  EXPECT_EQ(out, "earlier frame");
}

TEST(WireDecode, HubEnvelopeSurvivesDecodingAndEncoding) {
  // The text is chosen to show what decoding keeps: a timestamp that double would round, a payload
  // with odd spacing and a repeated key, numbers written as 1.50 and 1e3, unsorted metadata keys
  // and a member the envelope does not know.
  const std::string hub =
      R"({"id":"h1","type":"agent.message","version":"1.1","ts":1765814400000000001,"seq":12,)"
      R"("source":"hub","topic":"agent.t1","durable":true,"ttl":3600,)"
      R"("persistent_meta":{"thread_id":"t1","role":"user","n":1.50,"big":1e3},)"
      R"("routing":{"shard_key":"s","replayable":false},)"
      R"("payload":{ "text" : "hi", "n": 1.50, "text": "again" },)"
      R"("ack":{"for_id":"f","status":"ok"},"explorer_meta":{"z":"1","a":"2"},)"
      R"("replayed":true,"replay_meta":{"replay_id":"r1","original_ts":42},"unknown":[1,2]})";
  auto env = decodeEnvelope(hub);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->Seq, 12);
  // The payload is kept character for character, spaces and repeated key included; its members are
  // not interpreted until decodePayload is called.
  EXPECT_EQ(env->Payload.text, R"({ "text" : "hi", "n": 1.50, "text": "again" })");
  // Stops the test before the dereferences below, since reading an empty optional is undefined.
  // Presence is checked apart from the value because a false from the hub differs from no answer.
  ASSERT_TRUE(env->Routing && env->Routing->Replayable.has_value());
  EXPECT_FALSE(*env->Routing->Replayable);
  ASSERT_TRUE(env->ReplayMeta);
  EXPECT_EQ(env->ReplayMeta->OriginalTS, 42);
  // The parts fare differently on the way back. The payload is compacted, so 1.50 and both text
  // members survive. persistent_meta went through parsed values, so 1.50 becomes 1.5, 1e3 becomes
  // 1000 and the keys are sorted. The unknown member is gone.
  EXPECT_EQ(
      encoded(*env),
      R"({"id":"h1","type":"agent.message","version":"1.1","ts":1765814400000000001,"seq":12,)"
      R"("source":"hub","topic":"agent.t1","durable":true,"ttl":3600,)"
      R"("persistent_meta":{"big":1000,"n":1.5,"role":"user","thread_id":"t1"},)"
      R"("routing":{"shard_key":"s","replayable":false},)"
      R"("payload":{"text":"hi","n":1.50,"text":"again"},)"
      R"("ack":{"for_id":"f","status":"ok"},"explorer_meta":{"a":"2","z":"1"},)"
      R"("replayed":true,"replay_meta":{"replay_id":"r1","original_ts":42}})");
}

TEST(WireDecode, NullPayloadIsTheTextNullAndAbsentPayloadIsNothing) {
  auto with_null = decodeEnvelope(R"({"type":"agent.request","payload":null})");
  ASSERT_TRUE(with_null);
  // An explicit null counts as a present payload of four characters, and decoding a record from it
  // succeeds with its fields at their defaults.
  EXPECT_EQ(with_null->Payload.text, "null");
  auto request = decodePayload<AgentRequestPayload>(with_null->Payload);
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->Text, "");

  auto without = decodeEnvelope(R"({"type":"agent.request"})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->Payload.present());
  auto missing = decodePayload<AgentRequestPayload>(without->Payload);
  ASSERT_FALSE(missing);
  // An absent payload has no text to read, so it reports end_of_input, and a caller can tell it
  // from a null one.
  EXPECT_TRUE(missing.error().is(tv::ErrorKind::end_of_input));
}

TEST(WireDecode, PayloadRecordsByKeyWithCaseFolding) {
  // Text and MODEL fill the members that the encoder writes as text and model: letter case is
  // ignored when reading keys.
  auto request =
      decodePayload<AgentRequestPayload>(tv::json::Raw{R"({"Text":"hello","MODEL":"m"})"});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Text, "hello");
  EXPECT_EQ(request->Model, "m");
  auto call = decodePayload<AgentToolCallPayload>(tv::json::Raw{
      R"({"tool_name":"replay","tool_use_id":"tu","input":{"topic" : "x"},"output":"o"})"});
  ASSERT_TRUE(call);
  // Raw members keep their spacing inside a decoded record too; compaction belongs to encoding.
  EXPECT_EQ(call->Input.text, R"({"topic" : "x"})");
  EXPECT_EQ(call->Output, "o");
  auto message = decodePayload<AgentMessagePayload>(tv::json::Raw{R"({"role":"user","text":"q"})"});
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Role, "user");
}

TEST(WireDecode, WrongKindsFailTheMessage) {
  // The first eight rows are valid JSON with one member of the wrong kind. Nothing is coerced: "1"
  // is no number, 1 is no bool, and a ttl of 1.5 is not cut to 1. The remaining rows are a root
  // that is no object, text that is no JSON, and a second value after a complete object.
  for (const char* text : {R"({"ts":"1"})", R"({"type":{}})", R"({"durable":1})", R"({"ack":"x"})",
                           R"({"persistent_meta":[]})", R"({"explorer_meta":{"a":1}})",
                           R"({"routing":{"replayable":"yes"}})", R"({"ttl":1.5})", "[]",
                           "not json", R"({"type":"agent.request"} {})"}) {
    EXPECT_FALSE(decodeEnvelope(text)) << text;
  }
  for (const char* payload : {R"({"text":5})", R"("text")", "[]", "{"}) {
    EXPECT_FALSE(decodePayload<AgentRequestPayload>(tv::json::Raw{payload})) << payload;
  }
}

// An empty want means that the topic names no thread. An empty last segment gives the same answer,
// so callers cannot tell the two apart.
struct TopicCase {
  const char* topic;
  const char* name;
  const char* want;
};

TEST(WireTopics, ThreadIdentifierFromRequestTopic) {
  // A match needs "agent.", the whole name, a dot, and then one segment without further dots. The
  // name is compared as text and may hold dots itself: with "a.b", the topic agent.a.b.t1 gives
  // t1. For anthropicx the character after the name is not a dot, and t42.thinking has a segment
  // too many.
  const TopicCase cases[] = {
      {"agent.anthropic.t42", "anthropic", "t42"},
      {"agent.anthropic.", "anthropic", ""},
      {"agent.anthropic.t42.thinking", "anthropic", ""},
      {"agent.other.t42", "anthropic", ""},
      {"agent.anthropic", "anthropic", ""},
      {"agent.anthropicx.t42", "anthropic", ""},
      {"changes.anthropic.t42", "anthropic", ""},
      {"agent.a.b.t1", "a.b", "t1"},
      {"agent..t1", "", "t1"},
      {"agent.anthropic.T-42_x", "anthropic", "T-42_x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(threadIDFromRequestTopic(c.topic, c.name), c.want) << c.topic << " / " << c.name;
  }
}

struct ThreadIDCase {
  // A std::string because one row contains a NUL byte, at which a C string would end, and two rows
  // are built by length.
  std::string threadID;
  bool taken;
  const char* logged;  // the quoted identifier of the skip's log line
};

TEST(WireTopics, ARequestForSomethingThatIsNotAThreadIsSkippedWithOneLogLine) {
  // Spaces, markup characters and multi-byte UTF-8 are accepted. Refused are the wildcards > and
  // *, control characters and overlong text: 256 bytes pass, 257 do not. The bytes c2 85 are the
  // UTF-8 form of the control character U+0085. The row with a newline shows why the logged
  // identifier is quoted: printed as it is, it would look like a second log line.
  const ThreadIDCase cases[] = {
      {"t42", true, nullptr},
      {"a thread with spaces & <marks>", true, nullptr},
      {"caf\xc3\xa9-\xe2\x80\x94", true, nullptr},
      {std::string(256, 'x'), true, nullptr},
      {">", false, R"(">")"},
      {"*", false, R"("*")"},
      {"a\n2026/12/16 10:00:00 anthropic: stopped", false,
       R"("a\n2026/12/16 10:00:00 anthropic: stopped")"},
      {"t\r", false, R"("t\r")"},
      {std::string("t\0", 2), false, R"("t\x00")"},
      {"t\x7f", false, R"("t\x7f")"},
      {"t\xc2\x85", false, R"("t\u0085")"},
      {std::string(257, 'x'), false, nullptr},
  };
  for (const ThreadIDCase& c : cases) {
    SCOPED_TRACE(c.threadID);
    // A fresh capture for each row, installed before requestFor runs, so the count of one line
    // covers this row alone.
    testkit::LogCapture log;
    Envelope env;
    env.Type = "agent.request";
    env.Source = "chat";
    env.Topic = "agent.anthropic." + c.threadID;
    env.Payload = tv::json::Raw{R"({"text":"hi"})"};
    const std::optional<ServiceRequest> request = requestFor(env, "anthropic");
    // Checks the predicate by itself as well, so that it and requestFor cannot come to disagree
    // unnoticed.
    EXPECT_EQ(isThreadID(c.threadID), c.taken);
    if (c.taken) {
      ASSERT_TRUE(request);
      EXPECT_EQ(request->threadID, c.threadID);
      EXPECT_EQ(request->payload.Text, "hi");
      continue;
    }
    EXPECT_FALSE(request);
    // Waits up to five seconds for the first line, so a line that arrives after requestFor has
    // returned is not missed.
    ASSERT_TRUE(
        log.waitFor([](const auto& lines) { return !lines.empty(); }, std::chrono::seconds(5)));
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "anthropic: tradevane: request skipped: not a thread id: ";
    EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    // The row of 257 characters has no expected text, so just the prefix is fixed for it.
    if (c.logged) {
      EXPECT_EQ(lines[0], prefix + c.logged);
    }
  }
}

// A cancel passes the filters of a request; what its payload holds does not
// matter.
TEST(WireTopics, ACancelIsTakenWithTheFiltersOfARequest) {
  struct Case {
    const char* type;
    const char* source;
    const char* topic;
    // With nullopt the envelope's payload stays absent, which is not the same as a payload whose
    // text is null.
    std::optional<const char*> payload;
    std::optional<ServiceRequest::Kind> want;  // none: not taken
  };
  using Kind = ServiceRequest::Kind;
  // Each refused row breaks one filter: a source equal to the service's name or to that name with
  // a dotted suffix, a topic with an extra segment, another service's topic, a wildcard in place
  // of a thread, or another type. agent.cancelled shows that the type is compared whole, not by
  // its beginning.
  const Case cases[] = {
      {"agent.cancel", "chat", "agent.anthropic.t1", std::nullopt, Kind::cancel},
      {"agent.cancel", "chat", "agent.anthropic.t1", "null", Kind::cancel},
      {"agent.cancel", "chat", "agent.anthropic.t1", R"({"why":"wrong question"})", Kind::cancel},
      {"agent.request", "chat", "agent.anthropic.t1", R"({"text":"hi"})", Kind::ask},
      {"agent.cancel", "anthropic", "agent.anthropic.t1", std::nullopt, std::nullopt},
      {"agent.cancel", "anthropic.2", "agent.anthropic.t1", std::nullopt, std::nullopt},
      {"agent.cancel", "chat", "agent.anthropic.t1.thinking", std::nullopt, std::nullopt},
      {"agent.cancel", "chat", "agent.other.t1", std::nullopt, std::nullopt},
      {"agent.cancel", "chat", "agent.anthropic.>", std::nullopt, std::nullopt},
      {"agent.cancelled", "chat", "agent.anthropic.t1", std::nullopt, std::nullopt},
      {"control.ack", "hub", "agent.anthropic.t1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tv::concat(c.type, " from ", c.source, " on ", c.topic));
    testkit::LogCapture log;
    Envelope env;
    env.Type = c.type;
    env.Source = c.source;
    env.Topic = c.topic;
    if (c.payload) env.Payload = tv::json::Raw{*c.payload};
    const std::optional<ServiceRequest> request = requestFor(env, "anthropic");
    // From here on both optionals hold a value or neither does, so the one check of request below
    // also covers the reads of c.want.
    ASSERT_EQ(request.has_value(), c.want.has_value());
    if (!request) continue;
    EXPECT_EQ(request->kind, *c.want);
    EXPECT_EQ(request->threadID, "t1");
    // For a cancel the text stays empty even when its payload is an object, as in the row with
    // "why".
    EXPECT_EQ(request->payload.Text, *c.want == Kind::ask ? "hi" : "");
  }
}

}  // namespace
}  // namespace anthropic
