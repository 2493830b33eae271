// A self-signed certificate for loopback https servers. TLS needs the test support built with
// OpenSSL (WCTP_TEST_HAVE_OPENSSL, linking OpenSSL::SSL); without it loopbackTlsAvailable() is
// false and the other calls throw, so https tests skip themselves.
#pragma once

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

}  // namespace wctp::testing
