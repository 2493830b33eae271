#include "Digest.h"

#include <openssl/evp.h>

#include <array>

#include "wctp/Types.h"

namespace wctp::cli {

// SHA-256 from libcrypto, which the transfer loads anyway, cut to its first 16 bytes: enough to
// tell documents and identities apart without loading another library for it.
std::string digestHex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw Error(errc::InvalidCall, "Cannot compute a SHA-256 digest");
  constexpr std::size_t Kept = 16;
  constexpr char Hex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(Kept * 2);
  for (std::size_t i = 0; i < Kept; ++i) {
    hex += Hex[digest[i] >> 4];
    hex += Hex[digest[i] & 15];
  }
  return hex;
}

}  // namespace wctp::cli
