// wctp --version: the program's and the library's version, and those of the libraries it runs on.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wctp::cli {

/// Name and version of the program, the library, libcurl, its TLS library and libsodium.
std::vector<std::pair<std::string, std::string>> versions();

/// One "name version" line each.
std::string versionText();

}  // namespace wctp::cli
