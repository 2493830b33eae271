/*
 * Makes and checks password hashes and computes BLAKE2b digests through the libsodium functions
 * that SodiumLibrary loads on first use. verifyPassword passes a text on only after isPasswordHash
 * has accepted its form, and its fixed buffer relies on that check.
 */
#include "platform/PasswordHash.h"

#include <array>
#include <stdexcept>

#include "platform/SodiumLibrary.h"
#include "wctp/Types.h"

namespace wctp {

namespace {

/// crypto_pwhash_str's form: "$argon2id$" or "$argon2i$", shorter than its buffer.
constexpr std::string_view HashPrefixes[] = {"$argon2id$", "$argon2i$"};

}  // namespace

PasswordHashCost interactiveHashCost() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

std::string hashPassword(std::string_view code, PasswordHashCost cost) {
  std::array<char, crypto_pwhash_STRBYTES> hash{};
  if (SodiumLibrary::get().pwhashStr(hash.data(), code.data(), code.size(), cost.operations,
                                     cost.memoryBytes) != 0)
    throw Error(errc::InvalidCall, "the security code cannot be hashed (too little memory?)");
  // libsodium ends the hash with a zero byte, so the string stops there and not at the buffer's
  // end.
  return hash.data();
}

bool isPasswordHash(std::string_view text) {
  // Shorter than the buffer leaves room for the terminator; a zero byte inside would make
  // libsodium see only part of the text.
  if (text.size() >= crypto_pwhash_STRBYTES || text.find('\0') != std::string_view::npos)
    return false;
  for (const auto prefix : HashPrefixes)
    if (text.substr(0, prefix.size()) == prefix) return true;
  return false;
}

bool verifyPassword(const std::string& hash, std::string_view code) {
  if (!isPasswordHash(hash)) return false;
  // Zero-filled, so the copied hash is terminated whatever its length.
  std::array<char, crypto_pwhash_STRBYTES> stored{};
  hash.copy(stored.data(), hash.size());
  return SodiumLibrary::get().pwhashStrVerify(stored.data(), code.data(), code.size()) == 0;
}

std::string blake2b(std::string_view bytes, std::size_t size, std::string_view key) {
  // Checked here so that the result of genericHash needs no check below.
  if (size < crypto_generichash_BYTES_MIN || size > crypto_generichash_BYTES_MAX ||
      key.size() > crypto_generichash_KEYBYTES_MAX)
    throw std::invalid_argument("blake2b: a size or key length libsodium does not take");
  std::string digest(size, '\0');
  SodiumLibrary::get().genericHash(
      reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
      key.empty() ? nullptr : reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return digest;
}

}  // namespace wctp
