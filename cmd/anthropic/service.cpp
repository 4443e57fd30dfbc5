/*
 * Builds an agent from its configuration and the hub's bootstrap answers, then turns bus requests
 * into model turns until its context ends. newService fetches the system prompt and tool catalog,
 * constructs the service and binds the operator listener; run then holds the bus connection open.
 * Requests reach onRequest on that connection and are dropped, cancelled, refused, or admitted by
 * the scheduler and spawned as a coroutine of their own. Turns share one outbound queue, one hub
 * client, one model client and the observers that count, price and trace them. For an orderly end,
 * stop has to be called while run still holds the connection, since queued commands leave through
 * it.
 */
#include "cmd/anthropic/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <exception>
#include <sstream>

#include "cmd/anthropic/connectionlimits.hpp"
#include "cmd/anthropic/operatorhttp.hpp"
#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;

namespace {

// Completion handler of a spawned turn. It keeps an exception from leaving the handler, where it
// would surface in whatever thread runs the executor.
void logTurnException(const std::string& name, const std::string& threadID,
                      const std::exception_ptr& failure) {
  // A coroutine that ended normally passes a null pointer, and rethrowing null is undefined
  // behaviour.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    tv::logLine(tv::concat(name, ": turn ", threadID, ": ", e.what()));
  } catch (...) {
    tv::logLine(tv::concat(name, ": turn ", threadID, ": unknown exception"));
  }
}

// The exporter of the configuration, or none without otlp_endpoint. The
// resource's service.name is OTEL_SERVICE_NAME when that is set, as
// OpenTelemetry's exporters take it, else the service's name.
std::unique_ptr<spanExporter> newSpanExporter(const Config& cfg) {
  // Null switches tracing off as a whole: the constructor then makes no tracer, run starts no
  // export, and the dropped-spans reading is not registered.
  if (cfg.OTLPEndpoint.empty()) return nullptr;
  // getenv gives null for an unset variable. An empty one counts as unset too, so
  // OTEL_SERVICE_NAME="" yields cfg.Name; log lines keep cfg.Name either way.
  const char* serviceName = std::getenv("OTEL_SERVICE_NAME");
  return std::make_unique<spanExporter>(spanExporter::Options{
      .url = traceURL(cfg.OTLPEndpoint),
      .serviceName = serviceName != nullptr && *serviceName != '\0' ? serviceName : cfg.Name,
      .logName = cfg.Name});
}

// The catalog's names, which label the tool calls' metrics.
std::vector<std::string> toolNamesOf(const std::vector<AgentTool>& tools) {
  // Copies the names, because the catalog itself is still to be moved into runner_.
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const AgentTool& tool : tools) names.push_back(tool.Name);
  return names;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here, so
// cfg_, queue_ and hub_ must be declared ahead of the members built from them. The same goes for
// metrics_ before runner_: it reads bootstrap.tools, which runner_ moves away. Initialisers use
// cfg_, as the parameter cfg is empty-handed after its move. A BusyThread name that
// busyThreadPolicyNamed does not know falls back to queueing.
service::service(Config cfg, restClient hub, Bootstrap bootstrap,
                 tv::messages::ClientOptions modelOptions)
    : cfg_(std::move(cfg)),
      metrics_(cfg_.Name, cfg_.LogTurnUsage, toolNamesOf(bootstrap.tools),
               !cfg_.Anthropic.Prices.empty()),
      spend_(cfg_.MaxSpendPerDay),
      publications_(queue_, cfg_.Name, cfg_.ThreadTTLSeconds),
      hub_(std::move(hub)),
      threadStore_(hub_),
      toolBox_(hub_, cfg_.ReplayToolMaxLimit),
      model_(newModelClient(cfg_, std::move(modelOptions))),
      spanExporter_(newSpanExporter(cfg_)),
      tracer_(spanExporter_ ? std::make_unique<turnTracer>(
                                  cfg_.Name, modelServerOf(model_->endpoint()), *spanExporter_)
                            : nullptr),
      observers_({&metrics_, &spend_, tracer_.get()}),
      runner_(cfg_,
              turnPorts{.publisher = publications_,
                        .thread = threadStore_,
                        .tools = toolBox_,
                        .model = *model_,
                        .observer = observers_},
              std::move(bootstrap.systemPrompt), std::move(bootstrap.tools)),
      scheduler_(
          queue_,
          {.maxInFlight = cfg_.MaxTurnsInFlight,
           .maxWaitingPerThread = cfg_.MaxTurnsWaitingPerThread,
           .busyThread = busyThreadPolicyNamed(cfg_.BusyThread).value_or(busyThreadPolicy::queue)}),
      refusals_(cfg_.Name),
      conn_(
          queue_, cfg_.Name,
          [this](const tv::Context& ctx, const ServiceRequest& request) {
            onRequest(ctx, request);
          },
          conn::Options{}) {
  // Done in the body, once the members exist, because registration looks at spanExporter_ and its
  // callbacks reach the others through this.
  registerReadings();
}

