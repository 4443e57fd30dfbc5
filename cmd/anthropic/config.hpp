// The service's configuration: one record with its defaults, filled from one
// YAML file and two environment variables for the secrets.
//
//   tv::Result<Config> cfg = loadConfig("services/anthropic/config.yml");
//
// loadConfig runs once, at start, before any other task exists; the record
// is only read afterwards. Numbers are not validated here: the code that
// reads a field decides what a zero or negative value means.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/yaml/decode.hpp"

namespace anthropic {

struct AnthropicConfig {
  std::string APIKey;             // api_key; a secret
  std::int64_t MaxTokens = 4096;  // max_tokens
  // stream_idle_timeout_ms: the longest a streamed answer may send no byte
  // after its header (5 minutes; the API pings while it works)
  std::int64_t StreamIdleTimeoutMs = 300000;
  bool PromptCaching = false;     // prompt_caching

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
  // The operator's settings; each off by default.
  std::string MetricsListen;                  // metrics_listen; empty: nothing listens
  bool LogTurnUsage = false;                  // log_turn_usage
  std::int64_t MaxTurnsInFlight = 0;          // max_turns_in_flight; 0 or less: no limit
  std::int64_t MaxTurnsWaitingPerThread = 0;  // max_turns_waiting_per_thread; 0 or less: none
  std::int64_t MaxMessageBytes = 16777216;                // max_message_bytes (16 MiB)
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
[[nodiscard]] tv::Result<Config> loadConfig(std::string_view path);

}  // namespace anthropic
