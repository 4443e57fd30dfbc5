// The service's configuration: one record with its defaults, filled from one
// YAML file and two environment variables for the secrets.
//
//   tv::Result<Config> cfg = loadConfig("services/anthropic/config.yml");
//
// loadConfig runs once, at start, before any other task exists; the record
// is only read afterwards. Numbers are not validated here: the code that
// reads a field decides what a zero or negative value means. A setting in
// milliseconds becomes a duration through tv::fromMilliseconds
// (lib/base/duration.hpp), which saturates: a value too large for the clock
// is a wait for ever.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/anthropic/prices.hpp"
#include "lib/base/error.hpp"
#include "lib/yaml/decode.hpp"

namespace anthropic {

// What a request does for a thread whose turn is running (busy_thread): waits
// its turn, cancels the running one and then runs, or is refused.
enum class busyThreadPolicy : std::uint8_t { queue, interrupt, reject };

// The policy a busy_thread value names ("queue", "interrupt", "reject"), or
// nothing.
std::optional<busyThreadPolicy> busyThreadPolicyNamed(std::string_view name);

struct AnthropicConfig {
  std::string APIKey;             // api_key; a secret
  std::int64_t MaxTokens = 4096;  // max_tokens
  // context_tokens: the model's context, which a request and its answer's
  // max_tokens must fit; 0 or less: 200000
  std::int64_t ContextTokens = 200000;
  // stream_idle_timeout_ms: the longest a streamed answer may send no byte
  // after its header (5 minutes; the API pings while it works)
  std::int64_t StreamIdleTimeoutMs = 300000;
  // call_max_ms: the longest one model call may take, from its request to
  // the end of its answer, over all its attempts (15 minutes)
  std::int64_t CallMaxMs = 900000;
  bool PromptCaching = false;  // prompt_caching
  // prices: model name, or a prefix ending in `*`, to its price in US
  // dollars per million tokens (prices.hpp); empty: calls cost nothing
  ModelPrices Prices;
  // What a model call does when the API is overloaded or rate-limited.
  std::int64_t MaxRetries = 2;              // max_retries; less than 0: 0
  std::int64_t RetryMaxWaitMs = 8000;       // retry_max_wait_ms; 0 or less: the default
  bool SharedBackoff = false;               // shared_backoff
  bool RateLimitHeaders = false;            // rate_limit_headers
  std::vector<std::string> FallbackModels;  // fallback_models
  std::int64_t MaxCallsInFlight = 0;        // max_calls_in_flight; 0 or less: no limit

  static std::span<const tv::yaml::Field<AnthropicConfig>> yamlFields();
};

struct Config {
  std::string TradevaneWSURL = "ws://127.0.0.1:8080/ws";  // tradevane_ws_url
  std::string TradevaneAPIKey;                            // tradevane_api_key; a secret
  std::string Name = "anthropic";                         // name
  std::int64_t ReconnectBaseMs = 500;                     // reconnect_base_ms
  std::int64_t ReconnectMaxMs = 30000;                    // reconnect_max_ms
  bool AutoStart = true;                                  // auto_start; accepted, unused
  AnthropicConfig Anthropic;                              // anthropic
  std::int64_t ThreadTTLSeconds = 2592000;                // thread_ttl_seconds (30 days)
  std::int64_t MaxHistoryMessages = 40;                   // max_history_messages
  std::int64_t ToolCallTimeoutMs = 10000;                 // tool_call_timeout_ms
  std::int64_t ReplayToolMaxLimit = 500;                  // replay_tool_max_limit
  std::int64_t ToolResultMaxBytes = 256 * 1024;           // tool_result_max_bytes
  // history_tool_result_max_bytes: of earlier turns' tool outputs, the most
  // bytes each keeps in the rebuilt history; 0 or less: all
  std::int64_t HistoryToolResultMaxBytes = 0;
  // The operator's settings; each off by default.
  std::string MetricsListen;                  // metrics_listen; empty: nothing listens
  bool LogTurnUsage = false;                  // log_turn_usage
  std::int64_t MaxTurnsInFlight = 0;          // max_turns_in_flight; 0 or less: no limit
  std::int64_t MaxTurnsWaitingPerThread = 0;  // max_turns_waiting_per_thread; 0 or less: none
  std::string BusyThread = "queue";           // busy_thread: queue, interrupt or reject
  std::int64_t MaxMessageBytes = 16777216;    // max_message_bytes (16 MiB)
  // max_spend_per_day: US dollars per UTC day at anthropic.prices; 0 or less: no limit
  double MaxSpendPerDay = 0;
  // otlp_endpoint: where spans go, POST {endpoint}/v1/traces; empty: nowhere
  std::string OTLPEndpoint;
  // bus_ping_interval_ms: a ping to the hub after this long without a frame
  // from it, and the connection given up when none follows within as long
  // again; 0 or less: no pings
  std::int64_t BusPingIntervalMs = 0;
  // The pace of the connections to the hub's REST API and to the model API,
  // per origin: dials under way at once (0 or less: the default), and
  // connections open (0 or less: no limit).
  std::int64_t MaxDialsPerOrigin = 16;       // max_dials_per_origin
  std::int64_t MaxConnectionsPerOrigin = 0;  // max_connections_per_origin

  static std::span<const tv::yaml::Field<Config>> yamlFields();
};

// The defaults, then the file at `path` (a missing or empty file changes
// nothing), then the working directory's name when the file set `name` to
// an empty string (with a warning in the log), then TRADEVANE_API_KEY and
// ANTHROPIC_API_KEY when they are set and not empty. Any other failure to
// open, read, parse, expand or decode the file is returned unchanged. The
// name and the two keys go into request headers: a CR, LF or NUL in any of
// them fails the load with a message naming the setting (never its value).
// An empty otlp_endpoint takes OTEL_EXPORTER_OTLP_ENDPOINT when that is set;
// either must be an http:// or https:// URL ("otlp_endpoint: ..."). A price
// list that checkPrices refuses, or a busy_thread that names no policy,
// fails the load too.
[[nodiscard]] tv::Result<Config> loadConfig(std::string_view path);

}  // namespace anthropic
