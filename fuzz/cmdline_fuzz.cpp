// Fuzz target for the service's command line. The input, split at each NUL,
// is argv (argv[0] first); an empty input is an empty argv. Checks:
// - the outcome is a command line, the usage with status 0, or one of the
//   three problems followed by the usage with status 2;
// - a config path other than the default is an argument, or what follows
//   the first "=" of one;
// - what follows a bare "--" changes nothing (unless -config waited for its
//   value, which the "--" then is);
// - the path parsed, given back as -config=PATH or --config PATH, parses to
//   itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/anthropic/commandline.hpp"
#include "fuzz/fuzz.hpp"

namespace {

using anthropic::CommandLine;
using anthropic::CommandLineExit;
using Outcome = std::variant<CommandLine, CommandLineExit>;

Outcome parse(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  return anthropic::parseCommandLine(static_cast<int>(arguments.size()), argv.data());
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.index() != b.index()) return false;
  if (const auto* line = std::get_if<CommandLine>(&a)) {
    return line->configPath == std::get<CommandLine>(b).configPath;
  }
  const auto& earlyA = std::get<CommandLineExit>(a);
  const auto& earlyB = std::get<CommandLineExit>(b);
  return earlyA.status == earlyB.status && earlyA.message == earlyB.message;
}

std::string joined(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& argument : arguments) out.append(argument).append(" | ");
  return out;
}

void checkExit(const CommandLineExit& early, const std::vector<std::string>& arguments) {
  const std::size_t usage = early.message.find("Usage of ");
  if (usage == std::string::npos || !early.message.ends_with("\")\n")) {
    fuzz::failCheck("an early exit without the usage", early.message);
  }
  if (early.status == 0) {
    if (usage != 0) fuzz::failCheck("help prints more than the usage", early.message);
    return;
  }
  const std::string_view problem = std::string_view(early.message).substr(0, usage);
  const bool known = problem == "flag needs an argument: -config\n" ||
                     problem.starts_with("bad flag syntax: -") ||
                     problem.starts_with("flag provided but not defined: -");
  if (early.status != 2 || !known) fuzz::failCheck("an unexpected exit", joined(arguments));
}

void checkPath(const CommandLine& line, const std::vector<std::string>& arguments) {
  if (line.configPath == anthropic::kDefaultConfigPath) return;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == line.configPath) return;
    const std::size_t equals = argument.find('=');
    if (equals != std::string::npos && argument.substr(equals + 1) == line.configPath) return;
  }
  fuzz::failCheck("a config path that no argument gave", line.configPath);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  if (!input.empty()) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t nul = input.find('\0', from);
      arguments.emplace_back(input.substr(from, nul - from));
      if (nul == std::string_view::npos) break;
      from = nul + 1;
    }
  }

  const Outcome outcome = parse(arguments);
  if (const auto* early = std::get_if<CommandLineExit>(&outcome)) {
    checkExit(*early, arguments);
  } else {
    checkPath(std::get<CommandLine>(outcome), arguments);
  }

  if (!arguments.empty()) {
    std::vector<std::string> extended = arguments;
    extended.insert(extended.end(), {"--", "-x", "--config=elsewhere"});
    const auto* early = std::get_if<CommandLineExit>(&outcome);
    const bool waitsForValue =
        early != nullptr && early->message.starts_with("flag needs an argument");
    if (!waitsForValue && !same(parse(extended), outcome)) {
      fuzz::failCheck("arguments after -- changed the outcome", joined(arguments));
    }
  }

  if (const auto* line = std::get_if<CommandLine>(&outcome)) {
    for (const std::vector<std::string>& given :
         {std::vector<std::string>{"anthropic", "-config=" + line->configPath},
          std::vector<std::string>{"anthropic", "--config", line->configPath}}) {
      const Outcome again = parse(given);
      const auto* reparsed = std::get_if<CommandLine>(&again);
      if (reparsed == nullptr || reparsed->configPath != line->configPath) {
        fuzz::failCheck("a config path does not parse back to itself", line->configPath);
      }
    }
  }
  return 0;
}
