// Security codes kept as libsodium password hashes (Argon2id, crypto_pwhash_str): a stored hash
// tells whether a code is the right one and cannot give the code back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wctp {

/// What making (and so checking) one hash costs.
struct PasswordHashCost {
  unsigned long long operations;
  std::size_t memoryBytes;
};

/// The cost libsodium calls interactive: 64 MiB and a fraction of a second.
PasswordHashCost interactiveHashCost();

/// The hash of code ("$argon2id$v=19$..."), with its cost and salt in it; throws wctp::Error
/// when libsodium cannot be loaded or cannot make it (too little memory).
std::string hashPassword(std::string_view code, PasswordHashCost cost = interactiveHashCost());
/// True when hash was made of code; false for another code or a text that is no such hash.
/// Takes the time and memory that the hash's cost says.
bool verifyPassword(const std::string& hash, std::string_view code);
/// True when text has the form of a hash that verifyPassword reads.
bool isPasswordHash(std::string_view text);

/// The BLAKE2b digest of bytes, size bytes long (16 to 64), keyed with key (empty: unkeyed; at
/// most 64 bytes).
std::string blake2b(std::string_view bytes, std::size_t size, std::string_view key = {});

}  // namespace wctp
