// A fake of the model's Messages API for tests, benchmarks and the demo
// program: a real server on 127.0.0.1 that answers each POST to a path
// ending in /v1/messages from a queue of scripted replies, writes streamed
// answers the way the real API writes them (chunked, one server-sent event at
// a time, flushed as it goes), and records every request it receives.
//
//   testkit::FakeModel model;
//   model.script(testkit::StreamReply{.events = testkit::textAnswer({"Hel", "lo"})});
//   ... point the client at model.baseURL() ...
//   ASSERT_TRUE(model.waitForRequests(1, std::chrono::seconds(5)));
//
// Replies are plain data: a test or a demo builds the event list itself or
// with the builders below, which shape every event exactly as the API does.
// A reply is taken from the queue when its request arrives; with the queue
// empty the responder (by default a short text answer) makes one. Requests
// to any other path get 404 and take nothing from the queue.
//
// The model can also play an overloaded or rate-limited API: an overload
// episode refuses every messages call for a number of requests or seconds,
// and a rate limit counts its requests down in the answers' rate-limit
// headers and refuses those beyond it; neither takes a reply from the queue
// for a call it refuses.
//
// The server runs on its own thread; every member may be called from the
// test body at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/error.hpp"
#include "testkit/servers/rest.hpp"
#include "testkit/servers/server.hpp"

