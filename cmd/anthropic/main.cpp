// The process entry: reads the command line, loads the configuration, logs
// the start, runs the service until the first SIGINT or SIGTERM, logs the
// stop. Exit status 0 after that stop, 1 when the configuration cannot be
// loaded or the service cannot be assembled, 2 for a bad command line.
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cmd/anthropic/cleartext.hpp"
#include "cmd/anthropic/commandline.hpp"
#include "cmd/anthropic/config.hpp"
#include "cmd/anthropic/service.hpp"
#include "lib/base/context.hpp"
#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"

namespace net = boost::asio;

namespace anthropic {

namespace {

// Writes text to standard error as it is, without the log's date prefix:
// the command line's errors and usage are not log lines.
void writeStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The running state: assembles the service under the process context and
// runs it on this task until that context ends and its turns have ended. A
// failure is the assembly's and ends the process with status 1. Should a
// turn outlive the service's limit for their end, the service is left to
// the process's exit rather than freed under it.
net::awaitable<tv::Result<void>> runService(tv::Context processContext, Config cfg,
                                            std::unique_ptr<service>& holder) {
  tv::Result<std::unique_ptr<service>> assembled =
      co_await newService(processContext, std::move(cfg));
  if (!assembled) co_return tv::fail(std::move(assembled.error()));
  holder = std::move(*assembled);
  if (!co_await holder->run(processContext)) {
    tv::logLine("anthropic: turns still running at the stop are left to the exit");
    (void)holder.release();
  }
  co_return tv::Result<void>{};
}

std::string exceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

int runProcess(const CommandLine& line) {
  tv::Result<Config> cfg = loadConfig(line.configPath);
  if (!cfg) {
    tv::logLine(tv::concat("anthropic: config: ", cfg.error().message()));
    return 1;
  }
  tv::logLine(tv::concat("anthropic: starting \xe2\x80\x94 name=", cfg->Name));
  for (const std::string& warning : cleartextWarnings(*cfg, std::getenv("ANTHROPIC_BASE_URL"))) {
    tv::logLine(tv::concat("anthropic: ", warning));
  }

  net::io_context io;
  const tv::Context processContext = tv::Context::background(io.get_executor()).withCancel();

  // Destroyed before the loop; every turn has ended by then.
  std::unique_ptr<service> running;

  // From here on SIGINT and SIGTERM stop the service instead of the
  // process: the running turns tell their threads (bounded by the service's
  // stop), then the process context ends. The set stays installed, without
  // a new wait, until the stop line is written, so that later signals are
  // held and change nothing.
  net::signal_set signals(io);
  boost::system::error_code hookError;
  signals.add(SIGINT, hookError);
  if (!hookError) signals.add(SIGTERM, hookError);
  if (hookError) {
    tv::logLine(tv::concat("anthropic: hook signals: ", hookError.message()));
    return 1;
  }
  signals.async_wait([&io, &running, processContext](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (!running) {
      processContext.cancel();
      return;
    }
    // The context ends however the service's stop ends.
    net::co_spawn(io, running->stop(),
                  [processContext](const std::exception_ptr&) { processContext.cancel(); });
  });
  std::optional<tv::Result<void>> outcome;
  net::co_spawn(io, runService(processContext, std::move(*cfg), running),
                [&](std::exception_ptr failure, tv::Result<void> result) {
                  if (failure) {
                    outcome = tv::fail(exceptionText(failure));
                  } else {
                    outcome = std::move(result);
                  }
                  io.stop();
                });
  try {
    io.run();
  } catch (const std::exception& e) {
    outcome = tv::fail(e.what());
  }
  if (!outcome) outcome = tv::fail("the service ended without a result");
  if (!*outcome) {
    tv::logLine(tv::concat("anthropic: ", outcome->error().message()));
    return 1;
  }

  tv::logLine("anthropic: stopped");
  // Releasing the hook gives SIGINT and SIGTERM their default handling back.
  boost::system::error_code releaseError;
  signals.clear(releaseError);
  return 0;
}

}  // namespace

}  // namespace anthropic

int main(int argc, char** argv) {
  // The keys live in this process's memory and often in its environment: no
  // core file, crash collector or other user's debugger may read them. This
  // also keeps /proc/PID/environ and /proc/PID/mem from anyone but root.
  ::prctl(PR_SET_DUMPABLE, 0);
  std::variant<anthropic::CommandLine, anthropic::CommandLineExit> parsed =
      anthropic::parseCommandLine(argc, argv);
  if (const auto* early = std::get_if<anthropic::CommandLineExit>(&parsed)) {
    anthropic::writeStandardError(early->message);
    return early->status;
  }
  return anthropic::runProcess(std::get<anthropic::CommandLine>(parsed));
}
