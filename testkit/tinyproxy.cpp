/*
 * Runs tinyproxy as a child process on a loopback port and counts CONNECT requests by reading the
 * log it writes. start() prepares a temporary directory with a hosts file and a configuration,
 * launches the proxy in its own mount namespace and polls the port until a connection succeeds.
 * The object holds the process id, port and directory, and fills them in as it goes, so an early
 * return from start() leaves the destructor to undo what was done so far.
 */
#include "testkit/tinyproxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/base/strings.hpp"

extern char** environ;

namespace testkit {

namespace {

using namespace std::chrono_literals;

// Runs a program with its output sent to `outputFile`; returns its pid.
tv::Result<pid_t> spawn(const std::vector<std::string>& arguments, const std::string& outputFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order they were added, so stdout is already the output file when stderr
  // is made a copy of it, and both share one file offset.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  // The pointers borrow from arguments, which outlives the call. The cast is needed because the
  // argument array is declared with char*; the list must end in a null pointer.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Covers only a failure to launch. A program that starts and then fails shows it in its exit
  // status.
  if (failed != 0) return tv::fail(tv::concat("tinyproxy: cannot start ", arguments[0]));
  return pid;
}

// Returns the raw wait status: 0 for a clean exit, 256 for exit code 1. A signal that interrupts
// the wait only repeats it.
int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A port nobody listens on right now; the proxy takes it a moment later.
tv::Result<std::uint16_t> freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tv::fail("tinyproxy: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still zero, so bind lets the system pick one and getsockname reads it
  // back. The socket never listens, and closing it frees the port for the proxy.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return tv::fail("tinyproxy: cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Connects and hangs up without sending anything, so the polling adds no CONNECT request to the
// count of connectRequests.
bool accepting(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

std::string Tinyproxy::unavailableReason() {
  const std::string output = "/dev/null";
  auto tinyproxy = spawn({"sh", "-c", "command -v tinyproxy"}, output);
  if (!tinyproxy || waitForExit(*tinyproxy) != 0) return "tinyproxy is not installed";
  // Whether a mount namespace is allowed is found out by making one. A missing unshare program
  // gives the same reason.
  auto unshare = spawn({"unshare", "-m", "true"}, output);
  if (!unshare || waitForExit(*unshare) != 0) {
    return "no permission to make a mount namespace (unshare -m)";
  }
  return {};
}

tv::Result<std::unique_ptr<Tinyproxy>> Tinyproxy::start(
    const std::vector<std::uint16_t>& connectPorts) {
  // mkdtemp replaces the six X characters in place, so from then on pattern holds the real
  // directory name.
  std::string pattern = (std::filesystem::temp_directory_path() / "testkit-proxy-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return tv::fail("tinyproxy: cannot make a temporary directory");
  }
  // The constructor is private, which rules out make_unique. directory_ is set before the next
  // step that can fail, so the destructor removes the right directory.
  std::unique_ptr<Tinyproxy> proxy(new Tinyproxy());
  proxy->directory_ = pattern;
  auto port = freePort();
  if (!port) return tv::fail(port.error());
  proxy->port_ = *port;

  const std::string hosts = pattern + "/hosts";
  const std::string config = pattern + "/tinyproxy.conf";
  // The temporary stream closes at the end of the statement, and the block below closes the
  // configuration, so both files are complete before the child reads them.
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 hub.test\n";
  {
    std::ofstream out(config);
    // No log file is configured, so the log goes to stdout, which spawn sends to tinyproxy.log.
    // The level has to keep request lines in, as connectRequests counts them.
    out << "Port " << proxy->port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n"
        << "LogLevel Connect\n";
    for (std::uint16_t allowed : connectPorts) out << "ConnectPort " << allowed << "\n";
  }
  // The bind mount hides /etc/hosts inside the new namespace only. exec replaces the shell, so pid
  // is that of tinyproxy itself and SIGTERM reaches it; -d keeps it in the foreground for the same
  // reason.
  auto pid =
      spawn({"unshare", "-m", "sh", "-c",
             tv::concat("mount --bind ", hosts, " /etc/hosts && exec tinyproxy -d -c ", config)},
            pattern + "/tinyproxy.log");
  if (!pid) return tv::fail(pid.error());
  proxy->pid_ = *pid;

  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (!accepting(proxy->port_)) {
    int status = 0;
    // Notices a child that has ended, for example on a refused mount, without waiting out the 10
    // s. It is reaped by this call, so pid_ is cleared to keep the destructor from signalling a
    // number that may belong to another process by then.
    if (::waitpid(proxy->pid_, &status, WNOHANG) == proxy->pid_) {
      proxy->pid_ = -1;
      return tv::fail("tinyproxy: the proxy exited at start");
    }
    if (std::chrono::steady_clock::now() > bound) {
      return tv::fail("tinyproxy: the proxy did not listen within 10 s");
    }
    std::this_thread::sleep_for(20ms);
  }
  return proxy;
}

Tinyproxy::~Tinyproxy() {
  // The check matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto bound = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    // Zero means still running. After 5 s SIGKILL follows, and the blocking wait then reaps the
    // child so that no zombie is left.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > bound) {
        ::kill(pid_, SIGKILL);
        waitForExit(pid_);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string Tinyproxy::url() const {
  return tv::concat("http://127.0.0.1:", port_);
}

// Reads the whole log anew on each call; a log that cannot be opened counts as 0. For hub.test the
// text sought is ": CONNECT hub.test:", whose ends keep my.hub.test and hub.test.example from
// matching.
int Tinyproxy::connectRequests(std::string_view host) const {
  std::ifstream log(directory_ + "/tinyproxy.log");
  const std::string wanted = host.empty() ? ": CONNECT " : tv::concat(": CONNECT ", host, ":");
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("Request (file descriptor") != std::string::npos &&
        line.find(wanted) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

}  // namespace testkit
