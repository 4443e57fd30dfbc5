/*
 * Connects a turn to the hub's REST client and to the model client, and fills the model client's
 * options from the configuration. The hub adapters pass context and arguments on and return the
 * client's result as it came. A model call's stream is moved into a heap object behind the
 * abstract answer, which the caller then owns and reads event by event.
 */
#include "cmd/anthropic/turnports.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "cmd/anthropic/connectionlimits.hpp"
#include "cmd/anthropic/tools.hpp"
#include "lib/base/duration.hpp"

namespace anthropic {

namespace asio = boost::asio;

asio::awaitable<void> turnPublisher::changes::publish(const agentStreamEvent& ev) {
  // Without a wait from emit() this finishes without suspending. The coroutine starts only when
  // awaited and keeps `ev` by reference, so the event must live until then.
  if (std::optional<asio::awaitable<void>> wait = emit(ev)) co_await std::move(*wait);
}

asio::awaitable<tv::Result<void>> hubThreadStore::touchThread(tv::Context ctx,
                                                              std::string threadID) {
  co_return co_await hub_.TouchThread(std::move(ctx), std::move(threadID));
}

asio::awaitable<tv::Result<std::vector<Envelope>>> hubThreadStore::threadMessages(
    tv::Context ctx, std::string threadID) {
  co_return co_await hub_.ThreadMessages(std::move(ctx), std::move(threadID));
}

asio::awaitable<tv::Result<std::string>> hubToolBox::callTool(tv::Context ctx, std::string name,
                                                              std::string input) {
  // The qualifier picks the free function; the bare name would find this member instead.
  co_return co_await anthropic::callTool(std::move(ctx), hub_, replayMaxLimit_, std::move(name),
                                         std::move(input));
}

namespace {

// The model's answer as the client streams it.
class apiModelAnswer final : public modelAnswer {
 public:
  explicit apiModelAnswer(tv::messages::EventStream stream) : stream_(std::move(stream)) {}
  std::optional<tv::Result<const tv::messages::StreamEvent*>> nextRead() override {
    return stream_.nextRead();
  }
  asio::awaitable<tv::Result<const tv::messages::StreamEvent*>> next() override {
    return stream_.next();
  }
  const tv::messages::AccumulatedMessage& message() const override { return stream_.message(); }

 private:
  tv::messages::EventStream stream_;
};

}  // namespace

asio::awaitable<tv::Result<std::unique_ptr<modelAnswer>>> apiModelClient::createStream(
    tv::Context ctx, const tv::messages::MessageRequest& request,
    tv::messages::ClientObserver* observer) {
  tv::Result<tv::messages::EventStream> answer =
      co_await client_.createStream(std::move(ctx), request, observer);
  // A call that fails before its stream begins yields no answer object; later failures come out of
  // the answer's reads.
  if (!answer) co_return tv::fail(std::move(answer.error()));
  co_return std::make_unique<apiModelAnswer>(std::move(*answer));
}

std::unique_ptr<apiModelClient> newModelClient(const Config& cfg,
                                               tv::messages::ClientOptions options) {
  options.apiKey = cfg.Anthropic.APIKey;
  options.connections = connectionLimits(cfg);
  // Zero or less leaves whatever limit the caller put in `options`, as with the longest retry wait
  // below.
  if (cfg.Anthropic.StreamIdleTimeoutMs > 0) {
    options.streamIdleTimeout = tv::fromMilliseconds(cfg.Anthropic.StreamIdleTimeoutMs);
  }
  const AnthropicConfig& model = cfg.Anthropic;
  // Clamped before the narrowing cast: -1 becomes 0, and a value too large for int becomes the
  // largest int.
  options.maxRetries = static_cast<int>(
      std::clamp<std::int64_t>(model.MaxRetries, 0, std::numeric_limits<int>::max()));
  if (model.RetryMaxWaitMs > 0)
    options.retryMaxWait = std::chrono::milliseconds(model.RetryMaxWaitMs);
  options.sharedBackoff = model.SharedBackoff;
  options.rateLimitHeaders = model.RateLimitHeaders;
  // A negative setting becomes 0 first; cast directly, -1 would turn into the largest size_t.
  options.maxCallsInFlight =
      static_cast<std::size_t>(std::max<std::int64_t>(model.MaxCallsInFlight, 0));
  return std::make_unique<apiModelClient>(std::move(options));
}

}  // namespace anthropic
