// A short fingerprint of bytes, to tell whether two documents are the same.
#pragma once

#include <string>
#include <string_view>

namespace wctp::cli {

/// The first 128 bits of the SHA-256 digest of bytes, as 32 lower-case hexadecimal digits.
std::string digestHex(std::string_view bytes);

}  // namespace wctp::cli
