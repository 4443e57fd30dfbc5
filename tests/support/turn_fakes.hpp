// Plain in-memory stand-ins for what a turn works with: a publisher that
// writes down what it is given, a thread store and a tool box with canned
// answers, and a model that streams scripted events. Each records what it
// was asked, so a test reads a turn's effects in order without a socket.
// Each can also be told to hold at one point (a touch, a history load, a
// tool, a stream after some events) until the turn's context ends, as a
// call in flight does when the turn is cancelled; held() says it got there.
//
//   testsupport::TurnFakes fakes;
//   fakes.model.replies.push_back({.events = testkit::textAnswer({"Hi"})});
//   agentTurnRunner runner(cfg, fakes.ports(), "Be brief.", {});
//
// Everything runs on the test's event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/anthropic/turn.hpp"
#include "cmd/anthropic/turnports.hpp"
#include "lib/anthropic/events.hpp"
#include "lib/anthropic/request.hpp"
#include "lib/base/strings.hpp"
#include "testkit/servers/model.hpp"

namespace testsupport {

// Every publication as one line: "thinking", "message ROLE TEXT", "tool
// NAME ID INPUT -> OUTPUT ! ERROR", and the live events as "delta TEXT",
// "tool_call NAME", "end", "error TEXT"; each prefixed with its thread.
class FakePublisher final : public anthropic::turnPublisher {
 public:
  std::vector<std::string> lines;

  class Changes final : public changes {
   public:
    Changes(FakePublisher& out, std::string thread) : out_(out), thread_(std::move(thread)) {}
    std::optional<boost::asio::awaitable<void>> emit(
        const anthropic::agentStreamEvent& ev) override {
      std::string line = tv::concat(thread_, " ");
      if (ev.Type == "text_delta") {
        line += tv::concat("delta ", ev.Text);
      } else if (ev.Type == "tool_call") {
        line += tv::concat("tool_call ", ev.ToolName);
      } else if (ev.Type == "error") {
        line += tv::concat("error ", ev.Error);
      } else {
        line += ev.Type;
      }
      out_.lines.push_back(std::move(line));
      return std::nullopt;
    }

   private:
    FakePublisher& out_;
    std::string thread_;
  };

  std::unique_ptr<changes> changesOf(std::string_view threadID) override {
    return std::make_unique<Changes>(*this, std::string(threadID));
  }
  boost::asio::awaitable<void> emitThinking(std::string_view threadID) override {
    lines.push_back(tv::concat(threadID, " thinking"));
    co_return;
  }
  boost::asio::awaitable<void> publishAgentMessage(std::string_view threadID, std::string_view role,
                                                   std::string_view text) override {
    lines.push_back(tv::concat(threadID, " message ", role, " ", text));
    co_return;
  }
  boost::asio::awaitable<void> publishToolCall(std::string_view threadID,
                                               std::string_view toolUseID,
                                               std::string_view toolName, std::string_view input,
                                               std::string_view output,
                                               std::string_view errorText) override {
    lines.push_back(tv::concat(threadID, " tool ", toolName, " ", toolUseID, " ", input, " -> ",
                               output, errorText.empty() ? "" : " ! ", errorText));
    co_return;
  }
};

// A call in flight that holds until its context ends, as a network call
// does when the turn is cancelled; the call then fails.
inline boost::asio::awaitable<void> heldUntilDone(const tv::Context& ctx, bool& held) {
  held = true;
  co_await ctx.wait();
}

// The hub's thread store: a list of touches and history loads, stored
// envelopes by thread, and failures to give instead; a touch or a history
// load may hold until the turn ends.
class FakeThreadStore final : public anthropic::threadStore {
 public:
  std::vector<std::string> calls;  // "touch T", "messages T"
  std::map<std::string, std::vector<anthropic::Envelope>> stored;
  std::optional<std::string> touchFailure;
  std::optional<std::string> messagesFailure;
  bool holdTouch = false;
  bool holdMessages = false;
  bool held = false;

  boost::asio::awaitable<tv::Result<void>> touchThread(tv::Context ctx,
                                                       std::string threadID) override {
    calls.push_back(tv::concat("touch ", threadID));
    if (holdTouch) {
      co_await heldUntilDone(ctx, held);
      co_return tv::fail(ctx.error());
    }
    if (touchFailure) co_return tv::fail(*touchFailure);
    co_return tv::Result<void>{};
  }
  boost::asio::awaitable<tv::Result<std::vector<anthropic::Envelope>>> threadMessages(
      tv::Context ctx, std::string threadID) override {
    calls.push_back(tv::concat("messages ", threadID));
    if (holdMessages) {
      co_await heldUntilDone(ctx, held);
      co_return tv::fail(ctx.error());
    }
    if (messagesFailure) co_return tv::fail(*messagesFailure);
    co_return stored[threadID];
  }
};

// Tools with canned outputs by name; a name without one fails "no such tool",
// and a name in `holding` holds until the turn ends.
class FakeToolBox final : public anthropic::toolBox {
 public:
  std::map<std::string, std::string> outputs;
  std::set<std::string> holding;
  std::vector<std::string> calls;  // "NAME INPUT"
  bool held = false;

