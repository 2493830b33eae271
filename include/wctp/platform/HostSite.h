// What the control asks of the program that hosts it.
#pragma once

#include "wctp/Types.h"

namespace wctp {

class WCTP_API HostSite {
 public:
  virtual ~HostSite() = default;

  /// A property was written; name is its persistence key.
  virtual void PropertyChanged(const Text& name) { (void)name; }
  /// True while the host runs (as opposed to being designed).
  virtual bool UserMode() const { return true; }
};

}  // namespace wctp
