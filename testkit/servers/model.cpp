/*
 * Serves scripted replies to messages calls over loopback: event streams in chunked framing, plain
 * responses, or a connection closed without an answer. The handler set up in the constructor
 * copies the request, lets State::next choose the reply, records the request, writes the reply and
 * then counts it as finished. Test threads and the server's thread meet in State: its mutex guards
 * the script, the limits and the counters, while the set of connections being answered and the
 * hold are touched only on the server's thread, which release(), holdAgain() and stop() reach
 * through server_.call. The event builders produce the JSON that the stream writer turns into
 * event text.
 */
#include "testkit/servers/model.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "lib/base/await.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace testkit {

namespace asio = boost::asio;

namespace {

using tv::kAwait;
// The zero-size chunk that ends a chunked body. A client that does not get it knows that the body
// is incomplete.
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Shared by the whole process and atomic, because several fakes may draw identifiers from their
// own threads at once.
std::atomic<std::uint64_t> identifierCounter{0};

// "prefix" and 20 digits: unique in the process, the length of real ones.
std::string freshIdentifier(std::string_view prefix) {
  // The largest 64-bit number has 20 digits, so with the closing null 21 of the 24 bytes are used.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%020llu",
                static_cast<unsigned long long>(++identifierCounter));
  return tv::concat(prefix, std::string_view(digits));
}

// The result includes the surrounding quotes, so callers splice it in as a complete JSON value.
std::string quoted(std::string_view text) {
  // Encoding a string cannot fail.
  return tv::json::encode(std::string(text)).value();
}

SseEvent event(std::string_view name, std::string data) {
  return SseEvent{.name = std::string(name), .data = std::move(data)};
}

// ---- Writing a reply ----

asio::awaitable<void> pause(std::chrono::milliseconds wait) {
  if (wait <= std::chrono::milliseconds::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(kAwait);
}

// CLOCK_MONOTONIC is not set back by changes of the wall clock, so a reader on the same machine
// can subtract a stamp from its own reading of that clock.
std::int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// "2026-03-01T09:30:00.250Z".
std::string rfc3339(std::chrono::system_clock::time_point at) {
  // Rounding up keeps the written time from lying before the real one: 0.2501 s becomes .251. The
  // seconds are taken from the rounded value, so 9.9995 s carries over to 10.000.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at);
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(ms));
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ",
                static_cast<int>(ms.time_since_epoch().count() % 1000));
  return tv::concat(std::string_view(text, length), std::string_view(fraction));
}

// Puts the time at the front of the text: "text":"Hi" becomes "text":"@123;Hi" when the clock
// reads 123. The text is searched for after the type, so the type must come first, as textDelta
// writes it. Data without both members stays as it is. The inserted characters need no JSON
// escaping.
void stampTextDelta(std::string& data) {
  const std::size_t kind = data.find(R"("text_delta")");
  if (kind == std::string::npos) return;
  constexpr std::string_view kText = R"("text":")";
  const std::size_t text = data.find(kText, kind);
  if (text == std::string::npos) return;
  data.insert(text + kText.size(), tv::concat('@', monotonicNanoseconds(), ';'));
}

void appendEvent(std::string& out, const SseEvent& event, bool stamp) {
  // Raw text goes out untouched, with no field names, stamp or closing blank line added, so a
  // script can send malformed events.
  if (!event.raw.empty()) {
    out += event.raw;
    return;
  }
  if (!event.name.empty()) out += tv::concat("event: ", event.name, "\n");
  std::string_view data = event.data;
  // Declared outside the branch because data may become a view of it and is read until the loop
  // below ends.
  std::string stamped;
  if (stamp && event.name == "content_block_delta") {
    stamped = event.data;
    stampTextDelta(stamped);
    data = stamped;
  }
  // A line break inside a data field would end the field, so each line gets its own: "a\nb"
  // becomes "data: a" and "data: b", which the reader joins again. Empty data still gives one data
  // line.
  for (;;) {
    const std::size_t lineEnd = data.find('\n');
    out += tv::concat("data: ", data.substr(0, lineEnd), "\n");
    if (lineEnd == std::string_view::npos) break;
    data.remove_prefix(lineEnd + 1);
  }
  // The blank line is what makes the client's parser deliver the event.
  out += '\n';
}

