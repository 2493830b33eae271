/*
 * Converts between bytes and Base64 text through the libsodium functions, which are loaded on
 * first use.
 */
#include "platform/SodiumBase64.h"

#include "platform/SodiumLibrary.h"

namespace wctp {

namespace {
constexpr int Variant = sodium_base64_VARIANT_ORIGINAL;
}

std::string encodeBase64(std::string_view bytes) {
  // The length includes a terminating NUL: 3 bytes need 4 characters plus 1.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), Variant), '\0');
  SodiumLibrary::get().bin2base64(text.data(), text.size(),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size(), Variant);
  text.pop_back();  // the terminating NUL
  return text;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the call can succeed after stopping at a foreign character, so the end
  // is compared too.
  if (SodiumLibrary::get().base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                                      text.data(), text.size(), nullptr, &length, &end,
                                      Variant) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

}  // namespace wctp
