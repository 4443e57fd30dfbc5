/*
 * Relays questions from a WebSocket bus to a model over HTTP/1.1, and the streamed answer back, in
 * one epoll loop. A request on the bus starts a Turn, which goes through touch, history and model,
 * then through tool and model again while the model asks for a tool; each step is one HTTP
 * exchange, and onAnswer starts the next once the answer is whole. A Turn has one owner at a time:
 * the connection carrying its request, the queue of waiting requests, or the method moving it on.
 * Output for the hub gathers in busOut_, which run() sends at the end of a pass. Text is cut out
 * of the JSON by searching and mostly passed on still escaped.
 */
#include "bench/floor/relay.hpp"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace floorrelay {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
// Bounds, for each pool, the new connections on which the server has not answered yet; further
// requests wait in the pool's queue.
constexpr std::size_t kMaxOpening = 16;
// Counts model calls in one turn: after the 25th, round is 25 and afterModelCall ends the turn
// even if a tool was asked for.
constexpr int kMaxRounds = 25;
// Matched byte for byte, so it relies on JSON without spaces; the fragment begins right after the
// last quote.
constexpr std::string_view kTextDelta = "\"text_delta\",\"text\":\"";

std::int64_t unixNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A server-sent frame's payload, when the whole frame has arrived:
// {opcode, payload, frame length}; length 0 when more must come.
struct Frame {
  unsigned opcode = 0;
  std::string_view payload;
  // Counts header and payload. Even an empty frame takes 2 bytes, so 0 can stand for "not whole
  // yet".
  std::size_t length = 0;
};

Frame nextFrame(std::string_view bytes) {
  if (bytes.size() < 2) return {};
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // The low seven bits are the length itself up to 125; 126 and 127 announce a 16-bit or 64-bit
  // big-endian length instead. Bytes 0x81 0x7e 0x01 0x00 give n = 256 and at = 4, so the frame is
  // 260 bytes long.
  std::uint64_t n = b[1] & 0x7f;
  std::size_t at = 2;
  if (n == 126) {
    if (bytes.size() < 4) return {};
    n = (std::uint64_t{b[2]} << 8) | b[3];
    at = 4;
  } else if (n == 127) {
    if (bytes.size() < 10) return {};
    n = 0;
    for (int i = 2; i < 10; ++i) n = (n << 8) | b[i];
    at = 10;
  }
  // The size is at least `at` here, so the subtraction cannot wrap, whereas at + n could for a
  // huge declared length.
  if (bytes.size() - at < n) return {};
  // The payload is a view into the caller's buffer and ends with the next change to that buffer.
  return {b[0] & 0x0fu, bytes.substr(at, n), at + n};
}

}  // namespace

// What one question carries from step to step. The strings marked escaped are pasted into new JSON
// as they are, which spares a decode and an encode.
struct Relay::Turn {
  std::string thread;
  std::string text;  // escaped as the request carried it
  std::string changes;
  std::string thinking;
  std::string messages;  // the model request's messages, JSON
  std::string topic;     // the thread's message topic
  std::string answer;    // this call's text, escaped
  std::string toolId;
  std::string toolName;
  std::string toolInput;  // escaped, as the fragments came
  // Model calls made so far, raised by callModel.
  int round = 0;
};

struct Relay::Connection {
  int fd = -1;
  bool toModel = false;
  bool connecting = false;
  // Holds one of the pool's kMaxOpening places; cleared with the first answer header or when the
  // connection fails, whichever comes first.
  bool opening = false;  // new, and the server has not answered on it
  // Marks it for closing at the end of the pass; until then it stays in the map, so references
  // held further up the call stack remain valid.
  bool dead = false;
  Step step = Step::touch;
  std::unique_ptr<Turn> turn;  // null while idle
  std::string out;
  std::size_t sent = 0;
  std::string in;
  bool headerDone = false;
  long length = -1;
  bool stopped = false;  // message_stop has come
};

// Members are initialised in the order the class declares them, so setup_ must be declared ahead
// of envelopes_ and busIn_, which read from it.
Relay::Relay(Setup setup)
    : setup_(std::move(setup)),
      envelopes_(setup_.name),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      busIn_(std::move(setup_.busBytes)),
      readBuffer_(kReadSize) {
  watch(setup_.bus, EPOLLIN, true);
}

Relay::~Relay() {
  for (auto& [fd, connection] : connections_) ::close(fd);
  ::close(epoll_);
}

