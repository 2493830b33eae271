// The Base64 codec of transparent data (RFC 4648, standard alphabet, "=" padding).
#pragma once

#include <string_view>

#include "wctp/Export.h"
#include "wctp/Types.h"

namespace wctp {

/// Appends the Base64 form of bytes to out, without line breaks; any size.
WCTP_API void Base64Encode(const ByteArray& bytes, Text& out);

/// Decodes t into out, dropping every character outside the alphabet (padding included).
/// Fails with error 9 when fewer than two significant characters remain (out untouched) or one
/// is left over after the complete groups (out holds the bytes of those groups).
WCTP_API void Base64Decode(std::string_view t, ByteArray& out);

}  // namespace wctp
