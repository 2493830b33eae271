// A control on fakes, with the sink and the site that record what it does.
#pragma once

#include <gtest/gtest.h>

#include "control/ControlAccess.h"
#include "fakes/Fakes.h"
#include "support/RecordingEvents.h"

namespace wctp::testing {

class ControlFixture : public ::testing::Test {
 protected:
  fakes::FakePlatform platform;
  RecordingEvents events;
  fakes::RecordingSite site;
  WctpControl control{platform.components(), events, &site};

  IncomingReader& incomingReader() { return ControlAccess::incoming(control); }
  Diagnostics& diagnostics() { return ControlAccess::diagnostics(control); }
  /// The body of the last request on the submit channel.
  const Text& lastSubmitted() const { return platform.submit->requests.back().body; }
};

/// A complete WCTP document around the given operation lines.
Text wctpDocument(const Text& operation);

/// A gateway's wctp-LookupResponse to lookup "L-1" of pager-9, holding inner.
Text lookupAnswer(const Text& inner);

}  // namespace wctp::testing
