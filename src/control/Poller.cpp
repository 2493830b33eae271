// The poller: timer ticks, poll documents, answers and acknowledgements.
#include <algorithm>

#include "control/ControlImpl.h"
#include "modWCTP/Documents.h"
#include "modWCTP/Elements.h"
#include "modWCTP/HttpDate.h"
#include "modWCTP/Numbers.h"
#include "modWCTP/TextDecoding.h"
#include "modWCTP/TextSearch.h"

namespace wctp {

namespace {

// What the debug copy of a poll shows in place of the security code.
constexpr const char* SecurityCodeMask = "********";
// The longest wait after failed polls, before MinPollInterval caps it: 2^30 seconds.
constexpr std::int32_t LongestBackOffStep = 30;

const ReceiptFailure NotSupported{"300", "Operation not supported"};
const ReceiptFailure CannotBeParsed{"301", "Input cannot be parsed"};

// True when the answer is a poll response that says whether a message came.
bool carriesPollOutcome(const Text& answer) {
  const auto response = findStartTag(answer, element::PollResponse.name);
  return response > 0 && (findStartTag(answer, element::NoMessages.name, response) > 0 ||
                          findStartTag(answer, element::Message.name, response) > 0);
}

}  // namespace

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
  return GmtNow(*parts.clock, *parts.zone);
}

std::int16_t WctpControl::Impl::WCTPPolling(WCTPPollingOperation Operation) {
  const auto step = Steps::skipSilently();
  switch (Operation) {
    case WCTPPollingStart:
      step([&] { m_Timer.Enabled(true); });
      step([&] { NextPollTime = gmtNow(); });
      failedPolls = 0;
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
  Text shown;
  step([&] {
    document = SecretText(
        BuildPollForMessages(PollerID, pollerpassword.reveal(), PendingSequenceNo, PendingFailure));
    if (debugging())
      shown = BuildPollForMessages(PollerID, SecurityCodeMask, PendingSequenceNo, PendingFailure);
  });
  // The acknowledgement rides in exactly this poll; it comes back if the poll fails.
  acknowledgementInFlight = PendingSequenceNo;
  failureInFlight = PendingFailure;
  PendingSequenceNo.clear();
  PendingFailure.reset();
  if (!step([&] { startPost(m_WCTPPoll, document.reveal()); })) restoreAcknowledgement();
  debug("WCTP Poll", shown);
}

void WctpControl::Impl::restoreAcknowledgement() {
  if (PendingSequenceNo.empty()) {
    PendingSequenceNo = acknowledgementInFlight;
    PendingFailure = failureInFlight;
  }
  acknowledgementInFlight.clear();
  failureInFlight.reset();
}

void WctpControl::Impl::pollFailed() {
  restoreAcknowledgement();
  // A refusing gateway is asked again after 1, 2, 4, ... seconds, at most MinPollInterval.
  failedPolls = std::min(failedPolls + 1, LongestBackOffStep + 1);
  const auto backOff = std::int32_t{1} << (failedPolls - 1);
  const auto wait = std::min(backOff, MinPollInterval);
  Steps::skipSilently()([&] { NextPollTime = gmtNow().plusSeconds(wait); });
}

void WctpControl::Impl::reportPollFailure(std::int32_t number, const Text& description) {
  events.Error(pollChannel().errorTask, number, description);
  pollFailed();
}

void WctpControl::Impl::m_WCTPPoll_StateChanged(std::int16_t State) {
  onTransferState(pollChannel(), State,
                  [this](const Text& answer) { ProcessPollResponse(answer); });
  if (State == HttpTransfer::StateError) pollFailed();
}

void WctpControl::Impl::ProcessPollResponse(const Text& answer) {
  const auto step = reportingAs("ProcessPollResponse");
  const auto status = answerStatus.code;
  setAnswerCodes(0, status);

  // A refusal (a wrong poller or security code, say) comes as a failure instead of a response.
  const bool outcome = carriesPollOutcome(answer);
  const auto failure = outcome ? 0 : findStartTag(answer, element::Failure.name);
  if (failure > 0) {
    Text text;
    std::int32_t code = 0;
    step([&] { code = codeNumber(attributeValue(answer, "errorCode=", failure + 1)); });
    step([&] { text = attributeValue(answer, "errorText=", failure + 1); });
    step([&] {
      const auto content =
          trimmedWhitespace(elementContentView(answer, failure + 1, element::Failure.end));
      if (!content.empty()) text.append(" ... ").append(content);
    });
    setAnswerCodes(code, status);
    reportPollFailure(code, text);
    return;
  }
  const bool httpFailure = status != 0 && (status < 200 || status > 299);
  if (httpFailure || !outcome) {
    reportNoOutcome(pollChannel(), answer);
    pollFailed();
    return;
  }
  failedPolls = 0;
  acknowledgementInFlight.clear();
  failureInFlight.reset();

  // The gateway may ask for a shorter wait than ours, never a longer one.
  std::int32_t wait = MinPollInterval;
  step([&] {
    const auto p = find(answer, element::PollResponse.start, 1) + 1;
    const auto v = find(answer, "minNextPollInterval=", p) + 21;
    if (v <= 21) return;
    wait = 0;
    const auto q = find(answer, "\"", v);
    const auto asked = roundToInt32(leadingNumber(cut(answer, v, q - v)));
    wait = asked > MinPollInterval ? MinPollInterval : asked;
  });
  step([&] { NextPollTime = gmtNow().plusSeconds(wait); });
  if (contains(answer, element::NoMessages.start)) return;

  Text sequenceNo;
  step([&] {
    const auto message = findStartTag(answer, element::Message.name);
    if (message == 0) return;
    const auto tagEnd = find(answer, ">", message);
    const Text startTag =
        tagEnd > 0 ? cut(answer, message, tagEnd - message) : cutRest(answer, message);
    if (contains(startTag, "sequenceNo=")) sequenceNo = attributeValue(startTag, "sequenceNo=", 1);
  });
  // Owed before the message's event is raised, so a host that keeps it saves it there.
  if (!sequenceNo.empty()) {
    PendingSequenceNo = sequenceNo;
    PendingFailure.reset();
  }
  const auto interpretation = ProcessWCTPServerData(answer);
  if (sequenceNo.empty() || PendingSequenceNo != sequenceNo) return;
  // A message that did not reach the host whole is acknowledged as a failure, so the gateway
  // does not count it delivered.
  switch (interpretation) {
    case Interpretation::Raised:
      PendingFailure.reset();
      break;
    case Interpretation::NotSupported:
      PendingFailure = NotSupported;
      break;
    case Interpretation::Unreadable:
    case Interpretation::Damaged:
      PendingFailure = CannotBeParsed;
      break;
  }
}

}  // namespace wctp
