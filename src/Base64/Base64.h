// The Base64 codec of transparent data (RFC 4648, standard alphabet, "=" padding).
#pragma once

#include <cstdint>
#include <string_view>

#include "wctp/Types.h"

namespace wctp {

/// Appends the Base64 form of bytes to out, without line breaks; any size.
void Base64Encode(const ByteArray& bytes, Text& out);

/// The alphabet character of c (0 to 63); empty for any other value.
Text Base64EncodeChar(std::int32_t c);

/// Decodes t into out, dropping every character outside the alphabet (padding included).
/// Fails with error 9 when fewer than two significant characters remain (out untouched) or one
/// is left over after the complete groups (out holds the bytes of those groups).
void Base64Decode(std::string_view t, ByteArray& out);

/// 0 to 63 for a character of the alphabet, -1 for any other.
std::int16_t Base64DecodeChar(char c);

}  // namespace wctp
