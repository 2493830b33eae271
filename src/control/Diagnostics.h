// What the roles of the control share: the diagnostics (internal failures as Error events, traffic
// as DebugData while debugging) and the codes of the answer behind the event being raised.
#pragma once

#include <cstdint>

#include "base/Steps.h"
#include "control/ControlSettings.h"
#include "control/EventGate.h"

namespace wctp {

class Diagnostics {
 public:
  /// With noticeAlways, notices are raised also while not debugging.
  Diagnostics(EventGate& events, const ControlSettings& settings, bool noticeAlways = false)
      : events_(events), settings_(settings), noticeAlways_(noticeAlways) {}

  /// Raises Error with "Internal " in front of task.
  void ReportError(const Text& task, std::int32_t number, const Text& description);
  /// Steps whose failures are reported under task.
  Steps reportingAs(const char* task);
  bool debugging() const { return settings_.DebugFlag == WctpTrue; }
  /// Raises DebugData while debugging.
  void debug(const char* task, const Text& text);
  /// Raises DebugData of something the host should hear of while debugging, and always when the
  /// control was made so.
  void notice(const char* task, const Text& text);

 private:
  EventGate& events_;
  const ControlSettings& settings_;
  const bool noticeAlways_;
};

/// The codes of the last answer behind an event, which the host reads while the event is raised
/// and after it. Each role notes them just before it raises the event an answer brought.
class AnswerCodes {
 public:
  /// Notes both codes of the answer behind the event about to be raised.
  void set(std::int32_t resultCode, std::int32_t httpStatus) {
    resultCode_ = resultCode;
    httpStatus_ = httpStatus;
  }
  /// Notes the successCode or errorCode read from the answer, keeping its HTTP status.
  void setResult(std::int32_t resultCode) { resultCode_ = resultCode; }

  std::int32_t resultCode() const { return resultCode_; }
  std::int32_t httpStatus() const { return httpStatus_; }

 private:
  std::int32_t resultCode_ = 0;
  std::int32_t httpStatus_ = 0;
};

}  // namespace wctp
