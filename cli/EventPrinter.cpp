#include "EventPrinter.h"

#include <charconv>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define WCTP_PRINTER_AVX2 1
#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)
// glibc 2.33 on: the features the loader found. The header spells bool as C does.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define WCTP_PRINTER_FEATURES_FROM_LOADER 1
#endif
#endif
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "ServiceManager.h"
#include "Session.h"
#include "UtcTime.h"
#include "wctp/Base64.h"
#include "wctp/XmlText.h"

namespace wctp::cli {

// Where a line goes: appended to a string, or written to a stream in pieces, so that a long line
// is never held whole. The pieces make the same bytes as the whole line.
class LineOut {
 public:
  explicit LineOut(std::string& line) : buffer_(line) {}
  explicit LineOut(std::ostream& out) : buffer_(piece_), out_(&out) { piece_.reserve(PieceSize); }
  LineOut(const LineOut&) = delete;
  LineOut& operator=(const LineOut&) = delete;
  ~LineOut() { flush(); }

  void append(std::string_view text) {
    if (out_ && buffer_.size() + text.size() > PieceSize) {
      flush();
      // A long run goes out as it stands rather than through the piece.
      if (text.size() >= PieceSize) {
        out_->write(text.data(), static_cast<std::streamsize>(text.size()));
        return;
      }
    }
    buffer_.append(text);
  }
  void append(char c) {
    if (out_ && buffer_.size() >= PieceSize) flush();
    buffer_ += c;
  }
  /// Room for size more characters, when the line is held whole.
  void reserve(std::size_t size) {
    if (!out_) buffer_.reserve(buffer_.size() + size);
  }

 private:
  static constexpr std::size_t PieceSize = 64 * 1024;

  void flush() {
    if (!out_ || buffer_.empty()) return;
    out_->write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }

  std::string piece_;
  std::string& buffer_;
  std::ostream* out_ = nullptr;
};

namespace {

// The searches below test a block of characters at once, in a loop the compiler turns into
// vector instructions.
constexpr std::size_t Block = 32;

// Whether any character of the block at p is one that is(c) holds for.
template <class Test>
bool anyInBlock(const char* p, const Test& is) {
  unsigned char any = 0;
  for (std::size_t k = 0; k < Block; ++k) any |= is(static_cast<unsigned char>(p[k]));
  return any != 0;
}

#if WCTP_PRINTER_AVX2
// Whether the processor runs AVX2: the escape search then looks at 32 characters per instruction.
// What the loader found is read where it can be: asking the processor costs every start a probe,
// which a virtual machine traps.
bool runsAvx2() {
#if WCTP_PRINTER_FEATURES_FROM_LOADER
  static const bool avx2 = CPU_FEATURE_ACTIVE(AVX2);
#else
  static const bool avx2 = __builtin_cpu_supports("avx2");
#endif
  return avx2;
}
#endif

bool isHigh(unsigned char c) {
  return c >= 0x80;
}

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      // Runs of ASCII are passed over a block at a time.
      while (i + Block <= text.size() && !anyInBlock(text.data() + i, isHigh)) i += Block;
      continue;
    }
    const std::size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                               : (c >> 4) == 0xE        ? 3
                               : c >= 0xF0 && c <= 0xF4 ? 4
                                                        : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    if (length > 2) {
      // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) ||
          (c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F))
        return false;
    }
    i += length;
  }
  return true;
}

// The characters a form escapes: those below 0x20, quotes and backslashes always; DEL and the
// bytes from 0x80 when asked. With Markup the search also stops at "&" and "<", where a
// reference or a CDATA section may start: decoding then costs no pass of its own.
template <bool Del, bool High, bool Markup = false>
struct Escaped {
  static constexpr bool StopsAtMarkup = Markup;
  using WithoutMarkup = Escaped<Del, High, false>;

  // Without short cuts, so that the test of a block is one pass of vector instructions.
  bool operator()(unsigned char c) const {
    return (c < 0x20) | (c == '"') | (c == '\\') | (Del && c == 0x7F) | (High && c >= 0x80) |
           (Markup && ((c == '&') | (c == '<')));
  }

#if defined(__SSE2__)
  // A mask of the sixteen characters at p, a bit set for each one that escapes.
  static std::uint64_t escapesAt(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // A byte below 0x20 is one that its minimum with 0x1F leaves as it was.
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v),
                               _mm_or_si128(is('"'), is('\\')));
    if constexpr (Del) hit = _mm_or_si128(hit, is(0x7F));
    if constexpr (Markup) hit = _mm_or_si128(hit, _mm_or_si128(is('&'), is('<')));
    // The mask is of the top bits, which are those of the bytes from 0x80.
    if constexpr (High) hit = _mm_or_si128(hit, v);
    return static_cast<std::uint16_t>(_mm_movemask_epi8(hit));
  }
