// The answers of the operator's address (metrics_listen): GET /metrics, the
// metrics in Prometheus's text format; GET /healthz, 200 "ok" while a hub bus
// connection is live, else 503 with why the last connection ended (or "no
// connection yet");
// anything else 404.
//
//   auto server = tv::net::HttpServer::listen(executor, cfg.MetricsListen,
//       [&](const tv::net::ServerRequest& r) { return answerOperator(metrics, hub.stats, r); });
#pragma once

#include "cmd/anthropic/busstats.hpp"
#include "cmd/anthropic/metrics.hpp"
#include "lib/net/http_server.hpp"

namespace anthropic {

// Prometheus's text format, version 0.0.4.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

tv::net::ServerResponse answerOperator(const serviceMetrics& metrics, const busStats& bus,
                                       const tv::net::ServerRequest& request);

}  // namespace anthropic
