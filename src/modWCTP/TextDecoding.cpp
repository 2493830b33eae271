// Trimming and one-pass decoding of XML references in texts taken out of received documents.
#include "modWCTP/TextDecoding.h"

#include <algorithm>
#include <array>
#include <optional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "modWCTP/Numbers.h"
#include "wctp/XmlText.h"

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

// --- Decoding for people: every reference XML writes, in UTF-8, and nothing ever fails ---

constexpr std::string_view CdataStart = "<![CDATA[";
constexpr std::string_view CdataEnd = "]]>";
// The longest reference looked for: "&#x" and a code with room for leading zeros, or a name.
constexpr std::size_t LongestReference = 32;

// Writes code in UTF-8 into bytes (room for four); the number written.
std::size_t encodeUtf8(char32_t code, char* bytes) {
  std::size_t size = 0;
  const auto byte = [&](unsigned value) { bytes[size++] = static_cast<char>(value); };
  if (code < 0x80) {
    byte(code);
  } else if (code < 0x800) {
    byte(0xC0 | (code >> 6));
    byte(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    byte(0xE0 | (code >> 12));
    byte(0x80 | ((code >> 6) & 0x3F));
    byte(0x80 | (code & 0x3F));
  } else {
    byte(0xF0 | (code >> 18));
    byte(0x80 | ((code >> 12) & 0x3F));
    byte(0x80 | ((code >> 6) & 0x3F));
    byte(0x80 | (code & 0x3F));
  }
  return size;
}

// The code of a character reference's digits ("233" or, with hex, "E9"); nullopt for anything
// that is no character XML can name.
std::optional<char32_t> codeOfDigits(std::string_view digits, bool hex) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t code = 0;
  for (const char digit : digits) {
    const int value =
        hex ? hexDigitValue(digit) : (digit >= '0' && digit <= '9' ? digit - '0' : -1);
    if (value < 0) return std::nullopt;
    code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
    if (code > 0x10FFFF) return std::nullopt;
  }
  if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(code);
}

// The character that the reference "&name;" stands for, by XML's own rules (names are case
// sensitive); nullopt leaves it as written.
std::optional<char32_t> xmlCharacter(std::string_view name) {
  if (name.size() >= 2 && name[0] == '#' && name[1] == 'x')
    return codeOfDigits(name.substr(2), true);
  if (!name.empty() && name[0] == '#') return codeOfDigits(name.substr(1), false);
  for (const auto& reference : NamedReferences)
    if (name == reference.name) return static_cast<char32_t>(reference.character);
  return std::nullopt;
}

// The reference at the start of text (its "&"); none when it names no character.
XmlMarkup readReference(std::string_view text) {
  XmlMarkup markup;
  const auto semicolon = text.substr(0, LongestReference).find(';');
  if (semicolon == std::string_view::npos) return markup;
  const auto character = xmlCharacter(text.substr(1, semicolon - 1));
  if (!character) return markup;
  markup.characterSize = encodeUtf8(*character, markup.character);
  markup.length = semicolon + 1;
  return markup;
}

// The CDATA section at the start of text; none when there is none or it is never closed.
XmlMarkup readCdata(std::string_view text) {
  XmlMarkup markup;
  if (!text.starts_with(CdataStart)) return markup;
  const auto end = text.find(CdataEnd, CdataStart.size());
  if (end == std::string_view::npos) {
    markup.unclosedSection = true;
    return markup;
  }
  markup.section = text.substr(CdataStart.size(), end - CdataStart.size());
  markup.length = end + CdataEnd.size();
  return markup;
}

// Where the first "&" or "<" at or after from stands; the end when none does. Sixteen characters
// are looked at a time, so a long text without markup is passed over at the speed of memory.
std::size_t nextMarkupCharacter(std::string_view text, std::size_t from) {
  const char* const p = text.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i ampersand = _mm_set1_epi8('&');
  const __m128i lessThan = _mm_set1_epi8('<');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int found =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, ampersand), _mm_cmpeq_epi8(v, lessThan)));
    if (found != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
  }
#endif
  while (i < text.size() && p[i] != '&' && p[i] != '<') ++i;
  return i;
}

}  // namespace

XmlMarkup DecodeXmlMarkup(std::string_view text) {
  if (text.starts_with('&')) return readReference(text);
  if (text.starts_with('<')) return readCdata(text);
  return {};
}

Text DecodeXmlText(std::string_view text) {
  Text out;
  out.reserve(text.size());
  std::size_t from = 0;
  bool sectionsClose = true;  // until a CDATA section is found never closed
  while (from < text.size()) {
    const auto special = nextMarkupCharacter(text, from);
    out.append(text.substr(from, special - from));
    if (special == text.size()) break;
    XmlMarkup markup;
    if (text[special] == '&' || sectionsClose) markup = DecodeXmlMarkup(text.substr(special));
    sectionsClose = sectionsClose && !markup.unclosedSection;
    if (markup.length == 0) {
      out += text[special];  // as written; the search goes on past it
      from = special + 1;
    } else {
      out.append(markup.decoded());
      from = special + markup.length;
    }
  }
  return out;
}

bool HoldsXmlMarkup(std::string_view text) {
  // One pass: a "<" is looked at only where it stands, for the opener of a CDATA section.
  for (auto at = nextMarkupCharacter(text, 0); at < text.size();
       at = nextMarkupCharacter(text, at + 1)) {
    if (text[at] == '&' || text.substr(at).starts_with(CdataStart)) return true;
  }
  return false;
}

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
