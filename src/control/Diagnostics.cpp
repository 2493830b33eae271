/*
 * Passes the roles' failures and traffic to the host through the event gate, reading the debug
 * flag afresh at each call.
 */
#include "control/Diagnostics.h"

namespace wctp {

void Diagnostics::ReportError(const Text& task, std::int32_t number, const Text& description) {
  events_.Error("Internal " + task, number, description);
}

Steps Diagnostics::reportingAs(const char* task) {
  // The handler keeps this and the task pointer, not copies, so both must outlive the returned
  // Steps.
  return Steps::reportAndContinue([this, task](const wctp::Error& failure) {
    ReportError(task, failure.number(), failure.description());
  });
}

void Diagnostics::debug(const char* task, const Text& text) {
  if (debugging()) events_.DebugData(task, text);
}

void Diagnostics::notice(const char* task, const Text& text) {
  if (debugging() || noticeAlways_) events_.DebugData(task, text);
}

}  // namespace wctp
