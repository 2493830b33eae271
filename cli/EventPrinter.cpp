#include "EventPrinter.h"

#include <nlohmann/json.hpp>

#include "Base64/Base64.h"

namespace wctp::cli {

namespace {

bool isUtf8(const Text& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80           ? 1
                               : (c >> 5) == 0x6  ? 2
                               : (c >> 4) == 0xE  ? 3
                               : (c >> 3) == 0x1E ? 4
                                                  : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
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

// A text value readable on one line: quotes, backslashes and control characters escaped.
std::string quoted(const Text& text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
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
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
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

Text EventRecord::text(const std::string& key) const {
  return valueOr<Text>(key, Text());
}

std::int64_t EventRecord::number(const std::string& key) const {
  return valueOr<std::int64_t>(key, -1);
}

ByteArray EventRecord::bytes(const std::string& key) const {
  return valueOr<ByteArray>(key, ByteArray());
}

std::string LineFormat::format(const EventRecord& record) const {
  if (json_) {
    nlohmann::ordered_json line;
    line["event"] = record.name;
    for (const auto& [key, value] : record.params) {
      std::visit(
          [&, &key = key](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Text>) {
              line[key] = jsonText(v);
            } else if constexpr (std::is_same_v<V, ByteArray>) {
              line[key] = base64(v);
            } else {
              line[key] = v;
            }
          },
          value);
    }
    return line.dump();
  }
  std::string line = record.name;
  for (const auto& [key, value] : record.params) {
    line += ' ' + key + '=';
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Text>) {
            line += quoted(v);
          } else if constexpr (std::is_same_v<V, ByteArray>) {
            line += base64(v);
          } else {
            line += std::to_string(v);
          }
        },
        value);
  }
  return line;
}

std::string LineFormat::formatValue(const std::string& key, const Text& value) const {
  if (json_) {
    nlohmann::ordered_json line;
    line[key] = jsonText(value);
    return line.dump();
  }
  return key + ' ' + value;
}

void EventPrinter::emit(EventRecord record) {
  out_ << format_.format(record) << std::endl;
  if (onEvent) onEvent(record);
}

EventRecord EventPrinter::withCodes(EventRecord record) const {
  if (codesOf_) {
    record.params.emplace_back("Code", std::int64_t{codesOf_->LastResultCode()});
    record.params.emplace_back("HttpStatus", std::int64_t{codesOf_->LastHttpStatus()});
  }
  return record;
}

void EventPrinter::printValue(const std::string& key, const Text& value) {
  out_ << format_.formatValue(key, value) << std::endl;
}

void EventPrinter::TransientQueryResponseBinary(const Text& Msg, const ByteArray& bData) {
  emit(withCodes({"TransientQueryResponseBinary", {{"Msg", Msg}, {"bData", bData}}}));
}
void EventPrinter::NewMsgBinary(const Text& DeviceID, const Text& Addressee,
                                const ByteArray& bData) {
  emit({"NewMsgBinary", {{"DeviceID", DeviceID}, {"Addressee", Addressee}, {"bData", bData}}});
}
void EventPrinter::ReplyMsgBinary(const Text& OriginalMsgId, const Text& DeviceID,
                                  const Text& Addressee, const ByteArray& bData) {
  emit({"ReplyMsgBinary",
        {{"OriginalMsgId", OriginalMsgId},
         {"DeviceID", DeviceID},
         {"Addressee", Addressee},
         {"bData", bData}}});
}
void EventPrinter::DebugData(const Text& Task, const Text& DebugText) {
  diagnostics_ << "[" << Task << "] " << DebugText << std::endl;
}
void EventPrinter::SubmitResponse(const Text& Msg, WCTPSendStatus Status) {
  emit(withCodes({"SubmitResponse", {{"Msg", Msg}, {"Status", std::int64_t{Status}}}}));
}
void EventPrinter::TransientQueryResponse(const Text& Msg) {
  emit(withCodes({"TransientQueryResponse", {{"Msg", Msg}}}));
}
void EventPrinter::TransientSubmitResponse(const Text& Msg, const Text& TrackingNumber,
                                           WCTPSendStatus Status) {
  emit(withCodes(
      {"TransientSubmitResponse",
       {{"Msg", Msg}, {"TrackingNumber", TrackingNumber}, {"Status", std::int64_t{Status}}}}));
}
void EventPrinter::NewMsg(const Text& DeviceID, const Text& Addressee, const Text& Msg) {
  emit({"NewMsg", {{"DeviceID", DeviceID}, {"Addressee", Addressee}, {"Msg", Msg}}});
}
void EventPrinter::MsgStatusChange(const Text& OriginalMsgId, const Text& DeviceID,
                                   const Text& Addressee, WCTPSendStatus Status) {
  emit({"MsgStatusChange",
        {{"OriginalMsgId", OriginalMsgId},
         {"DeviceID", DeviceID},
         {"Addressee", Addressee},
         {"Status", std::int64_t{Status}}}});
}
void EventPrinter::ReplyMsg(const Text& OriginalMsgId, const Text& DeviceID, const Text& Addressee,
                            const Text& Msg) {
  emit({"ReplyMsg",
        {{"OriginalMsgId", OriginalMsgId},
         {"DeviceID", DeviceID},
         {"Addressee", Addressee},
         {"Msg", Msg}}});
}
void EventPrinter::Error(const Text& Task, std::int32_t ErrNum, const Text& ErrDesc) {
  EventRecord record{"Error",
                     {{"Task", Task}, {"ErrNum", std::int64_t{ErrNum}}, {"ErrDesc", ErrDesc}}};
  // A failed request left no answer behind, and so no codes.
  const bool fromAnAnswer = (Task == "WCTPSubmit" || Task == "WCTPPoll") && codesOf_ &&
                            (codesOf_->LastResultCode() != 0 || codesOf_->LastHttpStatus() != 0);
  emit(fromAnAnswer ? withCodes(std::move(record)) : std::move(record));
}
void EventPrinter::LookupResponse(const Text& OriginalMsgId, const Text& DeviceID,
                                  WCTPSendStatus Status, std::int32_t MaxMessageLength,
                                  WctpBool MCRSupported, WctpBool CanRespond, const Text& Msg) {
  emit(withCodes({"LookupResponse",
                  {{"OriginalMsgId", OriginalMsgId},
                   {"DeviceID", DeviceID},
                   {"Status", std::int64_t{Status}},
                   {"MaxMessageLength", std::int64_t{MaxMessageLength}},
                   {"MCRSupported", std::int64_t{MCRSupported}},
                   {"CanRespond", std::int64_t{CanRespond}},
                   {"Msg", Msg}}}));
}

}  // namespace wctp::cli
