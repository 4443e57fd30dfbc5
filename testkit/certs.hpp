// Certificates made at test time: a CA the test trusts, a server certificate
// it signs for 127.0.0.1, localhost and hub.test, a second CA nobody trusts
// with a server certificate for the same names, and a certificate from the
// trusted CA that names another host only. The files live in a temporary
// directory that goes with the object.
//
//   auto certs = testkit::TestCertificates::create();
//   ::setenv("SSL_CERT_FILE", (*certs)->trustedCaFile().c_str(), 1);  // before the first TLS use
//   testkit::Server server((*certs)->server());
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.hpp"
#include "testkit/server.hpp"

namespace testkit {

class TestCertificates {
 public:
  [[nodiscard]] static tv::Result<std::unique_ptr<TestCertificates>> create();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // PEM file of the CA to trust (point SSL_CERT_FILE at it).
  const std::string& trustedCaFile() const { return trustedCaFile_; }
  // Signed by the trusted CA for 127.0.0.1, localhost and hub.test.
  const TlsFiles& server() const { return server_; }
  // Signed by a CA that is not trusted, for the same names.
  const TlsFiles& untrustedServer() const { return untrustedServer_; }
  // Signed by the trusted CA for elsewhere.test only.
  const TlsFiles& otherNameServer() const { return otherNameServer_; }

 private:
  TestCertificates() = default;
  std::string directory_;
  std::string trustedCaFile_;
  TlsFiles server_;
  TlsFiles untrustedServer_;
  TlsFiles otherNameServer_;
};

}  // namespace testkit