// `events` replaces the whole interest set of the descriptor. Without EPOLLET the wait is
// level-triggered: bytes left after one read are reported again, so handlers need no loop to drain
// a socket.
void Relay::watch(int fd, std::uint32_t events, bool added) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  ::epoll_ctl(epoll_, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
}

void Relay::run() {
  epoll_event events[256];
  if (!busIn_.empty()) onBus();
  while (open_) {
    const int ready = ::epoll_wait(epoll_, events, 256, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::perror("floor: epoll_wait");
      return;
    }
    // Read once per wake-up, so everything written in this pass shares one time.
    envelopes_.setTime(unixNanos());
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == setup_.bus) {
        if ((events[i].events & EPOLLOUT) != 0) flushBus();
        if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) onBus();
        continue;
      }
      // Looked up anew for each event, because an earlier event in the batch may have marked this
      // connection dead.
      const auto found = connections_.find(fd);
      if (found != connections_.end() && !found->second->dead) {
        onConnection(*found->second, events[i].events);
      }
    }
    // Closed only now, so that no number is reused within the batch.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->second->dead) {
        ::close(it->first);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    flushBus();
  }
}

// One write for everything the pass produced for the hub.
void Relay::flushBus() {
  if (busOutSent_ == busOut_.size()) return;
  // The bus socket was opened in blocking mode, so MSG_DONTWAIT is what keeps a full send buffer
  // from stalling the loop.
  const ssize_t sent = ::send(setup_.bus, busOut_.data() + busOutSent_,
                              busOut_.size() - busOutSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent > 0) busOutSent_ += static_cast<std::size_t>(sent);
  // The buffer is emptied only when all of it has gone. If 600 of 1000 bytes were taken, the next
  // call sends from offset 600, along with whatever was appended since.
  if (busOutSent_ == busOut_.size()) {
    busOut_.clear();
    busOutSent_ = 0;
    // Drops EPOLLOUT again; an idle socket is nearly always writable, and the wait would otherwise
    // return at once each time.
    watch(setup_.bus, EPOLLIN, false);
  } else {
    watch(setup_.bus, EPOLLIN | EPOLLOUT, false);
  }
}

void Relay::onBus() {
  const ssize_t got = ::read(setup_.bus, readBuffer_.data(), readBuffer_.size());
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
    // Ends run() after the current pass, which still handles its other events and flushes.
    open_ = false;
    return;
  }
  if (got > 0) busIn_.append(readBuffer_.data(), static_cast<std::size_t>(got));
  std::size_t at = 0;
  for (;;) {
    const Frame frame = nextFrame(std::string_view(busIn_).substr(at));
    if (frame.length == 0) break;
    at += frame.length;
    if (frame.opcode == 0x1) onBusMessage(frame.payload);
    if (frame.opcode == 0x9) appendPong(busOut_, frame.payload);
    if (frame.opcode == 0x8) open_ = false;
  }
  // Keeps the tail of a frame that has not come whole. The frames' payloads are views into busIn_,
  // so the erase must follow the loop.
  busIn_.erase(0, at);
}

void Relay::onBusMessage(std::string_view text) {
  const std::string& name = envelopes_.name();
  // The first text message is taken as the hub's acknowledgement whatever it says, and answered
  // with the subscription.
  if (!subscribed_) {
    // The hub's control.ack comes first.
    std::string sub = "{\"cmd\":\"sub\",\"topic\":\"agent.";
    appendFrame(busOut_, sub.append(name).append(".>\"}"));
    subscribed_ = true;
    return;
  }
  if (find(text, "\"type\":\"agent.request\"") == npos) return;
  // Messages whose source is this relay's own name are skipped, so it does not answer itself.
  std::string own = "\"source\":\"";
  if (find(text, own.append(name).append("\"")) != npos) return;
  std::string topic = "\"topic\":\"agent.";
  topic.append(name).append(".");
  const std::size_t at = find(text, topic);
  if (at == npos) return;
  const std::string_view thread = stringAt(text, at + topic.size());
  // With the name "anthropic", the topic agent.anthropic.t42 gives thread t42;
  // agent.anthropic.t42.x has a further level and is ignored.
  if (thread.empty() || thread.find('.') != npos) return;
  // The search starts at the payload, so that a "text" key earlier in the envelope is not taken
  // for the question.
  const std::string_view asked = stringAfter(text, "text", find(text, "\"payload\""));
  startTurn(std::string(thread), std::string(asked));
}

