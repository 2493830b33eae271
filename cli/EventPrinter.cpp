#include "EventPrinter.h"

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "Base64/Base64.h"
#include "UtcTime.h"

namespace wctp::cli {

namespace {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(const Text& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80                 ? 1
                               : c >= 0xC2 && c <= 0xDF ? 2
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

Text latin1ToUtf8(const Text& text) {
  Text utf8;
  utf8.reserve(text.size() * 2);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      utf8 += ch;
    } else {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

// Whether a character of a text value prints as it is: all but quotes, backslashes and control
// characters.
bool printsAsItIs(unsigned char c) {
  return c >= 0x20 && c != 0x7F && c != '"' && c != '\\';
}

// Whether any of the eight characters at p needs an escape, tested on all of them at once: a
// byte below 0x20, or one that equals a quote, a backslash or DEL.
bool anyEscapedIn8(const char* p) {
  constexpr std::uint64_t Ones = 0x0101010101010101ull;
  constexpr std::uint64_t Highs = 0x8080808080808080ull;
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const auto anyBelow = [&](std::uint64_t w, std::uint64_t n) {
    return (w - Ones * n) & ~w & Highs;
  };
  return (anyBelow(word, 0x20) | anyBelow(word ^ (Ones * '"'), 1) |
          anyBelow(word ^ (Ones * '\\'), 1) | anyBelow(word ^ (Ones * 0x7F), 1)) != 0;
}

// Appends text readable on one line: quotes, backslashes and control characters escaped, the
// characters between them appended as whole runs.
void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t special = from;
    while (special + 8 <= text.size() && !anyEscapedIn8(text.data() + special)) special += 8;
    while (special < text.size() && printsAsItIs(static_cast<unsigned char>(text[special])))
      ++special;
    out.append(text.substr(from, special - from));
    if (special == text.size()) break;
    const auto c = static_cast<unsigned char>(text[special]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    from = special + 1;
  }
  out += '"';
}

std::string base64(const ByteArray& bytes) {
  Text encoded;
  Base64Encode(bytes, encoded);
  return encoded;
}

}  // namespace

std::string jsonText(const Text& text) {
  return isUtf8(text) ? text : latin1ToUtf8(text);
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

// The value of a field as a JSON value: texts as strings, bytes in Base64, numbers as numbers.
template <class Value>
nlohmann::ordered_json jsonValue(const Value& value) {
  if constexpr (std::is_same_v<Value, Text>) {
    return jsonText(value);
  } else if constexpr (std::is_same_v<Value, ByteArray>) {
    return base64(value);
  } else {
    return static_cast<std::int64_t>(value);
  }
}

template <class Value>
void appendLineValue(std::string& line, const Value& value) {
  if constexpr (std::is_same_v<Value, Text>) {
    appendQuoted(line, value);
  } else if constexpr (std::is_same_v<Value, ByteArray>) {
    line += base64(value);
  } else {
    char digits[24];
    const auto end =
        std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(value)).ptr;
    line.append(digits, end);
  }
}

// The fewest characters value takes on a line, to reserve the line once.
template <class Value>
std::size_t lineValueSize(const Value& value) {
  if constexpr (std::is_same_v<Value, Text>) {
    return value.size() + 2;
  } else if constexpr (std::is_same_v<Value, ByteArray>) {
    return (value.size() + 2) / 3 * 4;
  } else {
    return 20;
  }
}

// Never throws on text: jsonText has made every string valid UTF-8 already, and what might slip
// through is replaced rather than thrown.
std::string dump(const nlohmann::ordered_json& line) {
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string LineFormat::format(const Event& e, const std::optional<AnswerCodes>& codes) const {
  const auto withCodes = [&](const auto& add) {
    forEachField(e, add);
    if (codes) {
      add("Code", codes->code);
      add("HttpStatus", codes->httpStatus);
    }
  };
  if (json_) {
    nlohmann::ordered_json line;
    line["event"] = nameOf(e);
    withCodes([&](const char* key, const auto& value) { line[key] = jsonValue(value); });
    line["time"] = utcTimestamp(now_());
    return dump(line);
  }
  const std::string_view name = nameOf(e);
  std::size_t size = name.size();
  withCodes([&](std::string_view key, const auto& value) {
    size += key.size() + 2 + lineValueSize(value);
  });
  std::string line;
  line.reserve(size);
  line += name;
  withCodes([&](const char* key, const auto& value) {
    line += ' ';
    line += key;
    line += '=';
    appendLineValue(line, value);
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, WCTPSendStatus>)
      line += " (" + statusName(value) + ")";
  });
  return line;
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
  for (const auto& [key, value] : texts) {
    line += ' ' + key + '=';
    appendQuoted(line, value);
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
  if (const auto* debug = std::get_if<event::DebugData>(&e)) {
    if (format_.json()) {
      diagnostics_ << format_.format(e) << std::endl;
    } else {
      diagnostics_ << "[" << debug->Task << "] " << debug->DebugText << std::endl;
    }
    return;
  }
  if (admit && !admit(e)) return;
  out_ << format_.format(e, codesFor(e)) << std::endl;
  if (onEvent) onEvent(e);
}

std::optional<AnswerCodes> EventPrinter::codesFor(const Event& e) const {
  if (!codesOf_) return std::nullopt;
  const AnswerCodes codes{codesOf_->LastResultCode(), codesOf_->LastHttpStatus()};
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
                       std::holds_alternative<event::LookupResponse>(e);
  return outcome ? std::optional(codes) : std::nullopt;
}

void EventPrinter::printValue(const std::string& key, const Text& value) {
  out_ << format_.formatValue(key, value) << std::endl;
}

}  // namespace wctp::cli
