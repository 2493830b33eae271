// Strict Base64 (standard alphabet, "=" padding) on libsodium's helpers, for stored values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wctp {

/// The Base64 form of bytes.
std::string encodeBase64(std::string_view bytes);
/// The bytes of text, or nullopt unless all of text is well-formed Base64.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace wctp
