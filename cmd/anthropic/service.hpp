// The assembled service: the hub's REST client, the default system prompt and
// the tool catalog fetched once from the hub, the outbound queue, the turn
// runner and the turn scheduler, and the hub connection whose request
// handler admits one turn per request; the metrics, the day's spend and,
// with otlp_endpoint, the traces and their exporter, which all hear the
// runner.
//
//   tv::Result<std::unique_ptr<service>> svc = co_await newService(processCtx, cfg);
//   co_await (*svc)->run(processCtx);                  // until the context ends
//
// Everything runs on the service's one event loop. Turns run under the
// process context, not the connection's: a dropped hub does not stop them.
// When the process context ends, run() ends every turn before it returns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cmd/anthropic/config.hpp"
#include "cmd/anthropic/conn.hpp"
#include "cmd/anthropic/metrics.hpp"
#include "cmd/anthropic/observers.hpp"
#include "cmd/anthropic/outboundqueue.hpp"
#include "cmd/anthropic/publications.hpp"
#include "cmd/anthropic/refusals.hpp"
#include "cmd/anthropic/restclient.hpp"
#include "cmd/anthropic/spanexporter.hpp"
#include "cmd/anthropic/spend.hpp"
#include "cmd/anthropic/turn.hpp"
#include "cmd/anthropic/turnports.hpp"
#include "cmd/anthropic/turnscheduler.hpp"
#include "cmd/anthropic/turntracer.hpp"
#include "lib/anthropic/client.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/http_server.hpp"

namespace anthropic {

class service {
 public:
  // What the hub gave at start.
  struct Bootstrap {
    std::string systemPrompt;
    std::vector<AgentTool> tools;
  };

  service(Config cfg, restClient hub, Bootstrap bootstrap,
          tv::messages::ClientOptions modelOptions);
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Runs the hub connection's reconnect loop on the calling task until `ctx`
  // ends, and serves the operator's address and exports spans meanwhile
  // when they are set. Then ends every turn (the bus is gone for good: what
  // waits for it is let go), awaits them until they have ended or
  // kTurnEndLimit has passed, and gives the spans left kSpanFlushLimit to
  // go; true when the turns all ended.
  [[nodiscard]] boost::asio::awaitable<bool> run(tv::Context ctx);
  static constexpr std::chrono::milliseconds kTurnEndLimit{5000};
  static constexpr std::chrono::milliseconds kSpanFlushLimit{1000};

  // The first half of a stop, before the process context ends: no request
  // starts a turn, turns waiting for their thread never start, and each
  // running turn is cancelled ("service stopping"): it publishes its partial
  // answer and the results of its tools in flight, and last an "error"
  // event that tells its thread. Returns once every running turn has
  // published those last words and they are written, at once when no
  // connection is live, or after `limit`, whichever comes first.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds limit = kStopWriteLimit);
  static constexpr std::chrono::milliseconds kStopWriteLimit{1000};

 private:
  friend boost::asio::awaitable<tv::Result<std::unique_ptr<service>>> newService(
      tv::Context, Config, tv::messages::ClientOptions);

  // Listens on metrics_listen when it is set.
  tv::Result<void> listenForOperator(const tv::Context& ctx);
  // The readings of the metrics that are read when scraped.
  void registerReadings();

  // The request handler: admits the turn and starts it on a task of its
  // own, or, once the day's spend has reached max_spend_per_day, beyond a
  // turn limit (or under busy_thread: reject), has the thread told why no
  // turn starts (through the line of refusals while the outbound queue is
  // full); a cancel ends the thread's running turn, if one runs.
  void onRequest(const tv::Context& ctx, const ServiceRequest& request);
  boost::asio::awaitable<void> answerRequest(turnScheduler::ticket admitted, tv::Context ctx,
                                             std::string threadID, AgentRequestPayload request);

  // In the order they are built: each takes only what is above it.
  Config cfg_;
  serviceMetrics metrics_;
  dailySpend spend_;
  outboundQueue queue_;
  turnPublications publications_;
  restClient hub_;
  hubThreadStore threadStore_;
  hubToolBox toolBox_;
  std::unique_ptr<apiModelClient> model_;
  // With otlp_endpoint only.
  std::unique_ptr<spanExporter> spanExporter_;
  std::unique_ptr<turnTracer> tracer_;
  // What the runner reports to: the metrics, the spend and the tracer.
  turnObservers observers_;
  agentTurnRunner runner_;
  turnScheduler scheduler_;
  refusalLine refusals_;
  conn conn_;
  std::unique_ptr<tv::net::HttpServer> operatorServer_;
  bool stopping_ = false;
};

// Builds the service: the REST client, then the system prompt and the tool
// catalog from the hub ("fetch default system prompt: ...", "fetch tool
// catalog: ..." on failure, never retried), the bootstrap log line, the
// check of the model key ("anthropic: api key required ..."), the service,
// and the operator's address when metrics_listen names one
// ("metrics_listen: ..." when it cannot be bound). `modelOptions` reaches
// the model client (tests shorten its waits); its key always comes from the
// configuration.
[[nodiscard]] boost::asio::awaitable<tv::Result<std::unique_ptr<service>>> newService(
    tv::Context ctx, Config cfg, tv::messages::ClientOptions modelOptions);
// The same with the model client's own settings.
[[nodiscard]] boost::asio::awaitable<tv::Result<std::unique_ptr<service>>> newService(
    tv::Context ctx, Config cfg);

}  // namespace anthropic
