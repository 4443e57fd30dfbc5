/*
 * Turns a message request into a streamed answer. createStream takes a slot, then for each attempt
 * gets a pass from the gate, encodes and sends the request, and either returns an EventStream or
 * waits and tries again. The slot is held across attempts and moves into the EventStream, while a
 * pass covers only the sending. In the stream, next reads pieces of the body into the parser and
 * nextRead turns them into events, adding each one it hands out to the message. The waiting count
 * is shared by concurrent calls without a lock, so they must stay on one thread.
 */
#include "lib/anthropic/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <random>

#include "lib/anthropic/retry.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"

namespace tv::messages {
namespace {
// What an error answer's body says.
struct ErrorBody {
  EventError error;
};
}  // namespace
}  // namespace tv::messages

// A specialization has to stand in a namespace enclosing the template, so tv::messages is closed
// around it. It must also come before decodeFirst is used with ErrorBody below.
template <>
struct tv::json::Fields<tv::messages::ErrorBody> {
  static constexpr auto list = std::tuple{field("error", &tv::messages::ErrorBody::error)};
};

namespace tv::messages {

namespace asio = boost::asio;

namespace {

// The most of an error answer's body that is read for its message.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// The most of an undecodable error body that goes into the failure text.
constexpr std::size_t kErrorExcerpt = 200;

Error failure(std::string_view what) {
  return Error(concat("anthropic: ", what));
}

Error wrapped(Error cause) {
  return Error::wrap("anthropic", std::move(cause));
}

std::string baseFromEnvironment() {
  const char* value = std::getenv("ANTHROPIC_BASE_URL");
  if (value == nullptr || *value == '\0') return std::string(kPublicEndpoint);
  return value;
}

// The generator is seeded once per thread, at its first call; results lie in [0, 1).
double random01() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// Reads what the error answer says, within a bound: its body may be large or
// never end.
asio::awaitable<std::string> errorBody(net::HttpResponse& response) {
  std::string body;
  while (body.size() < kErrorBodyLimit) {
    Result<std::string_view> piece = co_await response.readSome();
    // A failed read ends the loop just as the body's end does: what has arrived so far still
    // serves for the message.
    if (!piece || piece->empty()) break;
    // The last piece is cut to fit: with 65000 bytes held and 1000 more arriving, 536 are added,
    // which makes exactly 65536.
    body.append(piece->substr(0, kErrorBodyLimit - body.size()));
  }
  response.close();
  co_return body;
}

// A body whose error has type "rate_limit_error" and message "slow" gives "anthropic: status 429:
// rate_limit_error: slow". One that does not decode, or leaves both empty, is quoted in part
// instead, and an empty body leaves the status alone.
Error statusFailure(unsigned status, std::string_view body) {
  std::string text = concat("anthropic: status ", status);
  Result<ErrorBody> decoded = json::decodeFirst<ErrorBody>(body);
  if (decoded && !(decoded->error.type.empty() && decoded->error.message.empty())) {
    text += concat(": ", decoded->error.type, ": ", decoded->error.message);
  } else if (!body.empty()) {
    text += concat(": ", quote(body.substr(0, kErrorExcerpt)));
  }
  return Error(ErrorKind::http_status, std::move(text), static_cast<int>(status));
}

bool isEventStream(const net::HttpResponse& response) {
  const auto type = response.headers().find(boost::beast::http::field::content_type);
  if (type == response.headers().end()) return false;
  std::string_view value = type->value();
  // Parameters are cut off first: "text/event-stream ; charset=utf-8" becomes "text/event-stream "
  // and, without its trailing space, the 17 characters compared below. Without a semicolon find
  // returns npos and substr keeps the whole value.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return value.size() == 17 && equalFold(value, "text/event-stream");
}

}  // namespace

// A base ending in "/api" and one ending in "/api/" both give "/api/v1/messages".
std::string messagesEndpoint(std::string_view baseURL) {
  std::string url(baseURL);
  if (url.empty() || url.back() != '/') url.push_back('/');
  url += "v1/messages";
  return url;
}

// The initializers read options_, not the moved-from parameter, which relies on options_ being
// declared first in the class. The environment is read once here, so a later change of the
// variable does not reach this client.
Client::Client(ClientOptions options)
    : options_(std::move(options)),
      endpoint_(
          messagesEndpoint(options_.baseURL.empty() ? baseFromEnvironment() : options_.baseURL)),
      http_(net::HttpClientOptions{.headerTimeout = options_.headerTimeout,
                                   .idleTimeout = options_.streamIdleTimeout,
                                   .pool = options_.connections}),
      slots_(options_.maxCallsInFlight),
      gate_(OriginGateOptions{.sharedBackoff = options_.sharedBackoff,
                              .rateLimitHeaders = options_.rateLimitHeaders,
                              .base = options_.retryBase,
                              .longest = options_.retryMaxWait}) {}

// Counts a call as waiting while it lives, and tells the call's observer how
// long it waited.
class Client::WaitReport {
 public:
  WaitReport(std::size_t& waiting, ClientObserver* observer)
      : waiting_(waiting), observer_(observer), started_(std::chrono::steady_clock::now()) {
    ++waiting_;
  }
  // A copy would lower the count twice for one raise, so there is none.
  WaitReport(const WaitReport&) = delete;
  WaitReport& operator=(const WaitReport&) = delete;
  ~WaitReport() {
    // The count drops before the observer is told, so an observer that looks at callsWaiting no
    // longer finds this wait in it.
    --waiting_;
    if (observer_ != nullptr) observer_->waited(std::chrono::steady_clock::now() - started_);
  }

