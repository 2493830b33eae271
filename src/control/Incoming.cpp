// Incoming messages: one WCTP operation from the poller or the server becomes an event.
#include "control/ControlImpl.h"

namespace wctp {

bool WctpControl::Impl::ProcessWCTPServerData(const Text&) { return false; }

}  // namespace wctp
