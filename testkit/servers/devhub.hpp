// The development hub: the bus and the REST API of a hub on one port, small
// enough to read in one sitting, for `make run`, the end-to-end tests and
// the benchmarks. The bus greets each connection with a "control.ack" whose
// ack.reason is the connection's identifier (c1, c2, ...), keeps the topic
// patterns each connection subscribes to with "sub", and routes every "pub"
// to each connection with a matching pattern, the publisher's own included.
// Durable envelopes on agent.{thread} are stored per thread in the order they
// arrive, for as long as the hub runs (their ttl is not enforced), and the
// REST side lists them oldest first; every other REST call gets the sample
// answers of FakeRest.
//
//   testkit::DevHub hub;
//   if (tv::Result<void> listening = hub.listen(); !listening) { ... }
//   ... dial hub.busURL(), or GET http://127.0.0.1:hub.port()/threads/t1/messages ...
//
// A pattern is a topic of dot-separated tokens; ">" as its last token
// matches one or more tokens, so agent.anthropic.> matches agent.anthropic.t1
// and agent.anthropic.t1.thinking but not agent.anthropic. Frames that are not
// a command, and commands that lack their topic or body, are ignored.
//
// The hub runs on a thread of its own; every member may be called from any
// thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "testkit/servers/hub.hpp"
#include "testkit/servers/rest.hpp"

namespace testkit {

// Whether `pattern` (a subscription) matches `topic`.
[[nodiscard]] bool topicMatches(std::string_view pattern, std::string_view topic);

class DevHub {
 public:
  // Receives one line about the hub's life: connections opened and closed,
  // subscriptions, stored messages. Called on the hub's thread.
  using LogLine = std::function<void(std::string_view line)>;

  // Nothing listens until listen().
  explicit DevHub(LogLine log = nullptr);
  ~DevHub();
  DevHub(const DevHub&) = delete;
  DevHub& operator=(const DevHub&) = delete;

  // Starts serving on `at` (port 0: a port the system picks). A port already
  // taken is an error that names the address. Call it once.
  [[nodiscard]] tv::Result<void> listen(const boost::asio::ip::tcp::endpoint& at = {
                                            boost::asio::ip::address_v4::loopback(), 0});

  // Before listen(): refuses with 409 an upgrade whose X-Service-Name names
  // a member with a connection still open, as a hub refuses a second
  // process of one service. The member then dials again, and what it sent
  // on its ended connection is routed before anything from the next one.
  void refuseDuplicateNames() { refuseDuplicateNames_ = true; }

  std::uint16_t port() const;
  // ws://127.0.0.1:PORT/ws (the address listened on).
  std::string busURL() const;

  // The REST side. A test may replace answers (before listen()) and read the
  // requests; the thread-messages answer is the hub's own.
  FakeRest& rest() { return rest_; }

  // The stored envelopes of a thread, oldest first, each as encoded JSON.
  std::vector<std::string> threadMessages(std::string_view thread) const;

  // Faults for tests, on the connection that the log names cN; each is
  // false when that connection is not open.
  //
  // Ends the connection from the hub's side: the member reads the end of the
  // stream, and what it wrote before it closes its end is still read (also
  // after stallReading) and routed.
  bool endConnection(int connection);
  // Stops reading the connection once the message being read is whole: the
  // member's writes back up while the hub still sends to it.
  bool stallReading(int connection);

 private:
  struct Bus;
  std::shared_ptr<Bus> bus_;
  FakeRest rest_;
  std::string host_;
  bool refuseDuplicateNames_ = false;
  // Declared last: destroyed first, so no callback outlives what it uses.
  std::unique_ptr<FakeHub> hub_;
};

}  // namespace testkit
