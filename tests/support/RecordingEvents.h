// A sink that keeps every event of the control, in order, as readable records.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "wctp/Events.h"

namespace wctp::testing {

/// One raised event: its name and its arguments as texts (numbers in decimal, bytes as they are,
/// the texts of an array joined by ",", recipients' results as "ID:status:code:text" joined by
/// "|").
struct Event {
  std::string name;
  std::vector<std::string> args;

  friend bool operator==(const Event&, const Event&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Event& e);
};

/// The bytes of text, for comparing byte arrays with readable literals.
inline std::string asText(const ByteArray& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

/// The record of a raised event.
Event recordOf(const wctp::Event& raised);

class RecordingEvents : public EventAdapter {
 public:
  RecordingEvents();

  /// The names of the events, in order.
  std::vector<std::string> names() const;
  /// The events of one name, in order.
  std::vector<Event> named(const std::string& name) const;
  /// The events without DebugData.
  std::vector<Event> withoutDebug() const;
  void clear() { events.clear(); }

  std::vector<Event> events;
  /// Called after each event has been recorded (a host's reaction: send again, destroy...).
  std::function<void(const Event&)> onEvent;
};

}  // namespace wctp::testing
