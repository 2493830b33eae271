// The control's internal routines, for the library's own tests and fuzz targets of this layer.
// Hosts use the public surface of WctpControl; this header is not installed.
#pragma once

#include "control/ControlImpl.h"

namespace wctp {

struct ControlAccess {
  using Impl = WctpControl::Impl;
  /// The routines behind control.
  static Impl& impl(WctpControl& control) { return *control.impl_; }
};

}  // namespace wctp
