// A secret (a password, a key) held in memory that is wiped when the holder lets it go.
#pragma once

#include <string>
#include <string_view>

namespace wctp {

/// Holds a secret text. Its bytes are overwritten with zeros when it is destroyed or replaced;
/// it offers no operation that could move them to a new buffer behind its back.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : value_(text) {}
  /// Takes over text and wipes what the moved-from string kept.
  explicit SecretText(std::string&& text);
  SecretText(const SecretText& other) : value_(other.value_) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText other) noexcept;
  ~SecretText() { wipe(); }

  /// The secret itself, for the moment it is needed.
  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  bool operator==(const SecretText& other) const { return value_ == other.value_; }

 private:
  void wipe() noexcept;

  std::string value_;
};

/// Overwrites the bytes of text with zeros (its whole buffer) and empties it.
void wipeText(std::string& text) noexcept;

}  // namespace wctp
