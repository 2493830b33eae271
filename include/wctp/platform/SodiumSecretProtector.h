// Protects stored secrets with libsodium's secretbox and a key kept in a per-user file.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "wctp/platform/SecretProtector.h"

namespace wctp {

/// The protected form is Prefix followed by the Base64 of nonce and ciphertext. The key file
/// (32 random bytes, mode 0600) is created by the first Protect that needs it.
class WCTP_API SodiumSecretProtector final : public SecretProtector {
 public:
  /// Marks a protected value; a stored value without it is plain text.
  static constexpr std::string_view Prefix = "wctp-secret:v1:";

  /// Keeps its key in keyFile, by default defaultKeyFile().
  explicit SodiumSecretProtector(std::filesystem::path keyFile = defaultKeyFile());
  ~SodiumSecretProtector() override;
  SodiumSecretProtector(const SodiumSecretProtector&) = delete;
  SodiumSecretProtector& operator=(const SodiumSecretProtector&) = delete;

  Text Protect(const Text& plain) const override;
  /// A value with Prefix that cannot be opened (another key, damaged) throws wctp::Error.
  SecretText Unprotect(const Text& stored) const override;

  /// $XDG_CONFIG_HOME/wctp/secret.key, or ~/.config/wctp/secret.key without it; empty when
  /// neither the variable nor a home directory is known.
  static std::filesystem::path defaultKeyFile();
  /// The file that holds the key.
  const std::filesystem::path& keyFile() const { return keyFile_; }

 private:
  class Key;
  /// The key, read from the file (created there first when create is true and it is missing).
  WCTP_LOCAL const Key& key(bool create) const;

  std::filesystem::path keyFile_;
  mutable std::unique_ptr<Key> key_;
};

}  // namespace wctp
