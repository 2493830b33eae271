// Prints each event of the control as one line on standard output, as text or as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "wctp/WctpControl.h"

namespace wctp::cli {

/// One event as the program sees it: its name and its parameters in order.
struct EventRecord {
  using Value = std::variant<Text, std::int64_t, ByteArray>;
  std::string name;
  std::vector<std::pair<std::string, Value>> params;

  /// The text parameter key, or empty.
  Text text(const std::string& key) const;
  /// The number parameter key, or -1.
  std::int64_t number(const std::string& key) const;
  /// The byte parameter key, or empty.
  ByteArray bytes(const std::string& key) const;

 private:
  template <class T>
  T valueOr(const std::string& key, T fallback) const {
    for (const auto& [name, value] : params)
      if (name == key && std::holds_alternative<T>(value)) return std::get<T>(value);
    return fallback;
  }
};

/// Formats records: text lines ("Name Key="value" ...") or JSON objects with the key "event".
class LineFormat {
 public:
  explicit LineFormat(bool json) : json_(json) {}
  std::string format(const EventRecord& record) const;
  /// A line of a single named value (the message identifier, for instance).
  std::string formatValue(const std::string& key, const Text& value) const;

 private:
  bool json_;
};

/// Receives the control's events, prints each one, then hands it to the command. DebugData goes
/// to the diagnostic stream, never among the events.
class EventPrinter : public WctpEvents {
 public:
  EventPrinter(std::ostream& out, std::ostream& diagnostics, LineFormat format)
      : out_(out), diagnostics_(diagnostics), format_(format) {}

  /// Called after each event has been printed.
  std::function<void(const EventRecord&)> onEvent;

  void TransientQueryResponseBinary(const Text& Msg, const ByteArray& bData) override;
  void NewMsgBinary(const Text& DeviceID, const Text& Addressee, const ByteArray& bData) override;
  void ReplyMsgBinary(const Text& OriginalMsgId, const Text& DeviceID, const Text& Addressee,
                      const ByteArray& bData) override;
  void DebugData(const Text& Task, const Text& DebugText) override;
  void SubmitResponse(const Text& Msg, WCTPSendStatus Status) override;
  void TransientQueryResponse(const Text& Msg) override;
  void TransientSubmitResponse(const Text& Msg, const Text& TrackingNumber,
                               WCTPSendStatus Status) override;
  void NewMsg(const Text& DeviceID, const Text& Addressee, const Text& Msg) override;
  void MsgStatusChange(const Text& OriginalMsgId, const Text& DeviceID, const Text& Addressee,
                       WCTPSendStatus Status) override;
  void ReplyMsg(const Text& OriginalMsgId, const Text& DeviceID, const Text& Addressee,
                const Text& Msg) override;
  void Error(const Text& Task, std::int32_t ErrNum, const Text& ErrDesc) override;
  void LookupResponse(const Text& OriginalMsgId, const Text& DeviceID, WCTPSendStatus Status,
                      std::int32_t MaxMessageLength, WctpBool MCRSupported, WctpBool CanRespond,
                      const Text& Msg) override;

  /// Prints a line of a single named value on standard output.
  void printValue(const std::string& key, const Text& value);
  /// Outcome events, and errors that come from an answer, show the codes control holds for it.
  void showCodesOf(const WctpControl& control) { codesOf_ = &control; }

 private:
  void emit(EventRecord record);
  /// record with "Code" and "HttpStatus" of the answer behind it.
  EventRecord withCodes(EventRecord record) const;

  std::ostream& out_;
  std::ostream& diagnostics_;
  LineFormat format_;
  const WctpControl* codesOf_ = nullptr;
};

/// text as a JSON string value: UTF-8 as it is, any other byte as the character of that code.
std::string jsonText(const Text& text);

}  // namespace wctp::cli