#endif
#if WCTP_PRINTER_AVX2
  // The same for the thirty-two characters at p (no lambda: it would not inherit the target).
  __attribute__((target("avx2"), always_inline)) static std::uint64_t escapesAt32(const char* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hit = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v),
                                  _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                                  _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
    if constexpr (Del) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7F)));
    if constexpr (Markup)
      hit = _mm256_or_si256(hit, _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')),
                                                 _mm256_cmpeq_epi8(v, _mm256_set1_epi8('<'))));
    if constexpr (High) hit = _mm256_or_si256(hit, v);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
  }

  // The long runs of skipPlain, sixty-four characters a step in two vectors of thirty-two.
  __attribute__((target("avx2"))) static std::size_t skipPlainAvx2(const char* p, std::size_t i,
                                                                   std::size_t size) {
    for (; i + 64 <= size; i += 64) {
      const std::uint64_t found = escapesAt32(p + i) | escapesAt32(p + i + 32) << 32;
      if (found != 0) return i + static_cast<std::size_t>(__builtin_ctzll(found));
    }
    return i;
  }
#endif

  // Where the first character at or after i that escapes stands, looking at many at a time; or
  // where fewer than sixteen are left. A text of megabytes is printed at the speed of memory.
  static std::size_t skipPlain(const char* p, std::size_t i, std::size_t size) {
#if WCTP_PRINTER_AVX2
    if (runsAvx2()) i = skipPlainAvx2(p, i, size);
#endif
#if defined(__SSE2__)
    // Sixty-four at a time, so that a long run costs one test and one branch per 64 characters.
    for (; i + 64 <= size; i += 64) {
      const std::uint64_t found = escapesAt(p + i) | escapesAt(p + i + 16) << 16 |
                                  escapesAt(p + i + 32) << 32 | escapesAt(p + i + 48) << 48;
      if (found != 0) return i + static_cast<std::size_t>(__builtin_ctzll(found));
    }
    for (; i + 16 <= size; i += 16) {
      if (const auto found = escapesAt(p + i))
        return i + static_cast<std::size_t>(__builtin_ctzll(found));
    }
#else
    const Escaped escaped;
    while (i + Block <= size && !anyInBlock(p + i, escaped)) i += Block;
#endif
    return i;
  }
};

