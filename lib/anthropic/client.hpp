// The model API client: streamed message creation over the service's pooled
// HTTP client, with the API's retry rules, handing out each event of the
// answer as soon as its bytes arrive and accumulating the whole message.
//
//   Client model({.apiKey = key});
//   Result<EventStream> answer = co_await model.createStream(ctx, request);
//   while (true) { Result<const StreamEvent*> event = co_await answer->next(); ... }
//
// Sends POST {base}/v1/messages with the configured key as X-Api-Key,
// anthropic-version 2023-06-01 and a JSON body. The base is
// ANTHROPIC_BASE_URL when that is set and not empty, else the public
// endpoint. A request that gets no answer, or a status of 408, 409, 429 or
// 500 and above, is sent again up to maxRetries times ("x-should-retry" has
// the last word; "retry-after-ms" and "retry-after" set the wait up to a
// minute, else it doubles from retryBase up to retryMaxWait), never once an
// answer's stream has begun. The answer's header is awaited at most
// headerTimeout, and a stream that sends no byte for streamIdleTimeout fails
// as a cut one does; `ctx` cancels the request, the waits and the stream.
// An answer keeps at most maxMessageBytes (its text, tool input, identifiers
// and names), and ends with message_stop or fails. One client serves any number of concurrent
// calls on the event loop's thread; connections are pooled per origin and go
// through the proxy of the environment when one applies.
//
// What holds calls back, each only when asked for: the origin's shared
// "not before" time after a refusal and the resets of used-up rate limits
// (origin_gate.hpp), and the bound on calls in flight (call_slots.hpp). A
// call waits for room among the calls in flight first, then before each of
// its requests for the origin; a request is encoded only once it may go.
//
// Failures read "anthropic: ..." and say what went wrong: the status with
// the API's error type and message ("anthropic: status 429: rate_limit_error:
// ..."; kind http_status, the status its code), an error event in the stream
// ("anthropic: stream error: overloaded_error: Overloaded"; kind unavailable
// for that type), a broken or unreadable stream, the end of `ctx` (kind
// cancelled or deadline exceeded).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "lib/anthropic/call_slots.hpp"
#include "lib/anthropic/events.hpp"
#include "lib/anthropic/observer.hpp"
#include "lib/anthropic/origin_gate.hpp"
#include "lib/anthropic/request.hpp"
#include "lib/anthropic/sse.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/http_client.hpp"

namespace tv::messages {

inline constexpr std::string_view kPublicEndpoint = "https://api.anthropic.com";
inline constexpr std::string_view kApiVersion = "2023-06-01";

struct ClientOptions {
  std::string apiKey;
  // Empty: ANTHROPIC_BASE_URL when it is set and not empty, else the public
  // endpoint.
  std::string baseURL;
  int maxRetries = 2;
  // The wait before the first retry when the answer asks for none; doubled
  // for each further one up to retryMaxWait.
  std::chrono::milliseconds retryBase{500};
  std::chrono::milliseconds retryMaxWait{8000};
  // One backoff for every request to the origin after a refusal, and the
  // waits for used-up rate limits (origin_gate.hpp).
  bool sharedBackoff = false;
  bool rateLimitHeaders = false;
  // The most calls in flight at once; 0: no bound.
  std::size_t maxCallsInFlight = 0;
  std::chrono::steady_clock::duration headerTimeout = std::chrono::minutes(10);
  // The longest a streamed answer may send no byte at all once its header
  // has arrived (the API sends pings while it works); zero: no such bound.
  std::chrono::steady_clock::duration streamIdleTimeout = std::chrono::minutes(5);
  // The most bytes one answer may keep (AccumulatedMessage counts them).
  std::size_t maxMessageBytes = AccumulatedMessage::kDefaultLimit;
  // The pace of the connections to the API (dials and connections at once).
  net::PoolLimits connections = {};
};

// One streamed answer. Owns its connection, and its call's room among the
// calls in flight, until the stream has ended.
class EventStream {
 public:
  EventStream(net::HttpResponse response, std::size_t maxMessageBytes, CallSlots::Slot slot = {})
      : response_(std::move(response)), message_(maxMessageBytes), slot_(std::move(slot)) {}

  // The next event of the answer, already added to message(); valid until
  // the next call. nullptr once the stream has ended cleanly, which takes
  // its message_stop event: a body that ends without one is a cut answer
  // and fails. Ping events and types this client does not know are skipped.
  // After a failure every call fails again.
  [[nodiscard]] boost::asio::awaitable<Result<const StreamEvent*>> next();

  // The same without reading and without a coroutine: the next event of
  // what has been read, the end, or a failure; nothing when more of the body
  // must be read first, which next() then does. Events of one piece of the
  // body mostly come this way.
  [[nodiscard]] std::optional<Result<const StreamEvent*>> nextRead();

  const AccumulatedMessage& message() const { return message_; }

 private:
  [[nodiscard]] Result<const StreamEvent*> failWith(Error error);

  net::HttpResponse response_;
  SseParser parser_;
  StreamEvent event_;
  AccumulatedMessage message_;
  bool bodyEnded_ = false;
  bool stopped_ = false;  // message_stop has arrived
  std::optional<Error> failure_;
  CallSlots::Slot slot_;
};

class Client {
 public:
  explicit Client(ClientOptions options);

  // The URL every request goes to.
  const std::string& endpoint() const { return endpoint_; }

  // Sends the request (with "stream":true) and returns once a successful
  // answer's header has arrived; retries and waits happen in here.
  // `observer`, when given, is told of this call's waits, its retries and
  // its end, and is not kept. The answer must not outlive the client.
  [[nodiscard]] boost::asio::awaitable<Result<EventStream>> createStream(
      Context ctx, const MessageRequest& request, ClientObserver* observer = nullptr);

  // Calls waiting now: for room among the calls in flight, for the origin,
  // or for a retry's backoff.
  std::size_t callsWaiting() const { return waiting_; }
  // The earliest a new request may go to the origin by what its answers
  // said (OriginGate::notBefore).
  std::chrono::steady_clock::time_point notBefore() const { return gate_.notBefore(); }

 private:
  class WaitReport;

  // The HTTP request of one attempt.
  [[nodiscard]] Result<net::HttpRequest> httpRequest(const MessageRequest& request) const;

  ClientOptions options_;
  std::string endpoint_;
  net::HttpClient http_;
  CallSlots slots_;
  OriginGate gate_;
  std::size_t waiting_ = 0;
};

// Whether a call's failure says the model is not available for now: a final
// status of 500 to 599 (529, overloaded, among them) or an overloaded_error
// event in its stream. Another model may answer.
[[nodiscard]] bool isUnavailable(const Error& failure);

// The request URL for a base URL: "v1/messages" below the base's path, which
// gets a final slash when it has none.
std::string messagesEndpoint(std::string_view baseURL);

}  // namespace tv::messages