void Relay::startTurn(std::string thread, std::string text) {
  // An entry in threads_ means that a turn is running on the thread; a question that comes
  // meanwhile goes into the entry's queue instead of starting a second turn beside it.
  const auto waiting = threads_.find(thread);
  if (waiting != threads_.end()) {
    waiting->second.push_back(std::move(text));
    return;
  }
  threads_.emplace(thread, std::deque<std::string>());
  auto turn = std::make_unique<Turn>();
  turn->changes = envelopes_.changesTopic(thread);
  turn->thinking = envelopes_.thinkingTopic(thread);
  turn->topic = envelopes_.messageTopic(thread);
  // Moved only after the three topics have been built from it.
  turn->thread = std::move(thread);
  turn->text = std::move(text);
  std::string touch = "POST ";
  touch.append(setup_.hub.pathPrefix)
      .append("/threads/")
      .append(turn->thread)
      .append("/touch HTTP/1.1\r\nHost: ")
      .append(setup_.hub.host)
      .append("\r\nContent-Length: 0\r\n\r\n");
  request(*turn.release(), Step::touch, false, std::move(touch));
}

void Relay::endTurn(Turn& finished) {
  // Takes the turn over from its caller, so it is freed on every return.
  std::unique_ptr<Turn> turn(&finished);
  const auto waiting = threads_.find(turn->thread);
  if (waiting == threads_.end()) return;
  if (waiting->second.empty()) {
    threads_.erase(waiting);
    return;
  }
  std::string text = std::move(waiting->second.front());
  waiting->second.pop_front();
  threads_.erase(waiting);
  startTurn(turn->thread, std::move(text));
}

// Sends `message` for `turn` on an idle connection to the server, or on a
// new one. The connection owns the turn until its answer has come.
void Relay::request(Turn& turn, Step step, bool toModel, std::string message) {
  Pool& pool = poolOf(toModel);
  Connection* connection = nullptr;
  while (!pool.idle.empty() && connection == nullptr) {
    // The pool holds descriptor numbers, not pointers: a connection that closed while idle leaves
    // its number behind, and this lookup passes over it.
    const auto found = connections_.find(pool.idle.back());
    pool.idle.pop_back();
    if (found != connections_.end() && !found->second->dead) connection = found->second.get();
  }
  if (connection == nullptr && pool.opening >= kMaxOpening) {
    // The queue entry now owns the turn through a plain pointer, until startWaiting hands it to
    // request again.
    pool.waiting.push_back(Waiting{&turn, step, std::move(message)});
    return;
  }
  if (connection == nullptr) {
    const Server& server = toModel ? setup_.model : setup_.hub;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto made = std::make_unique<Connection>();
    made->fd = fd;
    made->toModel = toModel;
    // A non-blocking connect normally returns non-zero while still in progress; onConnection
    // learns the outcome when the socket becomes writable.
    made->connecting = ::connect(fd, reinterpret_cast<const sockaddr*>(&server.address),
                                 sizeof server.address) != 0;
    made->opening = true;
    ++pool.opening;
    connection = made.get();
    connections_.emplace(fd, std::move(made));
    watch(fd, EPOLLOUT, true);
  }
  connection->turn.reset(&turn);
  connection->step = step;
  connection->out = std::move(message);
  connection->sent = 0;
  // An open connection is watched for input only, so no writable event would come; calling the
  // handler with EPOLLOUT starts the send now. It returns before its read part.
  if (!connection->connecting) onConnection(*connection, EPOLLOUT);
}

