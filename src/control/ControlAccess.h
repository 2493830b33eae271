// The control's internal routines, for the library's own tests and fuzz targets of this layer.
// Hosts use the public surface of WctpControl; this header is not installed.
#pragma once

#include "control/ControlImpl.h"

namespace wctp {

struct ControlAccess {
  using Impl = WctpControl::Impl;
  using Interpretation = IncomingReader::Interpretation;
  /// The routines behind control.
  static Impl& impl(WctpControl& control) { return *control.impl_; }
  /// The role that interprets incoming documents.
  static IncomingReader& incoming(WctpControl& control) { return impl(control).incoming; }
  /// What the roles report through.
  static Diagnostics& diagnostics(WctpControl& control) { return impl(control).diagnostics; }
  /// The server's connection slots, element 0 standing for the listener.
  static const std::vector<ServerSlot>& serverSlots(WctpControl& control) {
    return impl(control).server.ServerSlots;
  }
};

}  // namespace wctp
