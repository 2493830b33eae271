// The versions of the libraries the platform runs on, as loaded (not as compiled against).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wctp {

/// Name and version of libcurl, its TLS library (OpenSSL, or whatever libcurl was built with) and
/// libsodium, in that order.
std::vector<std::pair<std::string, std::string>> runtimeVersions();

}  // namespace wctp
