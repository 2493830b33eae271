// libsodium, opened the first time a secret or a stored byte value needs it, so that commands
// without either never load it.
#pragma once

#include <sodium.h>

namespace wctp {

/// The libsodium functions the platform calls, bound by name from the library.
struct SodiumLibrary {
  decltype(&::crypto_secretbox_keygen) secretboxKeygen = nullptr;
  decltype(&::crypto_secretbox_easy) secretboxEasy = nullptr;
  decltype(&::crypto_secretbox_open_easy) secretboxOpenEasy = nullptr;
  decltype(&::randombytes_buf) randomBytes = nullptr;
  decltype(&::sodium_bin2base64) bin2base64 = nullptr;
  decltype(&::sodium_base642bin) base642bin = nullptr;
  decltype(&::sodium_version_string) versionString = nullptr;
  decltype(&::crypto_pwhash_str) pwhashStr = nullptr;
  decltype(&::crypto_pwhash_str_verify) pwhashStrVerify = nullptr;
  decltype(&::crypto_generichash) genericHash = nullptr;

  /// The library, opened and initialised once for the process; throws wctp::Error when it cannot
  /// be opened, lacks a function or fails to initialise, and a later call tries again.
  static const SodiumLibrary& get();
};

}  // namespace wctp
