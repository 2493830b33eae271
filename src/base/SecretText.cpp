#include "wctp/SecretText.h"

#include <string.h>

#include <utility>

namespace wctp {

void wipeText(std::string& text) noexcept {
  // The whole capacity: bytes of a longer earlier value may stand past the end.
  ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

SecretText::SecretText(std::string&& text) : value_(std::move(text)) {
  wipeText(text);
}

SecretText::SecretText(SecretText&& other) noexcept : value_(std::move(other.value_)) {
  other.wipe();
}

SecretText& SecretText::operator=(SecretText other) noexcept {
  wipe();
  value_.swap(other.value_);
  return *this;
}

void SecretText::wipe() noexcept {
  wipeText(value_);
}

}  // namespace wctp
