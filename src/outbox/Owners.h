// Worker owners: "HOST/PID/START" names one process of one host, so a worker can tell the
// leases of a process of its own host that is gone and take its pages over at once.
#pragma once

#include <string>

namespace wctp::outbox {

/// True when owner names a process of this host that no longer runs (or a new process under
/// its PID). An owner of another host, or of another form, is never taken for gone.
bool ownerIsGone(const std::string& owner);

}  // namespace wctp::outbox
