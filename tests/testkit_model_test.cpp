// The fake model API over real sockets: the wire form of a streamed answer
// (chunk by chunk, event by event, read before the stream ends), its endings
// (cut, error event, stall), error statuses with their headers, overload
// episodes and rate limits, the record of requests, the latency stamps, and
// the demo mode as a library and as the `model` program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/anthropic/rate_limit.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"
#include "lib/net/http_client.hpp"
#include "support/paths.hpp"
#include "testkit/fixtures/run_for.hpp"
#include "testkit/servers/demo_model.hpp"
#include "testkit/servers/model.hpp"
#include "testkit/servers/rest.hpp"

// Drives a fake model server over loopback sockets and checks what a client receives, from raw
// chunks up to whole answers. Most server tests start a FakeModel, queue replies with script() or
// set a limit, post through the service's HTTP client and then take the event stream apart:
// parseEvents() splits it, and readAnswer() folds the events into text, tool uses and a stop
// reason. The demo tests feed the replies of demoReply() through the same readers without a
// socket. The last tests start the `model` program as a child process, learn its address from the
// first line it prints, and end it by signal. environ is handed to that child.
extern char** environ;

namespace testkit {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using tv::json::Value;

// The longest any wait may take before a test fails instead of hanging. It is a ceiling and not an
// expected duration, so raising it costs nothing while the tests pass.
constexpr auto kBound = 10s;

// ---- Reading what the fake sends ----

struct ParsedEvent {
  // Stays empty when the block has no "event: " line.
  std::string name;
  // The contents of the block's "data: " lines, joined with nothing between them.
  std::string data;
};

// Splits a complete event-stream text into events.
std::vector<ParsedEvent> parseEvents(std::string_view body) {
  std::vector<ParsedEvent> events;
  while (!body.empty()) {
    // An event ends at a blank line. In "event: a\ndata: {}\n\n" the blank line is found at 17, so
    // the block is the first 17 bytes and 19 are removed. Without a blank line, find gives npos,
    // substr takes all the rest, and the tail still counts as an event.
    const std::size_t end = body.find("\n\n");
    std::string_view block = body.substr(0, end);
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 2);
    ParsedEvent parsed;
    while (!block.empty()) {
      const std::size_t lineEnd = block.find('\n');
      const std::string_view line = block.substr(0, lineEnd);
      block.remove_prefix(lineEnd == std::string_view::npos ? block.size() : lineEnd + 1);
      // 7 and 6 are the lengths of "event: " and "data: " with their space. Lines with another
      // prefix are passed over.
      if (line.starts_with("event: ")) parsed.name = line.substr(7);
      if (line.starts_with("data: ")) parsed.data += line.substr(6);
    }
    events.push_back(std::move(parsed));
  }
  return events;
}

// Text that does not decode is recorded as a failure but does not stop the test: the caller gets a
// null value, from which at() and textOf() go on to yield null and an empty string.
Value decoded(std::string_view json) {
  auto value = tv::json::decode<Value>(json);
  EXPECT_TRUE(value) << json;
  return value ? *value : Value();
}

// A member of a JSON object by path, or null.
Value at(const Value& value, std::initializer_list<std::string_view> path) {
  // Walks down by pointer, so only the member found is copied, at the return. A step into
  // something that is not an object ends in null just like a missing key, so the caller cannot
  // tell an absent member from one that is null. An empty path gives the value itself.
  const Value* current = &value;
  for (std::string_view key : path) {
    const auto* object = current->get<Value::Object>();
    if (object == nullptr || object->find(key) == object->end()) return Value();
    current = &object->find(key)->second;
  }
  return *current;
}

// Any value that is not a string reads as empty, null included, so comparisons with a missing
// member fail with a readable message instead of crashing.
std::string textOf(const Value& value) {
  const auto* text = value.get<std::string>();
  return text ? *text : std::string();
}

// What an answer says, read from its events.
struct Reading {
  std::string text;  // all text deltas joined
  // The text deltas one by one, for tests that care how the answer was divided.
  std::vector<std::string> textFragments;
  std::vector<std::pair<std::string, std::string>> toolUses;  // name, joined input
  // From the message_delta event; empty when none came or when its stop reason was not a string.
  std::string stopReason;
};

// Folds the events in order into one Reading. It does not look at the block index: an input delta
// belongs to the tool use opened last, so the blocks must come one after the other and not
// interleaved.
Reading readAnswer(const std::vector<ParsedEvent>& events) {
  Reading reading;
  for (const ParsedEvent& event : events) {
    const Value data = decoded(event.data);
    if (event.name == "content_block_start" &&
        textOf(at(data, {"content_block", "type"})) == "tool_use") {
      // The input starts out empty and grows by the deltas that follow: the fragments `{"a":` and
      // `1}` join to `{"a":1}`. A tool use with no input delta therefore ends with an empty string
      // and not "{}", which the demo tests allow for.
      reading.toolUses.emplace_back(textOf(at(data, {"content_block", "name"})), "");
    } else if (event.name == "content_block_delta") {
      const std::string kind = textOf(at(data, {"delta", "type"}));
      if (kind == "text_delta") {
        reading.textFragments.push_back(textOf(at(data, {"delta", "text"})));
        reading.text += reading.textFragments.back();
      } else if (kind == "input_json_delta" && !reading.toolUses.empty()) {
        // The fragments are pieces of JSON text and need not be valid alone, so they are joined as
        // plain strings and not decoded here.
        reading.toolUses.back().second += textOf(at(data, {"delta", "partial_json"}));
      }
    } else if (event.name == "message_delta") {
      reading.stopReason = textOf(at(data, {"delta", "stop_reason"}));
    }
  }
  return reading;
}

// ---- Talking to the fake through the service's HTTP client ----

struct Exchange {
  // Stays 0 when the request failed before a response came, which is how a test recognises that no
  // answer arrived.
  unsigned status = 0;
  http::fields headers;
  std::string body;
  // The number of reads that brought bytes. A read need not match a chunk or an event, so tests
  // may only ask for a minimum.
  std::size_t pieces = 0;
  // What the response says of itself when reading stopped; false after leaving early at `until`.
  bool finished = false;
  std::optional<tv::Error> failure;  // of the request or of the body
};

// The default body is the smallest JSON object, enough for replies that do not depend on the
// question.
tv::net::HttpRequest messagesCall(std::string url, std::string body = "{}") {
  return tv::net::HttpRequest{.method = "POST",
                              .url = std::move(url),
                              .headers = {{"Content-Type", "application/json"}},
                              .body = std::move(body)};
}

// Sends the request under `ctx` and reads the body until its end, a
// failure, or until it holds `until` (when not empty).
asio::awaitable<Exchange> exchange(const tv::net::HttpClient& client, tv::Context ctx,
                                   tv::net::HttpRequest request, std::string until = {}) {
  Exchange out;
  tv::Result<tv::net::HttpResponse> response = co_await client.send(ctx, std::move(request));
  if (!response) {
    // A failed request leaves status 0 and no headers, with the reason in `failure`.
    out.failure = response.error();
    co_return out;
  }
  out.status = response->status();
  out.headers = response->headers();
  // The search covers the whole body gathered so far and not just the latest piece, since the text
  // looked for may be spread over several reads.
  while (until.empty() || out.body.find(until) == std::string::npos) {
    tv::Result<std::string_view> piece = co_await response->readSome();
    if (!piece) {
      out.failure = piece.error();
      break;
    }
    // An empty piece without an error marks the end of the body. The loop must stop here, because
    // an `until` that never arrived would otherwise keep it reading.
    if (piece->empty()) break;
    // The piece is only a view, so its bytes are copied into the body before the next read.
    out.body += *piece;
    ++out.pieces;
  }
  out.finished = response->finished();
  co_return out;
}

// Takes its strings by value because a coroutine may start running after the caller's arguments
// are gone. Each call has a client of its own, so no connection passes from one post() to the
// next; the test of connection reuse shares one client between its calls instead.
asio::awaitable<Exchange> post(std::string url, std::string body = "{}") {
  const tv::net::HttpClient client;
  const tv::Context ctx = tv::Context::background(co_await asio::this_coro::executor);
  tv::net::HttpRequest request = messagesCall(std::move(url), std::move(body));
  co_return co_await exchange(client, ctx, std::move(request));
}