void Relay::onConnection(Connection& connection, std::uint32_t events) {
  if (connection.connecting) {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    // SO_ERROR holds the result of the connect; on success the same event goes on to send the
    // request below.
    if (error != 0) {
      std::fprintf(stderr, "floor: connect: %s\n", std::strerror(error));
      release(connection, false);
      return;
    }
    connection.connecting = false;
  }
  if (connection.sent < connection.out.size() && (events & EPOLLOUT) != 0) {
    const ssize_t sent =
        ::send(connection.fd, connection.out.data() + connection.sent,
               connection.out.size() - connection.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) connection.sent += static_cast<std::size_t>(sent);
    // Waits for room until the request is out whole, and only then for the answer.
    watch(connection.fd, connection.sent < connection.out.size() ? EPOLLOUT : EPOLLIN, false);
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
  const ssize_t got = ::read(connection.fd, readBuffer_.data(), readBuffer_.size());
  if (got <= 0) {
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (connection.turn) std::fprintf(stderr, "floor: a connection ended before its answer\n");
    release(connection, false);
    return;
  }
  if (!connection.turn) {  // an idle connection has nothing to say
    release(connection, false);
    return;
  }
  connection.in.append(readBuffer_.data(), static_cast<std::size_t>(got));
  onAnswer(connection);
}

void Relay::onAnswer(Connection& connection) {
  // The header may come over several reads; until its blank line is there, the bytes just gather
  // in `in`.
  if (!connection.headerDone) {
    const std::size_t end = find(connection.in, "\r\n\r\n");
    if (end == npos) return;
    connection.length = declaredLength(std::string_view(connection.in).substr(0, end));
    connection.in.erase(0, end + 4);
    connection.headerDone = true;
    // The first answer, not the finished connect, gives the opening place back, so a waiting
    // request may now dial.
    if (connection.opening) {
      connection.opening = false;
      --poolOf(connection.toModel).opening;
      startWaiting(connection.toModel);
    }
  }
  if (connection.toModel) {
    if (!scanStream(connection)) return;
    // Taken out before release(), which would destroy it. Releasing comes before the next step so
    // that the connection is already idle when that step looks for one.
    Turn& turn = *connection.turn.release();
    release(connection, true);
    afterModelCall(turn);
    return;
  }
  if (connection.length < 0 || connection.in.size() < static_cast<std::size_t>(connection.length)) {
    return;
  }
  const std::string body = connection.in.substr(0, static_cast<std::size_t>(connection.length));
  // Body and step are copied because release() clears the buffer and may, through startWaiting,
  // put another request on this very connection.
  const Step step = connection.step;
  Turn& turn = *connection.turn.release();
  release(connection, true);
  switch (step) {
    case Step::touch: {
      envelopes_.appendThinking(busOut_, turn.thinking);
      std::string history = "GET ";
      history.append(setup_.hub.pathPrefix)
          .append("/threads/")
          .append(turn.thread)
          .append("/messages HTTP/1.1\r\nHost: ")
          .append(setup_.hub.host)
          .append("\r\n\r\n");
      request(turn, Step::history, false, std::move(history));
      return;
    }
    // The stored messages are read to their end but not used: the model's request starts from the
    // question alone.
    case Step::history: {
      std::string user = "{\"role\":\"user\",\"text\":\"";
      envelopes_.appendDurable(busOut_, "agent.message", turn.topic, turn.thread, "user",
                               user.append(turn.text).append("\"}"));
      turn.messages = "[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"";
      turn.messages.append(turn.text).append("\"}]}]");
      callModel(turn);
      return;
    }
    case Step::tool: {
      // The input came as pieces of an escaped JSON string and is needed as an object, so
      // {\"a\":1} becomes {"a":1}; no input at all becomes {} to keep the JSON valid. The tool's
      // output goes the other way, escaped to fit inside a string.
      const std::string input = turn.toolInput.empty() ? "{}" : unescaped(turn.toolInput);
      const std::string output = escaped(body);
      std::string call = "{\"tool_name\":\"";
      call.append(turn.toolName)
          .append("\",\"tool_use_id\":\"")
          .append(turn.toolId)
          .append("\",\"input\":")
          .append(input)
          .append(",\"output\":\"")
          .append(output)
          .append("\"}");
      envelopes_.appendDurable(busOut_, "agent.tool_call", turn.topic, turn.thread, "assistant",
                               call);
      turn.messages.pop_back();  // the closing bracket
      turn.messages.append(",{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"")
          .append(turn.toolId)
          .append("\",\"name\":\"")
          .append(turn.toolName)
          .append("\",\"input\":")
          .append(input)
          .append(
              "}]},{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"")
          .append(turn.toolId)
          .append("\",\"content\":[{\"type\":\"text\",\"text\":\"")
          .append(output)
          .append("\"}],\"is_error\":false}]}]");
      // afterModelCall takes a non-empty toolId as a request for a tool, so a leftover one would
      // repeat the call after the next answer.
      turn.toolId.clear();
      turn.toolName.clear();
      turn.toolInput.clear();
      callModel(turn);
      return;
    }
    // Model answers return from the toModel branch above; this case only completes the switch.
    case Step::model:
      return;
  }
}

// Relays the text fragments of the events that have come whole; true once
// the stream has ended (message_stop, then the chunked body's last chunk).
bool Relay::scanStream(Connection& connection) {
  Turn& turn = *connection.turn;
  const std::string_view in = connection.in;
  std::size_t at = 0;
  // Once message_stop has been seen, later calls skip the loop and only look for the last chunk.
  while (!connection.stopped) {
    const std::size_t end = find(in, "\n\n", at);
    if (end == npos) break;
    const std::string_view event = in.substr(at, end - at);
    at = end + 2;
    if (const std::size_t text = find(event, kTextDelta); text != npos) {
      const std::string_view fragment = stringAt(event, text + kTextDelta.size());
      // Each fragment goes two ways: into the answer for the durable message, and at once to the
      // hub as a change.
      turn.answer.append(fragment);
      envelopes_.appendTextDelta(busOut_, turn.changes, fragment);
    } else if (find(event, "\"input_json_delta\"") != npos) {
      turn.toolInput.append(stringAfter(event, "partial_json"));
    } else if (const std::size_t block = find(event, "\"content_block\":{\"type\":\"tool_use\"");
               block != npos) {
      turn.toolId = stringAfter(event, "id", block);
      turn.toolName = stringAfter(event, "name", block);
    } else if (find(event, "event: message_stop") != npos) {
      connection.stopped = true;
    }
  }
  // An event cut off by the end of the read stays for the next call; `in` and the views taken from
  // it end here.
  connection.in.erase(0, at);
  // Waiting for the closing chunk leaves nothing of this answer unread, so the connection can
  // carry another request.
  return connection.stopped && find(connection.in, "0\r\n\r\n") != npos;
}

void Relay::afterModelCall(Turn& turn) {
  if (!turn.answer.empty()) {
    std::string message = "{\"role\":\"assistant\",\"text\":\"";
    envelopes_.appendDurable(busOut_, "agent.message", turn.topic, turn.thread, "assistant",
                             message.append(turn.answer).append("\"}"));
    // Text of the next round becomes a message of its own.
    turn.answer.clear();
  }
  if (turn.toolId.empty() || turn.round >= kMaxRounds) {
    envelopes_.appendChange(busOut_, turn.changes, "{\"type\":\"end\"}");
    endTurn(turn);
    return;
  }
  std::string event = "{\"type\":\"tool_call\",\"tool_name\":\"";
  envelopes_.appendChange(busOut_, turn.changes, event.append(turn.toolName).append("\"}"));
  std::string status = "GET ";
  status.append(setup_.hub.pathPrefix)
      .append("/status HTTP/1.1\r\nHost: ")
      .append(setup_.hub.host)
      .append("\r\n\r\n");
  // Whatever tool the model named, the call made is the hub's /status.
  request(turn, Step::tool, false, std::move(status));
}

void Relay::callModel(Turn& turn) {
  ++turn.round;
  // Built before the header, which needs its size for Content-Length.
  std::string body =
      "{\"model\":\"claude-opus-5\",\"max_tokens\":4096,\"stream\":true,\"messages\":";
  body.append(turn.messages).append("}");
  std::string call = "POST ";
  call.append(setup_.model.pathPrefix)
      .append("/v1/messages HTTP/1.1\r\nHost: ")
      .append(setup_.model.host)
      .append("\r\nContent-Type: application/json\r\nx-api-key: ")
      .append(setup_.modelKey)
      .append("\r\nanthropic-version: 2023-06-01\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\n\r\n")
      .append(body);
  request(turn, Step::model, true, std::move(call));
}

// Ends a connection's exchange: back to the idle ones when its answer was
// read whole, else closed at the end of the pass.
void Relay::release(Connection& connection, bool reusable) {
  // Destroys a turn still attached; callers that carry the turn on have taken it out before.
  connection.turn.reset();
  connection.out.clear();
  connection.sent = 0;
  connection.in.clear();
  connection.headerDone = false;
  connection.length = -1;
  connection.stopped = false;
  Pool& pool = poolOf(connection.toModel);
  if (!reusable) {
    connection.dead = true;
    // A connection lost before its first answer still held an opening place; clearing the flag
    // keeps it from being given back twice.
    if (connection.opening) --pool.opening;
    connection.opening = false;
  } else {
    pool.idle.push_back(connection.fd);
  }
  // Either way something may have come free, an idle connection or an opening place, so waiting
  // requests get their chance here.
  startWaiting(connection.toModel);
}

// Gives waiting requests the connections that are idle, and dials for them
// while few are being opened.
void Relay::startWaiting(bool toModel) {
  Pool& pool = poolOf(toModel);
  // Each pass uses an idle connection or an opening place. If the idle numbers all prove stale at
  // the limit, request() queues the message again, and the loop ends because the idle list is then
  // empty.
  while (!pool.waiting.empty() && (!pool.idle.empty() || pool.opening < kMaxOpening)) {
    Waiting next = std::move(pool.waiting.front());
    pool.waiting.pop_front();
    request(*next.turn, next.step, toModel, std::move(next.message));
  }
}

}  // namespace floorrelay
