/*
 * Queues spans as encoded strings and posts them in batches to a collector, with retries. add()
 * puts a span at the back and wakes run() once a full batch waits; run() and flush() both take
 * from the front through exportBatch(), which joins the spans into one body and hands it to
 * post(). Spans stay queued while their request is under way, so two overlapping exports would
 * send the same spans and then erase others unsent.
 */
#include "cmd/anthropic/spanexporter.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <utility>

#include "lib/base/await.hpp"
#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/loggable_url.hpp"

namespace anthropic {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// An answer's body is read to its end so that the connection is kept; a
// collector says little.
constexpr std::uint64_t kAnswerBodyLimit = 64 * 1024;

// The statuses after which a collector is asked again, as the protocol
// lists them.
bool retryableStatus(unsigned status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// Retry-After in seconds; its date form is not taken (the backoff applies).
std::optional<std::chrono::milliseconds> retryAfterOf(const tv::net::HttpResponse& response) {
  const auto found = response.headers().find("Retry-After");
  if (found == response.headers().end()) return std::nullopt;
  const std::string_view text(found->value().data(), found->value().size());
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole value must be a number: "12s" or a date leaves `end` short of the text's end and
  // yields nothing.
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 0) return std::nullopt;
  // Capped at a day before the multiplication, which a huge number of seconds would otherwise
  // overflow; "120" gives 120,000 ms.
  return std::chrono::milliseconds(std::min<std::int64_t>(seconds, 24 * 3600) * 1000);
}

}  // namespace

std::string traceURL(std::string_view endpoint) {
  return tv::concat(endpoint, endpoint.ends_with('/') ? "" : "/", "v1/traces");
}

// prefix_ and http_ are built from options_, so options_ must stay declared before them.
spanExporter::spanExporter(Options options)
    : options_(std::move(options)),
      prefix_(otlp::resourcePrefix(options_.serviceName)),
      http_(tv::net::HttpClientOptions{.timeout = options_.exportTimeout,
                                       .bodyLimit = kAnswerBodyLimit}),
      random_(std::random_device{}()) {
  // With a batch size of 0, exportBatch() would take no spans and flush() would never empty the
  // queue.
  options_.batchSize = std::max<std::size_t>(options_.batchSize, 1);
  options_.attempts = std::max(options_.attempts, 1);
}

void spanExporter::add(const otlp::span& span) {
  if (queue_.size() >= options_.queueLimit) {
    ++dropped_;
    return;
  }
  queue_.push_back(otlp::encodeSpan(span));
  // waiting_ is set only while run() sleeps; at other times run() checks the queue's size itself
  // before it sleeps again.
  if (waiting_ != nullptr && queue_.size() >= options_.batchSize) waiting_->cancel();
}

asio::awaitable<void> spanExporter::run(tv::Context ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point next = Clock::now() + options_.interval;
  while (!ctx.done()) {
    if (queue_.size() < options_.batchSize) {
      timer.expires_at(next);
      // The timer lives in this coroutine's frame, so the pointer is lent to add() for the length
      // of the wait and cleared right after it.
      waiting_ = &timer;
      (void)co_await ctx.run(timer.async_wait(tv::kAwait));
      waiting_ = nullptr;
      if (ctx.done()) break;
    }
    // Measured from before the export: if that takes longer than the interval, the next wait ends
    // at once.
    next = Clock::now() + options_.interval;
    if (!queue_.empty()) co_await exportBatch(ctx, options_.attempts);
  }
}

// A single attempt either delivers or drops the batch, so each pass shortens the queue unless
// `ctx` ends.
asio::awaitable<void> spanExporter::flush(tv::Context ctx) {
  while (!queue_.empty() && !ctx.done()) co_await exportBatch(ctx, 1);
}

asio::awaitable<void> spanExporter::exportBatch(tv::Context ctx, int attempts) {
  // Fixed here, since add() may append during the waits below; the first `count` entries remain
  // the ones in the body.
  const std::size_t count = std::min(queue_.size(), options_.batchSize);
  const std::string body = otlp::exportRequest(prefix_, queue_.begin(),
                                               queue_.begin() + static_cast<std::ptrdiff_t>(count));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int made = 1;; ++made) {
    attempt sent = co_await post(ctx, body);
    if (sent.delivered) {
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
      exported_ += count;
      if (std::exchange(failing_, false)) {
        tv::logLine(tv::concat(options_.logName, ": traces: exporting again"));
      }
      co_return;
    }
    // Checked after delivery, so a batch that got through is erased even when `ctx` has ended
    // meanwhile; an undelivered one stays queued.
    if (ctx.done()) co_return;
    if (!sent.retryable || made >= attempts) {
      dropFront(count, sent.failure);
      co_return;
    }
    const Clock::duration wait = sent.retryAfter
                                     ? std::chrono::duration_cast<Clock::duration>(
                                           std::min(*sent.retryAfter, options_.retryMax))
                                     : backoff(made);
    pause.expires_after(wait);
    (void)co_await ctx.run(pause.async_wait(tv::kAwait));
    if (ctx.done()) co_return;
  }
}

asio::awaitable<spanExporter::attempt> spanExporter::post(tv::Context ctx, std::string body) {
  tv::net::HttpRequest request{.method = "POST",
                               .url = options_.url,
                               .headers = {{"Content-Type", "application/json"}},
                               .body = std::move(body)};
  tv::Result<tv::net::HttpResponse> answered = co_await http_.send(ctx, std::move(request));
  if (!answered) co_return attempt{.retryable = true, .failure = answered.error().message()};
  const unsigned status = answered->status();
  // Read to the end, so that the connection serves the next export.
  (void)co_await answered->readAll();
  if (status / 100 == 2) co_return attempt{.delivered = true};
  co_return attempt{
      .retryable = retryableStatus(status),
      .retryAfter = retryAfterOf(*answered),
      .failure = tv::concat("POST ", tv::net::loggableURL(options_.url), ": status ", status)};
}

void spanExporter::dropFront(std::size_t count, const std::string& failure) {
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
  dropped_ += count;
  if (std::exchange(failing_, true)) return;
  tv::logLine(tv::concat(options_.logName, ": traces: export failed, ", count,
                         " spans dropped: ", failure));
}

Clock::duration spanExporter::backoff(int failedAttempts) {
  const auto base = std::chrono::duration_cast<Clock::duration>(options_.retryBase);
  const auto longest = std::chrono::duration_cast<Clock::duration>(options_.retryMax);
  Clock::duration wait = base;
  // With a base of 1 s and a maximum of 30 s, the third failure gives 4 s and the sixth 32 s, cut
  // to 30 s below. Doubling stops once the maximum is reached, so many failures can't overflow the
  // wait.
  for (int i = 1; i < failedAttempts && wait < longest; ++i) wait *= 2;
  wait = std::min(wait, longest);
  // Shortened at random by up to a quarter, so that services that failed
  // together do not all come back at once.
  const double keep = std::uniform_real_distribution<double>(0.75, 1.0)(random_);
  return std::chrono::duration_cast<Clock::duration>(wait * keep);
}

}  // namespace anthropic
