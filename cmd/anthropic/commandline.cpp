/*
 * Walks the arguments once from left to right and returns either the settings or an early exit
 * carrying its status and text. The first bad option or help request ends the walk, so later
 * arguments are not looked at.
 */
#include "cmd/anthropic/commandline.hpp"

#include <optional>

#include "lib/base/strings.hpp"

namespace anthropic {

namespace {

std::string programName(int argc, const char* const* argv) {
  if (argc < 1 || argv[0] == nullptr || *argv[0] == '\0') return "anthropic";
  const std::string_view invoked = argv[0];
  const std::size_t slash = invoked.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? invoked : invoked.substr(slash + 1);
  // A path ending in a slash has an empty last part, so "bin/" is shown whole while
  // "/opt/bin/relay" is shown as "relay".
  return std::string(base.empty() ? invoked : base);
}

std::string usage(std::string_view program) {
  return tv::concat("Usage of ", program,
                    ":\n"
                    "  -config string\n"
                    "    \tpath to anthropic config YAML (default \"",
                    kDefaultConfigPath, "\")\n");
}

CommandLineExit badCommandLine(std::string_view program, std::string_view problem) {
  return CommandLineExit{.status = 2, .message = tv::concat(problem, "\n", usage(program))};
}

}  // namespace

std::variant<CommandLine, CommandLineExit> parseCommandLine(int argc, const char* const* argv) {
  const std::string program = programName(argc, argv);
  CommandLine line;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const std::string_view argument = argv[i];
    if (argument.size() < 2 || argument[0] != '-') break;
    std::size_t dashes = 1;
    if (argument[1] == '-') {
      if (argument.size() == 2) break;
      dashes = 2;
    }
    std::string_view name = argument.substr(dashes);
    // Rejects "---config" and "-=x", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return badCommandLine(program, tv::concat("bad flag syntax: ", argument));
    }
    std::optional<std::string_view> value;
    // Splits at the first "=" only, so -config=a=b gives the path "a=b". A present but empty
    // value, as in "-config=", still counts as given and does not consume the next argument.
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name != "config") {
      if (name == "h" || name == "help")
        return CommandLineExit{.status = 0, .message = usage(program)};
      return badCommandLine(program, tv::concat("flag provided but not defined: -", name));
    }
    if (!value) {
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        return badCommandLine(program, "flag needs an argument: -config");
      }
      // Advancing i keeps the loop from reading the value as an option; the value is taken even
      // when it starts with a dash.
      value = argv[++i];
    }
    // A repeated option overwrites the earlier one, so the last path wins.
    line.configPath = std::string(*value);
  }
  return line;
}

}  // namespace anthropic