// Writes a body in chunked framing: each event as one chunk, or, with
// sizes, chunks of those sizes wherever the events fall.
class ChunkWriter {
 public:
  // Keeps references to both arguments, so the reply that owns the sizes must outlive the writer.
  ChunkWriter(Transport& stream, const std::vector<std::size_t>& sizes)
      : stream_(stream), sizes_(sizes) {}

  // With sizes, bytes wait in pending_ until the next chunk is full. For sizes {3, 5} and 15 bytes
  // it writes 3, 5 and 5 and keeps 2 for the next call. False means that a write failed and the
  // stream is of no more use.
  asio::awaitable<bool> add(std::string_view bytes) {
    pending_ += bytes;
    if (sizes_.empty()) {
      const bool flushed = co_await flush();
      co_return flushed;
    }
    while (pending_.size() >= nextSize()) {
      const std::size_t size = nextSize();
      const std::string_view chunk = std::string_view(pending_).substr(0, size);
      const bool written = co_await writeChunk(chunk);
      if (!written) co_return false;
      // The chunk is a view of pending_, so the bytes may be erased only after the write has
      // ended.
      pending_.erase(0, size);
      // The last size is not passed, so it applies to the rest of the body.
      if (next_ + 1 < sizes_.size()) ++next_;
    }
    co_return true;
  }

  // Writes what waits, however short.
  asio::awaitable<bool> flush() {
    // Framing an empty chunk would produce exactly the bytes of kLastChunk and end the body early.
    if (pending_.empty()) co_return true;
    const bool ok = co_await writeChunk(pending_);
    pending_.clear();
    co_return ok;
  }

  // The remaining bytes must go out before the last chunk, since the client stops reading the body
  // there.
  asio::awaitable<bool> finish() {
    const bool flushed = co_await flush();
    if (!flushed) co_return false;
    const bool written = co_await writeBytes(stream_, kLastChunk);
    co_return written;
  }

 private:
  // A size of 0 counts as 1: an empty chunk would end the body, and the loop in add() would make
  // no progress. Call it only when sizes_ is not empty.
  std::size_t nextSize() const { return std::max<std::size_t>(sizes_[next_], 1); }

  // The size is in hexadecimal and leaves out the line end after the data: 26 bytes are announced
  // as "1a". The framed text is a member, so it stays valid during the write and its memory is
  // reused by the next chunk.
  asio::awaitable<bool> writeChunk(std::string_view bytes) {
    char size[20];
    const int length = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    framed_.assign(size, static_cast<std::size_t>(length));
    framed_ += bytes;
    framed_ += "\r\n";
    const bool written = co_await writeBytes(stream_, framed_);
    co_return written;
  }

  Transport& stream_;
  const std::vector<std::size_t>& sizes_;
  std::size_t next_ = 0;
  std::string pending_;
  std::string framed_;
};

