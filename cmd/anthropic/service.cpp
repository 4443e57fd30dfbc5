/*
 * Builds the agent service from its configuration and turns each request from the hub connection
 * into a task of its own. Start-up fetches the system prompt and tool catalog, then wires runner,
 * connection, admission limits and metrics together, and any failure on the way ends it. After
 * that run() drives the connection loop, whose requests reach onRequest, which either admits a
 * turn or spawns a refusal. The parts point at one another by raw pointer and reference, so the
 * service owns them all and the order of assembly matters.
 */
#include "cmd/anthropic/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <sstream>

#include "cmd/anthropic/operatorhttp.hpp"
#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;

namespace {

// The ticket is the turn's place under the limits, held until it ends.
asio::awaitable<void> answerRequest(agentTurnRunner& runner, serviceMetrics& metrics,
                                    [[maybe_unused]] turnAdmission::ticket admitted,
                                    std::string name, tv::Context ctx, std::string threadID,
                                    AgentRequestPayload request) {
  metrics.turnStarted();
  tv::Result<void> done =
      co_await runner.runTurn(ctx, threadID, std::move(request.Text), std::move(request.Model));
  // Nobody awaits this task's result, so a failed turn ends here, in the metrics and one log line.
  metrics.turnFinished(done.has_value());
  if (!done) tv::logLine(tv::concat(name, ": turn ", threadID, ": ", done.error().message()));
}

// The text is taken by value because the task runs on after onRequest has returned.
asio::awaitable<void> refuseRequest(agentTurnRunner& runner, std::string threadID,
                                    std::string message) {
  co_await runner.publications().streamError(threadID, message);
}

}  // namespace

// Leaves the connection, admission and metrics unset; newService fills them in before it hands the
// service out.
service::service(Config cfg, std::unique_ptr<restClient> client,
                 std::unique_ptr<agentTurnRunner> runner)
    : cfg_(std::move(cfg)), client_(std::move(client)), runner_(std::move(runner)) {}