// Where the first character at or after from that Set escapes stands; the end when none does.
// Long runs without one are passed over many characters at a time.
template <class Set>
std::size_t nextEscaped(std::string_view text, std::size_t from) {
  const Set escaped;
  const char* const p = text.data();
  std::size_t i = Set::skipPlain(p, from, text.size());
  while (i < text.size() && !escaped(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// What the search for markup has learnt of a text so far.
struct MarkupSeen {
  bool sectionsClose = true;  ///< false once a CDATA section was found never closed
};

template <class Set, class Escape>
void appendEscaped(LineOut& out, std::string_view text, const Escape& escape);

// Appends the character that text starts with as escape writes it; or, where Set stops at
// markup, the reference or CDATA section it starts, decoded and then escaped. The characters
// of text it took.
template <class Set, class Escape>
std::size_t appendSpecial(LineOut& out, std::string_view text, const Escape& escape,
                          MarkupSeen& seen) {
  const auto c = static_cast<unsigned char>(text.front());
  if constexpr (Set::StopsAtMarkup) {
    if (c == '&' || c == '<') {
      XmlMarkup markup;
      if (c == '&' || seen.sectionsClose) markup = DecodeXmlMarkup(text);
      // No later section closes either: they are not looked for again.
      if (markup.unclosedSection) seen.sectionsClose = false;
      if (markup.length == 0) {
        out.append(text.front());  // no markup: it stands as written
        return 1;
      }
      // What a reference stands for is never decoded again ("&amp;lt;" shows "&lt;").
      appendEscaped<typename Set::WithoutMarkup>(out, markup.decoded(), escape);
      return markup.length;
    }
  }
  escape(out, c);
  return 1;
}

// Appends text with each character of Set replaced by what escape writes for it (and, where Set
// stops at markup, each reference and CDATA section decoded); the runs between them are
// appended whole.
template <class Set, class Escape>
void appendEscaped(LineOut& out, std::string_view text, const Escape& escape) {
  MarkupSeen seen;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto special = nextEscaped<Set>(text, from);
    out.append(text.substr(from, special - from));
    if (special == text.size()) break;
    from = special + appendSpecial<Set>(out, text.substr(special), escape, seen);
  }
}

constexpr char HexDigits[] = "0123456789abcdef";

// Appends the escape of a control character as the text lines write it: \r, \n, \t or \xNN.
void appendControlEscape(LineOut& out, unsigned char c) {
  switch (c) {
    case '\r':
      return out.append("\\r");
    case '\n':
      return out.append("\\n");
    case '\t':
      return out.append("\\t");
    default:
      const char shown[] = {'\\', 'x', HexDigits[c >> 4], HexDigits[c & 0xF]};
      return out.append(std::string_view(shown, sizeof shown));
  }
}

// Writes a character of a quoted text: a backslash before quotes and backslashes, controls and
// DEL as the text lines write them.
void appendQuotedEscape(LineOut& to, unsigned char c) {
  if (c == '"') return to.append("\\\"");
  if (c == '\\') return to.append("\\\\");
  appendControlEscape(to, c);
}

// Appends text readable on one line: quotes, backslashes, DEL and control characters escaped;
// with decode, XML's references and CDATA sections decoded first, in the same pass.
void appendQuoted(LineOut& out, std::string_view text, bool decode = false) {
  out.reserve(text.size() + 2);
  out.append('"');
  if (decode) {
    appendEscaped<Escaped<true, false, true>>(out, text, appendQuotedEscape);
  } else {
    appendEscaped<Escaped<true, false>>(out, text, appendQuotedEscape);
  }
  out.append('"');
}

// The JSON escape of a character below 0x20, a quote or a backslash, as JSON writers write it.
void appendJsonEscape(LineOut& out, unsigned char c) {
  switch (c) {
    case '\b':
      return out.append("\\b");
    case '\t':
      return out.append("\\t");
    case '\n':
      return out.append("\\n");
    case '\f':
      return out.append("\\f");
    case '\r':
      return out.append("\\r");
    case '"':
      return out.append("\\\"");
    case '\\':
      return out.append("\\\\");
    default:
      const char shown[] = {'\\', 'u', '0', '0', HexDigits[c >> 4], HexDigits[c & 0xF]};
      return out.append(std::string_view(shown, sizeof shown));
  }
}

// Appends the Latin-1 character c, from 0x80 on, as its two bytes of UTF-8.
void appendLatin1AsUtf8(LineOut& out, unsigned char c) {
  const char pair[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  out.append(std::string_view(pair, sizeof pair));
}

// Appends text as a JSON string: well-formed UTF-8 as it is, otherwise each byte as the
// character of that code (Latin-1), in UTF-8. With decode, XML's references and CDATA sections
// are decoded first: in the same pass where the text is UTF-8 (decoding keeps it so), otherwise
// into a copy, as a decoded text may be UTF-8 where the text is not.
void appendJsonString(LineOut& out, std::string_view text, bool decode = false) {
  if (!isUtf8(text)) {
    if (decode && HoldsXmlMarkup(text)) return appendJsonString(out, DecodeXmlText(text));
    out.reserve(text.size() + 2);
    out.append('"');
    appendEscaped<Escaped<false, true>>(out, text, [](LineOut& to, unsigned char c) {
      if (c < 0x80) return appendJsonEscape(to, c);
      appendLatin1AsUtf8(to, c);
    });
    out.append('"');
    return;
  }
  out.reserve(text.size() + 2);
  out.append('"');
  if (decode) {
    appendEscaped<Escaped<false, false, true>>(out, text, appendJsonEscape);
  } else {
    appendEscaped<Escaped<false, false>>(out, text, appendJsonEscape);
  }
  out.append('"');
}

// Appends the Base64 form of bytes, encoded a piece at a time.
void appendBase64(LineOut& out, const ByteArray& bytes) {
  constexpr std::size_t PieceBytes = 3 * 16 * 1024;  // whole groups, so the pieces join seamlessly
  if (bytes.size() <= PieceBytes) {
    Text encoded;
    Base64Encode(bytes, encoded);
    return out.append(encoded);
  }
  ByteArray piece;
  Text encoded;
  for (std::size_t at = 0; at < bytes.size(); at += PieceBytes) {
    const auto end =
        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + PieceBytes));
    piece.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), end);
    encoded.clear();
    Base64Encode(piece, encoded);
    out.append(encoded);
  }
}

