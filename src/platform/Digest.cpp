/*
 * Hashes the bytes without a key through libsodium and returns the digest as hexadecimal text.
 */
#include "platform/Digest.h"

#include <sodium.h>

#include <array>

namespace wctp {

std::string digestHex(std::string_view bytes) {
  std::array<unsigned char, 16> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                     0);
  // 16 bytes give 32 digits, and sodium_bin2hex also writes a terminating zero, hence 33; pop_back
  // removes it.
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

}  // namespace wctp
