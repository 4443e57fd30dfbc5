// Whether the name localhost leads to the test servers here. It resolves
// through the system's host files (/etc/hosts), which a container or a
// sandbox may lack; a test whose point is a connection by name skips there.
//
//   if (std::string reason = testsupport::localhostUnavailableReason(); !reason.empty()) {
//     GTEST_SKIP() << "localhost does not resolve here: " << reason;
//   }
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace testsupport {

// Empty when localhost resolves to 127.0.0.1, where the test servers
// listen; otherwise what the resolver said.
inline std::string localhostUnavailableReason() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int status = ::getaddrinfo("localhost", nullptr, &hints, &found); status != 0) {
    return ::gai_strerror(status);
  }
  bool loopback = false;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (address->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) loopback = true;
  }
  ::freeaddrinfo(found);
  return loopback ? std::string() : std::string("it does not resolve to 127.0.0.1");
}

}  // namespace testsupport
