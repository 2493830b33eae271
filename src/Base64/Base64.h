// The Base64 codec of transparent data (RFC 4648, standard alphabet, "=" padding).
#pragma once

#include <cstdint>
#include <string_view>

#include "wctp/Base64.h"
#include "wctp/Types.h"

namespace wctp {

// Base64Encode and Base64Decode are public: wctp/Base64.h.

/// The alphabet character of c (0 to 63); empty for any other value.
Text Base64EncodeChar(std::int32_t c);

/// 0 to 63 for a character of the alphabet, -1 for any other.
std::int16_t Base64DecodeChar(char c);

}  // namespace wctp
