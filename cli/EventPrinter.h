// Prints each event of the control as one line on standard output, as text or as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "wctp/Events.h"

namespace wctp::cli {

/// Formats events: text lines ("Name Key="value" ...") or JSON objects with the key "event".
/// Any bytes print: texts that are not UTF-8 are shown as Latin-1.
class LineFormat {
 public:
  explicit LineFormat(bool json) : json_(json) {}
  std::string format(const Event& e) const;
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

  /// Called after each event has been printed.
  std::function<void(const Event&)> onEvent;

  /// Prints a line of a single named value on standard output.
  void printValue(const std::string& key, const Text& value);

 private:
  void print(const Event& e);

  std::ostream& out_;
  std::ostream& diagnostics_;
  LineFormat format_;
};

/// text as a JSON string value: UTF-8 as it is, any other byte as the character of that code.
std::string jsonText(const Text& text);

}  // namespace wctp::cli
