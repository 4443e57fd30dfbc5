// A fake hub bus for tests: a real server on 127.0.0.1 that upgrades
// WebSocket requests on /ws (or refuses them with a chosen status), records
// every upgrade's headers and every frame a client sends, greets each
// connection with a first message, pushes envelopes to the newest connection
// and drops it on request. Plain HTTP requests on the same port go to an
// optional handler, so a REST fake can share the port.
//
//   testkit::FakeHub hub;
//   hub.setDefaultSession({.firstMessage = testkit::FakeHub::ack("c1")});
//   ... dial hub.busURL() ...
//   ASSERT_TRUE(hub.waitForFrames(1, 5s));
//
// The hub runs on its own thread; every member may be called from the test
// body at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "testkit/servers/server.hpp"

namespace testkit {

// What the hub does with one upgrade request.
struct BusSession {
  // Not 0: answer the upgrade with this HTTP status instead of switching.
  int refuseStatus = 0;
  // Sent right after the upgrade; none: the hub stays silent.
  std::optional<std::string> firstMessage;
  // False: never read from the connection, so the client's writes back up.
  bool readFrames = true;
  // Not 0: close the connection this long after the upgrade.
  std::chrono::milliseconds dropAfter{0};
  // Ping right after the upgrade: the pong shows that the client is reading.
  bool pingFirst = false;
};

// One upgrade request as received, refused ones included.
struct Handshake {
  int connection = 0;                        // 1 for the first upgrade request, then 2, ...
  std::chrono::steady_clock::time_point at;  // when the request arrived
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as the client wrote them

  // The value of a header (name without regard to case), if sent.
  std::optional<std::string> header(std::string_view name) const;
  // Whether a header of exactly this spelling was sent.
  bool hasHeaderSpelled(std::string_view name) const;
};

// One message a client sent, with the number of its connection and when the
// hub had read it whole.
struct Frame {
  int connection = 0;
  std::string text;
  std::chrono::steady_clock::time_point at = {};
};

// Queues one text message on an open connection, after what was queued
// before; false once the connection has ended. Call it on the hub's loop.
using BusSender = std::function<bool(std::string text)>;

class FakeHub {
 public:
  struct Options {
    std::optional<TlsFiles> tls;
    // Serves plain HTTP requests; none: 404 for everything.
    Server::HttpHandler http;
    // Where to listen; port 0: a port the system picks.
    boost::asio::ip::tcp::endpoint listenAt{boost::asio::ip::address_v4::loopback(), 0};
    // The session when no scripted one is left; none: one that greets with
    // ack("cid-1").
    std::optional<BusSession> defaultSession;
    // False: frames go to onFrame only and are not kept, for a hub that runs
    // for long.
    bool keepFrames = true;
    // Called on the hub's loop for each upgrade request that its session
    // would accept: a status other than 0 refuses the request with it.
    std::function<int(const Handshake& request)> refuseUpgrade;
    // Called on the hub's loop: when a connection is open (after its first
    // message is queued), for each message a client sends, and when a
    // connection has ended. Connections are numbered as in Handshake.
    std::function<void(int connection, BusSender send)> onOpen;
    std::function<void(int connection, std::string_view text)> onFrame;
    std::function<void(int connection)> onClose;
  };

  // Starts listening at once; an address that cannot be bound throws. The
  // default session answers with ack("cid-1").
  FakeHub();
  explicit FakeHub(Options options);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::uint16_t port() const { return server_.port(); }
  // ws://127.0.0.1:PORT/ws, or wss:// with TLS.
  std::string busURL() const;

  // The session for upgrade requests when no scripted one is left.
  void setDefaultSession(BusSession session);
  // Sessions for the next upgrade requests, in order, before the default.
  void scriptSessions(std::vector<BusSession> sessions);

  std::vector<Handshake> handshakes() const;
  std::vector<Frame> frames() const;
  std::size_t frameCount() const;
  // The frames of one connection, in order.
  std::vector<std::string> framesOf(int connection) const;

  // Bounded waits: false when the limit passes first.
  bool waitForHandshakes(std::size_t count, std::chrono::milliseconds limit) const;
  bool waitForFrames(std::size_t count, std::chrono::milliseconds limit) const;
  // Until a frame with exactly this text has arrived.
  bool waitForFrame(std::string_view text, std::chrono::milliseconds limit) const;
  // Pongs received, over all connections.
  bool waitForPongs(std::size_t count, std::chrono::milliseconds limit) const;
  // Pings received, over all connections.
  bool waitForPings(std::size_t count, std::chrono::milliseconds limit) const;

  // Sends one text message on the newest open connection; false if none.
  // The message is dropped when the connection's queue is full.
  bool push(std::string text);
  // Runs `work` on the hub's loop and returns its result to the caller's
  // thread: how a BusSender handed to onOpen is called from elsewhere.
  template <class F>
  auto call(F work) -> std::invoke_result_t<F> {
    return server_.call(std::move(work));
  }
  // Closes the newest open connection without a close frame; false if none.
  bool drop();
  // Ends the sending side of the newest open connection (the client reads
  // end of stream) and keeps the socket; false if none.
  bool halfClose();

  // Faults on one open connection, numbered as in Handshake; each is false
  // when that connection is not open (not yet upgraded, or ended).
  //
  // Ends the connection's sending side and goes on reading (a stall ends
  // too): whatever the client wrote before it closes its end arrives, and
  // the session ends when the client has closed.
  bool halfClose(int connection);
  // Stops reading the connection once the message being read is whole, so
  // the client's writes back up; the hub still sends. The session ends when
  // a send fails or the hub drops it, unless halfClose lets it read on.
  bool stallReading(int connection);
  // Reads a stalled connection again, from the message where it stopped.
  bool resumeReading(int connection);

  // A "control.ack" envelope whose ack.reason is `cid`.
  static std::string ack(std::string_view cid);
  // An envelope with the given members; `payload` is JSON text, and none
  // leaves the payload member out.
  static std::string envelope(std::string_view type, std::string_view source,
                              std::string_view topic, std::optional<std::string_view> payload);

 private:
  struct Live;
  boost::asio::awaitable<void> serveUpgrade(Transport stream, Request request);
  boost::asio::awaitable<void> runSession(Transport stream, Request request, BusSession session,
                                          int number);
  // Runs `action` on the newest open connection, on the hub's loop.
  bool onNewest(std::function<void(Live&)> action);
  // Runs `action` on the open connection of that number, on the hub's loop.
  bool onConnection(int connection, std::function<void(Live&)> action);

  const bool tls_;
  const bool keepFrames_;
  const std::function<int(const Handshake&)> refuseUpgrade_;
  const std::function<void(int, BusSender)> onOpen_;
  const std::function<void(int, std::string_view)> onFrame_;
  const std::function<void(int)> onClose_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  BusSession defaultSession_;
  std::deque<BusSession> script_;
  std::vector<Handshake> handshakes_;
  std::vector<Frame> frames_;
  std::size_t pongs_ = 0;
  std::size_t pings_ = 0;
  // Open connections, oldest first; touched only on the hub's loop.
  std::vector<std::weak_ptr<Live>> open_;
  Server server_;
};

}  // namespace testkit
