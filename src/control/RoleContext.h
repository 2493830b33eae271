// What the surface lends each role of the control: the settings it reads, the clock and zone,
// the event gate, and the diagnostics and answer codes that the roles share.
#pragma once

#include "control/ControlSettings.h"
#include "control/Diagnostics.h"
#include "control/EventGate.h"
#include "wctp/platform/Clock.h"

namespace wctp {

struct RoleContext {
  const ControlSettings& settings;
  const Clock& clock;
  const TimeZone& zone;
  EventGate& events;
  Diagnostics& diagnostics;
  AnswerCodes& codes;
};

}  // namespace wctp
