// The assembled service: the hub's REST client, the default system prompt and
// the tool catalog fetched once from the hub, the turn runner, and the hub
// connection whose request handler starts one turn per accepted request.
//
//   tv::Result<std::unique_ptr<service>> svc = co_await newService(processCtx, cfg);
//   co_await (*svc)->run(processCtx);                  // until the context ends
//
// Everything runs on the service's one event loop. Turns run under the
// process context, not the connection's: a dropped hub does not stop them,
// and a stop does not wait for them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "cmd/anthropic/config.hpp"
#include "cmd/anthropic/conn.hpp"
#include "cmd/anthropic/metrics.hpp"
#include "cmd/anthropic/restclient.hpp"
#include "cmd/anthropic/turn.hpp"
#include "cmd/anthropic/turnadmission.hpp"
#include "lib/anthropic/client.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/http_server.hpp"

namespace anthropic {

class service {
 public:
  service(Config cfg, std::unique_ptr<restClient> client, std::unique_ptr<agentTurnRunner> runner);
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Runs the hub connection's reconnect loop on the calling task until `ctx`
  // ends, and serves the operator's address meanwhile when one is set.
  boost::asio::awaitable<void> run(tv::Context ctx);

  // The first half of a stop, before the process context ends: each turn
  // that is answering tells its thread with an "error" event ("service
  // stopping"), then publishes nothing more, and no request starts a turn.
  // Returns once those events are written, when no connection is live, or
  // after kStopWriteLimit, whichever comes first.
  boost::asio::awaitable<void> stop();
  static constexpr std::chrono::milliseconds kStopWriteLimit{1000};

  conn& hub() { return *conn_; }
  agentTurnRunner& runner() { return *runner_; }

 private:
  friend boost::asio::awaitable<tv::Result<std::unique_ptr<service>>> newService(
      tv::Context, Config, tv::messages::ClientOptions);

  // Listens on metrics_listen when it is set.
  tv::Result<void> listenForOperator(const tv::Context& ctx);

  // The request handler: starts the turn on a task of its own and returns,
  // or, beyond a turn limit, has the thread told the service is busy.
  void onRequest(const tv::Context& ctx, const std::string& threadID,
                 const AgentRequestPayload& request);

  Config cfg_;
  std::unique_ptr<restClient> client_;
  std::unique_ptr<conn> conn_;
  std::unique_ptr<agentTurnRunner> runner_;
  // Shared with the runner's turns, which report to it to their last.
  std::shared_ptr<serviceMetrics> metrics_;
  std::unique_ptr<turnAdmission> admission_;
  std::unique_ptr<tv::net::HttpServer> operatorServer_;
  bool stopping_ = false;
};

// Builds the service: the REST client, then the system prompt and the tool
// catalog from the hub ("fetch default system prompt: ...", "fetch tool
// catalog: ..." on failure, never retried), the bootstrap log line, the turn
// runner (its own failure unchanged, e.g. a missing model key), the hub
// connection, and the operator's address when metrics_listen names one
// ("metrics_listen: ..." when it cannot be bound). `modelOptions` reaches
// the model client (tests shorten its waits); its key always comes from the
// configuration.
[[nodiscard]] boost::asio::awaitable<tv::Result<std::unique_ptr<service>>> newService(
    tv::Context ctx, Config cfg, tv::messages::ClientOptions modelOptions);
// The same with the model client's own settings.
[[nodiscard]] boost::asio::awaitable<tv::Result<std::unique_ptr<service>>> newService(
    tv::Context ctx, Config cfg);

}  // namespace anthropic
