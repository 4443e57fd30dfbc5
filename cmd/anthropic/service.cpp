#include "cmd/anthropic/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <sstream>

#include "cmd/anthropic/connectionlimits.hpp"
#include "cmd/anthropic/operatorhttp.hpp"
#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;

namespace {

void logTurnException(const std::string& name, const std::string& threadID,
                      const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    tv::logLine(tv::concat(name, ": turn ", threadID, ": ", e.what()));
  } catch (...) {
    tv::logLine(tv::concat(name, ": turn ", threadID, ": unknown exception"));
  }
}

}  // namespace

service::service(Config cfg, restClient hub, Bootstrap bootstrap,
                 tv::messages::ClientOptions modelOptions)
    : cfg_(std::move(cfg)),
      metrics_(cfg_.Name, cfg_.LogTurnUsage),
      publications_(queue_, cfg_.Name, cfg_.ThreadTTLSeconds),
      hub_(std::move(hub)),
      threadStore_(hub_),
      toolBox_(hub_, cfg_.ReplayToolMaxLimit),
      model_(newModelClient(cfg_, std::move(modelOptions))),
      runner_(cfg_,
              turnPorts{.publisher = publications_,
                        .thread = threadStore_,
                        .tools = toolBox_,
                        .model = *model_,
                        .observer = metrics_},
              std::move(bootstrap.systemPrompt), std::move(bootstrap.tools)),
      scheduler_(queue_, {.maxInFlight = cfg_.MaxTurnsInFlight,
                          .maxWaitingPerThread = cfg_.MaxTurnsWaitingPerThread}),
      conn_(
          queue_, cfg_.Name,
          [this](const tv::Context& ctx, const std::string& threadID,
                 const AgentRequestPayload& request) { onRequest(ctx, threadID, request); },
          conn::Options{}) {
  registerReadings();
}

asio::awaitable<tv::Result<std::unique_ptr<service>>> newService(
    tv::Context ctx, Config cfg, tv::messages::ClientOptions modelOptions) {
  restClient hub = newRESTClient(cfg.TradevaneWSURL, cfg.TradevaneAPIKey, kHubRequestLimit,
                                 connectionLimits(cfg));

  tv::Result<std::string> systemPrompt = co_await hub.DefaultSystemPrompt(ctx);
  if (!systemPrompt) {
    co_return tv::fail(
        tv::Error::wrap("fetch default system prompt", std::move(systemPrompt.error())));
  }
  tv::Result<std::vector<AgentTool>> tools = co_await hub.AgentTools(ctx);
  if (!tools) co_return tv::fail(tv::Error::wrap("fetch tool catalog", std::move(tools.error())));
  tv::logLine(tv::concat(cfg.Name, ": bootstrap: ", tools->size(), " tools, system prompt ",
                         systemPrompt->size(), " bytes"));
  if (tv::Result<void> keyed = requireModelKey(cfg); !keyed) {
    co_return tv::fail(std::move(keyed.error()));
  }

  auto assembled = std::make_unique<service>(
      std::move(cfg), std::move(hub),
      service::Bootstrap{std::move(*systemPrompt), std::move(*tools)}, std::move(modelOptions));
  if (tv::Result<void> listening = assembled->listenForOperator(ctx); !listening) {
    co_return tv::fail(std::move(listening.error()));
  }
  co_return std::move(assembled);
}

// Not a coroutine: g++ 12 destroys a defaulted class-type argument of a
// coroutine twice, so the default is made here, outside the coroutine frame.
asio::awaitable<tv::Result<std::unique_ptr<service>>> newService(tv::Context ctx, Config cfg) {
  return newService(std::move(ctx), std::move(cfg), tv::messages::ClientOptions());
}

