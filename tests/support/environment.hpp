// Process-wide test set-up that several suites share: the proxy variables
// a test sets or clears, and trust in the test CA for the client's TLS.
//
//   ProxyVariables proxies({{"HTTPS_PROXY", "http://127.0.0.1:3128"}});  // the rest unset
//   testkit::TestCertificates& ca = testsupport::trustTestCA();
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "support/scratch.hpp"
#include "testkit/fixtures/certs.hpp"

namespace testsupport {

// The proxy variables the clients read, in both spellings.
inline constexpr const char* kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                                  "https_proxy", "NO_PROXY",   "no_proxy"};

// Sets exactly `values` among the proxy variables for one scope, the others
// unset, so the developer's own proxy settings never reach a test, and puts
// the previous environment back at the end.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::map<std::string, std::string>& values = {}) {
    for (const char* name : kProxyVariables) env_.unset(name);
    for (const auto& [name, value] : values) env_.set(name, value);
  }

 private:
  ScopedEnv env_;
};

// Test certificates whose CA the process trusts from the first call on:
// SSL_CERT_FILE names the CA, so it must be called before the process's
// first TLS use (the system's trust store is read once). The certificates
// live until the process ends.
inline testkit::TestCertificates& trustTestCA() {
  static const std::unique_ptr<testkit::TestCertificates> certificates = [] {
    auto made = testkit::TestCertificates::create();
    if (!made) {
      ADD_FAILURE() << "test certificates: " << made.error().message();
      std::abort();
    }
    ::setenv("SSL_CERT_FILE", (*made)->trustedCaFile().c_str(), 1);
    return std::move(*made);
  }();
  return *certificates;
}

// Registers trust in the test CA for a whole test program, before any test:
//   const auto* const kTrust = testsupport::trustTestCAForAllTests();
inline ::testing::Environment* trustTestCAForAllTests() {
  struct Trust : ::testing::Environment {
    void SetUp() override { trustTestCA(); }
  };
  return ::testing::AddGlobalTestEnvironment(new Trust);
}

}  // namespace testsupport
