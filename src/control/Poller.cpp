// The poller: timer ticks, poll documents, answers and acknowledgements.
#include "control/ControlImpl.h"
#include "modWCTP/Documents.h"
#include "modWCTP/HttpDate.h"
#include "modWCTP/Numbers.h"
#include "modWCTP/TextSearch.h"

namespace wctp {

namespace {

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
  Text document;
  step([&] { document = BuildPollForMessages(PollerID, pollerpassword, PendingSequenceNo); });
  // The acknowledgement rides in exactly this poll; it comes back if the poll fails.
  acknowledgementInFlight = PendingSequenceNo;
  PendingSequenceNo.clear();
  if (!step([&] { startPost(m_WCTPPoll, document); })) restoreAcknowledgement();
  debug("WCTP Poll", MaskSecurityCode(document));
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
