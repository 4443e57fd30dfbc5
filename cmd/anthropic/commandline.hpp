// The service's command line: the one option it takes, -config PATH, in the
// forms -config PATH, -config=PATH and the same with two dashes.
//
//   std::variant<CommandLine, CommandLineExit> parsed = parseCommandLine(argc, argv);
//   if (auto* early = std::get_if<CommandLineExit>(&parsed)) { /* write early->message, end */ }
//
// Parsing has no side effect: what goes to standard error is in the result.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace anthropic {

inline constexpr std::string_view kDefaultConfigPath = "services/anthropic/config.yml";

struct CommandLine {
  std::string configPath{kDefaultConfigPath};
};

// The process ends at once: status 0 after -h or -help with the usage as
// the message, status 2 for a bad command line with the problem and the
// usage.
struct CommandLineExit {
  int status = 0;
  std::string message;
};

// Options start with one or two dashes and take their value after "=" or as
// the next argument. Parsing stops at the first argument that is not an
// option ("-" alone is not one) or after a bare "--"; the rest is ignored.
// argv[0] names the program in the usage; argv may end early with a null.
[[nodiscard]] std::variant<CommandLine, CommandLineExit> parseCommandLine(int argc,
                                                                          const char* const* argv);

}  // namespace anthropic
