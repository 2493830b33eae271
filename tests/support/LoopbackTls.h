// A self-signed certificate for loopback https servers. TLS needs the test support built with
// OpenSSL (WCTP_TEST_HAVE_OPENSSL, linking OpenSSL::SSL); without it loopbackTlsAvailable() is
// false and the other calls throw, so https tests skip themselves.
#pragma once

#include <filesystem>
#include <string>

namespace wctp::testing {

/// A certificate and its private key, both in PEM.
struct LoopbackTls {
  std::string certificatePem;
  std::string privateKeyPem;
};

/// True when loopback servers can speak TLS.
bool loopbackTlsAvailable();

/// A fresh self-signed certificate for 127.0.0.1 and localhost, valid for a day.
LoopbackTls makeLoopbackCertificate();

/// A fresh test certificate authority (a self-signed CA certificate), valid for a day.
LoopbackTls makeTestCa(const std::string& commonName = "wctp test CA");

/// A certificate signed by ca for altNames (in OpenSSL's form: "IP:127.0.0.1,DNS:localhost"),
/// fit for a server and a client, valid for a day.
LoopbackTls issueCertificate(const LoopbackTls& ca, const std::string& commonName,
                             const std::string& altNames = "IP:127.0.0.1,DNS:localhost");

/// The private key of tls in PEM, encrypted with passphrase (AES-256-CBC).
std::string encryptedKeyPem(const LoopbackTls& tls, const std::string& passphrase);

/// A test CA with a gateway certificate and a client certificate it issued, and a second CA that
/// issued neither, written as PEM files into a directory.
struct TestPki {
  explicit TestPki(const std::filesystem::path& directory);

  LoopbackTls ca, gateway, client, otherCa;
  std::filesystem::path caFile;            ///< the CA's certificate
  std::filesystem::path caDirectory;       ///< a directory holding caFile's certificate
  std::filesystem::path otherCaFile;       ///< the other CA's certificate
  std::filesystem::path clientCertFile;    ///< the client certificate
  std::filesystem::path clientKeyFile;     ///< its key in the clear
  std::filesystem::path encryptedKeyFile;  ///< its key under passphrase
  std::filesystem::path strangerKeyFile;   ///< a key that matches no certificate here
  std::string passphrase = "correct horse";
};

}  // namespace wctp::testing
