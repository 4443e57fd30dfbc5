#include "cmd/anthropic/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"

namespace anthropic {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> answerRequest(agentTurnRunner& runner, std::string name, tv::Context ctx,
                                    std::string threadID, AgentRequestPayload request) {
  tv::Result<void> done =
      co_await runner.runTurn(ctx, threadID, std::move(request.Text), std::move(request.Model));
  if (!done) tv::logLine(tv::concat(name, ": turn ", threadID, ": ", done.error().message()));
}

}  // namespace

service::service(Config cfg, std::unique_ptr<restClient> client,
                 std::unique_ptr<agentTurnRunner> runner)
    : cfg_(std::move(cfg)), client_(std::move(client)), runner_(std::move(runner)) {}

asio::awaitable<tv::Result<std::unique_ptr<service>>> newService(
    tv::Context ctx, Config cfg, tv::messages::ClientOptions modelOptions) {
  auto client =
      std::make_unique<restClient>(newRESTClient(cfg.TradevaneWSURL, cfg.TradevaneAPIKey));

  tv::Result<std::string> systemPrompt = co_await client->DefaultSystemPrompt(ctx);
  if (!systemPrompt) {
    co_return tv::fail(
        tv::Error::wrap("fetch default system prompt", std::move(systemPrompt.error())));
  }
  tv::Result<std::vector<AgentTool>> tools = co_await client->AgentTools(ctx);
  if (!tools) co_return tv::fail(tv::Error::wrap("fetch tool catalog", std::move(tools.error())));
  tv::logLine(tv::concat(cfg.Name, ": bootstrap: ", tools->size(), " tools, system prompt ",
                         systemPrompt->size(), " bytes"));

  tv::Result<std::unique_ptr<agentTurnRunner>> runner = newAgentTurnRunner(
      cfg, *client, nullptr, std::move(*systemPrompt), std::move(*tools), std::move(modelOptions));
  if (!runner) co_return tv::fail(std::move(runner.error()));

  auto assembled = std::make_unique<service>(std::move(cfg), std::move(client), std::move(*runner));
  service* self = assembled.get();
  assembled->conn_ = newConn(ctx.executor(), assembled->cfg_.Name,
                             [self](const tv::Context& requestCtx, const std::string& threadID,
                                    const AgentRequestPayload& request) {
                               self->onRequest(requestCtx, threadID, request);
                             });
  assembled->runner_->setConn(assembled->conn_.get());
  co_return std::move(assembled);
}

// Not a coroutine: g++ 12 destroys a defaulted class-type argument of a
// coroutine twice, so the default is made here, outside the coroutine frame.
asio::awaitable<tv::Result<std::unique_ptr<service>>> newService(tv::Context ctx, Config cfg) {
  return newService(std::move(ctx), std::move(cfg), tv::messages::ClientOptions());
}

asio::awaitable<void> service::run(tv::Context ctx) {
  co_await conn_->reconnectLoop(ctx, cfg_);
}

void service::onRequest(const tv::Context& ctx, const std::string& threadID,
                        const AgentRequestPayload& request) {
  asio::co_spawn(ctx.executor(), answerRequest(*runner_, cfg_.Name, ctx, threadID, request),
                 [name = cfg_.Name, threadID](const std::exception_ptr& failure) {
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