// The blocking form for tests that need no coroutine of their own: it runs post() on a fresh loop
// until it is done. The fake has no part in that loop and must serve by itself meanwhile. When the
// bound passes, the test is marked failed and the caller gets an Exchange with status 0.
Exchange postNow(const std::string& url, std::string body = "{}") {
  asio::io_context loop;
  std::optional<Exchange> got = runFor(loop, post(url, std::move(body)), kBound);
  EXPECT_TRUE(got) << "POST " << url << " did not end within the bound";
  return got ? std::move(*got) : Exchange{};
}

std::string messagesURL(const FakeModel& model) {
  return model.baseURL() + "/v1/messages";
}

// ---- Raw bytes on the wire ----

// Sends one request over a plain socket and returns every byte of the
// answer up to the server's close; reads give up after the bound.
std::string rawExchange(std::uint16_t port, std::string_view request) {
  // Uses blocking calls on a bare socket, because the HTTP client hands out the body with the
  // chunk framing already removed, and that framing is what the caller wants to see.
  asio::io_context loop;
  asio::ip::tcp::socket socket(loop);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(socket, asio::buffer(request));
  std::string bytes;
  char buffer[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t read = socket.read_some(asio::buffer(buffer), ec);
    // Whatever was read is appended before the error is looked at. The server's close shows up as
    // an error too, and that is the normal way out of this loop, so the request has to ask for a
    // close.
    bytes.append(buffer, read);
    if (ec) break;
  }
  return bytes;
}

struct ChunkedBody {
  // The status line and the headers, including the line break after the last header but not the
  // blank line.
  std::string head;
  std::vector<std::string> chunks;
  bool ended = false;  // the final zero-length chunk arrived
};

// Undoes the chunked transfer coding but keeps the borders between chunks. Input without a
// complete head gives an empty result, and input that stops early gives the chunks so far with
// `ended` still false.
ChunkedBody splitChunks(std::string_view bytes) {
  ChunkedBody out;
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return out;
  // Keeping two of the four bytes leaves a line break after the last header too, so a search for
  // "\r\nName: value\r\n" matches a header in any position after the status line.
  out.head = bytes.substr(0, headEnd + 2);
  bytes.remove_prefix(headEnd + 4);
  while (!bytes.empty()) {
    const std::size_t lineEnd = bytes.find("\r\n");
    if (lineEnd == std::string_view::npos) break;
    // Chunk sizes are hexadecimal: "1a" is 26 bytes. stoul stops at the first character that is
    // not a digit of the base, and throws when there is no number at all, which ends the test as a
    // failure.
    const std::size_t size = std::stoul(std::string(bytes.substr(0, lineEnd)), nullptr, 16);
    if (size == 0) {
      // The size line "0" must be followed by exactly one empty line. Trailers or stray bytes
      // after it leave `ended` false.
      out.ended = bytes.substr(lineEnd) == "\r\n\r\n";
      break;
    }
    // substr shortens the last chunk when the bytes end within it.
    out.chunks.emplace_back(bytes.substr(lineEnd + 2, size));
    // Drops the size line, its line break, the data and the line break after the data. For
    // "5\r\nhello\r\n" that is 1 + 2 + 5 + 2 = 10 bytes. The minimum guards a chunk that was cut
    // off, as remove_prefix must not go beyond the end of the view.
    bytes.remove_prefix(std::min(bytes.size(), lineEnd + 2 + size + 2));
  }
  return out;
}

// Content-Length 2 is the size of the body "{}". "Connection: close" is needed because
// rawExchange() reads until the server closes.
constexpr std::string_view kRawCall =
    "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 2\r\nConnection: close\r\n\r\n{}";

// ---- The stream on the wire ----

TEST(FakeModelTest, TypicalAnswersHaveTheShapeOfTheApi) {
  // Two text fragments and a tool input in two pieces, so that the expected stream shows both
  // kinds of delta and the block index moving from 0 for the text to 1 for the tool.
  const std::vector<SseEvent> events = toolUseAnswer(
      {"Let me ", "check."},
      {{.id = "toolu_01A", .name = "get_status", .inputFragments = {"{\"a\":", "1}"}}}, "tool_use",
      {.id = "msg_01X", .model = "claude-opus-5", .inputTokens = 12});
  // Compares the whole text, so the order of events, the order of JSON members and the blank line
  // after each event are all pinned. The quotes inside partial_json appear escaped because the
  // fragment is itself a JSON string.
  EXPECT_EQ(
      eventStreamText(events),
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_01X","type":"message","role":"assistant","content":[],"model":"claude-opus-5","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}})"
      "\n\n"
      "event: content_block_start\n"
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n"
      "event: ping\n"
      R"(data: {"type":"ping"})"
      "\n\n"
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me "}})"
      "\n\n"
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"check."}})"
      "\n\n"
      "event: content_block_stop\n"
      R"(data: {"type":"content_block_stop","index":0})"
      "\n\n"
      "event: content_block_start\n"
      R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01A","name":"get_status","input":{}}})"
      "\n\n"
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"
      "\n\n"
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})"
      "\n\n"
      "event: content_block_stop\n"
      R"(data: {"type":"content_block_stop","index":1})"
      "\n\n"
      "event: message_delta\n"
      R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":5}})"
      "\n\n"
      "event: message_stop\n"
      R"(data: {"type":"message_stop"})"
      "\n\n");
  // Fresh identifiers when none is given.
  const Value start = decoded(textAnswer({"a"})[0].data);
  EXPECT_TRUE(textOf(at(start, {"message", "id"})).starts_with("msg_"));
  // An empty stop reason must not turn into some other text; textOf() reads both null and "" as
  // empty, so either form passes.
  EXPECT_EQ(textOf(at(decoded(messageDelta("", 3).data), {"delta", "stop_reason"})), "");
}