Text latin1ToUtf8(const Text& text) {
  Text utf8;
  LineOut out(utf8);
  appendEscaped<Escaped<false, true>>(out, text, [](LineOut& to, unsigned char c) {
    if (c >= 0x80) return appendLatin1AsUtf8(to, c);
    to.append(static_cast<char>(c));
  });
  return utf8;
}

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

}  // namespace

std::string jsonText(const Text& text) {
  return isUtf8(text) ? text : latin1ToUtf8(text);
}

std::string withControlsEscaped(std::string_view text) {
  std::string shown;
  LineOut out(shown);
  out.reserve(text.size());
  for (const char c : text) {
    if (isControl(static_cast<unsigned char>(c))) {
      appendControlEscape(out, static_cast<unsigned char>(c));
    } else {
      out.append(c);
    }
  }
  return shown;
}

std::string withControlsEscapedKeepingLines(std::string_view text) {
  std::string shown;
  LineOut out(shown);
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool lineBreak =
        c == '\n' || c == '\t' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    if (isControl(c) && !lineBreak) {
      appendControlEscape(out, c);
    } else {
      out.append(static_cast<char>(c));
    }
  }
  return shown;
}

std::string statusName(std::int64_t status) {
  switch (status) {
    case WCTPSubmitFailed:
      return "failed";
    case WCTPAccepted:
      return "accepted";
    case WCTPQueued:
      return "queued";
    case WCTPDelivered:
      return "delivered";
    case WCTPRead:
      return "read";
  }
  return "unknown";
}

