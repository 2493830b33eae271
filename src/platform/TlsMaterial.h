// The CA certificates and client credentials of https requests, read and checked before a
// request goes out, so that a file that cannot serve is named before anything is posted.
#pragma once

#include <string>

#include "wctp/platform/HttpTransfer.h"

namespace wctp {

/// What the TLS settings' files hold, in PEM.
struct TlsMaterial {
  std::string caPem;          ///< every trusted certificate; empty: the system's store
  std::string clientCertPem;  ///< the client certificate; empty: none
  std::string clientKeyPem;   ///< its key, decrypted; wiped when the material goes

  TlsMaterial() = default;
  TlsMaterial(TlsMaterial&&) = default;
  TlsMaterial& operator=(TlsMaterial&&) = default;
  ~TlsMaterial();
};

/// Reads the files that settings name: caFile as a PEM bundle or a directory of PEM files, the
/// client certificate and its key (decrypted with the passphrase). Throws wctp::Error naming the
/// file when one does not exist, holds no certificate or key, or the key does not match.
TlsMaterial loadTlsMaterial(const TlsSettings& settings);

}  // namespace wctp
