// floor: the least a relay can do on this kernel between the benchmark rig's
// fake model and fake hub, to measure the service against. It speaks just
// enough of the service's protocol for the rig's checks to pass: the two
// start-up calls to the hub's REST API, the bus handshake and subscription,
// and per request the turn's touch, history, thinking signal, user message,
// model stream (with one tool round when the model asks for one), text
// fragments, assistant messages and end. relay.hpp says how little it does
// per fragment.
//
//   ../shared/bench/run burst --service "build-bench/bench/floor" --repeat 3
//
// It reads `name` and `tradevane_ws_url` from the file after -config, and
// ANTHROPIC_BASE_URL and ANTHROPIC_API_KEY from the environment; hosts are
// IPv4 addresses (or localhost). Exits 0 when the hub closes the bus or on
// SIGTERM, 1 when the start fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "bench/floor/relay.hpp"
#include "bench/floor/text.hpp"

namespace {

using floorrelay::find;
using floorrelay::npos;

// `key: value` from the configuration, quotes dropped.
std::string configValue(const std::string& text, const std::string& key, std::string fallback) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    const std::size_t first = value.find_first_not_of(" \t\"");
    const std::size_t last = value.find_last_not_of(" \t\"\r");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  }
  return fallback;
}

// scheme://host:port/path into a server; nullopt when it is not one.
std::optional<floorrelay::Server> serverOf(std::string_view url) {
  const std::size_t scheme = find(url, "://");
  if (scheme == npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string path(slash == npos ? std::string_view() : rest.substr(slash));
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t colon = authority.rfind(':');
  if (colon == npos) return std::nullopt;
  std::string host(authority.substr(0, colon));
  if (host == "localhost") host = "127.0.0.1";
  floorrelay::Server server;
  server.address.sin_family = AF_INET;
  server.address.sin_port =
      htons(static_cast<std::uint16_t>(std::atoi(authority.data() + colon + 1)));
  if (::inet_pton(AF_INET, host.c_str(), &server.address.sin_addr) != 1) return std::nullopt;
  server.host = std::string(authority);
  server.pathPrefix = std::move(path);
  return server;
}

int connectTo(const floorrelay::Server& server) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server.address), sizeof server.address) !=
      0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until an answer's header has come; its header, and in `rest` what
// came after it.
std::optional<std::string> readHeader(int fd, std::string& rest) {
  char chunk[16384];
  while (find(rest, "\r\n\r\n") == npos) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return std::nullopt;
    rest.append(chunk, static_cast<std::size_t>(got));
  }
  const std::size_t end = find(rest, "\r\n\r\n");
  std::string header = rest.substr(0, end);
  rest.erase(0, end + 4);
  return header;
}

// A GET of the start, its answer read to its declared end.
bool fetch(int fd, const floorrelay::Server& hub, std::string_view path) {
  std::string request = "GET ";
  request.append(hub.pathPrefix).append(path).append(" HTTP/1.1\r\nHost: ").append(hub.host);
  if (!sendAll(fd, request.append("\r\n\r\n"))) return false;
  std::string rest;
  const std::optional<std::string> header = readHeader(fd, rest);
  if (!header || find(*header, " 200 ") == npos) return false;
  const long length = floorrelay::declaredLength(*header);
  char chunk[16384];
  while (length >= 0 && rest.size() < static_cast<std::size_t>(length)) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    rest.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

int fail(const char* what) {
  std::fprintf(stderr, "floor: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  std::signal(SIGINT, [](int) { std::_Exit(0); });
  std::string configPath = "config.yml";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-config") == 0 || std::strcmp(argv[i], "--config") == 0) {
      configPath = argv[i + 1];
    }
  }
  std::ifstream file(configPath);
  std::stringstream text;
  text << file.rdbuf();
  floorrelay::Setup setup;
  setup.name = configValue(text.str(), "name", "anthropic");
  const std::string busURL = configValue(text.str(), "tradevane_ws_url", "ws://127.0.0.1:8080/ws");
  const char* base = std::getenv("ANTHROPIC_BASE_URL");
  const char* key = std::getenv("ANTHROPIC_API_KEY");
  setup.modelKey = key != nullptr ? key : "none";
  const std::optional<floorrelay::Server> bus = serverOf(busURL);
  const std::optional<floorrelay::Server> model =
      serverOf(base != nullptr && *base != '\0' ? base : "http://127.0.0.1:8081");
  if (!bus || !model) return fail("the bus URL or ANTHROPIC_BASE_URL is not host:port");
  setup.hub = *bus;
  setup.hub.pathPrefix.clear();  // the REST API is at the root of the bus's host
  setup.model = *model;

  // The start-up calls the service makes.
  const int rest = connectTo(setup.hub);
  if (rest < 0) return fail("connect to the hub");
  if (!fetch(rest, setup.hub, "/admin/agent-providers") ||
      !fetch(rest, setup.hub, "/admin/agent-tools")) {
    return fail("the hub's start-up calls failed");
  }
  ::close(rest);

  setup.bus = connectTo(setup.hub);
  if (setup.bus < 0) return fail("connect to the bus");
  std::string upgrade = "GET ";
  upgrade.append(bus->pathPrefix.empty() ? "/" : bus->pathPrefix)
      .append(" HTTP/1.1\r\nHost: ")
      .append(setup.hub.host)
      .append(
          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: Zmxvb3JyZWxheWtleTAwMA==\r\nSec-WebSocket-Version: 13\r\n"
          "X-Service-Name: ")
      .append(setup.name)
      .append("\r\nX-Protocol-Version: 1.1\r\n\r\n");
  if (!sendAll(setup.bus, upgrade)) return fail("write the upgrade");
  const std::optional<std::string> answer = readHeader(setup.bus, setup.busBytes);
  if (!answer || find(*answer, " 101 ") == npos) return fail("the hub refused the upgrade");

  floorrelay::Relay relay(std::move(setup));
  relay.run();
  return 0;
}
