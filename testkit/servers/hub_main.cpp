// The development hub as a program, for `make run` and for trying the
// service by hand:
//
//   build/testkit/hub --listen 127.0.0.1:8080
//
// Once it listens it prints "hub: listening on ws://HOST:PORT/ws" on standard
// output; connections, subscriptions and stored messages are logged on
// standard error. It stops on SIGINT or SIGTERM with status 0. A bad command
// line ends it with status 2, an address it cannot listen on (a port already
// taken) with one line and status 1.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"
#include "testkit/servers/devhub.hpp"

namespace {

using boost::asio::ip::tcp;

constexpr std::string_view kUsage =
    "usage: hub [--listen HOST:PORT]\n"
    "  --listen HOST:PORT  the address of the bus (/ws) and the REST API"
    " (default 127.0.0.1:8080; port 0 picks a free one)\n";

// HOST:PORT with HOST an IP address, or none.
std::optional<tcp::endpoint> parseAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text.substr(0, colon)), ec);
  const std::string_view digits = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec || digits.empty() || parsed != std::errc() || end != digits.data() + digits.size() ||
      port > 65535) {
    return std::nullopt;
  }
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

// The address to listen on, or the exit status when the process must end.
std::variant<tcp::endpoint, int> parseCommandLine(int argc, char** argv) {
  tcp::endpoint listenAt(boost::asio::ip::address_v4::loopback(), 8080);
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "-h" || argument == "-help" || argument == "--help") {
      tv::writeAll(STDOUT_FILENO, kUsage);
      return 0;
    }
    std::optional<std::string_view> value;
    if (argument.starts_with("--listen=") || argument.starts_with("-listen=")) {
      value = argument.substr(argument.find('=') + 1);
    } else if ((argument == "--listen" || argument == "-listen") && i + 1 < argc) {
      value = argv[++i];
    } else {
      tv::writeAll(STDERR_FILENO, tv::concat("hub: bad argument: ", argument, "\n", kUsage));
      return 2;
    }
    const std::optional<tcp::endpoint> parsed = parseAddress(*value);
    if (!parsed) {
      tv::writeAll(STDERR_FILENO, tv::concat("hub: --listen wants HOST:PORT, got ", *value, "\n"));
      return 2;
    }
    listenAt = *parsed;
  }
  return listenAt;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parseCommandLine(argc, argv);
  if (const int* exitStatus = std::get_if<int>(&parsed)) return *exitStatus;

  // Blocked before the hub's thread starts, so that only sigwait below takes
  // them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  testkit::DevHub hub([](std::string_view line) { tv::logLine(line); });
  if (tv::Result<void> listening = hub.listen(std::get<tcp::endpoint>(parsed)); !listening) {
    tv::writeAll(STDERR_FILENO, tv::concat("hub: ", listening.error().message(), "\n"));
    return 1;
  }
  tv::writeAll(STDOUT_FILENO, tv::concat("hub: listening on ", hub.busURL(), "\n"));

  int received = 0;
  sigwait(&stopSignals, &received);
  return 0;
}
