// A plain HTTP client for tests of the service's own HTTP endpoints: raw
// bytes over a blocking loopback socket, every wait bounded, so a test can
// send what a real client would not (an oversized request, nothing at all).
//
//   std::optional<HttpAnswer> got = testsupport::httpGet(port, "/metrics");
//   std::string raw = testsupport::sendAndRead(port, "GET / HTTP/1.1\r\n\r\n");
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// A connected socket to 127.0.0.1:port whose reads and writes give up after
// `bound`; -1 when the connection fails.
inline int connectLoopback(std::uint16_t port, std::chrono::milliseconds bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(bound.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((bound.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the peer sent until it closed (or reset) the connection; nullopt
// when it did not close within the socket's bound of the last byte.
inline std::optional<std::string> readToClose(int fd) {
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return got;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return got;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sends `request` and reads the answer until the server closes; nullopt
// when the connection cannot be made or the server keeps it open past
// `bound`.
inline std::optional<std::string> sendAndRead(
    std::uint16_t port, std::string_view request,
    std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const int fd = connectLoopback(port, bound);
  if (fd < 0) return std::nullopt;
  // A server that closes at once makes the send fail; what it said, if
  // anything, is still read.
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::optional<std::string> answer = readToClose(fd);
  ::close(fd);
  return answer;
}

struct HttpAnswer {
  unsigned status = 0;
  std::string head;  // the status line and the header fields
  std::string body;
};

// Splits one whole answer read to the connection's close.
inline std::optional<HttpAnswer> parseAnswer(const std::string& raw) {
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) return std::nullopt;
  return HttpAnswer{static_cast<unsigned>(std::stoul(raw.substr(9, 3))), raw.substr(0, headEnd),
                    raw.substr(headEnd + 4)};
}

inline std::optional<HttpAnswer> httpGet(std::uint16_t port, std::string_view target) {
  const std::optional<std::string> raw =
      sendAndRead(port, std::string("GET ") + std::string(target) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (!raw) return std::nullopt;
  return parseAnswer(*raw);
}

}  // namespace testsupport