namespace testkit {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One server-sent event, written "event: NAME\ndata: DATA\n\n". A data text
// with line breaks is written as one data line per line; an empty name
// leaves the event line out.
struct SseEvent {
  std::string name;
  std::string data;
  // Waited before this event is written, on top of the reply's eventDelay.
  std::chrono::milliseconds delay{0};
  // When not empty, written exactly as given in place of the lines above:
  // comments, CRLF line ends, malformed events.
  std::string raw = {};
};

// The "error" event the API sends inside a streamed answer.
SseEvent errorEvent(std::string_view type = "overloaded_error",
                    std::string_view message = "Overloaded");

// How a streamed reply ends once its events (or the first endAfter of them)
// are written.
enum class StreamEnd {
  complete,  // the final chunk; the connection then serves the next request
  cut,       // the connection closes without the final chunk
  error,     // the reply's error event, then the final chunk
  stall,     // nothing more is written; the connection stays open until
             // the client leaves or the server stops
};

// A streamed answer: status 200, text/event-stream, chunked. The header is
// written at once (after `delay`); each event then goes out as its own
// chunk in its own write, unless chunkSizes says otherwise.
struct StreamReply {
  std::vector<SseEvent> events;
  // Waited before each event.
  std::chrono::milliseconds eventDelay{0};
  // A ping event between every two events (not counted by endAfter).
  bool pingsBetween = false;
  // When not empty, the body is cut into chunks of these sizes in turn (the
  // last one repeating, 0 counting as 1) wherever events begin and end, so
  // one chunk may hold the end of one event and the start of the next.
  // Bytes that do not fill a chunk are written before any wait and at the end.
  std::vector<std::size_t> chunkSizes = {};
  StreamEnd end = StreamEnd::complete;
  // Ends the reply after this many events instead of after all of them.
  std::optional<std::size_t> endAfter = std::nullopt;
  // Holds the reply before the event of this index, the ones before it
  // written, until FakeModel::release(); an index past the last event
  // written holds it before its end.
  std::optional<std::size_t> holdBefore = std::nullopt;
  // Holds the reply before its header, the same way.
  bool holdHeader = false;
  // What StreamEnd::error writes.
  SseEvent error = errorEvent();
  // Latency probe for benchmarks: every text_delta's text starts with
  // "@<ns>;", ns being CLOCK_MONOTONIC nanoseconds read just before the event
  // is laid out for writing (just before its write when chunks are per event).
  bool stampTextFragments = false;
  // Waited before the header: the client waits for headers meanwhile.
  std::chrono::milliseconds delay{0};
  std::string contentType = "text/event-stream; charset=utf-8";
  // Sent after the fake's own headers.
  HeaderList headers = {};
};

// A whole answer with its length declared: an error status with its JSON
// error body, or a message that is not a stream.
struct PlainReply {
  unsigned status = 200;
  std::string body = {};
  // Sent in order; Content-Length is set by the fake.
  HeaderList headers = {};
  std::chrono::milliseconds delay{0};
};

// No answer: the connection closes after `delay`.
struct CloseReply {
  std::chrono::milliseconds delay{0};
};

using ModelReply = std::variant<StreamReply, PlainReply, CloseReply>;

// The model's context as the fake holds to it: a messages call whose body
// counts more than `tokens` tokens, at one token per `bytesPerToken` bytes
// rounded up, is refused as the API refuses a prompt too long for its
// context (status 400, invalid_request_error, "prompt is too long: N tokens >
// M maximum") and takes no reply from the queue. Four bytes a token counts
// fewer tokens than the service estimates, as the API's own count does; two
// counts more, for the service's retry.
struct ContextLimit {
  std::int64_t tokens = 0;  // 0: no limit
  std::int64_t bytesPerToken = 4;
};

// {"type":"error","error":{"type":TYPE,"message":MESSAGE}} with the status,
// as JSON, and the given headers (retry-after-ms, retry-after,
// x-should-retry, ...).
PlainReply errorReply(unsigned status, std::string_view type, std::string_view message,
                      HeaderList headers = {});
// A 200 (or other) answer whose body is JSON.
PlainReply jsonReply(std::string body, unsigned status = 200);

// An overload episode, from FakeModel::overload() on: every messages call is
// refused with `status` (529 "overloaded_error", 429 "rate_limit_error")
// until `requests` have been refused or `duration` has passed, whichever
// comes first of those given (neither: until the next overload()).
struct OverloadEpisode {
  unsigned status = 529;
  std::optional<std::size_t> requests = std::nullopt;
  std::optional<std::chrono::milliseconds> duration = std::nullopt;
  // The wait each refusal asks for, in retry-after-ms and in retry-after
  // (whole seconds, rounded up); none: the refusals ask for none.
  std::optional<std::chrono::milliseconds> retryAfter = std::nullopt;
  // The duration counts from the episode's first refusal rather than from
  // overload() (a demo waits for its first question).
  bool fromFirstRequest = false;
};

// A rate limit of `requests` messages calls per `window`, the windows
// following one another from FakeModel::rateLimit() on. Each answer carries
// anthropic-ratelimit-requests-limit, -remaining (counted down) and -reset
// (the window's end, RFC 3339); a call beyond the limit is refused with 429
// "rate_limit_error", retry-after-ms until the window's end and the same
// headers at 0.
struct RateLimitWindow {
  std::size_t requests = 0;
  std::chrono::milliseconds window{60000};
};

// ---- Events shaped as the API writes them (compact JSON) ----

// What message_start announces.
struct MessageShape {
  std::string id = {};  // empty: a fresh "msg_..." identifier
  std::string model = "claude-opus-5";
  int inputTokens = 25;
  // Written into the usage only when not 0.
  int cacheCreationTokens = 0;
  int cacheReadTokens = 0;
};

SseEvent messageStart(const MessageShape& shape = {});
SseEvent textBlockStart(int index);
SseEvent toolUseBlockStart(int index, std::string_view id, std::string_view name);
SseEvent textDelta(int index, std::string_view text);
SseEvent inputJsonDelta(int index, std::string_view partialJson);
SseEvent blockStop(int index);
// An empty stop reason is written as null.
SseEvent messageDelta(std::string_view stopReason, int outputTokens);
SseEvent messageStop();
SseEvent ping();

// One tool-use block of an answer.
struct ToolUseScript {
  std::string id;  // empty: a fresh "toolu_..." identifier
  std::string name;
  // The input JSON as the API splits it into input_json_delta fragments;
  // none leaves the block's starting input {} alone.
  std::vector<std::string> inputFragments = {};
};

// message_start, one text block (start, a ping, a text_delta per fragment,
// stop), message_delta with the stop reason, message_stop.
std::vector<SseEvent> textAnswer(const std::vector<std::string>& fragments,
                                 std::string_view stopReason = "end_turn",
                                 const MessageShape& shape = {});
// message_start, a text block when leadText is not empty, then one tool_use
// block per script (start, input_json_delta per fragment, stop), a ping after
// the first block start, message_delta, message_stop.
std::vector<SseEvent> toolUseAnswer(const std::vector<std::string>& leadText,
                                    const std::vector<ToolUseScript>& toolUses,
                                    std::string_view stopReason = "tool_use",
                                    const MessageShape& shape = {});

// The bytes of the events as they appear in a body, without chunk framing
// (a recorded stream for parsers and benchmarks).
std::string eventStreamText(const std::vector<SseEvent>& events);

// ---- The server ----

class FakeModel {
 public:
  // Makes the reply to a request the queue has no reply for; runs on the
  // server's thread.
  using Responder = std::function<ModelReply(const RecordedRequest&)>;