TEST(FakeModelTest, StreamIsChunkedAsConfigured) {
  const std::vector<SseEvent> events = textAnswer({"Hello", ", world"});
  const std::string text = eventStreamText(events);
  std::vector<SseEvent> withPings;
  for (const SseEvent& event : events) {
    // A ping goes before each event but the first, so n events become 2n - 1 and the stream
    // neither starts nor ends with an added ping.
    if (!withPings.empty()) withPings.push_back(ping());
    withPings.push_back(event);
  }

  struct Case {
    const char* name;
    std::vector<std::size_t> chunkSizes;
    bool pingsBetween;
    // Empty: one chunk per event of `wantEvents`.
    std::vector<std::size_t> wantSizes;
    // A reference to one of the two local vectors above, which outlive the table.
    const std::vector<SseEvent>& wantEvents;
  };
  // Full chunks of seven and then the rest, if there is one: a text of 100 bytes gives fourteen
  // sevens and a 2.
  std::vector<std::size_t> sevens(text.size() / 7, 7);
  if (text.size() % 7 != 0) sevens.push_back(text.size() % 7);
  std::vector<std::size_t> oneThenThrees{1};
  // The last configured size repeats to the end of the text, and the final chunk takes what is
  // left. A text of 9 bytes gives 1, 3, 3, 2.
  for (std::size_t left = text.size() - 1; left > 0; left -= std::min<std::size_t>(left, 3)) {
    oneThenThrees.push_back(std::min<std::size_t>(left, 3));
  }
  const Case cases[] = {
      {"one chunk per event", {}, false, {}, events},
      {"pings between events", {}, true, {}, withPings},
      {"chunks of 7 bytes across events", {7}, false, sevens, events},
      {"sizes in turn, the last repeating", {1, 3}, false, oneThenThrees, events},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model;
    model.script(
        StreamReply{.events = events, .pingsBetween = c.pingsBetween, .chunkSizes = c.chunkSizes});
    // Read over the plain socket, as only there can the chunk borders be compared.
    const ChunkedBody body = splitChunks(rawExchange(model.port(), kRawCall));
    EXPECT_TRUE(body.head.starts_with("HTTP/1.1 200 OK\r\n")) << body.head;
    EXPECT_NE(body.head.find("\r\nContent-Type: text/event-stream; charset=utf-8\r\n"),
              std::string::npos);
    EXPECT_NE(body.head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_TRUE(body.ended) << "no final chunk";
    std::string joined;
    std::vector<std::size_t> sizes;
    for (const std::string& chunk : body.chunks) {
      joined += chunk;
      sizes.push_back(chunk.size());
    }
    // Checked for each case: however the bytes are divided, joined together they must be the same
    // event stream.
    EXPECT_EQ(joined, eventStreamText(c.wantEvents));
    if (c.wantSizes.empty()) {
      // An assertion and not an expectation, because the loop below indexes both lists by the same
      // number.
      ASSERT_EQ(body.chunks.size(), c.wantEvents.size());
      for (std::size_t i = 0; i < body.chunks.size(); ++i) {
        EXPECT_EQ(body.chunks[i], eventStreamText({c.wantEvents[i]})) << "chunk " << i;
      }
    } else {
      EXPECT_EQ(sizes, c.wantSizes);
    }
  }
}

TEST(FakeModelTest, EventsArriveBeforeTheStreamEnds) {
  FakeModel model;
  std::vector<SseEvent> events = textAnswer({"one", " two"});
  // The last event never comes while the test runs.
  events.back().delay = std::chrono::hours(24);
  model.script(StreamReply{.events = events});
  // All events but the delayed last one, exactly as they must appear in the body.
  const std::string beforeDelay =
      eventStreamText(std::vector<SseEvent>(events.begin(), events.end() - 1));

  asio::io_context loop;
  auto task = [&]() -> asio::awaitable<Exchange> {
    const tv::net::HttpClient client;
    const tv::Context ctx = tv::Context::background(co_await asio::this_coro::executor);
    tv::net::HttpRequest request = messagesCall(messagesURL(model));
    // Returns as soon as the undelayed events are in the body. Waiting for the end of the stream
    // would run into the bound.
    co_return co_await exchange(client, ctx, std::move(request), beforeDelay);
  };
  std::optional<Exchange> got = runFor(loop, task(), kBound);
  ASSERT_TRUE(got) << "the events before the delay did not arrive within the bound";
  EXPECT_FALSE(got->failure) << got->failure->message();
  EXPECT_EQ(got->status, 200u);
  EXPECT_EQ(got->headers[http::field::transfer_encoding], "chunked");
  EXPECT_GE(got->pieces, 1u);
  // The proof that the events were not held back: they were read while the body was still open.
  EXPECT_FALSE(got->finished);
  EXPECT_EQ(got->body, beforeDelay);
}

TEST(FakeModelTest, StreamEndsAsScripted) {
  const std::vector<SseEvent> events = textAnswer({"a", "b", "c"});
  struct Case {
    const char* name;
    StreamEnd end;
    // How many events are sent before the ending takes effect.
    std::size_t endAfter;
    // Speaks of the HTTP body and not of the answer in it. A stream that stops after an error
    // event, or after four events, still ends with a proper final chunk; only the cut breaks the
    // body off.
    bool wantFinished;  // the body ended cleanly
    std::vector<SseEvent> wantEvents;
  };
  const Case cases[] = {
      {"cut after two events", StreamEnd::cut, 2, false, {events[0], events[1]}},
      {"error event after three",
       StreamEnd::error,
       3,
       true,
       {events[0], events[1], events[2], errorEvent("overloaded_error", "Overloaded")}},
      {"complete after four",
       StreamEnd::complete,
       4,
       true,
       {events[0], events[1], events[2], events[3]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model;
    model.script(StreamReply{.events = events, .end = c.end, .endAfter = c.endAfter});
    const Exchange got = postNow(messagesURL(model));
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.finished, c.wantFinished);
    // Reading on to the end leaves one of two outcomes, a finished body or a failure, so the two
    // are expected as opposites.
    EXPECT_EQ(got.failure.has_value(), !c.wantFinished);
    // The events sent before a cut must still reach the client, although the read ends in a
    // failure.
    EXPECT_EQ(got.body, eventStreamText(c.wantEvents));
  }
  EXPECT_EQ(errorEvent().data,
            R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
}

// Runs detached beside the read it cancels, so it takes the context by value and depends on
// nothing in the frame that started it. Cancelling this copy has to reach the context the request
// was sent with.
asio::awaitable<void> cancelAfter(tv::Context ctx, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  ctx.cancel();
}

// Reads a stalled stream until the body holds `until`, then reads once more
// while either the fake is stopped (`stop`) or the read is cancelled after a
// quiet while.
asio::awaitable<Exchange> readStalled(FakeModel& model, std::string until, bool stop) {
  const tv::net::HttpClient client;
  // Made cancellable because, with the fake still running, cancelling is the only thing here that
  // ends the last read.
  const tv::Context ctx = tv::Context::background(co_await asio::this_coro::executor).withCancel();
  tv::net::HttpRequest request = messagesCall(messagesURL(model));
  tv::Result<tv::net::HttpResponse> response = co_await client.send(ctx, std::move(request));
  Exchange out;
  if (!response) {
    out.failure = response.error();
    co_return out;
  }
  while (out.body.find(until) == std::string::npos) {
    tv::Result<std::string_view> piece = co_await response->readSome();
    // The stream ended before the stall was reached. The result goes back without a failure set,
    // and the callers, who expect one, then report the test as failed.
    if (!piece || piece->empty()) co_return out;
    out.body += *piece;
  }
  if (stop) {
    // Stops the fake before the last read starts, so that read has to notice a connection that is
    // already being torn down.
    model.stop();
  } else {
    // The cancellation waits on the same loop while the read below is pending. During those 300 ms
    // an event sent beyond the stall would arrive and complete the read, and so be noticed;
    // cancelling at once would hide it.
    asio::co_spawn(co_await asio::this_coro::executor, cancelAfter(ctx, 300ms), asio::detached);
  }
  // A stalled stream has nothing more to give, so this read is expected to fail. Bytes that do
  // come are added to the body, where the comparison with the expected text exposes them.
  tv::Result<std::string_view> more = co_await response->readSome();
  if (more) {
    out.body += *more;
  } else {
    out.failure = more.error();
  }
  co_return out;
}

TEST(FakeModelTest, StallKeepsTheConnectionUntilTheClientLeaves) {
  const std::vector<SseEvent> events = textAnswer({"a", "b"});
  const std::string firstTwo = eventStreamText({events[0], events[1]});
  FakeModel model;
  model.script(StreamReply{.events = events, .end = StreamEnd::stall, .endAfter = 2});
  asio::io_context loop;
  std::optional<Exchange> got = runFor(loop, readStalled(model, firstTwo, false), kBound);
  ASSERT_TRUE(got) << "the stalled stream's first events did not arrive within the bound";
  // No failure means that the last read succeeded or that the stream ended too early; the body
  // printed here tells which.
  ASSERT_TRUE(got->failure) << "more arrived: " << got->body;
  EXPECT_TRUE(got->failure->is(tv::ErrorKind::cancelled)) << got->failure->message();
  EXPECT_EQ(got->body, firstTwo);
  // The client dropped the answer, which closed the connection.
  EXPECT_TRUE(model.waitForFinishedReplies(1, kBound)) << "the stall outlived its client";

  // Stopping the fake ends a stall too, without a clean end of the body.
  model.script(StreamReply{.events = events, .end = StreamEnd::stall, .endAfter = 2});
  // The case that stops the fake comes last, since it leaves no server behind for another request.
  got = runFor(loop, readStalled(model, firstTwo, true), kBound);
  ASSERT_TRUE(got) << "the stalled stream did not end with the server";
  EXPECT_EQ(got->body, firstTwo);
  EXPECT_TRUE(got->failure) << "a stalled stream must not end cleanly";
}

// ---- Other replies and the record ----

TEST(FakeModelTest, PlainRepliesAndNoAnswer) {
  FakeModel model;
  // Three different kinds of reply in one queue. Each request takes the next one, so the posts
  // below must stay in this order.
  model.script({
      errorReply(429, "rate_limit_error", "slow down",
                 {{"retry-after-ms", "25"}, {"retry-after", "1"}, {"x-should-retry", "true"}}),
      jsonReply(R"({"type":"message","content":[]})"),
      CloseReply{},
  });
  const Exchange limited = postNow(messagesURL(model));
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.headers["retry-after-ms"], "25");
  EXPECT_EQ(limited.headers["retry-after"], "1");
  EXPECT_EQ(limited.headers["x-should-retry"], "true");
  EXPECT_EQ(limited.headers[http::field::content_type], "application/json");
  EXPECT_EQ(limited.body,
            R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");

  const Exchange whole = postNow(messagesURL(model));
  EXPECT_EQ(whole.status, 200u);
  // 31 is the length in bytes of the JSON text that was scripted; changing that text changes this
  // number.
  EXPECT_EQ(whole.headers[http::field::content_length], "31");
  EXPECT_EQ(whole.body, R"({"type":"message","content":[]})");

  const Exchange none = postNow(messagesURL(model));
  // The fake closed the connection without an answer, so the request itself fails and the status
  // keeps its initial 0.
  ASSERT_TRUE(none.failure) << "an answer arrived: " << none.status;
  EXPECT_EQ(none.status, 0u);

  // The queue is spent: the default answer follows.
  const Exchange fallback = postNow(messagesURL(model));
  EXPECT_EQ(readAnswer(parseEvents(fallback.body)).text, "Hello from the test model.");
}

TEST(FakeModelTest, AnOverloadEpisodeRefusesItsRequestsAndTakesNoReply) {
  struct Case {
    const char* what;
    OverloadEpisode episode;
    // How many posts must be refused before one is answered. In the case of an hour it is simply
    // the number the test chooses to send before it ends the episode itself.
    std::size_t wantRefused;
    unsigned wantStatus;
    const char* wantType;
    // The wait in milliseconds; its partner below carries the same wait in whole seconds, rounded
    // up, so 1500 ms becomes "1500" and "2".
    const char* wantRetryAfterMs;  // nullptr: none asked
    const char* wantRetryAfter;
  };
  const Case cases[] = {
      {"529 for three requests, asking for 1.5 s",
       {.status = 529, .requests = 3, .retryAfter = 1500ms},
       3,
       529,
       "overloaded_error",
       "1500",
       "2"},
      {"429 for two requests",
       {.status = 429, .requests = 2},
       2,
       429,
       "rate_limit_error",
       nullptr,
       nullptr},
      {"for an hour, ended after four by a new episode of none",
       {.duration = 1h},
       4,
       529,
       "overloaded_error",
       nullptr,
       nullptr},
      {"for a time that has passed", {.duration = 0ms}, 0, 0, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModel model;
    // Scripted before the episode starts, so the reply is waiting in the queue during every
    // refusal and would be missing afterwards if a refusal had used it.
    model.script(StreamReply{.events = textAnswer({"after"})});
    model.overload(c.episode);
    // With no refusals wanted the body never runs, which is why the last case may leave its
    // expected strings null.
    for (std::size_t i = 0; i < c.wantRefused; ++i) {
      const Exchange refused = postNow(messagesURL(model));
      EXPECT_EQ(refused.status, c.wantStatus) << "request " << i + 1;
      EXPECT_EQ(textOf(at(decoded(refused.body), {"error", "type"})), c.wantType);
      EXPECT_EQ(refused.headers.count("retry-after-ms"), c.wantRetryAfterMs ? 1u : 0u);
      if (c.wantRetryAfterMs) {
        EXPECT_EQ(refused.headers["retry-after-ms"], c.wantRetryAfterMs);
        EXPECT_EQ(refused.headers["retry-after"], c.wantRetryAfter);
      }
    }
    // An episode without a number of requests does not end by being used up, so one of zero
    // requests replaces it. The case whose time has passed takes this path as well, where it
    // changes nothing.
    if (!c.episode.requests) model.overload({.requests = 0});
    const Exchange answered = postNow(messagesURL(model));
    EXPECT_EQ(answered.status, 200u);
    EXPECT_EQ(readAnswer(parseEvents(answered.body)).text, "after")
        << "a refusal took the scripted reply";
    EXPECT_EQ(model.refusedCount(), c.wantRefused);
    // Refused requests are counted among all requests, plus the one answered at the end.
    EXPECT_EQ(model.requestCount(), c.wantRefused + 1);
  }
}

TEST(FakeModelTest, ARateLimitCountsDownInItsHeadersAndRefusesBeyondIt) {
  FakeModel model;
  // Taken before the limit is set, and `after` once the last answer is in. Wherever between the
  // two the window starts, its end must lie within an hour of both.
  const auto before = std::chrono::system_clock::now();
  // An hour is far longer than the four posts take, so the window cannot roll over between them
  // and bring the count back up.
  model.rateLimit({.requests = 3, .window = 1h});
  std::vector<Exchange> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(postNow(messagesURL(model)));
  const auto after = std::chrono::system_clock::now();

  // What is left after each request: 3 - 1 = 2, then 1, then 0. The fourth is refused and the
  // count stays at 0 instead of going below it.
  const char* const wantRemaining[] = {"2", "1", "0", "0"};
  const std::string reset = answers[0].headers["anthropic-ratelimit-requests-reset"];
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(answers[i].headers["anthropic-ratelimit-requests-limit"], "3");
    EXPECT_EQ(answers[i].headers["anthropic-ratelimit-requests-remaining"], wantRemaining[i]);
    EXPECT_EQ(answers[i].headers["anthropic-ratelimit-requests-reset"], reset)
        << "one window, one reset";
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answers[i].status, 200u);
  EXPECT_EQ(answers[3].status, 429u);
  EXPECT_EQ(textOf(at(decoded(answers[3].body), {"error", "type"})), "rate_limit_error");
  const std::string wait = answers[3].headers["retry-after-ms"];
  ASSERT_FALSE(wait.empty());
  EXPECT_GT(std::stoll(wait), 0);
  // 3600000 ms is the whole window of one hour; the wait cannot be longer than the window that is
  // left.
  EXPECT_LE(std::stoll(wait), 3600000);

  // From here on the name hides the function at(), so calls of that helper have to stay above this
  // line.
  const std::optional<std::chrono::system_clock::time_point> at = tv::messages::readRfc3339(reset);
  ASSERT_TRUE(at) << reset;
  // The millisecond on either side allows for the precision lost when the time is written as text
  // and read back.
  EXPECT_GE(*at, before + 1h - 1ms);
  EXPECT_LE(*at, after + 1h + 1ms);
  EXPECT_EQ(model.refusedCount(), 1u);
}

// The body of the API's refusal of a prompt too long for its context.
tv::json::Value refusalBody(std::string message) {
  // Compared with the decoded answer and not with its text, so spacing in the JSON does not
  // matter.
  return tv::json::Value::Object{
      {"type", "error"},
      {"error", tv::json::Value::Object{{"type", "invalid_request_error"},
                                        {"message", std::move(message)}}}};
}

TEST(FakeModelTest, RefusesAPromptLongerThanItsContextAsTheApiDoes) {
  FakeModel model;
  model.script(StreamReply{.events = textAnswer({"scripted"})});
  model.setContextLimit({.tokens = 10, .bytesPerToken = 4});
  // 41 bytes are 11 tokens at four a token, rounded up; 40 are 10.
  const Exchange refused = postNow(messagesURL(model), std::string(41, ' '));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.headers[http::field::content_type], "application/json");
  EXPECT_EQ(tv::json::decode<tv::json::Value>(refused.body),
            refusalBody("prompt is too long: 11 tokens > 10 maximum"));
  const Exchange atTheLimit = postNow(messagesURL(model), std::string(40, ' '));
  EXPECT_EQ(readAnswer(parseEvents(atTheLimit.body)).text, "scripted")
      << "the refusal took the scripted reply";

  model.setContextLimit({.tokens = 10, .bytesPerToken = 2});
  // 21 bytes at two a token are 10.5, rounded up to 11 and so one above the limit. The same 21
  // bytes would pass at four a token, being 6 tokens.
  EXPECT_EQ(postNow(messagesURL(model), std::string(21, ' ')).status, 400u);
  model.setContextLimit({});
  EXPECT_EQ(postNow(messagesURL(model), std::string(1000, ' ')).status, 200u) << "no limit";
  // The four are the posts of 41, 40, 21 and 1000 bytes, two of them refused.
  EXPECT_TRUE(model.waitForRequests(4, kBound));
  EXPECT_EQ(model.requests().size(), 4u) << "refused requests are recorded too";
}

TEST(FakeModelTest, RecordsEveryRequest) {
  FakeModel model;
  model.script(StreamReply{.events = textAnswer({"first"})});
  model.script(StreamReply{.events = textAnswer({"second"})});

  asio::io_context loop;
  auto task = [&]() -> asio::awaitable<std::vector<Exchange>> {
    const tv::net::HttpClient client;
    const tv::Context ctx = tv::Context::background(co_await asio::this_coro::executor);
    std::vector<Exchange> out;
    // The extra path in front stands for a base URL with a prefix: a path that ends in
    // /v1/messages is answered like the plain one.
    tv::net::HttpRequest first = messagesCall(model.baseURL() + "/proxy/v1/messages", R"({"n":1})");
    first.headers = {{"X-Api-Key", "k-1"},
                     {"anthropic-version", "2023-06-01"},
                     {"Content-Type", "application/json"}};
    out.push_back(co_await exchange(client, ctx, std::move(first)));
    // Sent between the two scripted calls, so that a reply wrongly spent here would show up in the
    // answer to the third.
    tv::net::HttpRequest other = messagesCall(model.baseURL() + "/v1/models");
    out.push_back(co_await exchange(client, ctx, std::move(other)));
    tv::net::HttpRequest second = messagesCall(messagesURL(model) + "?beta=true", R"({"n":2})");
    out.push_back(co_await exchange(client, ctx, std::move(second)));
    co_return out;
  };
  std::optional<std::vector<Exchange>> got = runFor(loop, task(), kBound);
  ASSERT_TRUE(got) << "the three calls did not end within the bound";
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(readAnswer(parseEvents((*got)[0].body)).text, "first");
  EXPECT_EQ((*got)[1].status, 404u) << "only .../v1/messages is answered";
  EXPECT_EQ(readAnswer(parseEvents((*got)[2].body)).text, "second")
      << "a request to another path took a scripted reply";

  // Waits for the count before taking the record, and so does not rely on the record being
  // complete the moment the client has its answer.
  ASSERT_TRUE(model.waitForRequests(3, kBound));
  const std::vector<RecordedRequest> requests = model.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/proxy/v1/messages");
  EXPECT_EQ(requests[0].body, R"({"n":1})");
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.push_back(name);
  const std::vector<std::string> want = {"X-Api-Key", "anthropic-version", "Content-Type"};
  // Looks for the three names as an unbroken run. The client may add headers of its own before or
  // after them, but not between them, and the spelling must be as sent.
  EXPECT_NE(std::search(names.begin(), names.end(), want.begin(), want.end()), names.end())
      << "headers not recorded in the order sent";
  // Sent as "X-Api-Key" and looked up in lower case: the lookup ignores case although the record
  // keeps it.
  EXPECT_EQ(requests[0].header("x-api-key"), "k-1");
  EXPECT_EQ(requests[1].path, "/v1/models");
  EXPECT_EQ(requests[2].path, "/v1/messages");
  EXPECT_EQ(requests[2].query, "beta=true");
  // A stream read to its end leaves its connection to the next request.
  EXPECT_EQ(requests[0].clientPort, requests[2].clientPort);
}

TEST(FakeModelTest, CountsRequestsWithoutKeepingThemWhenAsked) {
  FakeModel model(FakeModel::Options{.keepRequests = false});
  EXPECT_EQ(postNow(messagesURL(model)).status, 200u);
  EXPECT_EQ(postNow(model.baseURL() + "/v1/models").status, 404u);
  EXPECT_TRUE(model.waitForRequests(2, kBound)) << "requests not kept went uncounted";
  // Only two requests were made, so the wait for a third must time out. It uses a short limit
  // because it takes that long every time the test passes.
  EXPECT_FALSE(model.waitForRequests(3, 50ms));
  EXPECT_TRUE(model.requests().empty());
}

// Nanoseconds as one number: 12 s and 5 ns give 12000000005. The seconds are widened to 64 bits
// before the multiplication. The clock is shared by the whole machine and does not go back, so
// readings taken here can be compared with the fake's stamps.
std::int64_t monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

TEST(FakeModelTest, StampsTextFragmentsWithTheMonotonicClock) {
  FakeModel model;
  model.script(StreamReply{.events = textAnswer({"x", "y"}), .stampTextFragments = true});
  const std::int64_t before = monotonicNow();
  const Exchange got = postNow(messagesURL(model));
  const std::int64_t after = monotonicNow();

  const Reading reading = readAnswer(parseEvents(got.body));
  ASSERT_EQ(reading.textFragments.size(), 2u);
  std::int64_t previous = before;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& fragment = reading.textFragments[i];
    // A stamped fragment has the form "@<nanoseconds>;<text>". For "@42;x" the semicolon is at 3,
    // so the stamp is the two characters from 1 on and the text starts at 4.
    const std::size_t semicolon = fragment.find(';');
    ASSERT_TRUE(fragment.starts_with("@") && semicolon != std::string::npos) << fragment;
    const std::int64_t stamp = std::stoll(fragment.substr(1, semicolon - 1));
    // `previous` starts at the time before the request and moves on with each stamp, so this
    // checks both that no stamp is too early and that they do not run backwards.
    EXPECT_GE(stamp, previous);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(fragment.substr(semicolon + 1), i == 0 ? "x" : "y");
    previous = stamp;
  }
}

// ---- The demo ----

const std::vector<std::string> kAllTools = {"list_routes",   "get_open_orders", "get_order_history",
                                            "replay",        "explore",         "get_status",
                                            "get_positions", "get_accounts"};

// The development hub's catalog, as the service hands it to the model: the
// named tools with their descriptions and input schemas.
std::string toolsJSON(const std::vector<std::string>& names) {
  // Kept in a variable because the loop walks an array inside it. The catalog must decode to an
  // array, as the pointer is used without a check.
  const Value catalog = decoded(sampleToolCatalog());
  Value::Array offered;
  for (const Value& tool : *catalog.get<Value::Array>()) {
    const std::string name = textOf(at(tool, {"name"}));
    // Tools come out in the catalog's order and not in that of `names`, and a name the catalog
    // does not have is silently left out.
    if (std::ranges::find(names, name) == names.end()) continue;
    offered.push_back(Value::Object{{"name", name},
                                    {"description", at(tool, {"description"})},
                                    {"input_schema", at(tool, {"input_schema"})}});
  }
  return tv::json::encode(Value(offered)).value();
}

// A first question with the catalog `toolsJSON`.
std::string questionBodyWith(const std::string& question, const std::string& toolsJSON) {
  // The question is encoded here, which adds its quotes and escapes, while the tools are inserted
  // as they are and must already be a JSON array.
  return tv::concat(
      R"({"model":"claude-opus-5","max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text","text":)",
      tv::json::encode(question).value(), "}]}],\"tools\":", toolsJSON, ",\"stream\":true}");
}

std::string questionBody(const std::string& question, const std::vector<std::string>& tools) {
  return questionBodyWith(question, toolsJSON(tools));
}

// "name: description" of each of the development hub's tools among `names`.
std::vector<std::string> toolLines(const std::vector<std::string>& names) {
  const Value catalog = decoded(sampleToolCatalog());
  std::vector<std::string> lines;
  for (const Value& tool : *catalog.get<Value::Array>()) {
    const std::string name = textOf(at(tool, {"name"}));
    if (std::ranges::find(names, name) == names.end()) continue;
    // The same form in which the demo lists its tools in a text answer, so a line can be searched
    // for as it stands.
    lines.push_back(tv::concat(name, ": ", textOf(at(tool, {"description"}))));
  }
  return lines;
}

// Turns the reply's events into stream text and reads them back with the readers used for real
// traffic, so the demo can be tested without a server or its delays. A reply that is not a stream
// fails the test and yields an empty Reading.
Reading demoReading(const ModelReply& reply) {
  const auto* stream = std::get_if<StreamReply>(&reply);
  EXPECT_TRUE(stream) << "the demo did not stream";
  return stream ? readAnswer(parseEvents(eventStreamText(stream->events))) : Reading{};
}

// A text answer lists every tool offered with its description. A question
// that asks for a change, or for prices, which no tool of the development
// hub gives, hears so first.
TEST(DemoModelTest, PicksTheToolTheQuestionNames) {
  struct Case {
    const char* question;
    std::vector<std::string> offered;
    // Null also means that the answer must end the turn and carry the description of each tool
    // offered.
    const char* wantTool;  // nullptr: a text answer
    const char* wantInput;
    // Empty for most questions, and then the check is met by whatever text comes.
    const char* wantOpening = "";  // what the text begins with
  };
  constexpr const char* kReadOnly = "I cannot change anything: the tools I have only read.";
  constexpr const char* kNoPrices = "None of my tools gives prices.";
  const Case cases[] = {
      {"What are my positions?", kAllTools, "get_positions", "{}"},
      {"List the ROUTES", kAllTools, "list_routes", "{}"},
      {"Is the hub healthy?", kAllTools, "get_status", "{}"},
      {"What is my balance?", kAllTools, "get_accounts", "{}"},
      {"Any open orders on orders.beta.ETH-USD?", kAllTools, "get_open_orders",
       R"({"topic":"orders.beta.ETH-USD"})"},
      // Without a topic, the tool that lists topics first.
      {"Show the open orders", kAllTools, "explore", "{}"},
      {"What is the history of ord-9?", kAllTools, "get_order_history", R"({"order_id":"ord-9"})"},
      {"How did the price move on market.alpha.BTC-USD?", kAllTools, "replay",
       R"({"topic":"market.alpha.BTC-USD"})"},
      {"Let me explore the hub", kAllTools, "explore", "{}"},
      {"Positions and routes please", {"list_routes"}, "list_routes", "{}"},
      {"What are my positions?", {"list_routes"}, nullptr, nullptr},
      {"Tell me a joke", kAllTools, nullptr, nullptr, "I did not find a tool for that."},
      {"what can you do?", kAllTools, nullptr, nullptr, "These are the tools I can use:"},
      {"help", kAllTools, nullptr, nullptr, "These are the tools I can use:"},
      // No tool gives prices: a topic found on the hub would answer for
      // another symbol, so only a question that names its topic gets a call.
      {"what is the price of ETH?", kAllTools, nullptr, nullptr, kNoPrices},
      {"ETH price", kAllTools, nullptr, nullptr, kNoPrices},
      {"what is the market price of ETH?", kAllTools, nullptr, nullptr, kNoPrices},
      {"how much is BTC worth?", kAllTools, nullptr, nullptr, kNoPrices},
      {"price history of market.beta.ETH-USD", kAllTools, "replay",
       R"({"topic":"market.beta.ETH-USD"})", kNoPrices},
      // Every tool only reads: a change is refused plainly, then what the
      // tools can show.
      {"cancel order ord-7", kAllTools, "get_order_history", R"({"order_id":"ord-7"})", kReadOnly},
      {"cancel ord-9", kAllTools, "get_order_history", R"({"order_id":"ord-9"})", kReadOnly},
      {"place an order", kAllTools, "explore", "{}", kReadOnly},
      {"close my positions", kAllTools, "get_positions", "{}", kReadOnly},
      {"buy 1 BTC", kAllTools, nullptr, nullptr, kReadOnly},
      {"I want to sell ETH", kAllTools, nullptr, nullptr, kReadOnly},
      {"is the hub ok?", kAllTools, "get_status", "{}"},
      {"how is it running?", kAllTools, "get_status", "{}"},
      {"is everything healthy?", kAllTools, "get_status", "{}"},
      {"is everything ok?", kAllTools, "get_status", "{}"},
      {"is the hub down?", kAllTools, "get_status", "{}"},
      {"how is the hub doing?", kAllTools, "get_status", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    const Reading reading =
        demoReading(demoReply(questionBody(c.question, c.offered), {.pace = 0ms}));
    EXPECT_FALSE(reading.text.empty());
    EXPECT_TRUE(reading.text.starts_with(c.wantOpening)) << reading.text;
    if (c.wantTool == nullptr) {
      EXPECT_TRUE(reading.toolUses.empty());
      EXPECT_EQ(reading.stopReason, "end_turn");
      for (const std::string& line : toolLines(c.offered)) {
        EXPECT_NE(reading.text.find(line), std::string::npos)
            << line << " missing from: " << reading.text;
      }
      continue;
    }
    // Exactly one call is expected, also where a question names two subjects; the checks below
    // index the first.
    ASSERT_EQ(reading.toolUses.size(), 1u);
    EXPECT_EQ(reading.toolUses[0].first, c.wantTool);
    // A call without arguments may stream no input at all, which reads as an empty string and
    // stands for the empty object.
    EXPECT_EQ(reading.toolUses[0].second.empty() ? "{}" : reading.toolUses[0].second, c.wantInput);
    EXPECT_EQ(reading.stopReason, "tool_use");
  }
  EXPECT_EQ(demoToolFor("show positions", {}), std::nullopt);
  // Kept in a variable because get_if returns a pointer into it.
  const ModelReply notJSON = demoReply("not json");
  const auto* refused = std::get_if<PlainReply>(&notJSON);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
}

// The request after the demo's call of `tool` came back with `result`.
std::string followUpBody(const std::string& question, const std::vector<std::string>& tools,
                         const std::string& tool, const std::string& result) {
  return tv::concat(
      R"({"model":"claude-opus-5","max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text","text":)",
      tv::json::encode(question).value(),
      R"(}]},{"role":"assistant","content":[{"type":"text","text":"Let me look."},{"type":"tool_use","id":"toolu_1","name":)",
      tv::json::encode(tool).value(),
      R"(,"input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":)",
      tv::json::encode(result).value(), R"(}],"is_error":false}]}],"tools":)", toolsJSON(tools),
      R"(,"stream":true})");
}

// What a newcomer types first, against the development hub's catalog. A
// tool whose required topic the question does not name is called after the
// tool that lists topics, with the topic of its answer that fits the
// question best.
TEST(DemoModelTest, NewcomerQuestionsPickASensibleTool) {
  // The result of the tool that lists topics. The order topic comes second, so a question about
  // orders that simply took the first topic would fail.
  const std::string explored =
      R"([{"topic": "market.alpha.BTC-USD", "types": ["book", "trade"]},)"
      R"( {"topic": "orders.alpha.BTC-USD", "types": ["order.accepted", "order.filled"]}])";
  struct Call {
    const char* tool;
    const char* input;
  };
  struct Case {
    const char* question;
    Call first;
    std::optional<Call> then;  // after the first call's answer; none: a summary
  };
  const Case cases[] = {
      {"what are my open positions?", {"get_positions", "{}"}, std::nullopt},
      {"show me recent orders for BTC",
       {"explore", "{}"},
       Call{"get_open_orders", R"({"topic":"orders.alpha.BTC-USD"})"}},
      {"list orders",
       {"explore", "{}"},
       Call{"get_open_orders", R"({"topic":"orders.alpha.BTC-USD"})"}},
      {"what accounts do I have", {"get_accounts", "{}"}, std::nullopt},
      {"hub status", {"get_status", "{}"}, std::nullopt},
      {"is the hub ok?", {"get_status", "{}"}, std::nullopt},
      {"how is it running?", {"get_status", "{}"}, std::nullopt},
      {"cancel my open orders",
       {"explore", "{}"},
       Call{"get_open_orders", R"({"topic":"orders.alpha.BTC-USD"})"}},
      {"cancel order ord-7", {"get_order_history", R"({"order_id":"ord-7"})"}, std::nullopt},
      {"which routes are configured", {"list_routes", "{}"}, std::nullopt},
      {"replay the last trades on a topic",
       {"explore", "{}"},
       Call{"replay", R"({"topic":"market.alpha.BTC-USD"})"}},
      {"replay the last trades on market.alpha.BTC-USD",
       {"replay", R"({"topic":"market.alpha.BTC-USD"})"},
       std::nullopt},
      {"Show the order history of ord-7",
       {"get_order_history", R"({"order_id":"ord-7"})"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    const Reading first =
        demoReading(demoReply(questionBody(c.question, kAllTools), {.pace = 0ms}));
    ASSERT_EQ(first.toolUses.size(), 1u) << first.text;
    EXPECT_EQ(first.toolUses[0].first, c.first.tool);
    EXPECT_EQ(first.toolUses[0].second.empty() ? "{}" : first.toolUses[0].second, c.first.input);
    EXPECT_FALSE(first.text.empty());

    // Each case is given this same result, whichever tool was called first. Where no second call
    // is expected, the demo must sum up even though the result names topics.
    const Reading then = demoReading(
        demoReply(followUpBody(c.question, kAllTools, c.first.tool, explored), {.pace = 0ms}));
    if (!c.then) {
      // The message after << is evaluated only when the check fails, and then the list has an
      // element, so the index is valid.
      EXPECT_TRUE(then.toolUses.empty()) << then.toolUses[0].first;
      EXPECT_EQ(then.stopReason, "end_turn");
      continue;
    }
    ASSERT_EQ(then.toolUses.size(), 1u) << then.text;
    EXPECT_EQ(then.toolUses[0].first, c.then->tool);
    EXPECT_EQ(then.toolUses[0].second, c.then->input);
  }
}

// Without a value for a required input and without a tool that lists such
// values, the demo asks; a question no tool fits gets the list of the
// tools; a finder's answer without a fitting value ends in a summary, not
// a second call of the finder.
TEST(DemoModelTest, AsksForWhatItCannotFindAndListsTheToolsWhenNothingFits) {
  // Only the tool that needs an order id is offered, so there is no finder to call first; the
  // answer has to name both the tool and the input it lacks.
  const Reading asked = demoReading(
      demoReply(questionBody("what happened to my order?", {"get_order_history"}), {.pace = 0ms}));
  EXPECT_TRUE(asked.toolUses.empty());
  EXPECT_NE(asked.text.find("get_order_history"), std::string::npos) << asked.text;
  EXPECT_NE(asked.text.find("order_id"), std::string::npos) << asked.text;

  const Reading help =
      demoReading(demoReply(questionBody("Tell me a joke", kAllTools), {.pace = 0ms}));
  EXPECT_TRUE(help.toolUses.empty());
  for (const std::string& tool : kAllTools) {
    EXPECT_NE(help.text.find(tool), std::string::npos) << tool << " missing from: " << help.text;
  }

  // The finder was called and came back with an empty list, the state in which a careless rule
  // would call it again without end.
  const Reading nothingFound = demoReading(
      demoReply(followUpBody("list orders", kAllTools, "explore", "[]"), {.pace = 0ms}));
  EXPECT_TRUE(nothingFound.toolUses.empty());
  EXPECT_EQ(nothingFound.stopReason, "end_turn");
}

// That the tools only read, or that none gives prices, is said only when
// the catalog bears it out: beside a tool that cancels or one that gives
// prices, the demo claims neither and picks that tool.
TEST(DemoModelTest, SaysWhatNoToolDoesOnlyWhenTheCatalogShowsIt) {
  const std::string cancelling =
      R"({"name": "cancel_order", "description": "Cancel an open order.", "input_schema": {"type": "object", "properties": {"order_id": {"type": "string"}}, "required": ["order_id"]}})";
  const std::string pricing =
      R"({"name": "get_price", "description": "The last price of a symbol.", "input_schema": {"type": "object", "properties": {"symbol": {"type": "string"}}, "required": ["symbol"]}})";
  struct Case {
    const char* question;
    // A reference to one of the two strings above, which live as long as the table.
    const std::string& added;  // to the development hub's tools
    const char* wantTool;      // nullptr: a text answer
    const char* wantMentioned;
    const char* unwanted;
  };
  const Case cases[] = {
      {"cancel order ord-7", cancelling, "cancel_order", "cancel_order", "only read"},
      {"buy 1 BTC", cancelling, nullptr, "cancel_order", "only read"},
      // get_price needs a symbol, which the demo cannot find in a text.
      {"what is the price of ETH?", pricing, nullptr, "get_price", "None of my tools"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    std::string tools = toolsJSON(kAllTools);
    // Puts the new tool in front of the closing bracket, so `[a,b]` becomes `[a,b,c]`. The leading
    // comma is right only because the list is not empty.
    tools.insert(tools.size() - 1, "," + c.added);
    const Reading reading =
        demoReading(demoReply(questionBodyWith(c.question, tools), {.pace = 0ms}));
    // Each case names the claim that the added tool makes untrue, and the answer must not contain
    // it.
    EXPECT_EQ(reading.text.find(c.unwanted), std::string::npos) << reading.text;
    EXPECT_NE(reading.text.find(c.wantMentioned), std::string::npos) << reading.text;
    if (c.wantTool == nullptr) {
      EXPECT_TRUE(reading.toolUses.empty());
      continue;
    }
    ASSERT_EQ(reading.toolUses.size(), 1u) << reading.text;
    EXPECT_EQ(reading.toolUses[0].first, c.wantTool);
  }
}

TEST(DemoModelTest, CallsAToolThenSumsUpItsResult) {
  FakeModel model;
  // A responder computes the reply from each request, as the second answer depends on the tool
  // result sent back to it. The pace is kept at 1 ms so that streaming word by word does not slow
  // the test.
  model.setResponder(demoResponder({.pace = 1ms}));

  const Exchange asked = postNow(messagesURL(model), questionBody("Show my positions", kAllTools));
  const std::vector<ParsedEvent> askedEvents = parseEvents(asked.body);
  const Reading call = readAnswer(askedEvents);
  ASSERT_EQ(call.toolUses.size(), 1u);
  EXPECT_EQ(call.toolUses[0].first, "get_positions");
  EXPECT_EQ(call.stopReason, "tool_use");
  EXPECT_FALSE(call.text.empty()) << "no lead text before the tool call";
  std::string toolUseID;
  for (const ParsedEvent& event : askedEvents) {
    // Only the start of the tool block has an id under content_block; for other events at() gives
    // null and they are skipped.
    const Value id = at(decoded(event.data), {"content_block", "id"});
    if (!id.isNull()) toolUseID = textOf(id);
  }
  ASSERT_TRUE(toolUseID.starts_with("toolu_")) << toolUseID;

  const std::string positions =
      "[\n  {\n    \"account_id\": \"acct-1\",\n    \"symbol\": \"BTC-USD\",\n"
      "    \"size\": 0.25\n  }\n]";
  // Plays the client's part of the conversation: the question, the demo's own text and call, and
  // then the result. The tool use and its result must carry the id received above, which ties them
  // together.
  const std::string followUp =
      tv::concat(R"({"model":"claude-opus-5","max_tokens":4096,"messages":[)",
                 R"({"role":"user","content":[{"type":"text","text":"Show my positions"}]},)",
                 R"({"role":"assistant","content":[{"type":"text","text":)",
                 tv::json::encode(call.text).value(), R"(},{"type":"tool_use","id":")", toolUseID,
                 R"(","name":"get_positions","input":{}}]},)",
                 R"({"role":"user","content":[{"type":"tool_result","tool_use_id":")", toolUseID,
                 R"(","content":[{"type":"text","text":)", tv::json::encode(positions).value(),
                 R"(}],"is_error":false}]}],"tools":)", toolsJSON(kAllTools), R"(,"stream":true})");
  const Exchange answered = postNow(messagesURL(model), followUp);
  const Reading answer = readAnswer(parseEvents(answered.body));
  EXPECT_TRUE(answer.toolUses.empty());
  EXPECT_EQ(answer.stopReason, "end_turn");
  // The result holds one entry, so the summary must count it and use the singular.
  EXPECT_NE(answer.text.find("1 position"), std::string::npos) << answer.text;
  EXPECT_NE(answer.text.find("account_id acct-1"), std::string::npos) << answer.text;
  EXPECT_GT(answer.textFragments.size(), 3u);
  for (const std::string& fragment : answer.textFragments) {
    // Two words with a space after each, as in "one two ", make two spaces, so more than two means
    // a longer fragment.
    EXPECT_LE(std::ranges::count(fragment, ' '), 2) << "more than two words: " << fragment;
  }
}

