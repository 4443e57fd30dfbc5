/*
 * Answers one request by exact method and path, rendering the metrics only when asked for and
 * reading the bus state as it is at that moment.
 */
#include "cmd/anthropic/operatorhttp.hpp"

namespace anthropic {

tv::net::ServerResponse answerOperator(const serviceMetrics& metrics, const busStats& bus,
                                       const tv::net::ServerRequest& request) {
  const std::string_view target = request.target;
  // Without a '?' find() returns npos and substr() keeps the whole target, so "/metrics" and
  // "/metrics?x=1" match alike.
  const std::string_view path = target.substr(0, target.find('?'));
  if (request.method == "GET" && path == "/metrics") {
    return {200, std::string(kMetricsContentType), metrics.scrape()};
  }
  if (request.method == "GET" && path == "/healthz") {
    if (bus.connected) return {200, "text/plain; charset=utf-8", "ok"};
    return {503, "text/plain; charset=utf-8",
            bus.lastFailure.empty() ? std::string("no connection yet") : bus.lastFailure};
  }
  return {404, "text/plain; charset=utf-8", "not found"};
}

}  // namespace anthropic