  struct Options {
    std::optional<TlsFiles> tls = std::nullopt;
    // False: requests are counted but not kept (requests() stays empty), for
    // a model that serves for long, as in a benchmark.
    bool keepRequests = true;
  };

  // Starts listening at once on a port the system picks. Throws only when no
  // port at all can be had.
  FakeModel();
  explicit FakeModel(Options options);
  // Listens on a chosen port (0: any); fails when the port is taken.
  [[nodiscard]] static tv::Result<std::unique_ptr<FakeModel>> listen(std::uint16_t port);
  [[nodiscard]] static tv::Result<std::unique_ptr<FakeModel>> listen(std::uint16_t port,
                                                                     Options options);
  ~FakeModel();
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  std::uint16_t port() const { return server_.port(); }
  // http://127.0.0.1:PORT, or https:// with TLS; no final slash.
  std::string baseURL() const;

  // Replies for the next requests, in order, before the responder.
  void script(ModelReply reply);
  void script(std::vector<ModelReply> replies);
  // The reply for every request once the queue is empty.
  void setDefault(ModelReply reply);
  void setResponder(Responder responder);
  // For the requests that arrive from now on.
  void setContextLimit(ContextLimit limit);

  // Starts an overload episode now, in place of any earlier one.
  void overload(OverloadEpisode episode);
  // Counts messages calls against a rate limit from now on.
  void rateLimit(RateLimitWindow limit);

  // Lets the replies held at their holdBefore (or holdHeader) go on, and
  // those that reach it later pass without stopping.
  void release();
  // Undoes release() for what comes next: replies that reach their
  // holdBefore from now on wait for the next release().
  void holdAgain();

  // Every request, any path, in the order of arrival.
  std::vector<RecordedRequest> requests() const;
  // Requests received, whether kept or not; of them the messages calls an
  // overload episode or the rate limit refused.
  std::size_t requestCount() const;
  std::size_t refusedCount() const;
  // Bounded waits: false when the limit passes first. Requests count
  // whether kept or not.
  [[nodiscard]] bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
  // Replies whose writing has ended: written in full, cut, refused by a
  // client that went away, or stalled until the client left.
  [[nodiscard]] bool waitForFinishedReplies(std::size_t count,
                                            std::chrono::milliseconds limit) const;
  // When each finished reply's writing ended (for a stalled one: when the
  // client closed its connection), in that order.
  std::vector<std::chrono::steady_clock::time_point> finishTimes() const;

  // Closes the listener and every connection (stalled ones included) and
  // stops the server's thread. Later calls do nothing.
  void stop();

 private:
  struct State;
  struct Unstarted {};
  FakeModel(Options options, Unstarted);
  tv::Result<void> start(std::uint16_t port);

  std::shared_ptr<State> state_;
  bool tls_ = false;
  bool running_ = false;
  Server server_;
};

}  // namespace testkit
