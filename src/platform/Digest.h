// A short fingerprint of bytes, to tell whether two documents are the same.
#pragma once

#include <string>
#include <string_view>

namespace wctp {

/// The BLAKE2b digest (128 bits) of bytes, as 32 lower-case hexadecimal digits.
std::string digestHex(std::string_view bytes);

}  // namespace wctp
