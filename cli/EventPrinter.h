// Prints each event of the control as one line on standard output, as text or as JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wctp/Events.h"

namespace wctp::cli {

/// The codes of the answer behind an event: its successCode or errorCode and its HTTP status.
struct AnswerCodes {
  std::int64_t code = 0;
  std::int64_t httpStatus = 0;
};

class LineOut;

/// Formats events: text lines ("Name Key="value" ... Status=3 (delivered)") or JSON objects with
/// the key "event", the fields and "time" (UTC, RFC 3339 with milliseconds). Any bytes print:
/// texts that are not UTF-8 are shown as Latin-1.
class LineFormat {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  explicit LineFormat(bool json, Now now = std::chrono::system_clock::now)
      : json_(json), now_(std::move(now)) {}
  /// Shows the texts that events took from documents with their XML references decoded
  /// (DecodeXmlText): "Fish & chips" for "Fish &amp; chips". Off by default, which shows them as
  /// they came; Error and DebugData always are.
  LineFormat& decodingTexts(bool decode) {
    decode_ = decode;
    return *this;
  }
  /// text as the lines show the texts of events: decoded when decodingTexts is on.
  Text shown(const Text& text) const;
  /// The line of e; codes, when given, follow its fields as "Code" and "HttpStatus".
  std::string format(const Event& e, const std::optional<AnswerCodes>& codes = {}) const;
  /// Writes the line of format and a newline to out, then flushes; a long line goes out in
  /// pieces rather than held whole.
  void print(std::ostream& out, const Event& e, const std::optional<AnswerCodes>& codes = {}) const;
  /// A line of a single named value (the message identifier, for instance): "MsgID value", or
  /// {"event":"MsgID","MsgID":"value","time":...}.
  std::string formatValue(const std::string& key, const Text& value) const;
  /// A line of named texts under event (status lines, versions).
  std::string formatTexts(const std::string& event,
                          const std::vector<std::pair<std::string, Text>>& texts) const;
  bool json() const { return json_; }

 private:
  void write(LineOut& out, const Event& e, const std::optional<AnswerCodes>& codes) const;

  bool json_;
  Now now_;
  bool decode_ = false;
};

/// The name of a delivery status: "delivered" for 3.
std::string statusName(std::int64_t status);

/// Receives the control's events, prints each one, then hands it to the command. DebugData goes
/// to the diagnostic stream, never among the events: the traffic while the control's DebugFlag
/// is on, and a refused incoming operation as a status line always.
class EventPrinter : public EventAdapter {
 public:
  EventPrinter(std::ostream& out, std::ostream& diagnostics, LineFormat format);

  /// Asked before each event is printed; an event it refuses is neither printed nor handed on.
  std::function<bool(const Event&)> admit;
  /// Called after each event has been printed and flushed.
  std::function<void(const Event&)> onEvent;

  /// Prints a line of a single named value on standard output.
  void printValue(const std::string& key, const Text& value);
  /// Outcome events, and errors that come from an answer, show the codes control holds for it.
  void showCodesOf(const WctpControl& control) { control_ = &control; }
  /// The codes shown with e, while it is being raised; nothing for events that show none.
  std::optional<AnswerCodes> codesFor(const Event& e) const;
  /// A text of an event as the lines show it (decoded unless --raw-xml).
  Text shown(const Text& text) const { return format_.shown(text); }

 private:
  void print(const Event& e);
  void printDebug(const event::DebugData& debug, const Event& e);

  std::ostream& out_;
  std::ostream& diagnostics_;
  LineFormat format_;
  const WctpControl* control_ = nullptr;
};

/// True for the events of an incoming message (new message, reply, status change).
bool isMessageEvent(const Event& e);

/// text as a JSON string value: well-formed UTF-8 as it is, otherwise every byte as the
/// character of that code.
std::string jsonText(const Text& text);

/// text with its control characters (below 0x20, and DEL) written as \r, \n, \t or \xNN, so
/// that nothing a peer sent can move the cursor or recolour a terminal: for status lines.
std::string withControlsEscaped(std::string_view text);
/// The same keeping its line feeds, its tabs and the CR of each CR LF: for traffic shown as the
/// lines it is made of.
std::string withControlsEscapedKeepingLines(std::string_view text);

}  // namespace wctp::cli
