// The assembled service: the hub's REST client, the default system prompt and
// the tool catalog fetched once from the hub, the outbound queue, the turn
// runner and the turn scheduler, and the hub connection whose request
// handler admits one turn per request.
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
#include "cmd/anthropic/outboundqueue.hpp"
#include "cmd/anthropic/publications.hpp"
#include "cmd/anthropic/refusals.hpp"
#include "cmd/anthropic/restclient.hpp"
#include "cmd/anthropic/turn.hpp"
#include "cmd/anthropic/turnports.hpp"
#include "cmd/anthropic/turnscheduler.hpp"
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
  // ends, and serves the operator's address meanwhile when one is set. Then
  // ends every turn (the bus is gone for good: what waits for it is let
  // go) and returns once they have ended, or after kTurnEndLimit; true when
  // they all ended.
  [[nodiscard]] boost::asio::awaitable<bool> run(tv::Context ctx);
  static constexpr std::chrono::milliseconds kTurnEndLimit{5000};

  // The first half of a stop, before the process context ends: each turn
  // that is answering tells its thread with an "error" event ("service
  // stopping"), then publishes nothing more, and no request starts a turn.
  // Returns once those events are written, when no connection is live, or
  // after kStopWriteLimit, whichever comes first.
  boost::asio::awaitable<void> stop();
  static constexpr std::chrono::milliseconds kStopWriteLimit{1000};

 private:
  friend boost::asio::awaitable<tv::Result<std::unique_ptr<service>>> newService(
      tv::Context, Config, tv::messages::ClientOptions);

  // Listens on metrics_listen when it is set.
  tv::Result<void> listenForOperator(const tv::Context& ctx);
  // The readings of the metrics that are read when scraped.
  void registerReadings();

  // The request handler: admits the turn and starts it on a task of its
  // own, or, beyond a turn limit, has the thread told the service is busy
  // (through the line of refusals while the outbound queue is full).
  void onRequest(const tv::Context& ctx, const std::string& threadID,
                 const AgentRequestPayload& request);
  boost::asio::awaitable<void> answerRequest(turnScheduler::ticket admitted, tv::Context ctx,
                                             std::string threadID, AgentRequestPayload request);

  // In the order they are built: each takes only what is above it.
  Config cfg_;
  serviceMetrics metrics_;
  outboundQueue queue_;
  turnPublications publications_;
  restClient hub_;
  hubThreadStore threadStore_;
  hubToolBox toolBox_;
  std::unique_ptr<apiModelClient> model_;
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