// The steps run one after another and the first failure ends the start with its error, the hub
// fetches prefixed with what was being fetched. No service exists until both fetches and the key
// check have succeeded.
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
  // Comes after the hub calls, so an unreachable hub is reported ahead of a missing model key, and
  // before cfg is moved into the service.
  if (tv::Result<void> keyed = requireModelKey(cfg); !keyed) {
    co_return tv::fail(std::move(keyed.error()));
  }

  // Built on the heap for a fixed address: the bus handler, the metric readings and the operator
  // listener all capture this, so the object must not move.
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
  // The arguments move into the coroutine's own by-value parameters, so the returned awaitable
  // refers to nothing that ends with this call.
  return newService(std::move(ctx), std::move(cfg), tv::messages::ClientOptions());
}

// Registers callbacks rather than values, so a reading takes its component's figure at the time it
// is called. Figures that can fall are gauges; the running totals are counters.
void service::registerReadings() {
  using prometheus::MetricType;
  metrics_.addReading("turns_in_flight",
                      "Turns running or waiting for an earlier turn of their thread.",
                      MetricType::Gauge, [this] { return double(scheduler_.inFlight()); });
  // A subset of turns_in_flight, which counts waiting turns as well: 5 in flight with 2 waiting
  // means 3 running.
  metrics_.addReading("turns_waiting", "Turns waiting for an earlier turn of their thread.",
                      MetricType::Gauge, [this] { return double(scheduler_.waiting()); });
  metrics_.addReading("bus_connected", "1 while a hub bus connection is live, else 0.",
                      MetricType::Gauge, [this] { return conn_.stats().connected ? 1.0 : 0.0; });
  metrics_.addReading("bus_connections_total", "Hub bus connections made.", MetricType::Counter,
                      [this] { return double(conn_.stats().connections); });
  metrics_.addReading("outbound_queue_commands", "Commands waiting to be written to the hub's bus.",
                      MetricType::Gauge, [this] { return double(queue_.size()); });
  metrics_.addReading("outbound_queue_publishers_waiting",
                      "Publications waiting for room in the full outbound queue.",
                      MetricType::Gauge, [this] { return double(queue_.publishersWaiting()); });
  metrics_.addReading("turns_refused_unsent_total",
                      "Refusals dropped untold: the outbound queue was full and the line of "
                      "refusals waiting for room too.",
                      MetricType::Counter, [this] { return double(refusals_.dropped()); });
  metrics_.addReading("bus_commands_lost_total", "Commands lost to a failed write.",
                      MetricType::Counter, [this] { return double(conn_.stats().commandsLost); });
  metrics_.addReading("model_calls_waiting",
                      "Model calls waiting before a request: for a retry's backoff, the API's "
                      "shared not-before time, a rate-limit reset or room under "
                      "max_calls_in_flight.",
                      MetricType::Gauge, [this] { return double(model_->callsWaiting()); });
  // A gauge, not a counter, because the sum starts again with each UTC day.
  metrics_.addReading("spend_today",
                      "US dollars of model calls at anthropic.prices since the UTC day began.",
                      MetricType::Gauge, [this] { return spend_.today(); });
  // The callback dereferences spanExporter_, which is null without an OTLP endpoint.
  if (spanExporter_) {
    metrics_.addReading("spans_dropped_total",
                        "Spans dropped: the export queue was full, or their export failed.",
                        MetricType::Counter, [this] { return double(spanExporter_->dropped()); });
  }
}

// Binds the address during the start, so an unusable one fails newService; requests are served
// once run spawns the server. An empty MetricsListen is a success that leaves operatorServer_
// null, which run checks.
tv::Result<void> service::listenForOperator(const tv::Context& ctx) {
  if (cfg_.MetricsListen.empty()) return {};
  tv::Result<std::unique_ptr<tv::net::HttpServer>> server = tv::net::HttpServer::listen(
      ctx.executor(), cfg_.MetricsListen, [this](const tv::net::ServerRequest& request) {
        return answerOperator(metrics_, conn_.stats(), request);
      });
  if (!server) return tv::fail(tv::Error::wrap("metrics_listen", std::move(server.error())));
  operatorServer_ = std::move(*server);
  // Taken from the bound socket, not the configuration, so a port configured as 0 is logged as the
  // one the system chose. Streaming the endpoint also brackets IPv6 addresses as a URL needs, as
  // in [::1]:9090.
  const asio::ip::tcp::endpoint bound = operatorServer_->endpoint();
  std::ostringstream address;
  address << bound;
  tv::logLine(
      tv::concat(cfg_.Name, ": metrics: serving http://", address.str(), "/metrics and /healthz"));
  return {};
}

