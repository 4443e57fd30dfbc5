// The service binary run as a user runs it, for end-to-end tests: a Child
// started in a directory of its own with the test's environment. The service
// writes only to standard error, so the Child's output is its log.
//
//   testsupport::Child service(testsupport::serviceOptions({"-config", path}, dir.path()));
//   ASSERT_TRUE(service.waitForOutput("tradevane: connected"));
//   service.signal(SIGTERM);
//   EXPECT_EQ(service.waitForExit(), 0);
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/paths.hpp"
#include "testkit/fixtures/pattern.hpp"

namespace testsupport {

inline const std::string kLogPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// How to start the service binary with `arguments` in `workdir`.
inline Child::Options serviceOptions(const std::vector<std::string>& arguments,
                                     const std::filesystem::path& workdir) {
  Child::Options options{.argv = {kServiceBinary}, .workdir = workdir};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  return options;
}

// The log lines of `output` without their date prefixes, which must all be
// well formed.
inline std::vector<std::string> logLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  static const testkit::Pattern prefixed(kLogPrefix + "(.*)");
  for (std::string line; std::getline(in, line);) {
    std::optional<testkit::Pattern::Captures> match = prefixed.match(line);
    if (!match) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    lines.push_back(std::move((*match)[1]));
  }
  return lines;
}

}  // namespace testsupport
