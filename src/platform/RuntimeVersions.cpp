#include "wctp/Version.h"

#include <curl/curl.h>

#include "platform/SodiumLibrary.h"
#include "wctp/Types.h"

namespace wctp {

std::vector<std::pair<std::string, std::string>> RuntimeVersions() {
  std::vector<std::pair<std::string, std::string>> versions;
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  versions.emplace_back("libcurl", curl->version);
  // libcurl names its TLS library as "OpenSSL/3.0.11".
  const std::string tls = curl->ssl_version ? curl->ssl_version : "";
  const auto slash = tls.find('/');
  if (tls.empty()) {
    versions.emplace_back("TLS", "none");
  } else if (slash == std::string::npos) {
    versions.emplace_back(tls, "");
  } else {
    versions.emplace_back(tls.substr(0, slash), tls.substr(slash + 1));
  }
  // Asking for it loads libsodium, which the program otherwise opens only for a secret.
  try {
    versions.emplace_back("libsodium", SodiumLibrary::get().versionString());
  } catch (const Error& e) {
    versions.emplace_back("libsodium", std::string("not available: ") + e.what());
  }
  return versions;
}

}  // namespace wctp
