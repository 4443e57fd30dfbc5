/*
 * Routes bus envelopes between websocket connections and stores the durable ones for reading over
 * REST. listen() builds a FakeHub whose callbacks all land in one shared Bus: an upgrade may be
 * refused, open() registers the connection, receive() turns a frame into a subscribe or a publish,
 * and close() forgets the connection. A publish goes to the connections with a matching pattern
 * and, when durable on a thread's topic, is appended to the list that the REST answer and
 * threadMessages() read. One mutex guards the maps; sends and log lines happen outside it.
 */
#include "testkit/servers/devhub.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "cmd/anthropic/wire.hpp"
#include "lib/base/strings.hpp"

namespace testkit {

namespace {

// Yields at least one token and keeps empty ones: "a..b" gives "a", "", "b". The tokens are views
// into `text`, which must outlive them.
std::vector<std::string_view> tokens(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// The thread of a durable topic agent.{thread}, or empty for any other topic.
std::string_view durableThread(std::string_view topic) {
  const auto parts = tokens(topic, '.');
  // "agent.t1" has two tokens and gives "t1"; "agent.t1.thinking" has three and gives nothing, so
  // it is routed but not stored.
  if (parts.size() != 2 || parts[0] != "agent") return {};
  return parts[1];
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment as the client meant it: %XX escapes decoded, anything else
// (a stray %) kept as written.
std::string unescapeSegment(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Both digits must lie inside the segment: "%2F" gives 2 * 16 + 15 = 47, a slash, while a
    // trailing "%2" is copied unchanged.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      const int high = hexDigit(segment[i + 1]);
      const int low = hexDigit(segment[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(segment[i]);
  }
  return out;
}

std::string connectionID(int connection) {
  return tv::concat("c", connection);
}

}  // namespace

bool topicMatches(std::string_view pattern, std::string_view topic) {
  const auto want = tokens(pattern, '.');
  const auto got = tokens(topic, '.');
  for (std::size_t i = 0; i < want.size(); ++i) {
    // "agent.>" against "agent.t1" arrives here with i = 1 and two topic tokens, so it matches;
    // against "agent" there is only one, so it does not. A ">" anywhere else is compared as an
    // ordinary token.
    if (want[i] == ">" && i + 1 == want.size()) return got.size() > i;
    if (i >= got.size() || want[i] != got[i]) return false;
  }
  // Without a closing ">", a topic longer than the pattern gets through the loop and is turned
  // down here.
  return want.size() == got.size();
}

// The bus's state. Connections are opened, fed and closed on the hub's loop;
// the store is also read by the REST side and by the test body, hence the
// lock.
struct DevHub::Bus {
  struct Member {
    BusSender send;
    std::vector<std::string> patterns;
  };

  void open(int connection, BusSender send) {
    // Queued before the connection becomes a member, so the ack precedes any envelope that
    // publish() routes to it.
    send(FakeHub::ack(connectionID(connection)));
    {
      std::lock_guard lock(mutex);
      members[connection] = Member{std::move(send), {}};
    }
    say(tv::concat("hub: ", connectionID(connection), " connected"));
  }

  // 409 when another open connection carries the same service name; else
  // the name is noted for the connection.
  int refuseDuplicate(const Handshake& request) {
    const std::string name = request.header("X-Service-Name").value_or("");
    // A connection with no service name is admitted without being noted; 0 means no refusal.
    if (name.empty()) return 0;
    std::optional<int> holder;
    {
      std::lock_guard lock(mutex);
      // Goes through the members rather than the names: a name noted for an upgrade that never
      // reached open() has no member and so blocks nobody.
      for (const auto& [connection, member] : members) {
        const auto named = names.find(connection);
        if (named != names.end() && named->second == name) holder = connection;
      }
      if (!holder) names[request.connection] = name;
    }
    if (!holder) return 0;
    say(tv::concat("hub: ", connectionID(request.connection), " refused: ", name,
                   " is connected as ", connectionID(*holder)));
    return 409;
  }

  void close(int connection) {
    {
      std::lock_guard lock(mutex);
      members.erase(connection);
      names.erase(connection);
    }
    say(tv::concat("hub: ", connectionID(connection), " closed"));
  }

  void receive(int connection, std::string_view frame) {
    tv::Result<anthropic::ClientCmd> command = tv::json::decode<anthropic::ClientCmd>(frame);
    if (!command) return;
    if (command->Cmd == "sub" && !command->Topic.empty()) {
      subscribe(connection, std::move(command->Topic));
    } else if (command->Cmd == "pub" && command->Body) {
      publish(*command->Body);
    }
  }

  void subscribe(int connection, std::string pattern) {
    {
      std::lock_guard lock(mutex);
      auto member = members.find(connection);
      if (member == members.end()) return;
      std::vector<std::string>& patterns = member->second.patterns;
      // A repeated subscription changes nothing and is not logged.
      if (std::find(patterns.begin(), patterns.end(), pattern) != patterns.end()) return;
      patterns.push_back(pattern);
    }
    say(tv::concat("hub: ", connectionID(connection), " sub ", pattern));
  }

  void publish(const anthropic::Envelope& envelope) {
    // Encoded once, so that the receivers and the store get the same text.
    tv::Result<std::string> text = tv::json::encode(envelope);
    if (!text) return;
    std::vector<BusSender> receivers;
    std::size_t stored = 0;
    const std::string_view thread = envelope.Durable ? durableThread(envelope.Topic) : "";
    {
      std::lock_guard lock(mutex);
      for (const auto& [connection, member] : members) {
        for (const std::string& pattern : member.patterns) {
          if (!topicMatches(pattern, envelope.Topic)) continue;
          receivers.push_back(member.send);
          // One copy per connection, however many of its patterns match.
          break;
        }
      }
      // Stored whether or not anyone is subscribed.
      if (!thread.empty()) {
        auto& messages = threads[std::string(thread)];
        messages.push_back(*text);
        stored = messages.size();
      }
    }
    // The senders were copied out under the lock, so none is called while it is held.
    for (const BusSender& send : receivers) send(*text);
    if (stored > 0) {
      say(tv::concat("hub: stored ", envelope.Type, " on ", envelope.Topic, " (", stored,
                     stored == 1 ? " message)" : " messages)"));
    }
  }

  std::vector<std::string> stored(std::string_view thread) const {
    std::lock_guard lock(mutex);
    auto found = threads.find(thread);
    return found == threads.end() ? std::vector<std::string>{} : found->second;
  }

  // The answer of GET /threads/{thread}/messages: a JSON list, oldest first.
  RestAnswer messagesAnswer(const RecordedRequest& request) const {
    // Split before unescaping: "/threads/a%2Fb/messages" keeps "a%2Fb" as one segment, which then
    // names the thread "a/b".
    const auto segments = tokens(request.path, '/');  // "", "threads", thread, "messages"
    std::string body = "[";
    for (const std::string& message : stored(unescapeSegment(segments.at(2)))) {
      if (body.size() > 1) body += ",";
      // Stored messages are JSON already, so they are joined without encoding them again.
      body += message;
    }
    body += "]";
    return jsonAnswer(std::move(body));
  }

  void say(std::string_view line) const {
    // The callers have released the mutex by now, so a log function may call threadMessages()
    // without locking it twice.
    if (log) log(line);
  }

  LogLine log;
  mutable std::mutex mutex;
  std::map<int, Member> members;
  // The service name each admitted connection dialled with, when refusing
  // duplicates.
  std::map<int, std::string> names;
  // std::less<> lets stored() look a thread up by string_view without building a string.
  std::map<std::string, std::vector<std::string>, std::less<>> threads;
};

DevHub::DevHub(LogLine log) : bus_(std::make_shared<Bus>()) {
  bus_->log = std::move(log);
  // The handler shares ownership of the bus, so the state lives as long as the handler does.
  rest_.answer("GET", "/threads/*/messages", [bus = bus_](const RecordedRequest& request) {
    return bus->messagesAnswer(request);
  });
}

DevHub::~DevHub() = default;

tv::Result<void> DevHub::listen(const boost::asio::ip::tcp::endpoint& at) {
  // refuseDuplicateNames_ is read here, once; setting it later has no effect on a hub that
  // listens.
  FakeHub::Options options{
      .http = rest_.handler(),
      .listenAt = at,
      .defaultSession = BusSession{},  // no first message of its own: open() sends the ack
      .keepFrames = false,
      .refuseUpgrade =
          refuseDuplicateNames_
              ? [bus = bus_](const Handshake& request) { return bus->refuseDuplicate(request); }
              : std::function<int(const Handshake&)>(),
      .onOpen = [bus = bus_](int connection, BusSender send) { bus->open(connection, send); },
      .onFrame = [bus = bus_](int connection,
                              std::string_view frame) { bus->receive(connection, frame); },
      .onClose = [bus = bus_](int connection) { bus->close(connection); },
  };
  // FakeHub reports a failure to listen by throwing; here it becomes a value.
  try {
    hub_ = std::make_unique<FakeHub>(std::move(options));
  } catch (const std::exception& e) {
    return tv::fail(e.what());
  }
  // Reached only when the hub listens; after a failure hub_ stays null and port() gives 0.
  host_ = at.address().to_string();
  return {};
}

std::uint16_t DevHub::port() const {
  return hub_ ? hub_->port() : 0;
}

std::string DevHub::busURL() const {
  return tv::concat("ws://", host_, ":", port(), "/ws");
}

std::vector<std::string> DevHub::threadMessages(std::string_view thread) const {
  return bus_->stored(thread);
}

bool DevHub::endConnection(int connection) {
  return hub_ && hub_->halfClose(connection);
}

bool DevHub::stallReading(int connection) {
  return hub_ && hub_->stallReading(connection);
}

}  // namespace testkit
