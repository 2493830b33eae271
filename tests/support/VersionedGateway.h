// The answers of a gateway that speaks one WCTP version only, for a LoopbackGateway:
//
//   LoopbackGateway gw;
//   gw.respondWith(versionedGateway(ProtocolVersion::V1_3, {"dev-2", "dev-4"}));
//
// A document of any other version gets a top-level failure 300 (a confirmation carrying it).
// In its own version it answers: a version query with that version, a submission, a transient
// submission, a ReturnToSvc and a lookup with success, a many-recipient message with success
// except for the recipients named failing (error 401), a location request with a fix. Every
// answer is written in its version.
#pragma once

#include <string>
#include <vector>

#include "modWCTP/Versions.h"
#include "support/LoopbackGateway.h"

namespace wctp::testing {

LoopbackGateway::Responder versionedGateway(ProtocolVersion version,
                                            std::vector<std::string> failing = {});

}  // namespace wctp::testing
