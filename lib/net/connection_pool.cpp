#include "lib/net/connection_pool.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace tv::net {

namespace {

// An idle HTTP connection has nothing to say: readable bytes are either the
// server's close (end of stream, a TLS alert) or stray data that would be
// mistaken for the next answer. Either way it must not carry a request.
bool quietAndOpen(HttpConnection& connection) {
  int handle = -1;
  visitTransport(connection.transport, [&](auto& stream) {
    auto& socket = boost::beast::get_lowest_layer(stream).socket();
    if (socket.is_open()) handle = socket.native_handle();
  });
  if (handle < 0) return false;
  char byte;
  const ssize_t peeked = ::recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::unique_ptr<HttpConnection> ConnectionPool::take(const std::string& origin) {
  auto found = idle_.find(origin);
  if (found == idle_.end()) return nullptr;
  auto& connections = found->second;
  const auto now = std::chrono::steady_clock::now();
  std::unique_ptr<HttpConnection> usable;
  while (!connections.empty() && !usable) {
    std::unique_ptr<HttpConnection> candidate = std::move(connections.back());
    connections.pop_back();
    if (now - candidate->idleSince < limits_.idleTimeout && quietAndOpen(*candidate)) {
      usable = std::move(candidate);
    }
    // A candidate left behind here is closed by its destructor.
  }
  if (connections.empty()) idle_.erase(found);
  if (usable) usable->reused = true;
  return usable;
}

void ConnectionPool::put(const std::string& origin, std::unique_ptr<HttpConnection> connection) {
  if (limits_.maxIdlePerOrigin == 0) return;
  connection->idleSince = std::chrono::steady_clock::now();
  auto& connections = idle_[origin];
  connections.push_back(std::move(connection));
  while (connections.size() > limits_.maxIdlePerOrigin) connections.pop_front();
}

std::size_t ConnectionPool::idleCount() const {
  std::size_t count = 0;
  for (const auto& [origin, connections] : idle_) count += connections.size();
  return count;
}

}  // namespace tv::net
