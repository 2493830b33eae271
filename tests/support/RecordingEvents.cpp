/*
 * Turns each event the control raises into a record of texts and keeps it for the test to compare.
 * The callback given to EventAdapter passes the event through recordOf, appends the record to
 * events and then calls onEvent. The queries return copies picked from events, in the order
 * raised.
 */
#include "support/RecordingEvents.h"

#include <type_traits>

namespace wctp::testing {

std::ostream& operator<<(std::ostream& out, const Event& e) {
  out << e.name << "(";
  for (std::size_t i = 0; i < e.args.size(); ++i) out << (i ? ", " : "") << '"' << e.args[i] << '"';
  return out << ")";
}

Event recordOf(const wctp::Event& raised) {
  Event record{nameOf(raised), {}};
  // The branch is chosen at compile time from the field's type. A type not listed must convert to
  // std::int64_t, or this does not compile.
  forEachField(raised, [&](const char*, const auto& value) {
    using Value = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<Value, Text>) {
      record.args.push_back(value);
    } else if constexpr (std::is_same_v<Value, ByteArray>) {
      record.args.push_back(asText(value));
    } else if constexpr (std::is_same_v<Value, TextArray>) {
      std::string joined;
      if (!value.absent())
        for (auto i = value.lowerBound(); i <= value.upperBound(); ++i)
          joined += (joined.empty() ? "" : ",") + value.at(i);
      record.args.push_back(joined);
    } else if constexpr (std::is_same_v<Value, RecipientResults>) {
      std::string joined;
      for (const auto& r : value)
        joined += (joined.empty() ? "" : "|") + r.RecipientID + ":" + std::to_string(r.Status) +
                  ":" + std::to_string(r.Code) + ":" + r.Msg;
      record.args.push_back(joined);
    } else {
      record.args.push_back(std::to_string(static_cast<std::int64_t>(value)));
    }
  });
  return record;
}

RecordingEvents::RecordingEvents()
    : EventAdapter([this](const wctp::Event& raised) {
        // Recorded before onEvent runs, so a reaction finds this event in events. The local record
        // stays valid when the reaction raises more events and the vector reallocates.
        const auto record = recordOf(raised);
        events.push_back(record);
        if (onEvent) onEvent(record);
      }) {}

std::vector<std::string> RecordingEvents::names() const {
  std::vector<std::string> result;
  for (const auto& e : events) result.push_back(e.name);
  return result;
}

std::vector<Event> RecordingEvents::named(const std::string& name) const {
  std::vector<Event> result;
  for (const auto& e : events)
    if (e.name == name) result.push_back(e);
  return result;
}

std::vector<Event> RecordingEvents::withoutDebug() const {
  std::vector<Event> result;
  for (const auto& e : events)
    if (e.name != "DebugData") result.push_back(e);
  return result;
}

}  // namespace wctp::testing
