// Opening connections over real loopback sockets: the socket options every
// connection carries, the race between the addresses of a host (one of which
// drops packets), a proxy variable the client cannot speak to, and a server
// that offers nothing newer than TLS 1.1.
#include "lib/net/transport.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "support/environment.hpp"
#include "support/scratch.hpp"
#include "testkit/fixtures/certs.hpp"
#include "testkit/fixtures/run_for.hpp"

namespace tv::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr auto kBound = 10s;

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// A listener whose accept queue is full and never drained: the kernel drops
// every further SYN, so a connection attempt to it neither succeeds nor
// fails, as with an address whose route leads nowhere.
class BlackHole {
 public:
  explicit BlackHole(asio::io_context& loop) : listener_(loop), filler_(loop) {
    listener_.open(tcp::v4());
    listener_.bind(loopback(0));
    listener_.listen(0);
    filler_.connect(listener_.local_endpoint());
  }
  tcp::endpoint endpoint() const { return listener_.local_endpoint(); }

 private:
  tcp::acceptor listener_;
  tcp::socket filler_;
};

int intOption(int handle, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(handle, level, name, &value, &size) != 0) return -1;
  return value;
}

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() {
    for (const char* name : testsupport::kProxyVariables) env_.unset(name);
    listener_.open(tcp::v4());
    listener_.bind(loopback(0));
    listener_.listen();
  }

  std::uint16_t listening() const { return listener_.local_endpoint().port(); }
  // A port nobody listens on: bound, then let go.
  std::uint16_t closedPort() {
    tcp::acceptor probe(loop_, loopback(0));
    return probe.local_endpoint().port();
  }

  Result<OpenedTransport> open(Target target) {
    auto opened = testkit::runFor(
        loop_, openTransport(Context::background(loop_.get_executor()), std::move(target)), kBound);
    if (!opened) return fail("the open did not end within the bound");
    return std::move(*opened);
  }

  Result<tcp::socket> connectFirst(std::vector<tcp::endpoint> addresses) {
    auto connected = testkit::runFor(loop_, internal::connectFirst(std::move(addresses)), kBound);
    if (!connected) return fail("the connection did not end within the bound");
    return std::move(*connected);
  }

  testsupport::ScopedEnv env_;
  asio::io_context loop_;
  tcp::acceptor listener_{loop_};
};

TEST_F(TransportTest, EveryConnectionKeepsItselfAliveAndSendsAtOnce) {
  Result<OpenedTransport> opened = open({"http", "127.0.0.1", std::to_string(listening())});
  ASSERT_TRUE(opened) << opened.error().message();
  const int handle = std::get<TcpStream>(opened->transport).socket().native_handle();
  EXPECT_EQ(intOption(handle, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST_F(TransportTest, AnAddressThatDropsPacketsDoesNotHoldTheOthersBack) {
  BlackHole hole(loop_);
  struct Case {
    const char* what;
    std::vector<tcp::endpoint> addresses;
    std::optional<std::uint16_t> wantPort;  // none: the connection fails
  };
  const std::uint16_t refused = closedPort();
  const Case cases[] = {
      {"silent first address", {hole.endpoint(), loopback(listening())}, listening()},
      {"refused first address", {loopback(refused), loopback(listening())}, listening()},
      {"a good first address wins at once", {loopback(listening()), hole.endpoint()}, listening()},
      {"every address refuses", {loopback(refused), loopback(refused)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<tcp::socket> socket = connectFirst(c.addresses);
    if (!c.wantPort) {
      ASSERT_FALSE(socket);
      EXPECT_NE(socket.error().message().find("refused"), std::string::npos)
          << socket.error().message();
      continue;
    }
    ASSERT_TRUE(socket) << socket.error().message();
    EXPECT_EQ(socket->remote_endpoint().port(), *c.wantPort);
  }
}

TEST_F(TransportTest, AProxyOfAnotherSchemeFailsTheOpenClearly) {
  env_.set("HTTPS_PROXY", "socks5://user:secret@127.0.0.1:1080");
  Result<OpenedTransport> opened = open({"https", "hub.test", "443"});
  ASSERT_FALSE(opened) << "the open went ahead through a proxy it cannot speak to";
  EXPECT_EQ(opened.error().message(),
            R"(HTTPS_PROXY: proxy scheme "socks5" is not supported (only http proxies are))");
}

// A TLS server, on OpenSSL directly, that speaks TLS 1.1 and nothing newer,
// at security level 0. Serves one handshake per connection until destroyed.
class Tls11OnlyServer {
 public:
  explicit Tls11OnlyServer(const testkit::TlsFiles& files) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(context_, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(context_, TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(context_, "AES128-SHA:@SECLEVEL=0");
    SSL_CTX_use_certificate_chain_file(context_, files.certificateChainFile.c_str());
    SSL_CTX_use_PrivateKey_file(context_, files.privateKeyFile.c_str(), SSL_FILETYPE_PEM);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    serving_ = std::thread([this] { serve(); });
  }
  ~Tls11OnlyServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    serving_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }

  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (true) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      SSL* session = SSL_new(context_);
      SSL_set_fd(session, connection);
      if (SSL_accept(session) == 1) SSL_shutdown(session);
      SSL_free(session);
      ::close(connection);
    }
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

// The system's OpenSSL configuration is made as lax as an operator's can be
// (TLS 1.0 and security level 0 for every context): the minimum the client
// sets itself still refuses TLS 1.1.
TEST_F(TransportTest, AServerWithoutTls12IsRefused) {
  testsupport::TempDir dir;
  env_.set("OPENSSL_CONF", dir.write("openssl.cnf",
                                     "openssl_conf = openssl_init\n"
                                     "[openssl_init]\n"
                                     "ssl_conf = ssl_section\n"
                                     "[ssl_section]\n"
                                     "system_default = system_default_section\n"
                                     "[system_default_section]\n"
                                     "MinProtocol = TLSv1\n"
                                     "CipherString = DEFAULT:@SECLEVEL=0\n"));
  tv::Result<std::unique_ptr<testkit::TestCertificates>> certs =
      testkit::TestCertificates::create();
  ASSERT_TRUE(certs) << certs.error().message();
  env_.set("SSL_CERT_FILE", (*certs)->trustedCaFile());
  Tls11OnlyServer server((*certs)->server());

  Result<OpenedTransport> opened = open({"https", "127.0.0.1", std::to_string(server.port())});
  ASSERT_FALSE(opened) << "a TLS 1.1 connection was opened";
  EXPECT_TRUE(opened.error().message().starts_with("tls handshake")) << opened.error().message();
  // The minimum is the client's own, whatever the system's configuration says.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(clientTlsContext().native_handle()), TLS1_2_VERSION);
}

}  // namespace
}  // namespace tv::net
