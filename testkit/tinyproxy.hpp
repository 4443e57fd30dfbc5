// A real HTTP proxy for tests: tinyproxy on 127.0.0.1, run in a mount
// namespace of its own whose /etc/hosts maps hub.test to 127.0.0.1. Only the
// proxy can resolve that name, so a client that reaches hub.test went
// through it. The proxy allows CONNECT to the given ports only and has no
// upstream.
//
//   auto proxy = testkit::Tinyproxy::start({hub.port()});
//   ::setenv("HTTP_PROXY", (*proxy)->url().c_str(), 1);
//   ... dial ws://hub.test:PORT/ws ...
//   EXPECT_EQ((*proxy)->connectRequests("hub.test"), 1);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace testkit {

class Tinyproxy {
 public:
  // Empty when the proxy can run here; otherwise why not (no tinyproxy, or
  // no permission for a mount namespace).
  static std::string unavailableReason();

  // Starts the proxy and waits until it accepts connections.
  [[nodiscard]] static tv::Result<std::unique_ptr<Tinyproxy>> start(
      const std::vector<std::uint16_t>& connectPorts);
  // Stops the proxy process and removes its files.
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::uint16_t port() const { return port_; }
  // http://127.0.0.1:PORT
  std::string url() const;
  // How many CONNECT requests the proxy logged so far, for `host` or, when
  // it is empty, for any host.
  int connectRequests(std::string_view host = {}) const;

 private:
  Tinyproxy() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string directory_;
};

}  // namespace testkit
