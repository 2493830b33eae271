// The routines behind WctpControl: the surface and its persistence over the control's roles
// (submitter, incoming reader, poller, server), each a class of its own that owns its state. The
// surface owns the settings, which the roles read; the roles share the diagnostics and the codes
// of the last answer.
#pragma once

#include <cstdint>
#include <memory>

#include "control/ControlSettings.h"
#include "control/Diagnostics.h"
#include "control/DocumentVersions.h"
#include "control/EventGate.h"
#include "control/IncomingReader.h"
#include "control/Poller.h"
#include "control/RoleContext.h"
#include "control/Server.h"
#include "control/Submitter.h"
#include "wctp/WctpControl.h"

namespace wctp {

class WctpControl::Impl {
 public:
  Impl(WctpComponents components, WctpEvents& events, HostSite* site, WctpOptions options);

  void Initialise();
  void Load(PropertyBag& bag);
  void Save(PropertyBag& bag) const;
  void Resize();
  void setMaxServers(std::int16_t value);
  void setMinPollInterval(std::int32_t value);
  /// secret as it is stored: protected, or empty.
  Text protectedForm(const Text& secret) const;
  /// Tells the host that the setting stored under key changed.
  void notify(const char* key) const;

  ControlSettings settings;
  /// The clock, zone and secrets that the components came with.
  const std::shared_ptr<const Clock> clock;
  const std::shared_ptr<const TimeZone> zone;
  const std::shared_ptr<const SecretProtector> secrets;
  HostSite* site;
  const WctpOptions options;

  EventGate events;
  Diagnostics diagnostics;
  AnswerCodes codes;
  /// What each role is lent of the above.
  const RoleContext context;
  DocumentVersions versions{settings};
  Submitter submitter;
  IncomingReader incoming;
  Poller poller;
  Server server;

  std::int32_t width = 500;
  std::int32_t height = 500;
};

}  // namespace wctp
