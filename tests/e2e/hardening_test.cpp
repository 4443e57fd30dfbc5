// The running service marks itself not dumpable, so that no core file, crash
// collector or debugger of its user can read the keys in its memory and its
// environment. The kernel shows the mark in /proc: the files of a process
// that is not dumpable belong to root, whoever runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include "lib/base/strings.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"
#include "support/scratch.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;
constexpr uid_t kNobody = 65534;

TEST(Service, IsNotDumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  // A hub that takes the connection and never answers holds the service in
  // its first bootstrap fetch (up to the REST client's 15 s limit).
  asio::io_context loop;
  asio::ip::tcp::acceptor silentHub(loop, {asio::ip::make_address("127.0.0.1"), 0});

  testsupport::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
  const std::string config = dir.write(
      "config.yml",
      tv::concat("tradevane_ws_url: ws://127.0.0.1:", silentHub.local_endpoint().port(), "/ws\n"));
  ::chmod(config.c_str(), 0644);

  // Run as nobody: the files of a dumpable process would then belong to nobody.
  const std::string user = tv::concat(kNobody);
  testsupport::Child service(
      {.argv = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
                testsupport::kServiceBinary, "-config", config},
       .workdir = dir.path()});
  ASSERT_TRUE(service.waitForOutput("anthropic: starting", kBound)) << service.output();

  struct stat status {};
  const std::string environment = tv::concat("/proc/", service.pid(), "/environ");
  ASSERT_EQ(::stat(environment.c_str(), &status), 0) << environment;
  std::ifstream statusFile(tv::concat("/proc/", service.pid(), "/status"));
  std::string line;
  while (std::getline(statusFile, line) && !line.starts_with("Uid:")) {
  }
  EXPECT_TRUE(line.starts_with(tv::concat("Uid:\t", kNobody, "\t"))) << "runs as: " << line;
  EXPECT_EQ(status.st_uid, 0u) << "the service is dumpable: its /proc files belong to its user";
}

}  // namespace