// The status is fixed at 200, so a failure in a streamed reply can only show as an error event or
// a broken body. HTTP/1.1 connections persist by default, hence a Connection header only for
// closing.
std::string streamHead(const StreamReply& reply, bool keepAlive) {
  std::string head = tv::concat("HTTP/1.1 200 OK\r\nContent-Type: ", reply.contentType,
                                "\r\nTransfer-Encoding: chunked\r\nCache-Control: no-cache\r\n",
                                "request-id: ", freshIdentifier("req_"), "\r\n");
  for (const auto& [name, value] : reply.headers) head += tv::concat(name, ": ", value, "\r\n");
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// Reads and drops whatever the client sends until it goes away (or the
// server closes the socket).
asio::awaitable<void> waitForClientToLeave(Transport& stream) {
  char scratch[512];
  // End of stream also arrives as an error code, so the loop ends both on an orderly close and on
  // a broken connection.
  for (bool open = true; open;) {
    auto [ec, read] =
        co_await TransportStream(stream).async_read_some(asio::buffer(scratch), kAwait);
    open = !ec;
  }
}

// Suspends a reply at its holdBefore until the test releases it.
using Hold = std::function<asio::awaitable<void>()>;

// Returns whether the connection may serve another request. Every awaited
// result is taken into a named value first: g++ 12 miscompiles some awaits
// inside larger expressions.
asio::awaitable<bool> writeStream(Transport& stream, const StreamReply& reply, bool keepAlive,
                                  const Hold& hold) {
  // Both waits come before the first byte, so the client sees no response header until they are
  // over.
  co_await pause(reply.delay);
  if (reply.holdHeader) co_await hold();
  const std::string head = streamHead(reply, keepAlive);
  bool ok = co_await writeBytes(stream, head);

  ChunkWriter chunks(stream, reply.chunkSizes);
  // endAfter can only shorten the list: with 5 events, 2 sends two of them and 9 sends all 5.
  const std::size_t count =
      std::min(reply.endAfter.value_or(reply.events.size()), reply.events.size());
  std::string text;
  for (std::size_t i = 0; ok && i < count; ++i) {
    const SseEvent& next = reply.events[i];
    // With chunk sizes set, part of the earlier events may still be waiting. The flush delivers
    // them first, so that during the hold the client has all that precedes this event.
    if (reply.holdBefore == i) {
      ok = co_await chunks.flush();
      co_await hold();
    }
    // Pings go between events only: three events give first, ping, second, ping, third.
    if (ok && i > 0 && reply.pingsBetween) {
      text.clear();
      appendEvent(text, ping(), false);
      ok = co_await chunks.add(text);
    }
    const auto wait = reply.eventDelay + next.delay;
    // Flushed before the pause so that the delay falls between two events and not inside one whose
    // tail is still waiting for a full chunk.
    if (ok && wait > std::chrono::milliseconds::zero()) {
      ok = co_await chunks.flush();
      co_await pause(wait);
    }
    text.clear();
    appendEvent(text, next, reply.stampTextFragments);
    if (ok) ok = co_await chunks.add(text);
  }
  // A hold at or beyond the number of events sent takes effect here, after the last event and
  // before the ending: with 3 events, holdBefore 3 delays only the end of the stream.
  if (ok && reply.holdBefore >= count) {
    ok = co_await chunks.flush();
    co_await hold();
  }
  if (!ok) co_return false;

  switch (reply.end) {
    // The error event is followed by a regular end of the body, so the client meets a failure of
    // the API inside a complete HTTP response.
    case StreamEnd::error:
      text.clear();
      appendEvent(text, reply.error, false);
      ok = co_await chunks.add(text);
      if (!ok) co_return false;
      [[fallthrough]];
    case StreamEnd::complete:
      ok = co_await chunks.finish();
      if (!ok) co_return false;
      co_return keepAlive;
    // Sends what waits but leaves out the last chunk, and reports the connection as not reusable,
    // so the body ends unfinished.
    case StreamEnd::cut:
      co_await chunks.flush();
      co_return false;
    // The client has all events but no end of the body, and the connection stays silent until the
    // client gives up or the server closes it.
    case StreamEnd::stall:
      ok = co_await chunks.flush();
      if (ok) co_await waitForClientToLeave(stream);
      co_return false;
  }
  co_return false;
}

// Version and keep-alive follow the request. The version is set first because the Connection
// header that keep_alive() writes depends on it. Headers are inserted, not set, so a name listed
// twice is sent twice.
asio::awaitable<bool> writePlain(Transport& stream, const PlainReply& reply,
                                 const Request& request) {
  co_await pause(reply.delay);
  Response response;
  response.version(request.version());
  response.result(reply.status);
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  response.body() = reply.body;
  response.keep_alive(request.keep_alive());
  const bool kept = co_await sendResponse(stream, std::move(response));
  co_return kept;
}

// Copies everything, because the record outlives the request. The target is split at the first
// question mark: "/v1/messages?a=1" gives the path "/v1/messages" and the query "a=1"; without one
// the path is the whole target and the query stays empty.
RecordedRequest recordOf(const Request& request, Transport& stream) {
  RecordedRequest recorded{.method = std::string(request.method_string()),
                           .target = std::string(request.target()),
                           .body = request.body()};
  const std::size_t question = recorded.target.find('?');
  recorded.path = recorded.target.substr(0, question);
  if (question != std::string::npos) recorded.query = recorded.target.substr(question + 1);
  for (const auto& field : request) {
    recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  recorded.clientPort = clientPort(stream);
  return recorded;
}

// Only the end of the path is compared, so a base URL with a prefix such as "/proxy" works too.
// The query plays no part, since recordOf has split it off.
bool isMessagesCall(const RecordedRequest& request) {
  return request.method == "POST" && request.path.ends_with("/v1/messages");
}

}  // namespace

// ---- Replies and events ----

SseEvent errorEvent(std::string_view type, std::string_view message) {
  return event("error", tv::concat(R"({"type":"error","error":{"type":)", quoted(type),
                                   R"(,"message":)", quoted(message), "}}"));
}

// Takes its body from errorEvent, so an error has the same JSON whether it arrives as a response
// or inside a stream.
PlainReply errorReply(unsigned status, std::string_view type, std::string_view message,
                      HeaderList headers) {
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  return PlainReply{.status = status,
                    .body = std::move(errorEvent(type, message).data),
                    .headers = std::move(headers)};
}

PlainReply jsonReply(std::string body, unsigned status) {
  return PlainReply{
      .status = status, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

namespace {

// The cache members of message_start's usage, those that are not 0.
std::string cacheCounts(const MessageShape& shape) {
  // Each member brings its own leading comma, because the caller places the result right after
  // input_tokens. An empty result leaves that JSON valid.
  std::string counts;
  if (shape.cacheCreationTokens != 0) {
    counts += tv::concat(R"(,"cache_creation_input_tokens":)", shape.cacheCreationTokens);
  }
  if (shape.cacheReadTokens != 0) {
    counts += tv::concat(R"(,"cache_read_input_tokens":)", shape.cacheReadTokens);
  }
  return counts;
}

}  // namespace

SseEvent messageStart(const MessageShape& shape) {
  const std::string id = shape.id.empty() ? freshIdentifier("msg_") : shape.id;
  return event("message_start",
               tv::concat(R"({"type":"message_start","message":{"id":)", quoted(id),
                          R"(,"type":"message","role":"assistant","content":[],"model":)",
                          quoted(shape.model),
                          R"(,"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)",
                          shape.inputTokens, cacheCounts(shape), R"(,"output_tokens":1}}})"));
}

SseEvent textBlockStart(int index) {
  return event("content_block_start", tv::concat(R"({"type":"content_block_start","index":)", index,
                                                 R"(,"content_block":{"type":"text","text":""}})"));
}

SseEvent toolUseBlockStart(int index, std::string_view id, std::string_view name) {
  return event("content_block_start",
               tv::concat(R"({"type":"content_block_start","index":)", index,
                          R"(,"content_block":{"type":"tool_use","id":)", quoted(id), R"(,"name":)",
                          quoted(name), R"(,"input":{}}})"));
}

SseEvent textDelta(int index, std::string_view text) {
  return event("content_block_delta",
               tv::concat(R"({"type":"content_block_delta","index":)", index,
                          R"(,"delta":{"type":"text_delta","text":)", quoted(text), "}}"));
}

// The fragment is encoded as a string, so it may be cut anywhere and need not be valid JSON by
// itself.
SseEvent inputJsonDelta(int index, std::string_view partialJson) {
  return event("content_block_delta",
               tv::concat(R"({"type":"content_block_delta","index":)", index,
                          R"(,"delta":{"type":"input_json_delta","partial_json":)",
                          quoted(partialJson), "}}"));
}

SseEvent blockStop(int index) {
  return event("content_block_stop",
               tv::concat(R"({"type":"content_block_stop","index":)", index, "}"));
}

SseEvent messageDelta(std::string_view stopReason, int outputTokens) {
  // An empty reason becomes JSON null, not an empty string.
  const std::string reason = stopReason.empty() ? "null" : quoted(stopReason);
  return event(
      "message_delta",
      tv::concat(R"({"type":"message_delta","delta":{"stop_reason":)", reason,
                 R"(,"stop_sequence":null},"usage":{"output_tokens":)", outputTokens, "}}"));
}

SseEvent messageStop() {
  return event("message_stop", R"({"type":"message_stop"})");
}

SseEvent ping() {
  return event("ping", R"({"type":"ping"})");
}

namespace {

// Builds the event list of one message, block by block.
class AnswerBuilder {
 public:
  // The message start goes in at once, so blocks can be added straight away and finish() must come
  // last.
  explicit AnswerBuilder(const MessageShape& shape) { events_.push_back(messageStart(shape)); }

  // Counts one output token per fragment on top of the initial 1, so three fragments report 4. The
  // index moves on only with the stop event, which keeps start, deltas and stop of a block on the
  // same number.
  void textBlock(const std::vector<std::string>& fragments) {
    startBlock(textBlockStart(index_));
    for (const std::string& fragment : fragments) events_.push_back(textDelta(index_, fragment));
    outputTokens_ += static_cast<int>(fragments.size());
    events_.push_back(blockStop(index_++));
  }

  void toolUseBlock(const ToolUseScript& toolUse) {
    const std::string id = toolUse.id.empty() ? freshIdentifier("toolu_") : toolUse.id;
    startBlock(toolUseBlockStart(index_, id, toolUse.name));
    for (const std::string& fragment : toolUse.inputFragments) {
      events_.push_back(inputJsonDelta(index_, fragment));
    }
    outputTokens_ += static_cast<int>(toolUse.inputFragments.size());
    events_.push_back(blockStop(index_++));
  }

  // Moves the list out, so the builder is spent afterwards.
  std::vector<SseEvent> finish(std::string_view stopReason) {
    events_.push_back(messageDelta(stopReason, outputTokens_));
    events_.push_back(messageStop());
    return std::move(events_);
  }

 private:
  // The API sends one ping early in the stream, after the first block starts.
  void startBlock(SseEvent start) {
    events_.push_back(std::move(start));
    if (index_ == 0) events_.push_back(ping());
  }

  std::vector<SseEvent> events_;
  int index_ = 0;
  int outputTokens_ = 1;
};

}  // namespace

std::vector<SseEvent> textAnswer(const std::vector<std::string>& fragments,
                                 std::string_view stopReason, const MessageShape& shape) {
  AnswerBuilder answer(shape);
  answer.textBlock(fragments);
  return answer.finish(stopReason);
}

std::vector<SseEvent> toolUseAnswer(const std::vector<std::string>& leadText,
                                    const std::vector<ToolUseScript>& toolUses,
                                    std::string_view stopReason, const MessageShape& shape) {
  AnswerBuilder answer(shape);
  // Without lead text there is no empty text block, and the first tool use gets index 0 instead of
  // 1.
  if (!leadText.empty()) answer.textBlock(leadText);
  for (const ToolUseScript& toolUse : toolUses) answer.toolUseBlock(toolUse);
  return answer.finish(stopReason);
}

std::string eventStreamText(const std::vector<SseEvent>& events) {
  std::string out;
  for (const SseEvent& next : events) appendEvent(out, next, false);
  return out;
}

// ---- The server ----

struct FakeModel::State {
  using Clock = std::chrono::steady_clock;

  // The reply for a messages call: the refusal of a prompt too long, else a
  // refusal of the overload episode or the rate limit, else the queue's
  // next, else the responder's, with the rate limit's headers.
  ModelReply next(const RecordedRequest& request) {
    // The responder is copied under the mutex and called after it is released. It may therefore
    // take its time or call script() on the fake, which would deadlock if the lock were still
    // held.
    Responder current;
    HeaderList limitHeaders;
    ModelReply reply;
    {
      std::lock_guard lock(mutex);
      // Checked first, so a prompt that is too long uses up neither the episode nor the rate
      // limit, and its answer carries no rate limit headers.
      if (std::optional<PlainReply> refused = refusal(request)) return std::move(*refused);
      const Clock::time_point now = Clock::now();
      // A refused call leaves the queue alone, so the scripted reply is still there for the
      // client's retry.
      if (std::optional<ModelReply> refused = overloadOrLimit(now, limitHeaders)) return *refused;
      if (queue.empty()) {
        current = responder;
      } else {
        reply = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (current) reply = current(request);
    withHeaders(reply, limitHeaders);
    return reply;
  }

  // Under the mutex: the refusal of a messages call arriving at `now`, if
  // the episode or the rate limit refuses it; else the rate limit's headers
  // for its answer.
  std::optional<ModelReply> overloadOrLimit(Clock::time_point now, HeaderList& limitHeaders) {
    // Until a call has been refused, the start moves to the current call, so the duration runs
    // from the first refusal and not from overload().
    if (episode && episode->fromFirstRequest && episodeRefused == 0) episodeStart = now;
    // The episode ends with whichever bound is reached first; a bound that is not set does not
    // count. With 3 requests and 10 s, the fourth call passes after 1 s, and a call after 10 s
    // passes even if only one was refused. Calls refused here do not use up the rate limit.
    if (episode && (!episode->requests || episodeRefused < *episode->requests) &&
        (!episode->duration || now < episodeStart + *episode->duration)) {
      ++episodeRefused;
      ++refusals;
      return overloadRefusal(*episode);
    }
    if (!limit) return std::nullopt;
    // Windows follow each other without gaps, however long no call came: with 60 s windows and an
    // end at 60, a call at 150 moves the end to 180. Both clocks advance in step. The window must
    // be longer than zero for the loop to end.
    while (now >= windowEnd) {
      windowEnd += limit->window;
      windowEndWall += limit->window;
      windowUsed = 0;
    }
    const bool within = windowUsed < limit->requests;
    if (within) ++windowUsed;
    // Rounded up, so that a client waiting exactly this long does not come back before the window
    // ends: 1.2 ms becomes 2.
    const auto untilReset = std::chrono::ceil<std::chrono::milliseconds>(windowEnd - now);
    // Filled in for accepted calls as well; next() adds them to the reply. With a limit of 5, the
    // second call of a window reports 3 remaining.
    limitHeaders = {
        {"anthropic-ratelimit-requests-limit", std::to_string(limit->requests)},
        {"anthropic-ratelimit-requests-remaining", std::to_string(limit->requests - windowUsed)},
        {"anthropic-ratelimit-requests-reset", rfc3339(windowEndWall)},
    };
    if (within) return std::nullopt;
    ++refusals;
    HeaderList headers = limitHeaders;
    headers.emplace_back("retry-after-ms", std::to_string(untilReset.count()));
    return errorReply(429, "rate_limit_error",
                      "Number of request tokens has exceeded your per-minute rate limit",
                      std::move(headers));
  }

  static ModelReply overloadRefusal(const OverloadEpisode& episode) {
    HeaderList headers;
    if (episode.retryAfter) {
      const std::int64_t ms = episode.retryAfter->count();
      headers.emplace_back("retry-after-ms", std::to_string(ms));
      // This header counts whole seconds, rounded up so that it does not promise less than the
      // milliseconds do: 1500 ms gives 2, 1000 ms gives 1.
      headers.emplace_back("retry-after", std::to_string((ms + 999) / 1000));
    }
    if (episode.status == 429) {
      return errorReply(429, "rate_limit_error", "Number of requests has exceeded your rate limit",
                        std::move(headers));
    }
    return errorReply(episode.status, "overloaded_error", "Overloaded", std::move(headers));
  }

  // The headers go after the reply's own. A reply that only closes the connection has nowhere to
  // put them and stays as it is.
  static void withHeaders(ModelReply& reply, const HeaderList& headers) {
    if (headers.empty()) return;
    if (auto* streamed = std::get_if<StreamReply>(&reply)) {
      streamed->headers.insert(streamed->headers.end(), headers.begin(), headers.end());
    } else if (auto* plain = std::get_if<PlainReply>(&reply)) {
      plain->headers.insert(plain->headers.end(), headers.begin(), headers.end());
    }
  }

  // The count grows even when requests are not kept, so waitForRequests works in both modes.
  // Waiters are notified after the lock is released, so they need not wait for it again.
  void record(RecordedRequest request) {
    {
      std::lock_guard lock(mutex);
      ++received;
      if (keepRequests) recorded.push_back(std::move(request));
    }
    changed.notify_all();
  }

  // Runs once the writer has returned, so replies that were cut or whose client left count as
  // finished too.
  void finishReply() {
    {
      std::lock_guard lock(mutex);
      ++finished;
      finishedAt.push_back(std::chrono::steady_clock::now());
    }
    changed.notify_all();
  }

  // Call it under the mutex. Tokens are estimated from the body size, rounded up: at 4 bytes per
  // token, 4001 bytes count as 1001 tokens and exceed a limit of 1000, while 4000 bytes pass. A
  // limit of 0 or less turns the check off.
  std::optional<PlainReply> refusal(const RecordedRequest& request) const {
    if (context.tokens <= 0) return std::nullopt;
    const std::int64_t perToken = std::max<std::int64_t>(context.bytesPerToken, 1);
    const auto bytes = static_cast<std::int64_t>(request.body.size());
    const std::int64_t tokens = (bytes + perToken - 1) / perToken;
    if (tokens <= context.tokens) return std::nullopt;
    return errorReply(
        400, "invalid_request_error",
        tv::concat("prompt is too long: ", tokens, " tokens > ", context.tokens, " maximum"));
  }

  // Guards the members from the queue down to finishedAt.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ModelReply> queue;
  Responder responder;
  ContextLimit context;
  std::vector<RecordedRequest> recorded;
  std::size_t received = 0;
  bool keepRequests = true;
  std::size_t finished = 0;
  std::size_t refusals = 0;  // by the episode or the rate limit
  std::optional<OverloadEpisode> episode;
  Clock::time_point episodeStart;
  std::size_t episodeRefused = 0;
  std::optional<RateLimitWindow> limit;
  // Decides when the window is over; the wall clock time beside it only feeds the reset header, so
  // a clock change does not move the window.
  Clock::time_point windowEnd;
  std::chrono::system_clock::time_point windowEndWall;  // the same, as the reset says it
  std::size_t windowUsed = 0;
  std::vector<std::chrono::steady_clock::time_point> finishedAt;
  // Connections in the middle of a reply; touched on the server's thread only.
  std::set<Transport*> answering;
  // Held replies wait for this timer, made by the first of them and
  // cancelled by release(); server's thread only.
  bool released = false;
  std::unique_ptr<asio::steady_timer> holdUntilRelease;
};

FakeModel::FakeModel() : FakeModel(Options{}) {}

// Port 0 lets the system pick a port. When the throw happens the delegated constructor has
// completed, so the destructor runs; stop() then does nothing, since running_ is still false.
FakeModel::FakeModel(Options options) : FakeModel(std::move(options), Unstarted{}) {
  if (auto started = start(0); !started) throw std::runtime_error(started.error().message());
}

FakeModel::FakeModel(Options options, Unstarted)
    : state_(std::make_shared<State>()), tls_(options.tls.has_value()), server_(options.tls) {
  state_->keepRequests = options.keepRequests;
  // The answer is built once, so default replies share one message id, while streamHead draws a
  // new request id for each stream.
  setDefault(StreamReply{.events = textAnswer({"Hello", " from the", " test model."})});
  server_.onHttp(
      [state = state_](const Request& request, Transport& stream) -> asio::awaitable<bool> {
        // A copy, so that the coroutine does not depend on the handler object.
        std::shared_ptr<State> shared = state;
        // Registered so that stop() can close the connection in the middle of a reply. The guard
        // below removes the entry however the coroutine ends, also by an exception.
        shared->answering.insert(&stream);
        struct Answered {
          State& state;
          Transport* stream;
          ~Answered() { state.answering.erase(stream); }
        } answered{*shared, &stream};
        RecordedRequest recorded = recordOf(request, stream);
        // Other calls get a 404 and use up no scripted reply. The responder runs before the
        // request is recorded, so requests() does not yet contain the call it is answering.
        ModelReply reply = isMessagesCall(recorded)
                               ? shared->next(recorded)
                               : ModelReply(errorReply(404, "not_found_error",
                                                       tv::concat("Not found: ", recorded.path)));
        // Recorded before anything is written, so a test can wait for the request while its reply
        // is still delayed or held.
        shared->record(std::move(recorded));

        bool keepAlive = false;
        if (const auto* streamed = std::get_if<StreamReply>(&reply)) {
          // Kept in a named variable because the coroutine reads its capture through the function
          // object, which must live until the hold is over.
          const Hold hold = [shared]() -> asio::awaitable<void> {
            if (shared->released) co_return;
            if (!shared->holdUntilRelease) {
              // A timer that does not expire by itself serves as a signal: cancelling it wakes all
              // replies waiting on it at once.
              shared->holdUntilRelease = std::make_unique<asio::steady_timer>(
                  co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            }
            co_await shared->holdUntilRelease->async_wait(kAwait);
          };
          keepAlive = co_await writeStream(stream, *streamed, request.keep_alive(), hold);
        } else if (const auto* plain = std::get_if<PlainReply>(&reply)) {
          keepAlive = co_await writePlain(stream, *plain, request);
        } else {
          // Writes no byte; keepAlive stays false, so the client loses the connection without a
          // response.
          co_await pause(std::get<CloseReply>(reply).delay);
        }
        shared->finishReply();
        co_return keepAlive;
      });
}

tv::Result<std::unique_ptr<FakeModel>> FakeModel::listen(std::uint16_t port) {
  return listen(port, Options{});
}

// Reports a port that cannot be bound as an error result, where the public constructor throws.
tv::Result<std::unique_ptr<FakeModel>> FakeModel::listen(std::uint16_t port, Options options) {
  std::unique_ptr<FakeModel> model(new FakeModel(std::move(options), Unstarted{}));
  if (auto started = model->start(port); !started) return tv::fail(started.error());
  return model;
}

tv::Result<void> FakeModel::start(std::uint16_t port) {
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  if (tv::Result<void> listening = server_.listen(endpoint); !listening) return listening;
  // Set only after listening has succeeded, so stop() leaves a server that did not start alone.
  running_ = true;
  return {};
}

FakeModel::~FakeModel() {
  stop();
}

void FakeModel::stop() {
  // Makes a second call do nothing, as when the destructor follows an explicit stop().
  if (!std::exchange(running_, false)) return;
  // The server's own stop may drop the loop before it closes connections, so
  // those in the middle of a reply are closed here first; the hold timer
  // goes with the loop it belongs to.
  server_.call([state = state_] {
    // Set before the timer goes, so a reply that reaches its hold from now on passes instead of
    // making a new timer.
    state->released = true;
    state->holdUntilRelease.reset();
    for (Transport* stream : state->answering) tv::net::closeTransport(*stream);
  });
  server_.stop();
}

// Replaces any earlier episode and starts its count afresh; the total behind refusedCount() goes
// on.
void FakeModel::overload(OverloadEpisode episode) {
  std::lock_guard lock(state_->mutex);
  state_->episode = episode;
  state_->episodeStart = State::Clock::now();
  state_->episodeRefused = 0;
}

// The first window opens now, not with the first call. Setting a limit again forgets what the old
// window had used.
void FakeModel::rateLimit(RateLimitWindow limit) {
  std::lock_guard lock(state_->mutex);
  state_->limit = limit;
  state_->windowEnd = State::Clock::now() + limit.window;
  state_->windowEndWall = std::chrono::system_clock::now() + limit.window;
  state_->windowUsed = 0;
}

// The flag stays set, so replies that reach a hold later pass as well, until holdAgain(). The work
// runs on the server's thread because the flag and the timer have no lock.
void FakeModel::release() {
  server_.call([state = state_] {
    state->released = true;
    if (state->holdUntilRelease) state->holdUntilRelease->cancel();
  });
}

void FakeModel::holdAgain() {
  server_.call([state = state_] {
    state->released = false;
    // What release() let go has been woken already; the next reply held
    // makes a timer of its own.
    state->holdUntilRelease.reset();
  });
}

std::string FakeModel::baseURL() const {
  return tv::concat(tls_ ? "https" : "http", "://127.0.0.1:", port());
}

void FakeModel::script(ModelReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(reply));
}

// One lock for the whole list, so replies scripted from another thread cannot land in between.
void FakeModel::script(std::vector<ModelReply> replies) {
  std::lock_guard lock(state_->mutex);
  for (ModelReply& reply : replies) state_->queue.push_back(std::move(reply));
}

// The default is a responder that returns a copy each time, so it replaces one set with
// setResponder(), and the other way round.
void FakeModel::setDefault(ModelReply reply) {
  setResponder([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeModel::setResponder(Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

void FakeModel::setContextLimit(ContextLimit limit) {
  std::lock_guard lock(state_->mutex);
  state_->context = limit;
}

// Returns a copy; it stays empty when the options say not to keep requests, though requestCount()
// still grows.
std::vector<RecordedRequest> FakeModel::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::size_t FakeModel::requestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

// Prompts refused for their length are not included.
std::size_t FakeModel::refusedCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusals;
}

// The count runs from the start of the fake, not from this call, so it returns at once when enough
// requests have already arrived.
bool FakeModel::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->received >= count; });
}

bool FakeModel::waitForFinishedReplies(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->finished >= count; });
}

// In the order in which the replies finished, which can differ from the order of the requests when
// replies overlap.
std::vector<std::chrono::steady_clock::time_point> FakeModel::finishTimes() const {
  std::lock_guard lock(state_->mutex);
  return state_->finishedAt;
}

}  // namespace testkit
