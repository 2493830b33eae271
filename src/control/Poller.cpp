// The poller: timer ticks, poll documents, answers and acknowledgements.
#include "control/ControlImpl.h"

namespace wctp {

std::int16_t WctpControl::Impl::WCTPPolling(WCTPPollingOperation) { return 0; }
void WctpControl::Impl::m_Timer_Timer() {}
void WctpControl::Impl::PollForMessages() {}
void WctpControl::Impl::m_WCTPPoll_StateChanged(std::int16_t) {}
void WctpControl::Impl::ProcessPollResponse(const Text&) {}
DateTime WctpControl::Impl::gmtNow() const { return {}; }
void WctpControl::Impl::restoreAcknowledgement() {}

}  // namespace wctp
