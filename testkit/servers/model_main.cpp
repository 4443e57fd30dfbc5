// The demo model: the fake Messages API in its demo mode, as a program for
// `make run`. It listens on 127.0.0.1, writes its address as one line on
// standard output once it listens, and stops on SIGINT or SIGTERM. It may
// play an overloaded API: refusing every call for a while from the first
// one, or counting calls against a rate limit in the answers' headers.
//
//   model --listen 127.0.0.1:0 --pace-ms 30 --context-tokens 200000
//         [--overload-seconds 20 --overload-status 529 --retry-after-ms 2000] [--rate-limit 30]
//   model: listening on http://127.0.0.1:41235
//
// Exit status 0 after a signal, 1 when it cannot listen (a port already
// taken), 2 for a bad command line.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/strings.hpp"
#include "testkit/servers/demo_model.hpp"
#include "testkit/servers/model.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage of model:\n"
    "  --listen 127.0.0.1:PORT\n"
    "    \taddress to listen on; port 0 picks a free one (default 127.0.0.1:0)\n"
    "  --pace-ms N\n"
    "    \tmilliseconds before each streamed text fragment (default 30)\n"
    "  --context-tokens N\n"
    "    \trefuse a request of more than N tokens as too long for the context (default 0: none)\n"
    "  --bytes-per-token N\n"
    "    \tthe bytes of a request counted as one token for --context-tokens (default 4)\n"
    "  --overload-seconds N\n"
    "    \trefuse every call for N seconds from the first one (default 0: none)\n"
    "  --overload-status S\n"
    "    \tthe status of those refusals: 529 overloaded or 429 rate-limited (default 529)\n"
    "  --retry-after-ms N\n"
    "    \tthe wait those refusals ask for (default: none asked)\n"
    "  --rate-limit N\n"
    "    \tanswer N calls a minute, counted down in the rate-limit headers (default 0: none)";

struct CommandLine {
  std::uint16_t port = 0;
  std::chrono::milliseconds pace{30};
  testkit::ContextLimit context;
  int overloadSeconds = 0;
  unsigned overloadStatus = 529;
  std::optional<std::chrono::milliseconds> retryAfter;
  std::size_t rateLimit = 0;
};

// Standard output is a pipe under `make run` and in tests: the address line
// is flushed at once so that a reader waiting for it gets it.
void writeLine(std::FILE* out, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

template <class Int>
std::optional<Int> parseNumber(std::string_view text) {
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> parseListen(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = address.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  return parseNumber<std::uint16_t>(address.substr(colon + 1));
}

int badCommandLine(std::string_view problem) {
  writeLine(stderr, tv::concat("model: ", problem, "\n", kUsage));
  return 2;
}

// The command line, or the exit status when the process must end at once.
std::variant<CommandLine, int> parseCommandLine(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "-h" || name == "--help") {
      writeLine(stderr, kUsage);
      return 0;
    }
    std::optional<std::string_view> value;
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name != "--listen" && name != "--pace-ms" && name != "--context-tokens" &&
        name != "--bytes-per-token" && name != "--overload-seconds" &&
        name != "--overload-status" && name != "--retry-after-ms" && name != "--rate-limit") {
      return badCommandLine(tv::concat("unknown argument ", name));
    }
    if (!value) {
      if (i + 1 >= argc) return badCommandLine(tv::concat(name, " needs a value"));
      value = argv[++i];
    }
    if (name == "--listen") {
      const std::optional<std::uint16_t> port = parseListen(*value);
      if (!port) return badCommandLine(tv::concat("--listen wants 127.0.0.1:PORT, not ", *value));
      line.port = *port;
    } else if (name == "--context-tokens" || name == "--bytes-per-token") {
      const std::optional<std::int64_t> count = parseNumber<std::int64_t>(*value);
      const bool perToken = name == "--bytes-per-token";
      if (!count || *count < (perToken ? 1 : 0)) {
        return badCommandLine(tv::concat(name, " wants a count, not ", *value));
      }
      (perToken ? line.context.bytesPerToken : line.context.tokens) = *count;
    } else if (name != "--pace-ms") {
      const std::optional<int> count = parseNumber<int>(*value);
      if (!count || *count < 0) {
        return badCommandLine(tv::concat(name, " wants a count, not ", *value));
      }
      if (name == "--overload-seconds") {
        line.overloadSeconds = *count;
      } else if (name == "--overload-status") {
        if (*count != 529 && *count != 429) {
          return badCommandLine(tv::concat("--overload-status wants 529 or 429, not ", *value));
        }
        line.overloadStatus = static_cast<unsigned>(*count);
      } else if (name == "--retry-after-ms") {
        line.retryAfter = std::chrono::milliseconds(*count);
      } else {
        line.rateLimit = static_cast<std::size_t>(*count);
      }
    } else {
      const std::optional<int> pace = parseNumber<int>(*value);
      if (!pace || *pace < 0) {
        return badCommandLine(tv::concat("--pace-ms wants a count of milliseconds, not ", *value));
      }
      line.pace = std::chrono::milliseconds(*pace);
    }
  }
  return line;
}

int run(const CommandLine& line) {
  // Blocked before the server's thread starts, so that only sigwait below
  // takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto model = testkit::FakeModel::listen(line.port);
  if (!model) {
    writeLine(stderr, tv::concat("model: ", model.error().message()));
    return 1;
  }
  (*model)->setResponder(testkit::demoResponder({.pace = line.pace}));
  (*model)->setContextLimit(line.context);
  if (line.overloadSeconds > 0) {
    (*model)->overload({.status = line.overloadStatus,
                        .duration = std::chrono::seconds(line.overloadSeconds),
                        .retryAfter = line.retryAfter,
                        .fromFirstRequest = true});
  }
  if (line.rateLimit > 0) {
    (*model)->rateLimit({.requests = line.rateLimit, .window = std::chrono::minutes(1)});
  }
  writeLine(stdout, tv::concat("model: listening on ", (*model)->baseURL()));

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  (*model)->stop();
  writeLine(stderr, "model: stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::variant<CommandLine, int> parsed = parseCommandLine(argc, argv);
  if (const int* exitStatus = std::get_if<int>(&parsed)) return *exitStatus;
  return run(std::get<CommandLine>(parsed));
}
