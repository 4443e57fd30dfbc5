/*
 * Builds the service's Config in layers: the defaults, then the YAML file decoded over them, then
 * values from the environment, and checks on the result. The two yamlFields tables tie each YAML
 * key to the member it fills. loadConfig drives the rest, and its order matters: the checks come
 * after the environment has been applied, so they see the values the service will use. The first
 * failure ends the load, and the partly filled record is dropped with it.
 */
#include "cmd/anthropic/config.hpp"

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "cmd/anthropic/configexpand.hpp"
#include "cmd/anthropic/filereader.hpp"
#include "lib/base/log.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/header_value.hpp"
#include "lib/net/loggable_url.hpp"

namespace anthropic {

// The match is exact and case-sensitive, so "Queue" or an empty string gives nothing, which
// loadConfig turns into a failed load. A new policy needs a line here and a mention in that error
// text.
std::optional<busyThreadPolicy> busyThreadPolicyNamed(std::string_view name) {
  if (name == "queue") return busyThreadPolicy::queue;
  if (name == "interrupt") return busyThreadPolicy::interrupt;
  if (name == "reject") return busyThreadPolicy::reject;
  return std::nullopt;
}

std::span<const tv::yaml::Field<AnthropicConfig>> AnthropicConfig::yamlFields() {
  using tv::yaml::field;
  // Static storage, because the span returned below only points at the array and must outlive the
  // call.
  static constexpr tv::yaml::Field<AnthropicConfig> kFields[] = {
      field<&AnthropicConfig::APIKey>("api_key"),
      field<&AnthropicConfig::MaxTokens>("max_tokens"),
      field<&AnthropicConfig::ContextTokens>("context_tokens"),
      field<&AnthropicConfig::StreamIdleTimeoutMs>("stream_idle_timeout_ms"),
      field<&AnthropicConfig::CallMaxMs>("call_max_ms"),
      field<&AnthropicConfig::PromptCaching>("prompt_caching"),
      field<&AnthropicConfig::Prices>("prices"),
      field<&AnthropicConfig::MaxRetries>("max_retries"),
      field<&AnthropicConfig::RetryMaxWaitMs>("retry_max_wait_ms"),
      field<&AnthropicConfig::SharedBackoff>("shared_backoff"),
      field<&AnthropicConfig::RateLimitHeaders>("rate_limit_headers"),
      field<&AnthropicConfig::FallbackModels>("fallback_models"),
      field<&AnthropicConfig::MaxCallsInFlight>("max_calls_in_flight"),
  };
  return kFields;
}

std::span<const tv::yaml::Field<Config>> Config::yamlFields() {
  using tv::yaml::field;
  // The "anthropic" entry binds a whole nested record, whose own keys are in the table above; the
  // other entries bind plain settings.
  static constexpr tv::yaml::Field<Config> kFields[] = {
      field<&Config::TradevaneWSURL>("tradevane_ws_url"),
      field<&Config::TradevaneAPIKey>("tradevane_api_key"),
      field<&Config::Name>("name"),
      field<&Config::ReconnectBaseMs>("reconnect_base_ms"),
      field<&Config::ReconnectMaxMs>("reconnect_max_ms"),
      field<&Config::AutoStart>("auto_start"),
      field<&Config::Anthropic>("anthropic"),
      field<&Config::ThreadTTLSeconds>("thread_ttl_seconds"),
      field<&Config::MaxHistoryMessages>("max_history_messages"),
      field<&Config::ToolCallTimeoutMs>("tool_call_timeout_ms"),
      field<&Config::ReplayToolMaxLimit>("replay_tool_max_limit"),
      field<&Config::ToolResultMaxBytes>("tool_result_max_bytes"),
      field<&Config::HistoryToolResultMaxBytes>("history_tool_result_max_bytes"),
      field<&Config::MetricsListen>("metrics_listen"),
      field<&Config::LogTurnUsage>("log_turn_usage"),
      field<&Config::MaxTurnsInFlight>("max_turns_in_flight"),
      field<&Config::MaxTurnsWaitingPerThread>("max_turns_waiting_per_thread"),
      field<&Config::BusyThread>("busy_thread"),
      field<&Config::MaxMessageBytes>("max_message_bytes"),
      field<&Config::MaxSpendPerDay>("max_spend_per_day"),
      field<&Config::OTLPEndpoint>("otlp_endpoint"),
      field<&Config::BusPingIntervalMs>("bus_ping_interval_ms"),
      field<&Config::MaxDialsPerOrigin>("max_dials_per_origin"),
      field<&Config::MaxConnectionsPerOrigin>("max_connections_per_origin"),
  };
  return kFields;
}

namespace {

// The last element of the working directory ("/" for the root), or empty
// when the working directory cannot be determined.
std::string workingDirectoryName() {
  std::string path(256, '\0');
  // ERANGE means that the buffer was too small, so it doubles (256, 512, 1024 and so on) until the
  // path fits. Any other error, such as a deleted working directory, gives the empty result.
  while (::getcwd(path.data(), path.size()) == nullptr) {
    if (errno != ERANGE) return {};
    path.resize(path.size() * 2);
  }
  // getcwd ends the path with a NUL inside a larger buffer. Without this cut the name would keep
  // the padding NULs, and checkHeaderValues would refuse it.
  path.resize(path.find('\0'));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return path;
  const std::size_t slash = path.rfind('/');
  // For "/srv/relay" the last slash is at index 4, so the name is what starts at index 5, "relay".
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void overrideFromEnvironment(const char* variable, std::string& field) {
  const char* value = std::getenv(variable);
  // A variable that is set but empty counts as unset, so it cannot wipe out a value from the file.
  if (value != nullptr && *value != '\0') field = value;
}

// The name and the keys go into request headers, where CR or LF would end
// a header early and NUL ends it for many servers. The message names the
// setting, never its value: two of them are secrets.
tv::Result<void> checkHeaderValues(const Config& cfg) {
  // Pointers into cfg, so the keys are not copied; the table must not outlive this call.
  const std::pair<std::string_view, const std::string*> settings[] = {
      {"name", &cfg.Name},
      {"tradevane_api_key (or TRADEVANE_API_KEY)", &cfg.TradevaneAPIKey},
      {"anthropic.api_key (or ANTHROPIC_API_KEY)", &cfg.Anthropic.APIKey},
  };
  for (const auto& [setting, value] : settings) {
    if (!tv::net::isSafeHeaderValue(*value)) {
      return tv::fail(
          tv::concat(setting, ": holds CR, LF or NUL, which a request header cannot carry"));
    }
  }
  return {};
}

// The collector's address: the file's, else the environment's, as
// OpenTelemetry's exporters take it; the spans go to a path below it.
tv::Result<void> resolveTraceEndpoint(Config& cfg) {
  // Precedence is the reverse of the keys': here the environment is read only when the file gave
  // nothing.
  if (cfg.OTLPEndpoint.empty()) {
    overrideFromEnvironment("OTEL_EXPORTER_OTLP_ENDPOINT", cfg.OTLPEndpoint);
  }
  if (cfg.OTLPEndpoint.empty()) return {};
  // The view refers to the text of cfg.OTLPEndpoint, which must stay unchanged while url is in
  // use.
  const boost::system::result<boost::urls::url_view> url =
      boost::urls::parse_absolute_uri(cfg.OTLPEndpoint);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) {
    return tv::fail(tv::concat(
        "otlp_endpoint (or OTEL_EXPORTER_OTLP_ENDPOINT): ", tv::net::loggableURL(cfg.OTLPEndpoint),
        " is not an http:// or https:// URL"));
  }
  return {};
}

}  // namespace

tv::Result<Config> loadConfig(std::string_view path) {
  Config cfg;
  {
    tv::Result<fileReader> file = fileReader::open(path);
    // Only a file that is not there may be passed over; any other failure to open it ends the load
    // instead of quietly running on defaults.
    if (!file && !file.error().is(tv::ErrorKind::not_found)) return tv::fail(file.error());
    if (file) {
      // A file without a document leaves the defaults, as a missing file does.
      tv::Result<void> decoded = DecodeReader(*file, cfg);
      if (!decoded && !decoded.error().is(tv::ErrorKind::end_of_input)) {
        return tv::fail(decoded.error());
      }
    }
  }

  // The default name is not empty, so a missing file or an absent key does not lead here.
  if (cfg.Name.empty()) {
    cfg.Name = workingDirectoryName();
    tv::logLine(tv::concat("config: no `name:` set; falling back to ", tv::quote(cfg.Name),
                           " (working directory) \xe2\x80\x94 set `name: ", cfg.Name,
                           "` in config.yml"));
  }
  overrideFromEnvironment("TRADEVANE_API_KEY", cfg.TradevaneAPIKey);
  overrideFromEnvironment("ANTHROPIC_API_KEY", cfg.Anthropic.APIKey);
  // Runs after the fallback and the overrides because those values need the check too: a directory
  // name may itself contain a newline.
  if (tv::Result<void> safe = checkHeaderValues(cfg); !safe) return tv::fail(safe.error());
  if (tv::Result<void> priced = checkPrices(cfg.Anthropic.Prices); !priced) {
    return tv::fail(priced.error());
  }
  if (tv::Result<void> traced = resolveTraceEndpoint(cfg); !traced) return tv::fail(traced.error());
  // Only validity is tested; the policy found is dropped and cfg keeps the text.
  if (!busyThreadPolicyNamed(cfg.BusyThread)) {
    return tv::fail(tv::concat("busy_thread: ", tv::quote(cfg.BusyThread),
                               " is not queue, interrupt or reject"));
  }
  return cfg;
}

}  // namespace anthropic