asio::awaitable<tv::Result<std::unique_ptr<service>>> newService(
    tv::Context ctx, Config cfg, tv::messages::ClientOptions modelOptions) {
  // On the heap, so that the object the runner receives as *client keeps its address when
  // ownership moves into the service.
  auto client =
      std::make_unique<restClient>(newRESTClient(cfg.TradevaneWSURL, cfg.TradevaneAPIKey));

  tv::Result<std::string> systemPrompt = co_await client->DefaultSystemPrompt(ctx);
  if (!systemPrompt) {
    co_return tv::fail(
        tv::Error::wrap("fetch default system prompt", std::move(systemPrompt.error())));
  }
  // An empty catalog is no error: a JSON null answer gives 0 tools and start-up goes on.
  tv::Result<std::vector<AgentTool>> tools = co_await client->AgentTools(ctx);
  if (!tools) co_return tv::fail(tv::Error::wrap("fetch tool catalog", std::move(tools.error())));
  // Logged before both values are moved into the runner, while their sizes still hold.
  tv::logLine(tv::concat(cfg.Name, ": bootstrap: ", tools->size(), " tools, system prompt ",
                         systemPrompt->size(), " bytes"));

  auto metrics = std::make_shared<serviceMetrics>(cfg.Name, cfg.LogTurnUsage);
  // A raw pointer, set before the options are moved away; the service keeps the metrics alive
  // through metrics_.
  modelOptions.observer = metrics.get();
  tv::Result<std::unique_ptr<agentTurnRunner>> runner = newAgentTurnRunner(
      cfg, *client, nullptr, std::move(*systemPrompt), std::move(*tools), std::move(modelOptions));
  if (!runner) co_return tv::fail(std::move(runner.error()));
  (*runner)->setObserver(metrics);

  auto assembled = std::make_unique<service>(std::move(cfg), std::move(client), std::move(*runner));
  // The callback may hold this pointer because returning the unique_ptr moves ownership, not the
  // object. onRequest uses admission_ and metrics_, set further down, so both must exist before a
  // request arrives; the connection loop starts only in run().
  service* self = assembled.get();
  assembled->conn_ = newConn(ctx.executor(), assembled->cfg_.Name,
                             [self](const tv::Context& requestCtx, const std::string& threadID,
                                    const AgentRequestPayload& request) {
                               self->onRequest(requestCtx, threadID, request);
                             });
  // The connection's callback needs the service, and the service needs the runner, so the runner
  // gets its connection last.
  assembled->runner_->setConn(assembled->conn_.get());
  assembled->admission_ = std::make_unique<turnAdmission>(assembled->cfg_.MaxTurnsInFlight,
                                                          assembled->cfg_.MaxTurnsWaitingPerThread);
  metrics->watch({assembled->conn_.get(), assembled->runner_.get(), assembled->admission_.get()});
  assembled->metrics_ = std::move(metrics);
  // Comes after metrics_ and conn_ are set, since the operator handler dereferences both.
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

tv::Result<void> service::listenForOperator(const tv::Context& ctx) {
  // With no address configured operatorServer_ stays null, which run() checks.
  if (cfg_.MetricsListen.empty()) return {};
  tv::Result<std::unique_ptr<tv::net::HttpServer>> server = tv::net::HttpServer::listen(
      ctx.executor(), cfg_.MetricsListen, [this](const tv::net::ServerRequest& request) {
        return answerOperator(*metrics_, conn_->stats, request);
      });
  if (!server) return tv::fail(tv::Error::wrap("metrics_listen", std::move(server.error())));
  operatorServer_ = std::move(*server);
  // Asked of the server rather than copied from the setting: with port 0 the system picks the
  // port.
  const asio::ip::tcp::endpoint bound = operatorServer_->endpoint();
  std::ostringstream address;
  address << bound;
  tv::logLine(
      tv::concat(cfg_.Name, ": metrics: serving http://", address.str(), "/metrics and /healthz"));
  return {};
}

asio::awaitable<void> service::run(tv::Context ctx) {
  if (operatorServer_) asio::co_spawn(ctx.executor(), operatorServer_->serve(ctx), asio::detached);
  co_await conn_->reconnectLoop(ctx, cfg_);
}

asio::awaitable<void> service::stop() {
  // Set first, so that requests arriving during the wait below start no new turns.
  stopping_ = true;
  runner_->stopTurns("service stopping");
  // Without a connection nothing queued can go out, so waiting would only use up the limit.
  if (!conn_->stats.connected) co_return;
  (void)co_await conn_->waitUntilWritten(std::chrono::steady_clock::now() + kStopWriteLimit);
}

void service::onRequest(const tv::Context& ctx, const std::string& threadID,
                        const AgentRequestPayload& request) {
  if (stopping_) return;
  // Admission is decided before the task is spawned, so a request counts against the limits at
  // once.
  std::expected<turnAdmission::ticket, turnRefusal> admitted = admission_->admit(threadID);
  if (!admitted) {
    // Told on its own task: the reader must not wait for room in the queue.
    metrics_->turnRefused(admitted.error().setting);
    asio::co_spawn(ctx.executor(),
                   refuseRequest(*runner_, threadID, std::move(admitted.error().message)),
                   asio::detached);
    return;
  }
  // The thread ID and request are references good only for this call; answerRequest's by-value
  // parameters copy them into its frame.
  asio::co_spawn(
      ctx.executor(),
      answerRequest(*runner_, *metrics_, std::move(*admitted), cfg_.Name, ctx, threadID, request),
      [name = cfg_.Name, threadID](const std::exception_ptr& failure) {
        // A null pointer means the coroutine returned normally; a turn that failed with an error
        // has already been logged there.
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          tv::logLine(tv::concat(name, ": turn ", threadID, ": ", e.what()));
        } catch (...) {
          tv::logLine(tv::concat(name, ": turn ", threadID, ": unknown exception"));
        }
      });
}

}  // namespace anthropic
