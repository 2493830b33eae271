// Prints each event of the control as one line on standard output, as text or as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "wctp/Events.h"

namespace wctp::cli {

/// The codes of the answer behind an event: its successCode or errorCode and its HTTP status.
struct AnswerCodes {
  std::int64_t code = 0;
  std::int64_t httpStatus = 0;
};

/// Formats events: text lines ("Name Key="value" ...") or JSON objects with the key "event".
/// Any bytes print: texts that are not UTF-8 are shown as Latin-1.
class LineFormat {
 public:
  explicit LineFormat(bool json) : json_(json) {}
  /// The line of e; codes, when given, follow its fields as "Code" and "HttpStatus".
  std::string format(const Event& e, const std::optional<AnswerCodes>& codes = {}) const;
  /// A line of a single named value (the message identifier, for instance).
  std::string formatValue(const std::string& key, const Text& value) const;

 private:
  bool json_;
};

/// Receives the control's events, prints each one, then hands it to the command. DebugData goes
/// to the diagnostic stream, never among the events.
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
  void showCodesOf(const WctpControl& control) { codesOf_ = &control; }
  /// The codes shown with e, while it is being raised; nothing for events that show none.
  std::optional<AnswerCodes> codesFor(const Event& e) const;

 private:
  void print(const Event& e);

  std::ostream& out_;
  std::ostream& diagnostics_;
  LineFormat format_;
  const WctpControl* codesOf_ = nullptr;
};

/// True for the events of an incoming message (new message, reply, status change).
bool isMessageEvent(const Event& e);

/// text as a JSON string value: UTF-8 as it is, any other byte as the character of that code.
std::string jsonText(const Text& text);

}  // namespace wctp::cli