// ---- The program ----

// The demo program with its standard output and error on one pipe.
class ModelProcess {
 public:
  // Starts the child at once. When the pipe or the spawn fails the object stays empty, with pid_
  // at -1, and the test notices by the missing output.
  explicit ModelProcess(std::vector<std::string> arguments) {
    int ends[2];
    // Close-on-exec keeps the pipe's own descriptors out of this child and of others started
    // later. The copies made by dup2 do not inherit the flag, so the child keeps just its standard
    // output and error.
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    output_ = ends[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    const std::string binary = tv::concat(testsupport::kTestkitDir, "/model");
    arguments.insert(arguments.begin(), binary);
    std::vector<char*> argv;
    // The pointers lead into the strings of `arguments`, so that vector must not change between
    // here and the spawn. The program's own path was put in front as argv[0].
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      // The pid is unspecified after a failed spawn, so it is set back to the value that means no
      // process.
      pid_ = -1;
    }
    // Done whether or not the spawn succeeded. The parent then also closes its writing end; if it
    // stayed open, a read would never report the end of the output after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
  }
  ModelProcess(const ModelProcess&) = delete;
  ModelProcess& operator=(const ModelProcess&) = delete;
  ~ModelProcess() {
    // Covers a test that ended early or a child that ignored its signal. After waitForExit() has
    // collected the child, pid_ is -1 and nothing is killed. The wait after the kill removes the
    // child's entry from the process table.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

  // Output until it holds `text` or ends; bounded.
  const std::string& outputUntil(std::string_view text) {
    // Output is gathered in text_ across calls, so text that arrived earlier is found without
    // reading, and more than the text asked for may come back. The returned reference is to that
    // same string and grows with later calls.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (output_ >= 0 && text_.find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd ready{.fd = output_, .events = POLLIN};
      // Waits in steps of 100 ms so that the deadline is looked at even when the child prints
      // nothing. A timeout and an interrupted poll are both simply tried again.
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t read = ::read(output_, buffer, sizeof buffer);
      // Zero means that the child has closed its output, usually by exiting; there is nothing more
      // to wait for.
      if (read <= 0) break;
      text_.append(buffer, static_cast<std::size_t>(read));
    }
    return text_;
  }

