// A terminal chat with the agent service: joins the hub's bus as a member of
// its own, sends each line typed as an "agent.request" on one thread for the
// whole session, and prints the answer as it streams.
//
//   build/cmd/chat/chat --hub ws://127.0.0.1:8080/ws --service anthropic
//
// Flags: --hub URL (default ws://127.0.0.1:8080/ws), --service NAME (the
// service asked, default anthropic), --name NAME (this member's name and the
// requests' source, default chat), --thread ID (default: a new thread).
// TRADEVANE_API_KEY, when set, is sent as the bearer key. The prompt "you> "
// shows when standard input is a terminal. The next line is sent once the
// answer has ended ("end" or "error"). Ctrl-C (SIGINT) while an answer
// streams stops it: the chat sends "agent.cancel" for its thread, prints
// "[answer stopped]", returns to the prompt and shows nothing more of that
// answer. The chat ends at the end of input, or on SIGINT at the prompt,
// SIGTERM or SIGHUP, with status 0; a hub it cannot join or a lost hub
// connection ends it with status 1, a bad command line with 2.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cmd/anthropic/handshake.hpp"
#include "cmd/anthropic/wire.hpp"
#include "cmd/chat/terminal.hpp"
#include "lib/base/context.hpp"
#include "lib/base/event_id.hpp"
#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/loggable_url.hpp"
#include "lib/net/websocket.hpp"

namespace chat {

namespace {

namespace asio = boost::asio;
using anthropic::Envelope;
using Clock = tv::net::WebSocket::Clock;

constexpr std::string_view kUsage =
    "usage: chat [--hub URL] [--service NAME] [--name NAME] [--thread ID]\n"
    "  --hub URL       the hub's bus (default ws://127.0.0.1:8080/ws)\n"
    "  --service NAME  the agent service to ask (default anthropic)\n"
    "  --name NAME     this chat's name on the bus (default chat)\n"
    "  --thread ID     the conversation thread, without dots (default: a new one)\n";
constexpr std::string_view kPrompt = "you> ";
constexpr auto kJoinLimit = std::chrono::seconds(10);
constexpr auto kAckLimit = std::chrono::seconds(5);
constexpr auto kWriteLimit = std::chrono::seconds(5);

struct Options {
  std::string hubURL = "ws://127.0.0.1:8080/ws";
  std::string service = "anthropic";
  std::string name = "chat";
  std::string thread;
};

// The options, or the exit status when the process must end at once.
std::variant<Options, int> parseCommandLine(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "-h" || flag == "-help" || flag == "--help") {
      tv::writeAll(STDOUT_FILENO, kUsage);
      return 0;
    }
    std::optional<std::string> value;
    if (const std::size_t equals = flag.find('='); equals != std::string_view::npos) {
      value = std::string(flag.substr(equals + 1));
      flag = flag.substr(0, equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    std::string* target = nullptr;
    if (flag == "--hub" || flag == "-hub") target = &options.hubURL;
    if (flag == "--service" || flag == "-service") target = &options.service;
    if (flag == "--name" || flag == "-name") target = &options.name;
    if (flag == "--thread" || flag == "-thread") target = &options.thread;
    if (target == nullptr || !value || value->empty()) {
      tv::writeAll(STDERR_FILENO, tv::concat("chat: bad argument: ", argv[i], "\n", kUsage));
      return 2;
    }
    *target = std::move(*value);
  }
  if (options.thread.find('.') != std::string::npos) {
    tv::writeAll(STDERR_FILENO, "chat: a thread identifier has no dots\n");
    return 2;
  }
  if (options.thread.empty()) options.thread = tv::newEventID();
  return options;
}

// One chat session on a joined bus connection: the input side sends requests
// one at a time (and the cancel of an answer stopped), the reader prints the
// answers and says when one has ended.
class session {
 public:
  session(Options options, tv::net::WebSocket ws, const asio::any_io_executor& executor)
      : options_(std::move(options)),
        ws_(std::move(ws)),
        answerEnded_(executor, 1),
        printer_(options_.service),
        changesTopic_(tv::concat("changes.service.", options_.service, ".", options_.thread)) {}

  // Reads the bus until the connection ends. Returns the failure (after
  // printing it), or success when the session closed the connection itself.
  asio::awaitable<tv::Result<void>> readAnswers() {
    for (;;) {
      tv::Result<std::string> message = co_await ws_.read();
      if (!message) {
        if (closing_) co_return tv::Result<void>{};
        printer_.error(tv::concat("hub connection lost: ", message.error().message()));
        co_return tv::fail(message.error());
      }
      tv::Result<Envelope> envelope = anthropic::decodeEnvelope(*message);
      if (!envelope || envelope->Type != "changes" || envelope->Topic != changesTopic_) continue;
      show(envelope->Payload);
    }
  }