  boost::asio::awaitable<tv::Result<std::string>> callTool(tv::Context ctx, std::string name,
                                                           std::string input) override {
    calls.push_back(tv::concat(name, " ", input));
    if (holding.contains(name)) {
      co_await heldUntilDone(ctx, held);
      co_return tv::fail(ctx.error());
    }
    const auto found = outputs.find(name);
    if (found == outputs.end()) co_return tv::fail(tv::concat("no such tool: ", name));
    co_return found->second;
  }
};

// One scripted model answer: its events, or a failure of the call itself,
// which carries `callStatus` as the client's refusals carry theirs when one
// is given; `cutAfter` ends the stream with a failure after that many
// events, and `holdAfter` holds it there until the call's context ends.
struct FakeReply {
  std::vector<testkit::SseEvent> events;
  std::optional<std::string> callFailure;
  std::optional<std::size_t> cutAfter;
  std::optional<unsigned> callStatus = std::nullopt;
  std::optional<std::size_t> holdAfter;
};

// A model that answers each call with the next reply (a call beyond them
// fails "no reply scripted"), and keeps each request as the API gets it.
// An answer dropped before its end counts as abandoned, as a connection
// closed under a stream.
class FakeModel final : public anthropic::modelClient {
 public:
  std::deque<FakeReply> replies;
  std::vector<std::string> requests;  // the JSON bodies
  int abandoned = 0;
  bool held = false;

  boost::asio::awaitable<tv::Result<std::unique_ptr<anthropic::modelAnswer>>> createStream(
      tv::Context, const tv::messages::MessageRequest& request,
      tv::messages::ClientObserver* observer) override;

 private:
  class Answer;
};

// Hands out the scripted events as the real stream does: each decoded and
// added to the message, pings skipped, and the end only after message_stop.
class FakeModel::Answer final : public anthropic::modelAnswer {
 public:
  Answer(FakeReply reply, tv::Context ctx, FakeModel& model)
      : reply_(std::move(reply)), ctx_(std::move(ctx)), model_(model) {}
  ~Answer() override {
    if (!ended_) ++model_.abandoned;
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  std::optional<tv::Result<const tv::messages::StreamEvent*>> nextRead() override {
    for (;;) {
      if (reply_.holdAfter && handedOut_ >= *reply_.holdAfter) return std::nullopt;
      if (reply_.cutAfter && handedOut_ >= *reply_.cutAfter) {
        ended_ = true;
        return tv::fail("anthropic: read response body: connection reset");
      }
      if (next_ == reply_.events.size()) {
        ended_ = true;
        if (!stopped_) return tv::fail("anthropic: stream ended before message_stop");
        return tv::Result<const tv::messages::StreamEvent*>(nullptr);
      }
      const testkit::SseEvent& sse = reply_.events[next_++];
      if (tv::Result<void> decoded = tv::messages::decodeStreamEvent(sse.name, sse.data, event_);
          !decoded) {
        return tv::fail(decoded.error());
      }
      if (event_.type == tv::messages::EventType::ping) continue;
      if (event_.type == tv::messages::EventType::message_stop) stopped_ = true;
      if (tv::Result<void> added = message_.add(event_); !added) return tv::fail(added.error());
      ++handedOut_;
      return tv::Result<const tv::messages::StreamEvent*>(&event_);
    }
  }
  boost::asio::awaitable<tv::Result<const tv::messages::StreamEvent*>> next() override {
    if (std::optional<tv::Result<const tv::messages::StreamEvent*>> read = nextRead()) {
      co_return std::move(*read);
    }
    // Held: the body's next bytes never come; the connection is closed
    // when the call's context ends.
    co_await heldUntilDone(ctx_, model_.held);
    co_return tv::fail("anthropic: read response body: Operation canceled");
  }
  const tv::messages::AccumulatedMessage& message() const override { return message_; }

 private:
  FakeReply reply_;
  tv::Context ctx_;
  FakeModel& model_;
  bool ended_ = false;
  std::size_t next_ = 0;
  std::size_t handedOut_ = 0;
  bool stopped_ = false;
  tv::messages::StreamEvent event_;
  tv::messages::AccumulatedMessage message_;
};

inline boost::asio::awaitable<tv::Result<std::unique_ptr<anthropic::modelAnswer>>>
FakeModel::createStream(tv::Context ctx, const tv::messages::MessageRequest& request,
                        tv::messages::ClientObserver* observer) {
  std::string body;
  if (tv::Result<void> encoded = tv::messages::encodeStreamingRequest(request, body); !encoded) {
    co_return tv::fail(encoded.error());
  }
  requests.push_back(std::move(body));
  if (replies.empty()) {
    if (observer != nullptr) observer->callEnded(0);
    co_return tv::fail("no reply scripted");
  }
  FakeReply reply = std::move(replies.front());
  replies.pop_front();
  if (reply.callFailure) {
    if (observer != nullptr) observer->callEnded(reply.callStatus.value_or(500));
    if (reply.callStatus) {
      co_return tv::fail(tv::Error(tv::ErrorKind::http_status, *reply.callFailure,
                                   static_cast<int>(*reply.callStatus)));
    }
    co_return tv::fail(*reply.callFailure);
  }
  if (observer != nullptr) observer->callEnded(200);
  co_return std::make_unique<Answer>(std::move(reply), std::move(ctx), *this);
}

// All of them, and the ports a runner takes.
struct TurnFakes {
  FakePublisher publisher;
  FakeThreadStore thread;
  FakeToolBox tools;
  FakeModel model;

  // Whether one of them holds a call until the turn ends.
  bool held() const { return thread.held || tools.held || model.held; }

  anthropic::turnPorts ports(anthropic::turnObserver& observer = anthropic::silentTurnObserver()) {
    return {.publisher = publisher,
            .thread = thread,
            .tools = tools,
            .model = model,
            .observer = observer};
  }
};

}  // namespace testsupport
