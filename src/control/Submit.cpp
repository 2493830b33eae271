// The submit client: submission methods, the submit channel and the gateway's answers.
#include "control/ControlImpl.h"

namespace wctp {

std::int16_t WctpControl::Impl::SendTransientQuery(const Text&, const Text&) { return 0; }
std::int16_t WctpControl::Impl::SendMCRMsg(Text&, const Text&, std::int32_t, const Text&,
                                           const TextArray&) { return 0; }
std::int16_t WctpControl::Impl::SendTransientMCRMsg(const Text&, std::int32_t, const Text&,
                                                    const TextArray&) { return 0; }
std::int16_t WctpControl::Impl::SendBinaryMsg(Text&, const Text&, std::int32_t, WctpBool, WctpBool,
                                              const ByteArray&) { return 0; }
std::int16_t WctpControl::Impl::SendTransientBinaryMsg(const Text&, std::int32_t, WctpBool,
                                                       WctpBool, const ByteArray&) { return 0; }
std::int16_t WctpControl::Impl::SubmitXML(const Text&) { return 0; }
void WctpControl::Impl::m_WCTPSubmit_StateChanged(std::int16_t) {}
void WctpControl::Impl::ProcessResponse(const Text&) {}
void WctpControl::Impl::ProcessConfirmation(const Text&) {}
void WctpControl::Impl::ProcessClientResponse(const Text&) {}
void WctpControl::Impl::ProcessClientQueryResponse(const Text&) {}

}  // namespace wctp