// Returns what scheduler_.stop reports about the turns' end. The order matters: connection loop,
// queue, turns, then the spans those turns produced.
asio::awaitable<bool> service::run(tv::Context ctx) {
  using asio::experimental::awaitable_operators::operator&&;
  // Detached: run neither waits for the listener nor lets its outcome affect the result.
  if (operatorServer_) asio::co_spawn(ctx.executor(), operatorServer_->serve(ctx), asio::detached);
  if (spanExporter_) {
    // The operator runs both at once and resumes when both have ended. The parentheses are needed,
    // since co_await binds tighter than &&.
    co_await (conn_.reconnectLoop(ctx, cfg_) && spanExporter_->run(ctx));
  } else {
    co_await conn_.reconnectLoop(ctx, cfg_);
  }
  // The connection loop has returned, so nothing is left to write what turns still queue.
  queue_.close();
  const bool ended = co_await scheduler_.stop(kTurnEndLimit);
  // The spans of the turns the stop ended go too, if the collector is quick.
  if (spanExporter_) {
    // Uses a fresh context with its own limit, as ctx may already have ended by now.
    co_await spanExporter_->flush(
        tv::Context::background(ctx.executor()).withTimeout(kSpanFlushLimit));
  }
  co_return ended;
}

// The limit covers both waits together through one deadline: with 5000 ms, turns that take 3200 ms
// to end leave 1800 ms for the writes.
asio::awaitable<void> service::stop(std::chrono::milliseconds limit) {
  // Set before the first suspension, so requests that arrive while this coroutine waits are
  // ignored by onRequest.
  stopping_ = true;
  scheduler_.beginStop();
  // Without a connection the last words could not be written, so waiting for them would only delay
  // the end.
  if (!conn_.stats().connected) co_return;
  // The cancelled turns publish their last words on their own tasks, some
  // waiting for room in the queue: the stop waits until all have, then for
  // the writes.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // If turns are still running at the deadline, the wait for the writes is skipped.
  if (!co_await scheduler_.waitUntilNoneRunning(deadline)) co_return;
  (void)co_await queue_.waitUntilWritten(deadline);
}

// A plain function, not a coroutine: it decides without suspending, so the connection's reader can
// go on to the next request.
void service::onRequest(const tv::Context& ctx, const ServiceRequest& request) {
  if (stopping_) return;
  const std::string& threadID = request.threadID;
  // Handled ahead of the budget check, so a running turn can still be cancelled once the day's
  // spend is used up.
  if (request.kind == ServiceRequest::Kind::cancel) {
    (void)scheduler_.cancel(threadID, cancelCause::request);
    return;
  }
  // The reader must not wait for room in the queue: a refusal that has to
  // waits in the line of refusals, or is dropped beyond it.
  if (std::optional<turnRefusal> overBudget = spend_.refusal()) {
    // Refused before admission, so a request over budget takes no place in the scheduler.
    refusals_.tell(ctx.executor(), runner_.refuse(threadID, *overBudget));
    return;
  }
  // Admission happens here and not in the spawned coroutine, so requests enter the scheduler in
  // the order they arrived.
  std::expected<turnScheduler::ticket, turnRefusal> admitted = scheduler_.admit(threadID);
  if (!admitted) {
    refusals_.tell(ctx.executor(), runner_.refuse(threadID, admitted.error()));
    return;
  }
  // The coroutine takes its arguments by value because ctx and request are references of this
  // call, which returns long before the turn ends. The handler likewise captures copies of the
  // name and thread ID.
  asio::co_spawn(ctx.executor(),
                 answerRequest(std::move(*admitted), ctx, threadID, request.payload),
                 [name = cfg_.Name, threadID](const std::exception_ptr& failure) {
                   logTurnException(name, threadID, failure);
                 });
}

// Carries one admitted request from its wait for the thread to the report of its outcome; the
// ticket lives in this frame throughout.
asio::awaitable<void> service::answerRequest(turnScheduler::ticket admitted, tv::Context ctx,
                                             std::string threadID, AgentRequestPayload request) {
  std::optional<tv::Context> turnCtx = co_await admitted.turn(ctx);
  // No context means the turn is not to run: nothing is published, observed or logged from here.
  if (!turnCtx) co_return;
  tv::Result<void> done = co_await runner_.runTurn(
      std::move(*turnCtx), threadID, std::move(request.Text), std::move(request.Model));
  // Read while the ticket still holds its turn, before handOver gives it up.
  const std::optional<cancelCause> cancelled = admitted.cancelled();
  co_await admitted.handOver();
  // Success wins over a cancel that came too late to stop the turn: it is not counted as
  // cancelled.
  if (done) co_return;
  if (cancelled) observers_.turnCancelled(cancelCauseName(*cancelled));
  // A turn cut short by the process context's end is not a failure to
  // report; one cancelled is reported with its reason ("turn cancelled").
  if (!ctx.done()) {
    tv::logLine(tv::concat(cfg_.Name, ": turn ", threadID, ": ", done.error().message()));
  }
}

}  // namespace anthropic
