// The floor relay's loop: the least a relay can do on this kernel between
// the benchmark rig's model and hub. One thread, one level-triggered epoll
// set; each readable socket gets one read of what it holds; a turn is a few
// steps driven by the bytes that arrive (touch, history, model stream, the
// tool round); everything for the hub that one pass over the ready sockets
// produces leaves in one write. Connections are kept alive and reused, and
// opened at most 16 at a time per server (a new one counts until the server
// answers on it), so that a burst does not overflow the server's accept
// queue; requests wait for a connection in arrival order.
//
//   floorrelay::Relay relay(setup);  // the bus connection is open and upgraded
//   relay.run();                     // until the hub closes the connection
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/floor/text.hpp"

namespace floorrelay {

// An HTTP server the relay talks to: its address, and what a request's
// Host and path start with.
struct Server {
  sockaddr_in address{};
  std::string host;  // host:port
  std::string pathPrefix;
};

struct Setup {
  std::string name;
  Server hub;
  Server model;
  std::string modelKey;
  // The upgraded bus connection and what came after the upgrade's answer.
  int bus = -1;
  std::string busBytes;
};

class Relay {
 public:
  explicit Relay(Setup setup);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Relays until the hub closes the bus connection or fails.
  void run();

  struct Turn;
  struct Connection;

 private:
  enum class Step { touch, history, model, tool };

  void onBus();
  void onBusMessage(std::string_view text);
  void startTurn(std::string thread, std::string text);
  void endTurn(Turn& turn);

  void request(Turn& turn, Step step, bool toModel, std::string message);
  void onConnection(Connection& connection, std::uint32_t events);
  void onAnswer(Connection& connection);
  bool scanStream(Connection& connection);
  void afterModelCall(Turn& turn);
  void callModel(Turn& turn);
  void release(Connection& connection, bool reusable);
  void startWaiting(bool toModel);
  void watch(int fd, std::uint32_t events, bool added);
  void flushBus();

  Setup setup_;
  Envelopes envelopes_;
  int epoll_ = -1;
  std::string busIn_;
  std::string busOut_;
  std::size_t busOutSent_ = 0;
  bool subscribed_ = false;
  bool open_ = true;
  std::map<int, std::unique_ptr<Connection>> connections_;
  // Per server (the hub, the model): idle keep-alive connections, new ones
  // not answered on yet, and the requests waiting for a connection.
  struct Waiting {
    Turn* turn;
    Step step;
    std::string message;
  };
  struct Pool {
    std::vector<int> idle;
    std::size_t opening = 0;
    std::deque<Waiting> waiting;
  };
  Pool& poolOf(bool toModel) { return toModel ? model_ : hub_; }
  Pool hub_;
  Pool model_;
  // Per thread, the texts of the turns that wait for the running one.
  std::map<std::string, std::deque<std::string>, std::less<>> threads_;
  std::vector<char> readBuffer_;
};

}  // namespace floorrelay
