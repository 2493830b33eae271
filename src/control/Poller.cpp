// The poller: timer ticks, poll documents, answers and acknowledgements.
#include "control/ControlImpl.h"
#include "modWCTP/Documents.h"
#include "modWCTP/HttpDate.h"
#include "modWCTP/Numbers.h"
#include "modWCTP/TextSearch.h"

namespace wctp {

namespace {

// The poll document as it may be shown: the security code replaced by a fixed mask.
Text maskSecurityCode(const Text& document) {
  constexpr std::string_view label = "securityCode=\"";
  const auto at = document.find(label);
  if (at == Text::npos) return document;
  const auto valueStart = at + label.size();
  const auto valueEnd = document.find('"', valueStart);
  if (valueEnd == Text::npos) return document.substr(0, valueStart) + "********";
  return document.substr(0, valueStart) + "********" + document.substr(valueEnd);
}

// Position of the start tag of element name ("<" name, then a blank, "/" or ">"); 0 when absent.
std::int32_t findElement(const Text& t, std::string_view name) {
  Text tag(1, '<');
  tag.append(name);
  const std::string_view start = tag;
  for (auto at = find(t, start, 1); at > 0; at = find(t, start, at + 1)) {
    const auto after = static_cast<std::size_t>(at - 1) + start.size();
    if (after >= t.size()) return 0;
    const char c = t[after];
    if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n') return at;
  }
  return 0;
}

}  // namespace

WctpBool WctpControl::PollStillExecuting() const {
  return impl_->m_WCTPPoll.StillExecuting() ? WctpTrue : WctpFalse;
}

Text WctpControl::PendingSequenceNo() const {
  return impl_->PendingSequenceNo;
}

void WctpControl::PendingSequenceNo(const Text& value) {
  impl_->PendingSequenceNo = value;
}

Text WctpControl::SequenceNoInFlight() const {
  return impl_->acknowledgementInFlight;
}

void WctpControl::SequenceNoInFlight(const Text& value) {
  if (impl_->m_WCTPPoll.StillExecuting()) {
    impl_->acknowledgementInFlight = value;
  } else if (impl_->PendingSequenceNo.empty()) {
    impl_->PendingSequenceNo = value;
  }
}

DateTime WctpControl::Impl::gmtNow() const {
  return LocalToGmt(parts.clock->Now(), *parts.zone);
}

std::int16_t WctpControl::Impl::WCTPPolling(WCTPPollingOperation Operation) {
  const auto step = Steps::skipSilently();
  switch (Operation) {
    case WCTPPollingStart:
      step([&] { m_Timer.Enabled(true); });
      step([&] { NextPollTime = gmtNow(); });
      return 1;
    case WCTPPollingStop:
      step([&] { m_Timer.Enabled(false); });
      return 1;
  }
  return 0;
}

void WctpControl::Impl::m_Timer_Timer() {
  Steps::skipSilently()([&] {
    if (NextPollTime < gmtNow() && !m_WCTPPoll.StillExecuting()) PollForMessages();
  });
}

void WctpControl::Impl::PollForMessages() {
  if (m_WCTPPoll.StillExecuting()) return;
  const auto step = reportingAs("PollForMessages");
  // The document carries the password: its buffer is wiped when the poll has been handed on.
  SecretText document;
  step([&] {
    document =
        SecretText(BuildPollForMessages(PollerID, pollerpassword.reveal(), PendingSequenceNo));
  });
  // The acknowledgement rides in exactly this poll; it comes back if the poll fails.
  acknowledgementInFlight = PendingSequenceNo;
  PendingSequenceNo.clear();
  if (!step([&] { startPost(m_WCTPPoll, document.reveal()); })) restoreAcknowledgement();
  debug("WCTP Poll", maskSecurityCode(document.reveal()));
}

void WctpControl::Impl::restoreAcknowledgement() {
  if (PendingSequenceNo.empty()) PendingSequenceNo = acknowledgementInFlight;
  acknowledgementInFlight.clear();
}

void WctpControl::Impl::m_WCTPPoll_StateChanged(std::int16_t State) {
  onTransferState(pollChannel(), State, [this](const Text& answer) {
    acknowledgementInFlight.clear();
    ProcessPollResponse(answer);
  });
  if (State == HttpTransfer::StateError) restoreAcknowledgement();
}

void WctpControl::Impl::ProcessPollResponse(const Text& answer) {
  const auto step = reportingAs("ProcessPollResponse");

  // The gateway may ask for a shorter wait than ours, never a longer one.
  std::int32_t wait = MinPollInterval;
  step([&] {
    const auto p = find(answer, "<wctp-PollResponse", 1) + 1;
    const auto v = find(answer, "minNextPollInterval=", p) + 21;
    if (v <= 21) return;
    wait = 0;
    const auto q = find(answer, "\"", v);
    const auto asked = roundToInt32(leadingNumber(cut(answer, v, q - v)));
    wait = asked > MinPollInterval ? MinPollInterval : asked;
  });
  step([&] { NextPollTime = gmtNow().plusSeconds(wait); });
  if (contains(answer, "<wctp-NoMessages")) return;

  step([&] {
    const auto message = findElement(answer, "wctp-Message");
    if (message == 0) return;
    const auto tagEnd = find(answer, ">", message);
    const Text startTag =
        tagEnd > 0 ? cut(answer, message, tagEnd - message) : cutRest(answer, message);
    if (contains(startTag, "sequenceNo="))
      PendingSequenceNo = attributeValue(startTag, "sequenceNo=", 1);
  });
  ProcessWCTPServerData(answer);
}

}  // namespace wctp