void service::registerReadings() {
  using prometheus::MetricType;
  metrics_.addReading("turns_in_flight",
                      "Turns running or waiting for an earlier turn of their thread.",
                      MetricType::Gauge, [this] { return double(scheduler_.inFlight()); });
  metrics_.addReading("turns_waiting", "Turns waiting for an earlier turn of their thread.",
                      MetricType::Gauge, [this] { return double(scheduler_.waiting()); });
  metrics_.addReading("bus_connected", "1 while a hub bus connection is live, else 0.",
                      MetricType::Gauge, [this] { return conn_.stats().connected ? 1.0 : 0.0; });
  metrics_.addReading("bus_connections_total", "Hub bus connections made.", MetricType::Counter,
                      [this] { return double(conn_.stats().connections); });
  metrics_.addReading("outbound_queue_commands", "Commands waiting to be written to the hub's bus.",
                      MetricType::Gauge, [this] { return double(queue_.size()); });
  metrics_.addReading("bus_commands_lost_total", "Commands lost to a failed write.",
                      MetricType::Counter, [this] { return double(conn_.stats().commandsLost); });
}

tv::Result<void> service::listenForOperator(const tv::Context& ctx) {
  if (cfg_.MetricsListen.empty()) return {};
  tv::Result<std::unique_ptr<tv::net::HttpServer>> server = tv::net::HttpServer::listen(
      ctx.executor(), cfg_.MetricsListen, [this](const tv::net::ServerRequest& request) {
        return answerOperator(metrics_, conn_.stats(), request);
      });
  if (!server) return tv::fail(tv::Error::wrap("metrics_listen", std::move(server.error())));
  operatorServer_ = std::move(*server);
  const asio::ip::tcp::endpoint bound = operatorServer_->endpoint();
  std::ostringstream address;
  address << bound;
  tv::logLine(
      tv::concat(cfg_.Name, ": metrics: serving http://", address.str(), "/metrics and /healthz"));
  return {};
}

asio::awaitable<bool> service::run(tv::Context ctx) {
  if (operatorServer_) asio::co_spawn(ctx.executor(), operatorServer_->serve(ctx), asio::detached);
  co_await conn_.reconnectLoop(ctx, cfg_);
  queue_.close();
  co_return co_await scheduler_.stop(kTurnEndLimit);
}

asio::awaitable<void> service::stop() {
  stopping_ = true;
  co_await publications_.stop("service stopping", scheduler_.runningThreads());
  if (!conn_.stats().connected) co_return;
  (void)co_await queue_.waitUntilWritten(std::chrono::steady_clock::now() + kStopWriteLimit);
}

void service::onRequest(const tv::Context& ctx, const std::string& threadID,
                        const AgentRequestPayload& request) {
  if (stopping_) return;
  std::expected<turnScheduler::ticket, turnRefusal> admitted = scheduler_.admit(threadID);
  if (!admitted) {
    // Told on its own task: the reader must not wait for room in the queue.
    asio::co_spawn(ctx.executor(), runner_.refuse(threadID, std::move(admitted.error())),
                   asio::detached);
    return;
  }
  asio::co_spawn(ctx.executor(), answerRequest(std::move(*admitted), ctx, threadID, request),
                 [name = cfg_.Name, threadID](const std::exception_ptr& failure) {
                   logTurnException(name, threadID, failure);
                 });
}

asio::awaitable<void> service::answerRequest(turnScheduler::ticket admitted, tv::Context ctx,
                                             std::string threadID, AgentRequestPayload request) {
  std::optional<tv::Context> turnCtx = co_await admitted.turn(ctx);
  if (!turnCtx) co_return;
  tv::Result<void> done = co_await runner_.runTurn(
      std::move(*turnCtx), threadID, std::move(request.Text), std::move(request.Model));
  co_await admitted.handOver();
  // A turn the stop cut short is not a failure to report.
  if (!done && !ctx.done()) {
    tv::logLine(tv::concat(cfg_.Name, ": turn ", threadID, ": ", done.error().message()));
  }
}

}  // namespace anthropic