namespace {

template <class Value>
void appendNumber(LineOut& out, const Value& value) {
  char digits[24];
  const auto end =
      std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(value)).ptr;
  out.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Calls each(element) for the elements of a text array, in order.
template <class Each>
void forEachText(const TextArray& texts, const Each& each) {
  if (texts.absent()) return;
  for (auto i = texts.lowerBound(); i <= texts.upperBound(); ++i) each(texts.at(i));
}

// Calls field(name, value) for each field of a recipient's result, in order.
template <class Field>
void forEachResultField(const RecipientResult& result, const Field& field) {
  field("RecipientID", result.RecipientID);
  field("Status", result.Status);
  field("Code", result.Code);
  field("Msg", result.Msg);
}

template <class Value>
constexpr bool isList = std::is_same_v<Value, TextArray> || std::is_same_v<Value, RecipientResults>;

// A list in brackets, its elements separated by commas: each text written by text, each
// recipient's result in braces as its fields, written by field(name, value) and separated by
// separator.
template <class Value, class WriteText, class WriteField>
void appendList(LineOut& out, const Value& value, char separator, const WriteText& text,
                const WriteField& field) {
  out.append('[');
  bool firstElement = true;
  const auto nextElement = [&] {
    if (!std::exchange(firstElement, false)) out.append(',');
  };
  if constexpr (std::is_same_v<Value, TextArray>) {
    forEachText(value, [&](const Text& element) {
      nextElement();
      text(element);
    });
  } else {
    for (const auto& result : value) {
      nextElement();
      out.append('{');
      bool firstField = true;
      forEachResultField(result, [&](std::string_view name, const auto& fieldValue) {
        if (!std::exchange(firstField, false)) out.append(separator);
        field(name, fieldValue);
      });
      out.append('}');
    }
  }
  out.append(']');
}

// A field's value on a text line: texts quoted, bytes in Base64, statuses with their names,
// lists in brackets, each result as its fields in braces.
template <class Value>
void appendLineValue(LineOut& out, const Value& value, bool decode) {
  if constexpr (std::is_same_v<Value, Text>) {
    appendQuoted(out, value, decode);
  } else if constexpr (std::is_same_v<Value, ByteArray>) {
    appendBase64(out, value);
  } else if constexpr (isList<Value>) {
    appendList(
        out, value, ' ', [&](const Text& element) { appendQuoted(out, element, decode); },
        [&](std::string_view name, const auto& field) {
          out.append(name);
          out.append('=');
          appendLineValue(out, field, decode);
        });
  } else {
    appendNumber(out, value);
    if constexpr (std::is_same_v<Value, WCTPSendStatus>) {
      out.append(" (");
      out.append(statusName(value));
      out.append(')');
    }
  }
}

// A field's value in a JSON line: texts as strings, bytes as a string in Base64, numbers as
// numbers.
template <class Value>
void appendJsonValue(LineOut& out, const Value& value, bool decode) {
  if constexpr (std::is_same_v<Value, Text>) {
    appendJsonString(out, value, decode);
  } else if constexpr (std::is_same_v<Value, ByteArray>) {
    out.append('"');
    appendBase64(out, value);
    out.append('"');
  } else if constexpr (isList<Value>) {
    appendList(
        out, value, ',', [&](const Text& element) { appendJsonString(out, element, decode); },
        [&](std::string_view name, const auto& field) {
          appendJsonString(out, name);
          out.append(':');
          appendJsonValue(out, field, decode);
        });
  } else {
    appendNumber(out, value);
  }
}

// The fewest characters value takes on a line, to reserve a line held whole once.
template <class Value>
std::size_t lineValueSize(const Value& value) {
  if constexpr (std::is_same_v<Value, Text>) {
    return value.size() + 2;
  } else if constexpr (std::is_same_v<Value, ByteArray>) {
    return (value.size() + 2) / 3 * 4 + 2;
  } else if constexpr (std::is_same_v<Value, TextArray>) {
    std::size_t size = 2;
    forEachText(value, [&](const Text& text) { size += text.size() + 3; });
    return size;
  } else if constexpr (std::is_same_v<Value, RecipientResults>) {
    std::size_t size = 2;
    for (const auto& result : value) size += result.RecipientID.size() + result.Msg.size() + 64;
    return size;
  } else {
    return 20;
  }
}

// Calls add(key, value) for each field of e, then for its codes when given.
template <class Add>
void forEachValue(const Event& e, const std::optional<AnswerCodes>& codes, const Add& add) {
  forEachField(e, add);
  if (codes) {
    add("Code", codes->code);
    add("HttpStatus", codes->httpStatus);
  }
}

std::size_t lineSize(const Event& e, const std::optional<AnswerCodes>& codes) {
  std::size_t size = std::string_view(nameOf(e)).size() + 48;  // the JSON line's frame and time
  forEachValue(e, codes, [&](std::string_view key, const auto& value) {
    size += key.size() + 4 + lineValueSize(value);
  });
  return size;
}

// The texts of every event but these came out of a document (Error and DebugData are the
// control's own words, or the traffic as it was).
bool holdsDocumentTexts(const Event& e) {
  return !std::holds_alternative<event::Error>(e) && !std::holds_alternative<event::DebugData>(e);
}

// The JSON object of e: the key "event", the fields, the codes and "time", in that order.
void writeJsonLine(LineOut& out, const Event& e, const std::optional<AnswerCodes>& codes,
                   const LineFormat::Now& now, bool decode) {
  out.append("{\"event\":\"");
  out.append(nameOf(e));
  out.append('"');
  forEachValue(e, codes, [&](std::string_view key, const auto& value) {
    out.append(",\"");
    out.append(key);
    out.append("\":");
    appendJsonValue(out, value, decode);
  });
  out.append(",\"time\":\"");
  out.append(utcTimestamp(now()));
  out.append("\"}");
}

// The text line of e: its name, then Key=value for each field and code.
void writeTextLine(LineOut& out, const Event& e, const std::optional<AnswerCodes>& codes,
                   bool decode) {
  out.append(nameOf(e));
  forEachValue(e, codes, [&](std::string_view key, const auto& value) {
    out.append(' ');
    out.append(key);
    out.append('=');
    appendLineValue(out, value, decode);
  });
}

// Never throws on text: jsonText has made every string valid UTF-8 already, and what might slip
// through is replaced rather than thrown.
std::string dump(const nlohmann::ordered_json& line) {
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void LineFormat::write(LineOut& out, const Event& e,
                       const std::optional<AnswerCodes>& codes) const {
  const bool decode = decode_ && holdsDocumentTexts(e);
  if (json_) {
    writeJsonLine(out, e, codes, now_, decode);
  } else {
    writeTextLine(out, e, codes, decode);
  }
}

Text LineFormat::shown(const Text& text) const {
  return decode_ && HoldsXmlMarkup(text) ? DecodeXmlText(text) : text;
}

std::string LineFormat::format(const Event& e, const std::optional<AnswerCodes>& codes) const {
  std::string line;
  line.reserve(lineSize(e, codes));
  LineOut out(line);
  write(out, e, codes);
  return line;
}

void LineFormat::print(std::ostream& out, const Event& e,
                       const std::optional<AnswerCodes>& codes) const {
  {
    LineOut pieces(out);
    write(pieces, e, codes);
  }
  out << std::endl;
}

std::string LineFormat::formatValue(const std::string& key, const Text& value) const {
  if (json_) return formatTexts(key, {{key, value}});
  return key + ' ' + value;
}

std::string LineFormat::formatTexts(const std::string& event,
                                    const std::vector<std::pair<std::string, Text>>& texts) const {
  if (json_) {
    nlohmann::ordered_json line;
    line["event"] = event;
    for (const auto& [key, value] : texts) line[key] = jsonText(value);
    line["time"] = utcTimestamp(now_());
    return dump(line);
  }
  std::string line = event;
  LineOut out(line);
  for (const auto& [key, value] : texts) {
    out.append(' ');
    out.append(key);
    out.append('=');
    appendQuoted(out, value);
  }
  return line;
}

bool isMessageEvent(const Event& e) {
  return std::holds_alternative<event::NewMsg>(e) ||
         std::holds_alternative<event::NewMsgBinary>(e) ||
         std::holds_alternative<event::ReplyMsg>(e) ||
         std::holds_alternative<event::ReplyMsgBinary>(e) ||
         std::holds_alternative<event::MsgStatusChange>(e);
}

EventPrinter::EventPrinter(std::ostream& out, std::ostream& diagnostics, LineFormat format)
    : EventAdapter([this](const Event& e) { print(e); }),
      out_(out),
      diagnostics_(diagnostics),
      format_(format) {}

void EventPrinter::print(const Event& e) {
  if (const auto* debug = std::get_if<event::DebugData>(&e)) return printDebug(*debug, e);
  if (admit && !admit(e)) return;
  const bool failure = std::holds_alternative<event::Error>(e);
  out_ << journalPrefix(out_, failure ? Priority::Error : Priority::Info);
  format_.print(out_, e, codesFor(e));
  if (onEvent) onEvent(e);
}

void EventPrinter::printDebug(const event::DebugData& debug, const Event& e) {
  // A refusal is said whether or not the traffic is shown.
  if (debug.DebugText.starts_with(RefusedOperationNotice))
    status(diagnostics_, debug.DebugText, Priority::Warning);
  const bool traffic = !control_ || control_->DebugFlag() == WctpTrue;
  if (!traffic) return;
  if (format_.json()) {
    diagnostics_ << journalPrefix(diagnostics_, Priority::Debug);
    format_.print(diagnostics_, e);
  } else {
    // The traffic spans lines: each one is marked for the journal.
    std::string line = "[";
    line.append(withControlsEscaped(debug.Task)).append("] ");
    line.append(withControlsEscapedKeepingLines(debug.DebugText));
    writeLine(diagnostics_, Priority::Debug, line);
  }
}

std::optional<AnswerCodes> EventPrinter::codesFor(const Event& e) const {
  if (!control_) return std::nullopt;
  const AnswerCodes codes{control_->LastResultCode(), control_->LastHttpStatus()};
  if (const auto* failure = std::get_if<event::Error>(&e)) {
    // A failed request left no answer behind, and so no codes.
    const bool fromAnAnswer = (failure->Task == "WCTPSubmit" || failure->Task == "WCTPPoll") &&
                              (codes.code != 0 || codes.httpStatus != 0);
    return fromAnAnswer ? std::optional(codes) : std::nullopt;
  }
  const bool outcome = std::holds_alternative<event::SubmitResponse>(e) ||
                       std::holds_alternative<event::TransientSubmitResponse>(e) ||
                       std::holds_alternative<event::TransientQueryResponse>(e) ||
                       std::holds_alternative<event::TransientQueryResponseBinary>(e) ||
                       std::holds_alternative<event::LookupResponse>(e) ||
                       std::holds_alternative<event::VersionResponse>(e) ||
                       std::holds_alternative<event::SendMsgMultiResponse>(e) ||
                       std::holds_alternative<event::DeviceLocationResponse>(e);
  return outcome ? std::optional(codes) : std::nullopt;
}

void EventPrinter::printValue(const std::string& key, const Text& value) {
  out_ << journalPrefix(out_, Priority::Info) << format_.formatValue(key, value) << std::endl;
}

}  // namespace wctp::cli