  // Sends each line read as a request and waits for its answer to end;
  // closes the connection at the end of input. The task owns what it uses,
  // so it may outlive the caller's references.
  static asio::awaitable<void> sendLines(std::shared_ptr<session> self,
                                         std::shared_ptr<lineReader> input, bool prompt) {
    for (;;) {
      if (prompt) tv::writeAll(STDOUT_FILENO, kPrompt);
      std::optional<std::string> line = co_await input->next();
      if (!line) break;
      if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
      // Answering from the request's send on: its answer may end before the
      // send's own completion is taken.
      self->answering_ = true;
      if (tv::Result<void> sent = co_await self->publish("agent.request", *line); !sent) {
        self->printer_.error(tv::concat("send: ", sent.error().message()));
        break;
      }
      co_await self->answerEnded_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (!std::exchange(self->stopped_, false)) continue;
      const std::string noText;
      if (tv::Result<void> sent = co_await self->publish("agent.cancel", noText); !sent) {
        self->printer_.error(tv::concat("send: ", sent.error().message()));
        break;
      }
    }
    if (prompt) tv::writeAll(STDOUT_FILENO, "\n");
    self->closing_ = true;
    self->ws_.close();
  }

  // Ctrl-C: stops the answer that streams, if one does; false when none
  // does (the chat then leaves). The cancel goes out on the input side's
  // task, which the stop lets go to the prompt; what the service still
  // sends of the answer, up to its end, is not shown.
  bool stopAnswer() {
    if (!answering_) return false;
    answering_ = false;
    stopped_ = true;
    ++answersStopped_;
    printer_.stopped();
    (void)answerEnded_.try_send(boost::system::error_code{});
    return true;
  }

 private:
  // An "agent.request" with `text`, or an "agent.cancel" (no payload), on
  // the thread's request topic.
  asio::awaitable<tv::Result<void>> publish(std::string_view type, const std::string& text) {
    Envelope envelope;
    if (type == "agent.request") {
      anthropic::AgentRequestPayload payload{text, ""};
      tv::Result<tv::json::Raw> encoded = anthropic::encodePayload(payload);
      if (!encoded) co_return tv::fail(encoded.error());
      envelope.Payload = std::move(*encoded);
    }
    envelope.ID = tv::newEventID();
    envelope.TS = tv::nowUnixNanos();
    envelope.Type = std::string(type);
    envelope.Version = std::string(anthropic::kProtocolVersion);
    envelope.Source = options_.name;
    envelope.Topic = tv::concat("agent.", options_.service, ".", options_.thread);
    const anthropic::ClientCmd command{"pub", "", std::move(envelope)};
    std::string frame;
    if (tv::Result<void> done = anthropic::encodeCommand(command, frame); !done) {
      co_return tv::fail(done.error());
    }
    co_return co_await ws_.writeText(frame, Clock::now() + kWriteLimit);
  }

  // Prints one stream event; "end" and "error" let the next line go. The
  // events of a stopped answer, which come before those of the next one,
  // are not shown.
  void show(const tv::json::Raw& payload) {
    tv::Result<anthropic::ChangesPayload> changes =
        anthropic::decodePayload<anthropic::ChangesPayload>(payload);
    if (!changes) return;
    tv::Result<anthropic::decodedStreamEvent> event =
        anthropic::decodePayload<anthropic::decodedStreamEvent>(changes->Data);
    if (!event) return;
    const bool ends = event->Type == "end" || event->Type == "error";
    if (answersStopped_ > 0) {
      if (ends) --answersStopped_;
      return;
    }
    if (ends) answering_ = false;
    if (event->Type == "text_delta") {
      printer_.text(event->Text);
    } else if (event->Type == "tool_call") {
      printer_.toolCall(event->ToolName);
    } else if (event->Type == "end") {
      printer_.end();
      (void)answerEnded_.try_send(boost::system::error_code{});
    } else if (event->Type == "error") {
      printer_.error(event->Error);
      (void)answerEnded_.try_send(boost::system::error_code{});
    }
  }

