// Runs a routine's steps in its failure mode, so a routine reads as its list of steps.
#pragma once

#include <exception>
#include <functional>
#include <utility>

#include "wctp/Types.h"

namespace wctp {

/// The failure that an exception stands for: an Error as it is, anything else as a run-time
/// error of the nearest kind.
Error toError(std::exception_ptr failure);

/// Thrown when a routine must end at once because the object it runs for is gone (a handler
/// destroyed it); steps let it pass, and the routine's entry point catches it.
struct Abandoned {};

/// Runs entry, a routine's entry point; an abandoned one gives a value-initialised result.
template <class Entry>
auto unlessAbandoned(Entry&& entry) {
  using Result = decltype(entry());
  try {
    return std::forward<Entry>(entry)();
  } catch (const Abandoned&) {
    return Result();
  }
}

class Steps {
 public:
  using Reporter = std::function<void(const Error&)>;

  /// A failing step is reported through report, then the routine goes on.
  static Steps reportAndContinue(Reporter report) { return Steps(std::move(report)); }
  /// A failing step is skipped without report.
  static Steps skipSilently() { return Steps(nullptr); }

  /// Runs step; true when it succeeded.
  template <class Step>
  bool operator()(Step&& step) const {
    try {
      std::forward<Step>(step)();
      return true;
    } catch (const Abandoned&) {
      throw;
    } catch (...) {
      if (report_) report_(toError(std::current_exception()));
      return false;
    }
  }

 private:
  explicit Steps(Reporter report) : report_(std::move(report)) {}
  Reporter report_;
};

}  // namespace wctp
