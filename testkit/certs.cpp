/*
 * Builds a small certificate hierarchy with OpenSSL and writes it as PEM files into a fresh
 * temporary directory. Certificates are made and signed in memory first, authorities before the
 * servers they sign, and only then written out. Each step returns a Result, and the first failure
 * ends the whole creation. The object owns the directory, so destroying it removes the files,
 * while the authorities' private keys are never written and go when creation returns.
 */
#include "testkit/certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>

#include "lib/base/strings.hpp"

namespace testkit {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Kept as a pair because signing another certificate needs both: the subject name from `cert` and
// the private key from `key`.
struct Issued {
  Key key;
  Cert cert;
};

tv::Error sslError(std::string_view what) {
  return tv::Error(tv::concat("certificates: ", what, " failed"));
}

tv::Result<void> addExtension(X509* cert, X509V3_CTX& context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return tv::fail(sslError(tv::concat("extension ", value)));
  const int added = X509_add_ext(cert, extension, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(extension);
  if (added != 1) return tv::fail(sslError("adding an extension"));
  return {};
}

// A certificate for `commonName`: a CA when `alternativeNames` is empty,
// else a server certificate for those names. Self-signed when `issuer` is
// null.
tv::Result<Issued> issue(const char* commonName, const char* alternativeNames, const Issued* issuer,
                         long serial) {
  Issued made{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
  if (!made.key || !made.cert) return tv::fail(sslError("key generation"));
  X509* cert = made.cert.get();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past keeps the certificate valid for a peer whose clock runs a little
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  // The key must be in place before the extensions are made, since the subject key identifier
  // "hash" is computed from it.
  X509_set_pubkey(cert, made.key.get());
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("testkit"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert.get() : cert;
  EVP_PKEY* issuerKey = issuer ? issuer->key.get() : made.key.get();
  // The subject has to be complete by now: a self-signed certificate copies its own subject as
  // issuer name.
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The extension code reads the issuer and subject certificates from this context to work out the
  // key identifiers.
  X509V3_set_ctx(&context, issuerCert, cert, nullptr, nullptr, 0);
  struct Extension {
    int nid;
    const char* value;
  };
  const Extension authorityExtensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,cRLSign"},
      {NID_subject_key_identifier, "hash"},
  };
  // "keyid:always" copies the issuer's subject key identifier and fails if there is none, which is
  // why the authority list above includes one. For an authority this array holds a null name list,
  // but the choice below then leaves it unread.
  const Extension serverExtensions[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, alternativeNames},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  const std::span<const Extension> extensions =
      alternativeNames == nullptr ? std::span<const Extension>(authorityExtensions)
                                  : std::span<const Extension>(serverExtensions);
  for (const Extension& extension : extensions) {
    if (auto added = addExtension(cert, context, extension.nid, extension.value); !added) {
      return tv::fail(added.error());
    }
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above. The call returns the signature's size, or 0 on failure.
  if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) return tv::fail(sslError("signing"));
  return made;
}

tv::Result<void> writeCertificate(const std::string& path, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return tv::fail(tv::concat("certificates: cannot write ", path));
  const int written = PEM_write_X509(file, cert);
  std::fclose(file);
  if (written != 1) return tv::fail(sslError("writing a certificate"));
  return {};
}

tv::Result<void> writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return tv::fail(tv::concat("certificates: cannot write ", path));
  // With no cipher and no passphrase the key is written unencrypted, so a server can load it
  // without a prompt.
  const int written = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
  if (written != 1) return tv::fail(sslError("writing a key"));
  return {};
}

tv::Result<TlsFiles> writeServer(const std::string& directory, const char* stem,
                                 const Issued& server) {
  // Stem "server" gives server.pem and server.key. The chain file holds the server certificate
  // alone, so a client must get the authority from elsewhere.
  TlsFiles files{tv::concat(directory, '/', stem, ".pem"),
                 tv::concat(directory, '/', stem, ".key")};
  if (auto done = writeCertificate(files.certificateChainFile, server.cert.get()); !done) {
    return tv::fail(done.error());
  }
  if (auto done = writeKey(files.privateKeyFile, server.key.get()); !done) {
    return tv::fail(done.error());
  }
  return files;
}

}  // namespace

tv::Result<std::unique_ptr<TestCertificates>> TestCertificates::create() {
  std::string pattern = (std::filesystem::temp_directory_path() / "testkit-certs-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
  // holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return tv::fail("certificates: cannot make a temporary directory");
  }
  // The object takes over the directory before anything else can fail, so each early return below
  // also removes it. Plain new is used because make_unique cannot reach the private constructor.
  std::unique_ptr<TestCertificates> made(new TestCertificates());
  made->directory_ = pattern;

  // Clients that connect by address match it against IP entries, not DNS ones, hence the separate
  // entry for 127.0.0.1.
  constexpr const char* kServerNames = "DNS:localhost,DNS:hub.test,IP:127.0.0.1";
  auto trustedCa = issue("testkit trusted CA", nullptr, nullptr, 1);
  if (!trustedCa) return tv::fail(trustedCa.error());
  auto untrustedCa = issue("testkit untrusted CA", nullptr, nullptr, 2);
  if (!untrustedCa) return tv::fail(untrustedCa.error());
  auto server = issue("hub.test", kServerNames, &*trustedCa, 3);
  if (!server) return tv::fail(server.error());
  // The names equal those of `server`, so a client that checks certificates can refuse this one
  // over its issuer but not over its name. The next one is the reverse: good issuer, different
  // name.
  auto untrustedServer = issue("hub.test", kServerNames, &*untrustedCa, 4);
  if (!untrustedServer) return tv::fail(untrustedServer.error());
  auto otherNameServer = issue("elsewhere.test", "DNS:elsewhere.test", &*trustedCa, 5);
  if (!otherNameServer) return tv::fail(otherNameServer.error());

  made->trustedCaFile_ = tv::concat(made->directory_, "/trusted-ca.pem");
  if (auto done = writeCertificate(made->trustedCaFile_, trustedCa->cert.get()); !done) {
    return tv::fail(done.error());
  }
  auto serverFiles = writeServer(made->directory_, "server", *server);
  if (!serverFiles) return tv::fail(serverFiles.error());
  made->server_ = *serverFiles;
  auto untrustedFiles = writeServer(made->directory_, "untrusted-server", *untrustedServer);
  if (!untrustedFiles) return tv::fail(untrustedFiles.error());
  made->untrustedServer_ = *untrustedFiles;
  auto otherNameFiles = writeServer(made->directory_, "other-name-server", *otherNameServer);
  if (!otherNameFiles) return tv::fail(otherNameFiles.error());
  made->otherNameServer_ = *otherNameFiles;
  return made;
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  // The overload with an error code reports a failed removal there instead of throwing a
  // filesystem error, which must not leave a destructor.
  std::filesystem::remove_all(directory_, ignored);
}

}  // namespace testkit