  Options options_;
  tv::net::WebSocket ws_;
  asio::experimental::channel<void(boost::system::error_code)> answerEnded_;
  answerPrinter printer_;
  std::string changesTopic_;
  bool closing_ = false;
  // A request is out and its answer has not ended.
  bool answering_ = false;
  // An answer was stopped: its cancel is to be sent.
  bool stopped_ = false;
  // Answers stopped whose end has not come yet.
  int answersStopped_ = 0;
};

// Dials the hub, waits for its first "control.ack" and subscribes to the
// service's stream events.
asio::awaitable<tv::Result<tv::net::WebSocket>> join(tv::Context ctx, const Options& options) {
  const char* key = std::getenv("TRADEVANE_API_KEY");
  const tv::net::Headers headers =
      anthropic::ConnectHeaders(key == nullptr ? "" : key, options.name, "");
  const tv::net::DialOptions dialOptions{.limit = kJoinLimit};
  tv::Result<tv::net::WebSocket> ws =
      co_await tv::net::dialWebSocket(ctx, options.hubURL, headers, dialOptions);
  if (!ws) co_return tv::fail(tv::Error::wrap("dial", ws.error()));

  tv::Result<std::string> first = co_await ws->read(Clock::now() + kAckLimit);
  if (!first) co_return tv::fail(tv::Error::wrap("handshake", first.error()));
  tv::Result<Envelope> ack = anthropic::decodeEnvelope(*first);
  if (!ack || ack->Type != "control.ack") {
    co_return tv::fail(tv::concat("expected control.ack, got type=", ack ? ack->Type : ""));
  }

  const anthropic::ClientCmd subscription{
      "sub", tv::concat("changes.service.", options.service, ".>"), std::nullopt};
  std::string frame;
  if (tv::Result<void> done = anthropic::encodeCommand(subscription, frame); !done) {
    co_return tv::fail(done.error());
  }
  if (tv::Result<void> sent = co_await ws->writeText(frame, Clock::now() + kWriteLimit); !sent) {
    co_return tv::fail(tv::Error::wrap("subscribe", sent.error()));
  }
  co_return std::move(*ws);
}

// Joins the hub and runs the session until the connection ends; `joined`
// then sees the session, which the session's own tasks own (and which goes
// with them when the loop is destroyed).
asio::awaitable<int> runChat(tv::Context ctx, Options options, std::weak_ptr<session>& joined) {
  tv::Result<tv::net::WebSocket> ws = co_await join(ctx, options);
  if (!ws) {
    tv::writeAll(STDERR_FILENO,
                 tv::concat("chat: cannot join the hub at ", tv::net::loggableURL(options.hubURL),
                            ": ", ws.error().message(), "\n"));
    co_return 1;
  }
  tv::writeAll(STDERR_FILENO, tv::concat("chat: thread ", options.thread, " with ", options.service,
                                         " on ", tv::net::loggableURL(options.hubURL),
                                         "; Ctrl-C stops an answer, Ctrl-D leaves\n"));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto chat = std::make_shared<session>(std::move(options), std::move(*ws), executor);
  joined = chat;
  auto input = std::make_shared<lineReader>(executor, STDIN_FILENO);
  const bool prompt = ::isatty(STDIN_FILENO) == 1;
  asio::co_spawn(executor, session::sendLines(chat, input, prompt), asio::detached);
  tv::Result<void> read = co_await chat->readAnswers();
  co_return read ? 0 : 1;
}

int runProcess(Options options) {
  asio::io_context io;
  const tv::Context ctx = tv::Context::background(io.get_executor());
  int exitStatus = 0;
  // The session once the chat has joined the hub.
  std::weak_ptr<session> joined;

  // Leaving by a signal is as good as leaving by the end of input; Ctrl-C
  // while an answer streams stops the answer instead.
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  std::function<void(const boost::system::error_code&, int)> onSignal =
      [&](const boost::system::error_code& ec, int signalNumber) {
        if (ec) return;
        const std::shared_ptr<session> chat = joined.lock();
        if (signalNumber == SIGINT && chat && chat->stopAnswer()) {
          signals.async_wait(onSignal);
          return;
        }
        tv::writeAll(STDOUT_FILENO, "\n");
        io.stop();
      };
  signals.async_wait(onSignal);
  asio::co_spawn(io, runChat(ctx, std::move(options), joined),
                 [&](std::exception_ptr failure, int status) {
                   exitStatus = failure ? 1 : status;
                   io.stop();
                 });
  io.run();
  return exitStatus;
}

}  // namespace

}  // namespace chat

int main(int argc, char** argv) {
  std::variant<chat::Options, int> parsed = chat::parseCommandLine(argc, argv);
  if (const int* exitStatus = std::get_if<int>(&parsed)) return *exitStatus;
  return chat::runProcess(std::get<chat::Options>(std::move(parsed)));
}