 private:
  std::size_t& waiting_;
  ClientObserver* observer_;
  std::chrono::steady_clock::time_point started_;
};

Result<net::HttpRequest> Client::httpRequest(const MessageRequest& request) const {
  net::HttpRequest message{.method = "POST",
                           .url = endpoint_,
                           .headers = {{"X-Api-Key", options_.apiKey},
                                       {"anthropic-version", std::string(kApiVersion)},
                                       {"Content-Type", "application/json"},
                                       {"Accept", "text/event-stream"}}};
  // The body is encoded straight into the message, which saves a copy of the conversation.
  if (auto encoded = encodeStreamingRequest(request, message.body); !encoded) {
    return fail(wrapped(std::move(encoded.error())));
  }
  return message;
}

asio::awaitable<Result<EventStream>> Client::createStream(Context ctx,
                                                          const MessageRequest& request,
                                                          ClientObserver* observer) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto ended = [observer](unsigned status) {
    if (observer != nullptr) observer->callEnded(status);
  };
  // Trying first keeps a call that finds room from being counted or reported as waiting. The slot
  // is taken outside the loop, so a retry does not queue for room again.
  std::optional<CallSlots::Slot> slot = slots_.tryTake();
  if (!slot) {
    const WaitReport waiting(waiting_, observer);
    Result<CallSlots::Slot> taken = co_await slots_.take(ctx);
    if (!taken) {
      ended(0);
      co_return fail(wrapped(std::move(taken.error())));
    }
    slot = std::move(*taken);
  }
  for (int retry = 1;; ++retry) {
    // Asked anew for each attempt, as the origin's "not before" time may have moved during the
    // backoff.
    std::optional<OriginGate::Pass> pass = gate_.tryPass();
    if (!pass) {
      const WaitReport waiting(waiting_, observer);
      Result<OriginGate::Pass> passed = co_await gate_.pass(ctx);
      if (!passed) {
        ended(0);
        co_return fail(wrapped(std::move(passed.error())));
      }
      pass = std::move(*passed);
    }
    // Encoded for every attempt, and only once it may go, rather than kept
    // and copied: the body carries the whole conversation, a thousand turns
    // may wait for their answers at once, and a retry is rare.
    Result<net::HttpRequest> message = httpRequest(request);
    if (!message) co_return fail(std::move(message.error()));
    Result<net::HttpResponse> answer = co_await http_.send(ctx, std::move(*message));
    // Tested before the answer is looked at, so that the end of ctx is what gets reported, even
    // when the send failed because of it or a header still came in.
    if (ctx.done()) {
      ended(answer ? answer->status() : 0);
      co_return fail(wrapped(ctx.error()));
    }
    // Heard as soon as the header is in, so that the other calls learn of a
    // refusal before its body is read; without an answer a request that went
    // first lets the next one go.
    if (answer) pass->answered(answer->status(), answer->headers(), random01());
    pass.reset();

    // The retry headers of an error answer, kept past the answer itself:
    // reading its body closes it.
    boost::beast::http::fields errorHeaders;
    std::optional<Error> failed;
    unsigned status = 0;
    if (!answer) {
      // Status stays 0 and errorHeaders empty here, and shouldRetry below decides on these.
      failed = wrapped(std::move(answer.error()));
    } else if (status = answer->status(); status >= 200 && status <= 299) {
      // For a success the observer hears the end when the header arrives, not when the stream
      // finishes. A 2xx answer of another content type is reported the same way and is not
      // retried.
      ended(status);
      if (!isEventStream(*answer)) {
        const auto type = answer->headers().find(boost::beast::http::field::content_type);
        co_return fail(failure(
            concat("expected an event stream, got content type ",
                   quote(type == answer->headers().end() ? std::string_view()
                                                         : std::string_view(type->value())))));
      }
      // Moving the slot along keeps the call counted as in flight after this coroutine has
      // returned.
      co_return EventStream(std::move(*answer), options_.maxMessageBytes, std::move(*slot));
    } else {
      errorHeaders = answer->headers();
      const std::string body = co_await errorBody(*answer);
      failed = statusFailure(status, body);
    }

    // With maxRetries 2, attempts 1 and 2 may be followed by another and the third is final, since
    // 3 > 2.
    if (retry > options_.maxRetries || !shouldRetry(status, errorHeaders)) {
      ended(status);
      co_return fail(*failed);
    }
    const std::chrono::milliseconds wait =
        retryDelay(errorHeaders, retry, options_.retryBase, random01(), options_.retryMaxWait);
    if (observer != nullptr) observer->retrying(status, wait);
    {
      // The block ends the report together with the backoff, so the next attempt's sending is not
      // counted as waiting. The slot stays taken meanwhile.
      const WaitReport waiting(waiting_, observer);
      timer.expires_after(wait);
      (void)co_await ctx.run(timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    // The timer's own result was dropped above; ctx alone tells whether the wait was cut short.
    if (ctx.done()) {
      ended(status);
      co_return fail(wrapped(ctx.error()));
    }
  }
}

bool isUnavailable(const Error& failure) {
  // When a status is found it decides alone: 503 gives true, 429 false, and the error's kind is
  // not asked.
  if (const Error* status = failure.find(ErrorKind::http_status)) {
    return status->code() >= 500 && status->code() <= 599;
  }
  return failure.is(ErrorKind::unavailable);
}

// Gives up connection and slot at once rather than at destruction, so a waiting call can go on
// while the caller still holds the failed stream. The error is kept, for later calls to return
// again.
Result<const StreamEvent*> EventStream::failWith(Error error) {
  failure_ = std::move(error);
  response_.close();
  slot_.reset();
  return fail(*failure_);
}

std::optional<Result<const StreamEvent*>> EventStream::nextRead() {
  if (failure_) return fail(*failure_);
  // Goes round again only for skipped events; any other outcome returns. Decoding writes into
  // event_, which is why a pointer handed out earlier lasts only until the next call.
  while (std::optional<Result<SseEvent>> sse = parser_.next()) {
    if (!*sse) return failWith(wrapped(std::move(sse->error())));
    if (auto decoded = decodeStreamEvent((*sse)->name, (*sse)->data, event_); !decoded) {
      return failWith(wrapped(std::move(decoded.error())));
    }
    if (event_.type == EventType::error) {
      // An overloaded model is told apart: another model may answer.
      const ErrorKind kind =
          event_.error.type == "overloaded_error" ? ErrorKind::unavailable : ErrorKind::other;
      return failWith(Error(kind, concat("anthropic: stream error: ", event_.error.type, ": ",
                                         event_.error.message)));
    }
    if (event_.type == EventType::ping || event_.type == EventType::unknown) continue;
    // message_stop is itself handed out as an event; the closing nullptr follows only once the
    // body has ended as well.
    if (event_.type == EventType::message_stop) stopped_ = true;
    if (auto added = message_.add(event_); !added) {
      return failWith(wrapped(std::move(added.error())));
    }
    return Result<const StreamEvent*>(&event_);
  }
  // Reached only when the parser has no further event, so events already read are delivered before
  // the end is judged.
  if (bodyEnded_) {
    if (!stopped_) return failWith(failure("stream ended before message_stop"));
    // Asking again after the end is harmless, since resetting an empty slot does nothing.
    slot_.reset();
    return Result<const StreamEvent*>(nullptr);
  }
  return std::nullopt;
}

// One piece may hold several events or only part of one, so what is already parsed is used up
// before each read, and reading goes on until nextRead has an outcome.
asio::awaitable<Result<const StreamEvent*>> EventStream::next() {
  for (;;) {
    if (std::optional<Result<const StreamEvent*>> read = nextRead()) co_return std::move(*read);
    Result<std::string_view> piece = co_await response_.readSome();
    if (!piece) co_return failWith(wrapped(std::move(piece.error())));
    // An event the body ended in the middle of is dropped, as the event
    // stream format asks.
    if (piece->empty()) bodyEnded_ = true;
    parser_.feed(*piece);
  }
}

}  // namespace tv::messages
