/*
 * Encrypts stored secrets with a key kept in a private file, using libsodium's secretbox. Protect
 * creates the key file when there is none and returns a prefix followed by the Base64 of nonce,
 * MAC and ciphertext. Unprotect reverses this, but never creates a key, and passes text without
 * the prefix through as it is. Both get the key from key(), which reads the file once and then
 * keeps the key in memory.
 */
#include "wctp/platform/SodiumSecretProtector.h"

#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "platform/SodiumBase64.h"
#include "platform/SodiumLibrary.h"
#include "wctp/platform/Files.h"

namespace wctp {

namespace {

constexpr const char* FileKind = "key file";
constexpr std::size_t KeyBytes = crypto_secretbox_KEYBYTES;
constexpr std::size_t NonceBytes = crypto_secretbox_NONCEBYTES;
constexpr std::size_t MacBytes = crypto_secretbox_MACBYTES;

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

/// A string that is wiped before its memory is given back.
struct WipedText : std::string {
  using std::string::string;
  WipedText(std::string&& from) : std::string(std::move(from)) {}
  // explicit_bzero, since a compiler may drop a plain memset on memory that is about to be freed.
  ~WipedText() { explicit_bzero(data(), size()); }
};

std::filesystem::path homeDirectory() {
  // An empty HOME counts as unset, and the user database is asked instead.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; found is null then.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  return {};
}

}  // namespace

/// The secretbox key, wiped when it goes.
class SodiumSecretProtector::Key {
 public:
  // material must be no longer than KeyBytes, or the copy runs past the array; key() checks for
  // the exact length first.
  explicit Key(std::string_view material) {
    std::copy(material.begin(), material.end(), bytes_.begin());
  }
  ~Key() { explicit_bzero(bytes_.data(), bytes_.size()); }
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, KeyBytes> bytes_{};
};

SodiumSecretProtector::SodiumSecretProtector(std::filesystem::path keyFile)
    : keyFile_(std::move(keyFile)) {}

SodiumSecretProtector::~SodiumSecretProtector() = default;

// An empty path means that no place is known; key() reports that when a key is first needed, so
// values in plain text can still be read.
std::filesystem::path SodiumSecretProtector::defaultKeyFile() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "wctp" / "secret.key";
  const auto home = homeDirectory();
  if (home.empty()) return {};
  return home / ".config" / "wctp" / "secret.key";
}

// With create false a missing file is an error: a new key could not open anything protected
// earlier.
const SodiumSecretProtector::Key& SodiumSecretProtector::key(bool create) const {
  if (key_) return *key_;
  if (keyFile_.empty())
    throw Error(files::AccessError,
                "no place for the key file: neither XDG_CONFIG_HOME nor a home directory is known");
  std::optional<std::string> stored = files::readPrivateIfExists(keyFile_, FileKind);
  if (!stored) {
    if (!create)
      throw Error(files::AccessError, "the key file \"" + keyFile_.string() +
                                          "\" does not exist, so no protected value can be opened");
    WipedText fresh(KeyBytes, '\0');
    SodiumLibrary::get().secretboxKeygen(reinterpret_cast<unsigned char*>(fresh.data()));
    // Another process may have created the file meanwhile: then its key is the one to use.
    if (files::writeAtomically(keyFile_, fresh, FileKind, files::Existing::Keep))
      stored = fresh;
    else
      stored = files::readPrivateIfExists(keyFile_, FileKind);
  }
  // If the file has vanished again since the write, stored is empty here and the length check
  // below refuses it.
  const WipedText material(std::move(stored).value_or(std::string()));
  if (material.size() != KeyBytes)
    throw Error(files::AccessError, "the key file \"" + keyFile_.string() +
                                        "\" is damaged: it must hold exactly " +
                                        std::to_string(KeyBytes) + " bytes");
  key_ = std::make_unique<Key>(material);
  return *key_;
}

Text SodiumSecretProtector::Protect(const Text& plain) const {
  const auto& sodium = SodiumLibrary::get();
  const Key& secret = key(true);
  // One buffer holds nonce (24 bytes), MAC (16) and ciphertext, which is as long as the text: 10
  // bytes of text give 24 + 16 + 10 = 50 bytes, or 68 characters of Base64.
  std::string sealed(NonceBytes + MacBytes + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  // A new nonce for each value: secretbox is secure only while no nonce is used twice with one
  // key. It is no secret and is stored in front.
  sodium.randomBytes(nonce, NonceBytes);
  sodium.secretboxEasy(nonce + NonceBytes, bytes(plain), plain.size(), nonce, secret.data());
  return std::string(Prefix) + encodeBase64(sealed);
}

SecretText SodiumSecretProtector::Unprotect(const Text& stored) const {
  if (!stored.starts_with(Prefix)) return SecretText(stored);  // saved in plain text
  const auto damaged = [&](const std::string& why) {
    return Error(errc::InvalidCall, "a protected value cannot be opened with the key in \"" +
                                        keyFile_.string() + "\": " + why);
  };
  const auto sealed = decodeBase64(std::string_view(stored).substr(Prefix.size()));
  // Without the length check the subtraction for plain's size below would wrap around. The 50
  // bytes of the example in Protect leave 50 - 24 - 16 = 10.
  if (!sealed || sealed->size() < NonceBytes + MacBytes) throw damaged("it is damaged");
  const Key& secret = key(false);
  const auto* nonce = bytes(*sealed);
  WipedText plain(sealed->size() - NonceBytes - MacBytes, '\0');
  // Checks the MAC before it decrypts, so a wrong key and altered bytes both end in the same
  // error.
  if (SodiumLibrary::get().secretboxOpenEasy(reinterpret_cast<unsigned char*>(plain.data()),
                                             nonce + NonceBytes, sealed->size() - NonceBytes, nonce,
                                             secret.data()) != 0)
    throw damaged("another key protected it, or it is damaged");
  return SecretText(std::string_view(plain));
}

}  // namespace wctp
