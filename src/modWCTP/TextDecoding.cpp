// Trimming and one-pass decoding of XML references in texts taken out of received documents.
#include "modWCTP/TextDecoding.h"

#include <array>
#include <optional>

#include "modWCTP/Numbers.h"

namespace wctp {

namespace {

bool isTrimmed(char c) {
  return c == '\r' || c == '\n' || c == '\t' || c == ' ';
}

[[noreturn]] void invalidCall() {
  throw Error(errc::InvalidCall, "Invalid procedure call or argument");
}

struct NamedReference {
  std::string_view name;
  char character;
};

constexpr std::array<NamedReference, 5> NamedReferences = {{
    {"amp", '&'},
    {"lt", '<'},
    {"gt", '>'},
    {"apos", '\''},
    {"quot", '"'},
}};

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

std::optional<char> namedCharacter(std::string_view name) {
  for (const auto& reference : NamedReferences) {
    if (equalsIgnoringCase(name, reference.name)) return reference.character;
  }
  return std::nullopt;
}

char characterOfCode(std::int64_t code) {
  if (code < 0 || code > 255) invalidCall();
  return static_cast<char>(static_cast<unsigned char>(code));
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hex digits the text begins with; a value that passes 255 stops growing, as it is refused.
char hexCharacter(std::string_view digits) {
  std::int64_t code = 0;
  std::size_t used = 0;
  for (; used < digits.size() && hexDigitValue(digits[used]) >= 0; ++used) {
    if (code <= 255) code = code * 16 + hexDigitValue(digits[used]);
  }
  if (used == 0) invalidCall();
  return characterOfCode(code);
}

// The value of up to three plain digits, the form every writer uses; nullopt for anything else.
std::optional<std::int64_t> plainDigits(std::string_view digits) {
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  std::int64_t code = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
    code = code * 10 + (digit - '0');
  }
  return code;
}

// A decimal reference reads the number its text begins with (0 when none), rounded halves to even.
char decimalCharacter(std::string_view digits) {
  if (const auto code = plainDigits(digits)) return characterOfCode(*code);
  return characterOfCode(roundToInt32(leadingNumber(digits)));
}

// The character that the reference "&name;" stands for; nullopt leaves the reference as it is.
std::optional<char> referencedCharacter(std::string_view name) {
  if (name.empty() || name.front() != '#') return namedCharacter(name);
  if (name.size() >= 2 && (name[1] == 'x' || name[1] == 'X')) return hexCharacter(name.substr(2));
  return decimalCharacter(name.substr(1));
}

}  // namespace

Text TrimWhitespace(std::string_view t) {
  return Text(trimmedWhitespace(t));
}

std::string_view trimmedWhitespace(std::string_view t) {
  while (!t.empty() && isTrimmed(t.front())) t.remove_prefix(1);
  while (!t.empty() && isTrimmed(t.back())) t.remove_suffix(1);
  return t;
}

void DecodeXmlEntities(Text& t) {
  const std::string_view in(t);
  Text out;
  out.reserve(in.size());
  std::size_t copied = 0;  // everything before this position is in out already
  // The first ";" at or after the current "&"; kept between references so the text is read once.
  auto semicolon = in.find(';');

  for (auto amp = in.find('&'); amp != std::string_view::npos; amp = in.find('&', copied)) {
    out.append(in, copied, amp - copied);
    if (semicolon < amp) semicolon = in.find(';', amp);
    try {
      if (semicolon == std::string_view::npos) invalidCall();
      const auto character = referencedCharacter(in.substr(amp + 1, semicolon - amp - 1));
      if (character) {
        out += *character;
        copied = semicolon + 1;
      } else {
        out += '&';  // an unknown reference stays; the search goes on just past its "&"
        copied = amp + 1;
      }
    } catch (...) {
      out.append(in, amp);
      t = std::move(out);
      throw;
    }
  }
  out.append(in, copied);
  t = std::move(out);
}

}  // namespace wctp
