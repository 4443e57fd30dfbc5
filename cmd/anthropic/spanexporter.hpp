// The spans' way out: OTLP over HTTP with JSON bodies to an OpenTelemetry
// collector (POST {otlp_endpoint}/v1/traces), from a bounded queue on the
// service's event loop.
//
//   spanExporter exporter({.url = traceURL(cfg.OTLPEndpoint), .serviceName = "desk"});
//   exporter.add(span);                      // encodes and queues it, never waits
//   co_await exporter.run(processCtx);       // exports until the context ends
//   co_await exporter.flush(lastSecond);     // then what is left, once each
//
// The queue holds at most `queueLimit` spans (4,096), encoded; a span that
// finds it full is dropped and counted, so a turn never waits for the
// collector. run() sends a batch of at most `batchSize` spans (512) every
// `interval` (a second), or as soon as that many wait. Each request may take
// `exportTimeout` (10 s). A batch answered 429, 502, 503 or 504, or not
// answered at all, is sent again after the wait the answer's Retry-After
// asks (in seconds, at most `retryMax`) or an exponential backoff from
// `retryBase`, up to `attempts` requests in all; a batch that is refused
// otherwise, or that runs out of attempts, is dropped and counted. A batch
// leaves the queue only once it is answered or dropped: one cut short by
// the context's end goes with the flush. One export runs at a time.
// Everything runs on the service's one event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "cmd/anthropic/otlpspan.hpp"
#include "lib/base/context.hpp"
#include "lib/net/http_client.hpp"

namespace anthropic {

// Where spans go for an endpoint: "v1/traces" below its path.
std::string traceURL(std::string_view endpoint);

class spanExporter {
 public:
  struct Options {
    std::string url;
    // service.name of the resource the spans belong to.
    std::string serviceName;
    // The first word of the exporter's log lines.
    std::string logName = "anthropic";
    std::size_t queueLimit = 4096;
    std::size_t batchSize = 512;
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds exportTimeout{10000};
    int attempts = 5;
    std::chrono::milliseconds retryBase{1000};
    std::chrono::milliseconds retryMax{30000};
  };

  explicit spanExporter(Options options);
  spanExporter(const spanExporter&) = delete;
  spanExporter& operator=(const spanExporter&) = delete;

  // Encodes the span and queues it, or drops it when the queue is full.
  void add(const otlp::span& span);

  // Exports batches until `ctx` ends; returns promptly then.
  [[nodiscard]] boost::asio::awaitable<void> run(tv::Context ctx);

  // Exports what is queued, batch after batch, one request each, until the
  // queue is empty or `ctx` ends. Call once run() has returned.
  [[nodiscard]] boost::asio::awaitable<void> flush(tv::Context ctx);

  std::size_t queued() const { return queue_.size(); }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t exported() const { return exported_; }

 private:
  // What one request came to.
  struct attempt {
    bool delivered = false;
    bool retryable = false;
    std::optional<std::chrono::milliseconds> retryAfter;
    std::string failure;  // for the log
  };

  // Sends the batch at the front of the queue, up to `attempts` times, and
  // takes it off the queue unless `ctx` ended first.
  boost::asio::awaitable<void> exportBatch(tv::Context ctx, int attempts);
  boost::asio::awaitable<attempt> post(tv::Context ctx, std::string body);
  // Drops the first `count` spans, counted, logging the first failure of a
  // run of them.
  void dropFront(std::size_t count, const std::string& failure);
  std::chrono::steady_clock::duration backoff(int failedAttempts);

  Options options_;
  std::string prefix_;
  tv::net::HttpClient http_;
  std::deque<std::string> queue_;
  // The timer run() waits on while the queue is short of a batch.
  boost::asio::steady_timer* waiting_ = nullptr;
  std::uint64_t dropped_ = 0;
  std::uint64_t exported_ = 0;
  // The last export failed; the next success is logged.
  bool failing_ = false;
  std::mt19937_64 random_;
};

}  // namespace anthropic