  // The exit status, or nullopt when the process still runs at the bound.
  std::optional<int> waitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // Asks without blocking and sleeps 10 ms between attempts, so the bound holds for a child
      // that never exits.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once collected, the pid may be given to another process, so it is forgotten here and the
        // destructor leaves it alone.
        pid_ = -1;
        // -1 stands for a child ended by a signal, which a normal exit status of 0 to 255 cannot
        // be confused with.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10'000);
    }
    return std::nullopt;
  }

  // Called before waitForExit(), which sets pid_ to -1, a number that kill takes to mean every
  // process the caller may signal.
  void signal(int number) { ::kill(pid_, number); }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string text_;
};

TEST(DemoModelTest, ProgramPlaysAnOverloadAndARateLimit) {
  // Port 0 lets the system pick a free one, so tests can run side by side; the program prints the
  // address it got. The overload of 600 seconds lasts longer than the test.
  ModelProcess overloaded(
      {"--listen", "127.0.0.1:0", "--overload-seconds", "600", "--retry-after-ms", "1500"});
  const std::string& line = overloaded.outputUntil("\n");
  constexpr std::string_view kPrefix = "model: listening on ";
  ASSERT_TRUE(line.starts_with(kPrefix) && line.ends_with("\n")) << line;
  // Cuts off the prefix in front and the line break at the end, which is the extra 1. What remains
  // is the base URL with its scheme.
  const std::string base = line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1);
  const Exchange refused = postNow(base + "/v1/messages", questionBody("Hi", kAllTools));
  EXPECT_EQ(refused.status, 529u);
  EXPECT_EQ(refused.headers["retry-after-ms"], "1500");
  overloaded.signal(SIGTERM);
  // The program must treat SIGTERM as a request to finish: an exit status of 0, where death by the
  // signal would read as -1.
  EXPECT_EQ(overloaded.waitForExit(), 0);

  ModelProcess limited({"--listen", "127.0.0.1:0", "--rate-limit", "1"});
  const std::string& limitedLine = limited.outputUntil("\n");
  ASSERT_TRUE(limitedLine.starts_with(kPrefix)) << limitedLine;
  const std::string limitedBase =
      limitedLine.substr(kPrefix.size(), limitedLine.size() - kPrefix.size() - 1);
  const Exchange first = postNow(limitedBase + "/v1/messages", questionBody("Hi", kAllTools));
  EXPECT_EQ(first.status, 200u);
  // The limit is one request, so the first is answered with none left and the next is refused.
  EXPECT_EQ(first.headers["anthropic-ratelimit-requests-remaining"], "0");
  EXPECT_EQ(postNow(limitedBase + "/v1/messages", questionBody("Hi", kAllTools)).status, 429u);
  limited.signal(SIGTERM);
  EXPECT_EQ(limited.waitForExit(), 0);

  // Status 2 is the program's answer to a bad command line; failing to listen gives 1.
  ModelProcess wrong({"--listen", "127.0.0.1:0", "--overload-status", "500"});
  EXPECT_EQ(wrong.waitForExit(), 2) << "only 529 and 429 are refusals it plays";
}

