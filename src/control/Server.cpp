// The embedded server: listener, connection slots, request framing and replies.
#include "control/ControlImpl.h"

namespace wctp {

std::int16_t WctpControl::Impl::WCTPServer(WCTPServerOperation, std::int32_t) { return 0; }
void WctpControl::Impl::InitServers() {}
void WctpControl::Impl::ResetServerSlot(std::int16_t) {}
void WctpControl::Impl::m_WCTPServer_ConnectionRequest(std::int16_t, std::int32_t) {}
void WctpControl::Impl::m_WCTPServer_DataArrival(std::int16_t, std::int32_t) {}
void WctpControl::Impl::m_WCTPServer_Close(std::int16_t) {}
void WctpControl::Impl::m_WCTPServer_SendComplete(std::int16_t) {}
void WctpControl::Impl::m_WCTPServer_Error(std::int16_t, std::int16_t, const Text&, bool&) {}
void WctpControl::Impl::m_ServerTimer_Timer() {}

}  // namespace wctp