TEST(DemoModelTest, ProgramServesUntilSignalledAndRefusesATakenPort) {
  ModelProcess first({"--listen", "127.0.0.1:0", "--pace-ms", "0"});
  const std::string& line = first.outputUntil("\n");
  // Reaches up to the colon before the port, so that the rest of the line is the port alone, ready
  // for the second process's --listen.
  constexpr std::string_view kPrefix = "model: listening on http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(kPrefix) && line.ends_with("\n")) << line;
  const std::string port = line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1);

  const Exchange asked = postNow(tv::concat("http://127.0.0.1:", port, "/v1/messages"),
                                 questionBody("Which routes are there?", kAllTools));
  const Reading call = readAnswer(parseEvents(asked.body));
  ASSERT_EQ(call.toolUses.size(), 1u) << asked.body;
  EXPECT_EQ(call.toolUses[0].first, "list_routes");

  // The first process still holds the port at this point, so it must not be signalled before the
  // second one has failed.
  ModelProcess second({"--listen", tv::concat("127.0.0.1:", port)});
  EXPECT_EQ(second.waitForExit(), 1) << "a taken port must end the program";
  // Read after the exit, which works because the pipe keeps what the process wrote until it is
  // read.
  EXPECT_NE(second.outputUntil("in use").find(tv::concat("model: listen 127.0.0.1:", port)),
            std::string::npos)
      << second.outputUntil("in use");

  first.signal(SIGTERM);
  EXPECT_EQ(first.waitForExit(), 0);
}

TEST(DemoModelTest, ProgramHoldsToTheContextItIsGiven) {
  ModelProcess model({"--listen", "127.0.0.1:0", "--pace-ms", "0", "--context-tokens", "5000",
                      "--bytes-per-token", "2"});
  const std::string& line = model.outputUntil("\n");
  constexpr std::string_view kListening = "model: listening on ";
  ASSERT_TRUE(line.starts_with(kListening) && line.ends_with("\n")) << line;
  const std::string url = tv::concat(
      std::string_view(line).substr(kListening.size(), line.size() - kListening.size() - 1),
      "/v1/messages");

  // 5000 tokens at two bytes each are 10000 bytes. One byte more is 5000.5 tokens, rounded up to
  // 5001 and refused.
  const Exchange refused = postNow(url, std::string(10001, ' '));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(tv::json::decode<tv::json::Value>(refused.body),
            refusalBody("prompt is too long: 5001 tokens > 5000 maximum"));
  // A real question with the whole catalog has to fit into the same 10000 bytes, so a catalog that
  // grows beyond them needs a larger limit above.
  const Exchange asked = postNow(url, questionBody("Which routes are there?", kAllTools));
  EXPECT_EQ(asked.status, 200u) << asked.body;

  // No --listen is needed, as the count is rejected and the program ends with the status for a bad
  // command line.
  ModelProcess badCount({"--context-tokens", "many"});
  EXPECT_EQ(badCount.waitForExit(), 2);
  EXPECT_NE(badCount.outputUntil("many").find("--context-tokens wants a count, not many"),
            std::string::npos);
  model.signal(SIGTERM);
  EXPECT_EQ(model.waitForExit(), 0);
}

}  // namespace
}  // namespace testkit
